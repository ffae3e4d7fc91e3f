// The one reading of a parameter given as text, shared by the command line
// (call's key=value words) and HTTP (query and form fields), so that the
// same text means the same value whichever way it comes:
//
//   a JSON array or object, or a JSON string literal ("\"1001\"")  that value
//   exactly true or false                                        a boolean
//   anything else, numbers included (alice, 1001, /volume1)       the text
//
// A user named 1001 is name=1001; a user named true is name="true".
#pragma once

#include <json/json.h>

#include <string>

namespace zirk {
namespace program {

// Arrays and objects nested deeper than this are refused.
constexpr int kMaxJsonDepth = 32;

// A parameter refused before dispatch: the HTTP status and a message fit for
// the client (it never carries internal details).
struct ParamError {
    int status = 400;
    std::string message;
};

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool IsValidUtf8(const std::string& text);
// Valid UTF-8 without NUL: what survives as a C string in a module.
bool IsCleanText(const std::string& text);
// Every string and member name inside a value is clean text.
bool HasCleanTexts(const Json::Value& value);
// A query field of the host's own endpoints: its name valid UTF-8, its text
// clean. False with a message for the client naming the field.
bool CheckQueryField(const std::string& name, const std::string& text, std::string* error);

// The value of one field text, by the rule above. False with *error when a
// decoded value breaks a bound or a text is not clean.
bool DecodeFieldValue(const std::string& text, Json::Value* value, ParamError* error);

}  // namespace program
}  // namespace zirk
