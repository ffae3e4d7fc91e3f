/*
 * Parses fuzz input and fixtures through one bounded JSON reader, and ends the process through
 * Fail when a check does not hold.
 */
#include "fuzz/fuzz_support.h"

#include <cstdio>
#include <cstdlib>

#include "text/json_text.h"

namespace zirk {
namespace fuzz {

void Fail(const char* file, int line, const std::string& what) {
    std::fprintf(stderr, "%s:%d: property broken: %s\n", file, line, what.c_str());
    // abort() need not flush open streams, so the message is pushed out first.
    std::fflush(stderr);
    std::abort();
}

bool ParseInputJson(const uint8_t* data, size_t size, Json::Value* value) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    // The second bound is the input's own length; only the nesting limit is fixed.
    return text::ReadBoundedJson(text, text::JsonBounds{kInputJsonDepth, size}, value) ==
           text::JsonRead::kOk;
}

Json::Value ParseFixture(const char* text) {
    Json::Value value;
    const std::string source(text);
    // Fixtures obey the input's rules too: nesting beyond kInputJsonDepth aborts here.
    ZIRK_FUZZ_CHECK(
        ParseInputJson(reinterpret_cast<const uint8_t*>(source.data()), source.size(), &value),
        "a fixture of the target is not JSON");
    return value;
}

std::string Compact(const Json::Value& value) {
    return text::WriteJson(value);
}

}  // namespace fuzz
}  // namespace zirk
