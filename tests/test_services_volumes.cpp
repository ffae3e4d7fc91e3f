// Volumes and shares of the services stand-in: enumeration, search, share
// enumeration into a string list that may have to grow, and share lookups
// through one reused slot.
#include <string>
#include <vector>

#include "tests/test_services_support.h"

namespace zirk {
namespace services_test {
namespace {

// Checks how volumes are listed and searched and how shares are enumerated and looked up; a test
// that needs other data than the base scenario from SetUp loads its own over it. Volumes come as a
// linked list released as a whole, and a search returns a pointer into it, so the list must
// outlive the result. Share enumeration takes the address of the caller's list pointer because it
// may put a larger list there, which makes the old pointer invalid. Share lookup likewise takes
// the address of a slot and releases what it held. Where ownership matters, RequestScope counts
// the records still out.
class VolumesTest : public ServicesTest {
  protected:
    void SetUp() override {
        ServicesTest::SetUp();
        Load(kBaseScenario);
    }
};

// Copies the texts, so the result stays valid after the list is freed. A null entry becomes
// "<null>", since a std::string cannot be built from a null pointer.
std::vector<std::string> Entries(PTALIXSZLIST list) {
    std::vector<std::string> entries;
    for (int i = 0; i < list->nItem; ++i) {
        const char* entry = TALIXSzListGet(list, i);
        entries.push_back(entry ? entry : "<null>");
    }
    return entries;
}

TEST_F(VolumesTest, EnumerationListsEveryVolumeInOrder) {
    VolumesPtr volumes(ZIRKMountVolInfoEnum(0, 0));
    ASSERT_NE(nullptr, volumes);
    struct Expected {
        int number;
        int location;
        int kind;
        const char* text;
        int mounted;
        const char* mountPath;
        int quota;
    };
    // clang-format off
    const Expected kExpected[] = {
        {1, 0, 0, "volume_1", 1, "/volume1",    1},
        {2, 0, 3, "volume_2", 1, "/volume2",    1},
        {3, 1, 0, "volume_3", 0, "/volumeUSB1", 1},  // unmounted volumes are listed too
        {4, 0, 0, "volume_4", 1, "/volume4",    0},
    };
    // clang-format on
    const ZIRKVOLInfo* volume = volumes.get();
    // Walks list and table together: a list that is too short fails at the null check inside the
    // loop, one that is too long at the check after it.
    for (const Expected& e : kExpected) {
        SCOPED_TRACE(e.mountPath);
        ASSERT_NE(nullptr, volume);
        EXPECT_EQ(e.number, volume->volNumber);
        EXPECT_EQ(e.location, volume->location);
        EXPECT_EQ(e.kind, volume->kind);
        EXPECT_STREQ(e.text, volume->szText);
        EXPECT_EQ(e.mounted, volume->mounted);
        EXPECT_STREQ(e.mountPath, volume->szMountPath);
        EXPECT_EQ(e.quota, volume->quotaEnabled);
        volume = volume->next;
    }
    EXPECT_EQ(nullptr, volume);
}

TEST_F(VolumesTest, EnumerationOrderIsTheScenarioOrderNotTheNumberOrder) {
    // Sorting by number or by path would both give /a, /m, /z, so only the order of the scenario
    // can produce the expected result.
    Load(R"({"volumes": [{"number": 9, "mount_path": "/z"}, {"number": 1, "mount_path": "/a"},
                         {"number": 5, "mount_path": "/m"}]})");
    VolumesPtr volumes(ZIRKMountVolInfoEnum(0, 0));
    std::vector<std::string> paths;
    for (const ZIRKVOLInfo* v = volumes.get(); v; v = v->next) {
        paths.push_back(v->szMountPath);
    }
    EXPECT_EQ((std::vector<std::string>{"/z", "/a", "/m"}), paths);
}

// The host's page asks for these instead of the whole store.
TEST_F(VolumesTest, HostQueriesOfAccountsAndVolumeStates) {
    EXPECT_EQ(Compact(services::AccountNames()),
              R"({"groups":["dev","ops","staff"],"users":["alice","bob"]})");
    // Like the enumeration, this includes the volume that is not mounted.
    EXPECT_EQ(Compact(services::VolumeStates()),
              R"([{"kind":0,"mount_path":"/volume1","mounted":true,"quota":true},)"
              R"({"kind":3,"mount_path":"/volume2","mounted":true,"quota":true},)"
              R"({"kind":0,"mount_path":"/volumeUSB1","mounted":false,"quota":true},)"
              R"({"kind":0,"mount_path":"/volume4","mounted":true,"quota":false}])");
    services::CloseStore();
    // With the store closed both queries give JSON null, which differs from the empty object or
    // array of a store that holds nothing.
    EXPECT_TRUE(services::AccountNames().isNull());
    EXPECT_TRUE(services::VolumeStates().isNull());
}

TEST_F(VolumesTest, NoVolumesIsANullList) {
    // Loading replaces the earlier scenario, so the base volumes are gone as well.
    Load(R"({"users": [{"name": "alice", "uid": 1}]})");
    EXPECT_EQ(nullptr, ZIRKMountVolInfoEnum(0, 0));
    ZIRKMountVolInfoFree(nullptr);  // a null list is released like any other
}

TEST_F(VolumesTest, LongestMountPathAndTextFitTheRecord) {
    // The slash and SIZE - 2 letters make SIZE - 1 characters, the most that leaves room for the
    // terminating zero.
    const std::string path = "/" + std::string(ZIRK_VOL_PATH_SIZE - 2, 'p');
    const std::string text(ZIRK_VOL_TEXT_SIZE - 1, 't');
    Load(R"({"volumes": [{"mount_path": ")" + path + R"(", "text": ")" + text + R"("}]})");
    VolumesPtr volumes(ZIRKMountVolInfoEnum(0, 0));
    ASSERT_NE(nullptr, volumes);
    EXPECT_EQ(path, volumes->szMountPath);
    EXPECT_EQ(text, volumes->szText);
    EXPECT_EQ(volumes.get(), FindVolume(volumes.get(), path.c_str()));
}

// expectedIndex is a position in the enumerated list, not a volume number: /volume1 has number 1
// but index 0.
struct SearchCase {
    const char* key;
    int expectedIndex;  // -1: not found
};

// clang-format off
const SearchCase kSearchCases[] = {
    {"/volume1",     0},
    {"/volume2",     1},
    {"/volumeUSB1",  2},  // found although not mounted
    {"/volume4",     3},
    {"/volume",      -1},
    {"/volume10",    -1},
    {"/volume1/",    -1},
    {"/Volume1",     -1},
    {"volume1",      -1},
    {"volume_1",     -1},  // the volume text is not a mount path
    {"",             -1},
};
// clang-format on

TEST_F(VolumesTest, SearchMatchesTheMountPathExactly) {
    VolumesPtr volumes(ZIRKMountVolInfoEnum(0, 0));
    // Plain pointers into the list that volumes owns. They allow the search result to be compared
    // by address, which a copy of the record would fail.
    std::vector<ZIRKVOLInfo*> byIndex;
    for (ZIRKVOLInfo* v = volumes.get(); v; v = v->next) {
        byIndex.push_back(v);
    }
    ASSERT_EQ(4u, byIndex.size());
    // The near misses include /volume, which begins several real paths, and /volume10, which
    // begins with one. A comparison of prefixes would wrongly find either of them.
    for (const SearchCase& c : kSearchCases) {
        SCOPED_TRACE(std::string("key \"") + c.key + "\"");
        ZIRKVOLSearchKey key{0, 0, c.key};
        ZIRKVOLInfo* found = byIndex[0];  // not left as it was on a miss
        // Returns 1 for a hit and 0 for a miss, so 0 is no sign that a record was found. Negative
        // results are for bad arguments.
        const int rc = ZIRKMountVolInfoSearch(volumes.get(), &key, &found);
        if (c.expectedIndex < 0) {
            EXPECT_EQ(0, rc);
            EXPECT_EQ(nullptr, found);
        } else {
            EXPECT_EQ(1, rc);
            EXPECT_EQ(byIndex[static_cast<size_t>(c.expectedIndex)], found)
                << "the volume found lies inside the list";
        }
    }
}

TEST_F(VolumesTest, SearchOfAnEmptyListFindsNothingAndBadArgumentsFail) {
    ZIRKVOLSearchKey key{0, 0, "/volume1"};
    ZIRKVOLInfo* found = nullptr;
    // A null pointer is also what enumeration gives for no volumes, so it counts as an empty list
    // and not as a bad argument.
    EXPECT_EQ(0, ZIRKMountVolInfoSearch(nullptr, &key, &found));
    EXPECT_EQ(nullptr, found);

    VolumesPtr volumes(ZIRKMountVolInfoEnum(0, 0));
    EXPECT_LT(ZIRKMountVolInfoSearch(volumes.get(), nullptr, &found), 0);
    EXPECT_EQ(services::kErrBadArgument, TALIXErrGet());
    EXPECT_LT(ZIRKMountVolInfoSearch(volumes.get(), &key, nullptr), 0);
    // The key itself is present here but carries no path, which must fail just like a missing key.
    ZIRKVOLSearchKey nullPath{0, 0, nullptr};
    EXPECT_LT(ZIRKMountVolInfoSearch(volumes.get(), &nullPath, &found), 0);
}

// Several shares on one volume, named so that byte order differs from
// case-folded or natural order.
const char kShareOrderScenario[] = R"({
  "volumes": [{"mount_path": "/volume1", "kind": 3}, {"mount_path": "/volume2", "kind": 3},
              {"mount_path": "/empty", "kind": 3}],
  "shares": [{"name": "beta", "volume": "/volume1"}, {"name": "Zeta", "volume": "/volume1"},
             {"name": "_x", "volume": "/volume1"}, {"name": "alpha", "volume": "/volume1"},
             {"name": "a10", "volume": "/volume1"}, {"name": "a9", "volume": "/volume1"},
             {"name": "other", "volume": "/volume2"}]
})";

