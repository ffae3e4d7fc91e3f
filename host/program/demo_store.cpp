/*
 * Finds the data folder, makes store files from scenarios and opens them, with the demo store as
 * the default case. OpenDemoStore ties it together: it ensures the folder, has CreateStoreFile
 * build the store from the demo scenario if none is there, then opens it with OpenExistingStore.
 * CreateStoreFile works through the same services the program uses and leaves no store open when
 * it returns, so opening is a separate step.
 */
#include "host/program/demo_store.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include "host/program/access_token.h"
#include "host/program/install_layout.h"
#include "host/program/subcommand.h"
#include "services/store_control.h"
#include "text/json_text.h"

namespace zirk {
namespace program {

namespace {

// An unset variable and an empty one both give "".
std::string environment(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

std::string homeDir() {
    const std::string home = environment("HOME");
    if (!home.empty()) {
        return home;
    }
    // Without HOME, the user database is asked for the real user's folder; "" when it has none.
    const struct passwd* entry = getpwuid(getuid());
    return entry && entry->pw_dir ? entry->pw_dir : "";
}

// Makes each missing folder along the path, then checks the last one. For "/a//b" the prefixes are
// "" (skipped), "/a", "/a/" and "/a//b"; the repeated one gives EEXIST, which is accepted.
bool makeDirs(const std::string& dir, std::string* error) {
    std::string prefix;
    size_t start = 0;
    while (start < dir.size()) {
        size_t end = dir.find('/', start);
        if (end == std::string::npos) {
            end = dir.size();
        }
        prefix = dir.substr(0, end);
        start = end + 1;
        if (prefix.empty()) {
            continue;
        }
        // EEXIST also comes back when the name is a plain file, so the stat below is needed to
        // prove that the end of the path is a folder. The mode 0700 applies to folders made here;
        // existing ones keep theirs.
        if (mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) {
            *error = "cannot make the folder " + prefix + ": " + std::strerror(errno);
            return false;
        }
    }
    struct stat info;
    if (stat(dir.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
        *error = dir + " is not a folder";
        return false;
    }
    // The store and the token live here: a folder others may write to lets
    // them swap either.
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        *error = "the data folder " + dir + " is open to other users' writes; make it the " +
                 "owner's alone (chmod 700 " + dir + ")";
        return false;
    }
    return true;
}

}  // namespace

std::string DataDir() {
    const std::string override = environment("ZIRK_DATA_DIR");
    if (!override.empty()) {
        return override;
    }
    // The XDG rules ignore a relative XDG_DATA_HOME.
    const std::string xdg = environment("XDG_DATA_HOME");
    if (!xdg.empty() && xdg[0] == '/') {
        return xdg + "/zirk-webapi";
    }
    return homeDir() + "/.local/share/zirk-webapi";
}

bool EnsureDataDir(std::string* dir, std::string* error) {
    *dir = DataDir();
    // This is what DataDir gives when homeDir finds nothing; stopping here keeps makeDirs from
    // trying to build the path at the root of the filesystem.
    if (*dir == "/.local/share/zirk-webapi") {
        *error = "no home folder; set ZIRK_DATA_DIR";
        return false;
    }
    return makeDirs(*dir, error);
}

std::string DemoScenarioPath() {
    const std::string dir = InstalledDataDir();
    return dir.empty() ? "" : dir + "/demo_scenario.json";
}

std::string DemoStorePath() {
    return DataDir() + "/demo-store.sqlite";
}

bool ReadScenarioFile(const std::string& path, Json::Value* scenario, std::string* error) {
    // DemoScenarioPath gives "" when the installed data folder is unknown.
    if (path.empty()) {
        *error =
            "the demo scenario is not found: the program's folder is unknown without "
            "/proc/self/exe";
        return false;
    }
    std::string text;
    if (!ReadTextFile(path, &text, error)) {
        return false;
    }
    std::string reason;
    // Valid JSON that is not an object is refused too, and then there may be no reason to add.
    if (!text::ReadJson(text, scenario, &reason) || !scenario->isObject()) {
        *error = path + " is not a JSON object" + (reason.empty() ? "" : ": " + reason);
        return false;
    }
    return true;
}

bool CreateStoreFile(const std::string& path, const Json::Value& scenario, bool* made,
                     std::string* error) {
    *made = false;
    std::string suffix;
    // The random token serves only to make the file name unique; 12 of its 64 hex digits are used.
    if (!GenerateToken(&suffix, error)) {
        return false;
    }
    // Built under a name of its own and linked into place, so neither a half
    // loaded store nor a clash with a second program starting is ever seen.
    const std::string partial = path + ".new-" + suffix.substr(0, 12);
    // Closes before unlinking, so the side files are not in use when they go. Results of unlink
    // are ignored, as some of these files may not exist.
    const auto discard = [&partial] {
        services::CloseStore();
        for (const char* extra : {"", "-wal", "-shm", "-journal"}) {
            unlink((partial + extra).c_str());
        }
    };
    std::string reason;
    if (!services::OpenStore(partial, &reason)) {
        discard();
        *error = "cannot make the store " + path + ": " + reason;
        return false;
    }
    if (!services::LoadScenario(scenario, &reason)) {
        discard();
        *error = "scenario refused: " + reason;
        return false;
    }
    // Closing before the link matters: only the main file gets the final name, so changes still
    // waiting in the partial store's -wal would be lost when discard removes it.
    services::CloseStore();
    // A -wal or -shm left beside a store that is gone would be replayed
    // into this one as soon as it is opened under that name.
    struct stat info;
    // lstat, so that a symbolic link with a missing target still counts as something there; the
    // side files go only when the name itself is free.
    if (lstat(path.c_str(), &info) != 0 && errno == ENOENT) {
        for (const char* extra : {"-wal", "-shm"}) {
            unlink((path + extra).c_str());
        }
    }
    // link never replaces an existing file, where rename would. If another program made the store
    // first, EEXIST counts as success with *made false, and that store is kept.
    if (link(partial.c_str(), path.c_str()) != 0) {
        // Saved at once, because the calls in discard may change errno.
        const int linkError = errno;
        discard();
        if (linkError == EEXIST) {
            return true;
        }
        *error = "cannot make the store " + path + ": " + std::strerror(linkError);
        return false;
    }
    // On success this removes just the temporary name; the data lives on under path.
    discard();
    *made = true;
    return true;
}

bool OpenExistingStore(const std::string& path, std::string* error) {
    struct stat info;
    // Checked first because OpenStore makes a file that does not exist, as CreateStoreFile relies
    // on.
    if (stat(path.c_str(), &info) != 0) {
        *error = "no store " + path + " (make one with: zirk-webapi store init " + path + ")";
        return false;
    }
    if (!S_ISREG(info.st_mode)) {
        *error = path + " is not a store file";
        return false;
    }
    std::string reason;
    if (!services::OpenStore(path, &reason)) {
        *error = "cannot open the store " + path + ": " + reason;
        return false;
    }
    return true;
}

bool OpenDemoStore(std::string* error) {
    std::string dir;
    if (!EnsureDataDir(&dir, error)) {
        return false;
    }
    const std::string path = DemoStorePath();
    bool made = false;
    struct stat info;
    if (stat(path.c_str(), &info) != 0) {
        Json::Value scenario;
        if (!ReadScenarioFile(DemoScenarioPath(), &scenario, error) ||
            !CreateStoreFile(path, scenario, &made, error)) {
            return false;
        }
    }
    // Runs whether the store was found, made here or made by another program at the same moment.
    if (!OpenExistingStore(path, error)) {
        return false;
    }
    // Goes to standard error, so a command's answer on standard output stays free of it.
    std::cerr << "zirk-webapi: demo store " << path
              << (made ? " (made from " + DemoScenarioPath() + ")" : "") << "\n";
    return true;
}

}  // namespace program
}  // namespace zirk
