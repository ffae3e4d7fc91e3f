// The host's overhead over HTTP: a small get through zirk-webapi's server,
// from several client threads on keep-alive connections, beside (a) a bare
// Beast server with the same transport settings that answers the same bytes
// at once, and (b) the in-process dispatcher answering the same call. What
// the host adds is what the first costs beyond the other two together.
// Two more rows split that up: the host's transport answering the same bytes
// at once (its connections, limits and admission, without the call), and
// the API route in process (the parameters and the envelope around the
// dispatcher). The one-thread rows give a lone client's latency.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/support.h"
#include "host/program/api_route.h"
#include "host/program/event_loop.h"
#include "host/program/http_server.h"
#include "host/program/http_transport.h"
#include "services/store_control.h"

namespace zirk {
namespace bench {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;

// The one token of the benchmark: the host server's options, the transport's admission rules and
// every client request use it, so a change here keeps all sides in step.
const char kToken[] = "bench-access-token-0123456789abcdef";
// The target of the first fetch in makeWorld and of every timed HTTP request; overHttp compares
// body sizes with that first answer, so both must ask for the same thing. routeGet spells the same
// call out as a separate path and query.
const char kPath[] = "/api/ZIRK.Core.Quota/1/get?name=alice";
// Given to the full server and to the transport alone, so that those two rows differ by the call
// and not by their worker count.
const int kWorkers = 8;
// The bare server's threads, on one shared event loop with a strand per
// connection: Beast's usual shape, at its best with two (with more, its
// threads spend their time waking each other).
const int kBareThreads = 2;

// The bare server: Beast's parser with the host's limits, keep-alive of 20
// requests or 2 s, the head's deadline, the same headers and the same
// polling before its threads sleep, answering a constant body on the
// connection's own thread.
// Without noDelay each answer may wait for the client's delayed
// acknowledgement, which shows what that setting is worth.
class ConstantServer {
  public:
    // The acceptor gets a strand of its own on io_, which must therefore be declared before
    // acceptor_: members are built in the order of their declaration, not of this list.
    ConstantServer(std::string body, bool noDelay)
        : body_(std::move(body)), noDelay_(noDelay), acceptor_(net::make_strand(io_)) {}
    ~ConstantServer() {
        net::post(acceptor_.get_executor(), [this] {
            beast::error_code ignored;
            acceptor_.close(ignored);
        });
        io_.stop();
        // The threads use io_, settings_ and permits_, so they are joined before any member is
        // destroyed. If Start failed there are none and the loop does nothing.
        for (std::thread& thread : threads_) {
            thread.join();
        }
    }
    // Each step runs only if the one before left ec clear, so one check at the end covers open,
    // bind and listen. On false no thread runs and Port() is still -1.
    bool Start() {
        beast::error_code ec;
        // Port 0 lets the system choose a free port, so the servers of this process cannot
        // collide; the chosen one is read back after listen.
        const tcp::endpoint endpoint(net::ip::address_v4::loopback(), 0);
        acceptor_.open(endpoint.protocol(), ec);
        if (!ec) {
            acceptor_.bind(endpoint, ec);
        }
        if (!ec) {
            acceptor_.listen(net::socket_base::max_listen_connections, ec);
        }
        if (ec) {
            return false;
        }
        port_ = acceptor_.local_endpoint().port();
        // The first accept is pending before a thread starts, so the event loop has work from the
        // beginning; an io_context without work has nothing to keep its run going.
        accept();
        for (int i = 0; i < kBareThreads; ++i) {
            threads_.emplace_back([this] {
                program::RunEventLoop(io_, std::chrono::microseconds(settings_.pollMicroseconds),
                                      &permits_);
            });
        }
        return true;
    }
    int Port() const { return port_; }

