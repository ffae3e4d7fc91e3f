// zirk-webapi: the web API host stand-in. Each subcommand is in its own file
// under host/program/.
#include <CLI/CLI.hpp>
#include <vector>

#include "host/program/command.h"
#include "host/program/serve_commands.h"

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
