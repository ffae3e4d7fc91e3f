/*
 * Runs one dispatcher call inside nested scopes and gathers what it leaves behind into a single
 * outcome. The log capture spans only the dispatch; the trace is read before the request scope
 * closes, the events after.
 */
#include "host/traced_call.h"

#include <utility>

#include "host/answer_text.h"
#include "services/store_control.h"

namespace zirk {
namespace host {

namespace {

// Null or any other non-array becomes [], so readers of the outcome can iterate without checking
// the kind.
Json::Value asArray(Json::Value value) {
    return value.isArray() ? value : Json::Value(Json::arrayValue);
}

}  // namespace

Json::Value CallOutcome::ToJson() const {
    Json::Value out(Json::objectValue);
    out["response"] = envelope;
    Json::Value& lines = out["log"] = Json::Value(Json::arrayValue);
    for (const LogLine& line : log) {
        lines.append(line.text);
    }
    // problems and contractBroken are not part of this JSON; they are read from the struct.
    out["events"] = events;
    out["calls"] = calls;
    out["unreleased"] = unreleased;
    return out;
}

CallOutcome TracedCall(const Dispatcher& dispatcher, const std::string& api, int version,
                       const std::string& method, const Json::Value& params, bool trace) {
    CallOutcome outcome;
    // Must be taken before the dispatch: read later, the id would already cover the call's own
    // entries.
    const long long lastEvent = services::LastEventId();
    {
        services::RequestScope scope(trace);
        DispatchResult result;
        {
            LogCapture capture;
            result = dispatcher.Dispatch(api, version, method, params);
            outcome.log = capture.Lines();
        }
        outcome.envelope = ParseEnvelope(result.envelopeText);
        outcome.contractBroken = result.ContractBroken();
        // Read while the scope lives: its destruction ends the bookkeeping.
        outcome.calls = asArray(scope.Calls());
        outcome.unreleased = scope.Unreleased();
        outcome.problems = asArray(scope.Problems());
    }
    outcome.events = asArray(services::EventLog(lastEvent));
    return outcome;
}

}  // namespace host
}  // namespace zirk