TEST_F(VolumesTest, ShareNamesComeInByteOrder) {
    Load(kShareOrderScenario);
    PTALIXSZLIST list = TALIXSzListAlloc(512);
    ASSERT_EQ(0, ZIRKShareEnumByMntPathAndEnumType(&list, "/volume1", ZIRK_SHARE_ENUM_ALL));
    // Ownership is taken after the call, because the enumeration may have put another list into
    // the variable. An owner made before it could be left with a list that is already freed.
    ListPtr owner(list);
    // Z is 0x5A, the underscore 0x5F and a 0x61, which puts Zeta first and _x second. a10 precedes
    // a9 because the digit 1 is less than 9, and both precede alpha because digits are less than
    // letters.
    EXPECT_EQ((std::vector<std::string>{"Zeta", "_x", "a10", "a9", "alpha", "beta"}),
              Entries(list));
}

TEST_F(VolumesTest, ShareEnumerationOfVolumesWithoutSharesOrUnknown) {
    ListPtr list(TALIXSzListAlloc(512));
    // A second pointer to the list that the owner holds. This works only as long as the
    // enumeration does not replace the list, which the comparisons with list.get() confirm.
    PTALIXSZLIST raw = list.get();
    // A volume without shares gives an empty list; the mount path must be exact.
    EXPECT_EQ(0, ZIRKShareEnumByMntPathAndEnumType(&raw, "/volume1", ZIRK_SHARE_ENUM_ALL));
    EXPECT_EQ(list.get(), raw);
    EXPECT_EQ(0, list->nItem);
    // /volume is only the beginning of real mount paths. An unknown volume is an error, unlike a
    // known one without shares, which gives 0 and an empty list.
    EXPECT_LT(ZIRKShareEnumByMntPathAndEnumType(&raw, "/volume", ZIRK_SHARE_ENUM_ALL), 0);
    EXPECT_EQ(services::kErrNoSuchVolume, TALIXErrGet());
    EXPECT_LT(ZIRKShareEnumByMntPathAndEnumType(&raw, nullptr, ZIRK_SHARE_ENUM_ALL), 0);
    EXPECT_EQ(services::kErrBadArgument, TALIXErrGet());
    EXPECT_LT(ZIRKShareEnumByMntPathAndEnumType(nullptr, "/volume2", ZIRK_SHARE_ENUM_ALL), 0);
    // The address passed is valid but there is no list behind it. The enumeration needs an
    // existing list to add to and does not make the first one itself.
    PTALIXSZLIST none = nullptr;
    EXPECT_LT(ZIRKShareEnumByMntPathAndEnumType(&none, "/volume2", ZIRK_SHARE_ENUM_ALL), 0);
    // The failed calls left the caller's pointer as it was, so the owner still frees the right
    // list.
    EXPECT_EQ(list.get(), raw);
}

