#include <iostream>
#include <memory>

#include "host/program/command.h"
#include "host/program/demo_store.h"
#include "host/traced_call.h"
#include "services/store_control.h"

namespace zirk {
namespace program {

namespace {

struct CallOptions {
    std::string store;
    std::string scenario;
    bool trace = false;
    std::string modules = ZIRK_DEFAULT_MODULE_DIR;
    std::string api;
    int version = 0;
    std::string method;
    std::vector<std::string> params;
};

// The store of this one call: a file, the scenario in memory, or the demo
// store.
int openStore(const CallOptions& options) {
    std::string error;
    if (options.store.empty() && options.scenario.empty()) {
        if (!OpenDemoStore(&error)) {
            std::cerr << "zirk-webapi: " << error << "\n";
            return kExitFailed;
        }
        return kExitAnswered;
    }
    const std::string path = options.store.empty() ? ":memory:" : options.store;
    if (!services::OpenStore(path, &error)) {
        std::cerr << "zirk-webapi: " << error << "\n";
        return kExitFailed;
    }
    if (options.scenario.empty()) {
        return kExitAnswered;
    }
    std::string text;
    Json::Value scenario;
    if (!ReadTextFile(options.scenario, &text, &error)) {
        std::cerr << "zirk-webapi: " << error << "\n";
        return kExitUsage;
    }
    if (!ParseJsonText(text, &scenario, &error)) {
        std::cerr << "zirk-webapi: " << options.scenario << " is not JSON: " << error;
        return kExitUsage;
    }
    if (!services::LoadScenario(scenario, &error)) {
        std::cerr << "zirk-webapi: scenario " << options.scenario << " refused: " << error << "\n";
        return kExitUsage;
    }
    return kExitAnswered;
}

bool isDispatcherError(const Json::Value& envelope) {
    if (envelope["success"].asBool()) {
        return false;
    }
    switch (envelope["error"]["code"].asInt()) {
        case host::kUnknownApi:
        case host::kUnknownVersion:
        case host::kUnknownMethod:
        case host::kBadParameters:
        case host::kHandlerThrew:
            return true;
        default:
            return false;
    }
}

int runCall(const CallOptions& options) {
    Json::Value params;
    std::string error;
    if (!DecodeParams(options.params, &params, &error)) {
        std::cerr << "zirk-webapi call: " << error << "\n";
        return kExitUsage;
    }
    host::Dispatcher dispatcher;
    if (!LoadModules(options.modules, &dispatcher, &error)) {
        std::cerr << "zirk-webapi: " << error << "\n";
        return kExitFailed;
    }
    const int opened = openStore(options);
    if (opened != kExitAnswered) {
        services::CloseStore();
        return opened;
    }
    const host::CallOutcome outcome = host::TracedCall(dispatcher, options.api, options.version,
                                                       options.method, params, options.trace);
    services::CloseStore();
    std::cout << WriteJson(options.trace ? outcome.ToJson() : outcome.envelope) << std::endl;

    if (outcome.contractBroken || outcome.unreleased > 0 || !outcome.problems.empty()) {
        if (!outcome.problems.empty()) {
            std::cerr << "zirk-webapi: " << WriteJson(outcome.problems) << "\n";
        }
        return kExitContract;
    }
    return isDispatcherError(outcome.envelope) ? kExitFailed : kExitAnswered;
}

}  // namespace

Command AddCallCommand(CLI::App& program) {
    auto options = std::make_shared<CallOptions>();
    CLI::App* call = program.add_subcommand("call", "Answer one call of a web API in process");
    auto* store =
        call->add_option("--store", options->store, "SQLite store file (created if missing)");
    auto* scenario = call->add_option("--scenario", options->scenario,
                                      "Scenario JSON file, loaded into an in-memory store")
                         ->check(CLI::ExistingFile);
    store->excludes(scenario);
    call->add_flag("--trace", options->trace,
                   "Print the answer with log lines, event-log entries and services trace");
    call->add_option("--modules", options->modules, "Folder of the modules to load")
        ->capture_default_str();
    call->add_option("API", options->api, "Web API name, e.g. ZIRK.Core.Quota")->required();
    call->add_option("VERSION", options->version, "API version")->required();
    call->add_option("METHOD", options->method, "Method name")->required();
    call->add_option("PARAMS", options->params,
                     "One JSON object, or key=value words (a value is JSON when it is an array, an "
                     "object, a quoted string, true or false; else text)");
    return Command{call, [options] { return runCall(*options); }};
}

}  // namespace program
}  // namespace zirk
