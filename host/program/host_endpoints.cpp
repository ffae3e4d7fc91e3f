#include "host/program/host_endpoints.h"

#include <algorithm>
#include <cctype>
#include <limits>
#include <map>
#include <vector>

#include "host/program/http_params.h"
#include "services/store_control.h"

namespace zirk {
namespace program {

namespace {

constexpr long long kDefaultEvents = 100;
constexpr long long kMaxEvents = 1000;

Reply success(Json::Value data) {
    Json::Value body(Json::objectValue);
    body["success"] = true;
    body["data"] = std::move(data);
    return JsonReply(200, body);
}

Reply methods(const EndpointCall& call) {
    Json::Value list(Json::arrayValue);
    for (const host::MethodRow& row : call.dispatcher.Rows()) {
        Json::Value entry(Json::objectValue);
        entry["api"] = row.api;
        entry["version"] = row.version;
        entry["method"] = row.method;
        entry["path"] = "/api/" + row.api + "/" + std::to_string(row.version) + "/" + row.method;
        list.append(entry);
    }
    Json::Value data(Json::objectValue);
    data["methods"] = list;
    return success(data);
}

Reply accounts(const EndpointCall&) {
    const Json::Value stored = services::ExportScenario();
    Json::Value data(Json::objectValue);
    for (const char* kind : {"users", "groups"}) {
        std::vector<std::string> names;
        for (const Json::Value& account : stored[kind]) {
            names.push_back(account["name"].asString());
        }
        std::sort(names.begin(), names.end());
        Json::Value list(Json::arrayValue);
        for (const std::string& name : names) {
            list.append(name);
        }
        data[kind] = list;
    }
    return success(data);
}

// The quota API reports an unmounted volume only with zeros; the page asks
// here which volumes are mounted and take quotas.
Reply volumes(const EndpointCall&) {
    const Json::Value stored = services::ExportScenario();
    Json::Value list(Json::arrayValue);
    for (const Json::Value& volume : stored["volumes"]) {
        Json::Value entry(Json::objectValue);
        entry["mount_path"] = volume["mount_path"];
        entry["mounted"] = volume["mounted"];
        entry["quota"] = volume["quota"];
        entry["kind"] = volume["kind"];
        list.append(std::move(entry));
    }
    Json::Value data(Json::objectValue);
    data["volumes"] = std::move(list);
    return success(data);
}

// A count given as a query field: digits only, at most max.
bool parseCount(const std::string& text, long long max, long long* value) {
    if (text.empty() || text.size() > 18 ||
        !std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); })) {
        return false;
    }
    *value = std::stoll(text);
    return *value <= max;
}

Reply events(const EndpointCall& call) {
    std::map<std::string, std::string> fields;
    for (const auto& field : ParseFormText(call.request.query)) {
        if (!fields.emplace(field.first, field.second).second) {
            return Refusal(400, field.first.size() < 64 ? "\"" + field.first + "\" is given twice"
                                                        : "a field is given twice");
        }
    }
    long long after = 0;
    long long limit = kDefaultEvents;
    if (fields.count("after") &&
        !parseCount(fields["after"], std::numeric_limits<long long>::max(), &after)) {
        return Refusal(400, "\"after\" must be an event id (digits)");
    }
    if (fields.count("limit") && (!parseCount(fields["limit"], kMaxEvents, &limit) || limit < 1)) {
        return Refusal(400, "\"limit\" must be a number from 1 to 1000");
    }
    // Ids grow by one per entry, so the newest entries are asked for first;
    // the whole tail is read only when ids turn out to have gaps.
    const long long last = services::LastEventId();
    const long long from = std::max(after, last - limit);
    Json::Value entries = services::EventLog(from);
    if (static_cast<long long>(entries.size()) < limit && from > after) {
        entries = services::EventLog(after);
    }
    Json::Value list(Json::arrayValue);
    const Json::ArrayIndex total = entries.size();
    const auto wanted = static_cast<Json::ArrayIndex>(limit);
    for (Json::ArrayIndex i = total > wanted ? total - wanted : 0; i < total; ++i) {
        list.append(entries[i]);
    }
    Json::Value data(Json::objectValue);
    data["events"] = list;
    return success(data);
}

struct HostEndpoint {
    const char* path;
    EndpointAnswer answer;
};

const HostEndpoint kEndpoints[] = {
    {"/api", methods},          {"/api/", methods},       {"/host/accounts", accounts},
    {"/host/volumes", volumes}, {"/host/events", events},
};

}  // namespace

EndpointAnswer FindHostEndpoint(const std::string& path) {
    for (const HostEndpoint& endpoint : kEndpoints) {
        if (path == endpoint.path) {
            return endpoint.answer;
        }
    }
    return nullptr;
}

std::string PathListText(const host::Dispatcher& dispatcher) {
    std::string text = "zirk-webapi: the web page is not installed here. Paths served:\n\n";
    text += "GET  /api                  the methods, as JSON\n";
    for (const host::MethodRow& row : dispatcher.Rows()) {
        text += "GET  /api/" + row.api + "/" + std::to_string(row.version) + "/" + row.method +
                "?<fields>\nPOST /api/" + row.api + "/" + std::to_string(row.version) + "/" +
                row.method + "  (JSON object or form fields)\n";
    }
    text += "GET  /host/accounts        user and group names\n";
    text += "GET  /host/volumes         volumes: mount path, mounted, quotas on\n";
    text += "GET  /host/events?after=ID&limit=N   event-log entries\n";
    text += "\nEach needs the access token as \"Authorization: Bearer <token>\".\n";
    return text;
}

}  // namespace program
}  // namespace zirk
