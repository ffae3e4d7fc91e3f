// The quota module's own declarations: its answer codes and change-log event
// ids, the per-request form handler, the setters of method set and the
// handlers of its method table.
#pragma once

#include <json/json.h>

#include <string>

#include "platform/services.h"
#include "platform/webapi.h"

// The module's own answer codes and the event ids of its change-log entries,
// for everything that reads its answers or its entries.
constexpr int kQuotaErrorFailed = 5401;   // the work failed
constexpr int kQuotaErrorRefused = 5403;  // the request was refused
constexpr unsigned int kUserQuotaChangeEvent = 0x11800E0E;
constexpr unsigned int kGroupQuotaChangeEvent = 0x11800E18;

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

// What the apply loop of method set needs to know about one kind of account:
// how its current quota is read and compared, how the new one is written, and
// which event id marks its change-log entries. Read and write take a volume
// (ZIRKVOLInfo) or a shared folder (ZIRKSHARE), as every quota operation of
// the platform does.
class UsrQuotaSetter : private QuotaSetter {
  public:
    // The current quota as the platform reports it for a user.
    typedef float Current;

    UsrQuotaSetter();
    ~UsrQuotaSetter() override {}

    unsigned int logEventId() const { return logEventId_; }
    const char* readName() const;
    const char* writeName() const;
    template <class Target>
    int read(Target* target, unsigned int uid, Current& current) const;
    bool unchanged(unsigned long long quotaMB, Current current) const;
    float oldQuota(Current current) const;
    template <class Target>
    int write(Target* target, unsigned int uid, unsigned long long quotaMB) const;

  private:
    const unsigned int logEventId_;
};

class GrpQuotaSetter : private QuotaSetter {
  public:
    // The current quota as the platform reports it for a group.
    typedef unsigned long long Current;

    GrpQuotaSetter();
    ~GrpQuotaSetter() override {}

    unsigned int logEventId() const { return logEventId_; }
    const char* readName() const;
    const char* writeName() const;
    template <class Target>
    int read(Target* target, unsigned int gid, Current& current) const;
    bool unchanged(unsigned long long quotaMB, Current current) const;
    float oldQuota(Current current) const;
    template <class Target>
    int write(Target* target, unsigned int gid, unsigned long long quotaMB) const;

  private:
    const unsigned int logEventId_;
};

// Internal to the module (its version script keeps them hidden); declared
// here for the tests that link the module's objects.
bool CheckQuotaArray(const Json::Value& list);
int GetQuotaSizeValue(float sizeMB);
std::string GetQuotaSizeUnit(float sizeMB);
