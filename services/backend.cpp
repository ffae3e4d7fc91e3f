// The backend in force, and the control functions that are the same for
// every backend.
#include "services/backend.h"

#include <mutex>

#include "services/store_control.h"

namespace zirk {
namespace services {
namespace detail {
namespace {

std::mutex gBackendMutex;
std::shared_ptr<Backend> gBackend;

}  // namespace

std::shared_ptr<Backend> CurrentBackend() {
    std::lock_guard<std::mutex> lock(gBackendMutex);
    return gBackend;
}

void InstallBackend(std::shared_ptr<Backend> backend) {
    std::shared_ptr<Backend> previous;
    {
        std::lock_guard<std::mutex> lock(gBackendMutex);
        previous = std::move(gBackend);
        gBackend = std::move(backend);
    }
    // The previous one goes outside the lock, once the last call using it ends.
}

}  // namespace detail

bool IsStoreOpen() {
    return detail::CurrentBackend() != nullptr;
}

Json::Value EventLog(long long afterId) {
    const std::shared_ptr<detail::Backend> backend = detail::CurrentBackend();
    return backend ? backend->EventLog(afterId) : Json::Value(Json::arrayValue);
}

long long LastEventId() {
    const std::shared_ptr<detail::Backend> backend = detail::CurrentBackend();
    return backend ? backend->LastEventId() : 0;
}

}  // namespace services
}  // namespace zirk
