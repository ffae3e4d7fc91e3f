// Every failure point of a set of requests that together reach every logging
// statement of the module. Each request runs once per services call it
// makes, with that call failing in the way it fails, alone or together with
// every later call. Whatever fails, the request is answered exactly once,
// with success or one of the module's codes; every record goes back; and for
// set the change log and the stored quotas agree.
#include <gtest/gtest.h>
#include <json/json.h>
#include <syslog.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "host/traced_call.h"
#include "include/quota.h"
#include "services/store_control.h"
#include "tests/harness/module_test.h"

namespace zirk {
namespace testing {
namespace {

// Replays fixed requests under injected failures and judges each run by its trace of services
// calls, its log, its change-log events and its stored quotas. A run without faults gives the call
// list; the test picks call numbers from it, CallFaults describes their failure, and RunOnce
// reloads the same starting state before applying them. Check and its helpers collect breaches in
// violations_ instead of stopping, and reached_ gathers logging lines across the runs, so both are
// judged at the end. Call numbers start at 1, while the JSON arrays holding the calls start at 0.
const unsigned int kUserEvent = kUserQuotaChangeEvent;
const unsigned int kGroupEvent = kGroupQuotaChangeEvent;

// The method and the parameters must agree: RunOnce reads the stored quotas back when the method
// is "set", while Check compares them when the parameters hold user_quota or group_quota. A
// request with one and not the other would be compared with an empty state, or not at all.
struct Request {
    const char* label;
    const char* method;
    const char* params;
};

// Ordinary, unmounted and per-share volumes (sweep_base.json), for a user
// and a group, and the blank records of an empty name.
const Request kRequests[] = {
    {"user get", "get", R"({"name": "alice", "support_share_quota": true})"},
    {"blank user get", "get", R"({"name": "", "support_share_quota": true})"},
    {"group get", "get",
     R"({"name": "staff", "subject_type": "group", "support_share_quota": true})"},
    {"blank group get", "get",
     R"({"name": "", "subject_type": "group", "support_share_quota": true})"},
    {"selected get", "get", R"({"name": "bob", "volumes": ["/volume1", "/volume2", "/volume3"]})"},
    {"user set", "set", R"({"name": "alice", "user_quota": [
        {"volume": "/volume1", "quota": 2048}, {"share": "photo", "quota": 3072},
        {"volume": "/volume5", "quota": 1}, {"share": "nope", "quota": 1},
        {"share": "docs", "quota": 1048576}, {"volume": "/volume9", "quota": 5},
        {"share": "photo", "quota": 3072}, {"volume": "/volume1", "quota": 0}]})"},
    {"group set", "set", R"({"name": "staff", "group_quota": [
        {"share": "photo", "quota": 0}, {"volume": "/volume1", "quota": 20480},
        {"share": "docs", "quota": 1536}, {"volume": "/volume3", "quota": 1},
        {"share": "nope", "quota": 1}, {"volume": "/volume1", "quota": 20480}]})"},
    {"inspect", "inspect",
     R"({"groups": ["staff", "dev", "nogroup", 7], "support_share_quota": true})"},
};

// What cannot fail: these return nothing, so their caller has no failure to
// see; a fault on a release would only make the services keep the record.
const std::set<std::string> kVoidOps = {
    "ZIRKUserFree",         "ZIRKGroupFree",   "ZIRKMountVolInfoFree", "ZIRKShareFree",
    "TALIXSzListRemoveAll", "TALIXSzListFree", "TALIXErrSetEx",
};
// These names are matched against the "op" of a traced call. A function in none of the sets is
// still failed, but only by kFails.
const std::set<std::string> kLookups = {"ZIRKUserGet", "ZIRKGroupGet", "ZIRKShareGet"};
// CheckElementFails also takes a read as the start of the next element of a set request, so the
// set serves for more than choosing how a call fails.
const std::set<std::string> kQuotaReads = {"ZIRKQuotaUsrQuotaGet", "ZIRKQuotaGrpQuotaGet"};
const std::set<std::string> kQuotaWrites = {"ZIRKQuotaUsrQuotaSet", "ZIRKQuotaGrpQuotaSet"};

