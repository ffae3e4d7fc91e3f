// zirk-webapi serve as a person runs it: on the demo store of a data folder,
// with the token made on first start, its lines on standard error, stopped
// by a signal; and the refusals of its command line.
#include <gtest/gtest.h>
#include <json/json.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "services/store_control.h"
#include "tests/harness/http_client.h"
#include "tests/harness/module_test.h"
#include "tests/test_serve_support.h"

namespace zirk {
namespace testing {
namespace {

struct Served {
    int port = -1;
    std::string token;
};

// The URL the program prints once it serves: its port and token.
Served ParseUrl(const std::string& line) {
    Served served;
    std::smatch match;
    static const std::regex url(R"(http://127\.0\.0\.1:([0-9]+)/(#token=([0-9a-f]+))?)");
    if (std::regex_match(line, match, url)) {
        served.port = std::stoi(match[1].str());
        served.token = match[3].str();
    } else {
        ADD_FAILURE() << "not the URL of a server: \"" << line << "\"";
    }
    return served;
}

Json::Value GetJson(const Served& served, const std::string& path) {
    Headers headers;
    if (!served.token.empty()) {
        headers.emplace("Authorization", "Bearer " + served.token);
    } else {
        headers.emplace("X-Requested-With", "test");
    }
    const HttpResult result = HttpClient(served.port).Get(path, headers);
    if (!result) {
        ADD_FAILURE() << "no answer to " << path;
        return Json::Value();
    }
    return ParseJson(result->body);
}

class ServeProgramTest : public ::testing::Test {
  protected:
    void SetUp() override { setenv("ZIRK_DATA_DIR", data_.path().c_str(), 1); }

    // serve on a free port with the arguments given, waiting for its URL.
    std::unique_ptr<Program> Serve(std::vector<std::string> args, Served* served) {
        std::vector<std::string> all = {"serve", "--listen", "127.0.0.1:0", "--web", web_.path()};
        all.insert(all.end(), args.begin(), args.end());
        auto program = std::make_unique<Program>(all);
        *served = ParseUrl(program->WaitForLine());
        return program;
    }