  private:
    // A connection is owned by nothing but the handler of its pending read or write, through
    // shared_from_this. It goes from read to answer and back to read; when a handler returns
    // without starting the next step, the last reference goes and the connection with it.
    struct Connection : std::enable_shared_from_this<Connection> {
        Connection(ConstantServer& owner, tcp::socket socket)
            : server(owner), stream(std::move(socket)) {}

        void read() {
            // A Beast parser takes one message only, so each request gets a new one, and the
            // limits have to be set again on it. The buffer is kept, since a read may already have
            // taken in bytes of the next request.
            parser.emplace();
            parser->header_limit(static_cast<std::uint32_t>(server.settings_.headBytes));
            parser->body_limit(server.settings_.bodyBytes);
            // The first request has the head's deadline, counted from the accept; later ones have
            // the keep-alive time, which covers the idle wait as well as the reading. When it runs
            // out, the read ends with an error and the connection is closed.
            stream.expires_after(std::chrono::seconds(
                served == 0 ? server.settings_.headSeconds : server.settings_.keepAliveSeconds));
            http::async_read(stream, buffer, *parser,
                             [self = shared_from_this()](beast::error_code ec, size_t) {
                                 if (ec) {
                                     self->stream.close();
                                     return;
                                 }
                                 self->answer();
                             });
        }

        void answer() {
            // The count rises only when the client asks for keep-alive. With a limit of 20, the
            // 19th answer gives 19 < 20 and keeps the connection, the 20th gives 20 < 20 and ends
            // it. The result must be known before the headers are made, because it is announced in
            // them.
            const bool keep =
                parser->get().keep_alive() && ++served < server.settings_.keepAliveRequests;
            // The response is a member because async_write only refers to it: it has to stay in
            // place until the handler runs. The 11 is HTTP/1.1.
            response.emplace(http::status::ok, 11);
            response->set("Content-Security-Policy", "default-src 'self'; frame-ancestors 'none'");
            response->set("X-Content-Type-Options", "nosniff");
            response->set("Referrer-Policy", "no-referrer");
            response->set("X-Frame-Options", "DENY");
            response->set(http::field::cache_control, "no-store");
            response->set(http::field::content_type, "application/json");
            response->keep_alive(keep);
            response->body() = server.body_;
            // Sets Content-Length from the body, so it must come after the body is assigned;
            // without a length a keep-alive client could not tell where the answer ends.
            response->prepare_payload();
            // Replaces the read's deadline, which would otherwise go on running against the write.
            stream.expires_after(std::chrono::seconds(server.settings_.writeSeconds));
            http::async_write(
                stream, *response, [self = shared_from_this(), keep](beast::error_code ec, size_t) {
                    if (ec || !keep) {
                        beast::error_code ignored;
                        // Ends the sending side first, so the client sees an orderly end after the
                        // last byte of the answer.
                        self->stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
                        self->stream.close();
                        return;
                    }
                    self->read();
                });
        }

        // A plain reference is enough: the connection lives through handlers held by io_, which is
        // itself a member of this server.
        ConstantServer& server;
        beast::tcp_stream stream;
        beast::flat_buffer buffer;
        std::optional<http::request_parser<http::string_body>> parser;
        std::optional<http::response<http::string_body>> response;
        int served = 0;
    };

    void accept() {
        // Each accepted socket comes with a new strand as its executor, and the stream built on it
        // inherits that. A connection's handlers therefore never run at the same time, though two
        // threads share io_, and its fields need no lock.
        acceptor_.async_accept(net::make_strand(io_),
                               [this](beast::error_code ec, tcp::socket socket) {
                                   if (ec) {
                                       return;
                                   }
                                   beast::error_code ignored;
                                   // Set before the first read, so it holds for every answer of
                                   // the connection. This flag is the one difference between the
                                   // two constant servers.
                                   socket.set_option(tcp::no_delay(noDelay_), ignored);
                                   std::make_shared<Connection>(*this, std::move(socket))->read();

                                   // Each accept starts the next, so one is pending at a time;
                                   // after an error the chain ends.
                                   accept();
                               });
    }