// How one call fails. A pointer result comes back null and a text empty
// under any of them.
struct Way {
    // Goes into the text of a violation, after the call's number and op, so that a breach can be
    // traced to one run.
    const char* label;
    int result;
    const char* effect;
    // Whether the fault also carries an error code. When false, CallFaults leaves the "error"
    // member out altogether.
    bool withError;
};
// The one way used for runs in which every later call fails too, and the only one with a negative
// result, which the test asks for before it calls CheckElementFails.
const Way kFails = {"fails", -1, "fail", true};
// A lookup that reports success and leaves the slot null.
const Way kNoRecord = {"finds no record", 0, "no_record", false};
// A quota read that only 0 makes a success.
const Way kReturnsOne = {"returns 1", 1, "fail", true};

// The ways a call is failed alone, one run for each. An empty result makes the test skip the call
// entirely, including the run in which all later calls fail with it. A lookup therefore accounts
// for three failure points: two alone and one together with its followers.
std::vector<Way> WaysOf(const std::string& op) {
    if (kVoidOps.count(op)) {
        return {};
    }
    if (kLookups.count(op)) {
        return {kFails, kNoRecord};
    }
    if (kQuotaReads.count(op)) {
        return {kFails, kReturnsOne};
    }
    return {kFails};
}

// Builds an array with a single fault that covers all the given calls. Ordinals {2, 3} with kFails
// give one object with "call" [2, 3], "result" -1, "effect" "fail" and "error" kErrStore; with
// kNoRecord the result is 0 and there is no "error".
Json::Value CallFaults(const std::vector<long long>& ordinals, const Way& way) {
    Json::Value fault(Json::objectValue);
    fault["call"] = Json::Value(Json::arrayValue);
    for (long long ordinal : ordinals) {
        // The cast picks one constructor of Json::Value: where Json::Int64 is not long long
        // itself, a plain long long would fit several equally well and not compile.
        fault["call"].append(Json::Int64(ordinal));
    }
    fault["result"] = way.result;
    fault["effect"] = way.effect;
    if (way.withError) {
        fault["error"] = services::kErrStore;
    }
    Json::Value faults(Json::arrayValue);
    faults.append(fault);
    return faults;
}

// Gives an empty text for an ordinal outside the run. That text is in none of the op sets, so a
// call number beyond the known list counts as one that may be failed; the search for a settled run
// relies on this.
std::string OpAt(const Json::Value& calls, long long ordinal) {
    if (ordinal < 1 || ordinal > static_cast<long long>(calls.size())) {
        return std::string();
    }
    return calls[static_cast<Json::ArrayIndex>(ordinal - 1)]["op"].asString();
}

// The lines of the logging statements of src/quota.cpp: the line that
// carries __LINE__, which is the one a log line names.
std::map<int, std::string> LoggingStatements() {
    // If the source cannot be opened, the text stays empty and so does the map, and the test stops
    // at its first assertion rather than passing with nothing to reach.
    std::ifstream in(ZIRK_SOURCE_DIR "/src/quota.cpp");
    std::stringstream buffer;
    buffer << in.rdbuf();
    const std::string source = buffer.str();
    std::map<int, std::string> statements;
    // The whitespace classes also match line breaks, so a call whose __LINE__ stands on the line
    // below its opening parenthesis is found as well.
    const std::regex call("\\b(logPlain|logWithError)\\s*\\(\\s*__LINE__");
    for (auto it = std::sregex_iterator(source.begin(), source.end(), call);
         it != std::sregex_iterator(); ++it) {
        const size_t at = static_cast<size_t>(it->position(0)) + it->str(0).find("__LINE__");
        const int line = 1 + static_cast<int>(std::count(
                                 source.begin(), source.begin() + static_cast<long>(at), '\n'));
        statements[line] = QuotaStatement(line);
    }
    return statements;
}

// "share:NAME" stays; a mount path becomes "volume:PATH".
std::string TargetKey(const std::string& rendered) {
    // "/volume1" becomes "volume:/volume1", the same form that QuotaMap and CheckChanges build
    // from the JSON, so that targets from the trace, the request and the stored state compare as
    // plain strings.
    return rendered.compare(0, 6, "share:") == 0 ? rendered : "volume:" + rendered;
}

