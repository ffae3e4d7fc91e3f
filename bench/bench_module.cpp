// The module's get and inspect beside their floors: the same services calls
// made again from the call's trace, in the same order with the same
// arguments, building no JSON. What the module adds over its floor is its
// own work (parameters, the walk and the answer's JSON) and the host
// response's writing of the answer's text.
#include <map>
#include <memory>
#include <string>

#include "bench/support.h"
#include "host/answer_text.h"
#include "services/store_control.h"
#include "text/json_text.h"

namespace zirk {
namespace bench {
namespace {

std::unique_ptr<Module> gModule;
// The store holds one scenario at a time; benchmarks of the same size share it.
int gLoadedShares = -1;
std::map<std::string, std::unique_ptr<Replay>> gReplays;

bool useScenario(benchmark::State& state, int shares) {
    if (!gModule) {
        gModule.reset(new Module);
    }
    if (!gModule->ok()) {
        Fail(state, "the module does not load: " + gModule->error());
        return false;
    }
    if (gLoadedShares != shares) {
        std::string error;
        gLoadedShares = -1;
        if (!OpenScenarioStore(":memory:", QuotaScenario(shares), &error)) {
            Fail(state, "the scenario does not load: " + error);
            return false;
        }
        gLoadedShares = shares;
    }
    return true;
}

// The replay of one method's call at one size, checked once against the
// trace it came from.
const Replay* replayOf(benchmark::State& state, const std::string& method,
                       const Json::Value& params, int shares) {
    const std::string key = method + "/" + std::to_string(shares);
    auto found = gReplays.find(key);
    if (found != gReplays.end()) {
        return found->second.get();
    }
    std::unique_ptr<Replay> replay(new Replay);
    std::string error;
    if (!replay->Compile(gModule->Trace(method, params), &error) || !replay->RunAndCheck(&error)) {
        Fail(state, "the trace does not replay: " + error);
        return nullptr;
    }
    return (gReplays[key] = std::move(replay)).get();
}

void moduleCall(benchmark::State& state, const std::string& method, const Json::Value& params,
                int shares) {
    if (!useScenario(state, shares)) {
        return;
    }
    const host::MethodRow* row = gModule->row(method);
    const Replay* replay = replayOf(state, method, params, shares);
    if (row == nullptr || replay == nullptr) {
        return;
    }
    if (!gModule->CallHandler(*row, params)) {
        Fail(state, method + " did not answer success");
        return;
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(gModule->CallHandler(*row, params));
    }
    state.counters["services_calls"] = static_cast<double>(replay->Calls());
}

void floorCall(benchmark::State& state, const std::string& method, const Json::Value& params,
               int shares) {
    if (!useScenario(state, shares)) {
        return;
    }
    const Replay* replay = replayOf(state, method, params, shares);
    if (replay == nullptr) {
        return;
    }
    for (auto _ : state) {
        replay->Run();
    }
    state.counters["services_calls"] = static_cast<double>(replay->Calls());
}

// The host's in-process road as the server takes it: the dispatcher, the
// response's text of the data and the envelope's text around it.
void dispatcherCall(benchmark::State& state, const std::string& method, const Json::Value& params,
                    int shares) {
    if (!useScenario(state, shares)) {
        return;
    }
    for (auto _ : state) {
        host::DispatchResult result =
            gModule->dispatcher().Dispatch("ZIRK.Core.Quota", 1, method, params);
        benchmark::DoNotOptimize(result.envelopeText.data());
    }
}

// What the response's text of the data costs: the writing SetSuccess does,
// on the answer the module gave.
void answerText(benchmark::State& state, const std::string& method, const Json::Value& params,
                int shares) {
    if (!useScenario(state, shares)) {
        return;
    }
    const Json::Value answer = host::ParseEnvelope(
        gModule->dispatcher().Dispatch("ZIRK.Core.Quota", 1, method, params).envelopeText)["data"];
    for (auto _ : state) {
        std::string text = text::WriteJson(answer);
        benchmark::DoNotOptimize(text.data());
    }
}

// JsonCpp's own writer of the same text, the one text::WriteJson stands in
// for: the ratio of the two is what the hand-written writer is worth.
void libraryAnswerText(benchmark::State& state, const std::string& method,
                       const Json::Value& params, int shares) {
    if (!useScenario(state, shares)) {
        return;
    }
    const Json::Value answer = host::ParseEnvelope(
        gModule->dispatcher().Dispatch("ZIRK.Core.Quota", 1, method, params).envelopeText)["data"];
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    builder["emitUTF8"] = true;
    if (Json::writeString(builder, answer) != text::WriteJson(answer)) {
        Fail(state, "JsonCpp's writer and text::WriteJson give different texts");
        return;
    }
    for (auto _ : state) {
        std::string text = Json::writeString(builder, answer);
        benchmark::DoNotOptimize(text.data());
    }
}

void registerAll() {
    const int small = Size(1000, 10);
    const int large = Size(10000, 40);
    const Json::Value get = GetParams();
    const Json::Value inspect = InspectParams();
    struct Case {
        const char* method;
        Json::Value params;
        int shares;
    };
    const Case cases[] = {{"get", get, small}, {"get", get, large}, {"inspect", inspect, large}};
    for (const Case& c : cases) {
        const std::string suffix = std::string(c.method) + "/" + std::to_string(c.shares);
        const std::string method = c.method;
        const Json::Value params = c.params;
        const int shares = c.shares;
        Timed(benchmark::RegisterBenchmark(
            ("module/" + suffix).c_str(),
            [=](benchmark::State& state) { moduleCall(state, method, params, shares); }));
        Timed(benchmark::RegisterBenchmark(
            ("floor/" + suffix).c_str(),
            [=](benchmark::State& state) { floorCall(state, method, params, shares); }));
    }
    for (int shares : {small, large}) {
        Timed(benchmark::RegisterBenchmark(
            ("answer-text/get/" + std::to_string(shares)).c_str(),
            [=](benchmark::State& state) { answerText(state, "get", get, shares); }));
        Timed(benchmark::RegisterBenchmark(
            ("answer-text-jsoncpp/get/" + std::to_string(shares)).c_str(),
            [=](benchmark::State& state) { libraryAnswerText(state, "get", get, shares); }));
    }
    Timed(benchmark::RegisterBenchmark(
        ("dispatcher/get/" + std::to_string(large)).c_str(),
        [=](benchmark::State& state) { dispatcherCall(state, "get", get, large); }));
}

void teardown() {
    gReplays.clear();
    gModule.reset();
    services::CloseStore();
}

}  // namespace
}  // namespace bench
}  // namespace zirk

int main(int argc, char** argv) {
    return zirk::bench::Main(argc, argv, zirk::bench::registerAll, zirk::bench::teardown);
}
