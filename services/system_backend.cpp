// The system backend: which configured paths are mounted quota filesystems,
// and the quota reads and writes on them.
#include "services/system_backend.h"

#include <sys/sysmacros.h>

#include <algorithm>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "services/internal.h"
#include "services/mountinfo.h"
#include "services/system_accounts.h"
#include "services/system_quota.h"

namespace zirk {
namespace services {
namespace detail {
namespace {

// Answers account, volume, share and quota requests on a live server by joining NSS lookups, a
// checked configuration and quota calls made through Kernel. A quota request goes from a
// configured target to its path, then to the remembered Probe of that path, and only a mounted one
// reaches the quota call. Reads use the last probes; writes and the volume listing first look for
// a changed mount table. Probes and remembered groups share mutex_, the per-thread units
// unitsMutex_. Between BeginUnit and CommitUnit or RollbackUnit, writes and log entries are paired
// and flushing waits for the end.
const size_t kRememberedUsers = 256;

// What the mount table and stat said about one configured path.
struct Probe {
    bool mounted = false;
    uint64_t device = 0;
    std::string source;  // the mount's source, when it is that device's node
};

// A directory opened for quotactl_fd and syncfs, closed on every path.
class DirectoryHandle {
  public:
    explicit DirectoryHandle(Kernel& kernel) : kernel_(kernel) {}
    ~DirectoryHandle() {
        if (fd_ >= 0) {
            kernel_.Close(fd_);
        }
    }
    DirectoryHandle(const DirectoryHandle&) = delete;
    DirectoryHandle& operator=(const DirectoryHandle&) = delete;

    // 0, kErrQuotaDisabled when the path no longer lies on the probed
    // filesystem (it would reach whatever is below), or kErrSystemCall.
    int Open(const std::string& path, const Probe& probe) {
        if (const int rc = kernel_.OpenDirectory(path, &fd_)) {
            // Whatever the failed open left in fd_ must not reach Close in the destructor.
            fd_ = -1;
            return SystemCallFailed("open " + path + ": " + ErrnoText(rc));
        }
        uint64_t device = 0;
        if (const int rc = kernel_.FdDevice(fd_, &device)) {
            return SystemCallFailed("fstat " + path + ": " + ErrnoText(rc));
        }
        return device == probe.device ? 0 : kErrQuotaDisabled;
    }
    // The returned place borrows fd_, so the handle has to outlive every use of it.
    QuotaPlace Place(const Probe& probe) const { return QuotaPlace{fd_, probe.source}; }
    int fd() const { return fd_; }

  private:
    Kernel& kernel_;
    int fd_ = -1;
};

// Zero counts as no limit, both as input and as the starting value. Fed 0, 500 and 300 in turn,
// *smallest goes 0, 500, 300; if every value is zero it stays 0.
void keepSmallest(uint64_t value, uint64_t* smallest) {
    if (value != 0 && (*smallest == 0 || value < *smallest)) {
        *smallest = value;
    }
}

class SystemBackend final : public Backend {
  public:
    SystemBackend(SystemConfig config, std::shared_ptr<Kernel> kernel,
                  std::unique_ptr<EventLogFile> log)
        : config_(std::move(config)), kernel_(std::move(kernel)), log_(std::move(log)) {
        // Both indexes hold pointers into config_, not into the constructor's parameter, which has
        // been moved from by now. They stay valid because config_ is const and lives as long as
        // the backend.
        for (const SystemVolume& volume : config_.volumes) {
            volumes_[volume.path] = &volume;
            for (const SystemShare& share : volume.shares) {
                shares_[share.name] = {&share, &volume};
            }
        }
    }

