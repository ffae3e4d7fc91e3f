/*
 * Implements the "call" subcommand, which answers one API call inside this process and prints the
 * result as JSON. AddCallCommand binds the command line to a shared CallOptions and returns a
 * Command that runs runCall on it. runCall decodes the parameters, loads the modules, opens the
 * services through openStore, makes the call, closes the store and prints. The exit code tells
 * usage errors, failed set-up, a broken host contract and an error envelope apart from an answered
 * call.
 */
#include <iostream>
#include <memory>

#include "host/program/demo_store.h"
#include "host/program/install_layout.h"
#include "host/program/subcommand.h"
#include "host/program/system_services.h"
#include "host/services_unit.h"
#include "host/traced_call.h"
#include "services/store_control.h"
#include "text/json_text.h"

namespace zirk {
namespace program {

namespace {

// The option parser writes straight into these fields, so the object must outlive parsing. An
// empty store, scenario or system means that option was not given.
struct CallOptions {
    std::string store;
    std::string scenario;
    std::string system;
    bool trace = false;
    std::string modules = DefaultModulesDir();
    std::string api;
    int version = 0;
    std::string method;
    std::vector<std::string> params;
};

// The services of this one call: the system, a store file, the scenario in
// memory, or the demo store.
int openStore(const CallOptions& options) {
    std::string error;
    if (!options.system.empty()) {
        if (!OpenSystemServices(options.system, "call", true, &error)) {
            std::cerr << "zirk-webapi call: " << error << "\n";
            return kExitFailed;
        }
        return kExitAnswered;
    }
    // With no source named, the demo store is used, and made first if it is not there yet.
    if (options.store.empty() && options.scenario.empty()) {
        if (!OpenDemoStore(&error)) {
            std::cerr << "zirk-webapi: " << error << "\n";
            return kExitFailed;
        }
        return kExitAnswered;
    }
    // A mistyped store name is refused, never made into a new, empty store.
    const bool opened = options.store.empty() ? services::OpenStore(":memory:", &error)
                                              : OpenExistingStore(options.store, &error);
    if (!opened) {
        std::cerr << "zirk-webapi: " << error << "\n";
        return kExitFailed;
    }
    // The command line does not allow a store together with a scenario, so a scenario is loaded
    // only into the in-memory store and never into a user's file.
    if (options.scenario.empty()) {
        return kExitAnswered;
    }
    std::string text;
    Json::Value scenario;
    if (!ReadTextFile(options.scenario, &text, &error)) {
        std::cerr << "zirk-webapi: " << error << "\n";
        // A scenario that cannot be read, parsed or loaded counts as a usage error, unlike a store
        // that cannot be opened.
        return kExitUsage;
    }
    if (!text::ReadJson(text, &scenario, &error)) {
        std::cerr << "zirk-webapi: " << options.scenario << " is not JSON: " << error;
        return kExitUsage;
    }
    if (!services::LoadScenario(scenario, &error)) {
        std::cerr << "zirk-webapi: scenario " << options.scenario << " refused: " << error << "\n";
        return kExitUsage;
    }
    return kExitAnswered;
}

int runCall(const CallOptions& options) {
    Json::Value params;
    std::string error;
    // Parameters are decoded first, so a mistyped one ends the command before any module is loaded
    // or any store is opened or made.
    if (!DecodeParams(options.params, &params, &error)) {
        std::cerr << "zirk-webapi call: " << error << "\n";
        return kExitUsage;
    }
    host::Dispatcher dispatcher;
    dispatcher.UseUnitOfWork(host::ServicesUnitOfWork());
    // Modules load before the store opens, so a failure here has nothing to close.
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
    // The call is over and everything below reads only outcome, so the store can be closed before
    // printing.
    services::CloseStore();
    // The answer goes to standard output and messages go to standard error, so the output can be
    // piped as JSON. It is printed before the exit code is chosen, so a failed call shows its
    // envelope too.
    std::cout << text::WritePrettyJson(options.trace ? outcome.ToJson() : outcome.envelope)
              << std::endl;

    // Tested before the envelope's success: a call that answered well but left records unreleased
    // still ends with kExitContract.
    if (outcome.contractBroken || outcome.unreleased > 0 || !outcome.problems.empty()) {
        if (!outcome.problems.empty()) {
            std::cerr << "zirk-webapi: " << text::WritePrettyJson(outcome.problems) << "\n";
        }
        return kExitContract;
    }
    return outcome.envelope["success"].asBool() ? kExitAnswered : kExitErrorEnvelope;
}

}  // namespace

Command AddCallCommand(CLI::App& program) {
    // Shared because the parser keeps references to these fields after this function returns. The
    // lambda below holds the last owner, so the Command must be kept until parsing and the run are
    // done.
    auto options = std::make_shared<CallOptions>();
    CLI::App* call = program.add_subcommand("call", "Answer one call of a web API in process");
    auto* store =
        call->add_option("--store", options->store, "SQLite store file (made with 'store init')");
    auto* scenario = call->add_option("--scenario", options->scenario,
                                      "Scenario JSON file, loaded into an in-memory store")
                         ->check(CLI::ExistingFile);
    // The exclusions make store, scenario and system exclusive in pairs, which openStore relies on
    // when it picks a source.
    store->excludes(scenario);
    auto* system = call->add_option("--system", options->system,
                                    "Configuration JSON file: the system's own accounts, "
                                    "filesystems and kernel quotas (needs root)")
                       ->check(CLI::ExistingFile);
    // These names and the parameters are positional, so their order here is their order on the
    // command line.
    system->excludes(store)->excludes(scenario);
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
