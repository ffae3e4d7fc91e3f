// A module of the traced-call and program tests that uses the services the
// way a faulty module might: it keeps a list, frees one twice, logs events.
#include <syslog.h>

#include <vector>

#include "include/api_table.h"
#include "platform/services.h"
#include "platform/webapi.h"

namespace {

const char kFakeAPI[] = "Fake.Services";

// Kept lists stay reachable, so that the leak checker at exit has nothing to
// say about what the services' accounting is meant to catch.
std::vector<PTALIXSZLIST> keptLists;

void keep(ZIRK::APIRequest*, ZIRK::APIResponse* response) {
    keptLists.push_back(TALIXSzListAlloc(4));
    response->SetSuccess(Json::Value());
}

void freeTwice(ZIRK::APIRequest*, ZIRK::APIResponse* response) {
    PTALIXSZLIST list = TALIXSzListAlloc(4);
    TALIXSzListFree(list);
    TALIXSzListFree(list);
    response->SetSuccess(Json::Value());
}

void event(ZIRK::APIRequest* request, ZIRK::APIResponse* response) {
    const std::string account = request->GetParam("account", "alice").asString();
    syslog(LOG_ERR, "%s:%d logging for %s", "fake", 31, account.c_str());
    if (ZIRKLogSet1(1, 1, 0x11800E0E, account.c_str(), "1 MB", "2 MB", "/volume1") < 0) {
        response->SetError(4244, Json::Value());
        return;
    }
    response->SetSuccess(Json::Value());
}

void clean(ZIRK::APIRequest*, ZIRK::APIResponse* response) {
    TALIXSzListFree(TALIXSzListAlloc(2));
    response->SetSuccess("clean");
}

void silent(ZIRK::APIRequest*, ZIRK::APIResponse*) {}

}  // namespace

extern "C" {

// clang-format off
// api       version  method        handler
const APITableRow gTable[] = {
    {kFakeAPI, 1, "keep",       keep},
    {kFakeAPI, 1, "free_twice", freeTwice},
    {kFakeAPI, 1, "event",      event},
    {kFakeAPI, 1, "clean",      clean},
    {kFakeAPI, 1, "silent",     silent},
};
// clang-format on

const APITableRow* GetAPITable() {
    return gTable;
}

}  // extern "C"
