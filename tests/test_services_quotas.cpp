// Quota reads and writes of the services stand-in: the user's own limit and
// usage, the group limit that applies to a user, group quotas by one id or a
// list of ids, and writes in MB with 0 removing a limit.
#include <cstdint>
#include <limits>
#include <list>
#include <string>

#include "tests/test_services_support.h"

namespace zirk {
namespace services_test {
namespace {

// Checks quota reads and writes against a loaded scenario, on volumes and on shares alike. Tables
// describe each target by name; OnTarget resolves the name to a record and calls the matching
// overload, so one test body serves both kinds. The fixture owns the volume list and one share
// record, and Volume and Share lend out pointers into them. After a Load the volume list must be
// fetched again with Refresh. Writes are checked by reading the value back or by comparing
// exported stores, since a user limit is read as a float and loses precision.
const unsigned long long kMax = std::numeric_limits<unsigned long long>::max();

// Names a volume or a share, with the other pointer null. If both were set, the volume would win
// in OnTarget.
struct Target {
    const char* volume;  // null: the share
    const char* share;
};

// Holds the volume list of the open store and hands out its volumes and
// shares by name.
class QuotasTest : public ServicesTest {
  protected:
    // Refresh comes last because it lists the volumes of the scenario just loaded.
    void SetUp() override {
        ServicesTest::SetUp();
        Load(kBaseScenario);
        Refresh();
    }
    // Both records go back to the services before the base class tears them down; the members
    // themselves are destroyed only later.
    void TearDown() override {
        volumes_.reset();
        share_.reset();
        ServicesTest::TearDown();
    }

    // Replaces the list and frees the old one, so pointers obtained from Volume before this call
    // are no longer valid.
    void Refresh() { volumes_.reset(ZIRKMountVolInfoEnum(0, 0)); }

    // Lends a pointer into volumes_, valid until the next Refresh. An unknown path marks the test
    // as failed and still returns null, because EXPECT does not stop it.
    ZIRKVOLInfo* Volume(const char* mountPath) {
        ZIRKVOLInfo* volume = FindVolume(volumes_.get(), mountPath);
        EXPECT_NE(nullptr, volume) << mountPath;
        return volume;
    }

    // Returns a record owned by share_, valid until the next call of Share, which reuses the one
    // slot.
    ZIRKSHARE* Share(const char* name) {
        // Ownership is given up before the lookup because the lookup releases what the slot holds.
        // If share_ kept its pointer, reset would free the old record a second time.
        ZIRKSHARE* slot = share_.release();
        EXPECT_EQ(0, ZIRKShareGet(name, &slot)) << name;
        share_.reset(slot);
        return slot;
    }

    // Calls op with the target's volume or share: the quota operations have
    // one overload for each.
    template <class Op>
    int OnTarget(const Target& target, Op&& op) {
        // op is compiled for both pointer types and both results must have the same type, so the
        // callers pass lambdas that take auto*. The name is resolved anew on each call.
        return target.volume ? op(Volume(target.volume)) : op(Share(target.share));
    }

