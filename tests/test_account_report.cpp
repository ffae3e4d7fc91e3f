// The report of every account and the event-log pages, as the host builds
// them from the module's get and the store, apart from any transport.
#include <gtest/gtest.h>
#include <json/json.h>

#include <map>
#include <string>
#include <vector>

#include "host/printable_text.h"
#include "host/program/account_report.h"
#include "host/program/event_query.h"
#include "host/program/size_text.h"
#include "services/store_control.h"
#include "tests/harness/module_test.h"

namespace zirk {
namespace testing {
namespace {

using program::BuildReport;
using program::Report;
using program::ReportQuery;
using program::ReportRow;
using program::ReportSort;
using program::TargetState;

// Two volumes, one without quotas, one unmounted, a per-share volume; ann
// has 1.5 TB of her own under a group limit of 100 GB; ben is over his
// quota on the shared folder.
const char kScenario[] = R"({
  "users": [{"name": "ben", "uid": 2001, "groups": ["staff"]},
            {"name": "ann", "uid": 2000, "groups": ["staff"]},
            {"name": "cy", "uid": 2002, "groups": []}],
  "groups": [{"name": "staff", "gid": 100}],
  "volumes": [{"mount_path": "/volume1"}, {"mount_path": "/volume2", "quota": false},
              {"mount_path": "/volumeUSB1", "mounted": false},
              {"mount_path": "/volume4", "kind": 3}],
  "shares": [{"name": "docs", "description": "Documents", "volume": "/volume4"}],
  "user_quotas": [
    {"user": "ann", "volume": "/volume1", "quota": 1572864, "usage": 96636764160},
    {"user": "ann", "volume": "/volume2", "quota": 1024, "usage": 1073741824},
    {"user": "ben", "volume": "/volume1", "quota": 1000, "usage": 524288000},
    {"user": "ben", "share": "docs", "quota": 100, "usage": 125829120}],
  "group_quotas": [{"group": "staff", "volume": "/volume1", "quota": 102400}]
})";

// Each test starts from the same freshly loaded scenario and compares whole reports with it: three
// users times four targets, the shared folder docs standing in for /volume4. Targets are named by
// share where a row has one and by mount path otherwise, both in Find and in Keys.
class AccountReportTest : public ModuleTest {
  protected:
    void SetUp() override {
        // The base opens the fresh store, so it has to run before the scenario is loaded into it.
        ModuleTest::SetUp();
        LoadScenarioText(kScenario);
    }

    // Without a list of names the report covers every account of the query's subject type; the
    // overload that takes names is used where an unknown account is wanted.
    static Report Build(const ReportQuery& query) { return BuildReport(Module(), query); }

    // The pointer leads into report.rows, so the report must be kept in a variable while the row
    // is used. A row of a shared folder is found by "docs", not by "/volume4"; nullptr means that
    // no row fits.
    static const ReportRow* Find(const Report& report, const std::string& account,
                                 const std::string& target) {
        for (const ReportRow& row : report.rows) {
            if (row.account == account && (row.share.empty() ? row.volume : row.share) == target) {
                return &row;
            }
        }
        return nullptr;
    }

