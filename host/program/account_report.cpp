/*
 * Builds the quota report by asking the quota API about one account at a time and flattening the
 * answers into rows. Each answer goes through addRows, which makes a row with rowOf and has settle
 * work out its binding limit, state and percent from the volume's state. BuildReport then filters,
 * sorts, totals and cuts out a page, in that order, so the totals cover every matching row and not
 * just the page. ReportQueryFromFields turns text fields into the query that drives this, and
 * ReportToJson writes the result out.
 */
#include "host/program/account_report.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <set>
#include <unordered_map>

#include "host/answer_text.h"
#include "host/program/http_params.h"
#include "host/program/store_listing.h"
#include "services/store_control.h"

namespace zirk {
namespace program {

namespace {

const char kQuotaApi[] = "ZIRK.Core.Quota";

// A missing, null or text value reads as 0, which for a limit means no limit.
double figure(const Json::Value& value) {
    return value.isNumeric() ? value.asDouble() : 0;
}

// The state decides what counts: a limit on a volume that does not enforce
// it is shown, but nobody is near or over it.
void settle(ReportRow* row, const VolumeState* volume) {
    const bool user = row->hasUsage;
    // The account's own quota binds unless a positive group limit is lower or there is no own
    // quota. Quota 500 with group limit 200 binds at 200, and quota 0 with group limit 300 binds
    // at 300. When both are equal the own quota is the one named.
    row->bindingLimit = row->quota;
    if (user && row->groupLimit > 0 && (row->quota <= 0 || row->groupLimit < row->quota)) {
        row->bindingLimit = row->groupLimit;
        row->limitedByGroup = true;
    }
    // A null volume, one that ListVolumes did not give, passes both volume tests and is judged by
    // its limit alone. Not mounted is tested first, so it wins over quotas off.
    if (volume && !volume->mounted) {
        row->state = TargetState::kNotMounted;
    } else if (volume && !volume->quota) {
        row->state = TargetState::kQuotasOff;
    } else if (row->bindingLimit <= 0) {
        row->state = TargetState::kNoLimit;
    } else {
        row->state = TargetState::kLimited;
        // Groups carry no usage, so their percent stays at -1 even in the limited state. For a
        // user, 150 used of a binding 200 gives 75; the figure may pass 100.
        if (user) {
            row->percent = row->used * 100 / row->bindingLimit;
        }
    }
}

ReportRow rowOf(const std::string& account, bool user, const std::string& volume,
                const std::string& share, const Json::Value& entry) {
    ReportRow row;
    row.account = account;
    row.volume = volume;
    row.share = share;
    row.quota = figure(entry["quota"]);
    row.hasUsage = user;
    if (user) {
        row.used = figure(entry["used"]);
        row.groupLimit = figure(entry["group_limit"]);
    }
    return row;
}

// The rows of one get answer, in its order.
void addRows(const std::string& account, bool user, const Json::Value& list,
             const std::unordered_map<std::string, const VolumeState*>& volumes,
             std::vector<ReportRow>* rows) {
    for (const Json::Value& entry : list) {
        // The row's volume path is the key into the states BuildReport collected; a path not found
        // there leaves state null, which settle accepts.
        const std::string volume = entry["volume"].asString();
        const auto found = volumes.find(volume);
        const VolumeState* state = found == volumes.end() ? nullptr : found->second;
        // A volume with share quotas gives one row per share and none of its own, so an empty
        // shares array adds nothing. Otherwise the entry itself holds the figures and share stays
        // empty.
        if (entry["support_share_quota"].asBool() && entry["shares"].isArray()) {
            for (const Json::Value& share : entry["shares"]) {
                rows->push_back(rowOf(account, user, volume, share["name"].asString(), share));
                settle(&rows->back(), state);
            }
        } else {
            rows->push_back(rowOf(account, user, volume, "", entry));
            settle(&rows->back(), state);
        }
    }
}

// Takes plain decimals from 0 to max and leaves *value alone on failure. The character test comes
// first because strtod would also accept signs, exponents, hex, leading blanks, "inf" and "nan".
bool parseNumber(const std::string& text, double max, double* value) {
    if (text.empty() || text.size() > 16 ||
        text.find_first_not_of("0123456789.") != std::string::npos) {
        return false;
    }
    errno = 0;
    char* end = nullptr;
    const double parsed = std::strtod(text.c_str(), &end);
    // The end check refuses text that strtod reads only in part: "1.2.3" stops after "1.2", and
    // "." is not read at all.
    if (errno != 0 || end != text.c_str() + text.size() || !(parsed <= max)) {
        return false;
    }
    *value = parsed;
    return true;
}

// Whole numbers from min to max. A dot is refused even in "2.0", and the range is checked on the
// double before the cast to size_t, so the cast cannot overflow.
bool parseCount(const std::string& text, size_t min, size_t max, size_t* value) {
    double parsed = 0;
    if (text.find('.') != std::string::npos ||
        !parseNumber(text, static_cast<double>(max), &parsed) ||
        parsed < static_cast<double>(min)) {
        return false;
    }
    *value = static_cast<size_t>(parsed);
    return true;
}

}  // namespace

const char* TargetStateName(TargetState state) {
    switch (state) {
        case TargetState::kLimited:
            return "limited";
        case TargetState::kNoLimit:
            return "no_limit";
        case TargetState::kNotMounted:
            return "not_mounted";
        case TargetState::kQuotasOff:
            return "quotas_off";
    }
    // Reached only by a value outside the enum; the switch returns for each named state.
    return "no_limit";
}

Report BuildReport(const host::Dispatcher& dispatcher, const ReportQuery& query) {
    const AccountNames names = ListAccounts();
    return BuildReport(dispatcher, query.subjectType == "group" ? names.groups : names.users,
                       query);
}

Report BuildReport(const host::Dispatcher& dispatcher, const std::vector<std::string>& accounts,
                   const ReportQuery& query) {
    const bool user = query.subjectType != "group";
    const std::vector<VolumeState> volumes = ListVolumes();
    // The map points into volumes, so that vector must stay unchanged for as long as the map is
    // used. If a mount path came twice, emplace would keep the first.
    std::unordered_map<std::string, const VolumeState*> byPath;
    for (const VolumeState& volume : volumes) {
        byPath.emplace(volume.mountPath, &volume);
    }

    // One params object serves every call; only "name" changes from account to account.
    Json::Value params(Json::objectValue);
    params["subject_type"] = user ? "user" : "group";
    params["support_share_quota"] = true;
    if (!query.volume.empty()) {
        // Without a volume in the query, "volumes" is left out of the call altogether.
        params["volumes"].append(query.volume);
    }
    Report report;
    std::vector<ReportRow> all;
    for (const std::string& account : accounts) {
        params["name"] = account;
        Json::Value envelope;
        {
            // The same bookkeeping as a call from a client gets.
            services::RequestScope scope(false);
            envelope =
                host::ParseEnvelope(dispatcher.Dispatch(kQuotaApi, 1, "get", params).envelopeText);
        }
        // Counted before the answer is checked, so accounts includes the failed ones.
        ++report.totals.accounts;
        const Json::Value& list = envelope["data"][user ? "user_quota" : "group_quota"];
        // One failed account does not end the report: its name goes to totals.failed and the loop
        // moves on. An answer marked as a success but without the expected array counts as failed
        // too.
        if (!envelope["success"].asBool() || !list.isArray()) {
            report.totals.failed.push_back(account);
            continue;
        }
        addRows(account, user, list, byPath, &all);
    }

    // A threshold of 0 still filters: it drops the rows where nothing is enforced, since their
    // percent is -1. Group rows have no percent either, so any threshold drops them all.
    if (query.atLeastPercent >= 0) {
        all.erase(std::remove_if(all.begin(), all.end(),
                                 [&](const ReportRow& row) {
                                     return row.percent < 0 || row.percent < query.atLeastPercent;
                                 }),
                  all.end());
    }
    if (query.sort == ReportSort::kPercent) {
        // Stable: within one percent, accounts keep their order and an
        // account its targets' order.
        std::stable_sort(all.begin(), all.end(), [](const ReportRow& a, const ReportRow& b) {
            // Highest percent first; rows with -1 come last.
            return a.percent > b.percent;
        });
    }
    // A set, because an account with several volumes or shares has several rows but counts once.
    // The totals must be taken before the page is cut, as that step moves rows out of all.
    std::set<std::string> matching;
    for (const ReportRow& row : all) {
        matching.insert(row.account);
        report.totals.used += row.used;
        report.totals.overQuota += row.percent >= 100 ? 1 : 0;
    }
    report.totals.matchingAccounts = matching.size();
    report.totals.rows = all.size();

    // Page size 0 puts everything on one page, and the lower bound of 1 avoids a division by zero
    // when there are no rows.
    const size_t size = query.pageSize == 0 ? std::max<size_t>(all.size(), 1) : query.pageSize;
    // Rounds up: 250 rows at 100 a page give 349 / 100 = 3 pages. No rows still make one page.
    report.pages = std::max<size_t>(1, (all.size() + size - 1) / size);
    report.page = std::max<size_t>(query.page, 1);
    // Both ends are held to the row count. With those 250 rows, page 3 takes 200 to 250, while
    // page 5 starts and ends at 250 and comes back empty, with report.page still 5.
    const size_t first = std::min(all.size(), (report.page - 1) * size);
    const size_t last = std::min(all.size(), first + size);
    report.rows.assign(std::make_move_iterator(all.begin() + static_cast<std::ptrdiff_t>(first)),
                       std::make_move_iterator(all.begin() + static_cast<std::ptrdiff_t>(last)));
    return report;
}

Json::Value ReportToJson(const Report& report, const ReportQuery& query) {
    Json::Value data(Json::objectValue);
    data["subject_type"] = query.subjectType;
    // Null stands for every volume.
    data["volume"] = query.volume.empty() ? Json::Value() : Json::Value(query.volume);
    data["page"] = static_cast<Json::UInt64>(report.page);
    data["pages"] = static_cast<Json::UInt64>(report.pages);
    // The size as asked for, so 0 when every row is on one page.
    data["page_size"] = static_cast<Json::UInt64>(query.pageSize);
    Json::Value& rows = data["rows"] = Json::Value(Json::arrayValue);
    for (const ReportRow& row : report.rows) {
        Json::Value entry(Json::objectValue);
        entry["account"] = row.account;
        entry["volume"] = row.volume;
        if (!row.share.empty()) {
            entry["share"] = row.share;
        }
        entry["quota"] = row.quota;
        // Null keeps "not known for groups" apart from a real 0.
        entry["used"] = row.hasUsage ? Json::Value(row.used) : Json::Value();
        entry["group_limit"] = row.hasUsage ? Json::Value(row.groupLimit) : Json::Value();
        entry["binding_limit"] = row.bindingLimit;
        entry["limited_by"] = row.bindingLimit <= 0 ? "" : row.limitedByGroup ? "group" : "quota";
        entry["percent"] = row.percent < 0 ? Json::Value() : Json::Value(row.percent);
        entry["state"] = TargetStateName(row.state);
        rows.append(std::move(entry));
    }
    Json::Value& totals = data["totals"];
    totals["accounts"] = static_cast<Json::UInt64>(report.totals.accounts);
    totals["matching_accounts"] = static_cast<Json::UInt64>(report.totals.matchingAccounts);
    totals["rows"] = static_cast<Json::UInt64>(report.totals.rows);
    totals["over_quota"] = static_cast<Json::UInt64>(report.totals.overQuota);
    totals["used"] = report.totals.used;
    totals["failed"] = Json::Value(Json::arrayValue);
    for (const std::string& name : report.totals.failed) {
        totals["failed"].append(name);
    }
    return data;
}

bool ReportQueryFromFields(const std::map<std::string, std::string>& fields, ReportQuery* query,
                           std::string* error) {
    // Fields are read into a local query, so *query is untouched when any of them is refused. The
    // map yields names in sorted order, so with several bad fields the alphabetically first one is
    // reported.
    ReportQuery parsed;
    parsed.pageSize = kDefaultPageSize;
    for (const auto& field : fields) {
        const std::string& name = field.first;
        const std::string& text = field.second;
        if (!CheckQueryField(name, text, error)) {
            return false;
        }
        if (name == "subject_type") {
            if (text != "user" && text != "group") {
                *error = "\"subject_type\" must be user or group";
                return false;
            }
            parsed.subjectType = text;
        } else if (name == "volume") {
            parsed.volume = text;
        } else if (name == "sort") {
            if (text != "account" && text != "percent") {
                *error = "\"sort\" must be account or percent";
                return false;
            }
            parsed.sort = text == "percent" ? ReportSort::kPercent : ReportSort::kAccount;
        } else if (name == "over") {
            if (!parseNumber(text, 1e6, &parsed.atLeastPercent)) {
                *error = "\"over\" must be a percentage, such as 90";
                return false;
            }
        } else if (name == "page") {
            if (!parseCount(text, 1, 1000000000, &parsed.page)) {
                *error = "\"page\" must be a page number from 1";
                return false;
            }
        } else if (name == "page_size") {
            if (!parseCount(text, 1, kMaxPageSize, &parsed.pageSize)) {
                *error = "\"page_size\" must be a number from 1 to 1000";
                return false;
            }
        } else {
            *error = "\"" + name + "\" is not a field of the report";
            return false;
        }
    }
    *query = parsed;
    return true;
}

}  // namespace program
}  // namespace zirk
