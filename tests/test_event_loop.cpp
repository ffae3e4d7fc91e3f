// The event loops' polling before they sleep: however long the loop may
// poll, it ends as soon as its work does, and no more loops poll at once
// than there are permits.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "host/program/event_loop.h"

namespace zirk {
namespace program {
namespace {

namespace net = boost::asio;
using Guard = net::executor_work_guard<net::io_context::executor_type>;

// An hour's polling: a loop that did not notice the end of its work would
// hold the test until its time-out.
const std::chrono::microseconds kHour = std::chrono::hours(1);

struct EndingCase {
    const char* name;
    // Given the loop and its guard, from the loop's first handler: how the
    // work ends while the loop polls.
    std::function<void(net::io_context&, std::optional<Guard>&, bool* lastRan)> end;
};

void PrintTo(const EndingCase& endingCase, std::ostream* out) {
    *out << endingCase.name;
}

class EventLoopEnds : public ::testing::TestWithParam<EndingCase> {};

TEST_P(EventLoopEnds, WhilePollingAsSoonAsItsWorkDoes) {
    net::io_context io{1};
    std::optional<Guard> guard(net::make_work_guard(io));
    PollPermits permits(1);
    bool lastRan = false;
    net::post(io, [&] { GetParam().end(io, guard, &lastRan); });

    RunEventLoop(io, kHour, &permits);

    EXPECT_TRUE(lastRan) << GetParam().name;
    EXPECT_TRUE(permits.TryTake()) << "the permit was not given back";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EventLoopEnds,
    ::testing::Values(
        EndingCase{"a handler posted while polling lets the loop run out of work",
                   [](net::io_context& io, std::optional<Guard>& guard, bool* lastRan) {
                       net::post(io, [&guard, lastRan] {
                           *lastRan = true;
                           guard.reset();
                       });
                   }},
        EndingCase{"a handler posted while polling stops the loop",
                   [](net::io_context& io, std::optional<Guard>&, bool* lastRan) {
                       net::post(io, [&io, lastRan] {
                           *lastRan = true;
                           io.stop();
                       });
                   }},
        EndingCase{"a timer that expires while polling ends the work",
                   [](net::io_context& io, std::optional<Guard>& guard, bool* lastRan) {
                       auto timer =
                           std::make_shared<net::steady_timer>(io, std::chrono::milliseconds(1));
                       guard.reset();
                       timer->async_wait([timer, lastRan](const boost::system::error_code& ec) {
                           *lastRan = !ec;
                       });
                   }}),
    [](const ::testing::TestParamInfo<EndingCase>& endingCase) {
        return "Case" + std::to_string(endingCase.index);
    });

// Loops that poll on threads of their own hold no more permits at once than
// there are, and give every one back.
TEST(PollPermits, BoundTheLoopsThatPollAtOnce) {
    const int kPermits = 3;
    PollPermits permits(kPermits);
    std::atomic<int> held{0};
    std::atomic<int> mostHeld{0};
    std::atomic<int> taken{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&] {
            for (int round = 0; round < 20000; ++round) {
                if (!permits.TryTake()) {
                    continue;
                }
                const int now = ++held;
                int most = mostHeld.load();
                while (now > most && !mostHeld.compare_exchange_weak(most, now)) {
                }
                ++taken;
                --held;
                permits.Give();
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_GT(taken.load(), 0);
    EXPECT_LE(mostHeld.load(), kPermits);
    for (int i = 0; i < kPermits; ++i) {
        EXPECT_TRUE(permits.TryTake()) << "a permit was lost";
    }
    EXPECT_FALSE(permits.TryTake()) << "a permit was made";
}

}  // namespace
}  // namespace program
}  // namespace zirk
