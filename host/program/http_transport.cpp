#include "host/program/http_transport.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "host/printable_text.h"
#include "host/program/http_params.h"

namespace zirk {
namespace program {

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using Response = http::response<http::string_body>;

// Read in pieces of this size; the buffer holds at most one head and this.
constexpr size_t kReadBytes = 16 * 1024;

// The headers of every answer: no page of another origin may frame the
// page or load its parts as another type, and no address leaves in a
// Referer.
void addCommonHeaders(Response& response) {
    response.set("Content-Security-Policy", "default-src 'self'; frame-ancestors 'none'");
    response.set("X-Content-Type-Options", "nosniff");
    response.set("Referrer-Policy", "no-referrer");
    response.set("X-Frame-Options", "DENY");
    response.set(http::field::cache_control, "no-store");
}

// The answer when the connections are all taken: written at once, without a
// session, before the socket is closed.
std::string busyAnswer() {
    Reply reply = Refusal(503, StatusMessage(503));
    Response response(http::status::service_unavailable, 11);
    addCommonHeaders(response);
    response.set(http::field::content_type, reply.contentType);
    response.keep_alive(false);
    response.body() = reply.body;
    response.prepare_payload();
    std::string text;
    http::serializer<false, http::string_body> serializer(response);
    beast::error_code ec;
    do {
        serializer.next(ec, [&](beast::error_code&, const auto& buffers) {
            size_t taken = 0;
            for (const auto buffer : beast::buffers_range_ref(buffers)) {
                text.append(static_cast<const char*>(buffer.data()), buffer.size());
                taken += buffer.size();
            }
            serializer.consume(taken);
        });
    } while (!ec && !serializer.is_done());
    return text;
}

// Reads the head's bytes as they come for a folded header line (a line
// that begins with a space or tab), which the parser would join to the line
// before: a request that relies on it is refused, not guessed at.
class FoldScanner {
  public:
    void Reset() { *this = FoldScanner(); }
    // Looks at bytes that follow those seen before; true once a fold is
    // seen.
    bool Scan(const char* data, size_t size) {
        for (size_t i = 0; i < size && !ended_; ++i) {
            const char c = data[i];
            if (afterLineEnd_) {
                afterLineEnd_ = false;
                if ((c == ' ' || c == '\t') && lines_ > 0) {
                    folded_ = true;
                }
            }
            if (c == '\n') {
                if (lineLength_ == 0 && lines_ > 0) {
                    ended_ = true;
                } else {
                    afterLineEnd_ = true;
                    lines_ += lineLength_ > 0 ? 1 : 0;
                }
                lineLength_ = 0;
            } else if (c != '\r') {
                ++lineLength_;
            }
        }
        return folded_;
    }

  private:
    bool ended_ = false;
    bool afterLineEnd_ = false;
    bool folded_ = false;
    size_t lines_ = 0;
    size_t lineLength_ = 0;
};

// What a parse error of the head or body is answered with.
Reply parseRefusal(const beast::error_code& ec, bool inBody) {
    if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
        return Refusal(431, StatusMessage(431));
    }
    if (ec == http::error::body_limit) {
        return Refusal(413, StatusMessage(413));
    }
    if (ec == http::error::bad_content_length) {
        return Refusal(400, "the Content-Length is not a number");
    }
    if (ec == http::error::bad_transfer_encoding) {
        return Refusal(400, "the request's Content-Length and Transfer-Encoding headers conflict");
    }
    if (ec == http::error::bad_line_ending) {
        return Refusal(400, "a line of the request does not end in CR LF");
    }
    return Refusal(400, inBody ? "the request body could not be read" : StatusMessage(400));
}

// An event loop with the one thread that runs it. A connection lives on one
// loop, and its calls run on the loop's thread between its reads: the
// answer leaves from the thread that read the request, with no hand-over to
// another thread and back, which on an idle machine costs more than the
// call. A call holds up only the other connections of its loop, so a new
// connection goes to a loop that is not in a call, the one with the fewest
// connections. After its work a loop polls a little before it sleeps
// (event_loop.h), so that a kept-alive client's next request finds it awake.
struct Loop {
    Loop() : guard(net::make_work_guard(io)) {}

