// Reads the JSON results of the benchmark programs (--benchmark_out) and
// prints the table of ratios against their targets, as Markdown.
//
//   zirk-bench-report [--about TEXT]... RESULTS.json...
//
// A repeated benchmark is taken at its fastest repetition (its "min"
// statistic; else its median): on a shared machine the least disturbed run.
// Single-threaded figures are CPU time per call; figures of several client
// threads are wall time per request over all threads (one over the requests
// per second).
#include <json/json.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

// The run kept for one benchmark name, with the rank that won it the place. Rank 0 marks an entry
// nothing has filled yet, so a usable run of any rank replaces it.
struct Result {
    Json::Value run;
    int rank = 0;  // a plain run 1, a median 2, a minimum 3
};

// Keyed by run_name, which Google Benchmark gives alike to the repetitions of a benchmark and to
// their aggregates, so they all compete for one entry. The key includes arguments and suffixes, as
// in "http/get/real_time/threads:4".
std::map<std::string, Result> gResults;
// Taken from the first file that has a context. The report's heading and the CPU count in a row
// title come from it, even when the results come from several files.
Json::Value gContext;

// Merges one file into gResults, so the two sides of a ratio may come from different files. A JSON
// object without benchmarks still returns true and adds nothing; main notices that by the empty
// map.
bool load(const std::string& path) {
    std::ifstream file(path);
    Json::Value root;
    Json::CharReaderBuilder builder;
    std::string errors;
    if (!file || !Json::parseFromStream(builder, file, &root, &errors)) {
        fprintf(stderr, "zirk-bench-report: %s: %s\n", path.c_str(),
                file ? errors.c_str() : "cannot be read");
        return false;
    }
    if (gContext.isNull()) {
        gContext = root["context"];
    }
    for (const Json::Value& run : root["benchmarks"]) {
        const std::string name = run["run_name"].asString();
        int rank = 1;
        // Aggregates other than the minimum and the median, such as the mean or the standard
        // deviation, get rank 0 and are dropped below.
        if (run["run_type"].asString() == "aggregate") {
            const std::string statistic = run["aggregate_name"].asString();
            rank = statistic == "min" ? 3 : statistic == "median" ? 2 : 0;
        }
        // The order of the tests matters: gResults[name] creates an entry, so it must come last,
        // or a failed run would leave an empty one that figure() takes for a result. With the
        // strict comparison the first of several equal ranks stays, also across files: plain runs
        // of 5, 4 and 6 keep the 5 until a median or minimum arrives.
        if (rank > 0 && !run["error_occurred"].asBool() && rank > gResults[name].rank) {
            gResults[name] = Result{run, rank};
        }
    }
    return true;
}

// Brings the library's time units to one scale, so that ratios may mix benchmarks of different
// units: 1500 ns become 1.5 and 2.5 ms become 2500. Any other unit, "us" included, passes
// unchanged.
double toMicroseconds(double value, const std::string& unit) {
    if (unit == "ns") {
        return value / 1000.0;
    }
    if (unit == "ms") {
        return value * 1000.0;
    }
    if (unit == "s") {
        return value * 1e6;
    }
    return value;
}

// The figure of a benchmark, NaN when it did not run. For a time: µs per
// call, or per request over all threads.
double figure(const std::string& name, const char* counter = nullptr) {
    // Looked up with find, as operator[] would add an empty entry for a benchmark that did not
    // run.
    auto found = gResults.find(name);
    if (found == gResults.end()) {
        return NAN;
    }
    const Json::Value& run = found->second.run;
    // A counter is returned as stored, without unit conversion. A run that lacks it counts as not
    // measured, not as zero.
    if (counter != nullptr) {
        return run.isMember(counter) ? run[counter].asDouble() : NAN;
    }
    // Over several threads the wall time per iteration is per request of
    // all threads together.
    const bool wall = name.find("/real_time") != std::string::npos;
    return toMicroseconds(run[wall ? "real_time" : "cpu_time"].asDouble(),
                          run["time_unit"].asString());
}

