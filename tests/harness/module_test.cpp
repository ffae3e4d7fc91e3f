/*
 * Runs the quota module's methods against a store opened for each test and checks the host's
 * record of every call. SetUp opens the store, the scenario and fault loaders fill it, Call goes
 * through the dispatcher, and TearDown closes it. The dispatcher and its loaded module are shared
 * by all tests of the process. The free functions help to check logs: LogLineNumber takes the line
 * number out of a log text, and QuotaStatement finds the source statement at that line.
 */
#include "tests/harness/module_test.h"

#include <fstream>
#include <sstream>

#include "host/log_capture.h"
#include "host/services_unit.h"
#include "services/store_control.h"

namespace zirk {
namespace testing {

namespace {

const char kQuotaAPI[] = "ZIRK.Core.Quota";

std::string readFile(const std::string& path, bool* ok) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    *ok = static_cast<bool>(in);
    return text.str();
}

}  // namespace

std::vector<std::string> LogTexts(const host::CallOutcome& outcome) {
    std::vector<std::string> texts;
    for (const host::LogLine& line : outcome.log) {
        texts.push_back(line.text);
    }
    return texts;
}

// Lines count from 1, as __LINE__ does. The source is read once, on first use; a number outside it
// gives an empty string, which QuotaStatement relies on when it looks at neighbouring lines.
std::string QuotaSourceLine(int line) {
    static const std::vector<std::string> lines = [] {
        std::vector<std::string> all;
        std::ifstream in(ZIRK_SOURCE_DIR "/src/quota.cpp");
        std::string text;
        while (std::getline(in, text)) {
            all.push_back(text);
        }
        return all;
    }();
    if (line < 1 || static_cast<size_t>(line) > lines.size()) {
        return std::string();
    }
    return lines[static_cast<size_t>(line) - 1];
}

std::string QuotaStatement(int line) {
    std::string first = QuotaSourceLine(line);
    if (first.find("__LINE__") == std::string::npos) {
        return std::string();
    }
    // A call wrapped before its first argument starts on the line above.
    if (first.find_first_not_of(" ") == first.find("__LINE__")) {
        first = QuotaSourceLine(line - 1) + " " + first;
    }
    std::string joined = first;
    // Reads at most nine further lines. If none holds a semicolon, find gives npos, npos + 1 wraps
    // to 0 and the statement comes out empty.
    for (int next = line + 1; joined.find(';') == std::string::npos && next < line + 10; ++next) {
        joined += " " + QuotaSourceLine(next);
    }
    std::string statement;
    // Drops leading blanks and those after an opening parenthesis, and shrinks other runs to one
    // space, so a wrapped call reads as if written on one line.
    for (char c : joined.substr(0, joined.find(';') + 1)) {
        const bool space = c == ' ' || c == '\t';
        if (space && (statement.empty() || statement.back() == ' ' || statement.back() == '(')) {
            continue;
        }
        statement += space ? ' ' : c;
    }
    // Merges adjacent string literals: "ab" "cd" becomes "abcd". This must follow the blank
    // folding, since it matches exactly one space between the quotes.
    for (size_t at = statement.find("\" \""); at != std::string::npos;
         at = statement.find("\" \"", at)) {
        statement.erase(at, 3);
    }
    const size_t start = statement.find_first_not_of(' ');
    return start == std::string::npos ? std::string() : statement.substr(start);
}

int LogLineNumber(const std::string& logText) {
    const std::string prefix = "quota:";
    if (logText.compare(0, prefix.size(), prefix) != 0) {
        return -1;
    }
    size_t end = prefix.size();
    long number = 0;
    // The bound stops after seven digits at most, so number cannot overflow. "quota:120 text"
    // gives 120; a missing prefix or digit gives -1.
    while (end < logText.size() && logText[end] >= '0' && logText[end] <= '9' && number < 1000000) {
        number = number * 10 + (logText[end] - '0');
        ++end;
    }
    if (end == prefix.size()) {
        return -1;
    }
    return static_cast<int>(number);
}

// Picks the largest unit that divides the size evenly: 2048 gives "2GB", 1536 stays "1536MB". Zero
// is handled first because it divides evenly by everything and would print as "0TB".
std::string SizeText(uint64_t mb) {
    if (mb == 0) {
        return "No Limit";
    }
    if (mb % 1048576 == 0) {
        return std::to_string(mb / 1048576) + "TB";
    }
    if (mb % 1024 == 0) {
        return std::to_string(mb / 1024) + "GB";
    }
    return std::to_string(mb) + "MB";
}

void ModuleTest::SetUp() {
    // The capture is what tests read; the system log has no use for test lines.
    host::SetLogForwarding(false, false);
    std::string error;
    ASSERT_TRUE(services::OpenStore(":memory:", &error)) << error;
    // Loading is tried once per process and reports its own failure only then; this check is
    // repeated for later tests.
    ASSERT_FALSE(Module().Rows().empty()) << "the module did not load";
}

void ModuleTest::TearDown() {
    services::CloseStore();
}

void ModuleTest::LoadScenario(const Json::Value& scenario) {
    std::string error;
    EXPECT_TRUE(services::LoadScenario(scenario, &error)) << error;
}

void ModuleTest::LoadScenarioText(const std::string& json) {
    LoadScenario(ParseJson(json));
}

void ModuleTest::LoadScenarioFile(const std::string& name) {
    const std::string path = std::string(ZIRK_TEST_DATA_DIR) + "/" + name;
    bool ok = false;
    const std::string text = readFile(path, &ok);
    // A fatal assertion leaves only this function, so the calling test goes on without the
    // scenario.
    ASSERT_TRUE(ok) << "cannot read " << path;
    LoadScenarioText(text);
}

void ModuleTest::SetFaults(const Json::Value& faults) {
    std::string error;
    EXPECT_TRUE(services::SetFaults(faults, &error)) << error;
}

host::CallOutcome ModuleTest::Call(const std::string& method, const Json::Value& params) {
    host::CallOutcome outcome = host::TracedCall(Module(), kQuotaAPI, 1, method, params, true);
    // These checks are not fatal, so the caller still receives the outcome to examine.
    EXPECT_EQ(outcome.unreleased, 0)
        << method << " left records unreleased; calls: " << outcome.calls.toStyledString();
    EXPECT_TRUE(outcome.problems.empty()) << method << ": " << outcome.problems.toStyledString();
    EXPECT_FALSE(outcome.contractBroken)
        << method << " answered twice or not at all: " << outcome.envelope.toStyledString();
    return outcome;
}

host::CallOutcome ModuleTest::Call(const std::string& method, const std::string& paramsJson) {
    return Call(method, ParseJson(paramsJson));
}

Json::Value ModuleTest::Stored() const {
    return services::ExportScenario();
}

const host::Dispatcher& ModuleTest::Module() {
    static host::Dispatcher dispatcher;
    // A static initialiser runs once, so a failed load is not tried again.
    static const bool loaded = [] {
        dispatcher.UseUnitOfWork(host::ServicesUnitOfWork());
        std::string error;
        const bool ok = dispatcher.LoadModule(ZIRK_MODULE_PATH, &error);
        EXPECT_TRUE(ok) << error;
        return ok;
    }();
    (void)loaded;
    return dispatcher;
}

}  // namespace testing
}  // namespace zirk
