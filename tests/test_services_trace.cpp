// The trace of one request: every services call in order with its
// arguments and result, rendered so that a reader sees what was asked.
#include <string>
#include <thread>
#include <vector>

#include "tests/test_services_support.h"

namespace zirk {
namespace services_test {
namespace {

// Checks what a request's trace contains by making calls inside a RequestScope and comparing
// Calls() with JSON written out by hand. The scope must be open before the calls and still alive
// when the trace is read. An entry carries op, args and result: the arguments as they stood on
// entry, the result as it was returned, also when a fault decided it. The later tests turn to the
// edges: released records, tracing switched off, other threads, and calls made before or after the
// scope. The base scenario loaded in SetUp supplies the expected names and numbers.
class TraceTest : public ServicesTest {
  protected:
    void SetUp() override {
        ServicesTest::SetUp();
        Load(kBaseScenario);
    }
};

// One request's worth of calls, with the trace it must leave: texts and
// numbers as passed, a volume as its mount path, a volume list as its mount
// paths, a share as "share:NAME", a string list as "list(N)", a null
// pointer as null, a pointer result as true or false, a release as null.
TEST_F(TraceTest, EveryCallIsRecordedInOrder) {
    services::RequestScope scope(true);
    ZIRKVOLInfo* volumes = ZIRKMountVolInfoEnum(0, 0);
    ZIRKVOLSearchKey key{0, 0, "/volume2"};
    ZIRKVOLInfo* volume2 = nullptr;
    ZIRKMountVolInfoSearch(volumes, &key, &volume2);
    ZIRK::PVX::STORAGE_WEBUTILS::Volume::ToUIVolumeStr(volume2->volNumber, volume2->location);
    PTALIXSZLIST list = TALIXSzListAlloc(512);
    // The list is traced as list(0) here and as list(2) afterwards, since arguments are rendered
    // before the names are added. The number is that of the entries, not the capacity of 512.
    ZIRKShareEnumByMntPathAndEnumType(&list, volume2->szMountPath, ZIRK_SHARE_ENUM_ALL);
    TALIXSzListGet(list, 1);
    // One past the last entry: the result is null, traced as false.
    TALIXSzListGet(list, 2);
    ZIRKSHARE* share = nullptr;
    ZIRKShareGet("photo", &share);
    // The slot still holds photo on the way in, so it is traced as share:photo. The failed lookup
    // empties it, and the next lookup shows null again.
    ZIRKShareGet("nosuch", &share);
    TALIXErrGet();
    ZIRKShareGet("photo", &share);
    ZIRK_QUOTA quota{};
    unsigned long long groupLimit = 0;
    ZIRKQuotaUsrQuotaGet(share, 1026, quota, &groupLimit);
    unsigned long long limit = 0;
    // limit goes in as 0 and comes back as 3000, which is why the next call shows 3000 among its
    // arguments.
    ZIRKQuotaGrpQuotaGet(share, std::list<unsigned int>{100, 101}, limit);
    ZIRKQuotaGrpQuotaGet(volume2, 100u, limit);
    ZIRKQuotaUsrQuotaSet(volume2, 1027, 5);
    // The cast picks the volume overload for a null pointer. quota still holds the 2048 read for
    // the share, so the trace shows that limit beside the result -1.
    ZIRKQuotaUsrQuotaGet(static_cast<ZIRKVOLInfo*>(nullptr), 1026, quota, nullptr);
    // The factor is 1024 * 1024, so 4096 becomes 4294967296, a power of two that a float holds
    // exactly.
    ZIRKUnitTrans(ZIRK_UNIT_TB_TO_MB, 4096.0f);
    // JSON has no hexadecimal numbers, so 0x11800E0E is expected as 293604878 and 0xD00 further
    // down as 3328.
    ZIRKLogSet1(2, 1, 0x11800E0E, "alice", "No Limit", "5MB", "/volume2");
    ZIRKUSER* user = nullptr;
    // -1 as an unsigned int is traced as 4294967295. The empty name leaves "user:" with nothing
    // after it when the record is freed.
    ZIRKUserAlloc(&user, "", static_cast<unsigned int>(-1), static_cast<unsigned int>(-1), "", "",
                  "", "");
    ZIRKUserFree(user);
    ZIRKShareFree(share);
    TALIXSzListFree(list);
    ZIRKMountVolInfoFree(volumes);
    TALIXErrSetEx(0xD00, "quota", 42);

    const char kExpected[] = R"json([
      {"op": "ZIRKMountVolInfoEnum", "args": [0, 0], "result": true},
      {"op": "ZIRKMountVolInfoSearch",
       "args": [["/volume1", "/volume2", "/volumeUSB1", "/volume4"], [0, 0, "/volume2"], null],
       "result": 1},
      {"op": "ToUIVolumeStr", "args": [2, 0], "result": "Volume 2"},
      {"op": "TALIXSzListAlloc", "args": [512], "result": true},
      {"op": "ZIRKShareEnumByMntPathAndEnumType", "args": ["list(0)", "/volume2", 775],
       "result": 0},
      {"op": "TALIXSzListGet", "args": ["list(2)", 1], "result": true},
      {"op": "TALIXSzListGet", "args": ["list(2)", 2], "result": false},
      {"op": "ZIRKShareGet", "args": ["photo", null], "result": 0},
      {"op": "ZIRKShareGet", "args": ["nosuch", "share:photo"], "result": -1},
      {"op": "TALIXErrGet", "args": [], "result": 3586},
      {"op": "ZIRKShareGet", "args": ["photo", null], "result": 0},
      {"op": "ZIRKQuotaUsrQuotaGet", "args": ["share:photo", 1026, {"limit": 0.0, "usage": 0}, 0],
       "result": 0},
      {"op": "ZIRKQuotaGrpQuotaGet", "args": ["share:photo", [100, 101], 0], "result": 0},
      {"op": "ZIRKQuotaGrpQuotaGet", "args": ["/volume2", 100, 3000], "result": 0},
      {"op": "ZIRKQuotaUsrQuotaSet", "args": ["/volume2", 1027, 5], "result": 0},
      {"op": "ZIRKQuotaUsrQuotaGet", "args": [null, 1026, {"limit": 2048.0, "usage": 0}, null],
       "result": -1},
      {"op": "ZIRKUnitTrans", "args": [3, 4096.0], "result": 4294967296.0},
      {"op": "ZIRKLogSet1",
       "args": [2, 1, 293604878, "alice", "No Limit", "5MB", "/volume2"], "result": 0},
      {"op": "ZIRKUserAlloc", "args": [null, "", 4294967295, 4294967295, "", "", "", ""],
       "result": 0},
      {"op": "ZIRKUserFree", "args": ["user:"], "result": null},
      {"op": "ZIRKShareFree", "args": ["share:photo"], "result": null},
      {"op": "TALIXSzListFree", "args": ["list(2)"], "result": null},
      {"op": "ZIRKMountVolInfoFree",
       "args": [["/volume1", "/volume2", "/volumeUSB1", "/volume4"]], "result": null},
      {"op": "TALIXErrSetEx", "args": [3328, "quota", 42], "result": null}
    ])json";
    const Json::Value expected = ParseJson(kExpected);
    const Json::Value calls = scope.Calls();
    // Stops here when the counts differ, since the loop would otherwise compare shifted entries or
    // index past the end.
    ASSERT_EQ(expected.size(), calls.size()) << Compact(calls);
    for (Json::ArrayIndex i = 0; i < expected.size(); ++i) {
        // Object keys are written in sorted order, so their order in the expected text does not
        // matter.
        EXPECT_EQ(Compact(expected[i]), Compact(calls[i])) << "call " << i + 1;
    }
}

TEST_F(TraceTest, ArgumentsAreShownAsTheyWereAtTheCall) {
    // The group limit output shows what the caller passed in, not what came back.
    services::RequestScope scope(true);
    VolumesPtr volumes(ZIRKMountVolInfoEnum(0, 0));
    ZIRK_QUOTA quota{3.5f, 9};
    // Differs from the stored limit, so an output leaking into the arguments would show: 12 goes
    // in and 500 comes back.
    unsigned long long groupLimit = 12;
    ZIRKQuotaUsrQuotaGet(FindVolume(volumes.get(), "/volume1"), 1026, quota, &groupLimit);
    const Json::Value calls = scope.Calls();
    // The enumeration, the search inside FindVolume and the quota read, which is therefore at
    // index 2.
    ASSERT_EQ(3u, calls.size());
    EXPECT_EQ(R"({"args":["/volume1",1026,{"limit":3.5,"usage":9},12],"op":"ZIRKQuotaUsrQuotaGet",)"
              R"("result":0})",
              Compact(calls[2]));
    EXPECT_EQ(500u, groupLimit);
}

TEST_F(TraceTest, AFaultedCallShowsWhatItReturned) {
    // A fixed result, a missing record and a null pointer. The share lookup still returns 0, so
    // its result alone does not tell it from a normal one.
    Faults(R"([{"op": "ZIRKUserGet", "result": -5}, {"op": "ZIRKShareGet", "effect": "no_record"},
               {"op": "TALIXSzListAlloc", "effect": "null"}])");
    services::RequestScope scope(true);
    ZIRKUSER* user = nullptr;
    ZIRKUserGet("alice", &user);
    ZIRKSHARE* share = nullptr;
    ZIRKShareGet("photo", &share);
    TALIXSzListAlloc(512);
    EXPECT_EQ(R"([{"args":["alice",null],"op":"ZIRKUserGet","result":-5},)"
              R"({"args":["photo",null],"op":"ZIRKShareGet","result":0},)"
              R"({"args":[512],"op":"TALIXSzListAlloc","result":false}])",
              Compact(scope.Calls()));
}