// The label a benchmark set for itself, used inside row titles. It comes from the same run that
// figure() reads.
std::string label(const std::string& name) {
    auto found = gResults.find(name);
    return found == gResults.end() ? "" : found->second.run["label"].asString();
}

// The format must take exactly one double. NaN is caught first, so that a missing figure does not
// reach the table as printf's own spelling of it.
std::string number(double value, const char* format) {
    if (std::isnan(value)) {
        return "n/a";
    }
    char text[64];
    snprintf(text, sizeof text, format, value);
    return text;
}

// Picks unit and precision by size: 42.34 gives "42.3 µs", 150.4 gives "150 µs" and 12345 gives
// "12.3 ms". This only shapes the text; ratios are computed from the unrounded values.
std::string time(double microseconds) {
    if (std::isnan(microseconds)) {
        return "n/a";
    }
    if (microseconds >= 10000) {
        return number(microseconds / 1000, "%.1f ms");
    }
    return number(microseconds, microseconds >= 100 ? "%.0f µs" : "%.1f µs");
}

// Zero and negative sizes read as not measured too. 1572864 gives "1.50 MiB".
std::string bytes(double value) {
    return std::isnan(value) || value <= 0 ? "n/a" : number(value / 1048576, "%.2f MiB");
}

int gMissed = 0;
int gMissing = 0;

// One line: what was measured, against what, the ratio and its target
// (none: the line explains another).
void row(const std::string& what, const std::string& measured, const std::string& base,
         double ratio, double target) {
    std::string verdict = "info";
    // A target of 0 makes the line informative: it changes neither counter, even when its ratio is
    // NaN.
    if (target > 0) {
        // NaN has to be tested before the comparison, since NaN <= target is false and would count
        // as a miss. The comparison uses the full ratio, so 1.304 against 1.3 is a miss although
        // the table prints 1.30.
        if (std::isnan(ratio)) {
            verdict = "**not measured**";
            ++gMissing;
        } else if (ratio <= target) {
            verdict = "pass";
        } else {
            verdict = "**miss**";
            ++gMissed;
        }
    }
    // The temporary strings behind the c_str() calls live until the printf statement ends, so the
    // pointers hold for the whole call.
    printf("| %s | %s | %s | %s | %s | %s |\n", what.c_str(), measured.c_str(), base.c_str(),
           number(ratio, "%.2f").c_str(), target > 0 ? ("≤ " + number(target, "%g")).c_str() : "",
           verdict.c_str());
}

