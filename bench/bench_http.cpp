// The host's overhead over HTTP: a small get through zirk-webapi's server,
// from several client threads on keep-alive connections, beside (a) a bare
// httplib server with the same transport settings that answers the same
// bytes from a constant handler, and (b) the in-process dispatcher answering
// the same call. What the host adds is what the first costs beyond the other
// two together.
#include <httplib.h>

#include <memory>
#include <string>
#include <thread>

#include "bench/support.h"
#include "host/program/http_server.h"
#include "services/store_control.h"

namespace zirk {
namespace bench {
namespace {

const char kToken[] = "bench-access-token";
const char kPath[] = "/api/ZIRK.Core.Quota/1/get?name=alice";
const int kWorkers = 8;

// The bare server, set up as zirk-webapi's server sets up its transport,
// TCP_NODELAY included; without noDelay, each answer's body waits for the
// client's delayed acknowledgement of its headers, which shows what that
// setting is worth.
class ConstantServer {
  public:
    ConstantServer(std::string body, bool noDelay) : body_(std::move(body)) {
        server_.new_task_queue = [] { return new httplib::ThreadPool(kWorkers); };
        server_.set_read_timeout(5);
        server_.set_write_timeout(5);
        server_.set_keep_alive_timeout(2);
        server_.set_keep_alive_max_count(20);
        server_.set_tcp_nodelay(noDelay);
        server_.set_default_headers({{"Cache-Control", "no-store"},
                                     {"X-Content-Type-Options", "nosniff"},
                                     {"Referrer-Policy", "no-referrer"}});
        server_.Get(R"(/api/([^/]+)/([0-9]{1,9})/([^/]+))",
                    [this](const httplib::Request&, httplib::Response& res) {
                        res.set_content(body_, "application/json");
                    });
    }
    ~ConstantServer() {
        server_.stop();
        if (thread_.joinable()) {
            thread_.join();
        }
    }
    bool Start() {
        port_ = server_.bind_to_any_port("127.0.0.1");
        if (port_ <= 0) {
            return false;
        }
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) {
            std::this_thread::yield();
        }
        return true;
    }
    int Port() const { return port_; }

  private:
    std::string body_;
    httplib::Server server_;
    std::thread thread_;
    int port_ = -1;
};

struct World {
    Module module;
    std::unique_ptr<program::HttpServer> server;
    std::unique_ptr<ConstantServer> constant;
    std::unique_ptr<ConstantServer> constantDelayed;
    Json::Value params;
    std::string body;
    std::string error;
    bool ok = false;

    ~World() {
        constant.reset();
        constantDelayed.reset();
        if (server) {
            server->Stop();
        }
        server.reset();
        services::CloseStore();
    }
};

std::unique_ptr<World> gWorld;

httplib::Headers authorization() {
    return {{"Authorization", std::string("Bearer ") + kToken}};
}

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
    httplib::Client client("127.0.0.1", w.server->Port());
    const httplib::Result answer = client.Get(kPath, authorization());
    if (!answer || answer->status != 200) {
        w.error = "the server does not answer the get";
        return;
    }
    w.body = answer->body;
    w.params["name"] = kUser;
    w.constant.reset(new ConstantServer(w.body, true));
    w.constantDelayed.reset(new ConstantServer(w.body, false));
    if (!w.constant->Start() || !w.constantDelayed->Start()) {
        w.error = "the constant server does not start";
        return;
    }
    w.ok = true;
}

void overHttp(benchmark::State& state, int port) {
    httplib::Client client("127.0.0.1", port);
    client.set_keep_alive(true);
    const httplib::Headers headers = authorization();
    for (auto _ : state) {
        const httplib::Result answer = client.Get(kPath, headers);
        if (!answer || answer->status != 200 || answer->body.size() != gWorld->body.size()) {
            Fail(state, "a request was not answered as the first one");
            break;
        }
    }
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
        host::DispatchResult result =
            dispatcher.DispatchText("ZIRK.Core.Quota", 1, "get", gWorld->params);
        benchmark::DoNotOptimize(result.envelopeText.data());
    }
    state.SetItemsProcessed(state.iterations());
}

void registerAll() {
    makeWorld();
    const int threads = Size(4, 2);
    Timed(benchmark::RegisterBenchmark("http/get", httpGet))->Threads(threads)->UseRealTime();
    Timed(benchmark::RegisterBenchmark("http-constant/get", constantAnswer))
        ->Threads(threads)
        ->UseRealTime();
    Timed(benchmark::RegisterBenchmark("http-constant-delayed/get", constantAnswerDelayed))
        ->Threads(threads)
        ->UseRealTime();
    // One thread alone, for how the store's lock holds the threads back.
    Timed(benchmark::RegisterBenchmark("in-process/get", dispatcherGet))
        ->Threads(1)
        ->Threads(threads)
        ->UseRealTime();
}

void teardown() {
    gWorld.reset();
}

}  // namespace
}  // namespace bench
}  // namespace zirk

int main(int argc, char** argv) {
    return zirk::bench::Main(argc, argv, zirk::bench::registerAll, zirk::bench::teardown);
}