    // Keeps the order of the rows, so comparing the keys checks sorting and paging as well as
    // which rows are there.
    static std::vector<std::string> Keys(const Report& report) {
        std::vector<std::string> keys;
        for (const ReportRow& row : report.rows) {
            keys.push_back(row.account + " " + (row.share.empty() ? row.volume : row.share));
        }
        return keys;
    }
};

TEST_F(AccountReportTest, EveryUserOnEveryTargetWithTheLimitThatBinds) {
    const Report report = Build(ReportQuery());
    EXPECT_EQ(report.totals.accounts, 3u);
    EXPECT_TRUE(report.totals.failed.empty());
    // Accounts in name order, each with its targets in enumeration order.
    EXPECT_EQ(Keys(report), (std::vector<std::string>{
                                "ann /volume1", "ann /volume2", "ann /volumeUSB1", "ann docs",
                                "ben /volume1", "ben /volume2", "ben /volumeUSB1", "ben docs",
                                "cy /volume1", "cy /volume2", "cy /volumeUSB1", "cy docs"}));
    struct RowCase {
        const char* account;
        const char* target;
        // All in MB, while the scenario gives usage in bytes: 96636764160 / 1048576 = 92160. A
        // limit of 0 means that there is none.
        double quota, used, groupLimit, binding;
        bool byGroup;
        // -1 stands for no percent, which is told apart from a true 0%.
        double percent;
        TargetState state;
    };
    // The binding limit is the smaller of the two that are set. Ben's own 1000 is below the
    // group's 102400, so he is at 500 / 1000 = 50%; ann's 1572864 is above it, so the group's
    // limit binds her. A group limit of 0 does not count as the smallest: on /volume2 her own 1024
    // binds.
    const RowCase cases[] = {
        // 90 GB used: 90% of the group's 100 GB, not 6% of her own 1.5 TB.
        {"ann", "/volume1", 1572864, 92160, 102400, 102400, true, 90, TargetState::kLimited},
        // Quotas off: the figures stand, but nothing is enforced.
        {"ann", "/volume2", 1024, 1024, 0, 1024, false, -1, TargetState::kQuotasOff},
        {"ann", "/volumeUSB1", 0, 0, 0, 0, false, -1, TargetState::kNotMounted},
        {"ben", "/volume1", 1000, 500, 102400, 1000, false, 50, TargetState::kLimited},
        {"ben", "docs", 100, 120, 0, 100, false, 120, TargetState::kLimited},
        {"cy", "/volume1", 0, 0, 0, 0, false, -1, TargetState::kNoLimit},
    };
    for (const RowCase& c : cases) {
        SCOPED_TRACE(std::string(c.account) + " " + c.target);
        const ReportRow* row = Find(report, c.account, c.target);
        // Stops the test before the null pointer is read below.
        ASSERT_NE(row, nullptr);
        EXPECT_EQ(row->quota, c.quota);
        // Usage is known even where it is 0, as on the unmounted volume or for cy, who has no
        // quota entry; only group rows lack it.
        EXPECT_TRUE(row->hasUsage);
        EXPECT_DOUBLE_EQ(row->used, c.used);
        EXPECT_EQ(row->groupLimit, c.groupLimit);
        EXPECT_EQ(row->bindingLimit, c.binding);
        EXPECT_EQ(row->limitedByGroup, c.byGroup);
        EXPECT_DOUBLE_EQ(row->percent, c.percent);
        EXPECT_EQ(row->state, c.state);
    }
    EXPECT_EQ(report.totals.rows, 12u);
    // Only ben on docs, with 120 of 100 MB. Ann's 1024 of 1024 MB on /volume2 would not count even
    // if it were above the quota, as quotas are off there.
    EXPECT_EQ(report.totals.overQuota, 1u);
}

TEST_F(AccountReportTest, OverSortAndPages) {
    ReportQuery query;
    // The filter is inclusive, and 90 is exactly ann's figure on /volume1, so this tests the
    // boundary.
    query.atLeastPercent = 90;
    query.sort = ReportSort::kPercent;
    Report over = Build(query);
    // At or above: ann's 90% counts; rows without an enforced limit never do.
    EXPECT_EQ(Keys(over), (std::vector<std::string>{"ben docs", "ann /volume1"}));
    // With a filter the totals cover the rows that pass it, not all 12: two rows of two accounts,
    // and 92160 + 120 = 92280 MB used.
    EXPECT_EQ(over.totals.rows, 2u);
    EXPECT_EQ(over.totals.matchingAccounts, 2u);
    EXPECT_DOUBLE_EQ(over.totals.used, 92160 + 120);

    // A negative threshold turns the filter off, which also brings back the rows whose percent is
    // -1.
    query.atLeastPercent = -1;
    query.pageSize = 5;
    std::vector<std::string> paged;
    // Pages count from 1. Twelve rows in fives make pages of 5, 5 and 2, and every page reports
    // the same page count and totals, since those describe the whole result and not the page.
    for (size_t page = 1; page <= 3; ++page) {
        query.page = page;
        const Report one = Build(query);
        EXPECT_EQ(one.pages, 3u);
        EXPECT_EQ(one.totals.rows, 12u);
        const std::vector<std::string> keys = Keys(one);
        EXPECT_EQ(keys.size(), page < 3 ? 5u : 2u);
        paged.insert(paged.end(), keys.begin(), keys.end());
    }
    // By percent, highest first; the rest after them in account order.
    EXPECT_EQ(
        std::vector<std::string>(paged.begin(), paged.begin() + 4),
        (std::vector<std::string>{"ben docs", "ann /volume1", "ben /volume1", "ann /volume2"}));
    // A page size of 0 puts all rows on one page. The joined pages must equal it, so no row is
    // lost or repeated at a page border and rows with equal percent keep their order from one
    // build to the next.
    query.pageSize = 0;
    query.page = 1;
    EXPECT_EQ(paged, Keys(Build(query)));
    query.pageSize = 5;
    // A page past the last one is empty; it does not fall back to the last page.
    query.page = 4;
    EXPECT_TRUE(Build(query).rows.empty());
}

TEST_F(AccountReportTest, OneVolumeGroupsAndAccountsThatFail) {
    ReportQuery query;
    query.volume = "/volume4";
    // A volume filter also selects the shared folders that lie on the volume: docs is on the
    // per-share /volume4, so its rows are what remains.
    EXPECT_EQ(Keys(Build(query)), (std::vector<std::string>{"ann docs", "ben docs", "cy docs"}));

    // An empty volume means all volumes again; left at /volume4 it would hide the staff row looked
    // up below.
    query.volume = "";
    query.subjectType = "group";
    const Report groups = Build(query);
    // One group on four targets, with rows also where the group has no quota.
    ASSERT_EQ(groups.rows.size(), 4u);
    const ReportRow* staff = Find(groups, "staff", "/volume1");
    ASSERT_NE(staff, nullptr);
    EXPECT_FALSE(staff->hasUsage);
    EXPECT_EQ(staff->bindingLimit, 102400);
    // A group's get carries no usage, so there is no percent to give.
    EXPECT_EQ(staff->percent, -1);
    EXPECT_EQ(staff->state, TargetState::kLimited);

    // An account that cannot be read does not spoil the report: "nobody" is counted among the
    // accounts asked for and listed as failed, while ann's rows are still built, which leaves one
    // matching account.
    const Report named = BuildReport(Module(), {"ann", "nobody"}, ReportQuery());
    EXPECT_EQ(named.totals.accounts, 2u);
    EXPECT_EQ(named.totals.failed, std::vector<std::string>{"nobody"});
    EXPECT_EQ(named.totals.matchingAccounts, 1u);
}

TEST_F(AccountReportTest, JsonRows) {
    ReportQuery query;
    query.volume = "/volume1";
    query.atLeastPercent = 90;
    const Json::Value data = program::ReportToJson(Build(query), query);
    // Values of different JSON types are unequal, so the figures have to be written as reals such
    // as 90.0. The comparison takes in all members: this row of a plain volume must have no
    // "share".
    EXPECT_EQ(data["rows"], ParseJson(R"([{"account": "ann", "volume": "/volume1",
        "quota": 1572864.0, "used": 92160.0, "group_limit": 102400.0, "binding_limit": 102400.0,
        "limited_by": "group", "percent": 90.0, "state": "limited"}])"));
    // Accounts counts all three that were looked at, while rows counts the single one that passes
    // the filter.
    EXPECT_EQ(data["totals"]["accounts"].asUInt64(), 3u);
    EXPECT_EQ(data["totals"]["rows"].asUInt64(), 1u);
    // With no failures the member is an empty array rather than null, so a client can always loop
    // over it.
    EXPECT_EQ(data["totals"]["failed"], Json::Value(Json::arrayValue));
    EXPECT_EQ(data["volume"], "/volume1");
}

