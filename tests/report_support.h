// Checks shared by the tests of the get and inspect reports and the golden
// cases: answers compared as whole values with integers kept apart from
// reals, log lines checked against their logging statements, and the
// services trace filtered by operation.
#pragma once

#include <gtest/gtest.h>
#include <json/json.h>

#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "host/traced_call.h"
#include "include/quota.h"
#include "tests/harness/module_test.h"

namespace zirk {
namespace testing {

inline bool IsInteger(const Json::Value& value) {
    return value.type() == Json::intValue || value.type() == Json::uintValue;
}

// The first place where two values differ, or "" when they are the same.
// Integers compare by value whatever their signedness, but an integer never
// equals a real: 0 and 0.0 are different answers.
inline std::string FirstDifference(const Json::Value& expected, const Json::Value& actual,
                                   const std::string& path) {
    const std::string here = path.empty() ? "$" : path;
    if (IsInteger(expected) || IsInteger(actual)) {
        if (!IsInteger(expected) || !IsInteger(actual)) {
            return here + ": expected " + Compact(expected) + ", got " + Compact(actual);
        }
        const bool expectedNegative = expected.type() == Json::intValue && expected.asInt64() < 0;
        const bool actualNegative = actual.type() == Json::intValue && actual.asInt64() < 0;
        const bool same = expectedNegative == actualNegative &&
                          (expectedNegative ? expected.asInt64() == actual.asInt64()
                                            : expected.asUInt64() == actual.asUInt64());
        return same ? "" : here + ": expected " + Compact(expected) + ", got " + Compact(actual);
    }
    if (expected.type() != actual.type()) {
        return here + ": expected " + Compact(expected) + ", got " + Compact(actual);
    }
    if (expected.isArray()) {
        if (expected.size() != actual.size()) {
            return here + ": expected " + std::to_string(expected.size()) + " elements, got " +
                   std::to_string(actual.size()) + ": " + Compact(actual);
        }
        for (Json::ArrayIndex i = 0; i < expected.size(); ++i) {
            const std::string difference =
                FirstDifference(expected[i], actual[i], here + "[" + std::to_string(i) + "]");
            if (!difference.empty()) {
                return difference;
            }
        }
        return "";
    }
    if (expected.isObject()) {
        if (expected.getMemberNames() != actual.getMemberNames()) {
            return here + ": expected members of " + Compact(expected) + ", got " + Compact(actual);
        }
        for (const std::string& name : expected.getMemberNames()) {
            const std::string difference =
                FirstDifference(expected[name], actual[name], here + "." + name);
            if (!difference.empty()) {
                return difference;
            }
        }
        return "";
    }
    return expected == actual
               ? ""
               : here + ": expected " + Compact(expected) + ", got " + Compact(actual);
}

inline ::testing::AssertionResult SameJson(const Json::Value& expected, const Json::Value& actual) {
    const std::string difference = FirstDifference(expected, actual, "");
    if (difference.empty()) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << difference;
}

inline ::testing::AssertionResult SameJson(const std::string& expectedJson,
                                           const Json::Value& actual) {
    return SameJson(ParseJson(expectedJson), actual);
}

inline ::testing::AssertionResult SameJson(const char* expectedJson, const Json::Value& actual) {
    return SameJson(ParseJson(expectedJson), actual);
}

// {"success": false, "error": {"code": CODE}}
inline Json::Value ErrorOf(int code) {
    Json::Value envelope;
    envelope["success"] = false;
    envelope["error"]["code"] = code;
    return envelope;
}

// The calls of one operation in the services trace, in call order.
inline std::vector<Json::Value> CallsOf(const host::CallOutcome& outcome, const std::string& op) {
    std::vector<Json::Value> found;
    for (const Json::Value& call : outcome.calls) {
        if (call["op"].asString() == op) {
            found.push_back(call);
        }
    }
    return found;
}

// Whether the source line that a log line names holds a logging statement
// of the given shape (logWithError for a text that ends in the error triple,
// logPlain otherwise) with the given format text.
inline ::testing::AssertionResult NamesItsStatement(const std::string& logText,
                                                    const std::string& format, bool withError) {
    const int line = LogLineNumber(logText);
    const std::string source = QuotaStatement(line);
    const std::string call = withError ? "logWithError(__LINE__, " : "logPlain(__LINE__, ";
    if (source.find(call + "\"" + format + "\"") != std::string::npos) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "\"" << logText << "\" names line " << line << ": \""
                                         << source << "\", not " << call << "\"" << format << "\"";
}

// One expected log line: the format text of the statement that writes it,
// and the whole text after "quota:LINE ". A text ending in "*:*]" ends in the
// platform's error triple: the first "*" stands for any file name, the
// second for the line that the error state names, which the trace shows as
// the result of TALIXErrorGetLine.
struct LogLineOf {
    const char* format;
    std::string text;
};

// The text with the file of its error triple as "*".
inline std::string AnyErrorFile(const std::string& text) {
    static const std::regex file(" \\[0x([0-9A-F]+) [^ \\]]*:(-?[0-9]+)\\]$");
    return std::regex_replace(text, file, " [0x$1 *:$2]");
}

// Checks the log lines one by one: priority LOG_ERR, unit name, the exact
// text, and the logging statement that the line number names. Returns the
// line numbers, so that callers can tell statements apart.
inline std::vector<int> ExpectLog(const host::CallOutcome& outcome,
                                  const std::vector<LogLineOf>& expected) {
    std::vector<int> lines;
    const std::vector<Json::Value> errorLines = CallsOf(outcome, "TALIXErrorGetLine");
    size_t nextError = 0;
    std::string all;
    for (const std::string& text : LogTexts(outcome)) {
        all += "\n  " + text;
    }
    EXPECT_EQ(expected.size(), outcome.log.size()) << "log:" << all;
    if (expected.size() != outcome.log.size()) {
        return lines;
    }
    for (size_t i = 0; i < expected.size(); ++i) {
        const host::LogLine& actual = outcome.log[i];
        std::string text = expected[i].text;
        const std::string marker = "*:*]";
        const bool withError =
            text.size() >= marker.size() &&
            text.compare(text.size() - marker.size(), marker.size(), marker) == 0;
        if (withError) {
            EXPECT_LT(nextError, errorLines.size()) << "no error state read for " << text;
            const std::string errorLine =
                nextError < errorLines.size() ? Compact(errorLines[nextError]["result"]) : "?";
            ++nextError;
            text = text.substr(0, text.size() - 3) + ":" + errorLine + "]";
        }
        const int line = LogLineNumber(actual.text);
        lines.push_back(line);
        EXPECT_EQ(3, actual.priority) << actual.text;
        EXPECT_EQ("quota:" + std::to_string(line) + " " + text,
                  withError ? AnyErrorFile(actual.text) : actual.text);
        EXPECT_TRUE(NamesItsStatement(actual.text, expected[i].format, withError));
    }
    EXPECT_EQ(nextError, errorLines.size()) << "the error state was read for no log line";
    return lines;
}

// The whole answer envelope, with 0 and 0.0 told apart.
inline void ExpectAnswer(const host::CallOutcome& outcome, const Json::Value& envelope) {
    EXPECT_TRUE(SameJson(envelope, outcome.envelope)) << Compact(outcome.envelope);
}

inline void ExpectError(const host::CallOutcome& outcome, int code) {
    ExpectAnswer(outcome, ErrorOf(code));
}

// A request that the method refuses with 5403 before its first services
// call: nothing called, nothing logged.
inline void ExpectRefusedBeforeAnyCall(const host::CallOutcome& outcome) {
    ExpectError(outcome, kQuotaErrorRefused);
    EXPECT_EQ(0u, outcome.calls.size()) << Compact(outcome.calls);
    ExpectLog(outcome, {});
}

// Format texts of the log lines that the walk writes for get and inspect.
const char kNotMounted[] = "%s is not mounted";
const char kEnumFailed[] = "Failed to enum share in volume(%s)";
const char kShareFailed[] = "Failed to get %s";

inline LogLineOf NotMounted(const std::string& path) {
    return {kNotMounted, path + " is not mounted"};
}

// The error triple of a fault without "error", as ExpectLog reads it: which
// of its files the stand-in names is its own matter.
const char kInjectedError[] = "[0x0E0F *:*]";

// The fixture of the report tests: ModuleTest with a call that takes its
// parameters as JSON text.
class ReportTest : public ModuleTest {
  protected:
    host::CallOutcome Request(const std::string& method, const std::string& paramsJson) {
        return Call(method, paramsJson);
    }
};

}  // namespace testing
}  // namespace zirk
