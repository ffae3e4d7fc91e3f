// The server's connections over Boost.Beast: accepting, reading each
// request within its limits and deadlines, running its call, writing the
// answer. Reads and writes are asynchronous, so an idle or slow connection
// costs a socket and a timer, never a thread. A fixed number of event loops,
// each on a thread of its own, serve the connections and run their calls;
// accepting and the stop have a thread of their own besides.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "host/program/event_loop.h"
#include "host/program/http_admission.h"
#include "host/program/http_reply.h"

namespace zirk {
namespace program {

struct TransportSettings {
    // Event loops, and so the calls that may run at once. A call holds up
    // the other connections of its loop until it ends; a new connection goes
    // to a loop that is not in a call.
    int workers = 8;
    // After each piece of work a loop goes on polling for more this long
    // before its thread sleeps; at most pollingLoops loops poll at once
    // (event_loop.h). Zero never polls.
    int pollMicroseconds = 100;
    int pollingLoops = DefaultPollingLoops();
    // Open connections; one more is answered 503 and closed.
    int maxConnections = 256;
    // The whole head of a request must come within headSeconds of its first
    // byte (of the connection, for the first request), its body within
    // bodySeconds of the head's end, an answer must leave within
    // writeSeconds; a kept-alive connection is closed after keepAliveSeconds
    // without a byte or keepAliveRequests requests.
    int headSeconds = 10;
    int bodySeconds = 10;
    int writeSeconds = 5;
    int keepAliveSeconds = 2;
    int keepAliveRequests = 20;
    // At a stop, a body still on its way is given this long.
    int stopGraceMilliseconds = 1500;
    // Request line and headers together.
    size_t headBytes = 64 * 1024;
    // The decoded body.
    size_t bodyBytes = 1024 * 1024;
    // What one request may send after its head, chunk framing included.
    size_t bodyWireBytes = 8 * 1024 * 1024;
};

class Transport {
  public:
    // Decides on a request's head alone, on a connection's thread.
    using AdmitFunction = std::function<Admission(const RequestHead&)>;
    // Answers an admitted request read whole, on its connection's loop.
    using AnswerFunction = std::function<Reply(const HttpRequest&)>;
    // One line per answer (method, path, status; never a query or a header).
    using LogFunction = std::function<void(const std::string&)>;

    Transport(TransportSettings settings, AdmitFunction admit, AnswerFunction answer,
              LogFunction log);
    ~Transport();
    Transport(const Transport&) = delete;
    Transport& operator=(const Transport&) = delete;

    // False with a message fit for the user.
    bool Bind(const std::string& address, int port, std::string* error);
    // The bound port; -1 before Bind.
    int Port() const;
    // Serves until Stop. Then it takes no new connection, closes those that
    // wait for a request or are still sending a head, gives bodies on their
    // way a short grace, finishes the calls begun and writes their answers,
    // and returns. Returns at once when Stop came first.
    void Run();
    // Safe from any thread, more than once, and before Run.
    void Stop();

  private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace program
}  // namespace zirk
