// The quota module's own declarations: the per-request form handler, the
// setters of method set and the handlers of its method table.
#pragma once

#include <json/json.h>

#include <string>

#include "platform/services.h"
#include "platform/webapi.h"

void doQuotaGet_v1(ZIRK::APIRequest* request, ZIRK::APIResponse* response);
void doQuotaSet_v1(ZIRK::APIRequest* request, ZIRK::APIResponse* response);
void doQuotaInspect_v1(ZIRK::APIRequest* request, ZIRK::APIResponse* response);

// The work object of one handler call. It owns neither the request nor the
// response and keeps nothing after the call.
class QuotaFormHandler : public ServerFormHandler {
public:
    QuotaFormHandler(ZIRK::APIRequest* request, ZIRK::APIResponse* response);
    ~QuotaFormHandler() override;

    void HandleLoadAction() override;
    void HandleApplyAction() override;

    void handleGetAction();
    void handleInspectAction();
    void handleSetAction(ZIRKUSER* user, const Json::Value& quotas);
    void handleSetAction(ZIRKGROUP* group, const Json::Value& quotas);

private:
    ZIRK::APIRequest* request_;
    ZIRK::APIResponse* response_;
};

class QuotaSetter {
public:
    virtual ~QuotaSetter() {}
};
