// The server's transport on its own, with calls that the test holds: how
// calls share the threads, and what a stop does to a call in progress or to
// loops that poll.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/program/http_transport.h"
#include "tests/harness/http_client.h"
#include "tests/test_serve_support.h"

namespace zirk {
namespace program {
namespace {

using testing::HttpClient;
using testing::HttpResult;

// Calls to /held wait until the test lets them go; any other path is
// answered at once with its own name.
class HeldCalls {
  public:
    Reply Answer(const HttpRequest& request) {
        if (request.path == "/held") {
            std::unique_lock<std::mutex> lock(mutex_);
            ++entered_;
            changed_.notify_all();
            changed_.wait(lock, [this] { return released_; });
        }
        Reply reply;
        reply.contentType = "text/plain";
        reply.body = request.path;
        return reply;
    }
    // False when fewer calls came in within the deadline.
    bool WaitForEntered(int count) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return entered_ >= count; });
    }
    void Release() {
        std::lock_guard<std::mutex> lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int entered_ = 0;
    bool released_ = false;
};

class TransportTest : public ::testing::Test {
  protected:
    void Start(int workers) {
        TransportSettings settings;
        settings.workers = workers;
        Start(settings);
    }
    void Start(const TransportSettings& settings) {
        transport_.reset(new Transport(
            settings, [](const RequestHead&) { return Admission(); },
            [this](const HttpRequest& request) { return calls_.Answer(request); }, nullptr));
        std::string error;
        ASSERT_TRUE(transport_->Bind("127.0.0.1", 0, &error)) << error;
        port_ = transport_->Port();
        runner_ = std::thread([this] { transport_->Run(); });
    }
    void TearDown() override {
        calls_.Release();
        JoinClients();
        if (transport_) {
            transport_->Stop();
        }
        if (runner_.joinable()) {
            runner_.join();
        }
    }

    HeldCalls calls_;
    std::unique_ptr<Transport> transport_;
    std::thread runner_;
    // Requests on threads of their own, which the test joins, or else its
    // end; their answers outlive them.
    HttpResult* GetOnAThread(const std::string& path) {
        answers_.emplace_back();
        HttpResult* answer = &answers_.back();
        clients_.emplace_back([this, answer, path] { *answer = HttpClient(port_, 30).Get(path); });
        return answer;
    }
    void JoinClients() {
        for (std::thread& client : clients_) {
            if (client.joinable()) {
                client.join();
            }
        }
    }
    std::deque<HttpResult> answers_;
    std::vector<std::thread> clients_;
    int port_ = -1;
};

// Calls run side by side up to the number of workers, and a call in
// progress holds up no other client: with two of three workers in held
// calls, a third client is answered before either ends. A stop then lets
// the held calls finish and be answered, and Run returns.
TEST_F(TransportTest, HeldCallsHoldUpNoOtherClientAndFinishAtAStop) {
    Start(3);
    const std::vector<HttpResult*> held = {GetOnAThread("/held"), GetOnAThread("/held")};
    ASSERT_TRUE(calls_.WaitForEntered(2)) << "the held calls did not run side by side";

    const HttpResult other = HttpClient(port_, 10).Get("/other");
    ASSERT_TRUE(other.has_value()) << "a held call kept another client waiting";
    EXPECT_EQ(other->status, 200);
    EXPECT_EQ(other->body, "/other");

    transport_->Stop();
    calls_.Release();
    JoinClients();
    runner_.join();
    for (const HttpResult* result : held) {
        ASSERT_TRUE(result->has_value()) << "a call in progress at the stop was not answered";
        EXPECT_EQ((*result)->status, 200);
        EXPECT_EQ((*result)->body, "/held");
    }
    EXPECT_FALSE(HttpClient(port_, 5).Get("/other").has_value()) << "served after the stop";
}

// Accepting runs apart from the calls: with the one worker in a held call
// and the connections all taken, one more client still gets its 503 at
// once.
TEST_F(TransportTest, ConnectionCapAnswersWhileEveryWorkerIsInACall) {
    TransportSettings settings;
    settings.workers = 1;
    settings.maxConnections = 2;
    Start(settings);
    const HttpResult* held = GetOnAThread("/held");
    ASSERT_TRUE(calls_.WaitForEntered(1));
    const int idle = testing::ConnectLoopback(port_);
    ASSERT_GE(idle, 0);

    const HttpResult refused = HttpClient(port_, 10).Get("/other");
    ASSERT_TRUE(refused.has_value()) << "no answer while the worker was in a call";
    EXPECT_EQ(refused->status, 503);

    calls_.Release();
    JoinClients();
    close(idle);
    ASSERT_TRUE(held->has_value());
    EXPECT_EQ((*held)->body, "/held");
}

// Loops that poll after their work still stop: with half an hour's polling
// allowed to every loop, a stop right after an answer ends Run at once.
TEST_F(TransportTest, AStopEndsLoopsThatPoll) {
    TransportSettings settings;
    settings.workers = 2;
    settings.pollMicroseconds = 1800 * 1000 * 1000;
    settings.pollingLoops = 2;
    Start(settings);
    const HttpResult answer = HttpClient(port_, 10).Get("/other");
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->status, 200);

    transport_->Stop();
    runner_.join();
    EXPECT_FALSE(HttpClient(port_, 5).Get("/other").has_value()) << "served after the stop";
}

}  // namespace
}  // namespace program
}  // namespace zirk
