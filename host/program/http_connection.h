// The connections of the server, read within bounds that the packaged
// httplib does not keep by itself: it takes any number of header lines, and
// a header line of any length, into memory before it looks at them.
#pragma once

#include <httplib.h>

#include <cstddef>

namespace zirk {
namespace program {

// The request line and headers of one request together.
constexpr size_t kMaxHeadBytes = 64 * 1024;
// What one request may send after its headers, chunk framing included; the
// decoded body is bounded on its own, by the handlers.
constexpr size_t kMaxBodyWireBytes = 8 * 1024 * 1024;

// httplib's server, with each accepted connection read through a stream that
// cuts a request off once it passes a bound. httplib then answers 400, or
// closes the connection mid-body.
class BoundedServer : public httplib::Server {
  public:
    // Whether the request this thread last read was cut off in its head, so
    // that the error handler can say so.
    static bool HeadCutOff();
    // Ends the connection once the answer being made on this thread is
    // written. httplib keeps a connection open whatever the answer's headers
    // say, and would read a refused request's unread body as requests.
    static void CloseAfterAnswer();

    // httplib sets TCP_NODELAY on the listening socket only; accepted
    // sockets get it here too rather than by what the kernel passes on.
    BoundedServer& set_tcp_nodelay(bool on);

  private:
    bool process_and_close_socket(socket_t sock) override;

    bool noDelay_ = false;
};

}  // namespace program
}  // namespace zirk
