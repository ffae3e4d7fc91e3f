// The backend in force, and the control functions that are the same for
// every backend.
#include "services/backend.h"

#include <atomic>
#include <mutex>

#include "services/store_control.h"

namespace zirk {
namespace services {
namespace detail {
namespace {

std::mutex gBackendMutex;
std::shared_ptr<Backend> gBackend;
// Counts installs, so that a thread sees without a lock whether the backend
// it keeps is still the one in force.
std::atomic<uint64_t> gInstalls{0};

// The backend a thread used last, kept by the thread: a call takes it
// without a lock or a shared counter, so that readers on several threads
// do not wait for each other here.
struct Kept {
    uint64_t installs = 0;
    std::shared_ptr<Backend> backend;
};
thread_local Kept tKept;

}  // namespace

std::shared_ptr<Backend> CurrentBackend() {
    std::lock_guard<std::mutex> lock(gBackendMutex);
    return gBackend;
}

Backend* BackendForCall() {
    Kept& kept = tKept;
    const uint64_t installs = gInstalls.load(std::memory_order_acquire);
    if (kept.installs != installs) {
        std::shared_ptr<Backend> current;
        {
            std::lock_guard<std::mutex> lock(gBackendMutex);
            current = gBackend;
            kept.installs = gInstalls.load(std::memory_order_relaxed);
        }
        kept.backend = std::move(current);
    }
    return kept.backend.get();
}

void InstallBackend(std::shared_ptr<Backend> backend) {
    std::shared_ptr<Backend> previous;
    {
        std::lock_guard<std::mutex> lock(gBackendMutex);
        previous = std::move(gBackend);
        gBackend = std::move(backend);
        gInstalls.fetch_add(1, std::memory_order_release);
    }
    // This thread lets go of the one it kept at once; other threads do at
    // their next call, or as they end.
    tKept = Kept{};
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

Json::Value EventLogPage(const EventFilter& filter, long long* matching) {
    *matching = 0;
    const std::shared_ptr<detail::Backend> backend = detail::CurrentBackend();
    return backend ? backend->EventLogPage(filter, matching) : Json::Value(Json::arrayValue);
}

namespace {

Json::Value textList(const std::vector<std::string>& texts) {
    Json::Value list(Json::arrayValue);
    for (const std::string& text : texts) {
        list.append(text);
    }
    return list;
}

}  // namespace

Json::Value AccountNames() {
    const std::shared_ptr<detail::Backend> backend = detail::CurrentBackend();
    std::vector<std::string> users;
    std::vector<std::string> groups;
    if (!backend || backend->AccountNames(&users, &groups) != 0) {
        return Json::Value();
    }
    Json::Value names(Json::objectValue);
    names["users"] = textList(users);
    names["groups"] = textList(groups);
    return names;
}

Json::Value VolumeStates() {
    const std::shared_ptr<detail::Backend> backend = detail::CurrentBackend();
    std::vector<detail::VolumeRow> rows;
    if (!backend || backend->Volumes(&rows) != 0) {
        return Json::Value();
    }
    Json::Value volumes(Json::arrayValue);
    for (const detail::VolumeRow& row : rows) {
        Json::Value volume(Json::objectValue);
        volume["mount_path"] = row.mountPath;
        volume["mounted"] = row.mounted;
        volume["quota"] = row.quota;
        volume["kind"] = row.kind;
        volumes.append(std::move(volume));
    }
    return volumes;
}

}  // namespace services
}  // namespace zirk