TEST(ReportQueryTest, FieldsAreCheckedOneByOne) {
    program::ReportQuery query;
    std::string error;
    ASSERT_TRUE(program::ReportQueryFromFields({{"subject_type", "group"},
                                                {"volume", "/volume1"},
                                                {"sort", "percent"},
                                                {"over", "90.5"},
                                                {"page", "3"},
                                                {"page_size", "1000"}},
                                               &query, &error))
        << error;
    EXPECT_EQ(query.subjectType, "group");
    EXPECT_EQ(query.volume, "/volume1");
    EXPECT_EQ(query.sort, ReportSort::kPercent);
    EXPECT_EQ(query.atLeastPercent, 90.5);
    EXPECT_EQ(query.page, 3u);
    EXPECT_EQ(query.pageSize, 1000u);
    // Parsing starts from the defaults and not from what query held: the page size of 1000 set
    // above must be gone.
    ASSERT_TRUE(program::ReportQueryFromFields({}, &query, &error));
    EXPECT_EQ(query.pageSize, program::kDefaultPageSize);
    // Each map holds one bad field, so the first key is the one the error must name. The bounds
    // are tested just outside: 1001 is refused where 1000 passed above. Exponents, unknown names,
    // NUL bytes and text that is not UTF-8 are refused too. The explicit length 10 keeps the NUL
    // and the x after it, which a plain literal would cut off.
    const std::map<std::string, std::string> refused[] = {
        {{"subject_type", "users"}},
        {{"sort", "used"}},
        {{"over", "-1"}},
        {{"over", "ninety"}},
        {{"over", "1e3"}},
        {{"page", "0"}},
        {{"page", "1.5"}},
        {{"page_size", "1001"}},
        {{"page_size", "0"}},
        {{"name", "ann"}},
        {{"volume", std::string("/volume1\0x", 10)}},
        {{"volume", "\xff"}},
    };
    for (const auto& fields : refused) {
        SCOPED_TRACE(fields.begin()->first + "=" + fields.begin()->second);
        // Keeps the message of the case before from satisfying the check below.
        error.clear();
        EXPECT_FALSE(program::ReportQueryFromFields(fields, &query, &error));
        EXPECT_NE(error.find(fields.begin()->first), std::string::npos) << error;
    }
}

