// The peak memory growth of one get over 10,000 shared folders, module, host
// and services together, from the request through the handler and the text
// the host keeps of its answer to the envelope's text, beside its floor: the
// same answer built once as a JSON tree and serialized once.
// Every allocation of the process is counted (alloc_counter.cpp), so these
// are not timings: each benchmark makes its measurement once and reports it
// in counters.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench/alloc_counter.h"
#include "bench/support.h"
#include "host/answer_text.h"
#include "host/program/http_server.h"
#include "platform/webapi.h"
#include "services/store_control.h"
#include "text/json_text.h"

namespace zirk {
namespace bench {
namespace {

const char kToken[] = "bench-access-token";

// The member names of an answer, kept for the floor's tree to point to.
class Keys {
  public:
    void Collect(const Json::Value& value) {
        if (value.isObject()) {
            for (const std::string& name : value.getMemberNames()) {
                bool known = false;
                for (const std::string& key : keys_) {
                    known = known || key == name;
                }
                if (!known) {
                    keys_.push_back(name);
                }
            }
        }
        if (value.isObject() || value.isArray()) {
            for (const Json::Value& member : value) {
                Collect(member);
            }
        }
    }
    const char* Find(const char* begin, const char* end) const {
        for (const std::string& key : keys_) {
            if (key.compare(0, std::string::npos, begin, static_cast<size_t>(end - begin)) == 0) {
                return key.c_str();
            }
        }
        return nullptr;
    }

