// The thin layer between the system backend and the kernel: every system
// call the backend makes about mounts, files and quotas goes through here,
// so that tests can stand in for a kernel with quotas.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace zirk {
namespace services {
namespace detail {

// Where a quota command goes: quotactl_fd on fd when fd is open, else (or
// where the kernel has no quotactl_fd) quotactl on the block device.
struct QuotaPlace {
    int fd = -1;
    std::string device;
};

// Results are 0 or an errno value.
class Kernel {
  public:
    virtual ~Kernel() = default;

    virtual int ReadMountInfo(std::string* text) = 0;
    // Whether the mount table may have changed since the last ReadMountInfo;
    // true before the first.
    virtual bool MountsChanged() = 0;
    // The device a path lies on (st_dev), and whether it is a directory.
    virtual int StatPath(const std::string& path, uint64_t* device, bool* directory) = 0;
    // The device number of a block device node (st_rdev); ENOTBLK when the
    // path is something else.
    virtual int BlockDevice(const std::string& path, uint64_t* device) = 0;
    virtual int OpenDirectory(const std::string& path, int* fd) = 0;
    virtual int FdDevice(int fd, uint64_t* device) = 0;
    virtual void Close(int fd) = 0;
    // quotactl(2) with cmd = QCMD(command, type) and addr as the command
    // needs.
    virtual int Quotactl(const QuotaPlace& place, int cmd, unsigned int id, void* addr) = 0;
    virtual int SyncFs(int fd) = 0;
    // CAP_SYS_ADMIN in the effective set.
    virtual bool HasSysAdmin() = 0;
};

std::shared_ptr<Kernel> RealKernel();

// "Disk quota exceeded (EDQUOT)".
std::string ErrnoText(int error);

}  // namespace detail
}  // namespace services
}  // namespace zirk
