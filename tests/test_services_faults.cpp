// Faults on demand: by operation, by its leading arguments, by ordinal among
// the matching calls or among all calls of a request; what the failing call
// returns and reports; the effects "null" and "no_record"; and fault lists
// that are refused.
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/test_services_support.h"

namespace zirk {
namespace services_test {
namespace {

// Checks that faults installed as JSON make the chosen service calls fail, and that the other
// calls go through. Faults installs a list; Probe turns a short string such as "share:photo" into
// one call and Probes runs several in order, so the tests can compare a vector of results with the
// expected one. Records obtained on the way are parked in kept_, because a release is itself a
// service call and would shift the ordinals being tested. Where ordinals matter, a RequestScope
// opened after Faults starts a fresh count, and kept_ is cleared before that scope ends. The last
// table holds fault lists that must be refused with an exact message while the list in force
// stays.
class FaultsTest : public ServicesTest {
  protected:
    // The base setup runs first because Load needs the services it prepares. Loading a scenario
    // without faults also drops faults left by an earlier one.
    void SetUp() override {
        ServicesTest::SetUp();
        Load(kBaseScenario);
    }
    // The parked records are released while the services are still set up. Left to the member
    // destructors, the releases would run after the base class had torn everything down.
    void TearDown() override {
        kept_.clear();
        ServicesTest::TearDown();
    }

    // One services call per probe; records are kept until the end of the
    // test so that releasing them adds no call. The result: the int the call
    // returned, or for a pointer 1 (non-null) and 0 (null).
    int Probe(const std::string& what) {
        // The text before the first colon picks the call and the rest is its argument: "gid:staff"
        // gives "gid" and "staff", and "volumes:" gives an empty name that its branch ignores.
        const std::string kind = what.substr(0, what.find(':'));
        const std::string name = what.substr(what.find(':') + 1);
        if (kind == "user") {
            ZIRKUSER* user = nullptr;
            // The slot starts as null, so a lookup that fails or finds no record leaves nothing
            // for Keep to hold.
            const int rc = ZIRKUserGet(name.c_str(), &user);
            Keep(user, ZIRKUserFree);
            return rc;
        }
        if (kind == "group") {
            ZIRKGROUP* group = nullptr;
            const int rc = ZIRKGroupGet(name.c_str(), &group);
            Keep(group, ZIRKGroupFree);
            return rc;
        }
        if (kind == "share") {
            ZIRKSHARE* share = nullptr;
            const int rc = ZIRKShareGet(name.c_str(), &share);
            Keep(share, ZIRKShareFree);
            return rc;
        }
        if (kind == "gid") {
            unsigned int gid = 0;
            // The gid is a plain number, so there is no record to keep.
            return ZIRKGroupGetGID(name.c_str(), &gid);
        }
        if (kind == "list") {
            // The name is read as a capacity: "list:4" asks for 4, which a fault with "args": [4]
            // matches. Text that is not a number makes std::stoi throw.
            PTALIXSZLIST list = TALIXSzListAlloc(std::stoi(name));
            Keep(list, TALIXSzListFree);
            // The comparison turns into 1 or 0, so a failed allocation reads as 0, the same number
            // that means success for the lookups above.
            return list != nullptr;
        }
        if (kind == "volumes") {
            // Only the head of the chain is kept; ZIRKMountVolInfoFree gets that pointer back.
            ZIRKVOLInfo* volumes = ZIRKMountVolInfoEnum(0, 0);
            Keep(volumes, ZIRKMountVolInfoFree);
            return volumes != nullptr;
        }
        // ADD_FAILURE marks the test as failed but lets it go on, so a value must still be
        // returned. 99 is in none of the expected results, so the comparison fails as well.
        ADD_FAILURE() << "no probe " << what;
        return 99;
    }

    // Calls run strictly in the order given. In a fresh request the entry at index i is therefore
    // call number i + 1, which the "call" faults in the tables rely on.
    std::vector<int> Probes(const std::vector<std::string>& calls) {
        std::vector<int> results;
        for (const std::string& call : calls) {
            results.push_back(Probe(call));
        }
        return results;
    }

