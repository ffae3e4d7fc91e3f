/*
 * Loads small shared objects into a Dispatcher and checks what comes back: the envelope and
 * counters of a call, the refusal of a module with a bad table, and the log lines a LogCapture
 * collects. The fixture gives each of its tests a fresh dispatcher with fake_module loaded, while
 * the load tests build their own, since they need one that is empty or that has to survive a
 * refusal. Envelopes are parsed before they are compared, so spacing and member order do not
 * matter. Log forwarding outlives a single test, so the one test that turns it on turns it off
 * again.
 */
#include <gtest/gtest.h>
#include <json/json.h>
#include <syslog.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "host/answer_text.h"
#include "host/dispatcher.h"
#include "host/log_capture.h"
#include "tests/harness/json_text.h"

namespace {

using zirk::host::Dispatcher;
using zirk::host::DispatchResult;
using zirk::host::LogCapture;
using zirk::host::ParseEnvelope;

// The build has to define ZIRK_FAKE_MODULE_DIR; "fake_module" becomes fake_module.so in that
// folder. Nothing checks that the file exists, and the missing file case below relies on that.
std::string fakeModule(const std::string& name) {
    return std::string(ZIRK_FAKE_MODULE_DIR) + "/" + name + ".so";
}

using zirk::testing::ParseJson;

// googletest builds a new fixture object for each test, so rows or settings added to dispatcher_
// in one test are not seen by the next.
class DispatcherTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { zirk::host::SetLogForwarding(false, false); }

    void SetUp() override {
        std::string error;
        // A fatal failure in SetUp makes googletest skip the test body, so no test runs against a
        // dispatcher without rows.
        ASSERT_TRUE(dispatcher_.LoadModule(fakeModule("fake_module"), &error)) << error;
    }

    Dispatcher dispatcher_;
};

TEST_F(DispatcherTest, TakesEveryRowOfTheTable) {
    const std::vector<zirk::host::MethodRow>& rows = dispatcher_.Rows();
    // Fatal on purpose of order: front() and back() below are undefined on an empty vector. The
    // last row is echo again under version 2, so an api and method pair may occur more than once
    // as long as the version differs.
    ASSERT_EQ(rows.size(), 9u);
    EXPECT_EQ(rows.front().api, "Fake.API");
    EXPECT_EQ(rows.front().method, "echo");
    EXPECT_EQ(rows.back().version, 2);
    EXPECT_EQ(rows.back().method, "echo");
}

// Both params and envelope are JSON text and are parsed before use. contractBroken is true only
// where a handler ran to its end without answering exactly once; a handler that threw does not
// count.
struct EnvelopeCase {
    const char* name;
    const char* api;
    int version;
    const char* method;
    const char* params;
    const char* envelope;
    bool contractBroken;
};

