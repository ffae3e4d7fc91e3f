// Record accounting: every record and list handed out is counted until it
// comes back; a request that leaves one unreleased, frees one twice, frees
// one the services never handed out or frees one as the wrong kind is
// reported, and the memory of a bad free is left alone.
#include <functional>
#include <regex>
#include <string>
#include <thread>

#include "tests/test_services_support.h"

namespace zirk {
namespace services_test {
namespace {

// Exercises the counters and problem reports that the services keep for the records they hand out.
// A table pairs one way of getting each kind of record with its release function, and the first
// tests run the same sequence over every row; the later ones build single cases by hand. Each test
// opens a RequestScope before the calls it wants charged to that request, then reads Unreleased()
// and Problems() while the scope is alive. Alongside that, a baseline of the global count is taken
// in SetUp and compared in TearDown, so a test must give back whatever it takes, even a record it
// leaked on purpose.
class AccountingTest : public ServicesTest {
  protected:
    void SetUp() override {
        ServicesTest::SetUp();
        Load(kBaseScenario);
        // Read after Load, so whatever is out once the scenario is loaded belongs to the baseline;
        // tests compare with this number and not with zero.
        outstanding_ = services::OutstandingRecords();
    }
    void TearDown() override {
        // Compared before the base class tears down, while the services are still in the state the
        // test left.
        EXPECT_EQ(outstanding_, services::OutstandingRecords()) << "a test left records out";
        ServicesTest::TearDown();
    }