    // Declared before permits_, whose initial value is read from it. Default settings are used
    // here, while makeWorld changes only the worker count for the host's transport.
    const program::TransportSettings settings_;
    program::PollPermits permits_{settings_.pollingLoops};
    const std::string body_;
    const bool noDelay_;
    net::io_context io_;
    tcp::acceptor acceptor_;
    std::vector<std::thread> threads_;
    int port_ = -1;
};

// One keep-alive connection per client thread, made again when the server
// ends one.
class Client {
  public:
    explicit Client(int port) : port_(port), stream_(io_) {}

    // The answer's status and body size; -1 when none came.
    long long Get(const char* target, int* status) {
        // A kept connection may have been ended by the server since the last call, which shows
        // only as a failed write or read. One more try on a new connection covers that; a second
        // failure, or a refused connect, gives -1.
        for (int attempt = 0; attempt < 2; ++attempt) {
            if (!open_ && !connect()) {
                return -1;
            }
            http::request<http::empty_body> request(http::verb::get, target, 11);
            request.set(http::field::host, "127.0.0.1");
            // Sent to the constant servers too, which ignore it, so that every server parses the
            // same request.
            request.set(http::field::authorization, std::string("Bearer ") + kToken);
            beast::error_code ec;
            http::write(stream_, request, ec);
            http::response<http::string_body> response;
            if (!ec) {
                http::read(stream_, buffer_, response, ec);
            }
            if (ec) {
                close();
                continue;
            }
            // The server announced the end of the connection, as it does at its keep-alive limit.
            // Closing now makes the next Get connect at once rather than lose an attempt on a dead
            // connection. The cost of reconnecting is part of the measured time.
            if (!response.keep_alive()) {
                close();
            }
            *status = static_cast<int>(response.result_int());
            return static_cast<long long>(response.body().size());
        }
        return -1;
    }

  private:
    bool connect() {
        beast::error_code ec;
        // Connecting also opens the socket again if close() shut it, so one stream serves for all
        // the client's connections.
        stream_.socket().connect(
            tcp::endpoint(net::ip::address_v4::loopback(), static_cast<unsigned short>(port_)), ec);
        if (ec) {
            return false;
        }
        // Set on the client's side for every server, so a row with delayed answers shows the
        // server's setting alone.
        stream_.socket().set_option(tcp::no_delay(true), ec);
        // Bytes left over from the ended connection would otherwise be parsed as the start of the
        // next answer.
        buffer_.clear();
        open_ = true;
        return true;
    }
    void close() {
        beast::error_code ignored;
        stream_.socket().close(ignored);
        open_ = false;
    }

    const int port_;
    net::io_context io_;
    beast::tcp_stream stream_;
    beast::flat_buffer buffer_;
    bool open_ = false;
};

// What all the benchmarks share, built once by makeWorld and only read by them afterwards. Where
// ok is false, error says which step failed, and the later pointers may be null.
struct World {
    Module module;
    std::unique_ptr<program::HttpServer> server;
    std::unique_ptr<ConstantServer> constant;
    std::unique_ptr<ConstantServer> constantDelayed;
    std::unique_ptr<program::Transport> transport;
    std::thread transportThread;
    Json::Value params;
    std::string body;
    std::string error;
    bool ok = false;

