// Where the program's own files are: found from the folder of the running
// program, so that a build tree and an installed tree both work where they
// are, with nothing of this machine's paths compiled in.
#pragma once

#include <string>

namespace zirk {
namespace program {

// The folder of the running program (/proc/self/exe), or "" when the kernel
// does not say (no /proc).
std::string ProgramDir();

// The modules loaded when --modules names none: lib/zirk-webapi/modules
// beside the program's bin folder. "" when ProgramDir() is.
std::string DefaultModulesDir();
// The page served when --web names none: share/zirk-webapi/web.
std::string DefaultWebDir();
// The program's data: share/zirk-webapi.
std::string InstalledDataDir();

}  // namespace program
}  // namespace zirk
