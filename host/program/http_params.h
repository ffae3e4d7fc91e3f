// Turns what an HTTP client sent (query fields, form fields, a JSON body)
// into the parameter object that the dispatcher hands to a handler, within
// the bounds the server promises to hold before any module runs.
#pragma once

#include <json/json.h>

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "host/program/field_value.h"
#include "text/json_text.h"

namespace zirk {
namespace program {

// Bounds on a request.
constexpr size_t kMaxBodyBytes = 1024 * 1024;
// JSON in a field or a body: the depth above, and no larger than a body.
constexpr text::JsonBounds kParamJsonBounds{kMaxJsonDepth, kMaxBodyBytes};
constexpr size_t kMaxParams = 64;

// Percent-decoding of one application/x-www-form-urlencoded component; '+'
// is a space. A '%' not followed by two hex digits stays as it is.
std::string DecodeFormComponent(const std::string& text);
// name=value pairs of a form body or query string, in order. Empty pieces
// between '&' are skipped.
std::vector<std::pair<std::string, std::string>> ParseFormText(const std::string& text);

// Collects the parameters of one request into an object. Fields are decoded
// with DecodeFieldValue (field_value.h). Refuses a name given twice, more than kMaxParams
// parameters, and names or values that are not valid UTF-8 or hold a NUL.
class ParamCollector {
  public:
    bool AddField(const std::string& name, const std::string& text);
    // A JSON body: its text must be an object; its members become parameters
    // as they are, numbers included.
    bool AddJsonBody(const std::string& body);

    const Json::Value& Params() const { return params_; }
    const ParamError& Error() const { return error_; }

  private:
    bool add(const std::string& name, Json::Value value);
    bool fail(int status, std::string message);

    Json::Value params_{Json::objectValue};
    ParamError error_;
};

// {"success": false, "error": {"code": code, "message": message}}
Json::Value ErrorBody(int code, const std::string& message);

}  // namespace program
}  // namespace zirk
