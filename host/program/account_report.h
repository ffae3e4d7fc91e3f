// The report of every account: the quota API's get for each user or group of
// the store, run through the dispatcher, flattened into one row per account
// and volume or shared folder, with the limit that binds and how much of it
// is used. Shared by /host/report and `zirk-webapi report`; nothing here
// knows of HTTP.
#pragma once

#include <json/json.h>

#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include "host/dispatcher.h"

namespace zirk {
namespace program {

enum class ReportSort { kAccount, kPercent };

struct ReportQuery {
    std::string subjectType = "user";  // "user" or "group"
    std::string volume;                // a mount path; "": every volume
    ReportSort sort = ReportSort::kAccount;
    // Only rows whose percent used is at least this; negative: every row.
    double atLeastPercent = -1;
    size_t page = 1;      // from 1
    size_t pageSize = 0;  // 0: every row on one page
};

// The words the page and the command line show for them are theirs; these
// are the report's own names.
enum class TargetState { kLimited, kNoLimit, kNotMounted, kQuotasOff };
const char* TargetStateName(TargetState state);  // "limited", "no_limit", ...

struct ReportRow {
    std::string account;
    std::string volume;  // mount path
    std::string share;   // "" on a volume's own row
    // MB; 0 is no limit. Groups have neither usage nor group limit.
    double quota = 0;
    bool hasUsage = false;
    double used = 0;
    double groupLimit = 0;
    // The smaller of the account's own quota and its group limit, leaving
    // out the ones that are no limit; 0 when neither limits.
    double bindingLimit = 0;
    bool limitedByGroup = false;
    // Of the binding limit; negative where nothing is enforced (no limit,
    // not mounted, quotas off).
    double percent = -1;
    TargetState state = TargetState::kNoLimit;
};

struct ReportTotals {
    size_t accounts = 0;              // accounts read
    size_t matchingAccounts = 0;      // accounts with a row that matched
    size_t rows = 0;                  // rows that matched, on every page
    size_t overQuota = 0;             // of those, at or above 100%
    double used = 0;                  // MB, of the matching rows
    std::vector<std::string> failed;  // accounts whose get failed
};

struct Report {
    std::vector<ReportRow> rows;  // the page asked for
    ReportTotals totals;
    size_t page = 1;
    size_t pages = 1;
};

// Every account of the kind the query names, as the host lists them.
Report BuildReport(const host::Dispatcher& dispatcher, const ReportQuery& query);
// The accounts named, in that order.
Report BuildReport(const host::Dispatcher& dispatcher, const std::vector<std::string>& accounts,
                   const ReportQuery& query);

// {"rows": [...], "totals": {...}, "page", "pages", "page_size", ...}
Json::Value ReportToJson(const Report& report, const ReportQuery& query);

// A query from named text fields ("subject_type", "volume", "sort", "over",
// "page", "page_size"), as a request carries them. Fields not named stay at
// their defaults; pageSize defaults to kDefaultPageSize here. False with a
// sentence naming the field.
constexpr size_t kDefaultPageSize = 100;
constexpr size_t kMaxPageSize = 1000;
bool ReportQueryFromFields(const std::map<std::string, std::string>& fields, ReportQuery* query,
                           std::string* error);

}  // namespace program
}  // namespace zirk
