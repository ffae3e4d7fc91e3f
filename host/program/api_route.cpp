/*
 * Turns an HTTP request for a module's method into one dispatcher call and its envelope into the
 * reply. AnswerApiCall splits the path with ParseApiPath, gathers query and body fields in one
 * ParamCollector, dispatches inside a RequestScope and picks the HTTP status with httpStatusOf.
 * Requests that cannot be understood are refused before the dispatcher is reached. ChangesState is
 * a separate lookup in a fixed table.
 */
#include "host/program/api_route.h"

#include <algorithm>
#include <cctype>

#include "host/printable_text.h"
#include "host/program/http_params.h"
#include "services/store_control.h"

namespace zirk {
namespace program {

namespace {

struct StateChanging {
    const char* api;
    const char* method;
};

// A listed pair counts in every version of its API, as the version is not part of the row.
const StateChanging kStateChanging[] = {
    {"ZIRK.Core.Quota", "set"},
};

// "application/json; charset=utf-8" -> "application/json"
std::string mediaType(std::string type) {
    const size_t semicolon = type.find(';');
    if (semicolon != std::string::npos) {
        type.resize(semicolon);
    }
    const size_t first = type.find_first_not_of(" \t");
    const size_t last = type.find_last_not_of(" \t");
    // Text that is empty or all blanks becomes "", which AnswerApiCall treats as no type given.
    type = first == std::string::npos ? "" : type.substr(first, last - first + 1);
    std::transform(type.begin(), type.end(), type.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return type;
}

// The dispatcher's envelope codes that name no row are the HTTP "not found";
// a handler that broke the contract is a server failure.
int httpStatusOf(const host::DispatchResult& result) {
    if (result.success) {
        return 200;
    }
    switch (result.errorCode) {
        case host::kUnknownApi:
        case host::kUnknownVersion:
        case host::kUnknownMethod:
            return 404;
        case host::kHandlerNoAnswer:
        case host::kHandlerAnsweredTwice:
        case host::kHandlerThrew:
            return 500;
        // Other failures, such as an error a module reports itself, stay 200: the envelope in the
        // body carries the error.
        default:
            return 200;
    }
}

}  // namespace

bool ParseApiPath(const std::string& path, std::string* api, int* version, std::string* method) {
    const std::string prefix = "/api/";
    if (path.compare(0, prefix.size(), prefix) != 0) {
        return false;
    }
    const size_t apiEnd = path.find('/', prefix.size());
    // An empty API name, as in "/api//1/get", is refused.
    if (apiEnd == std::string::npos || apiEnd == prefix.size()) {
        return false;
    }
    const size_t versionEnd = path.find('/', apiEnd + 1);
    if (versionEnd == std::string::npos) {
        return false;
    }
    const std::string versionText = path.substr(apiEnd + 1, versionEnd - apiEnd - 1);
    const std::string methodText = path.substr(versionEnd + 1);
    // Nine digits at most keeps std::stoi within int: 999999999 fits, so it cannot throw here. The
    // outputs are written only after every check has passed.
    if (versionText.empty() || versionText.size() > 9 ||
        !std::all_of(versionText.begin(), versionText.end(),
                     [](unsigned char c) { return std::isdigit(c); }) ||
        methodText.empty() || methodText.find('/') != std::string::npos) {
        return false;
    }
    *api = path.substr(prefix.size(), apiEnd - prefix.size());
    *version = std::stoi(versionText);
    *method = methodText;
    return true;
}

bool ChangesState(const std::string& api, const std::string& method) {
    return std::any_of(
        std::begin(kStateChanging), std::end(kStateChanging),
        [&](const StateChanging& row) { return api == row.api && method == row.method; });
}

Reply AnswerApiCall(const host::Dispatcher& dispatcher, const HttpRequest& request,
                    const std::function<void(const std::string&)>& log) {
    std::string api;
    int version = 0;
    std::string method;
    if (!ParseApiPath(request.path, &api, &version, &method)) {
        return Refusal(404, StatusMessage(404));
    }
    // The path arrives decoded, so it may hold any bytes; both names are checked before they are
    // dispatched or logged.
    if (!IsValidUtf8(api) || !IsValidUtf8(method)) {
        return Refusal(400, "the path is not valid UTF-8 text");
    }
    ParamCollector params;
    bool added = true;
    for (const auto& field : ParseFormText(request.query)) {
        // Once a field is refused, the short circuit keeps later ones from being added, and the
        // collector's error is turned into the reply below.
        added = added && params.AddField(field.first, field.second);
    }
    const std::string type = mediaType(request.contentType);
    // A body is read on POST only; with other methods just the query counts.
    if (added && request.method == "POST") {
        if (type == "application/x-www-form-urlencoded") {
            for (const auto& field : ParseFormText(request.body)) {
                added = added && params.AddField(field.first, field.second);
            }
        } else if (type == "application/json") {
            added = params.AddJsonBody(request.body);
        } else if (!request.body.empty() || !type.empty()) {
            return Refusal(415, StatusMessage(415));
        }
    }
    if (!added) {
        return Refusal(params.Error().status, params.Error().message);
    }
    host::DispatchResult result;
    {
        // The scope must enclose both the call and the check after it, since it is what counts
        // unreleased records and problems.
        services::RequestScope scope(false);
        result = dispatcher.Dispatch(api, version, method, params.Params());
        // log may be an empty function, so it is tested before use. The line is a report only; the
        // reply is sent as usual.
        if (log && (result.ContractBroken() || result.threw || scope.Unreleased() > 0 ||
                    scope.Problems().size() > 0)) {
            log(host::PrintableText(api + " " + method) +
                ": the call broke the host contract or left " + std::to_string(scope.Unreleased()) +
                " records unreleased");
        }
    }
    // httpStatusOf does not read envelopeText, so the order in which the two arguments are
    // evaluated does not matter.
    return JsonReply(httpStatusOf(result), std::move(result.envelopeText));
}

}  // namespace program
}  // namespace zirk