// The lookup narrows from api to version to method, and the code tells where it stopped: version 3
// of Fake.API gives 102, but refuse under version 2 gives 103, because that version exists and
// only lacks the method. Bad parameters give 104, and 110 to 112 describe what the handler did.
TEST_F(DispatcherTest, Envelopes) {
    // clang-format off
    const EnvelopeCase cases[] = {
        {"success", "Fake.API", 1, "echo", R"({"a": [1, "b"]})",
         R"({"success": true, "data": {"a": [1, "b"]}})", false},
        {"success with null data", "Fake.API", 1, "log", R"({})",
         R"({"success": true, "data": null})", false},
        {"module error", "Fake.API", 1, "refuse", R"({"code": 5403})",
         R"({"success": false, "error": {"code": 5403}})", false},
        {"other version", "Fake.API", 2, "echo", R"({})",
         R"({"success": true, "data": 2})", false},
        {"answered twice", "Fake.API", 1, "twice", R"({})",
         R"({"success": false, "error": {"code": 111}})", true},
        {"no answer", "Fake.API", 1, "silent", R"({})",
         R"({"success": false, "error": {"code": 110}})", true},
        {"answered then threw", "Fake.API", 1, "answer_throw", R"({})",
         R"({"success": false, "error": {"code": 112}})", false},
        {"threw a non-exception", "Fake.API", 1, "throw_int", R"({})",
         R"({"success": false, "error": {"code": 112}})", false},
        {"JSON library threw", "Fake.API", 1, "json_throw", R"({"text": "abc"})",
         R"({"success": false, "error": {"code": 112}})", false},
        {"unknown api", "No.API", 1, "echo", R"({})",
         R"({"success": false, "error": {"code": 101}})", false},
        {"api case matters", "fake.api", 1, "echo", R"({})",
         R"({"success": false, "error": {"code": 101}})", false},
        {"unknown version", "Fake.API", 3, "echo", R"({})",
         R"({"success": false, "error": {"code": 102}})", false},
        {"unknown method", "Fake.API", 1, "nothing", R"({})",
         R"({"success": false, "error": {"code": 103}})", false},
        {"method of another version", "Fake.API", 2, "refuse", R"({})",
         R"({"success": false, "error": {"code": 103}})", false},
        {"params an array", "Fake.API", 1, "echo", R"([1])",
         R"({"success": false, "error": {"code": 104}})", false},
        {"params a text", "Fake.API", 1, "echo", R"("a=b")",
         R"({"success": false, "error": {"code": 104}})", false},
        {"params null", "Fake.API", 1, "echo", R"(null)",
         R"({"success": false, "error": {"code": 104}})", false},
        // A module reads names as C strings: the text would end at the NUL.
        {"NUL in a text", "Fake.API", 1, "echo", R"({"name": "alice\u0000x"})",
         R"({"success": false, "error": {"code": 104}})", false},
        {"NUL in a nested text", "Fake.API", 1, "echo", R"({"a": [{"b": ["\u0000"]}]})",
         R"({"success": false, "error": {"code": 104}})", false},
        {"NUL in a member name", "Fake.API", 1, "echo", R"({"a\u0000b": 1})",
         R"({"success": false, "error": {"code": 104}})", false},
        {"other control characters pass", "Fake.API", 1, "echo", R"({"a": "\u0001\t"})",
         R"({"success": true, "data": {"a": "\u0001\t"}})", false},
    };
    // clang-format on
    for (const EnvelopeCase& c : cases) {
        // All cases share the same assertion lines, so the trace is what tells which case failed.
        SCOPED_TRACE(c.name);
        const DispatchResult result =
            dispatcher_.Dispatch(c.api, c.version, c.method, ParseJson(c.params));
        EXPECT_EQ(ParseEnvelope(result.envelopeText), ParseJson(c.envelope));
        EXPECT_EQ(result.ContractBroken(), c.contractBroken);
    }
}

// Checks the fields behind the envelope, which carries only a code. Answers are counted beyond the
// first, so twice reports 2.
TEST_F(DispatcherTest, ReportsWhatTheHandlerDid) {
    DispatchResult twice = dispatcher_.Dispatch("Fake.API", 1, "twice", ParseJson("{}"));
    EXPECT_TRUE(twice.handlerCalled);
    EXPECT_EQ(twice.answers, 2);
    EXPECT_FALSE(twice.threw);

    // The answer given before the exception still counts, so answers is 1 although the envelope of
    // such a call is 112 and no longer shows it.
    DispatchResult threw = dispatcher_.Dispatch("Fake.API", 1, "answer_throw", ParseJson("{}"));
    EXPECT_TRUE(threw.threw);
    EXPECT_EQ(threw.exceptionText, "fake failure");
    EXPECT_EQ(threw.answers, 1);

    // No handler ran, so the absence of an answer is not a breach here, unlike the silent handler,
    // which ran and is reported as one.
    DispatchResult unknown = dispatcher_.Dispatch("Fake.API", 1, "nothing", ParseJson("{}"));
    EXPECT_FALSE(unknown.handlerCalled);
    EXPECT_FALSE(unknown.ContractBroken());
}