    int FindUser(const char* name, UserRow* row) override {
        unsigned int primary = 0;
        if (const int rc = NssFindUser(name, row, &primary)) {
            return rc;
        }
        // The groups are read with the user, once per lookup, for the quota
        // reads that follow it.
        std::vector<unsigned int> gids;
        // A failure here does not fail the lookup: the user was found, and GroupsOf asks NSS again
        // when a quota read needs the groups. NSS is called before the lock is taken, so a slow
        // directory server does not hold up other threads.
        if (NssGroupsOf(row->name, primary, &gids) == 0) {
            std::lock_guard<std::mutex> lock(mutex_);
            // The whole memory is dropped when full instead of tracking which entry is oldest.
            // With 256 users remembered, the next lookup leaves only its own entry, and the others
            // cost one more NSS query each when needed.
            if (groupsOf_.size() >= kRememberedUsers) {
                groupsOf_.clear();
            }
            groupsOf_[row->uid] = std::move(gids);
        }
        return 0;
    }

    int FindGroup(const char* name, GroupRow* row) override { return NssFindGroup(name, row); }

    int Volumes(std::vector<VolumeRow>* rows) override {
        // Refreshing once before the loop lets the rows use probes taken together. A failure
        // returns before any row is appended.
        if (const int rc = Refresh(true)) {
            return rc;
        }
        for (const SystemVolume& volume : config_.volumes) {
            VolumeRow row;
            row.number = volume.number;
            row.location = volume.location;
            row.kind = volume.perShare ? 3 : 0;
            row.text = volume.text;
            row.mountPath = volume.path;
            const Probe probe = ProbeAt(volume.path);
            row.mounted = probe.mounted;
            // Enforcement is asked only of a mounted path, and a failed query reads as no quota,
            // so one bad volume does not fail the listing.
            row.quota = probe.mounted && Enforced(volume.path, probe);
            rows->push_back(std::move(row));
        }
        return 0;
    }

    int ShareNames(const char* mountPath, std::vector<std::string>* names) override {
        // The lookup builds a std::string from mountPath, so it must not be null, and it must
        // equal the configured path byte for byte. Names come out in the order the configuration
        // parser sorted them.
        auto volume = volumes_.find(mountPath);
        if (volume == volumes_.end()) {
            return kErrNoSuchVolume;
        }
        for (const SystemShare& share : volume->second->shares) {
            names->push_back(share.name);
        }
        return 0;
    }

    int FindShare(const char* name, ShareRow* row) override {
        auto share = shares_.find(name);
        if (share == shares_.end()) {
            return kErrNotFound;
        }
        row->name = share->second.first->name;
        row->description = share->second.first->description;
        row->volume = share->second.second->path;
        return 0;
    }

    int ReadUserQuota(const Target& target, unsigned int uid, uint64_t* limit, uint64_t* usage,
                      uint64_t* groupLimit) override {
        std::vector<unsigned int> gids;
        // Groups are resolved only when the caller wants the group limit. For kBlankId the list
        // stays empty, so *groupLimit becomes 0.
        if (groupLimit && uid != kBlankId) {
            if (const int rc = GroupsOf(uid, &gids)) {
                return rc;
            }
        }
        return Read(target, [&](const QuotaPlace& place, const std::string& path) -> int {
            uint64_t smallest = 0;
            if (const int rc =
                    ReadQuota(*kernel_, place, path, QuotaKind::kUser, uid, limit, usage)) {
                return rc;
            }
            // The strictest group wins: with group limits of 800, 0 and 200 the result is 200, the
            // 0 being skipped as no limit. One failing group read fails the whole call, and *limit
            // and *usage may have been filled by then.
            for (unsigned int gid : gids) {
                uint64_t value = 0;
                uint64_t unused = 0;
                if (const int rc =
                        ReadQuota(*kernel_, place, path, QuotaKind::kGroup, gid, &value, &unused)) {
                    return rc;
                }
                keepSmallest(value, &smallest);
            }
            if (groupLimit) {
                *groupLimit = smallest;
            }
            return 0;
        });
    }

