// The host's own endpoints beside the modules' methods, for the page and
// other clients. Each is one row of the table in host_endpoints.cpp and a
// function that answers it; all of them need the access token.
//   GET /api             the methods served
//   GET /host/accounts   the user and group names
//   GET /host/volumes    the volumes: mount path, mounted, quotas on, kind
//   GET /host/events     a page of the event log, filtered by account and target
//   GET /host/report     every account's quotas, usage and binding limit
#pragma once

#include <string>

#include "host/dispatcher.h"
#include "host/program/http_reply.h"

namespace zirk {
namespace program {

struct EndpointCall {
    const host::Dispatcher& dispatcher;
    const HttpRequest& request;
};

using EndpointAnswer = Reply (*)(const EndpointCall& call);

// The endpoint of a path, or nullptr.
EndpointAnswer FindHostEndpoint(const std::string& path);

// The text "/" shows when there is no page: the paths served.
std::string PathListText(const host::Dispatcher& dispatcher);

}  // namespace program
}  // namespace zirk
