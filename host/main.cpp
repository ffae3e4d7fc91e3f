// zirk-webapi: the web API host stand-in. The subcommands are in
// host/program/: call, report and serve each in a file of their own, store and
// events together in store_commands.cpp.
#include <CLI/CLI.hpp>
#include <vector>

#include "host/program/serve_commands.h"
#include "host/program/subcommand.h"

int main(int argc, char** argv) {
    CLI::App program("Web API host stand-in: loads the modules and answers their calls",
                     "zirk-webapi");
    program.set_version_flag("--version", "zirk-webapi " ZIRK_VERSION);
    program.require_subcommand(1);

    const std::vector<zirk::program::Command> commands = {
        zirk::program::AddCallCommand(program),   zirk::program::AddServeCommand(program),
        zirk::program::AddStoreCommand(program),  zirk::program::AddEventsCommand(program),
        zirk::program::AddReportCommand(program),
    };

    try {
        program.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        const int status = program.exit(e);
        return status == 0 ? 0 : zirk::program::kExitUsage;
    }
    for (const zirk::program::Command& command : commands) {
        if (command.app->parsed()) {
            return command.run();
        }
    }
    return zirk::program::kExitUsage;
}
