// Serves the rows of a dispatcher over HTTP:
//   GET  /api/<API>/<version>/<method>?<fields>
//   POST /api/<API>/<version>/<method>  (a JSON object, or form fields)
// answered with the dispatcher's envelope, next to what a web page needs:
//   GET  /api                 the methods served
//   GET  /host/accounts       the store's user and group names
//   GET  /host/events         the store's event log
//   GET  /, GET /<file>       the page's files, from a folder
// Every request but /login must carry the access token, as
// "Authorization: Bearer <token>" or in the cookie that /login?token=<token>
// sets.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "host/dispatcher.h"

namespace zirk {
namespace program {

struct ServerOptions {
    std::string address = "127.0.0.1";  // a numeric IPv4 or IPv6 address
    int port = 8080;                    // 0: a free port of the kernel's choice
    // The token every request must carry; empty only with noAuth.
    std::string token;
    bool noAuth = false;
    int workers = 8;
    // Connections accepted and waiting for a worker; the accept loop waits
    // beyond that, leaving the rest to the kernel's backlog.
    int queuedConnections = 32;
    // The page's files; "" or a folder without index.html leaves "/" a
    // short text naming the API paths.
    std::string webDir;
    int readTimeoutSeconds = 5;
    int writeTimeoutSeconds = 5;
    // One line per answered request (method, path, status; never a query or
    // a header) and one per call that broke the host contract.
    std::function<void(const std::string&)> log;
};

// Name of the cookie that /login sets.
extern const char kTokenCookie[];

// Splits "ADDR:PORT" or "[V6ADDR]:PORT" with a numeric address.
bool ParseListenAddress(const std::string& text, std::string* address, int* port,
                        std::string* error);
// 127.0.0.0/8, ::1, or an IPv4-mapped 127.0.0.0/8 address, given numerically.
bool IsLoopbackAddress(const std::string& address);

class HttpServer {
  public:
    // The dispatcher must outlive the server.
    HttpServer(const host::Dispatcher& dispatcher, ServerOptions options);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Checks the options and binds the listening socket. False with a
    // message fit for the user.
    bool Bind(std::string* error);
    // The bound port (the chosen one for port 0); -1 before Bind.
    int Port() const;
    // "http://ADDR:PORT"
    std::string BaseUrl() const;

    // Serves until Stop; requests in progress are finished before it
    // returns. Returns at once when Stop came first.
    void Run();
    // Bind, then Run on a thread of the server's own; Stop joins it.
    bool Start(std::string* error);
    // Safe from any thread, more than once, and before Run.
    void Stop();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace program
}  // namespace zirk
