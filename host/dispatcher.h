// Loads web API modules and routes one call to the handler of its row.
#pragma once

#include <json/json.h>

#include <string>
#include <vector>

#include "include/api_table.h"

namespace zirk {
namespace host {

// The dispatcher's own error codes, apart from the modules' codes.
enum DispatchError : int {
    kUnknownApi = 101,
    kUnknownVersion = 102,
    kUnknownMethod = 103,
    kBadParameters = 104,    // not a JSON object, or a text in them holds a NUL
    kHandlerNoAnswer = 110,  // the handler returned without answering
    kHandlerAnsweredTwice = 111,
    kHandlerThrew = 112,
};

// Whether a text of the value, or a member name, holds a NUL character;
// such parameters are refused before any handler runs.
bool HoldsNulText(const Json::Value& value);

struct MethodRow {
    std::string api;
    int version;
    std::string method;
    APIHandler handler;
};

// One call as the dispatcher saw it: the envelope and how the handler kept
// the host contract.
struct DispatchResult {
    // The envelope as the client reads it, on one line without a line end:
    // {"data":...,"success":true} or {"error":{"code":N},"success":false}.
    std::string envelopeText;
    // The same envelope as a value; left null by DispatchText, whose callers
    // send the text and need no tree of a large answer.
    Json::Value envelope;
    bool success = false;
    // The module's or the dispatcher's code when not success.
    int errorCode = 0;
    bool handlerCalled = false;
    // SetSuccess and SetError calls the handler made.
    int answers = 0;
    // The handler let an exception out; what() or a note, in exceptionText.
    bool threw = false;
    std::string exceptionText;

    // Answered twice, or returned without answering.
    bool ContractBroken() const;
};

class Dispatcher {
  public:
    Dispatcher() = default;
    ~Dispatcher();
    Dispatcher(const Dispatcher&) = delete;
    Dispatcher& operator=(const Dispatcher&) = delete;

    // dlopens a module and takes the rows of its table. False with a message
    // when the file does not load or has no table.
    bool LoadModule(const std::string& path, std::string* error);

    const std::vector<MethodRow>& Rows() const { return rows_; }

    // Answers one call with {"success": true, "data": ...} or
    // {"success": false, "error": {"code": N}}. Never throws.
    Json::Value Call(const std::string& api, int version, const std::string& method,
                     const Json::Value& params) const;
    // The same call with the dispatcher's view of the handler. Never throws.
    DispatchResult Dispatch(const std::string& api, int version, const std::string& method,
                            const Json::Value& params) const;
    // The same with the envelope as text alone. Never throws.
    DispatchResult DispatchText(const std::string& api, int version, const std::string& method,
                                const Json::Value& params) const;

  private:
    std::vector<void*> modules_;
    std::vector<MethodRow> rows_;
};

}  // namespace host
}  // namespace zirk
