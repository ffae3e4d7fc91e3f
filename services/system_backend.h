// The system backend: a Linux server's own accounts (NSS), the volumes and
// shares its configuration names, and kernel quotas on ext4 and XFS.
#pragma once

#include <memory>

#include "services/backend.h"
#include "services/event_log.h"
#include "services/system_config.h"
#include "services/system_kernel.h"

namespace zirk {
namespace services {
namespace detail {

std::shared_ptr<Backend> MakeSystemBackend(SystemConfig config, std::shared_ptr<Kernel> kernel,
                                           std::unique_ptr<EventLogFile> log);

}  // namespace detail
}  // namespace services
}  // namespace zirk
