// The system backend over a kernel stand-in: the mount table, the device
// checks, the quota flag, the units, the kernel's traps, the durability of a
// write and the error text, through the services operations the module
// calls. The real kernel's answers are tested in the user-mode Linux guest.
#include <gtest/gtest.h>
#include <linux/dqblk_xfs.h>
#include <sys/quota.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/services.h"
#include "services/backend.h"
#include "services/mountinfo.h"
#include "services/store_control.h"
#include "services/system_backend.h"
#include "services/system_quota.h"
#include "tests/harness/json_text.h"
#include "tests/harness/temp_folder.h"

namespace {

namespace detail = zirk::services::detail;
using detail::QuotaPlace;
using zirk::testing::ParseJson;
using zirk::testing::TempFolder;

// The devices must agree with the major:minor column of the mount table below, for example 8:16
// for /srv/ext4 and 253:1 for /srv/shared/docs. A volume counts as mounted only if its folder lies
// on the device its mount line names.
const uint64_t kRootDevice = makedev(8, 1);
const uint64_t kExt4Device = makedev(8, 16);
const uint64_t kXfsDevice = makedev(8, 32);
const uint64_t kShareDevice = makedev(253, 1);

// A kernel with quotas: filesystems by device, paths on them, and one quota
// record per type and id. It counts what it is asked.
class FakeKernel : public detail::Kernel {
  public:
    struct Filesystem {
        // By default both types are accounted and enforced, which is what a volume needs to show
        // its quota flag. Tests take bits away to get the partial cases.
        unsigned int flags =
            FS_QUOTA_UDQ_ACCT | FS_QUOTA_GDQ_ACCT | FS_QUOTA_UDQ_ENFD | FS_QUOTA_GDQ_ENFD;
        bool xfs = false;  // no record: ENOENT, as XFS answers
        // Keyed by quota type and id together, so user 100 and group 100 are two records.
        std::map<std::pair<int, unsigned int>, if_dqblk> quotas;
        int failWith = 0;  // every quota command fails so
    };

    std::string mountInfo;
    bool changed = false;
    int mountReads = 0;
    std::map<std::string, uint64_t> paths;         // directory -> st_dev
    std::map<std::string, uint64_t> blockDevices;  // node -> st_rdev
    std::map<uint64_t, Filesystem> filesystems;
    // Holds the descriptors that are open now. Close takes them out, and TearDown expects the map
    // to be empty.
    std::map<int, uint64_t> open;  // fd -> device
    // Counts up and never hands out a number twice, so a second Close of an old descriptor cannot
    // hit a directory opened later by chance.
    int nextFd = 10;
    std::vector<std::string> calls;  // "Q_GETQUOTA user 1026 fd" and the like
    std::vector<uint64_t> synced;
    if_dqblk lastSet{};

    // Reading the table clears the change notice, so a test that sets changed causes one new read
    // and not one on each call.
    int ReadMountInfo(std::string* text) override {
        ++mountReads;
        changed = false;
        *text = mountInfo;
        return 0;
    }
    bool MountsChanged() override { return changed; }
    // A path that was not registered answers ENOENT and leaves the outputs untouched; each
    // registered one is a directory.
    int StatPath(const std::string& path, uint64_t* device, bool* directory) override {
        auto found = paths.find(path);
        if (found == paths.end()) {
            return ENOENT;
        }
        *device = found->second;
        *directory = true;
        return 0;
    }
    int BlockDevice(const std::string& path, uint64_t* device) override {
        auto found = blockDevices.find(path);
        if (found == blockDevices.end()) {
            return ENOENT;
        }
        *device = found->second;
        return 0;
    }
    // Goes through StatPath, so a directory that does not exist fails with the same ENOENT and
    // takes no descriptor.
    int OpenDirectory(const std::string& path, int* fd) override {
        uint64_t device = 0;
        bool directory = false;
        if (const int rc = StatPath(path, &device, &directory)) {
            return rc;
        }
        *fd = nextFd++;
        open[*fd] = device;
        return 0;
    }
    // at() throws for a descriptor that is not open, so use after Close fails the test instead of
    // reading some default device.
    int FdDevice(int fd, uint64_t* device) override {
        *device = open.at(fd);
        return 0;
    }
    void Close(int fd) override { EXPECT_EQ(open.erase(fd), 1u) << "closed twice: " << fd; }
    // Serves both ways of naming a filesystem: by an open directory if place.fd is not negative,
    // else by its device node. The way used goes into the recorded text, and the text is recorded
    // before a set failure is returned, so refused commands are counted too.
    int Quotactl(const QuotaPlace& place, int cmd, unsigned int id, void* addr) override {
        uint64_t device = 0;
        std::string how;
        if (place.fd >= 0) {
            device = open.at(place.fd);
            how = "fd";
        } else {
            device = blockDevices.at(place.device);
            how = "device";
        }
        Filesystem& fs = filesystems.at(device);
        // Undoes the QCMD packing, which puts the command above the type byte. The shift is done
        // unsigned because Q_GETQUOTA, once shifted up, sets the top bit of the int; a signed
        // shift back would normally fill with ones and match no command.
        const int command = static_cast<int>(static_cast<unsigned int>(cmd) >> SUBCMDSHIFT);
        const int type = cmd & SUBCMDMASK;
        const char* kind = type == USRQUOTA ? "user" : "group";
        // The state query covers the whole filesystem, so its record has neither a type nor an id,
        // and its answer is a different structure from the one the two other commands use.
        if (command == Q_XGETQSTAT) {
            calls.push_back("Q_XGETQSTAT " + how);
            if (fs.failWith) {
                return fs.failWith;
            }
            static_cast<fs_quota_stat*>(addr)->qs_flags = static_cast<uint16_t>(fs.flags);
            return 0;
        }
        // Whatever is neither Q_XGETQSTAT nor Q_GETQUOTA is recorded and carried out as
        // Q_SETQUOTA, so a further command needs a branch of its own before this line.
        const std::string name = command == Q_GETQUOTA ? "Q_GETQUOTA" : "Q_SETQUOTA";
        calls.push_back(name + " " + kind + " " + std::to_string(id) + " " + how);
        if (fs.failWith) {
            return fs.failWith;
        }
        auto key = std::make_pair(type, id);
        if (command == Q_GETQUOTA) {
            auto record = fs.quotas.find(key);
            if (record == fs.quotas.end()) {
                // An id without a record is answered in two ways: XFS says ENOENT, otherwise the
                // call succeeds with a record of zeros. The backend has to read both as no limit.
                if (fs.xfs) {
                    return ENOENT;
                }
                *static_cast<if_dqblk*>(addr) = if_dqblk{};
                return 0;
            }
            *static_cast<if_dqblk*>(addr) = record->second;
            return 0;
        }
        const if_dqblk& change = *static_cast<const if_dqblk*>(addr);
        // Keeps the request as it was sent, with its valid bits, while the stored record takes
        // over only the block limits and only if QIF_BLIMITS is set. Usage in the record is left
        // alone.
        lastSet = change;
        if_dqblk& record = fs.quotas[key];
        if (change.dqb_valid & QIF_BLIMITS) {
            record.dqb_bhardlimit = change.dqb_bhardlimit;
            record.dqb_bsoftlimit = change.dqb_bsoftlimit;
        }
        return 0;
    }
    int SyncFs(int fd) override {
        // Stores the device and not the descriptor, since the descriptor is closed by the time a
        // test looks.
        synced.push_back(open.at(fd));
        return 0;
    }
    bool HasSysAdmin() override { return true; }