    VolumesPtr volumes_;
    SharePtr share_;
};

// What one read must give for a user on a target: 0 stands for no limit, no usage or no group
// limit.
struct UserReadCase {
    const char* name;
    Target target;
    unsigned int uid;
    // In MB, as a float like the field it is compared with.
    float limit;
    // In bytes, unlike the limits: 524288000 is 500 times 1024 times 1024.
    unsigned long long usage;
    // The smallest limit among the user's groups. On photo staff has 4096 and dev 3000, so alice
    // gets 3000.
    unsigned long long groupLimit;
};

// alice (1026) is in staff and dev; bob (1027) is in no group.
// clang-format off
const UserReadCase kUserReads[] = {
    {"own limit and usage, staff's limit",  {"/volume1", nullptr},    1026, 1024, 524288000, 500},
    {"share: smaller of staff and dev",     {nullptr, "photo"},       1026, 2048, 0,         3000},
    {"share without any quota",             {nullptr, "music"},       1026, 0,    0,         0},
    {"volume without any quota",            {"/volume2", nullptr},    1026, 0,    0,         0},
    {"unmounted volume",                    {"/volumeUSB1", nullptr}, 1026, 0,    0,         0},
    {"volume whose quota flag is off",      {"/volume4", nullptr},    1026, 0,    0,         0},
    {"user in no group",                    {nullptr, "photo"},       1027, 0,    0,         0},
    {"uid nobody has",                      {"/volume1", nullptr},    4242, 0,    0,         0},
};
// clang-format on

TEST_F(QuotasTest, UserQuotaReadFillsLimitUsageAndGroupLimit) {
    for (const UserReadCase& c : kUserReads) {
        SCOPED_TRACE(c.name);
        // Leftovers of an earlier read must not survive a read that finds nothing.
        ZIRK_QUOTA quota{77.0f, 77};
        // 77 is in no row, so a read that returned success without setting the output would be
        // noticed.
        unsigned long long groupLimit = 77;
        ASSERT_EQ(0, OnTarget(c.target, [&](auto* target) {
                      return ZIRKQuotaUsrQuotaGet(target, c.uid, quota, &groupLimit);
                  }));
        EXPECT_EQ(c.limit, quota.limitMB);
        EXPECT_EQ(c.usage, quota.usedBytes);
        EXPECT_EQ(c.groupLimit, groupLimit);
    }
}

TEST_F(QuotasTest, UserQuotaReadWithoutGroupLimitOutput) {
    ZIRK_QUOTA quota{};
    // The group limit is optional: with null for it, the limit and the usage are still filled.
    ASSERT_EQ(0, ZIRKQuotaUsrQuotaGet(Volume("/volume1"), 1026, quota, nullptr));
    EXPECT_EQ(1024.0f, quota.limitMB);
    EXPECT_EQ(524288000u, quota.usedBytes);
}

// Groups a, b and c hold u; d holds v; w is in no group. Quotas are on /v
// unless a share is named.
const char kGroupLimitScenario[] = R"({
  "groups": [{"name": "a", "gid": 1}, {"name": "b", "gid": 2}, {"name": "c", "gid": 3},
             {"name": "d", "gid": 4}],
  "users": [{"name": "u", "uid": 10, "groups": ["a", "b", "c"]},
            {"name": "v", "uid": 11, "groups": ["d"]},
            {"name": "w", "uid": 12}],
  "volumes": [{"mount_path": "/v"}, {"mount_path": "/x"}, {"mount_path": "/y"},
              {"mount_path": "/z", "kind": 3}],
  "shares": [{"name": "s", "volume": "/z"}],
  "group_quotas": [{"group": "a", "volume": "/v", "quota": 0},
                   {"group": "b", "volume": "/v", "quota": 300},
                   {"group": "c", "volume": "/v", "quota": 200},
                   {"group": "d", "volume": "/v", "quota": 100},
                   {"group": "b", "volume": "/x", "quota": 18446744073709551615},
                   {"group": "c", "volume": "/x", "quota": 5},
                   {"group": "a", "volume": "/y", "quota": 18446744073709551615},
                   {"group": "a", "share": "s", "quota": 50},
                   {"group": "d", "share": "s", "quota": 1}]
})";

// One user on one target, with the group limit that must result from the scenario above.
struct GroupLimitCase {
    const char* name;
    Target target;
    unsigned int uid;
    // 0 means that no group of the user has a limit there; kMax is a real limit and not a mark for
    // none.
    unsigned long long groupLimit;
};

// clang-format off
const GroupLimitCase kGroupLimits[] = {
    {"smallest of the user's groups; a 0 is no limit",  {"/v", nullptr}, 10, 200},
    {"another user's group does not count",             {"/v", nullptr}, 11, 100},
    {"no group, no group limit",                        {"/v", nullptr}, 12, 0},
    {"unsigned comparison: 5 below 2^64-1",             {"/x", nullptr}, 10, 5},
    {"the largest value is a limit like any other",     {"/y", nullptr}, 10, kMax},
    {"share quotas are their own",                      {nullptr, "s"},  10, 50},
    {"no quota on the target",                          {"/z", nullptr}, 10, 0},
};
// clang-format on

TEST_F(QuotasTest, GroupLimitOfAUserIsTheSmallestNonZeroOfItsGroups) {
    Load(kGroupLimitScenario);
    // volumes_ still lists the base scenario, where /v, /x, /y and /z do not exist, so Volume
    // would not find them.
    Refresh();
    for (const GroupLimitCase& c : kGroupLimits) {
        SCOPED_TRACE(c.name);
        ZIRK_QUOTA quota{};
        unsigned long long groupLimit = 77;
        // For u on /v the groups give 0, 300 and 200. The 0 is skipped as no limit and 200 is the
        // smaller of the rest; d has 100 but does not hold u. On /x the values are 2^64-1 and 5,
        // where a signed comparison would take the first for -1 and choose it.
        ASSERT_EQ(0, OnTarget(c.target, [&](auto* target) {
                      return ZIRKQuotaUsrQuotaGet(target, c.uid, quota, &groupLimit);
                  }));
        EXPECT_EQ(c.groupLimit, groupLimit);
    }
}

// One read of group limits, by a single id or by a list, with the smallest limit expected.
struct GroupReadCase {
    const char* name;
    Target target;
    std::list<unsigned int> gids;
    // Needs at least one id in gids, since front() of an empty list is undefined. The row with the
    // empty list therefore has false here.
    bool single;  // read with gids.front() alone
    unsigned long long limit;
};

// staff 100, dev 101, ops 102.
// clang-format off
const GroupReadCase kGroupReads[] = {
    {"one group's volume quota",          {"/volume1", nullptr}, {100},           true,  500},
    {"one group's share quota",           {nullptr, "photo"},    {101},           true,  3000},
    {"one group without a quota",         {"/volume1", nullptr}, {101},           true,  0},
    {"a gid nobody has",                  {"/volume1", nullptr}, {999},           true,  0},
    {"empty list",                        {nullptr, "photo"},    {},              false, 0},
    {"list of one",                       {"/volume1", nullptr}, {100},           false, 500},
    {"smallest of the listed",            {nullptr, "photo"},    {100, 101},      false, 3000},
    {"order does not matter",             {nullptr, "photo"},    {101, 100},      false, 3000},
    {"groups without quota are skipped",  {nullptr, "photo"},    {102, 100, 999}, false, 4096},
    {"none of the listed has one",        {"/volume1", nullptr}, {101, 102},      false, 0},
    {"a gid listed twice",                {nullptr, "photo"},    {101, 101},      false, 3000},
};
// clang-format on

TEST_F(QuotasTest, GroupQuotaReadByOneIdOrByAList) {
    for (const GroupReadCase& c : kGroupReads) {
        SCOPED_TRACE(c.name);
        unsigned long long limit = 77;
        ASSERT_EQ(0, OnTarget(c.target, [&](auto* target) {
                      // Both forms are separate overloads; the rows with one id in each form show
                      // that they agree.
                      return c.single ? ZIRKQuotaGrpQuotaGet(target, c.gids.front(), limit)
                                      : ZIRKQuotaGrpQuotaGet(target, c.gids, limit);
                  }));
        // For 102, 100 and 999 on photo only 100 has a limit, so the answer is 4096. The empty
        // list must turn the 77 into 0.
        EXPECT_EQ(c.limit, limit);
    }
}

TEST_F(QuotasTest, GroupListReadComparesUnsigned) {
    Load(kGroupLimitScenario);
    Refresh();
    unsigned long long limit = 0;
    // Groups 2 and 3 have 2^64-1 and 5 on /x. Signed, the first would be -1 and win.
    ASSERT_EQ(0, ZIRKQuotaGrpQuotaGet(Volume("/x"), std::list<unsigned int>{2, 3}, limit));
    EXPECT_EQ(5u, limit);
    // Group 2 alone gives the large value, which shows that it was stored in full and lost to 5 by
    // comparison.
    ASSERT_EQ(0, ZIRKQuotaGrpQuotaGet(Volume("/x"), 2u, limit));
    EXPECT_EQ(kMax, limit);
}

// Records of a volume and a share, made by the caller, that the store has
// never heard of.
struct UnknownTargets {
    // The record is zeroed by its initializer before this body runs, so the path is the one thing
    // set in it.
    UnknownTargets() { snprintf(gone.szMountPath, sizeof gone.szMountPath, "/gone"); }
    // Copying is ruled out because missing points into the arrays of its own object; a copy would
    // point into the original.
    UnknownTargets(const UnknownTargets&) = delete;
    UnknownTargets& operator=(const UnknownTargets&) = delete;

