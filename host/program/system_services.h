// The services over the Linux system itself (--system FILE) for serve, call
// and events.
#pragma once

#include <CLI/CLI.hpp>
#include <string>

namespace zirk {
namespace program {

// Opens the system backend from its configuration file; the event log
// defaults to events.sqlite in the data folder. With needPrivilege, refused
// first when the process lacks CAP_SYS_ADMIN. command names the subcommand
// in the messages.
bool OpenSystemServices(const std::string& configFile, const std::string& command,
                        bool needPrivilege, std::string* error);

// The two ways a command that serves or reports names its services:
// --store FILE (a store made with 'store init'; the demo store without it)
// or --system FILE, each excluding the other.
void AddStoreOrSystemOptions(CLI::App* command, std::string* store, std::string* system);

}  // namespace program
}  // namespace zirk