TEST(SizeTextTest, InThePageUnits) {
    // A quota of 0 reads as no limit, but a size of 0 is a real amount and reads "0 MB".
    EXPECT_EQ(program::QuotaText(0), "No Limit");
    EXPECT_EQ(program::QuotaText(1536), "1.5 GB");
    // A quota is not rounded: 1100 / 1024 = 1.07421875 GB, so it stays in MB. A size may be: 1500
    // / 1024 = 1.4648..., shown as 1.46 GB.
    EXPECT_EQ(program::QuotaText(1100), "1100 MB");
    EXPECT_EQ(program::QuotaText(1572864), "1.5 TB");
    EXPECT_EQ(program::SizeText(0), "0 MB");
    EXPECT_EQ(program::SizeText(1500), "1.46 GB");
    EXPECT_EQ(program::SizeText(15360), "15 GB");
    // The backslash is doubled so that a written-out \x0a in the input cannot be taken for an
    // escaped line end.
    EXPECT_EQ(host::PrintableText("a\nb\\"), "a\\x0ab\\\\");
    // Width counts columns and not bytes: the ë takes two bytes in UTF-8 but one column.
    EXPECT_EQ(program::TerminalWidth("zoë"), 3u);
}

class EventQueryTest : public AccountReportTest {
  protected:
    // key is "volume" or "share" and quota is in MB. The JSON is joined without escaping, so the
    // texts must hold no quotes or backslashes. A failed ASSERT leaves only this helper, and the
    // calling test goes on.
    void Set(const std::string& name, const std::string& key, const std::string& target,
             int quota) {
        const host::CallOutcome outcome =
            Call("set", R"({"name": ")" + name + R"(", "user_quota": [{")" + key + R"(": ")" +
                            target + R"(", "quota": )" + std::to_string(quota) + "}]}");
        ASSERT_EQ(outcome.envelope["success"], true) << Compact(outcome.envelope);
    }
    static Json::Value Query(const std::map<std::string, std::string>& fields) {
        program::EventQuery query;
        std::string error;
        // EXPECT and not ASSERT, because ASSERT needs a function that returns void.
        EXPECT_TRUE(program::EventQueryFromFields(fields, &query, &error)) << error;
        return program::QueryEvents(query);
    }
    static std::vector<std::string> Texts(const Json::Value& data) {
        std::vector<std::string> texts;
        for (const Json::Value& entry : data["events"]) {
            texts.push_back(entry["account"].asString() + " " + entry["new"].asString());
        }
        return texts;
    }
};

