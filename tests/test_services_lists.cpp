// String lists of the services stand-in: allocation, reading entries,
// emptying, and the list reused across share enumerations.
#include <string>
#include <vector>

#include "tests/test_services_support.h"

namespace zirk {
namespace services_test {
namespace {

// Checks string lists through allocation, share enumeration, reading, emptying and release. A list
// counts its entries apart from its capacity, and reads are bounded by the count. An enumeration
// takes the address of the list pointer, so the tests hold a raw pointer until the enumerations
// are done and then hand it to a ListPtr, which frees it.
class ListsTest : public ServicesTest {
  protected:
    void SetUp() override {
        ServicesTest::SetUp();
        Load(kBaseScenario);
    }
};

TEST_F(ListsTest, NewListIsEmptyWithTheCapacityAskedFor) {
    for (int capacity : {0, 1, 512, 4096}) {
        ListPtr list(TALIXSzListAlloc(capacity));
        ASSERT_NE(nullptr, list) << capacity;
        EXPECT_EQ(0, list->nItem);
        EXPECT_EQ(capacity, list->nCapacity);
        // Index 0 is below most of these capacities and still gives null, as the list holds no
        // entry.
        EXPECT_EQ(nullptr, TALIXSzListGet(list.get(), 0));
    }
}

TEST_F(ListsTest, NegativeCapacityIsRefused) {
    EXPECT_EQ(nullptr, TALIXSzListAlloc(-1));
    EXPECT_EQ(services::kErrBadArgument, TALIXErrGet());
}

TEST_F(ListsTest, EntriesOutsideTheListAreNull) {
    PTALIXSZLIST list = TALIXSzListAlloc(512);
    ASSERT_EQ(0, ZIRKShareEnumByMntPathAndEnumType(&list, "/volume2", ZIRK_SHARE_ENUM_ALL));
    ListPtr owner(list);
    ASSERT_EQ(2, list->nItem);
    EXPECT_STREQ("music", TALIXSzListGet(list, 0));
    EXPECT_STREQ("photo", TALIXSzListGet(list, 1));
    // 2 is the first index past the entries, and 511 and 512 lie on either side of the capacity.
    // The smallest int is written as a subtraction because 2147483648 does not fit an int.
    for (int index : {-1, 2, 3, 511, 512, -2147483647 - 1, 2147483647}) {
        SCOPED_TRACE(index);
        // Cleared before every read, so the error seen afterwards comes from that read.
        TALIXErrSetEx(0, "", 0);
        EXPECT_EQ(nullptr, TALIXSzListGet(list, index));
        EXPECT_EQ(services::kErrBadArgument, TALIXErrGet());
    }
    EXPECT_EQ(nullptr, TALIXSzListGet(nullptr, 0));
}

// The walk over volumes empties one list before each enumeration: what it
// reads then is the one volume's shares.
TEST_F(ListsTest, EmptiedListTakesTheNextEnumeration) {
    Load(R"({"volumes": [{"mount_path": "/a", "kind": 3}, {"mount_path": "/b", "kind": 3}],
             "shares": [{"name": "a1", "volume": "/a"}, {"name": "a2", "volume": "/a"},
                        {"name": "b1", "volume": "/b"}]})");
    PTALIXSZLIST list = TALIXSzListAlloc(512);
    ASSERT_EQ(0, ZIRKShareEnumByMntPathAndEnumType(&list, "/a", ZIRK_SHARE_ENUM_ALL));
    ASSERT_EQ(2, list->nItem);
    // Kept to show later that the second enumeration filled the same list and did not put a new
    // one in the slot.
    PTALIXSZLIST before = list;
    TALIXSzListRemoveAll(list);
    EXPECT_EQ(0, list->nItem);
    EXPECT_EQ(512, list->nCapacity);
    EXPECT_EQ(nullptr, TALIXSzListGet(list, 0));
    ASSERT_EQ(0, ZIRKShareEnumByMntPathAndEnumType(&list, "/b", ZIRK_SHARE_ENUM_ALL));
    EXPECT_EQ(before, list);
    ListPtr owner(list);
    // One entry, not three: a1 and a2 are gone.
    ASSERT_EQ(1, list->nItem);
    EXPECT_STREQ("b1", TALIXSzListGet(list, 0));
}

TEST_F(ListsTest, NullListsAreTakenEverywhere) {
    // The scope records misuse, so the test can show that the null calls are not counted as
    // releases of something unknown.
    services::RequestScope scope(false);
    TALIXSzListRemoveAll(nullptr);
    TALIXSzListFree(nullptr);
    EXPECT_EQ(0, scope.Unreleased());
    EXPECT_EQ(Json::Value(Json::arrayValue), scope.Problems());
}

// An entry stays readable while the list holds it, also after the store
// changed under it.
TEST_F(ListsTest, EntriesAreCopies) {
    PTALIXSZLIST list = TALIXSzListAlloc(512);
    ASSERT_EQ(0, ZIRKShareEnumByMntPathAndEnumType(&list, "/volume2", ZIRK_SHARE_ENUM_ALL));
    ListPtr owner(list);
    // The new scenario has no shares at all, so names that pointed into the store would no longer
    // be valid.
    Load(R"({"volumes": [{"mount_path": "/volume2"}]})");
    EXPECT_STREQ("music", TALIXSzListGet(list, 0));
    EXPECT_STREQ("photo", TALIXSzListGet(list, 1));
}

}  // namespace
}  // namespace services_test
}  // namespace zirk