TEST_F(VolumesTest, ShareEnumerationOfAnUnmountedVolumeListsItsShares) {
    Load(R"({"volumes": [{"mount_path": "/usb", "mounted": false, "kind": 3}],
             "shares": [{"name": "stick", "volume": "/usb"}]})");
    ListPtr list(TALIXSzListAlloc(512));
    PTALIXSZLIST raw = list.get();
    ASSERT_EQ(0, ZIRKShareEnumByMntPathAndEnumType(&raw, "/usb", ZIRK_SHARE_ENUM_ALL));
    EXPECT_EQ(std::vector<std::string>{"stick"}, Entries(list.get()));
}

// With six names to add, the list is kept when prefilled + 6 is at most capacity, and replaced
// otherwise: 1 + 6 fits into 7 but not into 6.
struct GrowthCase {
    const char* name;
    int capacity;
    int prefilled;  // entries already in the list from an earlier enumeration
    bool replaced;
};

// /volume1 has six shares, /volume2 one.
// clang-format off
const GrowthCase kGrowthCases[] = {
    {"fits exactly",               6, 0, false},
    {"room to spare",            512, 0, false},
    {"one short",                  5, 0, true},
    {"capacity zero",              0, 0, true},
    {"capacity one",               1, 0, true},
    {"fits after earlier entries", 7, 1, false},
    {"full from earlier entries",  1, 1, true},
    {"earlier entries push it over", 6, 1, true},
};
// clang-format on

