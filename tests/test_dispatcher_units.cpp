// The dispatcher's unit of work: a call that changes state runs inside one
// unit, opened before its handler and kept after it only when the handler
// answered; one such call at a time, readers alongside.
#include <gtest/gtest.h>
#include <json/json.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/answer_text.h"
#include "host/dispatcher.h"
#include "host/log_capture.h"
#include "host/unit_of_work.h"
#include "tests/harness/json_text.h"

namespace {

using zirk::host::Dispatcher;
using zirk::host::DispatchResult;
using zirk::host::ParseEnvelope;
using zirk::testing::ParseJson;

// Counts what the dispatcher asked of it; Begin and Commit fail on demand.
class FakeUnit : public zirk::host::UnitOfWork {
  public:
    // Counts every attempt, also one that fails, which is why the tests expect begun to be 1 even
    // when no unit was opened.
    bool Begin(std::string* error) override {
        ++begun;
        const int now = ++inside;
        int seen = mostInside.load();
        // Keeps the highest value of inside without a lock. A failed exchange reloads seen, so the
        // loop either retries or stops once another thread has stored a value at least as high:
        // with now 2 and seen 1 it stores 2.
        while (now > seen && !mostInside.compare_exchange_weak(seen, now)) {
        }
        // Runs after inside was raised, so whatever the hook does happens while this writer counts
        // as being in its unit.
        if (onBegin) {
            onBegin();
        }
        if (failBegin) {
            // A failed Begin opens nothing and is followed by neither Commit nor Rollback, so the
            // count has to be taken back here.
            --inside;
            *error = "no unit today";
            return false;
        }
        return true;
    }
    // Ends the unit whether it succeeds or fails. A Rollback after a failed Commit would therefore
    // push inside to -1, which the check for 0 would catch.
    bool Commit(std::string* error) override {
        --inside;
        if (failCommit) {
            *error = "the disk is full";
            return false;
        }
        ++committed;
        return true;
    }
    void Rollback() override {
        --inside;
        ++rolledBack;
    }
    // Reads have counters of their own and leave inside alone, so a reader next to a writer does
    // not raise mostInside.
    void BeginRead() override { ++readsBegun; }
    void EndRead() override { ++readsEnded; }

    // Atomic because writer threads and a reader thread reach the unit in the same test. The plain
    // members below are set before the calls that read them begin.
    std::atomic<int> begun{0};
    std::atomic<int> committed{0};
    std::atomic<int> rolledBack{0};
    std::atomic<int> inside{0};
    std::atomic<int> mostInside{0};
    std::atomic<int> readsBegun{0};
    std::atomic<int> readsEnded{0};
    bool failBegin = false;
    bool failCommit = false;
    std::function<void()> onBegin;
};

class DispatcherUnitTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { zirk::host::SetLogForwarding(false, false); }

    void SetUp() override {
        std::string error;
        ASSERT_TRUE(
            dispatcher_.LoadModule(std::string(ZIRK_FAKE_MODULE_DIR) + "/fake_module.so", &error))
            << error;
        // Only these methods are marked as changing state. The module's log and json_throw are
        // left out and serve the tests as readers.
        for (const char* method : {"echo", "refuse", "twice", "silent", "answer_throw"}) {
            dispatcher_.AddStateChanging("Fake.API", method);
        }
        dispatcher_.UseUnitOfWork(&unit_);
    }

    Dispatcher dispatcher_;
    FakeUnit unit_;
};

