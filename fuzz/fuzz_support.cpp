#include "fuzz/fuzz_support.h"

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace zirk {
namespace fuzz {

void Fail(const char* file, int line, const std::string& what) {
    std::fprintf(stderr, "%s:%d: property broken: %s\n", file, line, what.c_str());
    std::fflush(stderr);
    std::abort();
}

bool ParseInputJson(const uint8_t* data, size_t size, Json::Value* value) {
    Json::CharReaderBuilder builder;
    Json::CharReaderBuilder::strictMode(&builder.settings_);
    builder["strictRoot"] = false;
    builder["stackLimit"] = kInputJsonDepth;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    const char* begin = reinterpret_cast<const char*>(data);
    std::string errors;
    try {
        return reader->parse(begin, begin + size, value, &errors);
    } catch (const Json::Exception&) {
        // JsonCpp throws, rather than fails, past its nesting limit.
        return false;
    }
}

Json::Value ParseFixture(const char* text) {
    Json::Value value;
    const std::string source(text);
    ZIRK_FUZZ_CHECK(
        ParseInputJson(reinterpret_cast<const uint8_t*>(source.data()), source.size(), &value),
        "a fixture of the target is not JSON");
    return value;
}

std::string Compact(const Json::Value& value) {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    return Json::writeString(builder, value);
}

}  // namespace fuzz
}  // namespace zirk
