// The subcommands that serve the modules over HTTP and look after store
// files: serve, store (init, export) and events.
#pragma once

#include "host/program/subcommand.h"

namespace zirk {
namespace program {

Command AddServeCommand(CLI::App& program);
Command AddStoreCommand(CLI::App& program);
Command AddEventsCommand(CLI::App& program);

}  // namespace program
}  // namespace zirk
