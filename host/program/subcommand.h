// What the subcommands of zirk-webapi share: their exit statuses, the shape
// each is added to the program in (one line in host/main.cpp), and the
// reading of modules, files and parameters (subcommand_io.cpp).
#pragma once

#include <json/json.h>

#include <CLI/CLI.hpp>
#include <functional>
#include <string>
#include <vector>

#include "host/dispatcher.h"

namespace zirk {
namespace program {

enum ExitStatus : int {
    kExitAnswered = 0,
    // The store or the modules could not be opened.
    kExitFailed = 1,
    // call: the envelope is an error, the module's or the dispatcher's; a
    // script tells them apart by the code in it.
    kExitErrorEnvelope = 1,
    kExitUsage = 2,
    // The call left records unreleased, released one wrongly, or the handler
    // answered twice or not at all.
    kExitContract = 3,
};

// The report's own statuses, for cron and monitoring checks: 1 is "some
// account is at or above --over", never a failure.
enum ReportExitStatus : int {
    kExitReportOver = 1,
    kExitReportFailed = 4,
};

// A subcommand as added to the program: run is called when it was chosen,
// after the command line parsed, and returns the exit status.
struct Command {
    CLI::App* app;
    std::function<int()> run;
};

Command AddCallCommand(CLI::App& program);
Command AddReportCommand(CLI::App& program);

// Loads every *.so of a folder, in name order. A module that does not load
// is reported on standard error and skipped; false when none loads.
bool LoadModules(const std::string& folder, host::Dispatcher* dispatcher, std::string* error);

bool ReadTextFile(const std::string& path, std::string* text, std::string* error);

// Parameters from the command line: one JSON object, or key=value words whose
// values are read as HTTP fields are (DecodeFieldValue, field_value.h).
bool DecodeParams(const std::vector<std::string>& words, Json::Value* params, std::string* error);

}  // namespace program
}  // namespace zirk