    size_t QuotaCalls() const { return calls.size(); }
};

// /srv/ext4 and /srv/xfs are quota filesystems; /srv/tmp is a tmpfs;
// /srv/gone is listed in the table but its folder lies on the root
// filesystem (mounted over, then the folder replaced); /srv/acct has
// quotas accounted only; /srv/user has user quotas enforced only;
// /srv/shared/docs is a share filesystem whose source has no device node.
const char kMountInfo[] =
    "21 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
    "30 21 8:16 / /srv/ext4 rw,relatime shared:5 - ext4 /dev/sdb rw,usrquota,grpquota\n"
    "31 21 8:32 / /srv/xfs rw,relatime - xfs /dev/sdc rw,usrquota,grpquota\n"
    "32 21 0:40 / /srv/tmp rw - tmpfs tmpfs rw\n"
    "33 21 8:48 / /srv/gone rw - ext4 /dev/sdd rw\n"
    "34 21 8:64 / /srv/acct rw - ext4 /dev/sde rw\n"
    "35 21 8:80 / /srv/user rw - xfs /dev/sdf rw\n"
    "36 21 8:96 / /srv/with\\040space rw - ext4 /dev/sdg rw\n"
    "37 21 253:0 / /srv/shared rw - ext4 /dev/mapper/vg-shared rw\n"
    "38 37 253:1 / /srv/shared/docs rw - ext4 /dev/mapper/vg-docs rw\n"
    "not a mount line\n";

// Nine volumes whose order matters: tests take them by index, such as 7 for "/srv/with space" and
// 8 for "/srv/shared". The path with a space is written plainly here and as \040 in the mount
// table, so the two match only after unescaping. /srv/missing is in no mount line, and the id
// range of 0 to 0 leaves only root among the accounts.
const char kConfig[] = R"({"volumes": [
    {"path": "/srv/ext4", "number": 1, "text": "data"},
    {"path": "/srv/xfs", "number": 2},
    {"path": "/srv/tmp", "number": 3},
    {"path": "/srv/gone", "number": 4},
    {"path": "/srv/acct", "number": 5},
    {"path": "/srv/user", "number": 6},
    {"path": "/srv/missing", "number": 7},
    {"path": "/srv/with space", "number": 8},
    {"path": "/srv/shared", "number": 9, "location": 1,
     "shares": [{"name": "photo", "path": "/srv/shared/photo", "description": "Photos"},
                {"name": "docs", "path": "/srv/shared/docs", "description": "Documents"}]}],
  "accounts": {"min_id": 0, "max_id": 0}})";

