#include "platform/webapi.h"

#include <cstring>

#include "text/json_text.h"

namespace {

// The member, or null when absent; the value must be an object or null.
const Json::Value* findMember(const Json::Value& object, const std::string& name) {
    return object.find(name.data(), name.data() + name.size());
}

}  // namespace

namespace ZIRK {

APIRequest::APIRequest(Json::Value params) {
    if (params.isObject()) {
        params_ = std::move(params);
    }
}

bool APIRequest::HasParam(const std::string& name) const {
    return params_.isMember(name);
}

Json::Value APIRequest::GetParam(const std::string& name, const Json::Value& defaultValue) const {
    const Json::Value* found = findMember(params_, name);
    return found ? *found : defaultValue;
}

namespace {

// The verdict on a parameter read through a typed getter. An optional
// parameter that is absent is valid and holds the empty value; every other
// necessity value is treated as required, the stricter reading.
template <class T, class Check>
APIParameter<T> checkedParameter(const Json::Value& params, const std::string& name,
                                 PARAM_NECESSITY necessity, bool (*isKind)(const Json::Value&),
                                 T (*convert)(const Json::Value&), Check check) {
    const Json::Value* found = findMember(params, name);
    if (!found) {
        if (necessity == PARAM_OPTIONAL) {
            return APIParameter<T>(T());
        }
        return APIParameter<T>();
    }
    if (!isKind(*found)) {
        return APIParameter<T>();
    }
    T value = convert(*found);
    if (check && !check(value)) {
        return APIParameter<T>();
    }
    return APIParameter<T>(std::move(value));
}

bool isString(const Json::Value& value) {
    return value.isString();
}
bool isArray(const Json::Value& value) {
    return value.isArray();
}
std::string toString(const Json::Value& value) {
    return value.asString();
}
Json::Value toValue(const Json::Value& value) {
    return value;
}

}  // namespace

APIParameter<std::string> APIRequest::GetAndCheckString(const std::string& name,
                                                        PARAM_NECESSITY necessity,
                                                        bool (*check)(const std::string&)) const {
    return checkedParameter<std::string>(params_, name, necessity, isString, toString, check);
}

APIParameter<Json::Value> APIRequest::GetAndCheckArray(const std::string& name,
                                                       PARAM_NECESSITY necessity,
                                                       bool (*check)(const Json::Value&)) const {
    return checkedParameter<Json::Value>(params_, name, necessity, isArray, toValue, check);
}

// Only the first answer reaches the client; later ones are counted so that
// the host can report the handler. The data is written out at once: the
// module's tree is alive only until its handler returns, and a copy of it
// beside the module's would double the peak of a large answer.
void APIResponse::SetSuccess(const Json::Value& data) {
    if (++answers_ > 1) {
        return;
    }
    success_ = true;
    errorCode_ = 0;
    dataText_ = zirk::text::WriteJson(data);
}

void APIResponse::SetError(int code, const Json::Value& data) {
    if (++answers_ > 1) {
        return;
    }
    success_ = false;
    errorCode_ = code;
    dataText_ = zirk::text::WriteJson(data);
}

Json::Value APIResponse::Data() const {
    Json::Value data;
    zirk::text::ReadJson(dataText_, &data);
    return data;
}

}  // namespace ZIRK

namespace {

bool fitsKind(const Json::Value& value, int code) {
    switch (code) {
        case ParameterChecker::kString:
            return value.isString();
        case ParameterChecker::kBoolean:
            return value.isBool();
        case ParameterChecker::kArray:
            return value.isArray();
        default:
            return false;
    }
}

bool knownCode(int code) {
    return code == ParameterChecker::kString || code == ParameterChecker::kBoolean ||
           code == ParameterChecker::kArray;
}

}  // namespace

// A schema the checker cannot read refuses the request: passing it would let
// unchecked parameters reach a handler that trusts the check.
bool ParameterChecker::check(ZIRK::APIRequest* request, const Json::Value& schema) {
    if (!request || !schema.isObject()) {
        return false;
    }
    const Json::Value* fields = findMember(schema, "field");
    if (!fields || !fields->isObject()) {
        return false;
    }
    const Json::Value& params = request->Params();
    for (auto it = fields->begin(); it != fields->end(); ++it) {
        const Json::Value& rule = *it;
        if (!rule.isObject()) {
            return false;
        }
        const Json::Value& type = rule["type"];
        const Json::Value& necessary = rule["necessary"];
        const bool integral = type.type() == Json::intValue || type.type() == Json::uintValue;
        if (!integral || !type.isInt() || !necessary.isBool() || !knownCode(type.asInt())) {
            return false;
        }
        const Json::Value* value = findMember(params, it.name());
        if (!value) {
            if (necessary.asBool()) {
                return false;
            }
            continue;
        }
        if (!fitsKind(*value, type.asInt())) {
            return false;
        }
    }
    return true;
}

ServerFormHandler::ServerFormHandler(const char* formName) : formName_(formName) {}

ServerFormHandler::~ServerFormHandler() {}

// The host's own forms: the caller is authenticated, the form loads under the
// shared lock and applies under the exclusive one. 0 on success, -1 when a
// step refuses.
int ServerFormHandler::Process() {
    if (!Authenticate() || !ShLock()) {
        return -1;
    }
    HandleLoadAction();
    if (!ExLock()) {
        return -1;
    }
    HandleApplyAction();
    return 0;
}

void ServerFormHandler::HandleLoadAction() {}

void ServerFormHandler::HandleApplyAction() {}

// The stand-in host has no other writers and no sessions.
bool ServerFormHandler::ExLock() {
    return true;
}

bool ServerFormHandler::ShLock() {
    return true;
}

bool ServerFormHandler::Authenticate() {
    return true;
}

namespace {

struct BundleText {
    const char* bundle;
    const char* key;
    const char* text;
};

// clang-format off
const BundleText kTexts[] = {
    // bundle  key                    text
    {"user",   "user_quota_nolimit",  "No Limit"},
};
// clang-format on

}  // namespace

StringBundle::StringBundle(const char* bundle, const char*, const char*, const char*, const char*,
                           const char*)
    : bundle_(bundle ? bundle : "") {}

const char* StringBundle::Text(const char* key, const char* fallback) const {
    if (!key) {
        return fallback;
    }
    for (const BundleText& entry : kTexts) {
        if (bundle_ == entry.bundle && std::strcmp(key, entry.key) == 0) {
            return entry.text;
        }
    }
    return fallback;
}
