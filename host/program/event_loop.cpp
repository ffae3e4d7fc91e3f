#include "host/program/event_loop.h"

#include <thread>

namespace zirk {
namespace program {

namespace {

// A permit held for one stretch of polling, given back however it ends.
class HeldPermit {
  public:
    explicit HeldPermit(PollPermits* permits)
        : permits_(permits != nullptr && permits->TryTake() ? permits : nullptr) {}
    ~HeldPermit() {
        if (permits_ != nullptr) {
            permits_->Give();
        }
    }
    HeldPermit(const HeldPermit&) = delete;
    HeldPermit& operator=(const HeldPermit&) = delete;

    explicit operator bool() const { return permits_ != nullptr; }

  private:
    PollPermits* const permits_;
};

}  // namespace

bool PollPermits::TryTake() {
    int free = free_.load(std::memory_order_relaxed);
    while (free > 0) {
        if (free_.compare_exchange_weak(free, free - 1, std::memory_order_acquire)) {
            return true;
        }
    }
    return false;
}

void PollPermits::Give() {
    free_.fetch_add(1, std::memory_order_release);
}

int DefaultPollingLoops() {
    return static_cast<int>(std::thread::hardware_concurrency() / 2);
}

void RunEventLoop(boost::asio::io_context& io, std::chrono::microseconds pollFor,
                  PollPermits* permits) {
    using Clock = std::chrono::steady_clock;
    // run_one() returns 0 only once the loop is stopped or out of work.
    while (io.run_one() > 0) {
        if (pollFor.count() <= 0) {
            continue;
        }
        const HeldPermit permit(permits);
        if (!permit) {
            continue;
        }
        Clock::time_point last = Clock::now();
        // poll() stops the loop when it finds it out of work.
        while (!io.stopped() && Clock::now() - last < pollFor) {
            if (io.poll() > 0) {
                last = Clock::now();
            } else {
                std::this_thread::yield();
            }
        }
    }
}

}  // namespace program
}  // namespace zirk