// Every stored quota, by "user:NAME@TARGET" or "group:NAME@TARGET"; no limit
// is the same as no entry.
std::map<std::string, uint64_t> QuotaMap(const Json::Value& stored) {
    // An entry for user alice on share photo with quota 3072 becomes "user:alice@share:photo"
    // mapped to 3072. Maps of this form compare with ==, which covers every account and not just
    // the one a request names.
    std::map<std::string, uint64_t> quotas;
    for (const char* kind : {"user", "group"}) {
        for (const Json::Value& entry : stored[std::string(kind) + "_quotas"]) {
            const std::string target = entry.isMember("share")
                                           ? "share:" + entry["share"].asString()
                                           : "volume:" + entry["volume"].asString();
            const uint64_t quota = entry["quota"].asUInt64();
            // Dropping zeros here matches CheckChanges, which erases the key on a write of 0.
            // Keeping them would make a cleared quota differ from one that was never set.
            if (quota != 0) {
                quotas[std::string(kind) + ":" + entry[kind].asString() + "@" + target] = quota;
            }
        }
    }
    return quotas;
}

// A missing key reads as 0, which is how QuotaMap represents a target without a limit.
uint64_t Lookup(const std::map<std::string, uint64_t>& quotas, const std::string& key) {
    auto it = quotas.find(key);
    return it == quotas.end() ? 0 : it->second;
}

class FaultSweep : public ModuleTest {
  protected:
    void SetUp() override {
        ModuleTest::SetUp();
        LoadScenarioFile("sweep_base.json");
        // A snapshot of the loaded state that later runs start from. Its "faults" member is
        // removed so that the faults of a run are just those passed to RunOnce.
        scenario_ = Stored();
        scenario_.removeMember("faults");
        statements_ = LoggingStatements();
    }

    struct Run {
        host::CallOutcome outcome;
        Json::Value stored;
        int outstanding = 0;  // records the call left with the services
    };

    // Starts every run from scenario_, so nothing that an earlier run stored can reach this one
    // and call numbers stay comparable between runs. An empty array of faults gives the baseline.
    Run RunOnce(const Request& request, const Json::Value& params, const Json::Value& faults) {
        LoadScenario(scenario_);
        SetFaults(faults);
        Run run;
        // Taken before the call and subtracted afterwards, so a record leaked by an earlier run is
        // not charged to this one as well.
        const int outstanding = services::OutstandingRecords();
        run.outcome =
            host::TracedCall(Module(), "ZIRK.Core.Quota", 1, request.method, params, true);
        run.outstanding = services::OutstandingRecords() - outstanding;
        // Cleared before the stored state is read, since that reading belongs to the test and not
        // to the request under fault.
        services::ClearFaults();
        if (std::string(request.method) == "set") {
            run.stored = Stored();
        }
        return run;
    }

    // Collects the breach and lets the sweep go on, so one run can report several and later
    // failure points are still tried.
    void Violation(const std::string& where, const std::string& what) {
        violations_.push_back(where + ": " + what);
    }

    // What every run must keep, whatever failed. faulted: the ordinals of
    // the calls made to fail.
    void Check(const std::string& where, const Json::Value& params, const Run& run,
               const std::set<long long>& faulted) {
        const host::CallOutcome& outcome = run.outcome;
        const Json::Value& envelope = outcome.envelope;
        if (outcome.contractBroken) {
            Violation(where, "answered twice or not at all: " + Compact(envelope));
        }
        // Stays 0 for a successful answer, and also when there is no usable answer, which has been
        // reported by then.
        int code = 0;
        if (!envelope["success"].isBool()) {
            Violation(where, "no answer: " + Compact(envelope));
        } else if (!envelope["success"].asBool()) {
            code = envelope["error"]["code"].asInt();
            if (code != kQuotaErrorFailed && code != kQuotaErrorRefused &&
                code != host::kChangesNotStored) {
                Violation(where, "answered with code " + std::to_string(code));
            }
        }
        // Two separate counts must both be zero: the one kept by the traced call, and the change
        // in the services' own count of outstanding records.
        if (outcome.unreleased != 0 || run.outstanding != 0) {
            Violation(where, std::to_string(outcome.unreleased) + " records unreleased, " +
                                 std::to_string(run.outstanding) + " outstanding");
        }
        if (!outcome.problems.empty()) {
            Violation(where, "accounting: " + Compact(outcome.problems));
        }
        for (const host::LogLine& line : outcome.log) {
            // Skipped only when the answer is kChangesNotStored and the text begins with this
            // prefix. Under any other code the same line goes through the checks below and must
            // name a logging statement of the module.
            if (code == host::kChangesNotStored &&
                line.text.rfind("ZIRK.Core.Quota set: the changes could not be stored: ", 0) == 0) {
                // The dispatcher's line, not the module's.
                continue;
            }
            const int number = LogLineNumber(line.text);
            if (line.priority != LOG_ERR) {
                Violation(where, "priority " + std::to_string(line.priority) + ": " + line.text);
            }
            if (statements_.count(number) == 0) {
                Violation(where, "log line from no logging statement: " + line.text);
            } else {
                // Filled by the baseline runs too, so a statement counts as reached whichever run
                // logged it.
                reached_.insert(number);
            }
        }
        if (params.isMember("user_quota") || params.isMember("group_quota")) {
            CheckChanges(where, params, run, faulted, code);
        } else if (code == host::kChangesNotStored) {
            Violation(where, "a reader answered 113");
        }
    }