// Enumeration adds to what the list holds; when the names do not fit, the
// list is replaced by a larger one that keeps the earlier entries.
TEST_F(VolumesTest, ShareEnumerationGrowsTheListKeepingItsContents) {
    Load(kShareOrderScenario);
    const std::vector<std::string> volume1{"Zeta", "_x", "a10", "a9", "alpha", "beta"};
    for (const GrowthCase& c : kGrowthCases) {
        SCOPED_TRACE(c.name);
        // A scope for each row, so its counts start at zero and a record left over in one row does
        // not disturb the next.
        services::RequestScope scope(false);
        PTALIXSZLIST list = TALIXSzListAlloc(c.capacity);
        ASSERT_NE(nullptr, list);
        std::vector<std::string> expected;
        // /volume2 has a single share, so this one enumeration adds exactly one entry. A row with
        // a larger prefilled value would need more than this.
        if (c.prefilled) {
            ASSERT_EQ(0, ZIRKShareEnumByMntPathAndEnumType(&list, "/volume2", ZIRK_SHARE_ENUM_ALL));
            expected.push_back("other");
        }
        // Taken after the prefill, so that only a replacement by the next call counts. It serves
        // for comparison alone and must not be read through, as its list may be freed by then.
        PTALIXSZLIST before = list;
        ASSERT_EQ(0, ZIRKShareEnumByMntPathAndEnumType(&list, "/volume1", ZIRK_SHARE_ENUM_ALL));
        ListPtr owner(list);
        expected.insert(expected.end(), volume1.begin(), volume1.end());
        EXPECT_EQ(expected, Entries(list));
        EXPECT_GE(list->nCapacity, list->nItem);
        if (c.replaced) {
            EXPECT_NE(before, list) << "a list too small is replaced";
        } else {
            EXPECT_EQ(before, list);
        }
        // The old list went back to the services: only the new one is out.
        EXPECT_EQ(1, scope.Unreleased());
        // Released by hand so that the count can be checked while the scope is still open.
        owner.reset();
        EXPECT_EQ(0, scope.Unreleased());
        EXPECT_EQ(Json::Value(Json::arrayValue), scope.Problems());
    }
}

TEST_F(VolumesTest, ManySharesGrowTheListSeveralTimes) {
    Json::Value scenario = ParseJson(R"({"volumes": [{"mount_path": "/big", "kind": 3}]})");
    std::vector<std::string> names;
    for (int i = 0; i < 1500; ++i) {
        char name[16];
        // The padding with zeros makes byte order the same as counting order. Without it s10 would
        // come before s9 and the names would no longer match the enumeration.
        snprintf(name, sizeof name, "s%04d", i);
        names.push_back(name);
        Json::Value share;
        share["name"] = name;
        share["volume"] = "/big";
        // shares does not exist at first: JsonCpp creates it as null on access, and append turns
        // it into an array.
        scenario["shares"].append(share);
    }
    std::string error;
    ASSERT_TRUE(services::LoadScenario(scenario, &error)) << error;
    // 1500 names meet a capacity of 512. Even doubling it once gives only 1024, which is still too
    // small.
    PTALIXSZLIST list = TALIXSzListAlloc(512);
    ASSERT_EQ(0, ZIRKShareEnumByMntPathAndEnumType(&list, "/big", ZIRK_SHARE_ENUM_ALL));
    ListPtr owner(list);
    EXPECT_EQ(names, Entries(list));
}

#if defined(__SANITIZE_ADDRESS__)
// GCC defines __SANITIZE_ADDRESS__ when the address sanitizer is on.
#define ZIRK_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// Clang answers through __has_feature. The question sits in an #if of its own, because a
// preprocessor without __has_feature could not parse it in the line above.
#define ZIRK_TEST_ASAN 1
#endif
#endif

