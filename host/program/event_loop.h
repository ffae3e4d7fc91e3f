// Running an Asio event loop on a thread, polling for a short while after
// each piece of work before the thread goes to sleep.
//
// On a keep-alive connection the next request tends to follow its answer
// within tens of microseconds. A thread that has gone to sleep in the
// kernel can take longer than that to be woken, on a virtual machine above
// all; a thread that polls a little longer answers at once. The polling is
// bounded three ways: it lasts at most pollFor after the last piece of work
// (an idle loop sleeps and costs nothing), it yields the processor to any
// other thread ready to run there, and only as many loops as there are
// permits poll at once.
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <chrono>

namespace zirk {
namespace program {

// How many loops may poll at once.
class PollPermits {
  public:
    explicit PollPermits(int count) : free_(count) {}
    PollPermits(const PollPermits&) = delete;
    PollPermits& operator=(const PollPermits&) = delete;

    bool TryTake();
    void Give();

  private:
    std::atomic<int> free_;
};

// Half of this machine's processors: the rest stay with the threads the
// polling loops wait for, and with everything else the machine runs.
int DefaultPollingLoops();

// Runs the loop on the calling thread until it is stopped or runs out of
// work, as io.run() does. A pollFor of zero, or no permits, never polls.
void RunEventLoop(boost::asio::io_context& io, std::chrono::microseconds pollFor,
                  PollPermits* permits);

}  // namespace program
}  // namespace zirk
