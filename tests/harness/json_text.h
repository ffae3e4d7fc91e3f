// JSON text in tests: parsed strictly, written on one line. Header only, so
// that the tests which link neither the harness nor the module can use it.
#pragma once

#include <gtest/gtest.h>
#include <json/json.h>

#include <memory>
#include <string>

namespace zirk {
namespace testing {

// Parses JSON text; fails the calling test on a syntax error or on anything
// after the value, and gives null then.
inline Json::Value ParseJson(const std::string& text) {
    Json::Value value;
    Json::CharReaderBuilder builder;
    builder["failIfExtra"] = true;
    std::string errors;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    if (!reader->parse(text.data(), text.data() + text.size(), &value, &errors)) {
        ADD_FAILURE() << "not JSON: " << errors << "\n" << text;
        return Json::Value();
    }
    return value;
}

// A value on one line without spaces, non-ASCII text as \u escapes: what
// tests compare and what failure messages show.
inline std::string Compact(const Json::Value& value) {
    Json::StreamWriterBuilder writer;
    writer["indentation"] = "";
    return Json::writeString(writer, value);
}

// The same with UTF-8 text as it is, the way a client sends it.
inline std::string CompactUtf8(const Json::Value& value) {
    Json::StreamWriterBuilder writer;
    writer["indentation"] = "";
    writer["emitUTF8"] = true;
    return Json::writeString(writer, value);
}

// Arrays nested depth deep: [[...]].
inline std::string Nested(int depth) {
    return std::string(static_cast<size_t>(depth), '[') +
           std::string(static_cast<size_t>(depth), ']');
}

}  // namespace testing
}  // namespace zirk
