// The kernel itself behind the thin layer.
#include "services/system_kernel.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <poll.h>
#include <sys/quota.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

namespace zirk {
namespace services {
namespace detail {
namespace {

// Answers the backend's questions with direct system calls and returns a failed call's errno value
// where the result is an int. Reading the mount table and asking whether it changed share one open
// descriptor, which the first read creates and the destructor closes; a mutex keeps the two from
// interleaving. The other calls touch no member and take no lock. A descriptor from OpenDirectory
// belongs to the caller, who can pass it to FdDevice, SyncFs or Quotactl and gives it back through
// Close.
class LinuxKernel final : public Kernel {
  public:
    ~LinuxKernel() override {
        if (mountInfo_ >= 0) {
            close(mountInfo_);
        }
    }

    int ReadMountInfo(std::string* text) override {
        std::lock_guard<std::mutex> lock(mutex_);
        // The file stays open: poll on it tells when the mount table changed.
        if (mountInfo_ < 0) {
            mountInfo_ = open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
            if (mountInfo_ < 0) {
                return errno;
            }
        }
        // The descriptor still stands at the end of the previous read, so without the rewind a
        // second call would get an empty table.
        if (lseek(mountInfo_, 0, SEEK_SET) < 0) {
            return errno;
        }
        text->clear();
        char buffer[16384];
        for (;;) {
            const ssize_t got = read(mountInfo_, buffer, sizeof buffer);
            if (got < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return errno;
            }
            if (got == 0) {
                return 0;
            }
            text->append(buffer, static_cast<size_t>(got));
        }
    }

    bool MountsChanged() override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (mountInfo_ < 0) {
            return true;
        }
        pollfd watch{mountInfo_, POLLPRI, 0};
        // A timeout of 0 makes this a check that returns at once. A failed poll gives -1, which
        // also counts as changed, so an error leads to a fresh read rather than a stale table.
        const int ready = poll(&watch, 1, 0);
        return ready != 0 || (watch.revents & (POLLERR | POLLPRI)) != 0;
    }

    int StatPath(const std::string& path, uint64_t* device, bool* directory) override {
        struct stat info;
        if (stat(path.c_str(), &info) != 0) {
            return errno;
        }
        *device = info.st_dev;
        *directory = S_ISDIR(info.st_mode);
        return 0;
    }

    int BlockDevice(const std::string& path, uint64_t* device) override {
        struct stat info;
        if (stat(path.c_str(), &info) != 0) {
            return errno;
        }
        // st_rdev names a device only for device nodes, so a regular file or folder is turned away
        // before it is read.
        if (!S_ISBLK(info.st_mode)) {
            return ENOTBLK;
        }
        *device = info.st_rdev;
        return 0;
    }

    int OpenDirectory(const std::string& path, int* fd) override {
        const int opened = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (opened < 0) {
            return errno;
        }
        *fd = opened;
        return 0;
    }

    int FdDevice(int fd, uint64_t* device) override {
        struct stat info;
        if (fstat(fd, &info) != 0) {
            return errno;
        }
        *device = info.st_dev;
        return 0;
    }

    void Close(int fd) override { close(fd); }

    int Quotactl(const QuotaPlace& place, int cmd, unsigned int id, void* addr) override {
        // The kernel takes the id's bits; 4294967295 never comes here.
        const int kernelId = static_cast<int>(id);
#ifdef SYS_quotactl_fd
        // A negative fd skips straight to the device. With an open fd, the device is a second try
        // only after ENOSYS or EROFS; another error, such as EPERM, is final.
        if (place.fd >= 0) {
            if (syscall(SYS_quotactl_fd, place.fd, cmd, kernelId, addr) == 0) {
                return 0;
            }
            // A read-only view of a writable filesystem (a service's
            // ProtectSystem=strict) refuses quota changes through its
            // folder; the device takes them.
            if ((errno != ENOSYS && errno != EROFS) || place.device.empty()) {
                return errno;
            }
        }
#endif
        if (place.device.empty()) {
            return ENOSYS;
        }
        if (quotactl(cmd, place.device.c_str(), kernelId, static_cast<caddr_t>(addr)) != 0) {
            return errno;
        }
        return 0;
    }

    int SyncFs(int fd) override {
        return syncfs(fd) == 0 ? 0 : errno;
    }

    bool HasSysAdmin() override {
        __user_cap_header_struct header{};
        header.version = _LINUX_CAPABILITY_VERSION_3;
        header.pid = 0;
        // Version 3 splits the 64 capability bits over two 32-bit words, so the kernel fills an
        // array here, not a single struct.
        __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
        if (syscall(SYS_capget, &header, data) != 0) {
            return false;
        }
        // CAP_SYS_ADMIN is 21, so this tests bit 21 of word 0.
        return (data[CAP_SYS_ADMIN / 32].effective & (1u << (CAP_SYS_ADMIN % 32))) != 0;
    }

  private:
    std::mutex mutex_;
    int mountInfo_ = -1;
};

}  // namespace

std::shared_ptr<Kernel> RealKernel() {
    return std::make_shared<LinuxKernel>();
}

std::string ErrnoText(int error) {
    // Both lookups give null for a number the C library does not know: 9999 becomes "unknown error
    // (errno 9999)".
    const char* name = strerrordesc_np(error);
    const char* code = strerrorname_np(error);
    return std::string(name ? name : "unknown error") + " (" +
           (code ? code : "errno " + std::to_string(error)) + ")";
}

}  // namespace detail
}  // namespace services
}  // namespace zirk
