// What the benchmark programs share: the generated scenarios, the module
// loaded into a dispatcher, the trace of one call and its replay, and the
// small size that CI runs them at.
#pragma once

#include <benchmark/benchmark.h>
#include <json/json.h>

#include <list>
#include <string>
#include <vector>

#include "host/dispatcher.h"

namespace zirk {
namespace bench {

// Set by --tiny (removed from argv) or ZIRK_BENCH_TINY=1: every size shrinks
// so that a run only shows that the program works.
bool Tiny();
void TakeTinyFlag(int* argc, char** argv);
// The size to use: full, or tiny in a tiny run.
int Size(int full, int tiny);

// The usual main: flags, the program's registrations, the run, and the
// program's teardown, which must release every store and thread it made.
int Main(int argc, char** argv, void (*registerAll)(), void (*teardown)());
// Skips the benchmark with the message and makes the program exit with 1,
// so that CI sees a benchmark that could not measure what it should.
void Fail(benchmark::State& state, const std::string& message);

// A user with quotas and usage on every volume and shared folder, a group
// with quotas, and kTeams more groups for inspect. kVolumes ordinary volumes
// and one per-share volume with `shares` shared folders.
constexpr int kVolumes = 16;
constexpr int kTeams = 8;
extern const char kUser[];
extern const char kGroup[];
extern const char kPerShareVolume[];
std::string ShareName(int index);
std::string VolumePath(int index);  // 1-based, the per-share volume is kVolumes + 1
Json::Value QuotaScenario(int shares, int volumes = kVolumes);
// {"groups": [the kTeams team names], "support_share_quota": true}
Json::Value InspectParams();
// {"name": kUser, "support_share_quota": true}
Json::Value GetParams();

// Opens the process's store at path (":memory:" for memory) and loads the
// scenario. False with a message.
bool OpenScenarioStore(const std::string& path, const Json::Value& scenario, std::string* error);

// A folder under $TMPDIR (or /tmp), removed with everything in it.
class TempFolder {
  public:
    TempFolder();
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    bool ok() const { return !path_.empty(); }
    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

// The module ZIRK.Core.Quota loaded into a dispatcher.
class Module {
  public:
    Module();
    bool ok() const { return row("get") != nullptr; }
    const std::string& error() const { return error_; }
    const host::Dispatcher& dispatcher() const { return dispatcher_; }
    const host::MethodRow* row(const std::string& method) const;

    // The handler alone, with the host's request and response, as the
    // dispatcher calls it. Returns whether it answered success.
    bool CallHandler(const host::MethodRow& row, const Json::Value& params) const;
    // The services calls of one call, in order, with their arguments and
    // results.
    Json::Value Trace(const std::string& method, const Json::Value& params) const;

  private:
    host::Dispatcher dispatcher_;
    std::string error_;
};

// The services calls of a trace made again, in the same order with the same
// arguments, without the module and without building any JSON. Records that
// the calls hand out are kept in slots, as the module keeps them, so that a
// later call gets the record the module passed.
class Replay {
  public:
    // False, with a message, for a trace that cannot be replayed.
    bool Compile(const Json::Value& calls, std::string* error);
    size_t Calls() const { return steps_.size(); }
    // Makes the calls once.
    void Run() const { run(nullptr); }
    // Makes the calls once and compares every result with the trace's.
    bool RunAndCheck(std::string* error) const;

    struct Text {
        std::string value;
        bool null = true;
        const char* get() const { return null ? nullptr : value.c_str(); }
    };
    struct Step;

  private:
    bool run(std::string* mismatch) const;

    std::vector<Step> steps_;
};

struct Replay::Step {
    int op = 0;
    long long n[3] = {0, 0, 0};
    double real = 0;
    Text text[5];
    std::list<unsigned int> gids;
    bool listForm = false;    // ZIRKQuotaGrpQuotaGet with a group id list
    bool wantsLimit = false;  // ZIRKQuotaUsrQuotaGet with a group limit
    bool shareTarget = false;
    int slot = -1;  // share slot, or volume position for a volume target
    // The result the trace shows: an int, a pointer's presence or nothing.
    bool checkInt = false;
    bool checkPointer = false;
    long long expected = 0;
};

// Time per iteration in the unit the table uses.
constexpr benchmark::TimeUnit kUnit = benchmark::kMicrosecond;

// A timed benchmark: in kUnit, and over repetitions also at its minimum, the
// least disturbed run on a shared machine, which the table goes by.
benchmark::internal::Benchmark* Timed(benchmark::internal::Benchmark* benchmark);

}  // namespace bench
}  // namespace zirk