// Runs the public operations over the real system backend with only the kernel replaced. The
// fixture and the backend share the kernel object, so a test can change its answers midway and
// read what was asked of it.
class SystemBackendTest : public ::testing::Test {
  protected:
    void SetUp() override {
        kernel_ = std::make_shared<FakeKernel>();
        FakeKernel& k = *kernel_;
        k.mountInfo = kMountInfo;
        // The st_dev of each folder. /srv/gone reports the root device although its mount line
        // says 8:48, and /srv/missing is left out so that it answers ENOENT.
        const std::pair<const char*, uint64_t> devices[] = {
            {"/srv/ext4", kExt4Device},          {"/srv/xfs", kXfsDevice},
            {"/srv/tmp", makedev(0, 40)},        {"/srv/gone", kRootDevice},
            {"/srv/acct", makedev(8, 64)},       {"/srv/user", makedev(8, 80)},
            {"/srv/with space", makedev(8, 96)}, {"/srv/shared", makedev(253, 0)},
            {"/srv/shared/docs", kShareDevice},  {"/srv/shared/photo", makedev(253, 0)},
        };
        for (const auto& [path, device] : devices) {
            k.paths[path] = device;
        }
        // /dev/mapper/vg-docs has no node here, which forces reads on the docs share to go through
        // its directory.
        k.blockDevices = {{"/dev/sdb", kExt4Device},    {"/dev/sdc", kXfsDevice},
                          {"/dev/sde", makedev(8, 64)}, {"/dev/sdf", makedev(8, 80)},
                          {"/dev/sdg", makedev(8, 96)}, {"/dev/mapper/vg-shared", makedev(253, 0)}};
        // Only these seven devices take quota commands. For the tmpfs, the root filesystem or
        // /dev/sdd a command would throw from at(), so a check that let one through is noticed.
        k.filesystems[kExt4Device] = {};
        k.filesystems[kXfsDevice].xfs = true;
        k.filesystems[makedev(8, 64)].flags = FS_QUOTA_UDQ_ACCT | FS_QUOTA_GDQ_ACCT;
        k.filesystems[makedev(8, 80)].flags = FS_QUOTA_UDQ_ACCT | FS_QUOTA_UDQ_ENFD;
        k.filesystems[makedev(8, 96)] = {};
        k.filesystems[makedev(253, 0)] = {};
        k.filesystems[kShareDevice] = {};

        detail::SystemConfig config;
        std::string error;
        ASSERT_TRUE(detail::ParseSystemConfig(ParseJson(kConfig), &config, &error)) << error;
        auto log = detail::EventLogFile::Open(folder_ / "events.sqlite", &error);
        ASSERT_TRUE(log) << error;
        detail::InstallBackend(detail::MakeSystemBackend(config, kernel_, std::move(log)));
    }
    void TearDown() override {
        // The backend is taken out first, and whatever is still in the open map after that was
        // never closed.
        detail::InstallBackend(nullptr);
        EXPECT_TRUE(kernel_->open.empty()) << "a directory was left open";
    }

    // The volume list as the module gets it.
    std::vector<ZIRKVOLInfo> Volumes() {
        // The list is copied so that it can be freed here and tests hold plain values. Each copy's
        // next is cleared because it would point into the freed list. A null list gives an empty
        // vector, so check the size before indexing where that can happen.
        std::vector<ZIRKVOLInfo> copies;
        ZIRKVOLInfo* list = ZIRKMountVolInfoEnum(0, 0);
        for (ZIRKVOLInfo* volume = list; volume; volume = volume->next) {
            copies.push_back(*volume);
            copies.back().next = nullptr;
        }
        ZIRKMountVolInfoFree(list);
        return copies;
    }

    static ZIRKVOLInfo Volume(const std::string& path) {
        // Only the path is filled in; mounted and quotaEnabled stay 0. Writes through such a
        // record succeed on /srv/ext4, so the operations go by the path and look up the state
        // themselves.
        ZIRKVOLInfo volume{};
        snprintf(volume.szMountPath, sizeof volume.szMountPath, "%s", path.c_str());
        return volume;
    }

    void SetLimit(uint64_t device, int type, unsigned int id, uint64_t hardKiB,
                  uint64_t softKiB = 0, uint64_t bytes = 0) {
        if_dqblk& record = kernel_->filesystems[device].quotas[{type, id}];
        record.dqb_bhardlimit = hardKiB;
        record.dqb_bsoftlimit = softKiB;
        record.dqb_curspace = bytes;
    }

    TempFolder folder_{"system_backend"};
    std::shared_ptr<FakeKernel> kernel_;
};

TEST(MountInfoTest, FieldsEscapesAndTheMountOnTop) {
    const std::vector<detail::MountEntry> mounts = detail::ParseMountInfo(
        "36 35 98:0 /mnt1 /mnt/a\\040b rw,noatime master:1 shared:2 - ext4 /dev/x\\134y rw\n"
        "37 35 98:1 / /mnt/c rw - xfs /dev/z rw\n"
        "38 35 98:2 / /mnt/c rw - ext4 /dev/w rw\n"
        "39 35 9x:2 / /mnt/d rw - ext4 /dev/v rw\n"
        "40 35 98:3 / /mnt/e rw shared:1\n");
    // Two of the five lines are dropped: one has a major number that is not a number (9x), the
    // other lacks the " - " that separates the optional fields from the filesystem type. The
    // escapes are octal: \040 is a space and \134 a backslash.
    ASSERT_EQ(mounts.size(), 3u);
    EXPECT_EQ(mounts[0].mountPoint, "/mnt/a b");
    EXPECT_EQ(mounts[0].source, "/dev/x\\y");
    EXPECT_EQ(mounts[0].fsType, "ext4");
    EXPECT_EQ(mounts[0].major, 98u);
    EXPECT_EQ(mounts[0].minor, 0u);
    // Two mounts lie on /mnt/c, and the later line wins because it is the one on top. The match is
    // on the exact mount point: /mnt gives null although there are mounts below it.
    const detail::MountEntry* top = detail::MountAt(mounts, "/mnt/c");
    ASSERT_NE(top, nullptr);
    EXPECT_EQ(top->source, "/dev/w");
    EXPECT_EQ(detail::MountAt(mounts, "/mnt"), nullptr);
    EXPECT_EQ(detail::MountAt(mounts, "/mnt/d"), nullptr);
}

TEST(SystemQuotaUnitsTest, KiBAndMB) {
    // KiB to MB rounds up: 1024 gives 1 and 1025 gives 2. The last pair guards against overflow:
    // adding 1023 before dividing would wrap UINT64_MAX round to 1022 and give 0, where 2^54 is
    // right.
    const std::pair<uint64_t, uint64_t> reads[] = {
        {0, 0}, {1, 1}, {1023, 1}, {1024, 1}, {1025, 2}, {1048576, 1024}, {UINT64_MAX, 1ull << 54}};
    for (const auto& [kib, mb] : reads) {
        EXPECT_EQ(detail::KiBToMB(kib), mb) << kib;
    }
    uint64_t kib = 0;
    // The limit is inclusive: 2^42 MB times 1024 is 2^52 KiB, and one MB more is refused.
    // UINT64_MAX would wrap if it were multiplied before the check.
    EXPECT_TRUE(detail::MBToKiB(detail::kMaxQuotaMB, &kib));
    EXPECT_EQ(kib, 1ull << 52);
    EXPECT_FALSE(detail::MBToKiB(detail::kMaxQuotaMB + 1, &kib));
    EXPECT_FALSE(detail::MBToKiB(UINT64_MAX, &kib));
}

