/*
 * Vets the path of a store file around its opening by SQLite and later tells whether the path
 * still leads to the same file. PrepareStoreFile comes first, accepting the existing file or
 * making an empty one. IdentityOf then takes the device and inode, which StillTheOpenedFile
 * compares with a fresh stat. No state is kept here between calls; the caller holds the identity.
 */
#include "services/store_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zirk {
namespace services {
namespace detail {

namespace {

// Returns false so that a caller can report and leave in one statement; a null error drops the
// text.
bool fail(std::string* error, const std::string& text) {
    if (error) {
        *error = text;
    }
    return false;
}

std::string systemError(const std::string& what, int code) {
    return what + ": " + std::strerror(code);
}

}  // namespace

bool PrepareStoreFile(const std::string& path, std::string* error) {
    struct stat info;
    // lstat does not follow a symbolic link, so a link at path is refused as not a regular file,
    // even if its target is one.
    if (lstat(path.c_str(), &info) == 0) {
        if (!S_ISREG(info.st_mode)) {
            return fail(error, path + " is not a regular file");
        }
        if (info.st_uid != geteuid()) {
            return fail(error, "the store " + path + " belongs to another user (uid " +
                                   std::to_string(info.st_uid) + ")");
        }
        return true;
    }
    // Only ENOENT shows that the name is free; after another errno nothing is removed or made.
    if (errno != ENOENT) {
        return fail(error, systemError("cannot look at " + path, errno));
    }
    for (const char* extra : {"-wal", "-shm", "-journal"}) {
        const std::string stale = path + extra;
        if (unlink(stale.c_str()) != 0 && errno != ENOENT) {
            return fail(error, systemError("cannot remove the stale " + stale, errno));
        }
    }
    // SQLite gives its -wal and -shm files the mode of the store file.
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    // With O_EXCL, a file that appeared after the lstat gives EEXIST, and the second pass puts it
    // through the type and owner checks.
    if (fd < 0) {
        // Made at this moment by someone else: that one is opened as it is.
        return errno == EEXIST ? PrepareStoreFile(path, error)
                               : fail(error, systemError("cannot make " + path, errno));
    }
    close(fd);
    return true;
}

bool IdentityOf(const std::string& path, FileIdentity* identity, std::string* error) {
    struct stat info;
    if (stat(path.c_str(), &info) != 0) {
        return fail(error, systemError("cannot look at " + path, errno));
    }
    identity->device = info.st_dev;
    identity->inode = info.st_ino;
    return true;
}

bool StillTheOpenedFile(const std::string& path, const FileIdentity& opened, std::string* error) {
    struct stat info;
    if (stat(path.c_str(), &info) != 0) {
        return fail(error, errno == ENOENT
                               ? "the store file " + path + " was deleted since it was opened"
                               : systemError("cannot look at the store file " + path, errno));
    }
    // Both numbers are compared because an inode number is unique only within its device.
    if (info.st_dev != opened.device || info.st_ino != opened.inode) {
        return fail(error, "the store file " + path + " was replaced since it was opened");
    }
    return true;
}

}  // namespace detail
}  // namespace services
}  // namespace zirk