    int ReadGroupQuota(const Target& target, const std::vector<unsigned int>& gids, bool single,
                       uint64_t* limit) override {
        // An empty gids list gives a limit of 0 once the target is known to be mounted, with or
        // without single.
        return Read(target, [&](const QuotaPlace& place, const std::string& path) -> int {
            uint64_t smallest = 0;
            for (unsigned int gid : gids) {
                uint64_t value = 0;
                uint64_t unused = 0;
                if (const int rc =
                        ReadQuota(*kernel_, place, path, QuotaKind::kGroup, gid, &value, &unused)) {
                    return rc;
                }
                // With single set, the first group's value is the answer, zero included, and later
                // ids are not read.
                if (single) {
                    *limit = value;
                    return 0;
                }
                keepSmallest(value, &smallest);
            }
            *limit = smallest;
            return 0;
        });
    }

    int WriteUserQuota(const Target& target, unsigned int uid, uint64_t mb) override {
        return Write(target, QuotaKind::kUser, uid, mb);
    }

    int WriteGroupQuota(const Target& target, unsigned int gid, uint64_t mb) override {
        return Write(target, QuotaKind::kGroup, gid, mb);
    }

    int AppendEvent(int category, int level, unsigned int eventId, const char* account,
                    const char* oldText, const char* newText, const char* target) override {
        const int rc = log_->Append(category, level, eventId, account, oldText, newText, target);
        if (Unit* unit = OpenUnit()) {
            // An entry belongs to the change written last before it.
            if (!unit->unlogged.empty()) {
                // Only the first failed entry is kept as the reason. The change leaves the queue
                // even so, or CommitUnit would report it a second time as made without its entry.
                if (rc != 0 && unit->broken.empty()) {
                    unit->broken = unit->unlogged.front() + " was made, but its entry could not " +
                                   "be written";
                }
                unit->unlogged.pop_front();
            }
        }
        return rc;
    }

    int AccountNames(std::vector<std::string>* users, std::vector<std::string>* groups) override {
        return NssAccountNames(config_.minId, config_.maxId, users, groups);
    }

    Json::Value EventLog(long long afterId) override { return log_->Read(afterId); }
    long long LastEventId() override { return log_->Last(); }
    Json::Value EventLogPage(const EventFilter& filter, long long* matching) override {
        return log_->ReadPage(filter, matching);
    }

    // Kernel writes cannot be taken back: a unit here gives the order (the
    // dispatcher runs one writer at a time, so the old value a call reads
    // stays until it writes), an entry right after each write, and one
    // flush of the written filesystems and of the event log at the end. A
    // change whose entry could not be written fails the commit, named.
    bool BeginUnit(std::string* error) override {
        std::lock_guard<std::mutex> lock(unitsMutex_);
        // The lookup creates a closed Unit when the thread has none. If Defer then fails, that
        // closed entry stays behind, which is why OpenUnit and TakeUnit test open and not just
        // presence.
        Unit& unit = units_[std::this_thread::get_id()];
        if (unit.open) {
            *error = "a unit of work is open already on this thread";
            return false;
        }
        if (log_->Defer() != 0) {
            *error = "the event log cannot defer its flush";
            return false;
        }
        unit = Unit();
        unit.open = true;
        return true;
    }

    bool CommitUnit(std::string* error) override {
        Unit unit;
        // The unit is removed before anything can fail, so it is over whatever the result. A
        // RollbackUnit after a failed commit finds no unit and does nothing.
        if (!TakeUnit(&unit)) {
            *error = "no unit of work is open on this thread";
            return false;
        }
        // Every problem is gathered instead of stopping at the first, so one failed sync does not
        // keep the other filesystems or the log from being flushed. Reasons are joined with "; ".
        std::string reasons = unit.broken;
        for (const std::string& change : unit.unlogged) {
            reasons += (reasons.empty() ? "" : "; ") + change + " was made without its entry";
        }
        for (const std::string& path : unit.written) {
            int fd = -1;
            int rc = kernel_->OpenDirectory(path, &fd);
            if (rc == 0) {
                rc = kernel_->SyncFs(fd);
                kernel_->Close(fd);
            }
            if (rc != 0) {
                reasons += (reasons.empty() ? "" : "; ") + std::string("syncfs ") + path + ": " +
                           ErrnoText(rc);
            }
        }
        if (log_->Flush() != 0) {
            reasons += (reasons.empty() ? "" : "; ") + std::string("the event log was not flushed");
        }
        if (!reasons.empty()) {
            *error = reasons;
            return false;
        }
        return true;
    }

