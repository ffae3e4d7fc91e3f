// The web API host's classes, as a module sees them.
//
// A module's handler gets a request and a response that the host owns; it
// reads parameters from the first and answers exactly once through the second.
#pragma once

#include <json/json.h>

#include <string>
#include <utility>

namespace ZIRK {

// How strictly a typed getter treats a parameter. 0 is the only value modules
// pass: the parameter must be present and of the getter's kind.
enum PARAM_NECESSITY : int {
    PARAM_REQUIRED = 0,
    PARAM_OPTIONAL = 1,
};

// One parameter read through a typed getter, with the verdict of its checks.
template <class T>
class APIParameter {
  public:
    APIParameter() = default;
    explicit APIParameter(T value) : value_(std::move(value)), invalid_(false) {}

    // True if the parameter is absent, not of the getter's kind, or refused by
    // the check function.
    bool IsInvalid() const { return invalid_; }
    const T& Get() const { return value_; }

  private:
    T value_{};
    bool invalid_ = true;
};

class APIRequest {
  public:
    APIRequest() = default;
    // params must be a JSON object; anything else is treated as no parameters.
    explicit APIRequest(Json::Value params);

    bool HasParam(const std::string& name) const;
    // A copy of the parameter, or of defaultValue when it is absent.
    Json::Value GetParam(const std::string& name, const Json::Value& defaultValue) const;

    APIParameter<std::string> GetAndCheckString(const std::string& name, PARAM_NECESSITY necessity,
                                                bool (*check)(const std::string&)) const;
    APIParameter<Json::Value> GetAndCheckArray(const std::string& name, PARAM_NECESSITY necessity,
                                               bool (*check)(const Json::Value&)) const;

    const Json::Value& Params() const { return params_; }

  private:
    Json::Value params_{Json::objectValue};
};

class APIResponse {
  public:
    void SetSuccess(const Json::Value& data);
    void SetError(int code, const Json::Value& data);

    // How often the handler answered; anything but 1 breaks the host contract.
    int AnswerCount() const { return answers_; }
    bool IsSuccess() const { return success_; }
    int ErrorCode() const { return errorCode_; }
    // The data of the first answer, read back from its text.
    Json::Value Data() const;
    // The data of the first answer as the client will read it, written when
    // it was given: the host keeps no second tree of a large answer.
    const std::string& DataText() const { return dataText_; }

  private:
    int answers_ = 0;
    bool success_ = false;
    int errorCode_ = 0;
    std::string dataText_ = "null";
};

}  // namespace ZIRK

// Checks a request against a schema: {"field": {NAME: {"type": CODE,
// "necessary": BOOL}}}. Codes: 4 string, 5 boolean, 8 array.
class ParameterChecker {
  public:
    enum TypeCode : int {
        kString = 4,
        kBoolean = 5,
        kArray = 8,
    };

    static bool check(ZIRK::APIRequest* request, const Json::Value& schema);
};

// Base of every form handler. The host's own handlers use the whole life
// cycle; a module's handler object may use only its two actions.
class ServerFormHandler {
  public:
    explicit ServerFormHandler(const char* formName);

    virtual int Process();
    virtual void HandleLoadAction();
    virtual void HandleApplyAction();
    virtual ~ServerFormHandler();
    virtual bool ExLock();
    virtual bool ShLock();
    virtual bool Authenticate();

    ServerFormHandler(const ServerFormHandler&) = delete;
    ServerFormHandler& operator=(const ServerFormHandler&) = delete;

    // The name the handler was made with, e.g. the module's form name.
    const char* FormName() const { return formName_; }

  private:
    const char* formName_;
};

// The texts of one bundle (the first name given), looked up by key.
class StringBundle {
  public:
    StringBundle(const char* bundle, const char* second, const char* third, const char* fourth,
                 const char* fifth, const char* sixth);

    // The text behind key, or fallback when the bundle has none. Valid while
    // the bundle lives.
    const char* Text(const char* key, const char* fallback) const;

  private:
    std::string bundle_;
};