// ChangesState answers from a fixed rule, while a dispatcher also counts what was added with
// AddStateChanging. The mark goes by api and method without a version, so it does not tell the two
// versions of echo apart.
TEST(StateChangingMethods, OnlySetOfTheQuotaApiChangesState) {
    EXPECT_TRUE(zirk::host::ChangesState("ZIRK.Core.Quota", "set"));
    EXPECT_FALSE(zirk::host::ChangesState("ZIRK.Core.Quota", "get"));
    EXPECT_FALSE(zirk::host::ChangesState("ZIRK.Core.Quota", "inspect"));
    EXPECT_FALSE(zirk::host::ChangesState("Other.API", "set"));
    Dispatcher dispatcher;
    EXPECT_TRUE(dispatcher.IsStateChanging("ZIRK.Core.Quota", "set"));
    EXPECT_FALSE(dispatcher.IsStateChanging("Fake.API", "echo"));
    dispatcher.AddStateChanging("Fake.API", "echo");
    EXPECT_TRUE(dispatcher.IsStateChanging("Fake.API", "echo"));
    EXPECT_FALSE(dispatcher.IsStateChanging("Fake.API", "log"));
}

// The last two members are the expected counts for a single call. Both are 0 when Begin or Commit
// fails, since such a unit is neither kept nor rolled back.
struct UnitCase {
    const char* name;
    const char* method;
    bool failBegin;
    bool failCommit;
    const char* envelope;
    bool handlerCalled;
    int committed;
    int rolledBack;
};

// What decides is whether the handler answered exactly once and did not throw, not whether it
// answered with success. The refuse case shows it: the parameters hold no code, the module answers
// 4242, and the unit is still committed.
TEST_F(DispatcherUnitTest, AnswerFollowsWhatBecameOfTheUnit) {
    // clang-format off
    const UnitCase cases[] = {
        {"kept", "echo", false, false, R"({"success": true, "data": {"a": 1}})", true, 1, 0},
        {"a module error is kept too", "refuse", false, false,
         R"({"success": false, "error": {"code": 4242}})", true, 1, 0},
        {"no unit: the handler does not run", "echo", true, false,
         R"({"success": false, "error": {"code": 113}})", false, 0, 0},
        {"not kept: never the handler's success", "echo", false, true,
         R"({"success": false, "error": {"code": 113}})", true, 0, 0},
        {"answered twice: dropped", "twice", false, false,
         R"({"success": false, "error": {"code": 111}})", true, 0, 1},
        {"no answer: dropped", "silent", false, false,
         R"({"success": false, "error": {"code": 110}})", true, 0, 1},
        {"threw after answering: dropped", "answer_throw", false, false,
         R"({"success": false, "error": {"code": 112}})", true, 0, 1},
    };
    // clang-format on
    for (const UnitCase& c : cases) {
        SCOPED_TRACE(c.name);
        FakeUnit unit;
        unit.failBegin = c.failBegin;
        unit.failCommit = c.failCommit;
        // The unit of the previous case is gone by now, so the dispatcher must be given the new
        // one before it is called again.
        dispatcher_.UseUnitOfWork(&unit);
        // Made anew for each case, so the line count below belongs to this call alone.
        zirk::host::LogCapture capture;
        const DispatchResult result =
            dispatcher_.Dispatch("Fake.API", 1, c.method, ParseJson(R"({"a": 1})"));
        EXPECT_EQ(ParseEnvelope(result.envelopeText), ParseJson(c.envelope));
        EXPECT_EQ(result.handlerCalled, c.handlerCalled);
        EXPECT_EQ(unit.begun.load(), 1);
        EXPECT_EQ(unit.committed.load(), c.committed);
        EXPECT_EQ(unit.rolledBack.load(), c.rolledBack);
        EXPECT_EQ(unit.inside.load(), 0) << "a unit was left open";
        // A failed store leaves exactly one line naming the api, the method and the unit's own
        // error, such as "Fake.API echo: the changes could not be stored: no unit today".
        if (c.failBegin || c.failCommit) {
            ASSERT_EQ(capture.Lines().size(), 1u);
            EXPECT_EQ(capture.Lines()[0].text,
                      std::string("Fake.API ") + c.method + ": the changes could not be stored: " +
                          (c.failBegin ? "no unit today" : "the disk is full"));
        }
    }
}