TEST_F(SystemBackendTest, MountedMeansAnExt4OrXfsMountOfThatDevice) {
    const std::vector<ZIRKVOLInfo> volumes = Volumes();
    ASSERT_EQ(volumes.size(), 9u);
    struct Expected {
        const char* path;
        int mounted;
        int quota;
    };
    // In the order of the configuration, since the loop pairs the two by index; the size check
    // above keeps that in bounds. /srv/user is mounted but shows no quota flag, because group
    // quotas are not enforced there.
    const Expected expected[] = {
        {"/srv/ext4", 1, 1},    {"/srv/xfs", 1, 1},        {"/srv/tmp", 0, 0},
        {"/srv/gone", 0, 0},    {"/srv/acct", 1, 0},       {"/srv/user", 1, 0},
        {"/srv/missing", 0, 0}, {"/srv/with space", 1, 1}, {"/srv/shared", 1, 1},
    };
    for (size_t i = 0; i < volumes.size(); ++i) {
        SCOPED_TRACE(expected[i].path);
        EXPECT_STREQ(volumes[i].szMountPath, expected[i].path);
        EXPECT_EQ(volumes[i].mounted, expected[i].mounted);
        EXPECT_EQ(volumes[i].quotaEnabled, expected[i].quota);
        // Index 8 is /srv/shared, the one volume configured with shares, and it alone gets kind 3.
        EXPECT_EQ(volumes[i].kind, i == 8 ? 3 : 0);
    }
    EXPECT_STREQ(volumes[0].szText, "data");
    EXPECT_STREQ(volumes[1].szText, "volume_2");
    EXPECT_EQ(volumes[8].location, ZIRK_VOL_LOCATION_EXPANSION);
    // The quota flag is read by device, once per mounted quota filesystem;
    // nothing reaches the folders that are not mounted.
    EXPECT_EQ(kernel_->calls.size(), 6u);
    // Six calls for nine volumes: /srv/tmp, /srv/gone and /srv/missing are not mounted and get
    // none. All go by device node, so listing opens no directories.
    for (const std::string& call : kernel_->calls) {
        EXPECT_EQ(call, "Q_XGETQSTAT device");
    }
}

TEST_F(SystemBackendTest, MountTableIsReadAgainOnlyWhenItChanged) {
    Volumes();
    Volumes();
    EXPECT_EQ(kernel_->mountReads, 1);
    // /srv/ext4 unmounted: its folder is now on the root filesystem.
    kernel_->mountInfo = "21 1 8:1 / / rw - ext4 /dev/sda1 rw\n";
    // An unmount shows in two places, the table and the device of the folder left behind, so both
    // change together. The changed flag is what makes the backend read the table again.
    kernel_->paths["/srv/ext4"] = kRootDevice;
    kernel_->changed = true;
    EXPECT_EQ(Volumes()[0].mounted, 0);
    EXPECT_EQ(kernel_->mountReads, 2);
    ZIRKVOLInfo volume = Volume("/srv/ext4");
    kernel_->calls.clear();
    // On a volume that is not mounted a write and a read fail with different codes, quota disabled
    // and not supported. Both are refused before any command is sent, which the cleared call list
    // shows.
    EXPECT_EQ(ZIRKQuotaUsrQuotaSet(&volume, 1026, 10), -1);
    EXPECT_EQ(TALIXErrGet(), zirk::services::kErrQuotaDisabled);
    ZIRK_QUOTA quota{};
    EXPECT_EQ(ZIRKQuotaUsrQuotaGet(&volume, 1026, quota, nullptr), -1);
    EXPECT_EQ(TALIXErrGet(), zirk::services::kErrNotSupported);
    EXPECT_TRUE(kernel_->calls.empty());
}

TEST_F(SystemBackendTest, ReadsInMBRoundedUpWithUsageInBytes) {
    SetLimit(kExt4Device, USRQUOTA, 1026, 1, 0, 12345);
    SetLimit(kExt4Device, GRPQUOTA, 100, 2048);
    // 5 * 1024 + 1 = 5121 KiB is one KiB over 5 MB and reads as 6. Likewise the single KiB above
    // reads as 1 MB, so a small limit never looks like none.
    SetLimit(kXfsDevice, USRQUOTA, 1026, 5 * 1024 + 1, 0, 7);
    ZIRKVOLInfo ext4 = Volume("/srv/ext4");
    ZIRKVOLInfo xfs = Volume("/srv/xfs");
    ZIRK_QUOTA quota{};
    ASSERT_EQ(ZIRKQuotaUsrQuotaGet(&ext4, 1026, quota, nullptr), 0);
    EXPECT_EQ(quota.limitMB, 1.0f);
    EXPECT_EQ(quota.usedBytes, 12345u);
    quota = ZIRK_QUOTA{};
    ASSERT_EQ(ZIRKQuotaUsrQuotaGet(&xfs, 1026, quota, nullptr), 0);
    EXPECT_EQ(quota.limitMB, 6.0f);
    EXPECT_EQ(quota.usedBytes, 7u);
    unsigned long long limit = 99;
    ASSERT_EQ(ZIRKQuotaGrpQuotaGet(&ext4, 100u, limit), 0);
    EXPECT_EQ(limit, 2u);
    // XFS has no record for this id: ENOENT reads as no limit.
    quota = ZIRK_QUOTA{};
    // Set to a value other than 0 first, so that the 0 below must have been written by the call.
    // The 99 in limit serves the same end.
    quota.limitMB = 3;
    ASSERT_EQ(ZIRKQuotaUsrQuotaGet(&xfs, 2000, quota, nullptr), 0);
    EXPECT_EQ(quota.limitMB, 0.0f);
    EXPECT_EQ(quota.usedBytes, 0u);
    limit = 99;
    ASSERT_EQ(ZIRKQuotaGrpQuotaGet(&xfs, 100u, limit), 0);
    EXPECT_EQ(limit, 0u);
}