    net::io_context io{1};
    // Keeps the loop running while it has no connection, until the stop.
    net::executor_work_guard<net::io_context::executor_type> guard;
    std::atomic<int> connections{0};
    std::atomic<bool> calling{false};
};

}  // namespace

struct Transport::Impl : std::enable_shared_from_this<Transport::Impl> {
    class Session;

    Impl(TransportSettings chosen, AdmitFunction admitHead, AnswerFunction answerRequest,
         LogFunction logLine)
        : settings(chosen),
          admit(std::move(admitHead)),
          answer(std::move(answerRequest)),
          log(std::move(logLine)),
          acceptor(door),
          retryTimer(door),
          busy(busyAnswer()),
          permits(chosen.pollingLoops) {
        for (int i = 0; i < std::max(1, chosen.workers); ++i) {
            loops.push_back(std::make_unique<Loop>());
        }
    }

    void accept();
    void stopOnIo();
    Loop& quietestLoop();
    int openConnections() const;

    const TransportSettings settings;
    const AdmitFunction admit;
    const AnswerFunction answer;
    const LogFunction log;
    // Accepting, the cap on connections and the stop run apart from the
    // loops, so that calls in every loop hold none of them up.
    net::io_context door{1};
    tcp::acceptor acceptor;
    net::steady_timer retryTimer;
    std::vector<std::unique_ptr<Loop>> loops;
    const std::string busy;
    PollPermits permits;
    int port = -1;
    tcp protocol = tcp::v4();

    std::atomic<bool> stopping{false};
    std::mutex sessionsMutex;
    std::map<Session*, std::weak_ptr<Session>> sessions;
    std::mutex runMutex;
    bool runStarted = false;
};

class Transport::Impl::Session : public std::enable_shared_from_this<Session> {
  public:
    Session(std::shared_ptr<Impl> owner, Loop& loop, tcp::socket socket)
        : owner_(std::move(owner)),
          loop_(loop),
          settings_(owner_->settings),
          stream_(std::move(socket)),
          buffer_(settings_.headBytes + kReadBytes),
          graceTimer_(stream_.get_executor()) {
        ++loop_.connections;
    }
    ~Session() {
        --loop_.connections;
        std::lock_guard<std::mutex> lock(owner_->sessionsMutex);
        owner_->sessions.erase(this);
    }

    void Start() {
        {
            std::lock_guard<std::mutex> lock(owner_->sessionsMutex);
            owner_->sessions[this] = shared_from_this();
        }
        beast::error_code ignored;
        stream_.socket().set_option(tcp::no_delay(true), ignored);
        net::dispatch(stream_.get_executor(), [self = shared_from_this()] {
            self->deadline_ = Clock::now() + std::chrono::seconds(self->settings_.headSeconds);
            self->nextRequest(true);
        });
    }

    // On the session's loop.
    void Stop() {
        stopping_ = true;
        if (state_ == State::kHead) {
            closeNow();
        } else if (state_ == State::kBody) {
            graceTimer_.expires_after(std::chrono::milliseconds(settings_.stopGraceMilliseconds));
            graceTimer_.async_wait([self = shared_from_this()](const beast::error_code& ec) {
                if (!ec && self->state_ == State::kBody) {
                    self->closeNow();
                }
            });
        }
    }

    net::any_io_executor Executor() { return stream_.get_executor(); }

  private:
    enum class State { kHead, kBody, kCall, kWrite, kClosing };

    void nextRequest(bool first) {
        state_ = State::kHead;
        if (stopping_) {
            closeNow();
            return;
        }
        parser_.emplace();
        parser_->header_limit(static_cast<std::uint32_t>(settings_.headBytes));
        parser_->body_limit(settings_.bodyBytes);
        parser_->eager(false);
        folds_.Reset();
        head_ = false;
        method_.clear();
        path_.clear();
        scanned_ = 0;
        bodyWire_ = 0;
        begun_ = first;
        if (!first) {
            deadline_ = Clock::now() + std::chrono::seconds(settings_.keepAliveSeconds);
        }
        process();
    }

    void readSome() {
        stream_.expires_at(deadline_);
        stream_.async_read_some(
            buffer_.prepare(kReadBytes),
            [self = shared_from_this()](const beast::error_code& ec, size_t bytes) {
                self->onRead(ec, bytes);
            });
    }