    ZIRKVOLInfo gone{};
    // Four letters and the terminator. It is an array and not a literal because the record takes
    // pointers to writable text.
    char name[5] = "gone";
    char description[1] = "";
    // Built from the two arrays above, which live as long as this object. Nothing here may be
    // passed to ZIRKShareFree.
    ZIRKSHARE missing{name, description};
};

TEST_F(QuotasTest, ReadsOfTargetsThatDoNotExistFail) {
    UnknownTargets unknown;
    ZIRK_QUOTA quota{};
    unsigned long long value = 0;
    const std::list<unsigned int> gids{100};

    // The pointer is valid and only the path is unknown, so the error names the missing volume. A
    // missing share gives the general not-found code instead.
    EXPECT_LT(ZIRKQuotaUsrQuotaGet(&unknown.gone, 1026, quota, &value), 0);
    EXPECT_EQ(services::kErrNoSuchVolume, TALIXErrGet());
    EXPECT_LT(ZIRKQuotaGrpQuotaGet(&unknown.gone, 100u, value), 0);
    EXPECT_EQ(services::kErrNoSuchVolume, TALIXErrGet());
    EXPECT_LT(ZIRKQuotaGrpQuotaGet(&unknown.gone, gids, value), 0);
    EXPECT_LT(ZIRKQuotaUsrQuotaGet(&unknown.missing, 1026, quota, &value), 0);
    EXPECT_EQ(services::kErrNotFound, TALIXErrGet());
    EXPECT_LT(ZIRKQuotaGrpQuotaGet(&unknown.missing, 100u, value), 0);
    EXPECT_EQ(services::kErrNotFound, TALIXErrGet());

    // The cast chooses the overload: a bare nullptr would fit the volume and the share version
    // equally well and not compile. A null target is a bad argument, not a missing one.
    EXPECT_LT(ZIRKQuotaUsrQuotaGet(static_cast<ZIRKVOLInfo*>(nullptr), 1026, quota, &value), 0);
    EXPECT_EQ(services::kErrBadArgument, TALIXErrGet());
    EXPECT_LT(ZIRKQuotaUsrQuotaGet(static_cast<ZIRKSHARE*>(nullptr), 1026, quota, &value), 0);
    EXPECT_LT(ZIRKQuotaGrpQuotaGet(static_cast<ZIRKSHARE*>(nullptr), gids, value), 0);
    EXPECT_EQ(services::kErrBadArgument, TALIXErrGet());
}

// One write of a limit, which the matching read must then return.
struct WriteCase {
    const char* name;
    // True writes a user's limit and id is a uid; false writes a group's and id is a gid.
    bool user;
    Target target;
    unsigned int id;
    // 0 removes the limit, and the read then gives 0 as well.
    unsigned long long mb;
};

// clang-format off
const WriteCase kWrites[] = {
    {"user, new limit on a volume",      true,  {"/volume2", nullptr},    1027, 10},
    {"user, changed limit",              true,  {"/volume1", nullptr},    1026, 2000},
    {"user, limit on a share",           true,  {nullptr, "music"},       1026, 1},
    {"user, limit removed",              true,  {nullptr, "photo"},       1026, 0},
    {"user, largest value",              true,  {"/volume1", nullptr},    1027, kMax},
    {"user, unmounted volume",           true,  {"/volumeUSB1", nullptr}, 1026, 64},
    {"user, a uid without account",      true,  {"/volume1", nullptr},    4242, 3},
    {"group, new limit",                 false, {"/volume1", nullptr},    101,  700},
    {"group, changed limit",             false, {nullptr, "photo"},       100,  1},
    {"group, limit removed",             false, {"/volume1", nullptr},    100,  0},
    {"group, largest value",             false, {nullptr, "music"},       102,  kMax},
    {"group, 2^63 (negative if signed)", false, {"/volume2", nullptr},    100,  1ull << 63},
};
// clang-format on

TEST_F(QuotasTest, WritesStoreTheValueThatReadsGiveBack) {
    // The rows share one store without a reload. That works because no two of them write the same
    // kind of quota for the same id on the same target.
    for (const WriteCase& c : kWrites) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(0, OnTarget(c.target, [&](auto* target) {
                      return c.user ? ZIRKQuotaUsrQuotaSet(target, c.id, c.mb)
                                    : ZIRKQuotaGrpQuotaSet(target, c.id, c.mb);
                  }));
        if (c.user) {
            ZIRK_QUOTA quota{};
            ASSERT_EQ(0, OnTarget(c.target, [&](auto* target) {
                          return ZIRKQuotaUsrQuotaGet(target, c.id, quota, nullptr);
                      }));
            // The limit comes back as a float, so the expected value is rounded the same way: kMax
            // becomes 2^64 on both sides. An exact check needs the exported store.
            EXPECT_EQ(static_cast<float>(c.mb), quota.limitMB);
        } else {
            unsigned long long limit = 77;
            ASSERT_EQ(0, OnTarget(c.target, [&](auto* target) {
                          return ZIRKQuotaGrpQuotaGet(target, c.id, limit);
                      }));
            // Group limits are read as 64-bit integers, so 2^63 and the largest value must come
            // back unchanged.
            EXPECT_EQ(c.mb, limit);
        }
    }
}