// Here call and base are benchmark names, not texts as in row(). If either did not run, its NaN
// carries through the division and row() sees a NaN ratio, so no check is needed here.
void timeRow(const std::string& what, const std::string& call, const std::string& base,
             double target) {
    const double a = figure(call);
    const double b = figure(base);
    row(what, time(a), time(b), a / b, target);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> about;
    bool loaded = true;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // An --about that ends the command line has no text to take, so it is treated as the name
        // of a results file.
        if (arg == "--about" && i + 1 < argc) {
            about.push_back(argv[++i]);
        } else {
            // load() stands on the left so that it runs even after an earlier failure, and each
            // unreadable file gets its own message.
            loaded = load(arg) && loaded;
        }
    }
    if (!loaded || gResults.empty()) {
        fprintf(stderr, "usage: zirk-bench-report [--about TEXT]... RESULTS.json...\n");
        return 2;
    }

    std::string loads;
    // At most three load averages are printed. A context without the list has size 0 here and
    // skips the loop.
    for (Json::ArrayIndex i = 0; i < gContext["load_avg"].size() && i < 3; ++i) {
        loads += (i ? " " : "") + number(gContext["load_avg"][i].asDouble(), "%.1f");
    }
    printf("Run of %s on %s: %d CPUs at %.0f MHz, load average %s.\n",
           gContext["date"].asString().c_str(), gContext["host_name"].asString().c_str(),
           gContext["num_cpus"].asInt(), gContext["mhz_per_cpu"].asDouble(), loads.c_str());
    for (const std::string& line : about) {
        printf("%s\n", line.c_str());
    }
    printf("\n| figure | measured | floor or base | ratio | target | |\n");
    printf("|---|---|---|---|---|---|\n");

    timeRow("get, user, 1,000 shared folders: module / floor", "module/get/1000", "floor/get/1000",
            1.3);
    timeRow("get, user, 10,000 shared folders: module / floor", "module/get/10000",
            "floor/get/10000", 1.3);
    timeRow("inspect, 8 groups, 10,000 shared folders: module / floor", "module/inspect/10000",
            "floor/inspect/10000", 1.3);
    // Both sides are the module itself. Ten times the folders at a strictly linear cost gives a
    // ratio of 10, so 11 allows a tenth more than that.
    timeRow("get scaling: 10,000 / 1,000 shared folders", "module/get/10000", "module/get/1000",
            11);
    timeRow("floor scaling: 10,000 / 1,000 shared folders", "floor/get/10000", "floor/get/1000", 0);
    timeRow("get, 10,000: the response's text of the answer / floor", "answer-text/get/10000",
            "floor/get/10000", 0);
    // Subtracts the time of the answer's text from the module's before comparing with the floor:
    // 50 µs for the module, 12 for the text and 30 for the floor give 38 / 30, about 1.27. If one
    // of the three is missing, the ratio is NaN.
    for (const char* n : {"1000", "10000"}) {
        const double module = figure(std::string("module/get/") + n);
        const double text = figure(std::string("answer-text/get/") + n);
        const double floor = figure(std::string("floor/get/") + n);
        row(std::string("get, ") + (std::string(n) == "1000" ? "1,000" : "10,000") +
                ": module without the response's text / floor",
            time(module - text), time(floor), (module - text) / floor, 0);
    }
    timeRow("get, 10,000: through the dispatcher / module", "dispatcher/get/10000",
            "module/get/10000", 0);

    const std::string memoryStore = label("module/set-memory/1000");
    const std::string fileStore = label("module/set-file/1000/real_time");
    timeRow("set, 1,000 elements all changed, memory store (" + memoryStore + "): module / floor",
            "module/set-memory/1000", "floor/set-memory/1000", 1.5);
    timeRow("set, 1,000 elements all changed, file store (" + fileStore +
                "), wall time: module / floor",
            "module/set-file/1000/real_time", "floor/set-file/1000/real_time", 1.5);
    timeRow("set, 10,000 elements all changed, file store, one commit, wall time: module / floor",
            "module/set-file/10000/real_time", "floor/set-file/10000/real_time", 1.5);
    {
        // "Well under a second": half of one.
        const double big = figure("module/set-file/29900/real_time");
        // Figures are in microseconds, so dividing by 1e6 gives the ratio to one second: 450000 µs
        // print as "450.0 ms" with ratio 0.45 and pass.
        row("set, 29,900 elements (a 1 MiB request), file store, one commit, wall time / 1 s",
            time(big), "1 s", big / 1e6, 0.5);
        timeRow("the same: module / floor", "module/set-file/29900/real_time",
                "floor/set-file/29900/real_time", 0);
    }

    const std::string http = "http/get/real_time/threads:4";
    const std::string constant = "http-constant/get/real_time/threads:4";
    const std::string delayed = "http-constant-delayed/get/real_time/threads:4";
    const std::string inProcess = "in-process/get/real_time/threads:4";
    {
        const double t = figure(http);
        const double a = figure(constant);
        const double aDelayed = figure(delayed);
        const double b = figure(inProcess);
        // The base is a sum of two separate benchmarks, so the ratio shows what the full path
        // costs beyond its parts: 60 µs against 30 + 25 gives 1.09 and passes.
        row("small get over HTTP, 4 client threads, keep-alive: t(http) / (t(a) + t(b)), "
            "(a) constant answer with the host's transport settings (TCP_NODELAY)",
            time(t), time(a) + " + " + time(b), t / (a + b), 1.2);
        row("(a) without TCP_NODELAY: the client's delayed acknowledgement / with it",
            time(aDelayed), time(a), aDelayed / a, 0);
        timeRow("the host's transport answering the same bytes at once / (a)",
                "http-transport/get/real_time/threads:4", constant, 0);
        timeRow("the API route in process, parameters and envelope included / (b)",
                "in-process-route/get/real_time/threads:4", inProcess, 0);
        const double alone = figure("http/get/real_time/threads:1");
        const double aAlone = figure("http-constant/get/real_time/threads:1");
        const double bAlone = figure("in-process/get/real_time/threads:1");
        // The same formula with the one-thread figures of all three benchmarks; mixing thread
        // counts would compare latency with throughput.
        row("the same for one client alone, as latencies", time(alone),
            time(aAlone) + " + " + time(bAlone), alone / (aAlone + bAlone), 0);
    }
    // Four threads that scale perfectly take a quarter of the time per request, a ratio of 0.25.
    // The target of 0.4 asks for at least 2.5 times the throughput of one thread.
    timeRow("small get in process, time per request: 4 threads together / 1 thread (" +
                std::to_string(gContext["num_cpus"].asInt()) + " CPUs)",
            inProcess, "in-process/get/real_time/threads:1", 0.4);

    {
        // These rows read counters instead of times. The floor's run supplies three of them: its
        // peak, the size of the answer and the size of its tree.
        const std::string floor = "memory/floor/get/10000/iterations:1";
        const double floorPeak = figure(floor, "peak_bytes");
        const double answer = figure(floor, "answer_bytes");
        const double tree = figure(floor, "tree_bytes");
        const struct {
            const char* what;
            const char* name;
            double target;
        } paths[] = {
            {"peak memory growth of get, 10,000, over HTTP / floor",
             "memory/http/get/10000/iterations:1", 1.3},
            {"the same through the dispatcher, serialized once / floor",
             "memory/dispatcher/get/10000/iterations:1", 0},
            {"the same, the handler and its response alone / floor",
             "memory/handler/get/10000/iterations:1", 0},
        };
        // Each path is divided by the same floor peak. Only the first has a target; the other two
        // show where its memory goes.
        for (const auto& path : paths) {
            const double peak = figure(path.name, "peak_bytes");
            row(path.what, bytes(peak), bytes(floorPeak), peak / floorPeak, path.target);
        }
        row("the answer: serialized size / floor's tree", bytes(answer), bytes(tree), answer / tree,
            0);
    }

    {
        // The goal is a time of its own: about a second for the whole report.
        const double t = figure("report/by-percent/2000/real_time");
        row("report of 2,000 users x 17 targets, sorted by percent, file store, wall time / 1 s",
            time(t), "1 s", t / 1e6, 1.0);
    }
    timeRow("report, 2,000 users: sorted by percent / its 2,000 gets alone",
            "report/by-percent/2000/real_time", "floor/report/2000/real_time", 0);

    timeRow("stand-in: ZIRKShareGet / bare statement", "services/share-get", "bare/share-get", 2);
    timeRow("stand-in: user quota read on a shared folder / bare statement",
            "services/user-quota-read", "bare/user-quota-read", 2);
    timeRow("stand-in: user quota read / its own three statements, bare",
            "services/user-quota-read", "bare-three/user-quota-read", 0);

    printf("\n%d target%s missed%s.\n", gMissed, gMissed == 1 ? "" : "s",
           gMissing ? (", " + std::to_string(gMissing) + " not measured").c_str() : "");
    // The exit status tells whether all targets could be judged, not whether they were met: missed
    // targets alone still give 0, and a missing figure gives 1. Bad input has returned 2 before
    // this.
    return gMissing ? 1 : 0;
}