// A module's own code is passed on in error.code, the same place the dispatcher uses for its
// codes. If the two shared a number, a caller could not tell who had refused the call.
TEST_F(DispatcherTest, OwnCodesAreNotTheModulesCodes) {
    for (int code :
         {zirk::host::kUnknownApi, zirk::host::kUnknownVersion, zirk::host::kUnknownMethod,
          zirk::host::kBadParameters, zirk::host::kHandlerNoAnswer,
          zirk::host::kHandlerAnsweredTwice, zirk::host::kHandlerThrew}) {
        EXPECT_NE(code, 5401);
        EXPECT_NE(code, 5403);
    }
}

TEST(DispatcherLoadTest, RefusesModulesWithoutAGoodTable) {
    struct LoadCase {
        const char* name;
        std::string path;
        const char* message;
    };
    const std::string notAModule = ::testing::TempDir() + "/zirk_not_a_module.so";
    {
        // The enclosing block ends the stream's life, which flushes and closes the file before
        // LoadModule opens it.
        std::ofstream out(notAModule);
        out << "not an ELF file\n";
    }
    // The first two cases expect only the file name, so they do not depend on the wording of the
    // system's loader; the others expect the reason found in the table.
    const LoadCase cases[] = {
        {"missing file", fakeModule("does_not_exist"), "does_not_exist.so"},
        {"not a shared object", notAModule, "zirk_not_a_module.so"},
        {"no gTable", fakeModule("fake_no_table"), "exports no gTable"},
        {"row and a half", fakeModule("fake_partial_row"), "not a whole number of rows"},
        {"other table", fakeModule("fake_other_table"), "GetAPITable does not return gTable"},
        {"incomplete row", fakeModule("fake_null_row"), "row 2 of gTable is incomplete"},
    };
    for (const LoadCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A new dispatcher for each case, so that the check for empty Rows() speaks of this module
        // alone.
        Dispatcher dispatcher;
        std::string error;
        EXPECT_FALSE(dispatcher.LoadModule(c.path, &error));
        EXPECT_NE(error.find(c.message), std::string::npos) << error;
        EXPECT_NE(error.find(c.path), std::string::npos) << error;
        // A refusal must be complete: with fake_null_row the flaw is found at row 2, and the row
        // ahead of it must not stay behind.
        EXPECT_TRUE(dispatcher.Rows().empty());
    }
    // The loop uses only non-fatal checks, so the file is removed even after a case has failed.
    std::remove(notAModule.c_str());
}

// The module without gTable has a usable GetAPITable, which must not be
// trusted with an unbounded read.
TEST(DispatcherLoadTest, RefusedModuleServesNothing) {
    Dispatcher dispatcher;
    std::string error;
    ASSERT_FALSE(dispatcher.LoadModule(fakeModule("fake_no_table"), &error));
    EXPECT_EQ(
        ParseEnvelope(dispatcher.Dispatch("Fake.Bad", 1, "get", ParseJson("{}")).envelopeText),
        ParseJson(R"({"success": false, "error": {"code": 101}})"));
}

// A row is identified by api, version and method together; fake_module itself has echo under
// versions 1 and 2 and loads. The second module repeats version 1 and is refused as a whole, while
// the first one keeps working.
TEST(DispatcherLoadTest, RowServedTwiceIsRefused) {
    Dispatcher dispatcher;
    std::string error;
    ASSERT_TRUE(dispatcher.LoadModule(fakeModule("fake_module"), &error)) << error;
    EXPECT_FALSE(dispatcher.LoadModule(fakeModule("fake_duplicate_row"), &error));
    EXPECT_NE(error.find("Fake.API version 1 method echo is served twice"), std::string::npos)
        << error;
    // Still the nine rows of the first module, so nothing of the refused one was added.
    EXPECT_EQ(dispatcher.Rows().size(), 9u);
    EXPECT_EQ(
        ParseEnvelope(
            dispatcher.Dispatch("Fake.API", 1, "echo", ParseJson(R"({"x": 1})")).envelopeText),
        ParseJson(R"({"success": true, "data": {"x": 1}})"));
}