    void RollbackUnit() override {
        Unit unit;
        if (TakeUnit(&unit)) {
            // What reached the kernel stays; it still goes to the disk.
            for (const std::string& path : unit.written) {
                int fd = -1;
                if (kernel_->OpenDirectory(path, &fd) == 0) {
                    kernel_->SyncFs(fd);
                    kernel_->Close(fd);
                }
            }
            // BeginUnit deferred the log's flush, so a rollback has to flush as well; entries
            // appended during the unit are kept like the writes they describe.
            log_->Flush();
        }
    }

  private:
    // The path of a configured target.
    int PathOf(const Target& target, std::string* path) const {
        if (target.share) {
            auto share = shares_.find(target.key);
            if (share == shares_.end()) {
                return kErrNotFound;
            }
            *path = share->second.first->path;
            return 0;
        }
        if (!volumes_.count(target.key)) {
            return kErrNoSuchVolume;
        }
        *path = target.key;
        return 0;
    }

    // The probes of every configured path are taken again when the mount
    // table changed since (fresh), or when never taken. A read between two
    // enumerations uses the last ones: their device leads it to the right
    // filesystem or to a failure, never to the filesystem below an unmounted
    // path.
    int Refresh(bool fresh) {
        std::lock_guard<std::mutex> lock(mutex_);
        // The order of the tests matters. MountsChanged uses up the notice of a change, so a read
        // with fresh false must not call it, or the next write would miss that change.
        if (probed_ && !(fresh && kernel_->MountsChanged())) {
            return 0;
        }
        std::string text;
        if (const int rc = kernel_->ReadMountInfo(&text)) {
            // The change was taken by the poll: read it again next time.
            probed_ = false;
            probes_.clear();
            return SystemCallFailed("read /proc/self/mountinfo: " + ErrnoText(rc));
        }
        const std::vector<MountEntry> mounts = ParseMountInfo(text);
        probes_.clear();
        for (const SystemVolume& volume : config_.volumes) {
            // Take runs with mutex_ held, and std::mutex is not recursive, so it must not call
            // ProbeAt or anything else that locks it.
            probes_[volume.path] = Take(mounts, volume.path);
            for (const SystemShare& share : volume.shares) {
                probes_[share.path] = Take(mounts, share.path);
            }
        }
        probed_ = true;
        return 0;
    }

    Probe ProbeAt(const std::string& path) {
        std::lock_guard<std::mutex> lock(mutex_);
        auto probe = probes_.find(path);
        // The probe is returned by value because another thread may rebuild the map as soon as the
        // lock is released. A path with no entry counts as not mounted.
        return probe == probes_.end() ? Probe() : probe->second;
    }

    int ProbeOf(const std::string& path, bool fresh, Probe* probe) {
        if (const int rc = Refresh(fresh)) {
            return rc;
        }
        *probe = ProbeAt(path);
        return 0;
    }

    Probe Take(const std::vector<MountEntry>& mounts, const std::string& path) {
        Probe probe;
        const MountEntry* mount = MountAt(mounts, path);
        // Only ext4 and xfs are accepted; another type at the path gives the same default probe as
        // no mount.
        if (!mount || (mount->fsType != "ext4" && mount->fsType != "xfs")) {
            return probe;
        }
        const uint64_t device = makedev(mount->major, mount->minor);
        uint64_t found = 0;
        bool directory = false;
        // The table and the path must agree on the device. If the mount changed between reading
        // the table and this stat, the numbers differ and the path counts as not mounted.
        if (kernel_->StatPath(path, &found, &directory) != 0 || !directory || found != device) {
            return probe;
        }
        probe.mounted = true;
        probe.device = device;
        uint64_t node = 0;
        // The source is text from the mount table and need not be a device path, or may name
        // another device by now. It is kept only when it is absolute and its node has the
        // filesystem's own number, because Read goes by it without opening the directory.
        if (!mount->source.empty() && mount->source[0] == '/' &&
            kernel_->BlockDevice(mount->source, &node) == 0 && node == device) {
            probe.source = mount->source;
        }
        return probe;
    }