    // Takes over the record until kept_ is cleared. Releasing at once would spoil the ordinals:
    // with {"call": 2} and the probes "user:alice", "group:staff", freeing alice would be call 2
    // and take the fault meant for the group lookup.
    template <class T>
    void Keep(T* record, void (*release)(T*)) {
        // A null record gets no entry, so clearing kept_ makes no release call for a lookup that
        // gave nothing.
        if (record) {
            kept_.emplace_back([record, release] { release(record); });
        }
    }

    // Runs its release function once, when it is destroyed. The move constructor rules out
    // copying, so two objects cannot release the same record.
    struct Released {
        std::function<void()> release;
        explicit Released(std::function<void()> r) : release(std::move(r)) {}
        ~Released() { release(); }
        // Being noexcept lets the vector move its elements when it grows. The moves must not
        // trigger the release, since that would add a service call in the middle of the probes.
        Released(Released&& other) noexcept : release(std::move(other.release)) {
            // The destructor of the source still runs and calls its function. A moved-from
            // std::function has no specified content: it might release the record a second time,
            // or be empty and throw out of a destructor. A function that does nothing avoids both.
            other.release = [] {};
        }
    };
    // Clear it inside the request that obtained the records if their releases are to count there;
    // what is left goes in TearDown.
    std::vector<Released> kept_;
};

// One row of the table of fault forms. calls and results go together by position and must have the
// same length.
struct FormCase {
    const char* name;
    // JSON text of the whole fault list, passed to Faults.
    const char* faults;
    // Probe strings, made in this order within one request.
    std::vector<std::string> calls;
    // What Probe returns for the call at the same position: 0 is success for an int operation but
    // null for a pointer one.
    std::vector<int> results;
};

// clang-format off
const FormCase kForms[] = {
    {"every call of the operation",
     R"([{"op": "ZIRKShareGet"}])",
     {"share:photo", "share:music", "user:alice", "share:photo"},
     {-1, -1, 0, -1}},
    {"only calls with the leading arguments",
     R"([{"op": "ZIRKShareGet", "args": ["photo"]}])",
     {"share:photo", "share:music", "share:photo", "share:archive"},
     {-1, 0, -1, 0}},
    {"nth counts the matching calls only",
     R"([{"op": "ZIRKShareGet", "args": ["photo"], "nth": [2]}])",
     {"share:photo", "share:music", "share:photo", "share:photo"},
     {0, 0, -1, 0}},
    {"nth as one number",
     R"([{"op": "ZIRKShareGet", "nth": 2}])",
     {"share:photo", "user:alice", "share:music", "share:photo"},
     {0, 0, -1, 0}},
    {"several ordinals",
     R"([{"op": "ZIRKUserGet", "nth": [1, 3]}])",
     {"user:alice", "user:alice", "user:bob", "user:bob"},
     {-1, 0, -1, 0}},
    {"an ordinal never reached",
     R"([{"op": "ZIRKUserGet", "nth": [9]}])",
     {"user:alice", "user:bob"},
     {0, 0}},
    {"the k-th call of the request, whatever it is",
     R"([{"call": 2}])",
     {"user:alice", "group:staff", "share:photo"},
     {0, -1, 0}},
    {"several calls of the request",
     R"([{"call": [1, 3]}])",
     {"share:photo", "user:alice", "gid:staff", "group:dev"},
     {-1, 0, -1, 0}},
    {"a result of its own",
     R"([{"op": "ZIRKGroupGetGID", "result": -7}])",
     {"gid:staff", "gid:dev"},
     {-7, -7}},
    {"arguments of another operation do not match",
     R"([{"op": "ZIRKUserGet", "args": ["photo"]}])",
     {"share:photo", "user:alice"},
     {0, 0}},
    {"a pointer result fails as null",
     R"([{"op": "TALIXSzListAlloc", "args": [4]}])",
     {"list:512", "list:4"},
     {1, 0}},
    {"the first fault that fires decides",
     R"([{"op": "ZIRKUserGet", "args": ["bob"], "result": -2}, {"op": "ZIRKUserGet", "result": -3}])",
     {"user:bob", "user:alice"},
     {-2, -3}},
    {"no fault: every call succeeds",
     R"([])",
     {"user:alice", "share:photo", "volumes:", "list:1"},
     {0, 0, 1, 1}},
};
// clang-format on

TEST_F(FaultsTest, EachFormFiresWhereItShouldAndNowhereElse) {
    for (const FormCase& c : kForms) {
        SCOPED_TRACE(c.name);
        // Installing a list replaces the one before, so no fault of the previous row is left.
        Faults(c.faults);
        // A new scope for every row starts the ordinals at 1 again. Without it, a row with "nth":
        // [2] would depend on how many calls the earlier rows made.
        services::RequestScope scope(false);
        // Take "nth": [2] on photo: the first photo is match 1 and passes, music is not counted,
        // the second photo is match 2 and gives -1, and the third is match 3 and passes. Comparing
        // whole vectors also catches a fault that fires on the wrong call.
        EXPECT_EQ(c.results, Probes(c.calls));
        // Done while the scope is open, so the records are released in the request that obtained
        // them and no release comes between two probes.
        kept_.clear();
    }
}

// Ordinals count within a request; each new request starts again.
TEST_F(FaultsTest, OrdinalsStartAgainWithEachRequest) {
    // The two faults use different counters: "nth" counts the ZIRKUserGet calls, "call" counts
    // every call of the request.
    Faults(R"([{"op": "ZIRKUserGet", "nth": [2]}, {"call": 3}])");
    for (int request = 0; request < 3; ++request) {
        SCOPED_TRACE(request);
        services::RequestScope scope(false);
        // The second user lookup is match 2 and fails, the share lookup is call 3 and fails, and
        // the last lookup is match 3 and call 4, so neither fault takes it. If counts carried
        // over, the second round would begin at match 4 and nothing in it would fail.
        EXPECT_EQ((std::vector<int>{0, -1, -1, 0}),
                  Probes({"user:alice", "user:alice", "share:photo", "user:alice"}));
        kept_.clear();
    }
}

// Outside any request, calls are counted across the whole process.
TEST_F(FaultsTest, OutsideARequestOrdinalsCountEveryCall) {
    Faults(R"([{"op": "ZIRKUserGet", "nth": [2, 4]}])");
    // These are outside matches 1, 2 and 3, so just the second fails.
    EXPECT_EQ((std::vector<int>{0, -1, 0}), Probes({"user:alice", "user:alice", "user:bob"}));
    {
        // A request counts for itself and leaves the outside count alone.
        services::RequestScope scope(false);
        // Inside the request the count starts at 1, so the second lookup hits ordinal 2 although
        // the outside count is already past it.
        EXPECT_EQ((std::vector<int>{0, -1}), Probes({"user:alice", "user:alice"}));
    }
    // The outside count goes on at 4, which fails, and then 5. Had the two lookups of the request
    // been added to it, these would be 6 and 7 and both would succeed.
    EXPECT_EQ((std::vector<int>{-1, 0}), Probes({"user:alice", "user:alice"}));
}

// Four threads make 25 calls each, 100 in all, so the 50th call exists once however the threads
// interleave. With a count per thread no thread would get past 25 and nothing would fail.
TEST_F(FaultsTest, OutsideARequestThreadsShareOneCount) {
    Faults(R"([{"op": "ZIRKGroupGetGID", "nth": [50]}])");
    // One slot per thread, sized before any thread starts: no two threads write to the same
    // element, and the storage does not move under them.
    std::vector<int> failures(4, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // t is captured by value because the loop changes it while the thread may not have started
        // yet.
        threads.emplace_back([&failures, t] {
            for (int i = 0; i < 25; ++i) {
                unsigned int gid = 0;
                if (ZIRKGroupGetGID("staff", &gid) < 0) {
                    ++failures[static_cast<size_t>(t)];
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        // All threads must have ended before the counters are read below.
        thread.join();
    }
    // The sum is checked because which thread makes call 50 is not fixed.
    EXPECT_EQ(1, failures[0] + failures[1] + failures[2] + failures[3]);
}

TEST_F(FaultsTest, TheFailingCallReportsTheErrorCode) {
    Faults(R"([{"op": "ZIRKUserGet", "args": ["alice"], "error": 3586},
               {"op": "ZIRKUserGet", "args": ["bob"]}])");
    ZIRKUSER* user = nullptr;
    // The failure gives no "result", so the test asks just for a negative value; the error code is
    // set apart from it.
    ASSERT_LT(ZIRKUserGet("alice", &user), 0);
    EXPECT_EQ(nullptr, user);
    EXPECT_EQ(3586, TALIXErrGet());
    // The report also carries a source line, as an error set through the usual call does.
    EXPECT_GT(TALIXErrorGetLine(), 0);
    ASSERT_LT(ZIRKUserGet("bob", &user), 0);
    EXPECT_EQ(services::kErrInjected, TALIXErrGet()) << "the code when none is given";
}

// A quota read given a positive result returns it and fills nothing; the
// caller must not take it for a success.
TEST_F(FaultsTest, QuotaReadsCanReturnAPositiveResult) {
    Faults(R"([{"op": "ZIRKQuotaUsrQuotaGet", "result": 1},
               {"op": "ZIRKQuotaGrpQuotaGet", "result": 2}])");
    VolumesPtr volumes(ZIRKMountVolInfoEnum(0, 0));
    // The result points into the list owned by volumes, so it must not be used after volumes is
    // gone.
    ZIRKVOLInfo* volume1 = FindVolume(volumes.get(), "/volume1");
    ZIRK_QUOTA quota{};
    unsigned long long limit = 0;
    EXPECT_EQ(1, ZIRKQuotaUsrQuotaGet(volume1, 1026, quota, &limit));
    // In the base scenario this user has a limit of 1024 MB and 524288000 bytes in use on
    // /volume1. The zeros therefore show that the read was skipped, not that there was nothing to
    // read.
    EXPECT_EQ(0.0f, quota.limitMB);
    EXPECT_EQ(0u, quota.usedBytes);
    EXPECT_EQ(0u, limit);
    // Group 100 has a limit of 500 here, so a read that ran would have changed the 0.
    EXPECT_EQ(2, ZIRKQuotaGrpQuotaGet(volume1, 100u, limit));
    EXPECT_EQ(0u, limit);
    // The overload for a list of ids goes by the same operation name, so one fault covers both.
    EXPECT_EQ(2, ZIRKQuotaGrpQuotaGet(volume1, std::list<unsigned int>{100}, limit));
    EXPECT_EQ(0u, limit);
}

// Volumes match by mount path, shares by "share:NAME", numbers by value.
TEST_F(FaultsTest, ArgumentsMatchAsTheTraceShowsThem) {
    // The arguments listed are a prefix: the first fault needs both volume and uid to match, while
    // the second names the share alone and takes any gid and any value.
    Faults(R"([{"op": "ZIRKQuotaUsrQuotaSet", "args": ["/volume1", 1026]},
               {"op": "ZIRKQuotaGrpQuotaSet", "args": ["share:photo"]}])");
    VolumesPtr volumes(ZIRKMountVolInfoEnum(0, 0));
    ZIRKVOLInfo* volume1 = FindVolume(volumes.get(), "/volume1");
    ZIRKVOLInfo* volume2 = FindVolume(volumes.get(), "/volume2");
    ZIRKSHARE* photo = nullptr;
    ZIRKSHARE* music = nullptr;
    ASSERT_EQ(0, ZIRKShareGet("photo", &photo));
    ASSERT_EQ(0, ZIRKShareGet("music", &music));
    // Ownership is taken after the lookups because those write through the address of a raw
    // pointer.
    SharePtr photoOwner(photo);
    SharePtr musicOwner(music);

    // Taken after the lookups and before the writes, so that a difference could come only from the
    // two failing writes.
    const Json::Value before = services::ExportScenario();
    EXPECT_LT(ZIRKQuotaUsrQuotaSet(volume1, 1026, 5), 0);
    EXPECT_LT(ZIRKQuotaGrpQuotaSet(photo, 100, 5), 0);
    EXPECT_EQ(before, services::ExportScenario()) << "a write that failed changed nothing";

    // Each of these calls differs from a fault in one argument: first the uid, then the volume,
    // then the share, and last a volume where the fault names a share.
    EXPECT_EQ(0, ZIRKQuotaUsrQuotaSet(volume1, 1027, 5));
    EXPECT_EQ(0, ZIRKQuotaUsrQuotaSet(volume2, 1026, 5));
    EXPECT_EQ(0, ZIRKQuotaGrpQuotaSet(music, 100, 5));
    EXPECT_EQ(0, ZIRKQuotaGrpQuotaSet(volume1, 100, 5));
}

TEST_F(FaultsTest, NumbersMatchWhateverTheirJsonType) {
    // This operation returns a float, so a fractional "result" is accepted. For ZIRKUserGet, which
    // returns an int, 1.5 is refused in the table further down.
    Faults(R"([{"op": "ZIRKUnitTrans", "args": [3, 4096], "result": 12.5}])");
    // The fault holds the JSON integers 3 and 4096, and the call passes an int and a float. They
    // match because their values are equal.
    EXPECT_EQ(12.5f, ZIRKUnitTrans(3, 4096.0f));
    // 1/256 times 1024 times 1024 is 4096, so this result equals the argument named in the fault.
    // The call still goes through: faults match on what goes in, not on what comes out.
    EXPECT_EQ(4096.0f, ZIRKUnitTrans(3, 1.0f / 256.0f));
    EXPECT_EQ(1.0f, ZIRKUnitTrans(2, 1024.0f));
}

TEST_F(FaultsTest, NullEffectGivesNullPointersWithoutAnError) {
    // The raw string needs a delimiter of its own: the text contains a closing parenthesis
    // followed by a quote, in "list(2)", which would end a plain raw string there.
    Faults(R"json([{"op": "ZIRKMountVolInfoEnum", "effect": "null"},
                   {"op": "TALIXSzListGet", "args": ["list(2)", 1], "effect": "null"},
                   {"op": "TALIXSzListAlloc", "args": [7], "effect": "null", "error": 77}])json");
    // Sets the error to 0 first, so that the check after the next call can tell whether that call
    // reported one.
    TALIXErrSetEx(0, "", 0);
    EXPECT_EQ(nullptr, ZIRKMountVolInfoEnum(0, 0));
    EXPECT_EQ(0, TALIXErrGet()) << "no volumes is not a failure";
    // 512 is not the 7 of the third fault, so this allocation succeeds.
    PTALIXSZLIST list = TALIXSzListAlloc(512);
    // The enumeration puts two entries in the list. That is what "list(2)" matches: the number of
    // entries, not the capacity of 512.
    ASSERT_EQ(0, ZIRKShareEnumByMntPathAndEnumType(&list, "/volume2", ZIRK_SHARE_ENUM_ALL));
    ListPtr owner(list);
    // Index 0 differs from the 1 in the fault, so the same list still gives its first entry.
    EXPECT_STREQ("music", TALIXSzListGet(list, 0));
    EXPECT_EQ(nullptr, TALIXSzListGet(list, 1));
    // The effect is the same null as before, but this fault also names an error, which is then
    // reported.
    EXPECT_EQ(nullptr, TALIXSzListAlloc(7));
    EXPECT_EQ(77, TALIXErrGet()) << "unless an error is given";
}

TEST_F(FaultsTest, NoRecordEffectReportsSuccessWithAnEmptySlot) {
    Faults(R"([{"op": "ZIRKUserGet", "effect": "no_record"},
               {"op": "ZIRKGroupGet", "effect": "no_record"},
               {"op": "ZIRKShareGet", "args": ["music"], "effect": "no_record"}])");
    services::RequestScope scope(false);
    ZIRKUSER* user = nullptr;
    // A caller that checks the return value alone would go on to use a null pointer; this effect
    // exists to show that case.
    EXPECT_EQ(0, ZIRKUserGet("alice", &user));
    EXPECT_EQ(nullptr, user);
    ZIRKGROUP* group = nullptr;
    EXPECT_EQ(0, ZIRKGroupGet("staff", &group));
    EXPECT_EQ(nullptr, group);
    // The share slot is released first, as on any lookup.
    ZIRKSHARE* share = nullptr;
    // The third fault names music, so photo is really found and fills the slot.
    ASSERT_EQ(0, ZIRKShareGet("photo", &share));
    ASSERT_NE(nullptr, share);
    // The slot goes in holding photo. The lookup releases that record and then stores null, since
    // its own effect supplies no record.
    EXPECT_EQ(0, ZIRKShareGet("music", &share));
    EXPECT_EQ(nullptr, share);
    // The test itself released nothing, so 0 proves that the second lookup gave the photo record
    // back.
    EXPECT_EQ(0, scope.Unreleased());
    EXPECT_EQ(Json::Value(Json::arrayValue), scope.Problems());
}

TEST_F(FaultsTest, AFailingShareLookupStillReleasesTheSlot) {
    Faults(R"([{"op": "ZIRKShareGet", "args": ["music"]}])");
    services::RequestScope scope(false);
    ZIRKSHARE* share = nullptr;
    ASSERT_EQ(0, ZIRKShareGet("photo", &share));
    // The fault stops the lookup but not the release that comes before it: photo is given back and
    // the slot is null, so the caller holds no stale pointer after the failure.
    EXPECT_LT(ZIRKShareGet("music", &share), 0);
    EXPECT_EQ(nullptr, share);
    EXPECT_EQ(0, scope.Unreleased());
}

// A release that is made to fail keeps the record: the accounting shows it.
TEST_F(FaultsTest, AFailingReleaseKeepsTheRecord) {
    Faults(R"([{"op": "ZIRKUserFree", "nth": 1}])");
    services::RequestScope scope(false);
    ZIRKUSER* user = nullptr;
    ASSERT_EQ(0, ZIRKUserGet("alice", &user));
    // This is match 1 and fails, so the record stays allocated and the pointer may be passed in
    // again.
    ZIRKUserFree(user);
    EXPECT_EQ(1, scope.Unreleased());
    // This is match 2, which the fault does not name, and it releases the record.
    ZIRKUserFree(user);
    EXPECT_EQ(0, scope.Unreleased());
    // Two frees of one pointer are no problem for the accounting here, as the first did not take
    // effect.
    EXPECT_EQ(Json::Value(Json::arrayValue), scope.Problems());
}

// What a failing call returns depends on its type: an empty string from ToUIVolumeStr, null from
// the calls that return pointers, and a negative number or the given "result" from those that
// return an int.
TEST_F(FaultsTest, AnyOperationCanFail) {
    Faults(R"([{"op": "ZIRK::PVX::STORAGE_WEBUTILS::Volume::ToUIVolumeStr"},
               {"op": "ZIRKLogSet1", "error": 5},
               {"op": "TALIXErrorGetFile"},
               {"op": "TALIXErrorGetLine", "result": -9},
               {"op": "ZIRKShareEnumByMntPathAndEnumType", "args": [null, "/volume2"], "error": 42},
               {"op": "ZIRKMountVolInfoSearch", "result": 0},
               {"op": "ZIRKUserAlloc", "args": [null, "x"]},
               {"op": "ZIRKGroupAlloc"}])");
    EXPECT_EQ("",
              ZIRK::PVX::STORAGE_WEBUTILS::Volume::ToUIVolumeStr(1, ZIRK_VOL_LOCATION_INTERNAL));
    // Remembered so that the failing log call can be shown to have added no event.
    const long long lastEvent = services::LastEventId();
    EXPECT_LT(ZIRKLogSet1(2, 1, 1, "alice", "", "", ""), 0);
    EXPECT_EQ(lastEvent, services::LastEventId()) << "nothing was logged";
    EXPECT_EQ(5, TALIXErrGet());
    EXPECT_EQ(nullptr, TALIXErrorGetFile());
    EXPECT_EQ(-9, TALIXErrorGetLine());

