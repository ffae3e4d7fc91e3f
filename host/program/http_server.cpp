/*
 * Joins the transport, the admission check and the routes into one server. The transport hands
 * each parsed head to Admit and, once an admitted request is read whole, hands that request to
 * answer, which picks a page, a host endpoint or an API call. Bind must succeed before Run can
 * serve; Start does both, with Run on a thread that Stop joins.
 */
#include "host/program/http_server.h"

#include <thread>

#include "host/program/api_route.h"
#include "host/program/host_endpoints.h"
#include "host/program/http_admission.h"
#include "host/program/http_params.h"
#include "host/program/http_transport.h"
#include "host/program/listen_rules.h"
#include "host/program/web_files.h"

namespace zirk {
namespace program {

namespace {

TransportSettings settingsOf(const ServerOptions& options) {
    TransportSettings settings;
    settings.workers = options.workers;
    settings.maxConnections = options.maxConnections;
    settings.headSeconds = options.headSeconds;
    settings.bodySeconds = options.bodySeconds;
    // Not an option: the transport shares this limit with the JSON reader in http_params.h.
    settings.bodyBytes = kMaxBodyBytes;
    settings.pollMicroseconds = options.pollMicroseconds;
    return settings;
}

}  // namespace

struct HttpServer::Impl {
    Impl(const host::Dispatcher& served, ServerOptions chosen)
        : dispatcher(served),
          options(std::move(chosen)),
          rules{options.token, options.noAuth},
          transport(
              settingsOf(options), [this](const RequestHead& head) { return Admit(head, rules); },
              [this](const HttpRequest& request) { return answer(request); }, options.log) {}

    // Runs on the transport's loop threads, several at once when there is more than one worker, so
    // it must not change shared state without a lock.
    Reply answer(const HttpRequest& request) const;
    Reply page(const HttpRequest& request) const;

    // The order of these members matters: options is built first, then rules from it, then the
    // transport, whose callbacks use both.
    const host::Dispatcher& dispatcher;
    const ServerOptions options;
    const AdmissionRules rules;
    Transport transport;
    std::thread thread;
};

Reply HttpServer::Impl::answer(const HttpRequest& request) const {
    if (!IsProtectedPath(request.path)) {
        return page(request);
    }
    if (const EndpointAnswer endpoint = FindHostEndpoint(request.path)) {
        return endpoint(EndpointCall{dispatcher, request});
    }
    // A protected path that no host endpoint claims is taken as an API call, so unknown names
    // arrive here too.
    return AnswerApiCall(dispatcher, request, options.log);
}

Reply HttpServer::Impl::page(const HttpRequest& request) const {
    Reply reply;
    switch (ReadWebFile(options.webDir, request.path, &reply.body, &reply.contentType)) {
        case WebFile::kFound:
            return reply;
        case WebFile::kNotFound:
            // The files are tried first, so the path list shows only when there is no page for
            // "/". It goes out with the default status 200.
            if (request.path == "/") {
                reply.contentType = "text/plain; charset=utf-8";
                reply.body = PathListText(dispatcher);
                return reply;
            }
            return Refusal(404, StatusMessage(404));
        case WebFile::kFailed:
            break;
    }
    // A new reply is built, so nothing that a failed read left in reply is sent.
    return Refusal(500, StatusMessage(500));
}

HttpServer::HttpServer(const host::Dispatcher& dispatcher, ServerOptions options)
    : impl_(new Impl(dispatcher, std::move(options))) {}

HttpServer::~HttpServer() {
    Stop();
}

bool HttpServer::Bind(std::string* error) {
    const ServerOptions& options = impl_->options;
    if (!CheckListenRules(options.address, options.port, options.noAuth, error)) {
        return false;
    }
    if (!options.noAuth && options.token.empty()) {
        *error = "no access token";
        return false;
    }
    // These checks come before any socket is opened. Polling may be 0 up to and including 1000000;
    // 0 workers are refused.
    if (options.workers < 1 || options.maxConnections < 1 || options.headSeconds < 1 ||
        options.bodySeconds < 1 || options.pollMicroseconds < 0 ||
        options.pollMicroseconds > kMaxPollMicroseconds) {
        *error = "the server options are out of range";
        return false;
    }
    return impl_->transport.Bind(options.address, options.port, error);
}

int HttpServer::Port() const {
    return impl_->transport.Port();
}

std::string HttpServer::BaseUrl() const {
    const std::string& address = impl_->options.address;
    const bool v6 = address.find(':') != std::string::npos;
    return "http://" + (v6 ? "[" + address + "]" : address) + ":" + std::to_string(Port());
}

void HttpServer::Run() {
    impl_->transport.Run();
}

bool HttpServer::Start(std::string* error) {
    if (!Bind(error)) {
        return false;
    }
    // Bind has already run on the caller's thread, so its error is returned before this thread
    // exists.
    impl_->thread = std::thread([this] { Run(); });
    return true;
}

void HttpServer::Stop() {
    impl_->transport.Stop();
    // The transport is stopped first, or the join would wait for a Run that has no reason to end.
    // A thread cannot join itself, hence the comparison of ids.
    if (impl_->thread.joinable() && impl_->thread.get_id() != std::this_thread::get_id()) {
        impl_->thread.join();
    }
}

}  // namespace program
}  // namespace zirk
