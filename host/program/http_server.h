// Serves the rows of a dispatcher over HTTP, next to what the web page needs
// (api_route.h, host_endpoints.h, web_files.h): the server's lifecycle, which
// puts the transport (http_transport.h), the admission of each request
// (http_admission.h) and the routes together.
//
// The API and the host's endpoints need the access token, sent as
// "Authorization: Bearer <token>" and nowhere else; the page's files do not.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "host/dispatcher.h"

namespace zirk {
namespace program {

// The longest polling the options take: a second.
constexpr int kMaxPollMicroseconds = 1000 * 1000;

struct ServerOptions {
    std::string address = "127.0.0.1";  // a numeric IPv4 or IPv6 address
    int port = 8080;                    // 0: a free port of the kernel's choice
    // The token every API request must carry; empty only with noAuth.
    std::string token;
    bool noAuth = false;
    // Threads that serve the connections and run their calls, one call
    // each at a time.
    int workers = 8;
    // Open connections beyond this are answered 503.
    int maxConnections = 256;
    // Deadlines for a request's whole head and for its body.
    int headSeconds = 10;
    int bodySeconds = 10;
    // How long a loop goes on polling for more work before its thread
    // sleeps, on at most half the processors at once; 0 never polls.
    int pollMicroseconds = 100;
    // The page's files; "" or a folder without index.html leaves "/" a
    // short text naming the API paths.
    std::string webDir;
    // One line per answered request (method, path, status; never a query or
    // a header) and one per call that broke the host contract.
    std::function<void(const std::string&)> log;
};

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

    // Serves until Stop; the calls begun are finished and answered before it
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
