// The report of every account (/host/report, `zirk-webapi report`): 2,000
// users on 16 volumes and one shared folder, 17 targets each, on a store
// file, beside its floor: the same 2,000 gets through the dispatcher with
// nothing made of their answers.
#include <memory>
#include <string>

#include "bench/support.h"
#include "host/program/account_report.h"
#include "host/program/store_listing.h"
#include "services/store_control.h"

namespace zirk {
namespace bench {
namespace {

// Times program::BuildReport in two sort orders against a plain loop of Quota get calls for the
// same accounts. The benchmarks share one loaded module and one store in a temporary folder, which
// ready() builds on first use and later calls reuse. They call ready() before their timed loops,
// so loading is not measured. Both sides count accounts as items, which makes their rates
// comparable.
std::unique_ptr<Module> gModule;
std::unique_ptr<TempFolder> gFolder;
int gUsers = 0;

// Every user on every target, a few hundred of them at or over 90% of the
// limit that binds, some bound by a group limit below their own quota.
Json::Value manyUsers(int users) {
    Json::Value scenario = QuotaScenario(1);
    Json::Value& list = scenario["users"];
    Json::Value& quotas = scenario["user_quotas"];
    // Starts at 1 because the scenario brings one user of its own: for 2000 users the loop adds
    // 1999, and report() then expects 2000 accounts.
    for (int i = 1; i < users; ++i) {
        Json::Value user(Json::objectValue);
        user["name"] = "user" + std::to_string(i);
        user["uid"] = 5000 + i;
        user["groups"].append(kGroup);
        list.append(user);
        // The target after the last volume is the shared folder, so with 16 volumes target 17
        // takes the share branch.
        for (int target = 1; target <= kVolumes + 1; ++target) {
            Json::Value quota(Json::objectValue);
            quota["user"] = user["name"];
            if (target <= kVolumes) {
                quota["volume"] = VolumePath(target);
            } else {
                quota["share"] = ShareName(1);
            }
            const Json::UInt64 limit = 1024 * static_cast<Json::UInt64>(1 + (i + target) % 8);
            quota["quota"] = limit;
            // The limit is in MB, the usage in bytes. Multiplying before dividing keeps the
            // fraction: user 1 on target 1 has a limit of 3072 MB and a remainder of 8, so it uses
            // 8/95, about 8%. Remainders of 86 to 99 come out above 90%, and from 96 on the usage
            // exceeds the limit.
            quota["usage"] =
                limit * 1048576 * static_cast<Json::UInt64>((i * 7 + target) % 100) / 95;
            quotas.append(quota);
        }
    }
    return scenario;
}

bool ready(benchmark::State& state) {
    const int users = Size(2000, 20);
    if (gModule && gUsers == users) {
        return true;
    }
    gModule.reset(new Module);
    if (!gModule->ok()) {
        Fail(state, "the module does not load: " + gModule->error());
        return false;
    }
    gFolder.reset(new TempFolder);
    std::string error;
    if (!gFolder->ok() ||
        !OpenScenarioStore(gFolder->path() + "/store.db", manyUsers(users), &error)) {
        Fail(state, "the scenario does not load: " + error);
        return false;
    }
    // Set last, so that a load that failed part way does not pass for a ready one and the next
    // benchmark tries again.
    gUsers = users;
    return true;
}

void report(benchmark::State& state, program::ReportSort sort) {
    if (!ready(state)) {
        return;
    }
    program::ReportQuery query;
    query.sort = sort;
    query.pageSize = 100;
    size_t rows = 0;
    for (auto _ : state) {
        const program::Report made = program::BuildReport(gModule->dispatcher(), query);
        // A report that left accounts out would look faster than it is, so it ends the run as an
        // error.
        if (made.totals.accounts != static_cast<size_t>(gUsers) || !made.totals.failed.empty()) {
            Fail(state, "the report did not read every account");
            break;
        }
        rows = made.totals.rows;
        benchmark::DoNotOptimize(made.rows.data());
    }
    state.counters["rows"] = static_cast<double>(rows);
    state.SetItemsProcessed(state.iterations() * gUsers);
}

void getsAlone(benchmark::State& state) {
    if (!ready(state)) {
        return;
    }
    Json::Value params(Json::objectValue);
    params["support_share_quota"] = true;
    for (auto _ : state) {
        // The accounts are listed anew in each pass, so the listing is part of the floor too.
        for (const std::string& name : program::ListAccounts().users) {
            params["name"] = name;
            services::RequestScope scope(false);
            benchmark::DoNotOptimize(
                gModule->dispatcher().Dispatch("ZIRK.Core.Quota", 1, "get", params));
        }
    }
    state.SetItemsProcessed(state.iterations() * gUsers);
}

void registerAll() {
    // Must match the size used in ready(), or the names would state a count that was not loaded.
    const std::string users = std::to_string(Size(2000, 20));
    Timed(benchmark::RegisterBenchmark(
              ("report/by-percent/" + users).c_str(),
              [](benchmark::State& state) { report(state, program::ReportSort::kPercent); }))
        ->UseRealTime();
    Timed(benchmark::RegisterBenchmark(
              ("report/by-account/" + users).c_str(),
              [](benchmark::State& state) { report(state, program::ReportSort::kAccount); }))
        ->UseRealTime();
    Timed(benchmark::RegisterBenchmark(("floor/report/" + users).c_str(), getsAlone))
        ->UseRealTime();
}

// The store is closed before the folder that holds its file is given up.
void teardown() {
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
