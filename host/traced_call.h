// One call through the dispatcher with everything it did on the side: the
// log lines, the event-log entries, the services trace and the records it
// left unreleased.
#pragma once

#include <json/json.h>

#include <string>

#include "host/dispatcher.h"
#include "host/log_capture.h"

namespace zirk {
namespace host {

struct CallOutcome {
    Json::Value envelope;
    std::vector<LogLine> log;
    Json::Value events{Json::arrayValue};  // entries the call added
    Json::Value calls{Json::arrayValue};   // services trace, when asked for
    int unreleased = 0;
    Json::Value problems{Json::arrayValue};
    // The handler answered twice or not at all.
    bool contractBroken = false;

    // {"response", "log": [texts], "events", "calls", "unreleased"}
    Json::Value ToJson() const;
};

CallOutcome TracedCall(const Dispatcher& dispatcher, const std::string& api, int version,
                       const std::string& method, const Json::Value& params, bool trace);

}  // namespace host
}  // namespace zirk