// Records that are gone are shown for what they were, without being read.
TEST_F(TraceTest, ReleasedAndForeignRecordsAreNamedAsSuch) {
    services::RequestScope scope(true);
    ZIRKUSER* user = nullptr;
    ZIRKUserGet("alice", &user);
    ZIRKUserFree(user);
    // The same pointer a second time: its label changes from user:alice to released:user:alice.
    ZIRKUserFree(user);
    // Lives on the stack and was never handed out by the services, so the trace has no name for
    // it.
    ZIRKUSER foreign{nullptr, 0};
    ZIRKUserFree(&foreign);
    const Json::Value calls = scope.Calls();
    ASSERT_EQ(4u, calls.size());
    EXPECT_EQ(R"(["user:alice"])", Compact(calls[1]["args"]));
    EXPECT_EQ(R"(["released:user:alice"])", Compact(calls[2]["args"]));
    EXPECT_EQ(R"(["foreign"])", Compact(calls[3]["args"]));
}

TEST_F(TraceTest, WithoutTraceNothingIsRecordedButCallsAreStillCounted) {
    // The fault names no op, so it strikes the second call of the request whatever that is. The
    // second lookup failing proves that the count runs without a trace.
    Faults(R"([{"call": 2}])");
    services::RequestScope scope(false);
    ZIRKUSER* user = nullptr;
    ASSERT_EQ(0, ZIRKUserGet("alice", &user));
    EXPECT_LT(ZIRKUserGet("alice", &user), 0);
    ZIRKUserFree(user);
    EXPECT_EQ(Json::Value(Json::arrayValue), scope.Calls());
}