    // Every change-log entry belongs to a stored write, and every stored
    // change has its entry. A change whose entry the services refused makes
    // the whole call 113, with nothing of it stored.
    void CheckChanges(const std::string& where, const Json::Value& params, const Run& run,
                      const std::set<long long>& faulted, int code) {
        // Replays the traced calls in order against a model of the stored quotas. Each successful
        // write updates the model and waits for its change-log call; afterwards the model is
        // compared with what was stored, and the recorded pairs of write and log call with the
        // events.
        const bool user = params.isMember("user_quota");
        const std::string kind = user ? "user" : "group";
        const std::string account = params["name"].asString();
        const Json::Value& list = params[user ? "user_quota" : "group_quota"];
        // Target and amount are kept as a pair. For alice, 3072 on share photo was asked for, but
        // 3072 on /volume1 was not, although both parts occur in the request.
        std::set<std::pair<std::string, uint64_t>> requested;
        for (const Json::Value& element : list) {
            const std::string target = element.isMember("share")
                                           ? "share:" + element["share"].asString()
                                           : "volume:" + element["volume"].asString();
            requested.insert({target, static_cast<uint64_t>(element["quota"].asInt64())});
        }
        // The number that writes must carry, looked up by account name in the starting state. It
        // stays 0 when the account is not listed there.
        unsigned int id = 0;
        for (const Json::Value& entry : scenario_[kind + "s"]) {
            if (entry["name"].asString() == account) {
                id = entry[user ? "uid" : "gid"].asUInt();
            }
        }
        std::map<std::string, int> volumeNumbers;
        for (const Json::Value& volume : scenario_["volumes"]) {
            volumeNumbers["volume:" + volume["mount_path"].asString()] = volume["number"].asInt();
        }
        // Both ends are included. With call 7 faulted, the range 5 to 9 holds a fault and the
        // range 8 to 9 does not.
        auto faultedBetween = [&](long long first, long long last) {
            auto it = faulted.lower_bound(first);
            return it != faulted.end() && *it <= last;
        };

        const std::map<std::string, uint64_t> before = QuotaMap(scenario_);
        // Starts as a copy of the old state and follows the writes, while before stays as it was
        // for the case where nothing may be kept.
        std::map<std::string, uint64_t> expected = before;
        struct Write {
            // The nearest quota read before the write, or 0 if there was none. It opens the range
            // in which a fault may have spoiled the old or new text.
            long long read;
            long long ordinal;
            std::string target;
            uint64_t mb;
            uint64_t old;
        };
        struct Entry {
            Write write;
            long long ordinal;
            // Points into the calls of run, which stays alive and unchanged for the whole check.
            const Json::Value* call;
        };
        std::vector<Entry> entries;
        // True between a successful write and its change-log call. Other calls may come between
        // the two, but another quota read or write may not.
        bool pending = false;
        bool entryLost = false;
        Write write{};
        long long lastRead = 0;
        const Json::Value& calls = run.outcome.calls;
        for (Json::ArrayIndex i = 0; i < calls.size(); ++i) {
            const Json::Value& call = calls[i];
            const long long ordinal = static_cast<long long>(i) + 1;
            const std::string op = call["op"].asString();
            const bool read = kQuotaReads.count(op) != 0;
            const bool written = kQuotaWrites.count(op) != 0;
            if ((read || written) && pending) {
                Violation(where, "the write of call " + std::to_string(write.ordinal) +
                                     " has no change-log call");
                // Reset so that the same missing entry is not reported again after the loop.
                pending = false;
            }
            if (read) {
                lastRead = ordinal;
            } else if (written) {
                const std::string target = TargetKey(call["args"][0].asString());
                const uint64_t mb = call["args"][2].asUInt64();
                if (call["args"][1].asUInt() != id) {
                    Violation(where, "call " + std::to_string(ordinal) + " writes for id " +
                                         call["args"][1].asString());
                }
                if (requested.count({target, mb}) == 0) {
                    Violation(where, "call " + std::to_string(ordinal) + " writes " +
                                         std::to_string(mb) + " on " + target +
                                         ", which the request did not ask for");
                }
                // A write that failed changes neither the model nor pending, so a change-log call
                // after it is reported as following no write.
                if (call["result"].asInt() == 0) {
                    const std::string key = kind + ":" + account + "@" + target;
                    // The old amount comes from the model before this write is applied. If writes
                    // of 2048 and then 0 on /volume1 both succeed, the second has 2048 as its old
                    // amount, and the key is erased afterwards.
                    write = Write{lastRead, ordinal, target, mb, Lookup(expected, key)};
                    pending = true;
                    if (mb == 0) {
                        expected.erase(key);
                    } else {
                        expected[key] = mb;
                    }
                }
            } else if (op == "ZIRKLogSet1") {
                if (!pending) {
                    Violation(where,
                              "change-log call " + std::to_string(ordinal) + " follows no write");
                    continue;
                }
                // Cleared whether or not the log call succeeded, so a second log call for the same
                // write is reported.
                pending = false;
                if (call["result"].asInt() == 0) {
                    entries.push_back(Entry{write, ordinal, &call});
                } else if (faulted.count(ordinal) == 0) {
                    Violation(where, "change-log call " + std::to_string(ordinal) + " failed");
                } else {
                    entryLost = true;
                }
            }
        }
        // Catches a write that was the last quota call of the run, where no later read or write
        // could reveal the missing entry.
        if (pending) {
            Violation(where, "the write of call " + std::to_string(write.ordinal) +
                                 " has no change-log call");
        }

        const std::map<std::string, uint64_t> after = QuotaMap(run.stored);
        // One lost entry undoes the whole call, writes already logged included. The comparison is
        // therefore with the starting state, and the checks of single entries below no longer
        // apply.
        if (entryLost) {
            if (code != host::kChangesNotStored) {
                Violation(where,
                          "a change lost its entry, and the call answered " + std::to_string(code));
            }
            if (after != before) {
                Violation(where, "a call that was not kept stored quotas: " +
                                     Compact(run.stored["user_quotas"]) + " " +
                                     Compact(run.stored["group_quotas"]));
            }
            if (!run.outcome.events.empty()) {
                Violation(where, "a call that was not kept logged " + Compact(run.outcome.events));
            }
            return;
        }
        if (code == host::kChangesNotStored) {
            Violation(where, "answered 113 though every change has its entry");
        }
        if (after != expected) {
            Violation(where, "stored quotas differ from the writes: stored " +
                                 Compact(run.stored["user_quotas"]) + " " +
                                 Compact(run.stored["group_quotas"]));
        }
        const Json::Value& events = run.outcome.events;
        // Entries and events are paired by position from here on, so with unequal counts the pairs
        // would be meaningless and the check ends.
        if (events.size() != entries.size()) {
            Violation(where, std::to_string(entries.size()) + " change-log calls, " +
                                 std::to_string(events.size()) + " entries: " + Compact(events));
            return;
        }
        for (size_t i = 0; i < entries.size(); ++i) {
            const Entry& entry = entries[i];
            const Json::Value& event = events[static_cast<Json::ArrayIndex>(i)];
            const Json::Value& args = (*entry.call)["args"];
            const std::string at = where + ", entry " + Compact(event);
            if (event["category"].asInt() != 2 || event["level"].asInt() != 1 ||
                event["event_id"].asUInt() != (user ? kUserEvent : kGroupEvent) ||
                event["account"].asString() != account) {
                Violation(at, "wrong category, level, event id or account");
            }
            // Compares the event with the arguments of its own log call, in this order: event id,
            // account, old text, new text and target. The checks after it compare the event with
            // the write instead.
            if (event["event_id"].asUInt() != args[2].asUInt() ||
                event["account"].asString() != args[3].asString() ||
                event["old"].asString() != args[4].asString() ||
                event["new"].asString() != args[5].asString() ||
                event["target"].asString() != args[6].asString()) {
                Violation(at, "not what was logged: " + Compact(args));
            }
            // A target or a text that a failed call helped to make is not
            // checked against the write.
            const std::string& target = entry.write.target;
            if (target.compare(0, 6, "share:") == 0) {
                if (event["target"].asString() != target) {
                    Violation(at, "the write was on " + target);
                }
            } else if (!faultedBetween(entry.write.ordinal, entry.ordinal) &&
                       event["target"].asString() !=
                           "Volume " + std::to_string(volumeNumbers[target])) {
                Violation(at, "the write was on " + target);
            }
            // This range starts earlier, at the read that supplied the old amount, and runs to the
            // log call, so a fault anywhere along that way exempts both texts.
            if (!faultedBetween(entry.write.read, entry.ordinal) &&
                (event["new"].asString() != SizeText(entry.write.mb) ||
                 event["old"].asString() != SizeText(entry.write.old))) {
                Violation(at, "the write changed " + SizeText(entry.write.old) + " to " +
                                  SizeText(entry.write.mb));
            }
        }
    }

