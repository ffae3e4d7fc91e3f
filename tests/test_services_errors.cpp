// The error state of the services stand-in: per thread, set by every
// failing operation with the services' own file and line, and by
// TALIXErrSetEx.
#include <cstring>
#include <string>
#include <thread>

#include "tests/test_services_support.h"

namespace zirk {
namespace services_test {
namespace {

// Checks the error state by taking snapshots of it. Current() copies the code, file and line from
// three separate getters into an ErrorState, so later calls cannot alter what a test compares. The
// tests take such snapshots around a success, on a second thread and after TALIXErrSetEx. The
// fixture loads kBaseScenario, which makes a lookup of "alice" succeed and one of "nobody" fail on
// demand.
struct ErrorState {
    int code;
    std::string file;
    int line;
};

ErrorState Current() {
    // Building a std::string from a null pointer is undefined, so null gets a text of its own.
    // That also keeps it apart from the empty file name which some tests expect.
    const char* file = TALIXErrorGetFile();
    return ErrorState{TALIXErrGet(), file ? file : "<null>", TALIXErrorGetLine()};
}

class ErrorsTest : public ServicesTest {
  protected:
    void SetUp() override {
        ServicesTest::SetUp();
        Load(kBaseScenario);
    }
};

TEST_F(ErrorsTest, AFailureRecordsItsCodeAndTheServicesOwnPlace) {
    // Resets the state, so the values seen next come from the lookup and not from set-up.
    TALIXErrSetEx(0, "", 0);
    ZIRKUSER* user = nullptr;
    ASSERT_LT(ZIRKUserGet("nobody", &user), 0);
    const ErrorState notFound = Current();
    EXPECT_EQ(services::kErrNotFound, notFound.code);
    // A file of the services, by its base name, and a line in it.
    EXPECT_NE(std::string::npos, notFound.file.find(".cpp")) << notFound.file;
    EXPECT_EQ(std::string::npos, notFound.file.find('/')) << notFound.file;
    EXPECT_GT(notFound.line, 0);

    ASSERT_LT(ZIRKUserGet(nullptr, &user), 0);
    const ErrorState badArgument = Current();
    EXPECT_EQ(services::kErrBadArgument, badArgument.code);
    // Both failures arise in the same source file, so the line is what tells them apart.
    EXPECT_EQ(notFound.file, badArgument.file);
    EXPECT_NE(notFound.line, badArgument.line) << "each failure names its own statement";
}

// A success does not reset the state. A caller must therefore look at the return value first and
// read the error just after a failure.
TEST_F(ErrorsTest, ASuccessLeavesTheLastFailureInPlace) {
    ZIRKUSER* user = nullptr;
    ASSERT_LT(ZIRKUserGet("nobody", &user), 0);
    const ErrorState failed = Current();
    ASSERT_EQ(0, ZIRKUserGet("alice", &user));
    ZIRKUserFree(user);
    const ErrorState after = Current();
    EXPECT_EQ(failed.code, after.code);
    EXPECT_EQ(failed.file, after.file);
    EXPECT_EQ(failed.line, after.line);
}

TEST_F(ErrorsTest, SetExSetsAllThreeAndKeepsItsOwnCopyOfTheFile) {
    char file[16];
    snprintf(file, sizeof file, "quota");
    TALIXErrSetEx(0xD00, file, 321);
    // Overwrites the buffer that was passed in. Had the pointer been kept, the file would now read
    // "changed" instead of "quota".
    snprintf(file, sizeof file, "changed");
    const ErrorState state = Current();
    EXPECT_EQ(0xD00, state.code);
    EXPECT_EQ("quota", state.file);
    EXPECT_EQ(321, state.line);

    // A null file is stored as an empty string, and a negative line is kept as it is.
    TALIXErrSetEx(7, nullptr, -4);
    const ErrorState nullFile = Current();
    EXPECT_EQ(7, nullFile.code);
    EXPECT_EQ("", nullFile.file);
    EXPECT_EQ(-4, nullFile.line);
}

// The limit itself is not pinned: the stored name has to be a non-empty beginning of the 1000
// characters, and shorter than them.
TEST_F(ErrorsTest, SetExTruncatesAVeryLongFileName) {
    const std::string longName(1000, 'f');
    TALIXErrSetEx(1, longName.c_str(), 1);
    const std::string file = TALIXErrorGetFile();
    EXPECT_FALSE(file.empty());
    EXPECT_LT(file.size(), longName.size());
    EXPECT_EQ(longName.substr(0, file.size()), file);
}

TEST_F(ErrorsTest, EachThreadHasItsOwnState) {
    TALIXErrSetEx(0xD00, "main", 1);
    ErrorState fresh{};
    ErrorState other{};
    // The first snapshot comes before the thread's first services call and so shows the initial
    // state: 0, "" and 0. Joining at once makes it correct to read both locals afterwards without
    // a lock.
    std::thread([&] {
        fresh = Current();
        ZIRKGROUP* group = nullptr;
        ZIRKGroupGet("nosuch", &group);
        other = Current();
    }).join();
    EXPECT_EQ(0, fresh.code);
    EXPECT_EQ("", fresh.file);
    EXPECT_EQ(0, fresh.line);
    EXPECT_EQ(services::kErrNotFound, other.code);
    const ErrorState mine = Current();
    EXPECT_EQ(0xD00, mine.code);
    EXPECT_EQ("main", mine.file);
    EXPECT_EQ(1, mine.line);
}

// The error state outlives the thread's last call and the store.
TEST_F(ErrorsTest, StateStaysAfterTheStoreCloses) {
    ZIRKUSER* user = nullptr;
    ASSERT_LT(ZIRKUserGet("nobody", &user), 0);
    services::CloseStore();
    EXPECT_EQ(services::kErrNotFound, TALIXErrGet());
    // A new failure still replaces the old code. alice exists in the scenario, so kErrNoStore can
    // come just from the closed store.
    ASSERT_LT(ZIRKUserGet("alice", &user), 0);
    EXPECT_EQ(services::kErrNoStore, TALIXErrGet());
}

}  // namespace
}  // namespace services_test
}  // namespace zirk