TEST_F(EventQueryTest, PagesBackThroughEveryEntryOfAFilter) {
    // Odd numbers go to ann and even ones to ben. Each quota is used once, so its text tells which
    // call wrote the entry.
    for (int i = 1; i <= 7; ++i) {
        Set(i % 2 ? "ann" : "ben", "volume", "/volume1", i);
    }
    Set("ann", "share", "docs", 8);

    // The newest first, in pages, back to the first entry.
    std::vector<std::string> seen;
    std::string before;
    // The limit of ten only ends the loop should "more" stay true; two pages, of three and two
    // entries, are expected.
    for (int page = 0; page < 10; ++page) {
        std::map<std::string, std::string> fields = {{"limit", "3"}, {"account", "ann"}};
        if (!before.empty()) {
            fields["before"] = before;
        }
        const Json::Value data = Query(fields);
        // The total counts all entries of the filter, whatever "before" and "limit" leave out:
        // ann's four on the volume and one on docs.
        EXPECT_EQ(data["total"], 5);
        const std::vector<std::string> texts = Texts(data);
        // Within a page the oldest entry comes first, so each older page goes in front: 5, 7, 8
        // first, then 1, 3 before them.
        seen.insert(seen.begin(), texts.begin(), texts.end());
        if (!data["more"].asBool()) {
            break;
        }
        // The oldest entry of this page is the next bound. The bound itself is excluded, or "ann
        // 5MB" would be seen twice.
        before = data["events"][0]["id"].asString();
    }
    EXPECT_EQ(seen,
              (std::vector<std::string>{"ann 1MB", "ann 3MB", "ann 5MB", "ann 7MB", "ann 8MB"}));

    // A target by its mount path finds the log's own text for it; each entry
    // says its mount path or its shared folder.
    const Json::Value volume = Query({{"target", "/volume1"}, {"account", "ann"}});
    EXPECT_EQ(volume["total"], 4);
    EXPECT_EQ(volume["events"][0]["target"], "Volume 1");
    EXPECT_EQ(volume["events"][0]["volume"], "/volume1");
    // Without an account the same target also finds ben's three entries, 4 + 3 = 7.
    EXPECT_EQ(Query({{"target", "Volume 1"}})["total"], 7);
    const Json::Value share = Query({{"target", "share:docs"}});
    EXPECT_EQ(Texts(share), std::vector<std::string>{"ann 8MB"});
    EXPECT_EQ(share["events"][0]["share"], "docs");
    EXPECT_FALSE(share["more"].asBool());
    // An unknown account is an empty result and not an error.
    EXPECT_EQ(Query({{"account", "nobody"}})["total"], 0);
    // after keeps the polling of new entries as it was.
    const Json::Value all = Query({});
    EXPECT_EQ(all["total"], 8);
    // The entry at index 5 is the sixth, "ben 6MB"; "after" leaves it out and returns the two that
    // follow.
    EXPECT_EQ(Texts(Query({{"after", all["events"][5]["id"].asString()}})),
              (std::vector<std::string>{"ann 7MB", "ann 8MB"}));
}

TEST(EventQueryFieldsTest, Refusals) {
    program::EventQuery query;
    std::string error;
    // One bad field per map, as in the report query's test. "sort" is a field of the report but
    // not of the event log, so it counts as unknown here.
    for (const std::map<std::string, std::string>& fields :
         std::vector<std::map<std::string, std::string>>{{{"after", "-1"}},
                                                         {{"before", "x"}},
                                                         {{"limit", "0"}},
                                                         {{"limit", "1001"}},
                                                         {{"sort", "id"}},
                                                         {{"account", std::string("a\0b", 3)}}}) {
        SCOPED_TRACE(fields.begin()->first);
        EXPECT_FALSE(program::EventQueryFromFields(fields, &query, &error));
        EXPECT_NE(error.find(fields.begin()->first), std::string::npos) << error;
    }
}

}  // namespace
}  // namespace testing
}  // namespace zirk
