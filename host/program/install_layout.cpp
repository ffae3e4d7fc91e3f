#include "host/program/install_layout.h"

#include <filesystem>
#include <system_error>

namespace zirk {
namespace program {

namespace {

std::string besideProgram(const char* relative) {
    const std::string dir = ProgramDir();
    if (dir.empty()) {
        return "";
    }
    return (std::filesystem::path(dir) / relative).lexically_normal().string();
}

}  // namespace

std::string ProgramDir() {
    std::error_code error;
    // The kernel gives the program's real path, links resolved, so the
    // folders beside it are those of its own tree.
    const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error || !program.is_absolute()) {
        return "";
    }
    return program.parent_path().string();
}

std::string DefaultModulesDir() {
    return besideProgram(ZIRK_MODULES_FROM_PROGRAM);
}

std::string DefaultWebDir() {
    return besideProgram(ZIRK_DATA_FROM_PROGRAM "/web");
}

std::string InstalledDataDir() {
    return besideProgram(ZIRK_DATA_FROM_PROGRAM);
}

}  // namespace program
}  // namespace zirk