  private:
    std::vector<std::string> keys_;
};

// The tree as a builder that knows its keys makes it: each member name is
// one static text, each element is built in place and moved into its array.
Json::Value rebuild(const Json::Value& value, const Keys& keys) {
    if (value.isObject()) {
        Json::Value object(Json::objectValue);
        for (auto it = value.begin(); it != value.end(); ++it) {
            const char* end = nullptr;
            const char* begin = it.memberName(&end);
            object[Json::StaticString(keys.Find(begin, end))] = rebuild(*it, keys);
        }
        return object;
    }
    if (value.isArray()) {
        Json::Value array(Json::arrayValue);
        for (const Json::Value& element : value) {
            array.append(rebuild(element, keys));
        }
        return array;
    }
    return value;
}

struct World {
    Module module;
    std::unique_ptr<program::HttpServer> server;
    Json::Value envelope;  // the answer of one get, to build the floor from
    Keys keys;
    size_t answerBytes = 0;
    std::string error;
    bool ok = false;
    ~World() {
        if (server) {
            server->Stop();
        }
        server.reset();
        services::CloseStore();
    }
};

std::unique_ptr<World> gWorld;
int gShares = 0;

// One GET on a connection of its own, read into a fixed buffer: the client
// allocates nothing. The body's size, or -1 when the answer is not a 200.
long long rawGet(int port, const std::string& target) {
    const int sock = socket(AF_INET, SOCK_STREAM, 0);
    if (sock < 0) {
        return -1;
    }
    sockaddr_in address;
    memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    long long body = -1;
    if (connect(sock, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        char request[512];
        const int length = snprintf(request, sizeof request,
                                    "GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer "
                                    "%s\r\nConnection: close\r\n\r\n",
                                    target.c_str(), kToken);
        static char head[8192];
        static char buffer[65536];
        size_t headBytes = 0;
        long long total = 0;
        if (send(sock, request, static_cast<size_t>(length), 0) == length) {
            ssize_t got;
            while ((got = recv(sock, buffer, sizeof buffer, 0)) > 0) {
                const size_t room = sizeof head - 1 - headBytes;
                const size_t kept =
                    static_cast<size_t>(got) < room ? static_cast<size_t>(got) : room;
                memcpy(head + headBytes, buffer, kept);
                headBytes += kept;
                total += got;
            }
        }
        head[headBytes] = '\0';
        const char* end = strstr(head, "\r\n\r\n");
        if (strncmp(head, "HTTP/1.1 200", 12) == 0 && end != nullptr) {
            body = total - static_cast<long long>(end + 4 - head);
        }
    }
    close(sock);
    return body;
}

const char kGetTarget[] = "/api/ZIRK.Core.Quota/1/get?name=alice&support_share_quota=true";

World* world(benchmark::State& state) {
    if (gWorld) {
        return gWorld->ok ? gWorld.get() : nullptr;
    }
    gWorld.reset(new World);
    World& w = *gWorld;
    if (!w.module.ok()) {
        Fail(state, "the module does not load: " + w.module.error());
        return nullptr;
    }
    std::string error;
    if (!OpenScenarioStore(":memory:", QuotaScenario(gShares), &error)) {
        Fail(state, "the scenario does not load: " + error);
        return nullptr;
    }
    const host::DispatchResult answered =
        w.module.dispatcher().Dispatch("ZIRK.Core.Quota", 1, "get", GetParams());
    if (!answered.success) {
        Fail(state, "get did not answer success");
        return nullptr;
    }
    w.envelope = host::ParseEnvelope(answered.envelopeText);
    w.keys.Collect(w.envelope);
    const std::string& answer = answered.envelopeText;
    if (text::WriteJson(rebuild(w.envelope, w.keys)) != answer) {
        Fail(state, "the floor's tree does not serialize to the same answer");
        return nullptr;
    }
    w.answerBytes = answer.size();
    program::ServerOptions options;
    options.address = "127.0.0.1";
    options.port = 0;
    options.token = kToken;
    w.server.reset(new program::HttpServer(w.module.dispatcher(), options));
    if (!w.server->Start(&error)) {
        Fail(state, "the server does not start: " + error);
        return nullptr;
    }
    // The server's workers and first-use state are in place before
    // anything is measured.
    for (int i = 0; i < 4; ++i) {
        if (rawGet(w.server->Port(), kGetTarget) < 0) {
            Fail(state, "the server does not answer the get");
            return nullptr;
        }
    }
    w.ok = true;
    return gWorld.get();
}

// Once to warm up, then measured: the first run of a road also fills what
// stays (caches, the services' bookkeeping of released records), and frees
// of what was there before would hide part of its own growth.
template <class Work>
long long measure(Work&& work) {
    work();
    return alloc::PeakGrowth(work);
}

void report(benchmark::State& state, long long peak, long long answerBytes) {
    state.counters["peak_bytes"] = static_cast<double>(peak);
    state.counters["answer_bytes"] = static_cast<double>(answerBytes);
    if (!alloc::Counting()) {
        state.SetLabel("allocation counting is off in this build");
    }
}

// Through zirk-webapi's server: request, dispatch, answer, serialization and
// the write of the answer.
void overHttp(benchmark::State& state) {
    World* w = world(state);
    if (w == nullptr) {
        return;
    }
    long long body = 0;
    long long peak = 0;
    for (auto _ : state) {
        peak = measure([&] { body = rawGet(w->server->Port(), kGetTarget); });
    }
    if (body < 0) {
        Fail(state, "the server does not answer the get");
        return;
    }
    report(state, peak, body);
}

// The host library's road without HTTP, as the server takes it: the
// handler, the text the response keeps, the envelope's text around it.
void throughDispatcher(benchmark::State& state) {
    World* w = world(state);
    if (w == nullptr) {
        return;
    }
    size_t bytes = 0;
    long long peak = 0;
    for (auto _ : state) {
        peak = measure([&] {
            bytes = w->module.dispatcher()
                        .Dispatch("ZIRK.Core.Quota", 1, "get", GetParams())
                        .envelopeText.size();
        });
    }
    report(state, peak, static_cast<long long>(bytes));
}

// The module's handler with the host's request and response (which writes
// the answer's text), nothing after.
void handlerOnly(benchmark::State& state) {
    World* w = world(state);
    if (w == nullptr) {
        return;
    }
    const host::MethodRow* row = w->module.row("get");
    const Json::Value params = GetParams();
    long long peak = 0;
    for (auto _ : state) {
        peak = measure([&] { w->module.CallHandler(*row, params); });
    }
    report(state, peak, static_cast<long long>(w->answerBytes));
}

// The floor: the same answer built once as a tree and serialized once.
void answerFloor(benchmark::State& state) {
    World* w = world(state);
    if (w == nullptr) {
        return;
    }
    size_t bytes = 0;
    long long peak = 0;
    for (auto _ : state) {
        peak = measure([&] {
            const Json::Value built = rebuild(w->envelope, w->keys);
            bytes = text::WriteJson(built).size();
        });
    }
    report(state, peak, static_cast<long long>(bytes));
    // The tree alone, for telling the tree from its text.
    state.counters["tree_bytes"] = static_cast<double>(
        measure([&] { benchmark::DoNotOptimize(rebuild(w->envelope, w->keys)); }));
}

void registerAll() {
    gShares = Size(10000, 40);
    const std::string n = "/" + std::to_string(gShares);
    struct Entry {
        const char* name;
        void (*run)(benchmark::State&);
    };
    const Entry entries[] = {{"memory/http/get", overHttp},
                             {"memory/dispatcher/get", throughDispatcher},
                             {"memory/handler/get", handlerOnly},
                             {"memory/floor/get", answerFloor}};
    for (const Entry& entry : entries) {
        benchmark::RegisterBenchmark((entry.name + n).c_str(), entry.run)
            ->Iterations(1)
            ->Unit(kUnit);
    }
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
