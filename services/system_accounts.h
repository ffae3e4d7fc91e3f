// The system's accounts through NSS (files, LDAP, whatever nsswitch.conf
// names), by exact name.
#pragma once

#include <string>
#include <vector>

#include "services/backend.h"

namespace zirk {
namespace services {
namespace detail {

// Each returns 0, kErrNotFound, or kErrSystemCall with its text noted.
int NssFindUser(const char* name, UserRow* row, unsigned int* primaryGid);
int NssFindGroup(const char* name, GroupRow* row);
// The user's groups, primary and supplementary (getgrouplist).
int NssGroupsOf(const std::string& name, unsigned int primaryGid, std::vector<unsigned int>* gids);
// The user of a uid, for its groups; kErrNotFound when no account has it.
int NssFindUid(unsigned int uid, UserRow* row, unsigned int* primaryGid);
// Names of users and groups with an id in [minId, maxId], sorted, unique.
int NssAccountNames(unsigned int minId, unsigned int maxId, std::vector<std::string>* users,
                    std::vector<std::string>* groups);

}  // namespace detail
}  // namespace services
}  // namespace zirk
