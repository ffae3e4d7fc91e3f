// zirk-webapi call and events with --system on this machine, whose kernel
// has no quotas: the command-line refusals, the privilege check, and calls
// over configured volumes that are not mounted. Calls on real quota
// filesystems run in the user-mode Linux guest.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <json/json.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "services/store_control.h"
#include "tests/harness/module_test.h"
#include "tests/test_serve_support.h"

namespace zirk {
namespace testing {
namespace {

// Starts the program with a system configuration and checks how it refuses bad command lines, a
// missing privilege and volumes that are not mounted. Each test gets its own folder holding the
// configuration and the event log path, with one volume at that folder, which exists but is no
// mount, and one at a path under /srv. Most runs go through RunProgram; the privilege test uses a
// fork and exec of its own, because the capability has to be dropped in the child before the
// program starts.
class CliSystemTest : public ::testing::Test {
  protected:
    void SetUp() override {
        setenv("ZIRK_DATA_DIR", (folder_ / "data").c_str(), 1);
        WriteFile(config_, R"({"volumes": [{"path": ")" + folder_.path() + R"(", "text": "here"},
            {"path": "/srv/zirk-not-mounted", "shares": [{"name": "docs",
             "path": "/srv/zirk-not-mounted/docs", "description": "Documents"}]}],
            "event_log": ")" + (folder_ / "events.sqlite") +
                               R"(", "accounts": {"min_id": 0, "max_id": 0}})");
    }

    TempFolder folder_{"cli_system"};
    const std::string config_ = folder_ / "system.json";
};

// Runs the program with CAP_SYS_ADMIN out of the bounding set, so that not
// even root has it after exec; its standard error.
ProgramRun RunWithoutSysAdmin(const std::vector<std::string>& args) {
    // Only standard error is collected: the child's standard output goes to /dev/null, so run.out
    // stays empty for callers.
    int errPipe[2];
    ProgramRun run;
    // Close-on-exec keeps the raw pipe ends out of the program. The copy that dup2 makes on
    // descriptor 2 does not inherit the flag, so standard error survives the exec.
    if (pipe2(errPipe, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe failed";
        return run;
    }
    // The argument strings and the pointer array are built before the fork, leaving the child
    // little to do before exec. words must not change once argv points into it, since a
    // reallocation would leave the pointers dangling.
    std::vector<std::string> words = {ZIRK_WEBAPI_PATH};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // Iterates by reference, because a pointer into a copy would dangle after each pass.
    for (std::string& word : words) {
        argv.push_back(&word[0]);
    }
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        // Without CAP_SETPCAP (not root) the drop fails, and the process
        // lacks CAP_SYS_ADMIN anyway.
        prctl(PR_CAPBSET_DROP, CAP_SYS_ADMIN, 0, 0, 0);
        // The bounding set was changed in the child alone, so the test process keeps its own
        // capabilities for the tests that follow.
        dup2(errPipe[1], 2);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        execv(ZIRK_WEBAPI_PATH, argv.data());
        // Reached only when execv fails. _exit skips the exit handlers and stdio buffers inherited
        // from the test process, which would otherwise run or be flushed twice.
        _exit(127);
    }
    // The parent must give up its write end, or read would never report end of file and the loop
    // below would hang.
    close(errPipe[1]);
    char buffer[4096];
    ssize_t n;
    // Reads to the end before waiting: a child that filled the pipe would block, and waitpid would
    // then wait forever.
    while ((n = read(errPipe[0], buffer, sizeof buffer)) > 0) {
        run.err.append(buffer, static_cast<size_t>(n));
    }
    close(errPipe[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    // A death by signal is reported as the shell does it, so signal 9 gives 137 and cannot be
    // mistaken for the statuses 0 and 1 expected here.
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return run;
}

TEST_F(CliSystemTest, CommandLineRefusals) {
    const std::string duplicate = folder_ / "duplicate.json";
    WriteFile(duplicate, R"({"volumes": [{"path": "/v"}, {"path": "/v"}]})");
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int status;
        std::string says;
    };
    // Status 2 covers option conflicts and a configuration file that is absent; status 1 covers a
    // file that is read but whose content is refused. The index in the duplicate path message
    // counts from zero, so volumes[1] is the second entry.
    const Case cases[] = {
        {"with --store",
         {"call", "--system", config_, "--store", folder_ / "s.db", "ZIRK.Core.Quota", "1", "get"},
         2,
         "excludes"},
        {"with --scenario",
         {"call", "--system", config_, "--scenario", config_, "ZIRK.Core.Quota", "1", "get"},
         2,
         "excludes"},
        {"serve with --store",
         {"serve", "--system", config_, "--store", folder_ / "s.db"},
         2,
         "excludes"},
        {"events with a store file",
         {"events", "--system", config_, folder_ / "s.db"},
         2,
         "excludes"},
        {"missing file",
         {"call", "--system", folder_ / "none.json", "ZIRK.Core.Quota", "1", "get"},
         2,
         "none.json"},
        {"refused configuration",
         {"call", "--system", duplicate, "ZIRK.Core.Quota", "1", "get", "name=root"},
         1,
         "volumes[1] (\"/v\"): duplicate path"},
        {"events, refused configuration",
         {"events", "--system", duplicate},
         1,
         "volumes[1] (\"/v\"): duplicate path"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ProgramRun run = RunProgram(c.args);
        EXPECT_EQ(run.status, c.status) << run.err;
        EXPECT_EQ(run.out, "");
        EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
    }
    // The conflicts must be found before the store path is used, so no case may leave a file
    // behind.
    EXPECT_FALSE(std::filesystem::exists(folder_ / "s.db"));
}

TEST_F(CliSystemTest, RefusedWithoutSysAdmin) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"call", "--system", config_, "ZIRK.Core.Quota", "1", "get",
                                   "name=root"},
          std::vector<std::string>{"serve", "--system", config_, "--listen", "127.0.0.1:0"}}) {
        SCOPED_TRACE(args[0]);
        const ProgramRun run = RunWithoutSysAdmin(args);
        EXPECT_EQ(run.status, 1) << run.err;
        EXPECT_NE(run.err.find("CAP_SYS_ADMIN"), std::string::npos) << run.err;
        // The message has to offer a sudo command for the same subcommand and configuration, so
        // args[0] must be the subcommand in each list above.
        EXPECT_NE(run.err.find("sudo zirk-webapi " + args[0] + " --system " + config_),
                  std::string::npos)
            << run.err;
    }
    // Reading the event log needs no privilege.
    const ProgramRun events = RunWithoutSysAdmin({"events", "--system", config_});
    EXPECT_EQ(events.status, 0) << events.err;
}

