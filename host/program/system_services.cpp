/*
 * Opens the services over the running Linux system and adds the options that choose between it and
 * a store file. The options only fill the caller's strings during parsing; opening is a later step
 * that the command takes itself.
 */
#include "host/program/system_services.h"

#include "host/program/demo_store.h"
#include "services/store_control.h"

namespace zirk {
namespace program {

bool OpenSystemServices(const std::string& configFile, const std::string& command,
                        bool needPrivilege, std::string* error) {
    // Refused at the start rather than on every call: the kernel answers
    // EPERM to quota writes and to reads of other ids without it.
    if (needPrivilege && !services::HasQuotaPrivilege()) {
        *error =
            "--system needs CAP_SYS_ADMIN to read and set the quotas of every account, "
            "and this process does not have it; run it as root: sudo zirk-webapi " +
            command + " --system " + configFile;
        return false;
    }
    // The event log's path is given as a function, so the data folder is looked up only if
    // OpenSystem asks for it. A failure there is passed on through message.
    return services::OpenSystem(
        configFile,
        [](std::string* path, std::string* message) {
            std::string dir;
            if (!EnsureDataDir(&dir, message)) {
                return false;
            }
            *path = dir + "/events.sqlite";
            return true;
        },
        error);
}

// The parser writes to store and system after this returns, so both must live until parsing is
// over.
void AddStoreOrSystemOptions(CLI::App* command, std::string* store, std::string* system) {
    CLI::Option* storeOption = command->add_option(
        "--store", *store, "SQLite store file (made with 'store init'); default: the demo store");
    command
        ->add_option("--system", *system,
                     "Configuration JSON file: the system's own accounts, filesystems and kernel "
                     "quotas (needs root)")
        ->check(CLI::ExistingFile)
        ->excludes(storeOption);
}

}  // namespace program
}  // namespace zirk
