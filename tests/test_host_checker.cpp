/*
 * Feeds ParameterChecker::check pairs of schema and params, both written as JSON text, and
 * compares its yes or no with the expected one. The table first holds one schema fixed and varies
 * the params, then varies the schema, down to text that is not a usable schema at all. Two further
 * tests cover a null request and a bad rule standing next to a good one. The params are wrapped in
 * a ZIRK::APIRequest and the schema is passed beside it, so no case depends on another.
 */
#include <gtest/gtest.h>
#include <json/json.h>

#include <string>
#include <vector>

#include "platform/webapi.h"
#include "tests/harness/json_text.h"

namespace {

using zirk::testing::ParseJson;

// One row of the table: name only labels a failure, schema and params are parsed afresh for the
// row, and fits is the exact return value expected of the checker.
struct CheckCase {
    const char* name;
    const char* schema;
    const char* params;
    bool fits;
};

// The rows below show what the codes accept: 4 takes a string, 5 a boolean and 8 an array. Only
// name is necessary, so a row can drop flag and list without being refused for it; {"name": "a"}
// fits, while {"flag": true} does not.
const char kOneOfEach[] =
    R"({"field": {"name": {"type": 4, "necessary": true},
                  "flag": {"type": 5, "necessary": false},
                  "list": {"type": 8, "necessary": false}}})";

// clang-format off
const CheckCase kCases[] = {
    {"all present",              kOneOfEach, R"({"name": "a", "flag": true, "list": [1]})", true},
    {"optional absent",          kOneOfEach, R"({"name": "a"})",                            true},
    {"empty string and array",   kOneOfEach, R"({"name": "", "flag": false, "list": []})",  true},
    {"unknown params ignored",   kOneOfEach, R"({"name": "a", "other": 1})",                true},
    {"necessary absent",         kOneOfEach, R"({"flag": true})",                           false},
    {"no params at all",         kOneOfEach, R"({})",                                       false},
    {"number as string",         kOneOfEach, R"({"name": 12})",                             false},
    {"null as string",           kOneOfEach, R"({"name": null})",                           false},
    {"array as string",          kOneOfEach, R"({"name": ["a"]})",                          false},
    {"1 as boolean",             kOneOfEach, R"({"name": "a", "flag": 1})",                 false},
    {"0 as boolean",             kOneOfEach, R"({"name": "a", "flag": 0})",                 false},
    {"\"true\" as boolean",      kOneOfEach, R"({"name": "a", "flag": "true"})",            false},
    {"null as boolean",          kOneOfEach, R"({"name": "a", "flag": null})",              false},
    {"object as array",          kOneOfEach, R"({"name": "a", "list": {"0": 1}})",          false},
    {"string as array",          kOneOfEach, R"({"name": "a", "list": "[1]"})",             false},
    {"necessary boolean absent", R"({"field": {"f": {"type": 5, "necessary": true}}})", R"({})", false},
    {"necessary array present",  R"({"field": {"l": {"type": 8, "necessary": true}}})",
                                 R"({"l": [{"volume": "v"}]})", true},
    {"empty field list",         R"({"field": {}})",                                R"({"x": 1})", true},
    // Schemas the checker cannot read refuse every request.
    {"unknown type code",        R"({"field": {"n": {"type": 7, "necessary": false}}})", R"({})", false},
    {"type as text",             R"({"field": {"n": {"type": "4", "necessary": true}}})",
                                 R"({"n": "a"})", false},
    {"type as real",             R"({"field": {"n": {"type": 4.5, "necessary": true}}})",
                                 R"({"n": "a"})", false},
    {"necessary missing",        R"({"field": {"n": {"type": 4}}})",          R"({"n": "a"})", false},
    {"necessary as number",      R"({"field": {"n": {"type": 4, "necessary": 1}}})",
                                 R"({"n": "a"})", false},
    {"rule not an object",       R"({"field": {"n": 4}})",                    R"({"n": "a"})", false},
    {"field not an object",      R"({"field": [{"type": 4, "necessary": true}]})", R"({})", false},
    {"no field member",          R"({"fields": {}})",                         R"({})",         false},
    {"schema not an object",     R"([1, 2])",                                 R"({})",         false},
    {"schema null",              R"(null)",                                   R"({})",         false},
};
// clang-format on

TEST(ParameterCheckerTest, TableOfCases) {
    for (const CheckCase& c : kCases) {
        // The rows share one EXPECT, so without the trace a failure would not say which row it
        // came from.
        SCOPED_TRACE(c.name);
        ZIRK::APIRequest request(ParseJson(c.params));
        EXPECT_EQ(ParameterChecker::check(&request, ParseJson(c.schema)), c.fits);
    }
}

TEST(ParameterCheckerTest, NoRequestIsRefused) {
    // An empty field list accepts any request with an object schema, as the table's row for it
    // shows, so the refusal here can only come from the null pointer.
    EXPECT_FALSE(ParameterChecker::check(nullptr, ParseJson(R"({"field": {}})")));
}

// An unknown code is refused even when its parameter is absent and optional,
// so a typo in a schema cannot silently let everything through.
TEST(ParameterCheckerTest, UnknownCodeRefusedAmongGoodRules) {
    // The name satisfies its own rule, which leaves the code 99 of zzz as the one ground for
    // refusal.
    ZIRK::APIRequest request(ParseJson(R"({"name": "a"})"));
    // jsoncpp keeps members in key order, so name comes before zzz: a checker that stopped at the
    // first rule that holds would wrongly accept this schema.
    const Json::Value schema = ParseJson(R"({"field": {"name": {"type": 4, "necessary": true},
                                                   "zzz": {"type": 99, "necessary": false}}})");
    EXPECT_FALSE(ParameterChecker::check(&request, schema));
}

}  // namespace
