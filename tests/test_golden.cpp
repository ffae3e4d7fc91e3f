// The golden cases of tests/golden: each folder holds a scenario and one or
// more requests, each request beside the outcome it must have (the answer,
// the log lines, the change-log entries, where they matter the services
// calls, and for set the quotas stored after it). Line numbers and the
// stand-in's file names are masked, so that the cases say what the module
// does and not where its code stands. scripts/golden-candidates writes the
// outcome files for review.
#include <gtest/gtest.h>
#include <json/json.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "host/traced_call.h"
#include "tests/harness/module_test.h"
#include "tests/report_support.h"

namespace zirk {
namespace testing {
namespace {

namespace fs = std::filesystem;

const char kRequestSuffix[] = ".request.json";

struct GoldenCase {
    std::string folder;   // tests/golden/FOLDER
    std::string request;  // NAME of NAME.request.json, beside NAME.expected.json
};

void PrintTo(const GoldenCase& golden, std::ostream* out) {
    *out << golden.folder << "/" << golden.request;
}

std::string ReadText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    EXPECT_TRUE(in.good() || in.eof()) << "cannot read " << path;
    return text.str();
}

bool EndsWith(const std::string& text, const std::string& end) {
    return text.size() >= end.size() &&
           text.compare(text.size() - end.size(), end.size(), end) == 0;
}

std::vector<GoldenCase> AllCases() {
    std::vector<GoldenCase> cases;
    for (const fs::directory_entry& folder : fs::directory_iterator(ZIRK_GOLDEN_DIR)) {
        if (!folder.is_directory()) {
            continue;
        }
        for (const fs::directory_entry& file : fs::directory_iterator(folder.path())) {
            const std::string name = file.path().filename().string();
            if (EndsWith(name, kRequestSuffix)) {
                cases.push_back({folder.path().filename().string(),
                                 name.substr(0, name.size() - (sizeof kRequestSuffix - 1))});
            }
        }
    }
    std::sort(cases.begin(), cases.end(), [](const GoldenCase& a, const GoldenCase& b) {
        return a.folder != b.folder ? a.folder < b.folder : a.request < b.request;
    });
    return cases;
}

std::string TestName(const ::testing::TestParamInfo<GoldenCase>& param) {
    std::string name = param.param.folder + "_" + param.param.request;
    std::replace_if(
        name.begin(), name.end(),
        [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); }, '_');
    return name;
}

// "quota:LINE TEXT [0xCODE FILE:LINE]" as "quota:_ TEXT [0xCODE *:*]".
std::string MaskLogText(const std::string& text) {
    static const std::regex line("^quota:[0-9]+ ");
    static const std::regex where(" \\[0x([0-9A-F]+) [^ \\]]*:-?[0-9]+\\]$");
    return std::regex_replace(std::regex_replace(text, line, "quota:_ "), where, " [0x$1 *:*]");
}

// The outcome as a case file says it: the line where an error was recorded
// belongs to the code, not to the case, and the time of an entry is the
// clock's.
Json::Value MaskedOutcome(const host::CallOutcome& outcome) {
    Json::Value masked(Json::objectValue);
    masked["response"] = outcome.envelope;
    masked["log"] = Json::Value(Json::arrayValue);
    for (const std::string& text : LogTexts(outcome)) {
        masked["log"].append(MaskLogText(text));
    }
    masked["events"] = Json::Value(Json::arrayValue);
    for (Json::Value event : outcome.events) {
        event.removeMember("time");
        masked["events"].append(event);
    }
    masked["calls"] = Json::Value(Json::arrayValue);
    for (Json::Value call : outcome.calls) {
        if (call["op"].asString() == "TALIXErrorGetLine") {
            call["result"] = "_";
        } else if (call["op"].asString() == "TALIXErrSetEx" && call["args"].size() == 3) {
            call["args"][2] = "_";
        }
        masked["calls"].append(call);
    }
    return masked;
}

// Whether the statement at the line that a log line names writes it: one
// ending in the error triple comes from logWithError, any other from
// logPlain, and the text fits the statement's format.
::testing::AssertionResult WrittenByItsStatement(const std::string& text) {
    const bool withError = EndsWith(MaskLogText(text), "*:*]");
    const std::string source = QuotaStatement(LogLineNumber(text));
    const std::string call = withError ? "logWithError(__LINE__, \"" : "logPlain(__LINE__, \"";
    const size_t start = source.find(call);
    const size_t end = start == std::string::npos ? start : source.find('"', start + call.size());
    if (end == std::string::npos) {
        return ::testing::AssertionFailure() << text << " names \"" << source << "\"";
    }
    const std::string format = source.substr(start + call.size(), end - start - call.size());
    std::string pattern = "quota:[0-9]+ ";
    for (size_t i = 0; i < format.size(); ++i) {
        if (format[i] == '%' && i + 1 < format.size() && format[i + 1] == 's') {
            pattern += "[\\s\\S]*";
            ++i;
        } else if (std::isalnum(static_cast<unsigned char>(format[i])) || format[i] == ' ') {
            pattern += format[i];
        } else {
            pattern += std::string("\\") + format[i];
        }
    }
    if (withError) {
        pattern += " \\[0x[0-9A-F]{4,} [^ \\]]*:-?[0-9]+\\]";
    }
    if (!std::regex_match(text, std::regex(pattern))) {
        return ::testing::AssertionFailure() << text << " does not fit \"" << format << "\"";
    }
    return ::testing::AssertionSuccess();
}

class GoldenTest : public ModuleTest, public ::testing::WithParamInterface<GoldenCase> {};

TEST_P(GoldenTest, OutcomeIsAsWritten) {
    const fs::path folder = fs::path(ZIRK_GOLDEN_DIR) / GetParam().folder;
    const Json::Value request = ParseJson(ReadText(folder / (GetParam().request + kRequestSuffix)));
    const Json::Value expected =
        ParseJson(ReadText(folder / (GetParam().request + ".expected.json")));
    Json::Value scenario = ParseJson(ReadText(folder / "scenario.json"));
    if (request.isMember("faults")) {
        scenario["faults"] = request["faults"];
    }
    LoadScenario(scenario);
    const host::CallOutcome outcome = Call(request["method"].asString(), request["params"]);
    const Json::Value actual = MaskedOutcome(outcome);

    EXPECT_TRUE(SameJson(expected["response"], actual["response"])) << Compact(actual["response"]);
    EXPECT_EQ(Compact(expected["log"]), Compact(actual["log"]));
    EXPECT_EQ(Compact(expected["events"]), Compact(actual["events"]));
    // Calls are part of a case only where their order or arguments matter.
    if (expected.isMember("calls")) {
        EXPECT_TRUE(SameJson(expected["calls"], actual["calls"])) << Compact(actual["calls"]);
    }
    if (expected.isMember("stored")) {
        const Json::Value stored = Stored();
        for (const std::string& member : expected["stored"].getMemberNames()) {
            EXPECT_TRUE(SameJson(expected["stored"][member], stored[member]))
                << member << ": " << Compact(stored[member]);
        }
    }
    for (const std::string& text : LogTexts(outcome)) {
        EXPECT_TRUE(WrittenByItsStatement(text));
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, GoldenTest, ::testing::ValuesIn(AllCases()), TestName);

}  // namespace
}  // namespace testing
}  // namespace zirk
