// get of one user on the system backend, beside a bare loop of the quotactl
// calls that get makes: one Q_XGETQSTAT per volume (its quota flag), then per
// volume the user's Q_GETQUOTA and one per group of the user (the group
// limit). Runs inside the user-mode Linux guest (scripts/bench), whose system
// calls are slow, so only the ratio of the two counts; it is printed at the
// end. The volumes are those of the configuration in $ZIRK_BENCH_SYSTEM, the
// user $ZIRK_BENCH_USER (default alice).
//
//   bench_guest_get [--tiny] [--list-calls] [benchmark flags]
#include <grp.h>
#include <linux/dqblk_xfs.h>
#include <pwd.h>
#include <sys/quota.h>
#include <sys/types.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "bench/support.h"
#include "host/log_capture.h"
#include "services/store_control.h"

namespace zirk {
namespace bench {
namespace {

// Measures get through the module and a replay of the quotactl calls it stands on, then prints how
// many times slower get is. main() first has MakeCalls() work out the call list from the
// configuration, the user's groups and the mounted devices, and only then opens the system
// backend. Both benchmarks reach that state through gWorld. RatioReporter collects the fastest
// time of each while the usual table is printed, and main() divides the two at the end.
struct Call {
    int command;
    std::string device;
    int id;
};

struct World {
    std::string user;
    std::vector<Call> calls;
    Module module;
    std::string error;
};

// Points at a local of main(), which sets it before any benchmark is registered and outlives them
// all.
World* gWorld = nullptr;

// A variable that is set but empty counts as unset and gives the fallback.
std::string Env(const char* name, const char* fallback) {
    const char* value = getenv(name);
    return value && *value ? value : fallback;
}

// Mount point to source device, from /proc/self/mountinfo (paths without
// spaces, as the guest's are).
std::map<std::string, std::string> Sources() {
    std::map<std::string, std::string> sources;
    std::ifstream mountinfo("/proc/self/mountinfo");
    std::string line;
    while (std::getline(mountinfo, line)) {
        std::istringstream fields(line);
        std::string id, parent, numbers, root, point, field;
        fields >> id >> parent >> numbers >> root >> point;
        // The number of optional fields varies from line to line, so everything up to the lone
        // hyphen is skipped. In "36 35 98:0 / /volume1 rw shared:1 - xfs /dev/sdb rw" the point is
        // /volume1, the loop drops "rw" and "shared:1", and the source is /dev/sdb.
        while (fields >> field && field != "-") {
        }
        std::string type, source;
        fields >> type >> source;
        // When a point is listed twice, the later line wins.
        sources[point] = source;
    }
    return sources;
}

// Fills world->calls, or sets world->error and returns false. The list holds one state call per
// volume, then for each volume one call for the user and one per group: 16 volumes and 3 groups
// make 16 + 16 * (1 + 3) = 80 calls.
bool MakeCalls(World* world) {
    std::ifstream file(Env("ZIRK_BENCH_SYSTEM", ""));
    Json::Value config;
    Json::CharReaderBuilder builder;
    std::string errors;
    if (!file || !Json::parseFromStream(builder, file, &config, &errors)) {
        world->error = "$ZIRK_BENCH_SYSTEM names no readable configuration";
        return false;
    }
    passwd entry{};
    passwd* found = nullptr;
    std::vector<char> buffer(16384);
    // An unknown user is no error to getpwnam_r: it returns 0 and leaves found null, so both are
    // tested. The strings of the entry lie in buffer, but only the numeric ids are used below.
    if (getpwnam_r(world->user.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
        !found) {
        world->error = "no user " + world->user;
        return false;
    }
    std::vector<gid_t> groups(64);
    int count = static_cast<int>(groups.size());
    // Takes room for 64 groups and fails if the user has more. On success count becomes the number
    // found, the primary group included, and the list is cut to it.
    if (getgrouplist(world->user.c_str(), found->pw_gid, groups.data(), &count) < 0) {
        world->error = "too many groups";
        return false;
    }
    groups.resize(static_cast<size_t>(count));
    const std::map<std::string, std::string> sources = Sources();
    std::vector<std::string> devices;
    for (const Json::Value& volume : config["volumes"]) {
        // quotactl wants the device, not the mount point. The configured path must equal the mount
        // point exactly, so a trailing slash would not be found.
        auto source = sources.find(volume["path"].asString());
        if (source == sources.end()) {
            world->error = volume["path"].asString() + " is not mounted";
            return false;
        }
        devices.push_back(source->second);
    }
    for (const std::string& device : devices) {
        // This command ignores the id, hence the 0.
        world->calls.push_back({QCMD(Q_XGETQSTAT, USRQUOTA), device, 0});
    }
    for (const std::string& device : devices) {
        world->calls.push_back(
            {QCMD(Q_GETQUOTA, USRQUOTA), device, static_cast<int>(found->pw_uid)});
        for (gid_t gid : groups) {
            world->calls.push_back({QCMD(Q_GETQUOTA, GRPQUOTA), device, static_cast<int>(gid)});
        }
    }
    return true;
}

World* world(benchmark::State& state) {
    if (!gWorld->error.empty()) {
        Fail(state, gWorld->error);
        return nullptr;
    }
    return gWorld;
}

void BM_Get(benchmark::State& state) {
    World* w = world(state);
    if (!w) {
        return;
    }
    const host::MethodRow* row = w->module.row("get");
    // Built once, so that the loop times the handler and not the making of the request.
    Json::Value request(Json::objectValue);
    request["name"] = w->user;
    for (auto _ : state) {
        if (!w->module.CallHandler(*row, request)) {
            Fail(state, "get did not answer success");
            return;
        }
    }
}

void BM_BareQuotactl(benchmark::State& state) {
    World* w = world(state);
    if (!w) {
        return;
    }
    for (auto _ : state) {
        for (const Call& call : w->calls) {
            // The two commands fill different structures, so each needs its own buffer for the
            // kernel to write to.
            if (call.command == static_cast<int>(QCMD(Q_XGETQSTAT, USRQUOTA))) {
                fs_quota_stat stat{};
                benchmark::DoNotOptimize(quotactl(call.command, call.device.c_str(), call.id,
                                                  reinterpret_cast<caddr_t>(&stat)));
            } else {
                dqblk block{};
                benchmark::DoNotOptimize(quotactl(call.command, call.device.c_str(), call.id,
                                                  reinterpret_cast<caddr_t>(&block)));
            }
        }
    }
}

// Keeps the fastest repetition of each benchmark, for the ratio.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    // Plain text: the guest's console is a log, not a terminal.
    RatioReporter() : ConsoleReporter(OO_Tabular) {}
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            // Leaves out aggregates such as mean and median, failed runs and runs without
            // iterations, none of which is a repetition with a time of its own.
            if (run.run_type == Run::RT_Iteration && !run.error_occurred && run.iterations > 0) {
                const double perCall =
                    run.real_accumulated_time / static_cast<double>(run.iterations);
                // The function name lacks suffixes such as "/real_time", so main() can look it up
                // by the registered name. A new entry starts at 0, which stands for no figure yet.
                // Times are in seconds: 2.0 s over 1000 iterations gives 0.002, and a later 1.8 s
                // lowers it to 0.0018.
                double& best = fastest[run.run_name.function_name];
                best = best == 0 ? perCall : std::min(best, perCall);
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> fastest;
};

}  // namespace
}  // namespace bench
}  // namespace zirk

int main(int argc, char** argv) {
    using namespace zirk::bench;
    TakeTinyFlag(&argc, argv);
    // Looked for after the tiny flag is taken, and only in first place.
    const bool listCalls = argc > 1 && strcmp(argv[1], "--list-calls") == 0;
    zirk::host::SetLogForwarding(false, false);
    World made;
    gWorld = &made;
    made.user = Env("ZIRK_BENCH_USER", "alice");
    if (!MakeCalls(&made)) {
        fprintf(stderr, "bench_guest_get: %s\n", made.error.c_str());
        return 1;
    }
    // Prints the bare number and leaves before the backend is opened and before the benchmark
    // library could reject the flag as unknown.
    if (listCalls) {
        printf("%zu\n", made.calls.size());
        return 0;
    }
    std::string error;
    if (!zirk::services::OpenSystem(Env("ZIRK_BENCH_SYSTEM", ""), nullptr, &error)) {
        fprintf(stderr, "bench_guest_get: %s\n", error.c_str());
        return 1;
    }
    if (!made.module.ok()) {
        fprintf(stderr, "bench_guest_get: %s\n", made.module.error().c_str());
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    // Initialize takes out the flags it knows, so whatever is left is a mistake and stops the run.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    const double minTime = Tiny() ? 0.001 : 0.5;
    benchmark::RegisterBenchmark("guest/get", BM_Get)
        ->UseRealTime()
        ->MinTime(minTime)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("guest/bare_quotactl", BM_BareQuotactl)
        ->UseRealTime()
        ->MinTime(minTime)
        ->Unit(benchmark::kMicrosecond);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    zirk::services::CloseStore();
    // A benchmark that failed or was filtered out has no entry, and the lookup then yields 0. The
    // check below turns that into an error exit instead of a division by zero.
    const double get = reporter.fastest["guest/get"];
    const double bare = reporter.fastest["guest/bare_quotactl"];
    if (get <= 0 || bare <= 0) {
        fprintf(stderr, "bench_guest_get: no figure for get or the bare loop\n");
        return 1;
    }
    // With get at 120 us and the bare loop at 100 us the ratio is 1.20. The target is only
    // printed: a higher ratio still exits with 0.
    printf(
        "get of %s over %zu quotactl calls: %.1f us, bare loop %.1f us, ratio %.2f (target <= "
        "1.3)\n",
        made.user.c_str(), made.calls.size(), get * 1e6, bare * 1e6, get / bare);
    return 0;
}
