// NSS lookups with the reentrant calls, each with a buffer that grows while
// the entry does not fit.
#include "services/system_accounts.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "services/internal.h"
#include "services/system_kernel.h"

namespace zirk {
namespace services {
namespace detail {
namespace {

const size_t kFirstBuffer = 1024;
// Doubling from 1024 reaches this size, 16777216 bytes, after 14 steps. lookUpEntry returns an
// ERANGE at that size as the error instead of trying again.
const size_t kLargestBuffer = size_t{1} << 24;

// Runs a getXXX_r call with a growing buffer; 0 with *found, or the errno.
template <class Entry, class Call>
int lookUpEntry(Call&& lookup, Entry* entry, std::vector<char>* buffer, bool* found) {
    // The strings of *entry point into *buffer, so the entry can be read only while the caller
    // keeps that buffer alive and unchanged.
    buffer->resize(kFirstBuffer);
    for (;;) {
        Entry* result = nullptr;
        const int rc = lookup(entry, buffer->data(), buffer->size(), &result);
        if (rc == ERANGE && buffer->size() < kLargestBuffer) {
            buffer->resize(buffer->size() * 2);
            continue;
        }
        // Not found is a null result with 0 or one of these, as NSS modules
        // differ.
        if (rc == 0 || rc == ENOENT || rc == ESRCH || rc == EBADF || rc == EPERM) {
            *found = rc == 0 && result != nullptr;
            // A missing entry also gives 0, so callers must test *found as well as the return
            // value.
            return 0;
        }
        return rc;
    }
}

// The error comes in as a number because the getXXX_r calls return it and need not set errno.
int failed(const std::string& call, const std::string& what, int error) {
    return SystemCallFailed(call + " " + what + ": " + ErrnoText(error));
}

// std::unique drops only neighbouring equals, so the sort must come first. A name can turn up
// twice when several NSS sources list the same account.
void sortUnique(std::vector<std::string>* names) {
    std::sort(names->begin(), names->end());
    names->erase(std::unique(names->begin(), names->end()), names->end());
}

// setpwent and setgrent walk one shared position per process.
std::mutex gWalkMutex;

}  // namespace

// Sets *row and *primaryGid only when it returns 0; an error or a miss leaves both as they were.
int NssFindUser(const char* name, UserRow* row, unsigned int* primaryGid) {
    passwd entry{};
    std::vector<char> buffer;
    bool found = false;
    const int rc = lookUpEntry(
        [&](passwd* e, char* b, size_t n, passwd** r) { return getpwnam_r(name, e, b, n, r); },
        &entry, &buffer, &found);
    if (rc != 0) {
        return failed("getpwnam_r", name, rc);
    }
    // Some NSS sources match names without regard to case; lookups here are
    // byte for byte.
    if (!found || std::strcmp(entry.pw_name, name) != 0) {
        return kErrNotFound;
    }
    row->name = entry.pw_name;
    row->uid = entry.pw_uid;
    *primaryGid = entry.pw_gid;
    return 0;
}

int NssFindUid(unsigned int uid, UserRow* row, unsigned int* primaryGid) {
    passwd entry{};
    std::vector<char> buffer;
    bool found = false;
    const int rc = lookUpEntry(
        [&](passwd* e, char* b, size_t n, passwd** r) { return getpwuid_r(uid, e, b, n, r); },
        &entry, &buffer, &found);
    if (rc != 0) {
        return failed("getpwuid_r", std::to_string(uid), rc);
    }
    // Unlike a name, a uid has no letter case to compare, so found alone decides.
    if (!found) {
        return kErrNotFound;
    }
    row->name = entry.pw_name;
    row->uid = entry.pw_uid;
    *primaryGid = entry.pw_gid;
    return 0;
}

int NssFindGroup(const char* name, GroupRow* row) {
    group entry{};
    std::vector<char> buffer;
    bool found = false;
    const int rc = lookUpEntry(
        [&](group* e, char* b, size_t n, group** r) { return getgrnam_r(name, e, b, n, r); },
        &entry, &buffer, &found);
    if (rc != 0) {
        return failed("getgrnam_r", name, rc);
    }
    // If a source ignores case, a search for "Staff" can yield the entry "staff"; strcmp then
    // differs and the answer is kErrNotFound.
    if (!found || std::strcmp(entry.gr_name, name) != 0) {
        return kErrNotFound;
    }
    row->name = entry.gr_name;
    row->gid = entry.gr_gid;
    return 0;
}

// The result includes primaryGid, which getgrouplist adds even where the group database does not
// list the user as a member.
int NssGroupsOf(const std::string& name, unsigned int primaryGid, std::vector<unsigned int>* gids) {
    std::vector<gid_t> list(32);
    for (;;) {
        // count goes in as the room in the list and comes back as the number of groups. For a user
        // in 40 groups the first call, with room for 32, fails and sets 40; the list grows to 40
        // and the second call succeeds. With 3 groups the list is cut to 3 at once.
        int count = static_cast<int>(list.size());
        if (getgrouplist(name.c_str(), primaryGid, list.data(), &count) >= 0) {
            list.resize(static_cast<size_t>(count));
            break;
        }
        // count now holds the number needed.
        if (count <= static_cast<int>(list.size()) || count > 65536) {
            return failed("getgrouplist", name, errno ? errno : ERANGE);
        }
        list.resize(static_cast<size_t>(count));
    }
    gids->assign(list.begin(), list.end());
    return 0;
}

// Names are appended to both lists, and the final sort covers whatever the caller had in them
// already. The id range includes both ends and applies to uids and gids alike.
int NssAccountNames(unsigned int minId, unsigned int maxId, std::vector<std::string>* users,
                    std::vector<std::string>* groups) {
    // Held over both walks, since another thread calling setpwent or getpwent_r in between would
    // move the shared position and make this walk repeat or miss entries.
    std::lock_guard<std::mutex> lock(gWalkMutex);
    std::vector<char> buffer(kFirstBuffer);
    setpwent();
    for (;;) {
        passwd entry{};
        passwd* result = nullptr;
        const int rc = getpwent_r(&entry, buffer.data(), buffer.size(), &result);
        if (rc == ERANGE && buffer.size() < kLargestBuffer) {
            // The larger size stays for the entries that follow and for the group walk, which uses
            // the same buffer.
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (rc != 0 || !result) {
            break;
        }
        if (entry.pw_uid >= minId && entry.pw_uid <= maxId) {
            users->push_back(entry.pw_name);
        }
    }
    endpwent();
    setgrent();
    for (;;) {
        group entry{};
        group* result = nullptr;
        const int rc = getgrent_r(&entry, buffer.data(), buffer.size(), &result);
        if (rc == ERANGE && buffer.size() < kLargestBuffer) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (rc != 0 || !result) {
            break;
        }
        if (entry.gr_gid >= minId && entry.gr_gid <= maxId) {
            groups->push_back(entry.gr_name);
        }
    }
    endgrent();
    sortUnique(users);
    sortUnique(groups);
    return 0;
}

}  // namespace detail
}  // namespace services
}  // namespace zirk