// A request sees its own calls: not those made before it, nor those of
// another thread at the same time.
TEST_F(TraceTest, ATraceHoldsOnlyItsOwnRequest) {
    // The first argument tells the calls apart: 1 before the scope, 2 in the other scoped thread,
    // 6 in the thread without a scope, 3 in the request under test.
    ZIRKUnitTrans(1, 1.0f);
    services::RequestScope scope(true);
    std::thread other([] {
        services::RequestScope theirs(true);
        for (int i = 0; i < 50; ++i) {
            ZIRKUnitTrans(2, 1.0f);
        }
        EXPECT_EQ(50u, theirs.Calls().size());
    });
    std::thread unscoped([] {
        for (int i = 0; i < 50; ++i) {
            ZIRKUnitTrans(6, 1.0f);
        }
    });
    for (int i = 0; i < 50; ++i) {
        ZIRKUnitTrans(3, 1.0f);
    }
    // Both threads are joined before the trace is read, so a stray call from either would already
    // be in it.
    other.join();
    unscoped.join();
    const Json::Value calls = scope.Calls();
    ASSERT_EQ(50u, calls.size());
    for (const Json::Value& call : calls) {
        EXPECT_EQ(3, call["args"][0].asInt());
    }
}

TEST_F(TraceTest, TheTraceEndsWithTheRequest) {
    Json::Value calls;
    {
        services::RequestScope scope(true);
        ZIRKUnitTrans(1, 1.0f);
        // The result is a value of its own, so it can still be counted after the scope has ended.
        calls = scope.Calls();
    }
    // Falls between two requests and must show in neither: calls stays at one entry and next
    // starts with none.
    ZIRKUnitTrans(1, 2.0f);
    services::RequestScope next(true);
    EXPECT_EQ(1u, calls.size());
    EXPECT_EQ(0u, next.Calls().size());
}

}  // namespace
}  // namespace services_test
}  // namespace zirk
