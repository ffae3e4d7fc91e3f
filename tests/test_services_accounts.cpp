// Accounts and lookups of the services stand-in, the unit conversion and the
// volume display names.
#include <cmath>
#include <string>

#include "tests/test_services_support.h"

namespace zirk {
namespace services_test {
namespace {

// Runs account calls against a store filled from kBaseScenario, then checks a unit conversion and
// a volume naming function with plain TESTs that set up no store. A record comes back through a
// raw out pointer, which a UserPtr or GroupPtr takes over at once, so an ASSERT that leaves the
// test early does not leak it. A failure shows as a negative return, and TALIXErrGet then gives
// the reason; it has to be read before another failing call replaces it. Most tests walk a table
// of cases and name the current row in the failure output.
class AccountsTest : public ServicesTest {
  protected:
    void SetUp() override {
        // This override hides the base set-up, so it has to be called by hand, and the scenario
        // goes on top of what it prepared.
        ServicesTest::SetUp();
        Load(kBaseScenario);
    }
};

// One row of the user and the group tables; found picks which half of the checks the row goes
// through.
struct LookupCase {
    const char* name;
    bool found;
};

// Names match byte for byte: no case folding, no trimming, no prefixes.
const LookupCase kUserLookups[] = {
    {"alice", true},   {"bob", true},     {"Alice", false}, {"ALICE", false}, {"alic", false},
    {"alice ", false}, {" alice", false}, {"", false},      {"staff", false},  // a group's name is
                                                                               // not a user's
};

TEST_F(AccountsTest, UserLookupMatchesTheExactName) {
    for (const LookupCase& c : kUserLookups) {
        // The quotes keep "alice " and the empty name visible in the failure output.
        SCOPED_TRACE(std::string("name \"") + c.name + "\"");
        // Starts as null, so a failed lookup passes whether it clears the pointer or leaves it
        // alone.
        ZIRKUSER* raw = nullptr;
        const int rc = ZIRKUserGet(c.name, &raw);
        UserPtr user(raw);
        if (c.found) {
            // ASSERT rather than EXPECT: going on after a failure would read szName through a null
            // pointer.
            ASSERT_EQ(0, rc);
            ASSERT_NE(nullptr, user);
            EXPECT_STREQ(c.name, user->szName);
        } else {
            EXPECT_LT(rc, 0);
            EXPECT_EQ(nullptr, user);
            EXPECT_EQ(services::kErrNotFound, TALIXErrGet());
        }
    }
}

// The uid 1027 has to agree with bob's entry in kBaseScenario; a change there needs one here.
TEST_F(AccountsTest, UserRecordCarriesTheUid) {
    ZIRKUSER* raw = nullptr;
    ASSERT_EQ(0, ZIRKUserGet("bob", &raw));
    UserPtr user(raw);
    EXPECT_STREQ("bob", user->szName);
    EXPECT_EQ(1027u, user->uid);
}

// "alice" is a user's name and must not be found here, just as "staff" is not found among the
// users: the two kinds of account do not share names.
const LookupCase kGroupLookups[] = {
    {"staff", true}, {"dev", true},     {"ops", true},    {"Staff", false},
    {"sta", false},  {"staff ", false}, {"alice", false}, {"", false},
};

TEST_F(AccountsTest, GroupLookupMatchesTheExactName) {
    for (const LookupCase& c : kGroupLookups) {
        SCOPED_TRACE(std::string("name \"") + c.name + "\"");
        ZIRKGROUP* raw = nullptr;
        const int rc = ZIRKGroupGet(c.name, &raw);
        GroupPtr group(raw);
        // A marker value, 4294967295 once converted, that differs from the gids 100 to 102 in the
        // scenario. If it is still there after a failure, the call did not write to gid.
        unsigned int gid = static_cast<unsigned int>(-1);
        // Runs after the record lookup, so on a failing row the error code read below is the one
        // this call left.
        const int gidRc = ZIRKGroupGetGID(c.name, &gid);
        if (c.found) {
            ASSERT_EQ(0, rc);
            ASSERT_NE(nullptr, group);
            EXPECT_STREQ(c.name, group->szName);
            ASSERT_EQ(0, gidRc);
            // The two lookups are checked against each other, so the table needs no gid column;
            // the actual numbers are pinned in GroupRecordsCarryTheirGids.
            EXPECT_EQ(group->gid, gid);
        } else {
            EXPECT_LT(rc, 0);
            EXPECT_EQ(nullptr, group);
            EXPECT_LT(gidRc, 0);
            EXPECT_EQ(static_cast<unsigned int>(-1), gid) << "a failed lookup leaves the gid";
            EXPECT_EQ(services::kErrNotFound, TALIXErrGet());
        }
    }
}

TEST_F(AccountsTest, GroupRecordsCarryTheirGids) {
    const struct {
        const char* name;
        unsigned int gid;
    } kGroups[] = {{"staff", 100}, {"dev", 101}, {"ops", 102}};
    for (const auto& g : kGroups) {
        ZIRKGROUP* raw = nullptr;
        ASSERT_EQ(0, ZIRKGroupGet(g.name, &raw));
        GroupPtr group(raw);
        EXPECT_EQ(g.gid, group->gid) << g.name;
    }
}

// The name and the out pointer are nulled in turn, with the other argument valid, so either one
// alone has to cause the failure. The code is read straight after each lookup because the next
// failure overwrites it. For the two Alloc calls just the negative return is checked.
TEST_F(AccountsTest, NullArgumentsFailAsBadArguments) {
    ZIRKUSER* user = nullptr;
    ZIRKGROUP* group = nullptr;
    unsigned int gid = 0;
    EXPECT_LT(ZIRKUserGet(nullptr, &user), 0);
    EXPECT_EQ(services::kErrBadArgument, TALIXErrGet());
    EXPECT_LT(ZIRKUserGet("alice", nullptr), 0);
    EXPECT_EQ(services::kErrBadArgument, TALIXErrGet());
    EXPECT_LT(ZIRKGroupGet(nullptr, &group), 0);
    EXPECT_EQ(services::kErrBadArgument, TALIXErrGet());
    EXPECT_LT(ZIRKGroupGetGID(nullptr, &gid), 0);
    EXPECT_EQ(services::kErrBadArgument, TALIXErrGet());
    EXPECT_LT(ZIRKGroupGetGID("staff", nullptr), 0);
    EXPECT_EQ(services::kErrBadArgument, TALIXErrGet());
    EXPECT_LT(ZIRKUserAlloc(nullptr, "", 1, 1, "", "", "", ""), 0);
    EXPECT_LT(ZIRKGroupAlloc(nullptr, "", 1, nullptr), 0);
    // Both addresses were passed to failing calls, so these also show that no record was handed
    // out and there is nothing to free.
    EXPECT_EQ(nullptr, user);
    EXPECT_EQ(nullptr, group);
}

// The blank records that a caller fills itself: whatever name and ids it
// passes come back, nothing of the store is looked up.
TEST_F(AccountsTest, AllocatedRecordsHoldWhatTheyWereGiven) {
    // The id serves as the uid of the user record and as the gid of the group record, so one row
    // covers both. The first row has the largest unsigned value, 4294967295, and an empty name;
    // the last has id 0. Neither end of the range is refused.
    const struct {
        const char* name;
        unsigned int id;
    } kCases[] = {
        {"", static_cast<unsigned int>(-1)},
        {"alice", 7},  // not the stored uid 1026
        {"nobody", 0},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        ZIRKUSER* rawUser = nullptr;
        ASSERT_EQ(0, ZIRKUserAlloc(&rawUser, c.name, c.id, static_cast<unsigned int>(-1), "", "",
                                   "", ""));
        UserPtr user(rawUser);
        ASSERT_NE(nullptr, user);
        EXPECT_STREQ(c.name, user->szName);
        EXPECT_EQ(c.id, user->uid);

        // An empty member list is a null pointer passed by address. The call accepts it and, as
        // checked at the end, leaves it null, so there is no list to free afterwards.
        PTALIXSZLIST noMembers = nullptr;
        ZIRKGROUP* rawGroup = nullptr;
        ASSERT_EQ(0, ZIRKGroupAlloc(&rawGroup, c.name, c.id, &noMembers));
        GroupPtr group(rawGroup);
        ASSERT_NE(nullptr, group);
        EXPECT_STREQ(c.name, group->szName);
        EXPECT_EQ(c.id, group->gid);
        EXPECT_EQ(nullptr, noMembers);
    }
}

// Null texts are allowed here, unlike a null out pointer. The name becomes an empty string and not
// a null pointer, so code that reads szName needs no null check.
TEST_F(AccountsTest, AllocationTakesANullName) {
    ZIRKUSER* raw = nullptr;
    ASSERT_EQ(0, ZIRKUserAlloc(&raw, nullptr, 5, 5, nullptr, nullptr, nullptr, nullptr));
    UserPtr user(raw);
    ASSERT_NE(nullptr, user->szName);
    EXPECT_STREQ("", user->szName);
}

// alice is in the loaded scenario, so the closed store is the sole reason for this failure. It has
// its own code, kErrNoStore, which lets a caller tell it from an unknown name.
TEST_F(AccountsTest, LookupsAfterTheStoreClosesFail) {
    services::CloseStore();
    ZIRKUSER* raw = nullptr;
    EXPECT_LT(ZIRKUserGet("alice", &raw), 0);
    EXPECT_EQ(nullptr, raw);
    EXPECT_EQ(services::kErrNoStore, TALIXErrGet());
}

// The input is a float, as it is passed to the conversion. The expected value is written as a
// double and narrowed to float before the comparison.
struct UnitCase {
    int code;
    float value;
    double expected;
};

// clang-format off
const UnitCase kUnitCases[] = {
    {ZIRK_UNIT_BYTES_TO_MB, 524288000.0f,  500.0},
    {ZIRK_UNIT_BYTES_TO_MB, 1048576.0f,    1.0},
    {ZIRK_UNIT_BYTES_TO_MB, 524288.0f,     0.5},
    {ZIRK_UNIT_BYTES_TO_MB, 0.0f,          0.0},
    {ZIRK_UNIT_MB_TO_GB,    1024.0f,       1.0},
    {ZIRK_UNIT_MB_TO_GB,    1536.0f,       1.5},
    {ZIRK_UNIT_MB_TO_GB,    1048576.0f,    1024.0},
    {ZIRK_UNIT_MB_TO_TB,    1048576.0f,    1.0},
    {ZIRK_UNIT_MB_TO_TB,    2097152.0f,    2.0},
    {ZIRK_UNIT_MB_TO_TB,    1024.0f,       1.0 / 1024.0},
    {ZIRK_UNIT_TB_TO_MB,    1.0f,          1048576.0},
    {ZIRK_UNIT_TB_TO_MB,    4096.0f,       4294967296.0},  // the volume quota bound
    {ZIRK_UNIT_TB_TO_MB,    0.5f,          524288.0},
    // Codes without a meaning give the value back.
    {0,                     123.5f,        123.5},
    {4,                     1024.0f,       1024.0},
    {5,                     1048576.0f,    1048576.0},
    {7,                     3.0f,          3.0},
    {-1,                    42.0f,         42.0},
};
// clang-format on

TEST(ServicesUnitTrans, ConvertsByCode) {
    for (const UnitCase& c : kUnitCases) {
        // Several rows share a code, so the trace gives the value as well.
        SCOPED_TRACE("code " + std::to_string(c.code) + ", value " + std::to_string(c.value));
        // Exact equality works because the factors are powers of two, which change a float's
        // exponent and not its digits: 524288000 / 1048576 is exactly 500, and 1536 / 1024 is
        // exactly 1.5. A row whose result a float cannot hold would be rounded by the cast.
        EXPECT_EQ(static_cast<float>(c.expected), ZIRKUnitTrans(c.code, c.value));
    }
}

TEST(ServicesUnitTrans, VolumeBoundIsExactlyFourTebibytesInMegabytes) {
    // 4096 * 1048576 is 4294967296, or 2 to the 32nd. A float holds it exactly, but it is one more
    // than a 32-bit unsigned integer can, hence the unsigned long long in the comparison.
    const float bound = ZIRKUnitTrans(ZIRK_UNIT_TB_TO_MB, 4096.0f);
    EXPECT_EQ(4294967296ull, static_cast<unsigned long long>(bound));
}

// The location picks the words in front and the number follows in decimal, so 2 with the expansion
// location reads "Expansion Volume 2". Number 0 gets no special treatment.
struct NameCase {
    int number;
    _tag_vol_location_ location;
    const char* expected;
};

// clang-format off
const NameCase kNameCases[] = {
    {1,  ZIRK_VOL_LOCATION_INTERNAL,  "Volume 1"},
    {12, ZIRK_VOL_LOCATION_INTERNAL,  "Volume 12"},
    {0,  ZIRK_VOL_LOCATION_INTERNAL,  "Volume 0"},
    {2,  ZIRK_VOL_LOCATION_EXPANSION, "Expansion Volume 2"},
    {1,  ZIRK_VOL_LOCATION_EXTERNAL,  "External Volume 1"},
    // A location the services do not know reads like an internal volume.
    {3,  static_cast<_tag_vol_location_>(9),  "Volume 3"},
    {4,  static_cast<_tag_vol_location_>(-1), "Volume 4"},
};
// clang-format on

TEST(ServicesVolumeName, NamesByNumberAndLocation) {
    for (const NameCase& c : kNameCases) {
        EXPECT_EQ(c.expected,
                  ZIRK::PVX::STORAGE_WEBUTILS::Volume::ToUIVolumeStr(c.number, c.location));
    }
}

}  // namespace
}  // namespace services_test
}  // namespace zirk
