// zirk-webapi report: the table, CSV and JSON of every account, and the exit
// status that --over gives a cron job.
#include <gtest/gtest.h>
#include <json/json.h>

#include <sstream>
#include <string>
#include <vector>

#include "tests/harness/module_test.h"
#include "tests/test_serve_support.h"

namespace zirk {
namespace testing {
namespace {

// Runs the program against a fresh store built from one small scenario and compares its output and
// exit status with literal values. The fixture writes the scenario, initialises the store from it,
// and gives the tests a helper that puts the report command and the store path before their own
// options. Quotas are in MB and usages in bytes, so 1572864 appears as 1.5 TB and 96636764160 as
// 90 GB. The expected figures in the tests follow from these numbers and change with them.
const char kScenario[] = R"({
  "users": [{"name": "ann", "uid": 2000, "groups": ["staff"]},
            {"name": "ben", "uid": 2001, "groups": []}],
  "groups": [{"name": "staff", "gid": 100}],
  "volumes": [{"mount_path": "/volume1"}, {"mount_path": "/volumeUSB1", "mounted": false}],
  "user_quotas": [
    {"user": "ann", "volume": "/volume1", "quota": 1572864, "usage": 96636764160},
    {"user": "ben", "volume": "/volume1", "quota": 1000, "usage": 524288000}],
  "group_quotas": [{"group": "staff", "volume": "/volume1", "quota": 102400}]
})";

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    // A final newline does not yield an extra empty line, so the number of lines equals the number
    // of printed rows.
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

class CliReportTest : public ::testing::Test {
  protected:
    void SetUp() override {
        WriteFile(folder_ / "scenario.json", kScenario);
        const ProgramRun init =
            RunProgram({"store", "init", store_, "--scenario", folder_ / "scenario.json"});
        // A fatal failure in SetUp makes GoogleTest skip the test body, so no report runs on a
        // store that was not made.
        ASSERT_EQ(init.status, 0) << init.err;
    }
    ProgramRun Report(std::vector<std::string> args) const {
        args.insert(args.begin(), {"report", "--store", store_});
        return RunProgram(args);
    }

    TempFolder folder_{"cli_report"};
    // Built from folder_, so it must stay declared after it.
    const std::string store_ = folder_ / "store.sqlite";
};

TEST_F(CliReportTest, TableInTheUnitsOfThePage) {
    const ProgramRun run = Report({});
    ASSERT_EQ(run.status, 0) << run.err;
    // Columns line up, and an unmounted volume's zeros are no figures.
    EXPECT_EQ(Lines(run.out),
              (std::vector<std::string>{
                  "user  volume or shared folder  quota    used    group limit  binding limit   "
                  "used %  state",
                  "ann   /volume1                 1.5 TB   90 GB   100 GB       100 GB (group)  "
                  "90%     Limited",
                  "ann   /volumeUSB1              —        —       —            —               "
                  "        Not mounted",
                  "ben   /volume1                 1000 MB  500 MB  No Limit     1000 MB         "
                  "50%     Limited",
                  "ben   /volumeUSB1              —        —       —            —               "
                  "        Not mounted"}))
        << run.out;
}

TEST_F(CliReportTest, OverExitsOneOnlyWhenARowIsAtOrAbove) {
    struct OverCase {
        const char* percent;
        int status;
        size_t rows;
    };
    // Ann is at 90% and ben at 50%: 90 keeps ann's row alone, since reaching the threshold counts,
    // 50 keeps both, and 90.5 keeps none and exits 0. The unmounted volume's rows have no
    // percentage and are not listed.
    for (const OverCase& c : {OverCase{"90", 1, 1}, OverCase{"50", 1, 2}, OverCase{"90.5", 0, 0}}) {
        SCOPED_TRACE(c.percent);
        const ProgramRun run = Report({"--over", c.percent, "--csv"});
        EXPECT_EQ(run.status, c.status) << run.err;
        // The header line is printed even when no row qualifies, hence the one added.
        EXPECT_EQ(Lines(run.out).size(), c.rows + 1) << run.out;
    }
    const ProgramRun csv = Report({"--over", "90", "--csv"});
    // CSV gives sizes as plain MB: 96636764160 bytes are 92160 MB, and 92160 of the group's 102400
    // MB is 90%. The empty third field is the share, as this row is for a whole volume.
    EXPECT_EQ(Lines(csv.out), (std::vector<std::string>{
                                  "account,volume,share,quota_mb,used_mb,group_limit_mb,"
                                  "binding_limit_mb,limited_by,percent_used,state",
                                  "ann,/volume1,,1572864,92160,102400,102400,group,90,limited"}));
    EXPECT_EQ(Report({"--over", "ninety"}).status, 2);
    EXPECT_EQ(Report({"--csv", "--json"}).status, 2);
    // A report that could not be made is never taken for "nobody is over".
    const ProgramRun missing =
        RunProgram({"report", "--store", folder_ / "typo.sqlite", "--over", "90"});
    EXPECT_EQ(missing.status, 4);
    EXPECT_TRUE(missing.out.empty());
}

TEST_F(CliReportTest, JsonIsTheEndpointsData) {
    const ProgramRun run = Report({"--json", "--groups"});
    ASSERT_EQ(run.status, 0) << run.err;
    const Json::Value data = ParseJson(run.out);
    EXPECT_EQ(data["subject_type"], "group");
    ASSERT_EQ(data["rows"].size(), 2u) << run.out;
    EXPECT_EQ(data["rows"][0]["account"], "staff");
    EXPECT_EQ(data["rows"][0]["binding_limit"].asDouble(), 102400);
    // The scenario gives staff a limit but no usage, which must come out as null and not as zero.
    EXPECT_TRUE(data["rows"][0]["used"].isNull());
    EXPECT_EQ(data["rows"][1]["state"], "not_mounted");
    // Staff has a row on each of the two volumes but counts as one account.
    EXPECT_EQ(data["totals"]["accounts"].asUInt(), 1u);
}

}  // namespace
}  // namespace testing
}  // namespace zirk
