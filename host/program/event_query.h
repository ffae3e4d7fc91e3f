// Pages of the event log for the page and for clients: newest first by
// pages, filtered by account and target, with targets named as the rest of
// the page names them. Nothing here knows of HTTP.
#pragma once

#include <json/json.h>

#include <map>
#include <string>

namespace zirk {
namespace program {

struct EventQuery {
    long long after = 0;   // ids above this
    long long before = 0;  // ids below this; 0: no bound
    std::string account;   // "": every account
    // A mount path ("/volume1"), "share:NAME", or the log's own text
    // ("Volume 1"); "": every target.
    std::string target;
    long long limit = 100;
};

constexpr long long kDefaultEvents = 100;
constexpr long long kMaxEvents = 1000;

// {"events": [...], "total": N, "more": B}: the newest entries the query
// selects, oldest first; total counts every entry of the account and target
// filters; more says whether older ones are left below the first given.
// A volume's entry also carries "volume" (its mount path), a shared
// folder's "share".
Json::Value QueryEvents(const EventQuery& query);

// From text fields "after", "before", "limit", "account" and "target". False
// with a sentence naming the field.
bool EventQueryFromFields(const std::map<std::string, std::string>& fields, EventQuery* query,
                          std::string* error);

}  // namespace program
}  // namespace zirk