TEST_F(SystemBackendTest, GroupLimitsAreTheSmallestNonZero) {
    SetLimit(kExt4Device, GRPQUOTA, 100, 4096);
    SetLimit(kExt4Device, GRPQUOTA, 101, 0);
    SetLimit(kExt4Device, GRPQUOTA, 102, 2048);
    ZIRKVOLInfo ext4 = Volume("/srv/ext4");
    unsigned long long limit = 0;
    // The limits are 4 MB, none, 2 MB and no record at all, so the answer is 2. A limit of 0 means
    // no limit and is passed over; taken as a number it would win as the smallest. Only if no
    // group has a limit is the result 0, as for group 101 alone.
    ASSERT_EQ(ZIRKQuotaGrpQuotaGet(&ext4, std::list<unsigned int>{100, 101, 102, 103}, limit), 0);
    EXPECT_EQ(limit, 2u);
    ASSERT_EQ(ZIRKQuotaGrpQuotaGet(&ext4, std::list<unsigned int>{101}, limit), 0);
    EXPECT_EQ(limit, 0u);
    // A user's groups come from NSS: root is in group 0 on every system.
    SetLimit(kExt4Device, GRPQUOTA, 0, 3 * 1024);
    ZIRKUSER* root = nullptr;
    ASSERT_EQ(ZIRKUserGet("root", &root), 0);
    ZIRK_QUOTA quota{};
    unsigned long long groupLimit = 0;
    ASSERT_EQ(ZIRKQuotaUsrQuotaGet(&ext4, root->uid, quota, &groupLimit), 0);
    EXPECT_EQ(groupLimit, 3u);
    ZIRKUserFree(root);
    // An id without an account is in no group.
    groupLimit = 7;
    ASSERT_EQ(ZIRKQuotaUsrQuotaGet(&ext4, 3999999999u, quota, &groupLimit), 0);
    EXPECT_EQ(groupLimit, 0u);
}

TEST_F(SystemBackendTest, BlankIdAndHugeValuesNeverReachTheKernel) {
    ZIRKVOLInfo ext4 = Volume("/srv/ext4");
    ZIRK_QUOTA quota{};
    unsigned long long groupLimit = 5;
    // 4294967295 is 2^32 - 1, the value of (uid_t)-1, which stands for no id. A read of it
    // succeeds and finds no limit, while a write is refused, for the caller would otherwise
    // believe that a limit had been set.
    ASSERT_EQ(ZIRKQuotaUsrQuotaGet(&ext4, 4294967295u, quota, &groupLimit), 0);
    EXPECT_EQ(quota.limitMB, 0.0f);
    EXPECT_EQ(groupLimit, 0u);
    unsigned long long limit = 5;
    ASSERT_EQ(ZIRKQuotaGrpQuotaGet(&ext4, 4294967295u, limit), 0);
    EXPECT_EQ(limit, 0u);
    EXPECT_EQ(ZIRKQuotaUsrQuotaSet(&ext4, 4294967295u, 10), -1);
    EXPECT_EQ(TALIXErrGet(), zirk::services::kErrNotSupported);
    EXPECT_EQ(ZIRKQuotaGrpQuotaSet(&ext4, 100, (1ull << 42) + 1), -1);
    EXPECT_EQ(TALIXErrGet(), zirk::services::kErrNotSupported);
    EXPECT_EQ(ZIRKQuotaUsrQuotaSet(&ext4, 1026, UINT64_MAX), -1);
    // The streamed text is evaluated only when the check fails, that is when calls is not empty,
    // so calls[0] exists whenever it is read.
    EXPECT_TRUE(kernel_->calls.empty()) << kernel_->calls[0];
    // The largest value taken is 2^42 MB, 2^52 KiB.
    ASSERT_EQ(ZIRKQuotaUsrQuotaSet(&ext4, 1026, 1ull << 42), 0);
    EXPECT_EQ(kernel_->lastSet.dqb_bhardlimit, 1ull << 52);
}

