/*
 * Answers event log requests in two steps. EventQueryFromFields checks the text fields and turns
 * them into an EventQuery, with a sentence for the client when one is refused. QueryEvents turns
 * that into a services::EventFilter, asks the log for one page, adds the volume path or share name
 * to its entries, and asks once more for a single entry to learn whether older ones remain.
 */
#include "host/program/event_query.h"

#include <algorithm>
#include <cctype>
#include <limits>
#include <unordered_map>

#include "host/program/http_params.h"
#include "host/program/store_listing.h"
#include "services/store_control.h"

namespace zirk {
namespace program {

namespace {

const char kSharePrefix[] = "share:";

bool parseCount(const std::string& text, long long max, long long* value) {
    // At most 18 digits keeps std::stoll in range: 999999999999999999 is below the long long
    // maximum of about 9.2e18. With the digits-only test it also never throws, as empty text,
    // signs and blanks are turned away first.
    if (text.empty() || text.size() > 18 ||
        !std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); })) {
        return false;
    }
    *value = std::stoll(text);
    return *value <= max;
}

}  // namespace

Json::Value QueryEvents(const EventQuery& query) {
    std::unordered_map<std::string, std::string> pathOfLogName;
    services::EventFilter filter;
    for (const VolumeState& volume : ListVolumes()) {
        pathOfLogName.emplace(volume.logName, volume.mountPath);
        if (volume.mountPath == query.target) {
            // A mount path selects by both names of the volume, the log's own and the path.
            filter.targets = {volume.logName, volume.mountPath};
        }
    }
    // Anything that is no known mount path, such as "share:NAME" or "Volume 1", goes to the filter
    // unchanged.
    if (filter.targets.empty() && !query.target.empty()) {
        filter.targets = {query.target};
    }
    filter.account = query.account;
    filter.afterId = query.after;
    filter.beforeId = query.before;
    filter.limit = query.limit;
    long long total = 0;
    Json::Value events = services::EventLogPage(filter, &total);
    for (Json::Value& entry : events) {
        const std::string target = entry["target"].asString();
        const auto volume = pathOfLogName.find(target);
        if (volume != pathOfLogName.end()) {
            entry["volume"] = volume->second;
        } else if (target.rfind(kSharePrefix, 0) == 0) {
            // sizeof counts the closing NUL, hence the minus one: "share:docs" gives "docs".
            entry["share"] = target.substr(sizeof(kSharePrefix) - 1);
        }
    }
    bool more = false;
    if (!events.empty()) {
        services::EventFilter older = filter;
        // The page runs oldest first, so entry 0 has its lowest id. The copied filter keeps the
        // account, targets and lower bound, so "more" speaks only of entries the same query could
        // reach.
        older.beforeId = events[0]["id"].asInt64();
        older.limit = 1;
        long long ignored = 0;
        more = !services::EventLogPage(older, &ignored).empty();
    }
    Json::Value data(Json::objectValue);
    data["events"] = std::move(events);
    data["total"] = Json::Int64(total);
    data["more"] = more;
    return data;
}

bool EventQueryFromFields(const std::map<std::string, std::string>& fields, EventQuery* query,
                          std::string* error) {
    // Parsed into a local, so *query keeps its old contents when a later field is refused.
    EventQuery parsed;
    for (const auto& field : fields) {
        const std::string& name = field.first;
        const std::string& text = field.second;
        if (!CheckQueryField(name, text, error)) {
            return false;
        }
        if (name == "after" || name == "before") {
            long long& id = name == "after" ? parsed.after : parsed.before;
            if (!parseCount(text, std::numeric_limits<long long>::max(), &id)) {
                *error = "\"" + name + "\" must be an event id (digits)";
                return false;
            }
        } else if (name == "limit") {
            // A limit of 1001 fails in parseCount; 0 passes there and is caught by the second
            // test.
            if (!parseCount(text, kMaxEvents, &parsed.limit) || parsed.limit < 1) {
                *error = "\"limit\" must be a number from 1 to 1000";
                return false;
            }
        } else if (name == "account") {
            parsed.account = text;
        } else if (name == "target") {
            parsed.target = text;
        } else {
            *error = "\"" + name + "\" is not a field of the event log";
            return false;
        }
    }
    *query = parsed;
    return true;
}

}  // namespace program
}  // namespace zirk
