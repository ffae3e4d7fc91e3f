// JSON as text, the one way the host and the services read and write it:
// a strict reader, the same bounded for outside input, the compact form that
// answers and stored values take, and an indented form for people.
//
// JSON has no number for NaN or an infinity: every writer here gives a
// non-finite real as null, as JavaScript's JSON.stringify does, so that
// whatever is written reads back with the strict reader.
#pragma once

#include <json/json.h>

#include <cstddef>
#include <string>

namespace zirk {
namespace text {

// One JSON value of any kind, as JSON defines it: no comments, no trailing
// commas, nothing after the value, no member name twice, no NaN or Infinity
// words. False with value null, and JsonCpp's message in *error when given,
// otherwise; never throws, however deep the text nests.
bool ReadJson(const std::string& text, Json::Value* value, std::string* error = nullptr);

enum class JsonRead {
    kOk,
    kSyntax,    // not JSON, by ReadJson's rules
    kTooDeep,   // arrays and objects nested deeper than the bound
    kTooLarge,  // more bytes than the bound; nothing of it was read
};

struct JsonBounds {
    int depth;     // levels of arrays and objects
    size_t bytes;  // of the text
};

// ReadJson for text from outside: its size is checked before anything is
// read and its nesting while it is read, so a hostile text costs no more
// than the bounds allow. value is left as it was unless kOk.
JsonRead ReadBoundedJson(const std::string& text, const JsonBounds& bounds, Json::Value* value);

// Arrays and objects count one level each; a scalar is depth 0.
int JsonDepth(const Json::Value& value);

// The compact form, on one line: the text JsonCpp's StreamWriter writes with
// {"indentation": "", "emitUTF8": true} (members in the tree's order, reals
// with 17 significant digits and a point, text escaped only where JSON
// requires, UTF-8 as it is), but for non-finite reals, which are null.
std::string WriteJson(const Json::Value& value);
void AppendJson(const Json::Value& value, std::string* out);

// Two spaces a level, UTF-8 as it is, no line end after the value: for
// people reading a terminal or a file.
std::string WritePrettyJson(const Json::Value& value);

// The JSON string literal of the bytes, quotes included, escaped as WriteJson
// escapes text.
void AppendJsonString(const char* begin, const char* end, std::string* out);
std::string JsonString(const std::string& text);

}  // namespace text
}  // namespace zirk
