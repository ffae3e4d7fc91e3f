/*
 * Makes store files from a scenario, prints a store back as a scenario and prints an event log.
 * Export and events work alike: open the source, take the wanted data out as a Json::Value, close
 * the source, and print only then. Init opens no store for reading; it reads the scenario and has
 * the file created from it. Results go to standard output and messages to standard error, so
 * redirected output holds nothing but data.
 */
#include <sys/stat.h>

#include <cstdio>
#include <iomanip>
#include <iostream>
#include <memory>
#include <sstream>

#include "host/printable_text.h"
#include "host/program/demo_store.h"
#include "host/program/serve_commands.h"
#include "host/program/system_services.h"
#include "services/store_control.h"
#include "text/json_text.h"

namespace zirk {
namespace program {

namespace {

// Shared by init and export: file is the store to make for one and the store to read for the
// other. The scenario option belongs to init and stays empty for export.
struct StoreOptions {
    std::string file;
    std::string scenario;
};

int runInit(const StoreOptions& options) {
    struct stat info;
    // lstat does not follow links, so a symbolic link that points nowhere counts as existing too.
    if (lstat(options.file.c_str(), &info) == 0) {
        std::cerr << "zirk-webapi store init: " << options.file
                  << " exists; remove it first to make a new store\n";
        return kExitFailed;
    }
    const std::string source = options.scenario.empty() ? DemoScenarioPath() : options.scenario;
    Json::Value scenario;
    std::string error;
    // Read before the store is created, so a scenario that cannot be used leaves no file behind.
    // It counts as a usage error, unlike a failure to create the store.
    if (!ReadScenarioFile(source, &scenario, &error)) {
        std::cerr << "zirk-webapi store init: " << error << "\n";
        return kExitUsage;
    }
    bool made = false;
    if (!CreateStoreFile(options.file, scenario, &made, &error)) {
        std::cerr << "zirk-webapi store init: " << error << "\n";
        return kExitFailed;
    }
    // The lstat above may be out of date by now, as another process can make the file in between.
    // That file is kept, and the command still fails because the store asked for was not made.
    if (!made) {
        std::cerr << "zirk-webapi store init: " << options.file << " appeared meanwhile; kept\n";
        return kExitFailed;
    }
    std::cerr << "zirk-webapi: store " << options.file << " made from " << source << "\n";
    return kExitAnswered;
}

int runExport(const StoreOptions& options) {
    std::string error;
    struct stat info;
    // The argument is the store to read: one that does not exist is most
    // often the file the scenario was meant to go to.
    if (stat(options.file.c_str(), &info) != 0) {
        std::cerr << "zirk-webapi store export: no store " << options.file
                  << " to read. STORE is the store file to export; the scenario is printed on "
                     "standard output (zirk-webapi store export STORE > scenario.json)\n";
        return kExitFailed;
    }
    if (!OpenExistingStore(options.file, &error)) {
        std::cerr << "zirk-webapi store export: " << error << "\n";
        return kExitFailed;
    }
    // The scenario is held in memory in full, so the store can be closed before any output is
    // written.
    const Json::Value scenario = services::ExportScenario();
    services::CloseStore();
    std::cout << text::WritePrettyJson(scenario) << std::endl;
    return kExitAnswered;
}

// At most one of file and system is set, because --system excludes FILE. With neither, the demo
// store's events are printed.
struct EventsOptions {
    std::string file;
    std::string system;
    bool table = false;
};

// A table cell is printed as it is on a terminal, so the names in it are
// escaped like a log line's: ESC or a newline in a user name cannot forge
// rows.
std::string cell(const Json::Value& value) {
    if (value.isNull()) {
        return "";
    }
    // Strings are taken as they are, since WriteJson would put them in quotes. Numbers and other
    // values go through it below.
    if (value.isString()) {
        return host::PrintableText(value.asString());
    }
    return host::PrintableText(text::WriteJson(value));
}

std::string timeText(const Json::Value& value) {
    // A value that is not a whole number is shown as it stands rather than dropped, and so is one
    // that cannot be turned into a date below. Times appear in the local time zone.
    if (!value.isIntegral()) {
        return cell(value);
    }
    const time_t seconds = static_cast<time_t>(value.asInt64());
    struct tm parts;
    char text[32];
    if (!localtime_r(&seconds, &parts) || !std::strftime(text, sizeof(text), "%F %T", &parts)) {
        return cell(value);
    }
    return text;
}

std::string eventIdText(const Json::Value& value) {
    if (!value.isIntegral()) {
        return cell(value);
    }
    // At least eight hexadecimal digits, filled with zeros: 4096 becomes 0x00001000.
    char text[16];
    std::snprintf(text, sizeof(text), "0x%08llX",
                  static_cast<unsigned long long>(value.asLargestUInt()));
    return text;
}

// Works in two passes, because a column's width is known only when every row has been made. The
// headings are the first row, so they count towards the widths and are printed like the others.
void printTable(const Json::Value& events) {
    const char* const headings[] = {"id", "time", "event_id", "account", "target", "old", "new"};
    std::vector<std::vector<std::string>> rows;
    rows.push_back(std::vector<std::string>(std::begin(headings), std::end(headings)));
    for (const Json::Value& entry : events) {
        // The cells must keep the order and number of the headings, as widths has one entry per
        // heading. A key missing from an entry reads as null and gives an empty cell.
        rows.push_back({cell(entry["id"]), timeText(entry["time"]), eventIdText(entry["event_id"]),
                        cell(entry["account"]), cell(entry["target"]), cell(entry["old"]),
                        cell(entry["new"])});
    }
    std::vector<size_t> widths(std::size(headings), 0);
    for (const auto& row : rows) {
        for (size_t i = 0; i < row.size(); ++i) {
            widths[i] = std::max(widths[i], row[i].size());
        }
    }
    for (const auto& row : rows) {
        std::ostringstream line;
        for (size_t i = 0; i < row.size(); ++i) {
            // The last column gets width 0 and no gap, so a long value there does not pad the
            // other rows.
            line << std::left << std::setw(static_cast<int>(i + 1 < row.size() ? widths[i] : 0))
                 << row[i] << (i + 1 < row.size() ? "  " : "");
        }
        std::string text = line.str();
        // When the last cells are empty, the padding of the columns before them would end the
        // line; it is cut off here.
        while (!text.empty() && text.back() == ' ') {
            text.pop_back();
        }
        std::cout << text << "\n";
    }
}

int runEvents(const EventsOptions& options) {
    std::string error;
    // The system's event log needs no privilege beyond reading its file.
    const bool opened = !options.system.empty()
                            ? OpenSystemServices(options.system, "events", false, &error)
                        : options.file.empty() ? OpenDemoStore(&error)
                                               : OpenExistingStore(options.file, &error);
    if (!opened) {
        std::cerr << "zirk-webapi events: " << error << "\n";
        return kExitFailed;
    }
    // Taken out in full so that the source is not held open while the output waits on a slow
    // reader, such as a pager.
    const Json::Value events = services::EventLog();
    services::CloseStore();
    if (options.table) {
        printTable(events);
    } else {
        for (const Json::Value& entry : events) {
            std::cout << text::WriteJson(entry) << "\n";
        }
    }
    std::cout.flush();
    return kExitAnswered;
}

}  // namespace

Command AddStoreCommand(CLI::App& program) {
    auto options = std::make_shared<StoreOptions>();
    CLI::App* store = program.add_subcommand("store", "Make or export store files");
    // Exactly one of init and export must be given, so run can take "not init" to mean export.
    store->require_subcommand(1);
    CLI::App* init = store->add_subcommand("init", "Make a new store file from a scenario");
    init->add_option("FILE", options->file, "Store file to make; must not exist")->required();
    init->add_option("--scenario", options->scenario, "Scenario JSON file; default: the demo")
        ->check(CLI::ExistingFile);
    CLI::App* exported = store->add_subcommand(
        "export", "Print a store's content as a scenario (JSON) on standard output");
    exported
        ->add_option("STORE", options->file,
                     "Store file to read (made with 'store init'); the scenario goes to standard "
                     "output")
        ->required();
    // init belongs to the program's CLI::App, so run may be called only while that object exists.
    // The parse result is read at the time of the call, not here.
    return Command{store, [options, init] {
                       return init->parsed() ? runInit(*options) : runExport(*options);
                   }};
}

Command AddEventsCommand(CLI::App& program) {
    auto options = std::make_shared<EventsOptions>();
    CLI::App* events = program.add_subcommand(
        "events", "Print a store's event log, oldest first, as JSON lines or a table");
    // The option is kept so that --system can exclude it below.
    auto* file = events->add_option("FILE", options->file, "Store file; default: the demo store");
    events
        ->add_option("--system", options->system,
                     "Configuration JSON file of the system backend: print its event log")
        ->check(CLI::ExistingFile)
        ->excludes(file);
    events->add_flag("--table", options->table, "Print a table instead of JSON lines");
    return Command{events, [options] { return runEvents(*options); }};
}

}  // namespace program
}  // namespace zirk