    // The order matters: whatever can still answer requests is stopped before what it uses. The
    // full server goes before the store is closed and before module, whose dispatcher it was
    // given; module is destroyed after this body. Each step copes with a world that was only
    // partly built.
    ~World() {
        constant.reset();
        constantDelayed.reset();
        if (transport) {
            transport->Stop();
        }
        // Joined after Stop and while transport still exists, since the thread is inside its Run.
        // The thread is not joinable if makeWorld gave up before starting it.
        if (transportThread.joinable()) {
            transportThread.join();
        }
        if (server) {
            server->Stop();
        }
        server.reset();
        services::CloseStore();
    }
};

std::unique_ptr<World> gWorld;

// Each step needs the ones before it, so the first failure records its error and returns with ok
// still false. The world stays in gWorld even then, and each benchmark reports the error instead
// of running.
void makeWorld() {
    gWorld.reset(new World);
    World& w = *gWorld;
    if (!w.module.ok()) {
        w.error = "the module does not load: " + w.module.error();
        return;
    }
    // A few ordinary volumes; the per-share volume is left out by the request.
    if (!OpenScenarioStore(":memory:", QuotaScenario(0, 4), &w.error)) {
        return;
    }
    program::ServerOptions options;
    options.address = "127.0.0.1";
    options.port = 0;
    options.token = kToken;
    options.workers = kWorkers;
    w.server.reset(new program::HttpServer(w.module.dispatcher(), options));
    if (!w.server->Start(&w.error)) {
        return;
    }
    {
        // The body the constant servers answer with: the server's own.
        net::io_context io;
        beast::tcp_stream stream(io);
        beast::error_code ec;
        stream.socket().connect(tcp::endpoint(net::ip::address_v4::loopback(),
                                              static_cast<unsigned short>(w.server->Port())),
                                ec);
        http::request<http::empty_body> request(http::verb::get, kPath, 11);
        request.set(http::field::host, "127.0.0.1");
        request.set(http::field::authorization, std::string("Bearer ") + kToken);
        // One answer is all that is needed, so the server is asked not to keep this connection.
        request.keep_alive(false);
        beast::flat_buffer buffer;
        http::response<http::string_body> response;
        if (!ec) {
            http::write(stream, request, ec);
        }
        if (!ec) {
            http::read(stream, buffer, response, ec);
        }
        // Only a 200 will do: the body of an error answer would otherwise become the constant that
        // the other servers return and the size that overHttp checks against.
        if (ec || response.result_int() != 200) {
            w.error = "the server does not answer the get";
            return;
        }
        w.body = response.body();
    }
    w.params["name"] = kUser;
    w.constant.reset(new ConstantServer(w.body, true));
    w.constantDelayed.reset(new ConstantServer(w.body, false));
    if (!w.constant->Start() || !w.constantDelayed->Start()) {
        w.error = "the constant server does not start";
        return;
    }
    program::TransportSettings settings;
    settings.workers = kWorkers;
    const std::string body = w.body;
    const program::AdmissionRules rules{kToken, false};
    // Both callbacks hold copies of what they need, because they are called long after makeWorld's
    // locals are gone.
    w.transport.reset(new program::Transport(
        settings, [rules](const program::RequestHead& head) { return program::Admit(head, rules); },
        [body](const program::HttpRequest&) {
            program::Reply reply;
            reply.body = body;
            return reply;
        },
        nullptr));
    // Bound before the thread is started, so a failure can be reported here and leaves no thread
    // to join.
    if (!w.transport->Bind("127.0.0.1", 0, &w.error)) {
        return;
    }
    // The reference to w outlives this function: it names the object gWorld owns, whose destructor
    // joins the thread.
    w.transportThread = std::thread([&w] { w.transport->Run(); });
    w.ok = true;
}

// Runs once in each benchmark thread, so every thread has its own client and connection. The
// connection is made by the first Get, inside the timed loop.
void overHttp(benchmark::State& state, int port) {
    Client client(port);
    for (auto _ : state) {
        int status = 0;
        const long long size = client.Get(kPath, &status);
        // Compares the status and the size, not the text, which keeps the check cheap. Every
        // server should give the size of the first answer.
        if (status != 200 || size != static_cast<long long>(gWorld->body.size())) {
            Fail(state, "a request was not answered as the first one");
            break;
        }
    }
    // Counted per thread and summed by the benchmark library, so a row with several threads shows
    // their combined throughput.
    state.SetItemsProcessed(state.iterations());
}

void httpGet(benchmark::State& state) {
    if (!gWorld->ok) {
        Fail(state, gWorld->error);
        return;
    }
    overHttp(state, gWorld->server->Port());
}

void constantAnswer(benchmark::State& state) {
    if (!gWorld->ok) {
        Fail(state, gWorld->error);
        return;
    }
    overHttp(state, gWorld->constant->Port());
}

void transportAnswer(benchmark::State& state) {
    if (!gWorld->ok) {
        Fail(state, gWorld->error);
        return;
    }
    overHttp(state, gWorld->transport->Port());
}

void constantAnswerDelayed(benchmark::State& state) {
    if (!gWorld->ok) {
        Fail(state, gWorld->error);
        return;
    }
    overHttp(state, gWorld->constantDelayed->Port());
}

void dispatcherGet(benchmark::State& state) {
    if (!gWorld->ok) {
        Fail(state, gWorld->error);
        return;
    }
    const host::Dispatcher& dispatcher = gWorld->module.dispatcher();
    for (auto _ : state) {
        // The result is made and destroyed within the iteration, so freeing it is timed as well.
        // All threads call the same dispatcher.
        host::DispatchResult result =
            dispatcher.Dispatch("ZIRK.Core.Quota", 1, "get", gWorld->params);
        benchmark::DoNotOptimize(result.envelopeText.data());
    }
    state.SetItemsProcessed(state.iterations());
}

void routeGet(benchmark::State& state) {
    if (!gWorld->ok) {
        Fail(state, gWorld->error);
        return;
    }
    const host::Dispatcher& dispatcher = gWorld->module.dispatcher();
    // Built before the loop, so its cost is not timed; the query is still plain text and is left
    // for the route to take apart.
    program::HttpRequest request;
    request.method = "GET";
    request.path = "/api/ZIRK.Core.Quota/1/get";
    request.query = "name=alice";
    for (auto _ : state) {
        program::Reply reply = program::AnswerApiCall(dispatcher, request, nullptr);
        benchmark::DoNotOptimize(reply.body.data());
    }
    state.SetItemsProcessed(state.iterations());
}

void registerAll() {
    // Done before anything is registered, so neither the setup nor the first request falls into a
    // timed loop.
    makeWorld();
    const int threads = Size(4, 2);
    // Real time is used because a client thread spends much of a request waiting on its socket,
    // which its CPU time would leave out. The same holds for the other rows, so that they can be
    // compared.
    Timed(benchmark::RegisterBenchmark("http/get", httpGet))
        ->Threads(1)
        ->Threads(threads)
        ->UseRealTime();
    Timed(benchmark::RegisterBenchmark("http-constant/get", constantAnswer))
        ->Threads(1)
        ->Threads(threads)
        ->UseRealTime();
    Timed(benchmark::RegisterBenchmark("http-transport/get", transportAnswer))
        ->Threads(1)
        ->Threads(threads)
        ->UseRealTime();
    // Has no one-thread row, unlike the others.
    Timed(benchmark::RegisterBenchmark("http-constant-delayed/get", constantAnswerDelayed))
        ->Threads(threads)
        ->UseRealTime();
    Timed(benchmark::RegisterBenchmark("in-process-route/get", routeGet))
        ->Threads(1)
        ->Threads(threads)
        ->UseRealTime();
    // One thread alone, for how the store's lock holds the threads back.
    Timed(benchmark::RegisterBenchmark("in-process/get", dispatcherGet))
        ->Threads(1)
        ->Threads(threads)
        ->UseRealTime();
}

void teardown() {
    // Stops the servers and closes the store here, rather than during the destruction of static
    // objects, when things they use might already be gone.
    gWorld.reset();
}

}  // namespace
}  // namespace bench
}  // namespace zirk

int main(int argc, char** argv) {
    return zirk::bench::Main(argc, argv, zirk::bench::registerAll, zirk::bench::teardown);
}
