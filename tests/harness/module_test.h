// The fixture of tests that run requests of ZIRK.Core.Quota through the
// dispatcher, on an in-memory store filled from a scenario.
#pragma once

#include <gtest/gtest.h>
#include <json/json.h>

#include <cstdint>
#include <string>
#include <vector>

#include "host/dispatcher.h"
#include "host/traced_call.h"
#include "tests/harness/json_text.h"

namespace zirk {
namespace testing {

// The texts of the captured log lines, in order ("quota:LINE TEXT").
std::vector<std::string> LogTexts(const host::CallOutcome& outcome);

// The line of the module's source file src/quota.cpp with the given number
// (1-based), or "" beyond its end: tests use it to show that a log line names
// the line of its logging statement.
std::string QuotaSourceLine(int line);

// The statement whose __LINE__ stands on the given line of src/quota.cpp, on
// one line however clang-format wrapped it: white space collapsed, none
// after "(", adjacent string literals joined. "" when there is none.
std::string QuotaStatement(int line);

// The line number that a log text "quota:LINE ..." carries, or -1.
int LogLineNumber(const std::string& logText);

// The change-log text of a quota of a whole number of MB, as the module's
// size units show it: "No Limit" for 0, else in the largest of TB, GB and
// MB that divides it.
std::string SizeText(uint64_t mb);

class ModuleTest : public ::testing::Test {
  protected:
    // Opens a fresh in-memory store and loads the module (once per process).
    void SetUp() override;
    void TearDown() override;

    // Fill the store; a refused scenario fails the test.
    void LoadScenario(const Json::Value& scenario);
    void LoadScenarioText(const std::string& json);
    // A file of tests/data.
    void LoadScenarioFile(const std::string& name);
    void SetFaults(const Json::Value& faults);

    // One traced call of ZIRK.Core.Quota version 1. Fails the test when the
    // call left records unreleased, freed one twice or broke the host
    // contract, so every test checks the module's bookkeeping.
    host::CallOutcome Call(const std::string& method, const Json::Value& params);
    host::CallOutcome Call(const std::string& method, const std::string& paramsJson);

    // The store's content now, as a scenario.
    Json::Value Stored() const;

    static const host::Dispatcher& Module();
};

}  // namespace testing
}  // namespace zirk