TEST_F(SystemBackendTest, WriteSetsTheHardLimitKeepsTheSoftOneAndSyncs) {
    SetLimit(kExt4Device, USRQUOTA, 1026, 8192, 4096);
    ZIRKVOLInfo ext4 = Volume("/srv/ext4");
    // Hard and soft limit share the one valid bit QIF_BLIMITS, so the write has to send both. The
    // backend therefore reads the record first and sends the old soft limit of 4096 KiB along with
    // the new 20 * 1024; without the read it would be lost.
    ASSERT_EQ(ZIRKQuotaUsrQuotaSet(&ext4, 1026, 20), 0);
    EXPECT_EQ(kernel_->lastSet.dqb_valid, static_cast<uint32_t>(QIF_BLIMITS));
    EXPECT_EQ(kernel_->lastSet.dqb_bhardlimit, 20u * 1024);
    EXPECT_EQ(kernel_->lastSet.dqb_bsoftlimit, 4096u);
    // A soft limit above the new hard one comes down to it.
    ASSERT_EQ(ZIRKQuotaUsrQuotaSet(&ext4, 1026, 2), 0);
    EXPECT_EQ(kernel_->lastSet.dqb_bsoftlimit, 2048u);
    // No limit keeps the soft limit as it is.
    ASSERT_EQ(ZIRKQuotaUsrQuotaSet(&ext4, 1026, 0), 0);
    EXPECT_EQ(kernel_->lastSet.dqb_bhardlimit, 0u);
    EXPECT_EQ(kernel_->lastSet.dqb_bsoftlimit, 2048u);
    // Writes go through the directory, checked to lie on the mount, and
    // end with its filesystem synced.
    EXPECT_EQ(kernel_->calls[0], "Q_XGETQSTAT fd");
    EXPECT_EQ(kernel_->calls[1], "Q_GETQUOTA user 1026 fd");
    EXPECT_EQ(kernel_->calls[2], "Q_SETQUOTA user 1026 fd");
    // Outside a unit of work each write syncs by itself, hence three entries for three writes.
    EXPECT_EQ(kernel_->synced, (std::vector<uint64_t>{kExt4Device, kExt4Device, kExt4Device}));
    // XFS: no record yet, ENOENT on the read before the write.
    ZIRKVOLInfo xfs = Volume("/srv/xfs");
    ASSERT_EQ(ZIRKQuotaGrpQuotaSet(&xfs, 100, 1), 0);
    unsigned long long limit = 0;
    ASSERT_EQ(ZIRKQuotaGrpQuotaGet(&xfs, 100u, limit), 0);
    EXPECT_EQ(limit, 1u);
}

TEST_F(SystemBackendTest, WritesNeedUserAndGroupQuotasEnforced) {
    // Three different reasons lead to one error: quotas only accounted, group quotas not enforced,
    // and no fitting mount. A write to a user quota needs group enforcement as well, as /srv/user
    // shows.
    for (const char* path : {"/srv/acct", "/srv/user", "/srv/tmp", "/srv/gone", "/srv/missing"}) {
        SCOPED_TRACE(path);
        ZIRKVOLInfo volume = Volume(path);
        EXPECT_EQ(ZIRKQuotaUsrQuotaSet(&volume, 1026, 10), -1);
        EXPECT_EQ(TALIXErrGet(), zirk::services::kErrQuotaDisabled);
    }
    // No quota of any type on: the kernel answers Q_XGETQSTAT with ENOSYS.
    kernel_->filesystems[makedev(8, 96)].failWith = ENOSYS;
    ZIRKVOLInfo off = Volume("/srv/with space");
    EXPECT_EQ(ZIRKQuotaUsrQuotaSet(&off, 1026, 10), -1);
    EXPECT_EQ(TALIXErrGet(), zirk::services::kErrQuotaDisabled);
    EXPECT_EQ(Volumes()[7].quotaEnabled, 0);
    ZIRKVOLInfo unknown = Volume("/srv/none");
    EXPECT_EQ(ZIRKQuotaUsrQuotaSet(&unknown, 1026, 10), -1);
    EXPECT_EQ(TALIXErrGet(), zirk::services::kErrNoSuchVolume);
    EXPECT_TRUE(kernel_->synced.empty());
    for (const std::string& call : kernel_->calls) {
        // rfind with position 0 tests for a prefix. Nothing but state queries was sent, so no
        // record was read or written on any refused volume.
        EXPECT_EQ(call.rfind("Q_XGETQSTAT", 0), 0u) << call;
    }
}

TEST_F(SystemBackendTest, SharesAreFilesystemsOfTheirOwn) {
    PTALIXSZLIST list = TALIXSzListAlloc(4);
    ASSERT_EQ(ZIRKShareEnumByMntPathAndEnumType(&list, "/srv/shared", 0x307), 0);
    ASSERT_EQ(list->nItem, 2);
    // docs comes before photo although the configuration lists photo first. The list is emptied
    // between the calls, so that the count of 0 for /srv/ext4 is that call's own.
    EXPECT_STREQ(TALIXSzListGet(list, 0), "docs");
    EXPECT_STREQ(TALIXSzListGet(list, 1), "photo");
    TALIXSzListRemoveAll(list);
    ASSERT_EQ(ZIRKShareEnumByMntPathAndEnumType(&list, "/srv/ext4", 0x307), 0);
    EXPECT_EQ(list->nItem, 0);
    EXPECT_EQ(ZIRKShareEnumByMntPathAndEnumType(&list, "/srv/none", 0x307), -1);
    EXPECT_EQ(TALIXErrGet(), zirk::services::kErrNoSuchVolume);
    TALIXSzListFree(list);

    // The limit is set on the device of the share's own mount, 253:1, and not on the 253:0 of the
    // volume around it. Reading 3 MB and 99 bytes back proves which filesystem was asked.
    SetLimit(kShareDevice, USRQUOTA, 1026, 3 * 1024, 0, 99);
    ZIRKSHARE* docs = nullptr;
    ASSERT_EQ(ZIRKShareGet("docs", &docs), 0);
    EXPECT_STREQ(docs->szDescription, "Documents");
    ZIRK_QUOTA quota{};
    ASSERT_EQ(ZIRKQuotaUsrQuotaGet(docs, 1026, quota, nullptr), 0);
    EXPECT_EQ(quota.limitMB, 3.0f);
    EXPECT_EQ(quota.usedBytes, 99u);
    // Its source has no device node: read through the directory.
    EXPECT_EQ(kernel_->calls.back(), "Q_GETQUOTA user 1026 fd");
    ASSERT_EQ(ZIRKQuotaUsrQuotaSet(docs, 1026, 4), 0);
    EXPECT_EQ(kernel_->synced.back(), kShareDevice);
    // photo is a folder of the volume's filesystem, not a mount of its own.
    ASSERT_EQ(ZIRKShareGet("photo", &docs), 0);
    kernel_->calls.clear();
    EXPECT_EQ(ZIRKQuotaUsrQuotaGet(docs, 1026, quota, nullptr), -1);
    EXPECT_EQ(TALIXErrGet(), zirk::services::kErrNotSupported);
    EXPECT_EQ(ZIRKQuotaUsrQuotaSet(docs, 1026, 4), -1);
    EXPECT_EQ(TALIXErrGet(), zirk::services::kErrQuotaDisabled);
    EXPECT_TRUE(kernel_->calls.empty());
    ZIRKShareFree(docs);
    EXPECT_EQ(ZIRKShareGet("Docs", &docs), -1);
    EXPECT_EQ(TALIXErrGet(), zirk::services::kErrNotFound);
}

