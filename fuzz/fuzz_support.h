// What the fuzz targets share. A broken property ends the process with a
// message on standard error, so that libFuzzer keeps the input as a crash and
// the corpus replay of an ordinary build fails its test.
#pragma once

#include <json/json.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace zirk {
namespace fuzz {

[[noreturn]] void Fail(const char* file, int line, const std::string& what);

// The message is built only when the condition fails.
#define ZIRK_FUZZ_CHECK(condition, message)                                                     \
    do {                                                                                        \
        if (!(condition)) {                                                                     \
            ::zirk::fuzz::Fail(__FILE__, __LINE__, std::string(#condition) + ": " + (message)); \
        }                                                                                       \
    } while (0)

// Arrays and objects nested deeper than this are not worth the fuzzer's time:
// the HTTP server refuses them long before, and shallow values reach every
// branch of the code under test.
constexpr int kInputJsonDepth = 8;

// The input as one JSON value of any kind, duplicate keys refused; false for
// anything else.
bool ParseInputJson(const uint8_t* data, size_t size, Json::Value* value);

// A text that JsonCpp parses, or a fatal failure: the targets' own fixtures.
Json::Value ParseFixture(const char* text);

// One line, for messages.
std::string Compact(const Json::Value& value);

}  // namespace fuzz
}  // namespace zirk