    bool Enforced(const std::string& path, const Probe& probe) {
        DirectoryHandle directory(*kernel_);
        QuotaPlace place{-1, probe.source};
        if (probe.source.empty()) {
            // The handle is declared outside this block so that its descriptor stays open for the
            // ReadEnforcement call below.
            if (directory.Open(path, probe) != 0) {
                return false;
            }
            place = directory.Place(probe);
        }
        bool enforced = false;
        return ReadEnforcement(*kernel_, place, path, &enforced) == 0 && enforced;
    }

    // A read goes to the device of a mounted target without opening it;
    // where the mount has no device node, through a directory checked to lie
    // on it.
    template <class Work>
    int Read(const Target& target, Work&& work) {
        std::string path;
        if (const int rc = PathOf(target, &path)) {
            return rc;
        }
        Probe probe;
        if (const int rc = ProbeOf(path, false, &probe)) {
            return rc;
        }
        if (!probe.mounted) {
            return kErrNotSupported;
        }
        DirectoryHandle directory(*kernel_);
        QuotaPlace place{-1, probe.source};
        if (probe.source.empty()) {
            if (const int rc = directory.Open(path, probe)) {
                // Open reports a path that left its filesystem as kErrQuotaDisabled. A read turns
                // that into kErrNotSupported, the same answer as for a path already probed as
                // unmounted, while Write passes it on.
                return rc == kErrQuotaDisabled ? kErrNotSupported : rc;
            }
            place = directory.Place(probe);
        }
        return work(place, path);
    }

    // A write is refused before the kernel for what it cannot hold, needs
    // user and group quotas enforced, and returns once the filesystem synced.
    int Write(const Target& target, QuotaKind kind, unsigned int id, uint64_t mb) {
        std::string path;
        // The target is resolved before the values are checked, so an unknown share or volume is
        // reported as such even when the id or size is also unacceptable.
        if (const int rc = PathOf(target, &path)) {
            return rc;
        }
        if (id == kBlankId || mb > kMaxQuotaMB) {
            return kErrNotSupported;
        }
        Probe probe;
        // A write asks for fresh probes, since a stale one could send the change to a filesystem
        // that is no longer at this path. Open then compares the device once more, which covers a
        // mount change after the probe.
        if (const int rc = ProbeOf(path, true, &probe)) {
            return rc;
        }
        if (!probe.mounted) {
            return kErrQuotaDisabled;
        }
        DirectoryHandle directory(*kernel_);
        if (const int rc = directory.Open(path, probe)) {
            return rc;
        }
        const QuotaPlace place = directory.Place(probe);
        bool enforced = false;
        if (const int rc = ReadEnforcement(*kernel_, place, path, &enforced)) {
            return rc;
        }
        if (!enforced) {
            return kErrQuotaDisabled;
        }
        if (const int rc = WriteQuota(*kernel_, place, path, kind, id, mb)) {
            return rc;
        }
        // Inside a unit the sync is left to CommitUnit or RollbackUnit. Several writes to one path
        // add it to written once, but each adds its own line to unlogged, such as "user 1000 on
        // /srv/data to 500 MB".
        if (Unit* unit = OpenUnit()) {
            // Synced once, at the end of the call.
            if (std::find(unit->written.begin(), unit->written.end(), path) ==
                unit->written.end()) {
                unit->written.push_back(path);
            }
            unit->unlogged.push_back(std::string(kind == QuotaKind::kUser ? "user " : "group ") +
                                     std::to_string(id) + " on " + path + " to " +
                                     std::to_string(mb) + " MB");
            return 0;
        }
        // Outside a unit the write syncs at once. An error here comes after WriteQuota succeeded,
        // so the caller sees a failure although the kernel already has the new limit.
        if (const int rc = kernel_->SyncFs(directory.fd())) {
            return SystemCallFailed("syncfs " + path + ": " + ErrnoText(rc));
        }
        return 0;
    }