TEST_F(SystemBackendTest, FailedSystemCallNamesItselfAndErrno) {
    // The set failure applies to every quota command on this device, the state query included,
    // which is why the volume later loses its quota flag.
    kernel_->filesystems[kExt4Device].failWith = EIO;
    ZIRKVOLInfo ext4 = Volume("/srv/ext4");
    ZIRK_QUOTA quota{};
    EXPECT_EQ(ZIRKQuotaUsrQuotaGet(&ext4, 1026, quota, nullptr), -1);
    EXPECT_EQ(TALIXErrGet(), zirk::services::kErrSystemCall);
    const std::string file = TALIXErrorGetFile();
    // Only the beginning and the end of the text are compared, because the system's own error
    // message stands between them. The two closing brackets further down end the errno name and
    // the part opened after the file name.
    EXPECT_EQ(file.rfind("operations.cpp (quotactl Q_GETQUOTA user 1026 on /srv/ext4: ", 0), 0u)
        << file;
    EXPECT_NE(file.find("(EIO))"), std::string::npos) << file;
    // The volume is still listed, without the quota flag.
    EXPECT_EQ(Volumes()[0].quotaEnabled, 0);
    // The text belongs to that one failure only.
    ZIRKVOLInfo unknown = Volume("/srv/none");
    EXPECT_EQ(ZIRKQuotaUsrQuotaGet(&unknown, 1026, quota, nullptr), -1);
    // This failure comes from a lookup and not from a system call, so the bare file name must be
    // back.
    EXPECT_STREQ(TALIXErrorGetFile(), "operations.cpp");
}

TEST_F(SystemBackendTest, AccountsThroughNss) {
    ZIRKUSER* user = nullptr;
    // Asks the accounts of the machine that runs the test, so only root with id 0 can be relied
    // on. The lookup is case-sensitive: Root is not found.
    ASSERT_EQ(ZIRKUserGet("root", &user), 0);
    EXPECT_EQ(user->uid, 0u);
    ZIRKUserFree(user);
    user = nullptr;
    EXPECT_EQ(ZIRKUserGet("Root", &user), -1);
    EXPECT_EQ(TALIXErrGet(), zirk::services::kErrNotFound);
    unsigned int gid = 7;
    ASSERT_EQ(ZIRKGroupGetGID("root", &gid), 0);
    EXPECT_EQ(gid, 0u);
    EXPECT_EQ(ZIRKGroupGetGID("no such group here", &gid), -1);
    // The configured range is 0 to 0.
    const Json::Value names = zirk::services::AccountNames();
    EXPECT_EQ(names, ParseJson(R"({"users": ["root"], "groups": ["root"]})"));
}

TEST_F(SystemBackendTest, EventLogIsAFileOfItsOwn) {
    ASSERT_EQ(ZIRKLogSet1(2, 1, 0x11800E0E, "alice", "1GB", "2GB", "Volume 1"), 0);
    ASSERT_EQ(ZIRKLogSet1(2, 1, 0x11800E18, "staff", nullptr, "No Limit", "share:docs"), 0);
    const Json::Value events = zirk::services::EventLog();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0]["account"], "alice");
    // A null pointer for the old value is stored as JSON null and not as an empty string, so the
    // two stay distinct.
    EXPECT_EQ(events[1]["old"], Json::Value());
    EXPECT_EQ(events[1]["event_id"], 0x11800E18u);
    EXPECT_EQ(zirk::services::LastEventId(), events[1]["id"].asInt64());
    // The backend is removed before the file is opened again, and the entries must then come from
    // the file itself. Read(0) has to give the same JSON as the log did before, ids included.
    detail::InstallBackend(nullptr);
    std::string error;
    auto again = detail::EventLogFile::Open(folder_ / "events.sqlite", &error);
    ASSERT_TRUE(again) << error;
    EXPECT_EQ(again->Read(0), events);
}

// Faults, the trace and the accounting are the services' own, above the
// backend: they work the same over the system.
TEST_F(SystemBackendTest, FaultsAndTraceAboveTheBackend) {
    std::string error;
    // The fault applies only to calls whose first argument is /srv/ext4, and it names the error
    // that the caller then sees.
    ASSERT_TRUE(zirk::services::SetFaults(
        ParseJson(R"([{"op": "ZIRKQuotaUsrQuotaSet", "args": ["/srv/ext4"], "error": 3592}])"),
        &error))
        << error;
    ZIRKVOLInfo ext4 = Volume("/srv/ext4");
    {
        zirk::services::RequestScope scope(true);
        EXPECT_EQ(ZIRKQuotaUsrQuotaSet(&ext4, 1026, 10), -1);
        EXPECT_EQ(TALIXErrGet(), 3592);
        ZIRK_QUOTA quota{};
        EXPECT_EQ(ZIRKQuotaUsrQuotaGet(&ext4, 1026, quota, nullptr), 0);
        const Json::Value calls = scope.Calls();
        // Three entries and not two: the error query between the failed write and the read is
        // traced as well, so the read stands at index 2. The failed write is recorded with its
        // full arguments.
        ASSERT_EQ(calls.size(), 3u);
        EXPECT_EQ(calls[0]["op"], "ZIRKQuotaUsrQuotaSet");
        EXPECT_EQ(zirk::testing::Compact(calls[0]["args"]), R"(["/srv/ext4",1026,10])");
        EXPECT_EQ(calls[2]["op"], "ZIRKQuotaUsrQuotaGet");
        EXPECT_EQ(scope.Unreleased(), 0);
    }
    zirk::services::ClearFaults();
    EXPECT_TRUE(kernel_->synced.empty());
    // A call that a fault fails does not get as far as the backend, so there is neither a
    // Q_SETQUOTA nor a sync.
    for (const std::string& call : kernel_->calls) {
        EXPECT_EQ(call.find("Q_SETQUOTA"), std::string::npos) << call;
    }
}