// The exported store shows the exact stored values, which the float of a
// user quota read cannot.
TEST_F(QuotasTest, LargestValueIsStoredExactly) {
    ASSERT_EQ(0, ZIRKQuotaUsrQuotaSet(Volume("/volume2"), 1027, kMax));
    ASSERT_EQ(0, ZIRKQuotaGrpQuotaSet(Volume("/volume2"), 102, kMax));
    const Json::Value exported = services::ExportScenario();
    // The base scenario has two user quotas, so the new one is at index 2. No use was recorded for
    // bob here, hence the usage of 0.
    EXPECT_EQ(R"({"quota":18446744073709551615,"usage":0,"user":"bob","volume":"/volume2"})",
              Compact(exported["user_quotas"][2]));
    // Three group quotas exist already, which puts the new one at index 3.
    EXPECT_EQ(R"({"group":"ops","quota":18446744073709551615,"volume":"/volume2"})",
              Compact(exported["group_quotas"][3]));
    EXPECT_EQ(exported["user_quotas"][2]["quota"].asUInt64(), kMax);
}

TEST_F(QuotasTest, RemovingAUserLimitKeepsTheUsage) {
    // Unlike a quota with no usage, this entry cannot simply vanish: its limit goes, but the
    // 524288000 bytes in use must remain.
    ASSERT_EQ(0, ZIRKQuotaUsrQuotaSet(Volume("/volume1"), 1026, 0));
    ZIRK_QUOTA quota{};
    ASSERT_EQ(0, ZIRKQuotaUsrQuotaGet(Volume("/volume1"), 1026, quota, nullptr));
    EXPECT_EQ(0.0f, quota.limitMB);
    EXPECT_EQ(524288000u, quota.usedBytes);
    // Setting a limit again must find the old usage, not start a new entry at 0.
    ASSERT_EQ(0, ZIRKQuotaUsrQuotaSet(Volume("/volume1"), 1026, 3000));
    ASSERT_EQ(0, ZIRKQuotaUsrQuotaGet(Volume("/volume1"), 1026, quota, nullptr));
    EXPECT_EQ(3000.0f, quota.limitMB);
    EXPECT_EQ(524288000u, quota.usedBytes);
}

