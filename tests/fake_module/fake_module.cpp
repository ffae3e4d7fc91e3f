// A module of the dispatcher tests: one row per way a handler can keep or
// break the host contract.
#include <syslog.h>

#include <stdexcept>

#include "include/api_table.h"
#include "platform/webapi.h"

extern "C" void __syslog_chk(int priority, int flag, const char* format, ...);

namespace {

const char kFakeAPI[] = "Fake.API";

void echo(ZIRK::APIRequest* request, ZIRK::APIResponse* response) {
    response->SetSuccess(request->Params());
}

void refuse(ZIRK::APIRequest* request, ZIRK::APIResponse* response) {
    response->SetError(request->GetParam("code", 4242).asInt(), Json::Value());
}

void twice(ZIRK::APIRequest*, ZIRK::APIResponse* response) {
    response->SetSuccess("first");
    response->SetError(4243, Json::Value());
}

void silent(ZIRK::APIRequest*, ZIRK::APIResponse*) {}

void answerThenThrow(ZIRK::APIRequest*, ZIRK::APIResponse* response) {
    response->SetSuccess("half done");
    throw std::runtime_error("fake failure");
}

void throwInt(ZIRK::APIRequest*, ZIRK::APIResponse*) {
    throw 42;
}

// The host's JSON library raises on a type mismatch, as a module may meet.
void jsonThrow(ZIRK::APIRequest* request, ZIRK::APIResponse* response) {
    response->SetSuccess(request->GetParam("text", "abc").asInt());
}

void log(ZIRK::APIRequest* request, ZIRK::APIResponse* response) {
    syslog(LOG_ERR, "%s:%d %s", "fake", 7, request->GetParam("text", "").asCString());
    __syslog_chk(LOG_WARNING, 1, "fortified %d", 8);
    response->SetSuccess(Json::Value());
}

void versionTwo(ZIRK::APIRequest*, ZIRK::APIResponse* response) {
    response->SetSuccess(2);
}

}  // namespace

extern "C" {

// clang-format off
// api       version  method         handler
const APITableRow gTable[] = {
    {kFakeAPI, 1, "echo",        echo},
    {kFakeAPI, 1, "refuse",      refuse},
    {kFakeAPI, 1, "twice",       twice},
    {kFakeAPI, 1, "silent",      silent},
    {kFakeAPI, 1, "answer_throw", answerThenThrow},
    {kFakeAPI, 1, "throw_int",   throwInt},
    {kFakeAPI, 1, "json_throw",  jsonThrow},
    {kFakeAPI, 1, "log",         log},
    {kFakeAPI, 2, "echo",        versionTwo},
};
// clang-format on

const APITableRow* GetAPITable() {
    return gTable;
}

}  // extern "C"
