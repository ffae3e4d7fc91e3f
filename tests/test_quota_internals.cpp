// The module's internal helpers of method set, called directly on the
// services stand-in: the quota-list check and the size units of the change log.
#include <gtest/gtest.h>
#include <json/json.h>

#include <climits>
#include <cmath>
#include <limits>
#include <string>

#include "include/quota.h"
#include "services/store_control.h"
#include "src/quota_internal.h"
#include "tests/harness/json_text.h"

namespace {

using zirk::testing::ParseJson;

class QuotaInternalsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(zirk::services::OpenStore(":memory:", &error)) << error;
    }
    void TearDown() override { zirk::services::CloseStore(); }
};

struct SizeCase {
    float sizeMB;
    int value;
    const char* unit;
};

TEST_F(QuotaInternalsTest, SizeIsShownInTheLargestWholeUnit) {
    const float inf = std::numeric_limits<float>::infinity();
    const SizeCase cases[] = {
        {1048576.0f, 1, "TB"},
        {3145728.0f, 3, "TB"},
        // Whole in GB only.
        {1572864.0f, 1536, "GB"},
        {1024.0f, 1, "GB"},
        {10240.0f, 10, "GB"},
        // Whole in neither.
        {1536.0f, 1536, "MB"},
        {500.75f, 500, "MB"},
        {1.0f, 1, "MB"},
        {0.5f, 0, "MB"},
        {0.0f, 0, "MB"},
        {-1024.0f, -1, "GB"},
        {-1048576.0f, -1, "TB"},
        {-500.75f, -500, "MB"},
        // 2^31 MB is 2048 TB: large in MB, small in TB.
        {2147483648.0f, 2048, "TB"},
        // 2^31 + 256 MB is whole in no larger unit; the MB amount saturates.
        {2147483904.0f, INT_MAX, "MB"},
        {-2147483904.0f, INT_MIN, "MB"},
        // 2^52 MB: every amount is beyond int, none counts as whole.
        {4503599627370496.0f, INT_MAX, "MB"},
        {1e30f, INT_MAX, "MB"},
        {-1e30f, INT_MIN, "MB"},
        {inf, INT_MAX, "MB"},
        {-inf, INT_MIN, "MB"},
        // 2^51 MB is 2^31 TB, which saturates to INT_MAX and reads back as
        // 2^31 again: the saturating truncation calls it whole.
        {2251799813685248.0f, INT_MAX, "TB"},
        {std::nanf(""), 0, "MB"},
    };
    for (const SizeCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.sizeMB));
        zirk::services::RequestScope scope(true);
        EXPECT_EQ(c.value, GetQuotaSizeValue(c.sizeMB));
        EXPECT_EQ(c.unit, GetQuotaSizeUnit(c.sizeMB));

        // Both conversions on every call, GB first, whatever unit wins.
        const Json::Value calls = scope.Calls();
        ASSERT_EQ(4u, calls.size()) << calls.toStyledString();
        for (Json::ArrayIndex i = 0; i < calls.size(); ++i) {
            EXPECT_EQ("ZIRKUnitTrans", calls[i]["op"].asString());
            EXPECT_EQ(i % 2 == 0 ? 2 : 6, calls[i]["args"][0].asInt()) << calls[i].toStyledString();
        }
        EXPECT_EQ(0, scope.Unreleased());
    }
}

// The volume quota bound as set reads it from the platform: a bound that is
// negative, zero or NaN admits no volume quota, one beyond 64 bits every one.
TEST(QuotaTruncationTest, BoundSaturatesAndRefusesNonsense) {
    const float inf = std::numeric_limits<float>::infinity();
    const struct {
        float amount;
        unsigned long long bound;
    } cases[] = {
        {4294967296.0f, 4294967296ull},
        {1.9f, 1},
        {0.5f, 0},
        {0.0f, 0},
        {-1.0f, 0},
        {-inf, 0},
        {std::nanf(""), 0},
        {18446744073709551616.0f, ULLONG_MAX},
        {inf, ULLONG_MAX},
        // The largest float below 2^64 is still a number of its own.
        {18446742974197923840.0f, 18446742974197923840ull},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.amount));
        EXPECT_EQ(c.bound, quota_internal::truncateToUnsigned64(c.amount));
    }
}

struct ListCase {
    const char* list;
    bool accepted;
};

TEST_F(QuotaInternalsTest, QuotaListCheck) {
    const ListCase cases[] = {
        {R"([])", true},
        {R"([{"volume": "/volume1", "quota": 1024}, {"share": "photo", "quota": 0}])", true},
        {R"([{"volume": "", "quota": -1}])", true},
        {R"([{"share": "photo", "quota": 5, "comment": "ignored", "volume_x": 1}])", true},
        {R"([{"share": "photo", "quota": 9223372036854775807}])", true},
        {R"([{"share": "photo", "quota": -9223372036854775808}])", true},
        {R"([{"share": "photo", "quota": 2.0}])", true},
        {R"([{"share": "photo", "quota": -9.2233720368547758e18}])", true},
        // Integral for JsonCpp, beyond what asInt64 can give.
        {R"([{"share": "photo", "quota": 9223372036854775808}])", false},
        {R"([{"share": "photo", "quota": 18446744073709551615}])", false},
        {R"([{"share": "photo", "quota": 9.2233720368547758e18}])", false},
        {R"([{"share": "photo", "quota": 1e19}])", false},
        {R"([{"share": "photo", "quota": -1e19}])", false},
        {R"([{"share": "photo", "quota": 1.5}])", false},
        {R"([{"share": "photo", "quota": "5"}])", false},
        {R"([{"share": "photo", "quota": true}])", false},
        {R"([{"share": "photo", "quota": null}])", false},
        {R"([{"share": "photo"}])", false},
        {R"([{"volume": "/volume1", "share": "photo", "quota": 1}])", false},
        {R"([{"quota": 1}])", false},
        {R"([{"volume": 1, "quota": 1}])", false},
        {R"([{"share": null, "quota": 1}])", false},
        {R"([{"share": ["photo"], "quota": 1}])", false},
        {R"([5])", false},
        {R"(["photo"])", false},
        {R"([null])", false},
        {R"([[{"share": "photo", "quota": 1}]])", false},
        // One bad element refuses the whole list, wherever it stands.
        {R"([{"share": "photo", "quota": 1}, {"share": "docs", "quota": 1e19}])", false},
        {R"([{"share": "photo", "quota": 1}, 7])", false},
        {R"({"share": "photo", "quota": 1})", false},
    };
    for (const ListCase& c : cases) {
        SCOPED_TRACE(c.list);
        const Json::Value list = ParseJson(c.list);
        zirk::services::RequestScope scope(true);
        EXPECT_EQ(c.accepted, CheckQuotaArray(list));
        EXPECT_EQ(0u, scope.Calls().size());
    }
}

}  // namespace