    int outstanding_ = 0;
};

// An empty array, not a default Json::Value: that would be null, and null does not compare equal
// to an empty array.
const Json::Value kNoProblems(Json::arrayValue);

// One kind of record: how to get one, and how to release it.
struct Kind {
    const char* name;
    // Yields null when the call fails, because each lambda's local starts as null; void* lets one
    // table hold every type.
    std::function<void*()> get;
    // Casts back to the type that get produced, so the two lambdas of a row must agree.
    std::function<void(void*)> release;
    const char* what;     // how the accounting names it
    const char* freeing;  // the operation that releases it
};

// The last two strings of a row are pasted into the expected messages, so they must match the
// services' wording exactly, including the volume count, which depends on the loaded scenario.
const Kind kKinds[] = {
    {"user",
     [] {
         ZIRKUSER* user = nullptr;
         ZIRKUserGet("alice", &user);
         return static_cast<void*>(user);
     },
     [](void* p) { ZIRKUserFree(static_cast<ZIRKUSER*>(p)); }, "user:alice", "ZIRKUserFree"},
    {"blank user",
     [] {
         ZIRKUSER* user = nullptr;
         // The casts turn -1 into the largest unsigned value for both numeric arguments.
         ZIRKUserAlloc(&user, "", static_cast<unsigned int>(-1), static_cast<unsigned int>(-1), "",
                       "", "", "");
         return static_cast<void*>(user);
     },
     [](void* p) { ZIRKUserFree(static_cast<ZIRKUSER*>(p)); }, "user:", "ZIRKUserFree"},
    {"group",
     [] {
         ZIRKGROUP* group = nullptr;
         ZIRKGroupGet("staff", &group);
         return static_cast<void*>(group);
     },
     [](void* p) { ZIRKGroupFree(static_cast<ZIRKGROUP*>(p)); }, "group:staff", "ZIRKGroupFree"},
    {"blank group",
     [] {
         ZIRKGROUP* group = nullptr;
         PTALIXSZLIST members = nullptr;
         ZIRKGroupAlloc(&group, "", static_cast<unsigned int>(-1), &members);
         return static_cast<void*>(group);
     },
     [](void* p) { ZIRKGroupFree(static_cast<ZIRKGROUP*>(p)); }, "group:", "ZIRKGroupFree"},
    {"share",
     [] {
         ZIRKSHARE* share = nullptr;
         ZIRKShareGet("photo", &share);
         return static_cast<void*>(share);
     },
     [](void* p) { ZIRKShareFree(static_cast<ZIRKSHARE*>(p)); }, "share:photo", "ZIRKShareFree"},
    {"volume list", [] { return static_cast<void*>(ZIRKMountVolInfoEnum(0, 0)); },
     [](void* p) { ZIRKMountVolInfoFree(static_cast<ZIRKVOLInfo*>(p)); }, "volume list (4 volumes)",
     "ZIRKMountVolInfoFree"},
    {"string list", [] { return static_cast<void*>(TALIXSzListAlloc(512)); },
     [](void* p) { TALIXSzListFree(static_cast<PTALIXSZLIST>(p)); }, "string list",
     "TALIXSzListFree"},
};

TEST_F(AccountingTest, ABalancedRequestHasNothingToReport) {
    for (const Kind& kind : kKinds) {
        SCOPED_TRACE(kind.name);
        services::RequestScope scope(false);
        void* record = kind.get();
        ASSERT_NE(nullptr, record);
        // Two counts are checked: the request's own, which starts at 0, and the global one, which
        // starts at the baseline.
        EXPECT_EQ(1, scope.Unreleased());
        EXPECT_EQ(outstanding_ + 1, services::OutstandingRecords());
        kind.release(record);
        EXPECT_EQ(0, scope.Unreleased());
        EXPECT_EQ(kNoProblems, scope.Problems());
    }
}

TEST_F(AccountingTest, ALeakIsReportedByName) {
    for (const Kind& kind : kKinds) {
        SCOPED_TRACE(kind.name);
        // Declared outside the inner block so that the pointer outlives the request and can be
        // released afterwards.
        void* record = nullptr;
        {
            services::RequestScope scope(false);
            record = kind.get();
            EXPECT_EQ(1, scope.Unreleased());
            // For the first row this builds ["unreleased: user:alice"]. Problems() is read before
            // the release, while the record is still out.
            EXPECT_EQ(R"(["unreleased: )" + std::string(kind.what) + R"("])",
                      Compact(scope.Problems()));
        }
        // Still out after the request, until someone releases it.
        EXPECT_EQ(outstanding_ + 1, services::OutstandingRecords());
        // Without this release the global count would stay one above the baseline and TearDown
        // would fail.
        kind.release(record);
        EXPECT_EQ(outstanding_, services::OutstandingRecords());
    }
}

TEST_F(AccountingTest, ADoubleFreeIsReportedAndNotCarriedOut) {
    for (const Kind& kind : kKinds) {
        SCOPED_TRACE(kind.name);
        services::RequestScope scope(false);
        void* record = kind.get();
        kind.release(record);
        kind.release(record);  // under the sanitizers this would be a double free
        EXPECT_EQ(0, scope.Unreleased());
        // For the first row: ["ZIRKUserFree: double free of user:alice"]. The label is expected
        // after the record has gone back, so it has to outlast the first release.
        EXPECT_EQ(R"([")" + std::string(kind.freeing) + ": double free of " + kind.what + R"("])",
                  Compact(scope.Problems()));
    }
}

TEST_F(AccountingTest, AForeignPointerIsReportedAndLeftAlone) {
    // Local arrays and structs, none of them from an allocator: passing one on to a real free
    // would be undefined behaviour.
    char name[] = "mallory";
    char description[] = "not ours";
    ZIRKUSER user{name, 1};
    ZIRKGROUP group{name, 2};
    ZIRKSHARE share{name, description};
    ZIRKVOLInfo volume{};
    TALIXSZLIST list{0, 0, nullptr};
    const struct {
        const char* op;
        std::function<void()> release;
    } kFrees[] = {
        {"ZIRKUserFree", [&] { ZIRKUserFree(&user); }},
        {"ZIRKGroupFree", [&] { ZIRKGroupFree(&group); }},
        {"ZIRKShareFree", [&] { ZIRKShareFree(&share); }},
        {"ZIRKMountVolInfoFree", [&] { ZIRKMountVolInfoFree(&volume); }},
        {"TALIXSzListFree", [&] { TALIXSzListFree(&list); }},
    };
    for (const auto& f : kFrees) {
        SCOPED_TRACE(f.op);
        services::RequestScope scope(false);
        f.release();
        const Json::Value problems = scope.Problems();
        ASSERT_EQ(1u, problems.size());
        // The address differs from run to run, so the message is matched by pattern; regex_match
        // requires the whole string to fit, not just a part.
        EXPECT_TRUE(std::regex_match(
            problems[0].asString(),
            std::regex(std::string(f.op) + ": 0x[0-9a-f]+ was not handed out by the services")))
            << problems[0].asString();
    }
    EXPECT_STREQ("mallory", user.szName);
    EXPECT_STREQ("not ours", share.szDescription);
}

// A volume found in the list lies inside it and is not released by itself.
TEST_F(AccountingTest, AVolumeInsideTheListIsNotARecordOfItsOwn) {
    services::RequestScope scope(false);
    // Declared after scope and therefore destroyed before it, while the request is still open.
    VolumesPtr volumes(ZIRKMountVolInfoEnum(0, 0));
    ZIRKVOLInfo* volume2 = FindVolume(volumes.get(), "/volume2");
    ASSERT_NE(nullptr, volume2);
    ZIRKMountVolInfoFree(volume2);
    EXPECT_EQ(1, scope.Unreleased());
    const Json::Value problems = scope.Problems();
    // The refused free comes first and the list still held comes last, so unreleased records
    // follow the problems recorded along the way.
    ASSERT_EQ(2u, problems.size()) << Compact(problems);
    EXPECT_NE(std::string::npos, problems[0].asString().find("was not handed out"));
    EXPECT_EQ("unreleased: volume list (4 volumes)", problems[1].asString());
    EXPECT_STREQ("/volume2", volume2->szMountPath) << "the list is intact";
}

TEST_F(AccountingTest, AFreeOfTheWrongKindIsReportedAndTheRecordStaysOut) {
    services::RequestScope scope(false);
    ZIRKSHARE* share = nullptr;
    ASSERT_EQ(0, ZIRKShareGet("photo", &share));
    ZIRKUserFree(reinterpret_cast<ZIRKUSER*>(share));
    TALIXSzListFree(reinterpret_cast<PTALIXSZLIST>(share));
    // Neither refused call lowers the count, so the matching function can still release the share
    // below.
    EXPECT_EQ(1, scope.Unreleased());
    EXPECT_STREQ("photo", share->szName);
    ZIRKShareFree(share);
    EXPECT_EQ(0, scope.Unreleased());
    // Read after the proper release: no "unreleased" entry remains, but the two earlier reports
    // stay, in call order.
    EXPECT_EQ(R"(["ZIRKUserFree: share:photo is a share record, not a user record",)"
              R"("TALIXSzListFree: share:photo is a share record, not a string list"])",
              Compact(scope.Problems()));
}

// The share slot is released by the next lookup; a slot holding something
// the services never handed out is reported and emptied.
TEST_F(AccountingTest, AShareSlotIsCheckedBeforeItIsReused) {
    services::RequestScope scope(false);
    char name[] = "photo";
    ZIRKSHARE foreign{name, name};
    ZIRKSHARE* slot = &foreign;
    // The foreign pointer does not make the lookup fail: it still returns 0 and puts a new record
    // in the slot.
    ASSERT_EQ(0, ZIRKShareGet("music", &slot));
    EXPECT_NE(&foreign, slot);
    ZIRKShareFree(slot);  // and the slot keeps the stale pointer
    // The lookup fails with a negative result, yet the slot is still checked and set to null, so
    // the stale pointer cannot be used again.
    EXPECT_LT(ZIRKShareGet("nosuch", &slot), 0);
    EXPECT_EQ(nullptr, slot);
    const Json::Value problems = scope.Problems();
    ASSERT_EQ(2u, problems.size()) << Compact(problems);
    EXPECT_NE(std::string::npos, problems[0].asString().find("ZIRKShareGet: 0x"));
    EXPECT_NE(std::string::npos, problems[0].asString().find("was not handed out"));
    // The report names the lookup, not ZIRKShareFree, since it was the lookup that tried to
    // release the slot's record a second time.
    EXPECT_EQ("ZIRKShareGet: double free of share:music", problems[1].asString());
    EXPECT_EQ(0, scope.Unreleased());
}

// A string list that a share enumeration replaced went back with it; the
// new one is the request's to release.
TEST_F(AccountingTest, AReplacedListIsAccountedForByTheServices) {
    services::RequestScope scope(false);
    PTALIXSZLIST list = TALIXSzListAlloc(1);
    PTALIXSZLIST old = list;
    ASSERT_EQ(0, ZIRKShareEnumByMntPathAndEnumType(&list, "/volume2", ZIRK_SHARE_ENUM_ALL));
    // Stops the test if the list was not replaced, since the checks below would then prove nothing
    // about replacement.
    ASSERT_NE(old, list);
    // Two lists were handed out and one went back inside the enumeration, which leaves 1.
    EXPECT_EQ(1, scope.Unreleased());
    TALIXSzListFree(list);
    EXPECT_EQ(0, scope.Unreleased());
    EXPECT_EQ(kNoProblems, scope.Problems());
    // Releasing the replaced list as well is a double free.
    TALIXSzListFree(old);
    EXPECT_EQ(R"(["TALIXSzListFree: double free of string list"])", Compact(scope.Problems()));
}

TEST_F(AccountingTest, AReleaseOnAnotherThreadCountsForTheRequest) {
    services::RequestScope scope(false);
    ZIRKUSER* user = nullptr;
    ASSERT_EQ(0, ZIRKUserGet("alice", &user));
    // The pointer is captured by value and the thread is joined before the checks, so the release
    // is complete when they run. That thread opens no scope of its own.
    std::thread([user] { ZIRKUserFree(user); }).join();
    EXPECT_EQ(0, scope.Unreleased());
    EXPECT_EQ(kNoProblems, scope.Problems());
}

TEST_F(AccountingTest, ProblemsOutsideARequestAreKeptApart) {
    // Entries from earlier in the process may already be here, so the test looks only at what is
    // added after this point.
    const Json::Value::ArrayIndex before = services::UnscopedProblems().size();
    PTALIXSZLIST list = TALIXSzListAlloc(2);
    TALIXSzListFree(list);
    {
        services::RequestScope scope(false);
        // The second free of the same list, made inside a request, is charged to that request and
        // must not show up in the unscoped problems.
        TALIXSzListFree(list);
        EXPECT_EQ(1u, scope.Problems().size());
    }
    TALIXSzListFree(list);
    const Json::Value problems = services::UnscopedProblems();
    // Of the three frees the first was proper and the second went to the scope, so only the third
    // adds an entry; with before at 0, the size is 1 and the entry is at index 0.
    ASSERT_EQ(before + 1, problems.size());
    EXPECT_EQ("TALIXSzListFree: double free of string list", problems[before].asString());
}

TEST_F(AccountingTest, ARequestCountsOnlyWhatItWasHanded) {
    ZIRKUSER* before = nullptr;
    ASSERT_EQ(0, ZIRKUserGet("alice", &before));
    {
        services::RequestScope scope(false);
        EXPECT_EQ(0, scope.Unreleased());
        ZIRKUserFree(before);  // handed out before the request: no problem
        // The count stays at 0 and does not drop to -1, because this record was never added to the
        // request's count.
        EXPECT_EQ(0, scope.Unreleased());
        EXPECT_EQ(kNoProblems, scope.Problems());
    }
}

}  // namespace
}  // namespace services_test
}  // namespace zirk