    // A quota read or write of set that fails fails its element: nothing is
    // written there until the next element, and a successful answer names
    // the element in its fail list.
    void CheckElementFails(const std::string& where, const Run& run, long long k) {
        // Expects k to be a quota read or write that the run really made, because the target is
        // taken from that call's first argument.
        const Json::Value& calls = run.outcome.calls;
        const std::string target =
            TargetKey(calls[static_cast<Json::ArrayIndex>(k - 1)]["args"][0].asString());
        for (long long j = k + 1; j <= static_cast<long long>(calls.size()); ++j) {
            const std::string op = OpAt(calls, j);
            // The next read belongs to the next element, so writes from there on are legitimate. A
            // write found before it would act on the element that has just failed.
            if (kQuotaReads.count(op)) {
                break;
            }
            if (kQuotaWrites.count(op)) {
                Violation(where, "call " + std::to_string(j) + " writes after the failure");
                break;
            }
        }
        const Json::Value& envelope = run.outcome.envelope;
        // An unsuccessful answer carries an error instead of a fail list, so there is nothing more
        // to look for.
        if (!envelope["success"].asBool()) {
            return;
        }
        for (const Json::Value& failed : envelope["data"]["fail"]) {
            if (failed.asString() == target) {
                return;
            }
        }
        Violation(where, target + " is not in the fail list: " + Compact(envelope));
    }