    void onRead(const beast::error_code& ec, size_t bytes) {
        if (ec) {
            // A timeout, the client gone, or closed at a stop: nothing is
            // owed an answer.
            closeNow();
            return;
        }
        buffer_.commit(bytes);
        process();
    }

    // Parses what the buffer holds, then reads more or moves on.
    void process() {
        if (state_ == State::kHead) {
            processHead();
        } else if (state_ == State::kBody) {
            processBody();
        }
    }

    void processHead() {
        if (buffer_.size() == 0) {
            readSome();
            return;
        }
        if (!begun_) {
            // The head's deadline runs from its first byte.
            begun_ = true;
            deadline_ = Clock::now() + std::chrono::seconds(settings_.headSeconds);
        }
        const auto* data = static_cast<const char*>(buffer_.data().data());
        if (folds_.Scan(data + scanned_, buffer_.size() - scanned_)) {
            refuse(Refusal(400, "folded header lines are not accepted"));
            return;
        }
        scanned_ = buffer_.size();
        beast::error_code ec;
        const size_t used = parser_->put(buffer_.data(), ec);
        buffer_.consume(used);
        scanned_ -= std::min(used, scanned_);
        if (ec == http::error::need_more) {
            if (buffer_.size() >= settings_.headBytes) {
                refuse(Refusal(431, StatusMessage(431)));
                return;
            }
            readSome();
            return;
        }
        if (ec) {
            refuse(parseRefusal(ec, false));
            return;
        }
        const RequestHead& head = parser_->get().base();
        method_ = std::string(head.method_string());
        head_ = head.method() == http::verb::head;
        path_ = host::PrintableText(TargetPath(std::string(head.target())).substr(0, 200));
        const Admission admission = owner_->admit(head);
        if (!admission.Admitted()) {
            Reply reply = Refusal(admission.status, admission.message);
            reply.allow = admission.allow;
            refuse(std::move(reply));
            return;
        }
        if (parser_->is_done()) {
            call();
            return;
        }
        state_ = State::kBody;
        deadline_ = Clock::now() + std::chrono::seconds(settings_.bodySeconds);
        if (stopping_) {
            Stop();
        }
        if (head.count(http::field::expect) > 0) {
            // The client waits for this before it sends the body.
            static const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
            stream_.expires_after(std::chrono::seconds(settings_.writeSeconds));
            net::async_write(stream_, net::buffer(kContinue, sizeof(kContinue) - 1),
                             [self = shared_from_this()](const beast::error_code& failed, size_t) {
                                 if (failed) {
                                     self->closeNow();
                                 } else {
                                     self->process();
                                 }
                             });
            return;
        }
        processBody();
    }

    void processBody() {
        while (buffer_.size() > 0 && !parser_->is_done()) {
            beast::error_code ec;
            const size_t used = parser_->put(buffer_.data(), ec);
            buffer_.consume(used);
            bodyWire_ += used;
            if (bodyWire_ > settings_.bodyWireBytes) {
                refuse(Refusal(400, "the request body could not be read"));
                return;
            }
            if (ec == http::error::need_more) {
                break;
            }
            if (ec) {
                refuse(parseRefusal(ec, true));
                return;
            }
            if (used == 0) {
                break;
            }
        }
        if (parser_->is_done()) {
            call();
        } else {
            readSome();
        }
    }

    void call() {
        state_ = State::kCall;
        graceTimer_.cancel();
        auto message = parser_->release();
        keepAlive_ = message.keep_alive();
        HttpRequest request;
        request.method = head_ ? "GET" : std::string(message.method_string());
        request.path = TargetPath(std::string(message.target()));
        request.query = TargetQuery(std::string(message.target()));
        const auto type = message.find(http::field::content_type);
        if (type != message.end()) {
            request.contentType = std::string(type->value());
        }
        request.body = std::move(message.body());
        Reply reply;
        loop_.calling = true;
        try {
            reply = owner_->answer(request);
        } catch (...) {
            reply = Refusal(500, StatusMessage(500));
        }
        loop_.calling = false;
        write(std::move(reply), false);
    }