    // Remembered groups come first, and only FindUser adds to them; a result fetched here is not
    // stored. They can therefore lag behind a membership change until the user is looked up by
    // name again.
    int GroupsOf(unsigned int uid, std::vector<unsigned int>* gids) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            auto known = groupsOf_.find(uid);
            if (known != groupsOf_.end()) {
                *gids = known->second;
                return 0;
            }
        }
        UserRow user;
        unsigned int primary = 0;
        const int rc = NssFindUid(uid, &user, &primary);
        if (rc == kErrNotFound) {
            // An id without an account belongs to no group.
            return 0;
        }
        if (rc != 0) {
            return rc;
        }
        return NssGroupsOf(user.name, primary, gids);
    }

    struct Unit {
        bool open = false;
        std::vector<std::string> written;  // paths whose filesystems took writes
        std::deque<std::string> unlogged;  // changes made without an entry yet
        std::string broken;
    };
    // The calling thread's open unit, or null. Only that thread touches it.
    Unit* OpenUnit() {
        std::lock_guard<std::mutex> lock(unitsMutex_);
        auto found = units_.find(std::this_thread::get_id());
        return found != units_.end() && found->second.open ? &found->second : nullptr;
    }
    bool TakeUnit(Unit* taken) {
        std::lock_guard<std::mutex> lock(unitsMutex_);
        auto found = units_.find(std::this_thread::get_id());
        if (found == units_.end() || !found->second.open) {
            return false;
        }
        *taken = std::move(found->second);
        // Erasing the node keeps units_ from growing with each thread that ever ran a unit.
        units_.erase(found);
        return true;
    }

    std::mutex unitsMutex_;
    std::map<std::thread::id, Unit> units_;

    const SystemConfig config_;
    const std::shared_ptr<Kernel> kernel_;
    const std::unique_ptr<EventLogFile> log_;
    std::map<std::string, const SystemVolume*> volumes_;
    std::map<std::string, std::pair<const SystemShare*, const SystemVolume*>> shares_;

    std::mutex mutex_;  // probes_, probed_, groupsOf_
    std::map<std::string, Probe> probes_;
    bool probed_ = false;
    std::map<unsigned int, std::vector<unsigned int>> groupsOf_;
};

}  // namespace

std::shared_ptr<Backend> MakeSystemBackend(SystemConfig config, std::shared_ptr<Kernel> kernel,
                                           std::unique_ptr<EventLogFile> log) {
    return std::make_shared<SystemBackend>(std::move(config), std::move(kernel), std::move(log));
}

}  // namespace detail

bool OpenSystem(const std::string& configFile,
                bool (*defaultEventLog)(std::string* path, std::string* error),
                std::string* error) {
    // CloseStore runs before the configuration is read, so every failure below comes after it.
    // InstallBackend is reached only once both the configuration and the event log are good.
    CloseStore();
    detail::SystemConfig config;
    if (!detail::LoadSystemConfig(configFile, &config, error)) {
        return false;
    }
    std::string path = config.eventLog;
    // defaultEventLog is called only when the configuration names no log, and it must not be null
    // in that case.
    if (path.empty() && !defaultEventLog(&path, error)) {
        return false;
    }
    std::unique_ptr<detail::EventLogFile> log = detail::EventLogFile::Open(path, error);
    if (!log) {
        return false;
    }
    detail::InstallBackend(
        detail::MakeSystemBackend(std::move(config), detail::RealKernel(), std::move(log)));
    return true;
}

bool HasQuotaPrivilege() {
    return detail::RealKernel()->HasSysAdmin();
}

}  // namespace services
}  // namespace zirk