// In a unit of work every change gets its entry right after it, and the
// written filesystems are synced once, at the end; a change left without
// its entry fails the commit with the change named.
TEST_F(SystemBackendTest, UnitSyncsOnceAtTheEndAndNamesAChangeWithoutEntry) {
    std::string error;
    ZIRKVOLInfo ext4 = Volume("/srv/ext4");
    ZIRKVOLInfo xfs = Volume("/srv/xfs");
    ASSERT_TRUE(zirk::services::BeginUnit(&error)) << error;
    // Two changes on the same filesystem make the later count meaningful: three writes with three
    // entries, yet only two syncs, one for each filesystem in the order first written.
    for (unsigned long long mb : {5ull, 6ull}) {
        ASSERT_EQ(ZIRKQuotaUsrQuotaSet(&ext4, 1026, mb), 0);
        ASSERT_EQ(ZIRKLogSet1(2, 1, 7, "alice", "a", "b", "Volume 1"), 0);
    }
    ASSERT_EQ(ZIRKQuotaGrpQuotaSet(&xfs, 100, 1), 0);
    ASSERT_EQ(ZIRKLogSet1(2, 1, 7, "staff", "a", "b", "Volume 2"), 0);
    EXPECT_TRUE(kernel_->synced.empty()) << "synced before the end of the call";
    ASSERT_TRUE(zirk::services::CommitUnit(&error)) << error;
    EXPECT_EQ(kernel_->synced, (std::vector<uint64_t>{kExt4Device, kXfsDevice}));
    EXPECT_EQ(zirk::services::EventLog().size(), 3u);

    kernel_->synced.clear();
    ASSERT_TRUE(zirk::services::BeginUnit(&error)) << error;
    ASSERT_EQ(ZIRKQuotaUsrQuotaSet(&ext4, 1026, 9), 0);
    // The commit reports the failure but cannot take back what the kernel already did. It still
    // syncs, and the 9 * 1024 KiB stay in force, so a caller must not read false as nothing
    // changed.
    EXPECT_FALSE(zirk::services::CommitUnit(&error));
    EXPECT_EQ(error, "user 1026 on /srv/ext4 to 9 MB was made without its entry");
    // The kernel's change stays, and reaches the disk all the same.
    EXPECT_EQ(kernel_->synced, (std::vector<uint64_t>{kExt4Device}));
    EXPECT_EQ(kernel_->lastSet.dqb_bhardlimit, 9u * 1024);
}

// The kernel layer itself, on what this machine's kernel has without quotas.
TEST(LinuxKernelTest, MountTableFilesAndCapability) {
    const std::shared_ptr<detail::Kernel> kernel = detail::RealKernel();
    // Before the first read the table counts as changed, so a caller that asks first will read it.
    // Reading clears that, and the second check expects no mount to change on the machine in
    // between.
    EXPECT_TRUE(kernel->MountsChanged());
    std::string text;
    ASSERT_EQ(kernel->ReadMountInfo(&text), 0);
    const std::vector<detail::MountEntry> mounts = detail::ParseMountInfo(text);
    EXPECT_NE(detail::MountAt(mounts, "/"), nullptr) << text;
    EXPECT_FALSE(kernel->MountsChanged());
    uint64_t device = 0;
    bool directory = false;
    ASSERT_EQ(kernel->StatPath("/", &device, &directory), 0);
    EXPECT_TRUE(directory);
    int fd = -1;
    ASSERT_EQ(kernel->OpenDirectory("/", &fd), 0);
    uint64_t opened = 0;
    EXPECT_EQ(kernel->FdDevice(fd, &opened), 0);
    EXPECT_EQ(opened, device);
    kernel->Close(fd);
    EXPECT_EQ(kernel->StatPath("/no/such/path", &device, &directory), ENOENT);
    // A path that exists but is not a block device gives ENOTBLK, which is distinct from the
    // ENOENT of a path that does not exist.
    EXPECT_EQ(kernel->BlockDevice("/", &device), ENOTBLK);
    std::ifstream status("/proc/self/status");
    std::string line;
    unsigned long long effective = 0;
    while (std::getline(status, line)) {
        // CapEff is the effective capability set as a hex mask. substr(7) skips the label, and
        // stoull passes over the tab after it.
        if (line.rfind("CapEff:", 0) == 0) {
            effective = std::stoull(line.substr(7), nullptr, 16);
        }
    }
    // Bit 21 is CAP_SYS_ADMIN. The expected value is taken from the running process, so the test
    // holds with and without root rights.
    EXPECT_EQ(kernel->HasSysAdmin(), (effective >> 21 & 1) != 0);
    EXPECT_EQ(detail::ErrnoText(EDQUOT), "Disk quota exceeded (EDQUOT)");
}

}  // namespace
