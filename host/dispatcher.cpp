/*
 * Takes handler rows from shared-object modules and answers calls with envelope text. A module's
 * table is checked completely before its rows join those already taken. A call then finds its row,
 * has its parameters checked, runs the handler inside a read or a unit of work, and turns the
 * outcome into one envelope. Calls that change state also hold one mutex of the whole process.
 * Loading modules and adding state-changing methods take no lock, so both belong before the first
 * concurrent call.
 */
#include "host/dispatcher.h"

#include <dlfcn.h>
#include <link.h>
#include <syslog.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <mutex>

#include "host/answer_text.h"
#include "platform/webapi.h"

namespace zirk {
namespace host {

namespace {

typedef const APITableRow* (*GetTableFunction)();

bool holdsNul(const char* begin, const char* end) {
    return std::find(begin, end, '\0') != end;
}

// Sets the three fields of a failure together and leaves handlerCalled, answers and threw alone,
// so the caller still sees what the handler did.
void answerError(DispatchResult* result, int code) {
    result->success = false;
    result->errorCode = code;
    result->envelopeText = ErrorEnvelopeText(code);
}

// The table carries no row count and no terminator: the size the module's
// symbol table gives gTable is the only bound there is.
bool tableSize(void* handle, const void* table, size_t* size, std::string* error) {
    Dl_info info;
    void* entry = nullptr;
    if (!dladdr1(table, &info, &entry, RTLD_DL_SYMENT) || !entry) {
        *error = "the size of gTable is not known";
        return false;
    }
    // An address lookup can name another symbol at or before this address, whose size would say
    // nothing about the table.
    if (!info.dli_sname || std::strcmp(info.dli_sname, "gTable") != 0 || info.dli_saddr != table) {
        *error = "gTable is not a symbol of its own";
        return false;
    }
    // dlsym on a handle also searches the libraries the module depends on, so a gTable found in
    // one of those is told apart by its file name.
    struct link_map* map = nullptr;
    if (dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0 || !map || !info.dli_fname ||
        std::strcmp(map->l_name, info.dli_fname) != 0) {
        *error = "gTable is not defined by the module";
        return false;
    }
    *size = static_cast<size_t>(static_cast<const ElfW(Sym)*>(entry)->st_size);
    return true;
}

// The calls that change state, one at a time in the whole process: the old
// value a call reads is still the value when it writes and logs the change.
std::mutex& writerMutex() {
    static std::mutex mutex;
    return mutex;
}

struct MethodName {
    const char* api;
    const char* method;
};
const MethodName kStateChanging[] = {
    {"ZIRK.Core.Quota", "set"},
};

void logNotStored(const std::string& api, const std::string& method, const std::string& reason) {
    syslog(LOG_ERR, "%s %s: the changes could not be stored: %s", api.c_str(), method.c_str(),
           reason.c_str());
}

std::string rowName(const std::string& api, int version, const std::string& method) {
    return api + " version " + std::to_string(version) + " method " + method;
}

}  // namespace

bool ChangesState(const std::string& api, const std::string& method) {
    for (const MethodName& name : kStateChanging) {
        if (api == name.api && method == name.method) {
            return true;
        }
    }
    return false;
}

// An exception excuses a missing answer but not a second one: thrown with 0 answers gives false,
// thrown after 2 gives true. A call refused before its handler ran broke nothing.
bool DispatchResult::ContractBroken() const {
    return handlerCalled && (answers > 1 || (answers == 0 && !threw));
}

// A module reads names as C strings: "alice\u0000x" would act on alice.
bool HoldsNulText(const Json::Value& value) {
    const char* begin = nullptr;
    const char* end = nullptr;
    switch (value.type()) {
        case Json::stringValue:
            // Read as a range with an end, since a C string would stop at the very NUL that is
            // looked for.
            return value.getString(&begin, &end) && holdsNul(begin, end);
        case Json::arrayValue:
            for (const Json::Value& element : value) {
                if (HoldsNulText(element)) {
                    return true;
                }
            }
            return false;
        case Json::objectValue:
            for (auto member = value.begin(); member != value.end(); ++member) {
                const char* name = member.memberName(&end);
                if (holdsNul(name, end) || HoldsNulText(*member)) {
                    return true;
                }
            }
            return false;
        default:
            return false;
    }
}

// The handlers in the rows are code inside the modules, so the rows go before dlclose may unmap
// it. Modules are closed in the reverse of their loading order.
Dispatcher::~Dispatcher() {
    rows_.clear();
    for (auto it = modules_.rbegin(); it != modules_.rend(); ++it) {
        dlclose(*it);
    }
}

bool Dispatcher::LoadModule(const std::string& path, std::string* error) {
    std::string message;
    std::vector<MethodRow> rows;
    // Clears any older error, so that the reason read below belongs to this dlopen.
    dlerror();
    // RTLD_NOW makes a module with unresolved functions fail here rather than in the middle of a
    // call; RTLD_LOCAL keeps its symbols from resolving names in modules loaded later.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* reason = dlerror();
        message = reason ? reason : "does not load";
    } else {
        void* getTable = dlsym(handle, "GetAPITable");
        void* table = dlsym(handle, "gTable");
        size_t size = 0;
        if (!getTable) {
            message = "exports no GetAPITable";
        } else if (!table) {
            message = "exports no gTable";
        } else if (tableSize(handle, table, &size, &message)) {
            // If a row took 40 bytes, a table of 120 would give three rows, while sizes of 100 or
            // 0 would be refused.
            if (size == 0 || size % sizeof(APITableRow) != 0) {
                message = "gTable has " + std::to_string(size) +
                          " bytes, not a whole number of rows of " +
                          std::to_string(sizeof(APITableRow));
            } else if (reinterpret_cast<GetTableFunction>(getTable)() != table) {
                message = "GetAPITable does not return gTable";
            } else {
                const APITableRow* row = static_cast<const APITableRow*>(table);
                for (size_t i = 0; i < size / sizeof(APITableRow) && message.empty(); ++i) {
                    if (!row[i].api || !row[i].method || !row[i].handler) {
                        message = "row " + std::to_string(i + 1) + " of gTable is incomplete";
                        break;
                    }
                    MethodRow taken{row[i].api, row[i].version, row[i].method, row[i].handler};
                    const std::string name = rowName(taken.api, taken.version, taken.method);
                    // Api, version and method together identify a row, so one method may appear
                    // under two versions. The row is compared with those of earlier modules and
                    // those above it in this table; a repeat sets message, which ends the outer
                    // loop.
                    for (const std::vector<MethodRow>* known : {&rows_, &rows}) {
                        for (const MethodRow& other : *known) {
                            if (other.api == taken.api && other.version == taken.version &&
                                other.method == taken.method) {
                                message = name + " is served twice";
                            }
                        }
                    }
                    rows.push_back(std::move(taken));
                }
            }
        }
    }
    // No member has been touched yet, so a refused module leaves the dispatcher as it was.
    // Failures after a successful dlopen give the handle back here.
    if (!message.empty()) {
        if (handle) {
            dlclose(handle);
        }
        if (error) {
            *error = path + ": " + message;
        }
        return false;
    }
    modules_.push_back(handle);
    rows_.insert(rows_.end(), rows.begin(), rows.end());
    return true;
}

void Dispatcher::AddStateChanging(const std::string& api, const std::string& method) {
    stateChanging_.emplace_back(api, method);
}

bool Dispatcher::IsStateChanging(const std::string& api, const std::string& method) const {
    if (ChangesState(api, method)) {
        return true;
    }
    for (const auto& name : stateChanging_) {
        if (name.first == api && name.second == method) {
            return true;
        }
    }
    return false;
}

DispatchResult Dispatcher::Dispatch(const std::string& api, int version, const std::string& method,
                                    const Json::Value& params) const {
    DispatchResult result;
    const MethodRow* found = nullptr;
    bool apiKnown = false;
    bool versionKnown = false;
    // The two flags record how far the name matched, for the error code: with only version 1 of an
    // API loaded, asking for version 2 leaves versionKnown false and answers 102, whatever the
    // method.
    for (const MethodRow& row : rows_) {
        if (row.api != api) {
            continue;
        }
        apiKnown = true;
        if (row.version != version) {
            continue;
        }
        versionKnown = true;
        if (row.method == method) {
            found = &row;
            break;
        }
    }
    if (!found) {
        answerError(&result, !apiKnown       ? kUnknownApi
                             : !versionKnown ? kUnknownVersion
                                             : kUnknownMethod);
        return result;
    }
    // Checked after the lookup, so an unknown method with bad parameters is answered 103, not 104.
    // Null is refused too: a call without parameters needs an empty object.
    if (!params.isObject() || HoldsNulText(params)) {
        answerError(&result, kBadParameters);
        return result;
    }
    const bool writer = IsStateChanging(api, method);
    // Stays empty for a reader. A writer holds the mutex until the function returns, so Begin, the
    // handler and Commit or Rollback are one step to other writers.
    std::unique_lock<std::mutex> writing;
    if (writer) {
        writing = std::unique_lock<std::mutex>(writerMutex());
    }
    UnitOfWork* unit = writer ? unit_ : nullptr;
    UnitOfWork* reading = writer ? nullptr : unit_;
    if (reading) {
        reading->BeginRead();
    }
    std::string unitError;
    if (unit && !unit->Begin(&unitError)) {
        logNotStored(api, method, unitError);
        answerError(&result, kChangesNotStored);
        return result;
    }
    // Request and response live past the handler, as the contract promises.
    ZIRK::APIRequest request(params);
    ZIRK::APIResponse response;
    result.handlerCalled = true;
    // No exception of the handler may pass this point: the read still has to be ended, or the unit
    // committed or rolled back, below.
    try {
        found->handler(&request, &response);
    } catch (const std::exception& e) {
        result.threw = true;
        result.exceptionText = e.what();
    } catch (...) {
        result.threw = true;
        result.exceptionText = "an exception not derived from std::exception";
    }
    // Taken even after an exception: a handler that answered once and then threw has answers 1 and
    // threw true, loses its changes and is answered kHandlerThrew.
    result.answers = response.AnswerCount();
    if (reading) {
        reading->EndRead();
    }
    // Whatever a handler that broke the contract changed is dropped; a
    // handler's own answer, success or error, goes out only once its
    // changes are kept.
    if (unit) {
        if (result.threw || result.answers != 1) {
            unit->Rollback();
        } else if (!unit->Commit(&unitError)) {
            logNotStored(api, method, unitError);
            answerError(&result, kChangesNotStored);
            return result;
        }
    }
    // A handler that threw may have stopped half way, whatever it answered.
    if (result.threw) {
        answerError(&result, kHandlerThrew);
    } else if (result.answers == 0) {
        answerError(&result, kHandlerNoAnswer);
    } else if (result.answers > 1) {
        answerError(&result, kHandlerAnsweredTwice);
    } else if (response.IsSuccess()) {
        result.success = true;
        result.envelopeText = SuccessEnvelopeText(response.DataText());
    } else {
        answerError(&result, response.ErrorCode());
    }
    return result;
}

}  // namespace host
}  // namespace zirk
