/*
 * Answers the host's own endpoints with JSON. FindHostEndpoint looks a path up in a constant table
 * and returns a plain function, which takes an EndpointCall and gives back a whole Reply. The
 * endpoints that take fields collect them with queryFields, parse them into a query and only then
 * fetch data, so a bad field ends in a 400 before the event log or the report is touched.
 * PathListText describes the paths as plain text.
 */
#include "host/program/host_endpoints.h"

#include <map>

#include "host/program/account_report.h"
#include "host/program/event_query.h"
#include "host/program/http_params.h"
#include "services/store_control.h"

namespace zirk {
namespace program {

namespace {

// The common envelope, {"success": true, "data": ...} with status 200; failures are answered
// through Refusal instead.
Reply success(Json::Value data) {
    Json::Value body(Json::objectValue);
    body["success"] = true;
    body["data"] = std::move(data);
    return JsonReply(200, body);
}

// Lists what the dispatcher has registered, so a new method row shows up without a change here. An
// api "A", version 2 and method "get" give the path "/api/A/2/get".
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

// Fields of the query, each at most once.
bool queryFields(const EndpointCall& call, std::map<std::string, std::string>* fields,
                 Reply* refusal) {
    for (const auto& field : ParseFormText(call.request.query)) {
        // emplace does not overwrite, so its false result marks a repeated name: "limit=1&limit=2"
        // is refused rather than one value winning silently. The name is quoted only when shorter
        // than 64 bytes, which keeps the message short.
        if (!fields->emplace(field.first, field.second).second) {
            *refusal =
                Refusal(400, field.first.size() < 64 ? "\"" + field.first + "\" is given twice"
                                                     : "a field is given twice");
            return false;
        }
    }
    return true;
}

Reply accounts(const EndpointCall&) {
    Json::Value names = services::AccountNames();
    // Null stands for a failed listing. An empty array or object is not null and is answered as a
    // success.
    if (names.isNull()) {
        return Refusal(500, "the accounts could not be listed");
    }
    return success(std::move(names));
}

// The quota API reports an unmounted volume only with zeros; the page asks
// here which volumes are mounted and take quotas.
Reply volumes(const EndpointCall&) {
    Json::Value list = services::VolumeStates();
    if (list.isNull()) {
        return Refusal(500, "the volumes could not be listed");
    }
    Json::Value data(Json::objectValue);
    data["volumes"] = std::move(list);
    return success(data);
}

// A repeated field is refused by queryFields, an unknown or malformed one by EventQueryFromFields;
// both end as status 400.
Reply events(const EndpointCall& call) {
    std::map<std::string, std::string> fields;
    Reply refusal;
    if (!queryFields(call, &fields, &refusal)) {
        return refusal;
    }
    EventQuery query;
    std::string error;
    if (!EventQueryFromFields(fields, &query, &error)) {
        return Refusal(400, error);
    }
    return success(QueryEvents(query));
}

// Takes the same steps as events. The query is needed twice, to build the report and again to
// write it as JSON.
Reply report(const EndpointCall& call) {
    std::map<std::string, std::string> fields;
    Reply refusal;
    if (!queryFields(call, &fields, &refusal)) {
        return refusal;
    }
    ReportQuery query;
    std::string error;
    if (!ReportQueryFromFields(fields, &query, &error)) {
        return Refusal(400, error);
    }
    return success(ReportToJson(BuildReport(call.dispatcher, query), query));
}

// One row of the table: a path as a literal, and the function that answers it.
struct HostEndpoint {
    const char* path;
    EndpointAnswer answer;
};

// Paths are compared whole, so "/api/" needs a row beside "/api". The other endpoints have no row
// with a trailing slash: "/host/events/" finds nothing.
const HostEndpoint kEndpoints[] = {
    {"/api", methods},          {"/api/", methods},       {"/host/accounts", accounts},
    {"/host/volumes", volumes}, {"/host/events", events}, {"/host/report", report},
};

}  // namespace

// Expects the path alone; with a query still attached it would match no row. The caller must test
// for nullptr before calling the result.
EndpointAnswer FindHostEndpoint(const std::string& path) {
    for (const HostEndpoint& endpoint : kEndpoints) {
        if (path == endpoint.path) {
            return endpoint.answer;
        }
    }
    return nullptr;
}

// The method lines come from the dispatcher, but the /host lines are written by hand: an endpoint
// added to kEndpoints needs its line here too.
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
    text +=
        "GET  /host/events?after=ID&before=ID&limit=N&account=A&target=T\n"
        "                           event-log entries, a page of them\n";
    text +=
        "GET  /host/report?subject_type=user&volume=PATH&sort=percent&over=90&page=1\n"
        "                           every account's quotas and usage\n";
    text += "\nEach needs the access token as \"Authorization: Bearer <token>\".\n";
    return text;
}

}  // namespace program
}  // namespace zirk
