// A `set` whose changes do not fit on the store's disk: the answer is the
// dispatcher's 113, never success, and nothing of the call is stored, not a
// quota and not an entry. Once there is room again the same call goes
// through. The disk is a small tmpfs where this machine lets the test mount
// one, and in any case a limit on the size of the files the process writes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <json/json.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "services/store_control.h"
#include "tests/harness/module_test.h"
#include "tests/harness/temp_folder.h"

namespace zirk {
namespace testing {
namespace {

constexpr int kShares = 200;

std::string shareName(int i) {
    return "share_" + std::to_string(i);
}

Json::Value scenario() {
    Json::Value s = ParseJson(R"({
        "users": [{"name": "alice", "uid": 1026, "groups": []}],
        "volumes": [{"number": 1, "kind": 3, "mount_path": "/volume1"}]})");
    for (int i = 0; i < kShares; ++i) {
        Json::Value share(Json::objectValue);
        share["name"] = shareName(i);
        share["volume"] = "/volume1";
        s["shares"].append(share);
    }
    return s;
}

Json::Value setParams() {
    Json::Value params(Json::objectValue);
    params["name"] = "alice";
    for (int i = 0; i < kShares; ++i) {
        Json::Value element(Json::objectValue);
        element["share"] = shareName(i);
        element["quota"] = i + 1;
        params["user_quota"].append(element);
    }
    return params;
}

// How the disk runs out.
enum class Full { kTmpfs, kFileSizeLimit };

class DiskFull : public ModuleTest, public ::testing::WithParamInterface<Full> {
  protected:
    void TearDown() override {
        if (limited_) {
            setrlimit(RLIMIT_FSIZE, &limit_);
            signal(SIGXFSZ, SIG_DFL);
        }
        services::CloseStore();
        unlink(filler_.c_str());
        if (mounted_) {
            umount2(disk_.c_str(), MNT_DETACH);
        }
        ModuleTest::TearDown();
    }

    // A tmpfs of 1 MiB over the folder, in a mount namespace of the test's
    // own, so that nothing outside sees it; false where mounting is refused.
    bool mountSmallDisk(std::string* why) {
        if (unshare(CLONE_NEWNS) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", disk_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=1m,mode=0700") !=
                0) {
            *why = std::strerror(errno);
            return false;
        }
        mounted_ = true;
        return true;
    }

    // Fills the disk, then frees two pages: room for a small write, not for
    // the call's commit.
    void fillAllBut8KiB() {
        filler_ = disk_ + "/filler";
        const int fd = open(filler_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        const std::vector<char> block(4096, 'x');
        off_t size = 0;
        while (write(fd, block.data(), block.size()) == static_cast<ssize_t>(block.size())) {
            size += static_cast<off_t>(block.size());
        }
        ASSERT_EQ(ENOSPC, errno);
        ASSERT_EQ(0, ftruncate(fd, size > 8192 ? size - 8192 : 0));
        close(fd);
    }

    // Files may grow to 16 KiB from here on: the store's log starts empty,
    // so the commit cannot be written.
    void limitFileSize() {
        ASSERT_EQ(0, getrlimit(RLIMIT_FSIZE, &limit_));
        signal(SIGXFSZ, SIG_IGN);
        rlimit small = limit_;
        small.rlim_cur = 16384;
        ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &small));
        limited_ = true;
    }

    void liftFileSizeLimit() {
        ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &limit_));
        limited_ = false;
    }

    TempFolder dir_{"disk-full"};
    std::string disk_ = dir_.path();
    std::string filler_;
    bool mounted_ = false;
    bool limited_ = false;
    rlimit limit_{};
};

TEST_P(DiskFull, NothingOfTheCallIsStoredAndTheAnswerSaysSo) {
    if (GetParam() == Full::kTmpfs) {
        std::string why;
        if (!mountSmallDisk(&why)) {
            GTEST_SKIP() << "no tmpfs can be mounted here (" << why
                         << "); the file size limit case stands in";
        }
    }
    const std::string path = disk_ + "/store.db";
    std::string error;
    ASSERT_TRUE(services::OpenStore(path, &error)) << error;
    LoadScenario(scenario());
    // Opened again, the store's log starts empty, so the call's commit has
    // to grow it.
    ASSERT_TRUE(services::OpenStore(path, &error)) << error;
    const Json::Value before = Stored();
    const long long lastEvent = services::LastEventId();
    if (GetParam() == Full::kTmpfs) {
        fillAllBut8KiB();
    } else {
        limitFileSize();
    }

    const host::CallOutcome full = Call("set", setParams());
    EXPECT_EQ(ParseJson(R"({"success": false, "error": {"code": 113}})"), full.envelope);
    ASSERT_FALSE(full.log.empty());
    EXPECT_NE(full.log.back().text.find("the changes could not be stored"), std::string::npos)
        << full.log.back().text;
    EXPECT_TRUE(full.events.empty()) << Compact(full.events);
    EXPECT_EQ(before, Stored()) << "a change of the call was stored";
    EXPECT_EQ(lastEvent, services::LastEventId());

    if (GetParam() == Full::kTmpfs) {
        ASSERT_EQ(0, unlink(filler_.c_str()));
    } else {
        liftFileSizeLimit();
    }
    const host::CallOutcome room = Call("set", setParams());
    EXPECT_EQ(ParseJson(R"({"success": true, "data": {}})"), room.envelope);
    EXPECT_EQ(static_cast<Json::ArrayIndex>(kShares), room.events.size());
}

INSTANTIATE_TEST_SUITE_P(Disks, DiskFull, ::testing::Values(Full::kTmpfs, Full::kFileSizeLimit),
                         [](const ::testing::TestParamInfo<Full>& param) {
                             return std::string(param.param == Full::kTmpfs ? "SmallTmpfs"
                                                                            : "FileSizeLimit");
                         });

}  // namespace
}  // namespace testing
}  // namespace zirk