// A caller that kept the pointer of a list that the enumeration replaced
// reads freed memory; the sanitizers must see it.
TEST_F(VolumesTest, StaleListPointerFailsUnderTheSanitizers) {
#ifndef ZIRK_TEST_ASAN
    // Without the sanitizer, reading freed memory is undefined behaviour that need not crash, so
    // there is no outcome to expect.
    GTEST_SKIP() << "needs the address sanitizer";
#else
    // /volume1 has six shares here, so a list of capacity 1 is bound to be replaced, which leaves
    // stale pointing at freed memory.
    Load(kShareOrderScenario);
    // This style starts the test program anew for the child process instead of only forking, so
    // the child does not inherit a half-copied state of other threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The statement runs in a child process and the test goes on in the parent. The child's error
    // output must match the text at the end, so a crash for another reason does not pass.
    EXPECT_DEATH(
        {
            PTALIXSZLIST list = TALIXSzListAlloc(1);
            PTALIXSZLIST stale = list;
            ZIRKShareEnumByMntPathAndEnumType(&list, "/volume1", ZIRK_SHARE_ENUM_ALL);
            TALIXSzListGet(stale, 0);
        },
        "heap-use-after-free");
#endif
}

TEST_F(VolumesTest, ShareLookupGivesNameAndDescription) {
    const struct {
        const char* name;
        const char* description;
    } kShares[] = {{"photo", "Family photos"}, {"music", ""}, {"archive", "Old things"}};
    for (const auto& s : kShares) {
        // A new null slot for each lookup. SharePtr takes the record over and releases it at the
        // end of the round, so no lookup here has an old record to deal with.
        ZIRKSHARE* raw = nullptr;
        ASSERT_EQ(0, ZIRKShareGet(s.name, &raw)) << s.name;
        SharePtr share(raw);
        ASSERT_NE(nullptr, share);
        EXPECT_STREQ(s.name, share->szName);
        // Checked apart from the text: a share without a description, such as music, must give an
        // empty string and not a null pointer.
        ASSERT_NE(nullptr, share->szDescription);
        EXPECT_STREQ(s.description, share->szDescription);
    }
}

// error is compared only in rows where found is false; the others leave it at 0.
struct SlotCase {
    const char* name;
    const char* lookup;  // null: a null name
    bool found;
    int error;
};

// clang-format off
const SlotCase kSlotCases[] = {
    {"found",       "music",  true,  0},
    {"same share",  "photo",  true,  0},
    {"not found",   "nosuch", false, services::kErrNotFound},
    {"wrong case",  "Photo",  false, services::kErrNotFound},
    {"null name",   nullptr,  false, services::kErrBadArgument},
};
// clang-format on

// One slot serves many lookups: whatever it held is released first, also
// when the lookup then fails.
TEST_F(VolumesTest, ShareLookupReleasesWhatTheSlotHeld) {
    for (const SlotCase& c : kSlotCases) {
        SCOPED_TRACE(c.name);
        services::RequestScope scope(false);
        ZIRKSHARE* slot = nullptr;
        // Every row starts with photo in the slot and one record out, so the second lookup has
        // something to release.
        ASSERT_EQ(0, ZIRKShareGet("photo", &slot));
        ASSERT_EQ(1, scope.Unreleased());
        const int rc = ZIRKShareGet(c.lookup, &slot);
        if (c.found) {
            EXPECT_EQ(0, rc);
            ASSERT_NE(nullptr, slot);
            EXPECT_STREQ(c.lookup, slot->szName);
            // Still one: the old record went back and the new one came out. If the old one were
            // merely overwritten, the count would be 2, also when the same share is looked up
            // again.
            EXPECT_EQ(1, scope.Unreleased());
        } else {
            EXPECT_LT(rc, 0);
            EXPECT_EQ(nullptr, slot) << "the slot holds nothing after a failed lookup";
            EXPECT_EQ(c.error, TALIXErrGet());
            EXPECT_EQ(0, scope.Unreleased());
        }
        // In the failing rows the slot is null by now, and releasing null must not be reported as
        // a problem.
        ZIRKShareFree(slot);
        EXPECT_EQ(0, scope.Unreleased());
        EXPECT_EQ(Json::Value(Json::arrayValue), scope.Problems());
    }
}

TEST_F(VolumesTest, ShareLookupWithoutASlotFails) {
    // The share exists, so the failure comes from the missing slot alone: there is nowhere to put
    // the record.
    EXPECT_LT(ZIRKShareGet("photo", nullptr), 0);
    EXPECT_EQ(services::kErrBadArgument, TALIXErrGet());
    ZIRKShareFree(nullptr);
}

}  // namespace
}  // namespace services_test
}  // namespace zirk