    Json::Value scenario_;
    std::map<int, std::string> statements_;
    std::set<int> reached_;
    std::vector<std::string> violations_;
};

// For each request, takes the call list of a run without faults, then fails call after call, first
// alone and then with all that follow. Coverage of the logging statements is judged once, after
// all requests, because no single request has to reach them all.
TEST_F(FaultSweep, EveryServicesCallFailingAloneOrWithAllLaterCalls) {
    ASSERT_FALSE(statements_.empty()) << "no logging statement found in src/quota.cpp";
    long long points = 0;
    for (const Request& request : kRequests) {
        const Json::Value params = ParseJson(request.params);
        const Run baseline = RunOnce(request, params, Json::Value(Json::arrayValue));
        // Without a successful baseline the call list would not describe the normal path, and the
        // sweep would walk the wrong calls.
        ASSERT_TRUE(baseline.outcome.envelope["success"].asBool())
            << request.label << ": " << Compact(baseline.outcome.envelope);
        Check(std::string(request.label) + ", no fault", params, baseline, {});
        const Json::Value& calls = baseline.outcome.calls;
        const long long total = static_cast<long long>(calls.size());
        ASSERT_GT(total, 0) << request.label;

        for (long long k = 1; k <= total; ++k) {
            const std::string op = OpAt(calls, k);
            const std::string at =
                std::string(request.label) + ", call " + std::to_string(k) + " (" + op + ")";
            for (const Way& way : WaysOf(op)) {
                const Run run = RunOnce(request, params, CallFaults({k}, way));
                ++points;
                const std::string where = at + " " + way.label + " alone";
                // Before call k nothing has failed yet, so the run must reach the same op at k as
                // the baseline. Otherwise the fault has hit a different call from the one named in
                // the message.
                if (OpAt(run.outcome.calls, k) != op) {
                    Violation(where, "the calls before it changed");
                }
                Check(where, params, run, {k});
                // In get and inspect only a read that returned 0 counts; any
                // other result is one logged failure, and nothing else changes.
                if (std::string(request.method) != "set" && kQuotaReads.count(op) &&
                    run.outcome.log.size() != baseline.outcome.log.size() + 1) {
                    Violation(where, "a failed read must add one log line: " +
                                         Compact(run.outcome.ToJson()["log"]));
                }
                // The negative result leaves out kReturnsOne: a read that returns 1 during set is
                // not required to fail its element.
                if (std::string(request.method) == "set" && way.result < 0 &&
                    (kQuotaReads.count(op) || kQuotaWrites.count(op))) {
                    CheckElementFails(where, run, k);
                }
            }
            if (WaysOf(op).empty()) {
                continue;
            }
            // Every call from k on fails, each in its own way. The calls after
            // the first failure are only known from a run, and those that
            // return nothing must not be made to fail, so the run is repeated
            // until the calls that failed are the ones meant to.
            Json::Value known = calls;
            bool settled = false;
            for (int attempt = 0; attempt < 8 && !settled; ++attempt) {
                // A failure can lead to more calls than the known run made, so 32 further numbers
                // are failed in advance. With 40 known calls the horizon is 72; a run of 75 calls
                // would go past it, and the next attempt would reach to 107.
                const long long horizon = static_cast<long long>(known.size()) + 32;
                std::vector<long long> ordinals;
                for (long long j = k; j <= horizon; ++j) {
                    if (!kVoidOps.count(OpAt(known, j))) {
                        ordinals.push_back(j);
                    }
                }
                const Run run = RunOnce(request, params, CallFaults(ordinals, kFails));
                // Calls beyond the horizon ran without a fault, so a longer run does not show
                // every later call failing and is not judged.
                settled = static_cast<long long>(run.outcome.calls.size()) <= horizon;
                for (long long j : ordinals) {
                    // A number beyond the known list may turn out to be one of the calls that
                    // return nothing. The run is then discarded, and the next attempt leaves that
                    // number out because known shows its op.
                    settled = settled && !kVoidOps.count(OpAt(run.outcome.calls, j));
                }
                if (settled) {
                    // Only the settled run counts as a failure point and is checked; the attempts
                    // before it merely discover the calls.
                    ++points;
                    Check(at + " and every later call fail", params, run,
                          std::set<long long>(ordinals.begin(), ordinals.end()));
                }
                known = run.outcome.calls;
            }
            if (!settled) {
                Violation(at, "the calls after it never settled");
            }
        }
    }

    std::printf("fault sweep: %lld failure points, %zu of %zu logging statements reached\n", points,
                reached_.size(), statements_.size());
    std::fflush(stdout);
    // Expectations rather than assertions, so that unreached statements and the collected
    // violations are both reported from one sweep.
    for (const auto& statement : statements_) {
        EXPECT_TRUE(reached_.count(statement.first))
            << "logging statement quota:" << statement.first
            << " is never reached: " << statement.second;
    }
    std::string shown;
    // Shows at most 30 violations to keep the output readable, while the message still gives their
    // full number.
    for (size_t i = 0; i < violations_.size() && i < 30; ++i) {
        shown += violations_[i] + "\n";
    }
    EXPECT_TRUE(violations_.empty()) << violations_.size() << " violations:\n" << shown;
}

}  // namespace
}  // namespace testing
}  // namespace zirk