    TempFolder data_{"serve_data"};
    TempFolder web_{"serve_page"};
};

// Two runs on one data folder: the first makes the token and the demo
// store, the second finds both, and a change made over HTTP outlives the
// first run. Each run ends on a stop signal, cleanly.
TEST_F(ServeProgramTest, DemoStoreAndTokenOutliveARun) {
    const std::string tokenFile = data_ / "token";
    std::string firstToken;
    for (int signal : {SIGTERM, SIGINT}) {
        const bool first = signal == SIGTERM;
        SCOPED_TRACE(first ? "first run" : "second run");
        Served served;
        std::unique_ptr<Program> program = Serve({}, &served);
        ASSERT_GT(served.port, 0) << program->Err();
        ASSERT_EQ(served.token.size(), 64u);

        struct stat info;
        ASSERT_EQ(stat(tokenFile.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0600u);
        EXPECT_EQ(ReadFile(tokenFile), served.token + "\n");
        if (first) {
            firstToken = served.token;
        } else {
            EXPECT_EQ(served.token, firstToken);
        }

        const Json::Value bob =
            GetJson(served, "/api/ZIRK.Core.Quota/1/get?name=bob&volumes=" +
                                std::string("%5B%22%2Fvolume1%22%5D&support_share_quota=true"));
        ASSERT_EQ(bob["success"], true) << bob;
        EXPECT_EQ(bob["data"]["user_quota"][0]["quota"].asDouble(), first ? 5120 : 7168);
        if (first) {
            const HttpResult set =
                HttpClient(served.port)
                    .Post(
                        "/api/ZIRK.Core.Quota/1/set", {{"Authorization", "Bearer " + served.token}},
                        R"({"name": "bob", "user_quota": [{"volume": "/volume1", "quota": 7168}]})",
                        "application/json");
            ASSERT_TRUE(set);
            EXPECT_EQ(ParseJson(set->body)["success"], true) << set->body;
        }
        // A path's control characters reach the log line escaped.
        EXPECT_EQ(GetJson(served, "/host/x%1b[2Jy%0aforged")["error"]["code"], 404);
        // A module's log line on its way to the system log is printed too.
        const Json::Value alice =
            GetJson(served, "/api/ZIRK.Core.Quota/1/get?name=alice&token=" + served.token);
        EXPECT_EQ(alice["success"], true);

        ASSERT_EQ(kill(program->Pid(), signal), 0);
        EXPECT_EQ(program->Wait(), 0) << program->Err();
        const std::string& err = program->Err();
        EXPECT_NE(err.find(first ? "access token made and kept in " + tokenFile
                                 : "access token from " + tokenFile),
                  std::string::npos)
            << err;
        EXPECT_NE(err.find("demo store " + data_ / "demo-store.sqlite"), std::string::npos) << err;
        EXPECT_EQ(err.find("made from") != std::string::npos, first) << err;
        EXPECT_NE(err.find("\nquota:"), std::string::npos) << err;
        EXPECT_NE(err.find("/volumeUSB1 is not mounted\n"), std::string::npos) << err;
        EXPECT_NE(err.find("zirk-webapi: GET /api/ZIRK.Core.Quota/1/get 200\n"), std::string::npos)
            << err;
        EXPECT_NE(err.find("zirk-webapi: GET /host/x\\x1b[2Jy\\x0aforged 404\n"), std::string::npos)
            << err;
        EXPECT_NE(err.find(first ? "stopping on SIGTERM" : "stopping on SIGINT"), std::string::npos)
            << err;
        EXPECT_NE(err.find("zirk-webapi: stopped\n"), std::string::npos) << err;
        // The token is printed once, in the URL on standard output, and
        // never logged, not even from a query that carries it.
        EXPECT_EQ(err.find(served.token), std::string::npos) << err;
        EXPECT_EQ(program->Out(), "http://127.0.0.1:" + std::to_string(served.port) +
                                      "/#token=" + served.token + "\n");
    }
}

// A stop signal ends the server once the requests it has begun are
// answered: a set whose body is still on its way is applied and answered,
// while clients that are still sending their heads slowly are let go at
// once rather than held to their deadline.
TEST_F(ServeProgramTest, StopSignalLetsARequestInProgressFinish) {
    Served served;
    std::unique_ptr<Program> program = Serve({}, &served);
    ASSERT_GT(served.port, 0) << program->Err();
    std::vector<int> drippers;
    for (int i = 0; i < 16; ++i) {
        drippers.push_back(ConnectLoopback(served.port));
        ASSERT_GE(drippers.back(), 0);
        ASSERT_EQ(send(drippers.back(), "GET /api HT", 11, MSG_NOSIGNAL), 11);
    }
    const int sock = ConnectLoopback(served.port);
    ASSERT_GE(sock, 0);
    const std::string auth = "Authorization: Bearer " + served.token + "\r\n";
    // A first request on the connection shows that a worker holds it.
    const std::string first = "GET /api HTTP/1.1\r\nHost: 127.0.0.1\r\n" + auth + "\r\n";
    ASSERT_EQ(send(sock, first.data(), first.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(first.size()));
    std::string received;
    ASSERT_TRUE(ReadUntil(sock, "\"success\":true", &received)) << received;

    const std::string body =
        R"({"name": "carol", "user_quota": [{"volume": "/volume1", "quota": 4321}]})";
    const std::string head =
        "POST /api/ZIRK.Core.Quota/1/set HTTP/1.1\r\nHost: 127.0.0.1\r\n" + auth +
        "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
        "\r\nConnection: close\r\n\r\n" + body.substr(0, 20);
    ASSERT_EQ(send(sock, head.data(), head.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(head.size()));
    const auto stopped = std::chrono::steady_clock::now();
    ASSERT_EQ(kill(program->Pid(), SIGTERM), 0);
    // The rest of the body comes only once the server has begun to stop.
    ASSERT_TRUE(program->WaitForErr("stopping on SIGTERM")) << program->Err();
    const std::string rest = body.substr(20);
    ASSERT_EQ(send(sock, rest.data(), rest.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(rest.size()));
    received.clear();
    EXPECT_TRUE(ReadUntil(sock, "\"success\":true", &received)) << received;
    close(sock);
    EXPECT_EQ(program->Wait(), 0) << program->Err();
    // The drippers' heads would have had ten seconds; the stop did not wait
    // for them.
    EXPECT_LT(std::chrono::steady_clock::now() - stopped, std::chrono::seconds(8));
    for (int dripper : drippers) {
        close(dripper);
    }
    EXPECT_NE(program->Err().find("zirk-webapi: POST /api/ZIRK.Core.Quota/1/set 200"),
              std::string::npos)
        << program->Err();

    const ProgramRun stored = RunProgram({"call", "ZIRK.Core.Quota", "1", "get", "name=carol"});
    ASSERT_EQ(stored.status, 0) << stored.err;
    EXPECT_EQ(ParseJson(stored.out)["data"]["user_quota"][0]["quota"].asDouble(), 4321);
}

TEST_F(ServeProgramTest, NoAuthOnlyOnLoopback) {
    for (const char* listen : {"0.0.0.0:0", "[::]:0", "192.0.2.1:8080"}) {
        SCOPED_TRACE(listen);
        const ProgramRun run = RunProgram({"serve", "--no-auth", "--listen", listen});
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.out, "");
        EXPECT_NE(run.err.find("--no-auth is refused"), std::string::npos) << run.err;
    }
    // Refused before anything was made.
    EXPECT_TRUE(std::filesystem::is_empty(data_.path()));

    Served served;
    std::unique_ptr<Program> program = Serve({"--no-auth"}, &served);
    ASSERT_GT(served.port, 0) << program->Err();
    EXPECT_EQ(served.token, "");
    EXPECT_EQ(GetJson(served, "/api/ZIRK.Core.Quota/1/get?name=carol")["success"], true);
    EXPECT_FALSE(std::filesystem::exists(data_ / "token"));
    ASSERT_EQ(kill(program->Pid(), SIGTERM), 0);
    EXPECT_EQ(program->Wait(), 0) << program->Err();
    EXPECT_NE(program->Err().find("without access token"), std::string::npos) << program->Err();
}

// A token file that others could read or that is not the owner's plain
// file is refused, not used.
TEST_F(ServeProgramTest, TokenFileRefusals) {
    const std::string good(64, 'a');
    WriteFile(data_ / "open", good + "\n");
    chmod((data_ / "open").c_str(), 0644);
    WriteFile(data_ / "short", "abc\n");
    chmod((data_ / "short").c_str(), 0600);
    WriteFile(data_ / "target", good + "\n");
    chmod((data_ / "target").c_str(), 0600);
    std::filesystem::create_symlink(data_ / "target", data_ / "link");
    std::filesystem::create_directories(data_ / "folder");
    struct TokenCase {
        const char* file;
        const char* says;
    };
    const TokenCase cases[] = {
        {"open", "chmod 600"},
        {"short", "holds no token"},
        {"link", "cannot open the token file"},
        {"folder", "is not a regular file"},
        {"no_such_folder/token", "cannot create the token file"},
    };
    for (const TokenCase& c : cases) {
        SCOPED_TRACE(c.file);
        const ProgramRun run =
            RunProgram({"serve", "--listen", "127.0.0.1:0", "--token-file", data_ / c.file});
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.out, "");
        EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
    }
    // A file named but missing is made, the owner's alone.
    Served served;
    std::unique_ptr<Program> program = Serve({"--token-file", data_ / "mine"}, &served);
    ASSERT_GT(served.port, 0) << program->Err();
    EXPECT_EQ(ReadFile(data_ / "mine"), served.token + "\n");
    struct stat info;
    ASSERT_EQ(stat((data_ / "mine").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_EQ(kill(program->Pid(), SIGTERM), 0);
    EXPECT_EQ(program->Wait(), 0);
}

TEST_F(ServeProgramTest, CommandLineRefusals) {
    Served served;
    std::unique_ptr<Program> running = Serve({}, &served);
    ASSERT_GT(served.port, 0) << running->Err();
    TempFolder emptyModules("serve_no_modules");
    struct RefusalCase {
        const char* name;
        std::vector<std::string> args;
        int status;
        std::string says;
    };
    const RefusalCase cases[] = {
        {"a host name", {"serve", "--listen", "localhost:8080"}, 2, "numeric IP address"},
        {"no port", {"serve", "--listen", "127.0.0.1"}, 2, "ADDR:PORT"},
        {"port out of range", {"serve", "--listen", "127.0.0.1:70000"}, 2, "port from 0 to 65535"},
        {"port in use",
         {"serve", "--listen", "127.0.0.1:" + std::to_string(served.port)},
         1,
         "cannot listen on 127.0.0.1 port " + std::to_string(served.port)},
        {"store file missing",
         {"serve", "--listen", "127.0.0.1:0", "--store", data_ / "missing.sqlite"},
         1,
         "store init"},
        {"no modules",
         {"serve", "--listen", "127.0.0.1:0", "--modules", emptyModules.path()},
         1,
         "no module loaded"},
        {"polling below 0",
         {"serve", "--listen", "127.0.0.1:0", "--poll-us", "-1"},
         2,
         "--poll-us"},
        {"polling over a second",
         {"serve", "--listen", "127.0.0.1:0", "--poll-us", "1000001"},
         2,
         "--poll-us"},
        {"unknown option", {"serve", "--bogus"}, 2, ""},
    };
    for (const RefusalCase& c : cases) {
        SCOPED_TRACE(c.name);
        const ProgramRun run = RunProgram(c.args);
        EXPECT_EQ(run.status, c.status) << run.err;
        EXPECT_EQ(run.out, "");
        EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
    }
    EXPECT_FALSE(std::filesystem::exists(data_ / "missing.sqlite"));
    // The running server was not disturbed by a second one on its port.
    EXPECT_EQ(GetJson(served, "/api")["success"], true);
    ASSERT_EQ(kill(running->Pid(), SIGTERM), 0);
    EXPECT_EQ(running->Wait(), 0);

    const ProgramRun help = RunProgram({"serve", "--help"});
    EXPECT_EQ(help.status, 0);
    for (const char* option :
         {"--store", "--listen", "--modules", "--token-file", "--no-auth", "--web", "--poll-us"}) {
        EXPECT_NE(help.out.find(option), std::string::npos) << option;
    }
}

// The commands of a README section's shell blocks, one per line, with
// continued lines joined.
std::vector<std::string> SectionCommands(const std::string& readme, const std::string& heading) {
    std::vector<std::string> commands;
    const size_t start = readme.find("\n" + heading + "\n");
    if (start == std::string::npos) {
        ADD_FAILURE() << "no section " << heading;
        return commands;
    }
    const size_t end = readme.find("\n## ", start + 1);
    std::istringstream section(readme.substr(start, end - start));
    std::string line;
    bool inBlock = false;
    std::string command;
    while (std::getline(section, line)) {
        if (line.rfind("```", 0) == 0) {
            inBlock = !inBlock && line == "```sh";
            continue;
        }
        if (!inBlock) {
            continue;
        }
        command += line;
        if (!command.empty() && command.back() == '\\') {
            command.pop_back();
            continue;
        }
        commands.push_back(command);
        command.clear();
    }
    return commands;
}

std::string Replaced(std::string text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// What a shell command printed on standard output, and how it ended.
ProgramRun Shell(const std::string& command) {
    ProgramRun run;
    std::FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) {
        ADD_FAILURE() << "cannot run " << command;
        return run;
    }
    char buffer[4096];
    size_t got = 0;
    while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
        run.out.append(buffer, got);
    }
    const int status = pclose(pipe);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128;
    return run;
}

// The README's examples, as written, against a fresh demo store: each one
// answers success, and the set answers and logs what the README says.
TEST_F(ServeProgramTest, ReadmeExamplesWorkAsShown) {
    Served served;
    std::unique_ptr<Program> program = Serve({}, &served);
    ASSERT_GT(served.port, 0) << program->Err();
    setenv("TOKEN", served.token.c_str(), 1);
    const std::string readme = ReadFile(std::string(ZIRK_SOURCE_DIR) + "/README.md");
    int curls = 0;
    int calls = 0;
    std::string methods;
    for (const std::string& command : SectionCommands(readme, "## Serving")) {
        SCOPED_TRACE(command);
        if (command.rfind("TOKEN=", 0) == 0) {
            // The token's place in the default data folder; the test's is
            // elsewhere.
            EXPECT_EQ(command, "TOKEN=$(cat ~/.local/share/zirk-webapi/token)");
            continue;
        }
        std::string runnable;
        if (command.rfind("curl ", 0) == 0) {
            ++curls;
            runnable =
                Replaced(command, "127.0.0.1:8080", "127.0.0.1:" + std::to_string(served.port));
        } else if (command.rfind("build/host/zirk-webapi ", 0) == 0) {
            ++calls;
            runnable = ZIRK_WEBAPI_PATH + command.substr(command.find(' '));
        } else {
            ADD_FAILURE() << "a command the test does not know";
            continue;
        }
        const ProgramRun run = Shell(runnable);
        ASSERT_NE(run.status, 127) << "curl is missing: scripts/setup installs it";
        EXPECT_EQ(run.status, 0);
        const Json::Value answer = ParseJson(run.out);
        EXPECT_EQ(answer["success"], true) << run.out;
        for (const char* method : {"/get", "/set", "/inspect"}) {
            if (command.find(std::string("ZIRK.Core.Quota/1") + method) != std::string::npos) {
                methods += method;
            }
        }
        if (command.find("/1/set") != std::string::npos) {
            EXPECT_EQ(answer, ParseJson(R"({"data":{},"success":true})"));
            const Json::Value events = GetJson(served, "/host/events");
            EXPECT_EQ(events["data"]["events"].size(), 2u) << events;
        }
    }
    EXPECT_EQ(methods, "/get/set/inspect");
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(curls, 3);
    ASSERT_EQ(kill(program->Pid(), SIGTERM), 0);
    EXPECT_EQ(program->Wait(), 0);
}

// serve --system answers the page's own queries from the system: the
// accounts within the configured id range and the volumes' states (none is
// mounted on this machine).
TEST_F(ServeProgramTest, SystemAccountsAndVolumes) {
    if (!services::HasQuotaPrivilege()) {
        GTEST_SKIP() << "needs CAP_SYS_ADMIN";
    }
    const std::string config = data_ / "system.json";
    WriteFile(config, R"({"volumes": [{"path": "/srv/zirk-a"},
        {"path": "/srv/zirk-b", "shares": []}], "event_log": ")" +
                          (data_ / "events.sqlite") +
                          R"(", "accounts": {"min_id": 0, "max_id": 0}})");
    Served served;
    std::unique_ptr<Program> program = Serve({"--system", config}, &served);
    ASSERT_GT(served.port, 0) << program->Err();
    EXPECT_EQ(GetJson(served, "/host/accounts"),
              ParseJson(R"({"success": true, "data": {"users": ["root"], "groups": ["root"]}})"));
    EXPECT_EQ(GetJson(served, "/host/volumes"), ParseJson(R"({"success": true, "data": {"volumes": [
        {"mount_path": "/srv/zirk-a", "mounted": false, "quota": false, "kind": 0},
        {"mount_path": "/srv/zirk-b", "mounted": false, "quota": false, "kind": 3}]}})"));
    EXPECT_EQ(GetJson(served, "/host/events"),
              ParseJson(R"({"success": true, "data": {"events": [], "total": 0, "more": false}})"));
    ASSERT_EQ(kill(program->Pid(), SIGTERM), 0);
    EXPECT_EQ(program->Wait(), 0);
}

}  // namespace
}  // namespace testing
}  // namespace zirk