    // An answer given before the request was read whole: the rest on the
    // connection is not known to be a request, so the connection ends.
    void refuse(Reply reply) {
        graceTimer_.cancel();
        write(std::move(reply), true);
    }

    void write(Reply reply, bool close) {
        state_ = State::kWrite;
        ++served_;
        // Every refusal ends the connection after its answer.
        const bool keep = !close && reply.status < 400 && keepAlive_ && !stopping_ &&
                          served_ < settings_.keepAliveRequests && !owner_->stopping;
        response_.emplace(static_cast<http::status>(reply.status), 11);
        Response& response = *response_;
        addCommonHeaders(response);
        response.set(http::field::content_type, reply.contentType);
        if (!reply.allow.empty()) {
            response.set(http::field::allow, reply.allow);
        }
        if (reply.status == 401) {
            response.set(http::field::www_authenticate, "Bearer");
        }
        response.keep_alive(keep);
        const size_t length = reply.body.size();
        response.body() = std::move(reply.body);
        response.prepare_payload();
        if (head_) {
            response.body().clear();
            response.content_length(length);
        }
        if (owner_->log) {
            owner_->log(host::PrintableText(method_.substr(0, 16)) + " " + path_ + " " +
                        std::to_string(reply.status));
        }
        stream_.expires_after(std::chrono::seconds(settings_.writeSeconds));
        http::async_write(stream_, response,
                          [self = shared_from_this(), keep](const beast::error_code& ec, size_t) {
                              self->response_.reset();
                              if (ec) {
                                  self->closeNow();
                              } else if (keep) {
                                  self->nextRequest(false);
                              } else {
                                  self->lingeringClose();
                              }
                          });
    }

    // Half-closes, then reads what the client still sends for a moment, so
    // that unread bytes do not make the kernel reset the connection before
    // the client has read the answer.
    void lingeringClose() {
        state_ = State::kClosing;
        beast::error_code ignored;
        stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
        deadline_ = Clock::now() + std::chrono::seconds(1);
        drain();
    }

    void drain() {
        buffer_.clear();
        stream_.expires_at(deadline_);
        stream_.async_read_some(buffer_.prepare(kReadBytes),
                                [self = shared_from_this()](const beast::error_code& ec, size_t) {
                                    if (ec) {
                                        self->closeNow();
                                    } else {
                                        self->drain();
                                    }
                                });
    }

    void closeNow() {
        state_ = State::kClosing;
        graceTimer_.cancel();
        beast::error_code ignored;
        stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
        stream_.close();
    }

    const std::shared_ptr<Impl> owner_;
    Loop& loop_;
    const TransportSettings& settings_;
    beast::tcp_stream stream_;
    beast::flat_buffer buffer_;
    net::steady_timer graceTimer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    std::optional<Response> response_;
    State state_ = State::kHead;
    Clock::time_point deadline_;
    FoldScanner folds_;
    size_t scanned_ = 0;
    size_t bodyWire_ = 0;
    bool begun_ = false;
    bool stopping_ = false;
    bool keepAlive_ = false;
    bool head_ = false;
    int served_ = 0;
    std::string method_;
    std::string path_;
};

int Transport::Impl::openConnections() const {
    int open = 0;
    for (const auto& loop : loops) {
        open += loop->connections;
    }
    return open;
}

Loop& Transport::Impl::quietestLoop() {
    Loop* best = loops.front().get();
    for (const auto& loop : loops) {
        const bool quieter = loop->calling == best->calling ? loop->connections < best->connections
                                                            : best->calling.load();
        if (quieter) {
            best = loop.get();
        }
    }
    return *best;
}