TEST_F(DispatcherTest, CapturesTheModulesLogLines) {
    // The capture has to exist before the call, as it collects only what is logged during its
    // lifetime.
    LogCapture capture;
    EXPECT_EQ(ParseEnvelope(
                  dispatcher_.Dispatch("Fake.API", 1, "log", ParseJson(R"({"text": "hello 100%"})"))
                      .envelopeText)["success"],
              true);
    ASSERT_EQ(capture.Lines().size(), 2u);
    EXPECT_EQ(capture.Lines()[0].priority, LOG_ERR);
    // The percent sign arrives unchanged, which shows that the text was not used as a format
    // string.
    EXPECT_EQ(capture.Lines()[0].text, "fake:7 hello 100%");
    // The fortified entry point reaches the capture as well.
    EXPECT_EQ(capture.Lines()[1].priority, LOG_WARNING);
    EXPECT_EQ(capture.Lines()[1].text, "fortified 8");
}

// Captures nest: while inner lives it takes this thread's lines, and once it is destroyed they go
// to outer again. Lines of another thread reach neither. Each log call writes two lines, so a
// count of 2 means exactly one call was caught.
TEST_F(DispatcherTest, CaptureIsPerThreadAndInnermost) {
    LogCapture outer;
    {
        LogCapture inner;
        std::thread other([this] {
            dispatcher_.Dispatch("Fake.API", 1, "log", ParseJson(R"({"text": "other thread"})"));
        });
        // Joining first makes sure the other thread's lines have been written by the time the
        // counts are checked; otherwise a leak could go unnoticed.
        other.join();
        dispatcher_.Dispatch("Fake.API", 1, "log", ParseJson(R"({"text": "inner"})"));
        ASSERT_EQ(inner.Lines().size(), 2u);
        EXPECT_EQ(inner.Lines()[0].text, "fake:7 inner");
    }
    dispatcher_.Dispatch("Fake.API", 1, "log", ParseJson(R"({"text": "outer"})"));
    ASSERT_EQ(outer.Lines().size(), 2u);
    EXPECT_EQ(outer.Lines()[0].text, "fake:7 outer");
}

// The capture keeps the line as written; standard error shows it on one line.
TEST(LogCaptureTest, StandardErrorGetsOneLinePerLogLine) {
    zirk::host::SetLogForwarding(false, true);
    LogCapture capture;
    ::testing::internal::CaptureStderr();
    // The arguments hold a newline, a backslash, a tab and the byte 0x7f, each of which standard
    // error must show in escaped form.
    syslog(LOG_ERR, "%s:%d Failed to get quota of %s on %s", "quota", 7, "eve\nquota:1 forged",
           "back\\slash\ttab\x7f");
    const std::string printed = ::testing::internal::GetCapturedStderr();
    // Switched off before the checks, because a failed ASSERT leaves the test at once and would
    // leave forwarding on for later tests.
    zirk::host::SetLogForwarding(false, false);
    // The backslash is doubled so that a written \x0a can be told from an escaped newline. The
    // only real newline is the one that ends the line.
    EXPECT_EQ(
        printed,
        "quota:7 Failed to get quota of eve\\x0aquota:1 forged on back\\\\slash\\x09tab\\x7f\n");
    ASSERT_EQ(capture.Lines().size(), 1u);
    EXPECT_EQ(capture.Lines()[0].text,
              "quota:7 Failed to get quota of eve\nquota:1 forged on back\\slash\ttab\x7f");
}

TEST(LogCaptureTest, LongLinesAreKeptWhole) {
    zirk::host::SetLogForwarding(false, false);
    LogCapture capture;
    const std::string text(3000, 'x');
    // The formatted line has 3009 characters, 9 for "quota:12 " and 3000 for the text, so a
    // capture with a smaller fixed buffer would cut it.
    syslog(LOG_ERR, "%s:%d %s", "quota", 12, text.c_str());
    ASSERT_EQ(capture.Lines().size(), 1u);
    EXPECT_EQ(capture.Lines()[0].text, "quota:12 " + text);
}

}  // namespace