// A limit removed leaves nothing behind: the store reads as if it never had one.
TEST_F(QuotasTest, RemovedLimitsLeaveTheStoreAsBefore) {
    // Neither bob on /volume2 nor ops on music has a quota at this point, so removing the new
    // limits must bring back exactly this state.
    const Json::Value before = services::ExportScenario();
    ASSERT_EQ(0, ZIRKQuotaUsrQuotaSet(Volume("/volume2"), 1027, 5));
    ASSERT_EQ(0, ZIRKQuotaGrpQuotaSet(Share("music"), 102, 5));
    // Shows that the two writes did change the store; otherwise the comparison at the end would
    // pass even if they did nothing.
    ASSERT_NE(before, services::ExportScenario());
    ASSERT_EQ(0, ZIRKQuotaUsrQuotaSet(Volume("/volume2"), 1027, 0));
    ASSERT_EQ(0, ZIRKQuotaGrpQuotaSet(Share("music"), 102, 0));
    EXPECT_EQ(before, services::ExportScenario());
}

TEST_F(QuotasTest, WritesAreRefusedWhereTheQuotaFlagIsOff) {
    // Compared at the end, so that a write which reports an error but still changes the store
    // would be caught.
    const Json::Value before = services::ExportScenario();
    EXPECT_LT(ZIRKQuotaUsrQuotaSet(Volume("/volume4"), 1026, 10), 0);
    EXPECT_EQ(services::kErrQuotaDisabled, TALIXErrGet());
    EXPECT_LT(ZIRKQuotaGrpQuotaSet(Volume("/volume4"), 100, 10), 0);
    EXPECT_EQ(services::kErrQuotaDisabled, TALIXErrGet());
    // Removing a limit is a write too.
    EXPECT_LT(ZIRKQuotaGrpQuotaSet(Volume("/volume4"), 100, 0), 0);
    // A share takes the flag of its volume.
    EXPECT_LT(ZIRKQuotaUsrQuotaSet(Share("archive"), 1026, 10), 0);
    EXPECT_EQ(services::kErrQuotaDisabled, TALIXErrGet());
    // The group write through the share is refused like the user write, so the flag is looked up
    // for both kinds of quota.
    EXPECT_LT(ZIRKQuotaGrpQuotaSet(Share("archive"), 100, 10), 0);
    EXPECT_EQ(services::kErrQuotaDisabled, TALIXErrGet());
    EXPECT_EQ(before, services::ExportScenario());
}

