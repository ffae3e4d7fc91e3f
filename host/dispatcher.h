// Loads web API modules and routes one call to the handler of its row.
#pragma once

#include <json/json.h>

#include <string>
#include <utility>
#include <vector>

#include "host/unit_of_work.h"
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
    kChangesNotStored = 113,  // the unit of a call that changes state was not kept
};

// Whether a text of the value, or a member name, holds a NUL character;
// such parameters are refused before any handler runs.
bool HoldsNulText(const Json::Value& value);

// Whether the method changes state, by the host's own list (set of
// ZIRK.Core.Quota); every other method is a reader.
bool ChangesState(const std::string& api, const std::string& method);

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
    // ParseEnvelope (answer_text.h) gives its tree.
    std::string envelopeText;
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

    // Calls that change state run one at a time in the process, each inside
    // one unit of work of the services when one is given here (the unit
    // must outlive the dispatcher's calls). Readers run in parallel with
    // each other and with a writer.
    void UseUnitOfWork(UnitOfWork* unit) { unit_ = unit; }
    // Adds a method to the ones that change state, beside the host's list.
    void AddStateChanging(const std::string& api, const std::string& method);
    bool IsStateChanging(const std::string& api, const std::string& method) const;

    // Answers one call with the text of {"success": true, "data": ...} or
    // {"success": false, "error": {"code": N}}, and the dispatcher's view of
    // the handler. No tree of the answer is built: most callers send the
    // text on. Never throws.
    DispatchResult Dispatch(const std::string& api, int version, const std::string& method,
                            const Json::Value& params) const;

  private:
    std::vector<void*> modules_;
    std::vector<MethodRow> rows_;
    std::vector<std::pair<std::string, std::string>> stateChanging_;
    UnitOfWork* unit_ = nullptr;
};

}  // namespace host
}  // namespace zirk