    // A null argument matches null: the slot without a list fails by the
    // fault, the one with a list does not.
    PTALIXSZLIST list = TALIXSzListAlloc(4);
    PTALIXSZLIST none = nullptr;
    // The argument is the address of a slot, but it is matched by what the slot holds. A list is
    // there, so the null in the fault does not match and the two shares of /volume2 are added.
    EXPECT_EQ(0, ZIRKShareEnumByMntPathAndEnumType(&list, "/volume2", ZIRK_SHARE_ENUM_ALL));
    EXPECT_EQ(2, list->nItem);
    EXPECT_LT(ZIRKShareEnumByMntPathAndEnumType(&none, "/volume2", ZIRK_SHARE_ENUM_ALL), 0);
    EXPECT_EQ(42, TALIXErrGet());
    TALIXSzListFree(list);

    VolumesPtr volumes(ZIRKMountVolInfoEnum(0, 0));
    // The fault on ZIRKMountVolInfoSearch reaches the helper: /volume1 is in the list, yet the
    // search gives null.
    EXPECT_EQ(nullptr, FindVolume(volumes.get(), "/volume1"));

    ZIRKUSER* user = nullptr;
    // The slot is still null and the name is "x", so both listed arguments match.
    EXPECT_LT(ZIRKUserAlloc(&user, "x", 1, 1, "", "", "", ""), 0);
    EXPECT_EQ(nullptr, user);
    // The slot is null again but the name differs, which is enough for the fault to pass by.
    EXPECT_EQ(0, ZIRKUserAlloc(&user, "y", 1, 1, "", "", "", ""));
    ZIRKUserFree(user);
    ZIRKGROUP* group = nullptr;
    EXPECT_LT(ZIRKGroupAlloc(&group, "", static_cast<unsigned int>(-1), nullptr), 0);
    EXPECT_EQ(nullptr, group);
}

// A fault given by call ordinal may land on an operation its effect does not
// apply to; that call then fails as with "fail" and reports the error.
TEST_F(FaultsTest, AnEffectThatDoesNotApplyFailsTheCall) {
    // With "op" an effect that does not fit is refused when the list is set. With "call" the
    // operation is unknown until the call happens, so the choice is made then.
    Faults(R"([{"call": [2, 3], "effect": "no_record"}])");
    {
        services::RequestScope scope(false);
        TALIXErrSetEx(0, "", 0);  // call 1
        ZIRKUSER* user = nullptr;
        EXPECT_EQ(0, ZIRKUserGet("alice", &user));  // call 2, a lookup: no record
        EXPECT_EQ(nullptr, user);
        unsigned int gid = 0;
        // This call has no record to leave out, so the same fault makes it fail with the default
        // error code.
        EXPECT_LT(ZIRKGroupGetGID("staff", &gid), 0);  // call 3
        EXPECT_EQ(services::kErrInjected, TALIXErrGet());
    }
    // The second half needs its own list and scope: the null effect meets ZIRKGroupGet, which
    // returns an int.
    Faults(R"([{"call": 2, "effect": "null"}])");
    {
        services::RequestScope scope(false);
        // Setting the error counts as call 1, which makes the group lookup call 2.
        TALIXErrSetEx(0, "", 0);
        ZIRKGROUP* group = nullptr;
        EXPECT_LT(ZIRKGroupGet("staff", &group), 0);
        EXPECT_EQ(nullptr, group);
        EXPECT_EQ(services::kErrInjected, TALIXErrGet());
    }
}

TEST_F(FaultsTest, FaultsComeWithAScenarioAndGoWithTheNext) {
    // Inserts the "faults" key right after the opening brace: replace(1, 0, ...) removes nothing
    // at position 1. The comma at the end joins it to the key that follows.
    Load(std::string(kBaseScenario).replace(1, 0, R"("faults": [{"op": "ZIRKUserGet"}],)"));
    EXPECT_EQ(R"([{"op":"ZIRKUserGet"}])", Compact(services::ExportScenario()["faults"]));
    EXPECT_LT(Probe("user:alice"), 0);
    // The base scenario has no faults of its own, so loading it leaves none in force.
    Load(kBaseScenario);
    EXPECT_EQ(0, Probe("user:alice"));
}

TEST_F(FaultsTest, SetFaultsReplacesAndClearFaultsRemoves) {
    Faults(R"([{"op": "ZIRKUserGet"}])");
    // Not added to the first list but put in its place, so the user lookup works again while the
    // group lookup fails.
    Faults(R"([{"op": "ZIRKGroupGet"}])");
    EXPECT_EQ(0, Probe("user:alice"));
    EXPECT_LT(Probe("group:staff"), 0);
    EXPECT_EQ(R"([{"op":"ZIRKGroupGet"}])", Compact(services::ExportScenario()["faults"]));
    services::ClearFaults();
    EXPECT_EQ(0, Probe("group:staff"));
    EXPECT_EQ("[]", Compact(services::ExportScenario()["faults"]));
    Faults(R"([{"op": "ZIRKGroupGet"}])");
    // A JSON null in place of a list clears the faults just as ClearFaults does.
    Faults("null");
    EXPECT_EQ(0, Probe("group:staff"));
}

// A fault list that must not be accepted, with the full text of the error expected for it.
struct RefusedCase {
    const char* faults;
    // Begins with the zero-based position of the bad entry; the operation follows in parentheses
    // in the rows where it is known and the error lies in another of its keys.
    const char* message;
};

// clang-format off
const RefusedCase kRefused[] = {
    {R"({"op": "ZIRKUserGet"})",                            "faults: must be an array"},
    {R"(["ZIRKUserGet"])",                                  "faults[0]: must be an object"},
    {R"([{}])",                                             "faults[0]: needs exactly one of \"op\" and \"call\""},
    {R"([{"op": "ZIRKUserGet", "call": 1}])",               "faults[0]: needs exactly one of \"op\" and \"call\""},
    {R"([{"op": "ZIRKNothing"}])",                          "faults[0]: unknown operation \"ZIRKNothing\""},
    {R"([{"op": 5}])",                                      "faults[0]: \"op\" must be a string"},
    {R"([{"op": "ZIRKUserGet", "when": 1}])",               "faults[0]: unknown key \"when\""},
    {R"([{"op": "ZIRKUserGet", "args": "alice"}])",         "faults[0] (ZIRKUserGet): \"args\" must be an array"},
    {R"([{"op": "ZIRKUserGet", "nth": 0}])",                "faults[0] (ZIRKUserGet): \"nth\" must be a positive integer or an array of them"},
    {R"([{"op": "ZIRKUserGet", "nth": []}])",               "faults[0] (ZIRKUserGet): \"nth\" must be a positive integer or an array of them"},
    {R"([{"op": "ZIRKUserGet", "nth": [1, -1]}])",          "faults[0] (ZIRKUserGet): \"nth\" must be a positive integer or an array of them"},
    {R"([{"op": "ZIRKUserGet", "nth": 1.5}])",              "faults[0] (ZIRKUserGet): \"nth\" must be a positive integer or an array of them"},
    {R"([{"call": 0}])",                                    "faults[0]: \"call\" must be a positive integer or an array of them"},
    {R"([{"call": 1, "args": []}])",                        "faults[0]: \"args\" and \"nth\" go with \"op\", not \"call\""},
    {R"([{"call": 1, "nth": 1}])",                          "faults[0]: \"args\" and \"nth\" go with \"op\", not \"call\""},
    {R"([{"op": "ZIRKUserGet", "result": 1.5}])",           "faults[0] (ZIRKUserGet): \"result\" must be a 32-bit integer"},
    {R"([{"op": "ZIRKUserGet", "result": 2147483648}])",    "faults[0] (ZIRKUserGet): \"result\" must be a 32-bit integer"},
    {R"([{"op": "ZIRKUserGet", "result": "-1"}])",          "faults[0] (ZIRKUserGet): \"result\" must be a 32-bit integer"},
    {R"([{"op": "ZIRKUserGet", "error": "0x0E01"}])",       "faults[0] (ZIRKUserGet): \"error\" must be a 32-bit integer"},
    {R"([{"op": "ZIRKUserGet", "effect": "crash"}])",       "faults[0] (ZIRKUserGet): unknown effect \"crash\""},
    {R"([{"op": "ZIRKUserGet", "effect": 1}])",             "faults[0] (ZIRKUserGet): \"effect\" must be a string"},
    {R"([{"op": "ZIRKUserGet", "effect": "null"}])",        "faults[0] (ZIRKUserGet): \"null\" applies only to an operation that returns a pointer"},
    {R"([{"op": "TALIXSzListAlloc", "effect": "no_record"}])",
                                                            "faults[0] (TALIXSzListAlloc): \"no_record\" applies only to ZIRKUserGet, ZIRKGroupGet and ZIRKShareGet"},
    {R"([{"op": "ZIRKUserGet"}, {"op": "ZIRKGroupGet", "nth": 0}])",
                                                            "faults[1] (ZIRKGroupGet): \"nth\" must be a positive integer or an array of them"},
};
// clang-format on

TEST_F(FaultsTest, FaultListsThatAreNotValidAreRefused) {
    // A valid list goes in first, so that each refusal below has something it could wrongly
    // replace.
    Faults(R"([{"op": "ZIRKShareGet"}])");
    for (const RefusedCase& c : kRefused) {
        SCOPED_TRACE(c.faults);
        std::string error;
        // In the last row the first entry is valid and the second is not: the list is refused as a
        // whole, with no part of it taken.
        EXPECT_FALSE(services::SetFaults(ParseJson(c.faults), &error));
        EXPECT_EQ(c.message, error);
        // The faults in force stay.
        EXPECT_EQ(R"([{"op":"ZIRKShareGet"}])", Compact(services::ExportScenario()["faults"]));
    }
    // The exported text alone would not show that the surviving list still works, so it is tried:
    // the share lookup fails and the user lookup does not.
    EXPECT_EQ(0, Probe("user:alice"));
    EXPECT_LT(Probe("share:photo"), 0);
}

}  // namespace
}  // namespace services_test
}  // namespace zirk
