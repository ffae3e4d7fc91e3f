#include <syslog.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <list>
#include <string>

#include "include/quota.h"

namespace {

// The unit name that every log line of this module starts with.
const char kUnitName[] = "quota";

const int kErrorBadRequest = 5403;
const int kErrorFailed = 5401;

std::string formatText(const char* format, va_list args) {
    va_list probe;
    va_copy(probe, args);
    const int length = vsnprintf(nullptr, 0, format, probe);
    va_end(probe);
    if (length <= 0) {
        return std::string();
    }
    std::string text(static_cast<size_t>(length) + 1, '\0');
    vsnprintf(&text[0], text.size(), format, args);
    text.resize(static_cast<size_t>(length));
    return text;
}

// "quota:LINE TEXT"
[[maybe_unused]] __attribute__((format(printf, 2, 3))) void logPlain(int line, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const std::string text = formatText(format, args);
    va_end(args);
    syslog(LOG_ERR, "%s:%d %s", kUnitName, line, text.c_str());
}

// "quota:LINE TEXT [0xCODE FILE:LINE]", with the platform's last error.
[[maybe_unused]] __attribute__((format(printf, 2, 3))) void logWithError(int line, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const std::string text = formatText(format, args);
    va_end(args);
    const char* errorFile = TALIXErrorGetFile();
    syslog(LOG_ERR, "%s:%d %s [0x%04X %s:%d]", kUnitName, line, text.c_str(),
           static_cast<unsigned int>(TALIXErrGet()), errorFile ? errorFile : "", TALIXErrorGetLine());
}

// Holds one platform record or list and hands it back with its own free
// operation when it goes out of scope, also when the slot is still null: the
// platform accepts null, and releasing on every path is what keeps early
// returns and passing exceptions from leaking.
template <class T, void (*Free)(T*)>
class PlatformOwner {
public:
    PlatformOwner() = default;
    explicit PlatformOwner(T* record) : record_(record) {}
    ~PlatformOwner() { Free(record_); }
    PlatformOwner(const PlatformOwner&) = delete;
    PlatformOwner& operator=(const PlatformOwner&) = delete;

    T* get() const { return record_; }
    T* operator->() const { return record_; }
    explicit operator bool() const { return record_ != nullptr; }
    // The out-slot for a platform call that fills or replaces the record.
    T** slot() { return &record_; }
    // Releases now, where the order of releases matters.
    void reset() {
        Free(record_);
        record_ = nullptr;
    }

private:
    T* record_ = nullptr;
};

using UserRecord = PlatformOwner<ZIRKUSER, ZIRKUserFree>;
using GroupRecord = PlatformOwner<ZIRKGROUP, ZIRKGroupFree>;
using ShareRecord = PlatformOwner<ZIRKSHARE, ZIRKShareFree>;
using VolumeList = PlatformOwner<ZIRKVOLInfo, ZIRKMountVolInfoFree>;
using StringList = PlatformOwner<TALIXSZLIST, TALIXSzListFree>;

}  // namespace

QuotaFormHandler::QuotaFormHandler(ZIRK::APIRequest* request, ZIRK::APIResponse* response)
    : ServerFormHandler(nullptr), request_(request), response_(response) {}

QuotaFormHandler::~QuotaFormHandler() {}

void QuotaFormHandler::HandleLoadAction() {}

void QuotaFormHandler::HandleApplyAction() {}

void doQuotaGet_v1(ZIRK::APIRequest* request, ZIRK::APIResponse* response) {
    QuotaFormHandler handler(request, response);
    response->SetError(kErrorBadRequest, Json::Value());
}

void doQuotaInspect_v1(ZIRK::APIRequest* request, ZIRK::APIResponse* response) {
    QuotaFormHandler handler(request, response);
    response->SetError(kErrorBadRequest, Json::Value());
}

void QuotaFormHandler::handleGetAction() { response_->SetError(kErrorFailed, Json::Value()); }

void QuotaFormHandler::handleInspectAction() { response_->SetError(kErrorFailed, Json::Value()); }

// Method set lives in its own part of this unit while it is being built.
#include "src/quota_set.inc"