TEST_F(DispatcherUnitTest, ReadersAndRefusedCallsOpenNoUnit) {
    EXPECT_EQ(
        ParseEnvelope(
            dispatcher_.Dispatch("Fake.API", 1, "log", ParseJson("{}")).envelopeText)["success"],
        true);
    EXPECT_EQ(ParseEnvelope(dispatcher_.Dispatch("Fake.API", 1, "json_throw", ParseJson("{}"))
                                .envelopeText)["error"]["code"],
              112);
    EXPECT_EQ(ParseEnvelope(dispatcher_.Dispatch("Fake.API", 1, "nothing", ParseJson("{}"))
                                .envelopeText)["error"]["code"],
              103);
    // echo is marked as changing state, yet the array is refused with 104 before any unit is
    // begun.
    EXPECT_EQ(ParseEnvelope(dispatcher_.Dispatch("Fake.API", 1, "echo", ParseJson("[1]"))
                                .envelopeText)["error"]["code"],
              104);
    EXPECT_EQ(unit_.begun.load(), 0);
    // A reader that ran is framed as one read, also when it threw.
    EXPECT_EQ(unit_.readsBegun.load(), 2);
    EXPECT_EQ(unit_.readsEnded.load(), 2);
}

// Eight threads of writers: never two inside a unit at once. And a reader is
// answered while a writer is inside its unit.
TEST_F(DispatcherUnitTest, WritersOneAtATimeReadersAlongside) {
    std::mutex mutex;
    std::condition_variable changed;
    bool readerDone = false;
    bool readerLate = false;
    // The hook runs on the writer's thread inside Begin, so the reader it starts has to be
    // answered while that unit is still open.
    unit_.onBegin = [&] {
        // True only for the first writer, as later calls find begun at 2 or more; one reader is
        // started in the whole test.
        if (unit_.begun.load() == 1) {
            std::thread reader([&] {
                const Json::Value answer = ParseEnvelope(
                    dispatcher_.Dispatch("Fake.API", 1, "log", ParseJson("{}")).envelopeText);
                std::lock_guard<std::mutex> lock(mutex);
                readerDone = answer["success"].asBool();
                changed.notify_all();
            });
            std::unique_lock<std::mutex> lock(mutex);
            // The predicate also covers a reader that finished before the wait began. An answer
            // without success leaves readerDone false, so it runs into the 30 seconds and counts
            // as late as well.
            readerLate =
                !changed.wait_for(lock, std::chrono::seconds(30), [&] { return readerDone; });
            // wait_for returns with the mutex held, and a reader that is still running needs it to
            // store its result, so it must be free before the join.
            lock.unlock();
            reader.join();
        }
        // Widens the window in which a second writer would come in.
        for (int i = 0; i < 20; ++i) {
            std::this_thread::yield();
        }
    };
    std::vector<std::thread> writers;
    std::atomic<int> answered{0};
    // Eight threads with 50 calls each make the 400 answers and commits expected below.
    for (int t = 0; t < 8; ++t) {
        writers.emplace_back([&] {
            for (int i = 0; i < 50; ++i) {
                if (ParseEnvelope(dispatcher_.Dispatch("Fake.API", 1, "echo", ParseJson("{}"))
                                      .envelopeText)["success"]
                        .asBool()) {
                    ++answered;
                }
            }
        });
    }
    // The threads use this function's locals by reference, so all of them must have ended before
    // the results are read and the locals go away.
    for (std::thread& writer : writers) {
        writer.join();
    }
    EXPECT_FALSE(readerLate) << "the reader waited for the writer's unit";
    EXPECT_TRUE(readerDone);
    EXPECT_EQ(answered.load(), 400);
    EXPECT_EQ(unit_.committed.load(), 400);
    // Exactly 1 means that units were entered but never overlapped; two writers inside at once
    // would have left 2 or more.
    EXPECT_EQ(unit_.mostInside.load(), 1);
}

}  // namespace
