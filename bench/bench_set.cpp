// Method set with 1,000 elements over volumes and shared folders, every one
// of them changed, beside its floor: the same reads, writes and change-log
// entries made directly from the call's trace. Two rounds of quotas take
// turns, so that every call changes every element again. On a file store
// also with 10,000 and 29,900 elements (a request of 1 MiB). Both sides run
// in one unit of work, as the dispatcher runs a set: one commit per call.
#include <memory>
#include <string>

#include "bench/support.h"
#include "services/store_control.h"

namespace zirk {
namespace bench {
namespace {

// The round whose quotas the store holds now, so that each call asks for
// the other one.
struct SetCase {
    Json::Value requests[2];
    Replay replays[2];
    int storeRound = 0;
    std::string settings;
};

std::unique_ptr<Module> gModule;
std::unique_ptr<TempFolder> gFolder;
std::unique_ptr<SetCase> gCase;
std::string gCaseKey;

// One call's work inside one unit of work, as the dispatcher runs it.
template <class Work>
bool inUnit(benchmark::State& state, Work&& work) {
    std::string error;
    if (!services::BeginUnit(&error)) {
        Fail(state, "no unit of work: " + error);
        return false;
    }
    if (!work()) {
        services::RollbackUnit();
        return false;
    }
    if (!services::CommitUnit(&error)) {
        Fail(state, "the unit of work was not kept: " + error);
        return false;
    }
    return true;
}

Json::Value setRequest(int elements, int round) {
    Json::Value params(Json::objectValue);
    params["name"] = kUser;
    Json::Value& list = params["user_quota"] = Json::Value(Json::arrayValue);
    for (int i = 0; i < elements; ++i) {
        Json::Value element(Json::objectValue);
        if (i < kVolumes) {
            element["volume"] = VolumePath(i + 1);
        } else {
            element["share"] = ShareName(i - kVolumes + 1);
        }
        element["quota"] = 1000 + 2 * i + round;
        list.append(element);
    }
    return params;
}

std::string settingsText() {
    const Json::Value settings = services::StoreSettings();
    return "journal_mode=" + settings["journal_mode"].asString() +
           " synchronous=" + settings["synchronous"].asString();
}

// Opens the store ("memory" or "file") with the scenario, brings it to round
// 0 and takes the trace of each round's call from the other round.
SetCase* useStore(benchmark::State& state, const std::string& store, int elements) {
    const std::string key = store + "/" + std::to_string(elements);
    if (gCase && gCaseKey == key) {
        return gCase.get();
    }
    gCase.reset();
    if (!gModule) {
        gModule.reset(new Module);
    }
    if (!gModule->ok()) {
        Fail(state, "the module does not load: " + gModule->error());
        return nullptr;
    }
    std::string path = ":memory:";
    if (store == "file") {
        gFolder.reset(new TempFolder);
        if (!gFolder->ok()) {
            Fail(state, "no temporary folder");
            return nullptr;
        }
        path = gFolder->path() + "/store.db";
    }
    std::string error;
    if (!OpenScenarioStore(path, QuotaScenario(elements - kVolumes), &error)) {
        Fail(state, "the scenario does not load: " + error);
        return nullptr;
    }
    std::unique_ptr<SetCase> made(new SetCase);
    made->requests[0] = setRequest(elements, 0);
    made->requests[1] = setRequest(elements, 1);
    const host::MethodRow* row = gModule->row("set");
    bool answered = false;
    if (row == nullptr ||
        !inUnit(state, [&] { return answered = gModule->CallHandler(*row, made->requests[0]); })) {
        if (!answered) {
            Fail(state, "set did not answer success");
        }
        return nullptr;
    }
    for (int round : {1, 0}) {
        const Json::Value calls = gModule->Trace("set", made->requests[round]);
        if (!made->replays[round].Compile(calls, &error)) {
            Fail(state, "the trace does not replay: " + error);
            return nullptr;
        }
    }
    // Each replay is checked from the round before it, which leaves the
    // store at round 0 again.
    for (int round : {1, 0}) {
        bool same = false;
        if (!inUnit(state, [&] { return same = made->replays[round].RunAndCheck(&error); })) {
            if (!same) {
                Fail(state, "the replay differs from its trace: " + error);
            }
            return nullptr;
        }
    }
    made->settings = settingsText();
    gCase = std::move(made);
    gCaseKey = key;
    return gCase.get();
}

void moduleSet(benchmark::State& state, const std::string& store, int elements) {
    SetCase* c = useStore(state, store, elements);
    if (c == nullptr) {
        return;
    }
    const host::MethodRow* row = gModule->row("set");
    for (auto _ : state) {
        const int next = 1 - c->storeRound;
        bool answered = false;
        if (!inUnit(state,
                    [&] { return answered = gModule->CallHandler(*row, c->requests[next]); })) {
            if (!answered) {
                Fail(state, "set did not answer success");
            }
            break;
        }
        c->storeRound = next;
    }
    state.SetItemsProcessed(state.iterations() * elements);
    state.SetLabel(c->settings);
}

void floorSet(benchmark::State& state, const std::string& store, int elements) {
    SetCase* c = useStore(state, store, elements);
    if (c == nullptr) {
        return;
    }
    for (auto _ : state) {
        const int next = 1 - c->storeRound;
        if (!inUnit(state, [&] {
                c->replays[next].Run();
                return true;
            })) {
            break;
        }
        c->storeRound = next;
    }
    state.SetItemsProcessed(state.iterations() * elements);
    state.counters["services_calls"] = static_cast<double>(c->replays[0].Calls());
    state.SetLabel(c->settings);
}

void registerAll() {
    const struct {
        const char* store;
        int elements;
    } cases[] = {
        {"memory", Size(1000, kVolumes + 8)},
        {"file", Size(1000, kVolumes + 8)},
        {"file", Size(10000, kVolumes + 12)},
        {"file", Size(29900, kVolumes + 16)},
    };
    for (const auto& each : cases) {
        const char* store = each.store;
        const int elements = each.elements;
        const std::string name = std::string("set-") + store + "/" + std::to_string(elements);
        const std::string which = store;
        // On a file every write waits for the disk, which CPU time leaves out.
        const bool wall = which == "file";
        benchmark::internal::Benchmark* module = Timed(benchmark::RegisterBenchmark(
            ("module/" + name).c_str(),
            [=](benchmark::State& state) { moduleSet(state, which, elements); }));
        benchmark::internal::Benchmark* floor = Timed(benchmark::RegisterBenchmark(
            ("floor/" + name).c_str(),
            [=](benchmark::State& state) { floorSet(state, which, elements); }));
        if (wall) {
            module->UseRealTime();
            floor->UseRealTime();
        }
    }
}

void teardown() {
    gCase.reset();
    gModule.reset();
    services::CloseStore();
    gFolder.reset();
}

}  // namespace
}  // namespace bench
}  // namespace zirk

int main(int argc, char** argv) {
    return zirk::bench::Main(argc, argv, zirk::bench::registerAll, zirk::bench::teardown);
}