// The same unknown and null targets as for the reads, with the added demand that the store is left
// as it was.
TEST_F(QuotasTest, WritesToTargetsThatDoNotExistFail) {
    UnknownTargets unknown;
    const Json::Value before = services::ExportScenario();
    EXPECT_LT(ZIRKQuotaUsrQuotaSet(&unknown.gone, 1026, 1), 0);
    EXPECT_EQ(services::kErrNoSuchVolume, TALIXErrGet());
    EXPECT_LT(ZIRKQuotaGrpQuotaSet(&unknown.gone, 100, 1), 0);
    EXPECT_LT(ZIRKQuotaUsrQuotaSet(&unknown.missing, 1026, 1), 0);
    EXPECT_EQ(services::kErrNotFound, TALIXErrGet());
    EXPECT_LT(ZIRKQuotaGrpQuotaSet(&unknown.missing, 100, 1), 0);
    EXPECT_LT(ZIRKQuotaUsrQuotaSet(static_cast<ZIRKVOLInfo*>(nullptr), 1026, 1), 0);
    EXPECT_EQ(services::kErrBadArgument, TALIXErrGet());
    EXPECT_LT(ZIRKQuotaGrpQuotaSet(static_cast<ZIRKSHARE*>(nullptr), 100, 1), 0);
    EXPECT_EQ(services::kErrBadArgument, TALIXErrGet());
    // Also shows that no entry was made for the unknown volume or share.
    EXPECT_EQ(before, services::ExportScenario());
}

// A volume record is found by its mount path, not by its address: a caller
// may keep a copy of it.
TEST_F(QuotasTest, VolumeIsKnownByItsMountPath) {
    // Copies the whole record, so its address is one that the services did not hand out.
    ZIRKVOLInfo copy = *Volume("/volume1");
    // Cuts the copy off from the list, so that the read cannot reach the original by following the
    // chain.
    copy.next = nullptr;
    ZIRK_QUOTA quota{};
    ASSERT_EQ(0, ZIRKQuotaUsrQuotaGet(&copy, 1026, quota, nullptr));
    EXPECT_EQ(1024.0f, quota.limitMB);
}

// The same number is used as uid and as gid, and the same name for a volume and a share, to show
// that a quota is stored by the kind of account and the kind of target as well as by the value.
TEST_F(QuotasTest, UserAndGroupQuotasAreApart) {
    // uid 100 and gid 100 are different accounts.
    ASSERT_EQ(0, ZIRKQuotaUsrQuotaSet(Volume("/volume2"), 100, 9));
    // Starts at 77, so the 0 expected below must come from the read and not from a limit left as
    // it was.
    unsigned long long limit = 77;
    ASSERT_EQ(0, ZIRKQuotaGrpQuotaGet(Volume("/volume2"), 100u, limit));
    EXPECT_EQ(0u, limit);
    // The same in the other direction: 1027 is bob's uid, and a group limit stored under that
    // number must not become his.
    ASSERT_EQ(0, ZIRKQuotaGrpQuotaSet(Volume("/volume2"), 1027, 8));
    ZIRK_QUOTA quota{};
    ASSERT_EQ(0, ZIRKQuotaUsrQuotaGet(Volume("/volume2"), 1027, quota, nullptr));
    EXPECT_EQ(0.0f, quota.limitMB);
    // A volume and a share of the same name are different targets.
    Load(R"({"volumes": [{"mount_path": "photo", "kind": 3}],
             "shares": [{"name": "photo", "volume": "photo"}]})");
    // The volume named photo is in the new store only, so the list has to be fetched again before
    // Volume can find it.
    Refresh();
    ASSERT_EQ(0, ZIRKQuotaUsrQuotaSet(Volume("photo"), 1, 11));
    // The limit of 11 is on the volume. The share photo lies on that volume and has the same name,
    // yet reads 0.
    ASSERT_EQ(0, ZIRKQuotaUsrQuotaGet(Share("photo"), 1, quota, nullptr));
    EXPECT_EQ(0.0f, quota.limitMB);
}

}  // namespace
}  // namespace services_test
}  // namespace zirk