void Transport::Impl::accept() {
    acceptor.async_accept([self = shared_from_this()](beast::error_code ec, tcp::socket socket) {
        if (ec == net::error::operation_aborted || !self->acceptor.is_open()) {
            return;
        }
        if (ec) {
            // Out of descriptors, say: try again shortly rather than spin.
            self->retryTimer.expires_after(std::chrono::milliseconds(100));
            self->retryTimer.async_wait([self](const beast::error_code& waited) {
                if (!waited && self->acceptor.is_open()) {
                    self->accept();
                }
            });
            return;
        }
        {
            if (self->stopping || self->openConnections() >= self->settings.maxConnections) {
                // Written at once: it fits the socket's buffer, and the
                // client gets a reason rather than a reset.
                beast::error_code ignored;
                socket.non_blocking(true, ignored);
                socket.write_some(net::buffer(self->busy), ignored);
                socket.shutdown(tcp::socket::shutdown_both, ignored);
                socket.close(ignored);
            } else {
                // Moved to its loop, where it lives from now on.
                Loop& loop = self->quietestLoop();
                beast::error_code moved;
                const tcp::socket::native_handle_type descriptor = socket.release(moved);
                if (!moved) {
                    tcp::socket onLoop(loop.io);
                    onLoop.assign(self->protocol, descriptor, moved);
                    if (moved) {
                        ::close(descriptor);
                    } else {
                        std::make_shared<Session>(self, loop, std::move(onLoop))->Start();
                    }
                }
            }
        }
        self->accept();
    });
}

void Transport::Impl::stopOnIo() {
    beast::error_code ignored;
    acceptor.close(ignored);
    retryTimer.cancel();
    std::vector<std::shared_ptr<Session>> open;
    {
        std::lock_guard<std::mutex> lock(sessionsMutex);
        for (auto& entry : sessions) {
            if (auto session = entry.second.lock()) {
                open.push_back(std::move(session));
            }
        }
    }
    for (auto& session : open) {
        net::post(session->Executor(), [session] { session->Stop(); });
    }
    // Each loop ends once its connections have.
    for (const auto& loop : loops) {
        net::post(loop->io, [&guard = loop->guard] { guard.reset(); });
    }
}

Transport::Transport(TransportSettings settings, AdmitFunction admit, AnswerFunction answer,
                     LogFunction log)
    : impl_(std::make_shared<Impl>(settings, std::move(admit), std::move(answer), std::move(log))) {
}

Transport::~Transport() {
    Stop();
}

bool Transport::Bind(const std::string& address, int port, std::string* error) {
    beast::error_code ec;
    const net::ip::address ip = net::ip::make_address(address, ec);
    if (ec) {
        *error = "the address to listen on must be a numeric IP address";
        return false;
    }
    const tcp::endpoint endpoint(ip, static_cast<unsigned short>(port));
    tcp::acceptor& acceptor = impl_->acceptor;
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) {
        // Not SO_REUSEPORT, which would let a second server share the port.
        acceptor.set_option(net::socket_base::reuse_address(true), ec);
    }
    if (!ec) {
        acceptor.bind(endpoint, ec);
    }
    if (!ec) {
        acceptor.listen(net::socket_base::max_listen_connections, ec);
    }
    if (ec) {
        beast::error_code ignored;
        acceptor.close(ignored);
        *error = "cannot listen on " + address + " port " + std::to_string(port) +
                 " (in use, or not an address of this machine)";
        return false;
    }
    impl_->port = acceptor.local_endpoint().port();
    impl_->protocol = endpoint.protocol();
    return true;
}

int Transport::Port() const {
    return impl_->port;
}

void Transport::Run() {
    {
        std::lock_guard<std::mutex> lock(impl_->runMutex);
        if (impl_->stopping || impl_->runStarted || impl_->port < 0) {
            return;
        }
        impl_->runStarted = true;
        impl_->accept();
    }
    std::vector<std::thread> threads;
    for (const auto& loop : impl_->loops) {
        threads.emplace_back([this, &io = loop->io] {
            // Named for top -H and the like; the name is at most 15 bytes.
            pthread_setname_np(pthread_self(), "zirk-loop");
            RunEventLoop(io, std::chrono::microseconds(impl_->settings.pollMicroseconds),
                         &impl_->permits);
        });
    }
    impl_->door.run();
    for (std::thread& thread : threads) {
        thread.join();
    }
}

void Transport::Stop() {
    std::lock_guard<std::mutex> lock(impl_->runMutex);
    if (impl_->stopping.exchange(true)) {
        return;
    }
    if (!impl_->runStarted) {
        beast::error_code ignored;
        impl_->acceptor.close(ignored);
        return;
    }
    net::post(impl_->door, [impl = impl_] { impl->stopOnIo(); });
}

}  // namespace program
}  // namespace zirk