// The volumes of the configuration are not mounts here: get answers their
// placeholders, set fails on each without reaching the kernel, and the event
// log stays empty.
TEST_F(CliSystemTest, VolumesThatAreNotMounted) {
    if (!services::HasQuotaPrivilege()) {
        GTEST_SKIP() << "needs CAP_SYS_ADMIN";
    }
    const ProgramRun get = RunProgram({"call", "--system", config_, "ZIRK.Core.Quota", "1", "get",
                                       "name=root", "support_share_quota=true"});
    ASSERT_EQ(get.status, 0) << get.err;
    const Json::Value answer = ParseJson(get.out);
    ASSERT_EQ(answer["success"], true) << get.out;
    const Json::Value& quotas = answer["data"]["user_quota"];
    // Both configured volumes are listed, in configuration order, although neither is mounted.
    ASSERT_EQ(quotas.size(), 2u) << get.out;
    EXPECT_EQ(quotas[0]["volume"], folder_.path());
    EXPECT_EQ(quotas[1]["volume"], "/srv/zirk-not-mounted");
    for (const Json::Value& quota : quotas) {
        EXPECT_EQ(quota["quota"], 0);
        // The request asked for share quotas, but a volume that is not mounted reports no support
        // for them.
        EXPECT_EQ(quota["support_share_quota"], false);
    }
    // One element names a volume by path and the other a share by name, so both ways of addressing
    // a target meet an unmounted volume.
    const ProgramRun set =
        RunProgram({"call", "--system", config_, "ZIRK.Core.Quota", "1", "set",
                    R"({"name": "root", "user_quota": [{"volume": ")" + folder_.path() +
                        R"(", "quota": 10}, {"share": "docs", "quota": 10}]})"});
    // The exit status says that the call was carried out; its failure is told only by the envelope
    // on standard output.
    EXPECT_EQ(set.status, 0) << set.err;
    EXPECT_EQ(ParseJson(set.out), ParseJson(R"({"success": false, "error": {"code": 5401}})"));
    const ProgramRun events = RunProgram({"events", "--system", config_});
    EXPECT_EQ(events.status, 0) << events.err;
    EXPECT_EQ(events.out, "");
}

}  // namespace
}  // namespace testing
}  // namespace zirk
