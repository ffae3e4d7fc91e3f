// The file of a SQLite store as the services find it on disk: what is
// refused before SQLite opens it, what is cleared before a store is made,
// and whether the path still names the file that was opened.
#pragma once

#include <sys/types.h>

#include <string>

namespace zirk {
namespace services {
namespace detail {

struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
};

// Before SQLite opens path. An existing store must be a regular file of the
// calling user. A missing one is made empty with mode 0600, after any
// -wal, -shm or -journal file left under its name is removed: SQLite would
// otherwise replay a stale log into the new store.
bool PrepareStoreFile(const std::string& path, std::string* error);

// The file path names now.
bool IdentityOf(const std::string& path, FileIdentity* identity, std::string* error);

// Whether path still names the file that was opened; else the reason (the
// file was deleted, or another file took its name).
bool StillTheOpenedFile(const std::string& path, const FileIdentity& opened, std::string* error);

}  // namespace detail
}  // namespace services
}  // namespace zirk
