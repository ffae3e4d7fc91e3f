/*
 * Runs the serve subcommand from its parsed options until a stop signal ends it. The listen
 * address is parsed and checked, the stop signals are blocked, modules are loaded, the store or
 * system is opened and the token is read; then the port is bound and http.Run holds the calling
 * thread. A second thread waits for the signals and stops the server. Messages go to standard
 * error, and standard output gets just the address to open. Once a store or the system is open,
 * each way out closes it.
 */
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <iostream>
#include <memory>
#include <set>
#include <thread>

#include "host/log_capture.h"
#include "host/program/access_token.h"
#include "host/program/demo_store.h"
#include "host/program/http_server.h"
#include "host/program/install_layout.h"
#include "host/program/listen_rules.h"
#include "host/program/serve_commands.h"
#include "host/program/system_services.h"
#include "host/services_unit.h"
#include "services/store_control.h"

namespace zirk {
namespace program {

namespace {

// The initial values double as the defaults shown in the help through capture_default_str. With
// store and system both empty the demo store is served, and an empty tokenFile means the file
// "token" in the data folder.
struct ServeOptions {
    std::string store;
    std::string system;
    std::string listen = "127.0.0.1:8080";
    std::string modules = DefaultModulesDir();
    std::string tokenFile;
    std::string web = DefaultWebDir();
    bool noAuth = false;
    int pollMicroseconds = ServerOptions().pollMicroseconds;
};

void logLine(const std::string& line) {
    // One write per line keeps lines of concurrent requests apart.
    std::fprintf(stderr, "zirk-webapi: %s\n", line.c_str());
}

// The set merges rows that share an API and version into one entry and sorts as text, so "version
// 10" comes before "version 2".
std::string servedApis(const host::Dispatcher& dispatcher) {
    std::set<std::string> names;
    for (const host::MethodRow& row : dispatcher.Rows()) {
        names.insert(row.api + " version " + std::to_string(row.version));
    }
    std::string text;
    for (const std::string& name : names) {
        text += (text.empty() ? "" : ", ") + name;
    }
    return text;
}

// The data folder is asked for only when no token file was named, so --token-file works without
// one. The message gives the path and whether the token is new, not the token itself.
bool accessToken(const ServeOptions& options, std::string* token, std::string* error) {
    std::string path = options.tokenFile;
    if (path.empty()) {
        std::string dir;
        if (!EnsureDataDir(&dir, error)) {
            return false;
        }
        path = dir + "/token";
    }
    bool created = false;
    if (!LoadOrCreateToken(path, token, &created, error)) {
        return false;
    }
    std::cerr << "zirk-webapi: access token " << (created ? "made and kept in " : "from ") << path
              << "\n";
    return true;
}

int runServe(const ServeOptions& options) {
    std::string error;
    ServerOptions server;
    // A bad address is a usage error, found before any module is loaded or store opened, so there
    // is nothing to undo on this return or the next.
    if (!ParseListenAddress(options.listen, &server.address, &server.port, &error)) {
        std::cerr << "zirk-webapi serve: " << error << "\n";
        return kExitUsage;
    }
    if (!CheckListenRules(server.address, server.port, options.noAuth, &error)) {
        std::cerr << "zirk-webapi serve: " << error << "\n";
        return kExitUsage;
    }
    server.noAuth = options.noAuth;
    server.webDir = options.web;
    server.pollMicroseconds = options.pollMicroseconds;
    server.log = logLine;

    // The stop signals are taken by one thread of their own; every thread
    // made from here on inherits the mask.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    // Must stay ahead of LoadModules and the server. A thread started earlier would not have the
    // signals blocked, and one delivered there would take its default action and end the process
    // without closing the store.
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    host::SetLogForwarding(true, true);
    host::Dispatcher dispatcher;
    dispatcher.UseUnitOfWork(host::ServicesUnitOfWork());
    if (!LoadModules(options.modules, &dispatcher, &error)) {
        std::cerr << "zirk-webapi: " << error << "\n";
        return kExitFailed;
    }
    // --store and --system exclude each other on the command line, so the order of these branches
    // decides nothing for the user. The true asks for the privilege check, since serving also sets
    // quotas.
    if (!options.system.empty()) {
        if (!OpenSystemServices(options.system, "serve", true, &error)) {
            std::cerr << "zirk-webapi serve: " << error << "\n";
            return kExitFailed;
        }
        std::cerr << "zirk-webapi: the system's accounts and kernel quotas, volumes of "
                  << options.system << "\n";
    } else if (!(options.store.empty() ? OpenDemoStore(&error)
                                       : OpenExistingStore(options.store, &error))) {
        std::cerr << "zirk-webapi: " << error << "\n";
        return kExitFailed;
    }
    // From here on a failure has to close what was opened above. With noAuth no token file is read
    // or made.
    if (!options.noAuth && !accessToken(options, &server.token, &error)) {
        std::cerr << "zirk-webapi: " << error << "\n";
        services::CloseStore();
        return kExitFailed;
    }

    HttpServer http(dispatcher, server);
    // Binding is a step apart from Run, so a port in use is reported with an exit status and the
    // address can be printed before Run blocks.
    if (!http.Bind(&error)) {
        std::cerr << "zirk-webapi serve: " << error << "\n";
        services::CloseStore();
        return kExitFailed;
    }
    std::cerr << "zirk-webapi: serving " << servedApis(dispatcher) << " on " << http.BaseUrl()
              << (options.noAuth ? " without access token" : "") << "; stop with Ctrl-C\n";
    struct stat page;
    // The page is looked up just for this message: the server starts with or without it.
    if (stat((options.web + "/index.html").c_str(), &page) == 0 && S_ISREG(page.st_mode)) {
        std::cerr << "zirk-webapi: web page from " << options.web << "\n";
    } else {
        std::cerr << "zirk-webapi: no web page in " << options.web
                  << "; / lists the API paths instead\n";
    }
    // The token rides in the fragment, which a browser keeps to itself: it
    // reaches neither a server's log nor a Referer.
    std::cout << http.BaseUrl() << (options.noAuth ? "/" : "/#token=" + server.token) << std::endl;

    // Tells the waiter why it woke. True means a signal came while the server ran; false means Run
    // had already returned and the SIGTERM is just the wake-up sent below.
    std::atomic<bool> serving{true};
    // sigwait needs the signals blocked in its own thread, which the inherited mask provides. As
    // this is an ordinary thread and not a signal handler, it may write the log and call Stop.
    std::thread waiter([&] {
        int signal = 0;
        sigwait(&stopSignals, &signal);
        if (serving) {
            logLine(std::string("stopping on ") + (signal == SIGINT ? "SIGINT" : "SIGTERM"));
        }
        // Also reached after Run has returned without a signal, so Stop has to accept a server
        // that is already done.
        http.Stop();
    });
    http.Run();
    // Has to come before the wake-up, or the waiter could log a stop on a SIGTERM that nobody
    // sent.
    serving = false;
    // Wakes the waiter when the server ended without a signal.
    pthread_kill(waiter.native_handle(), SIGTERM);
    // The waiter uses http, serving and stopSignals by reference, so it must end before they go
    // out of scope. Destroying a std::thread that was not joined would also terminate the program.
    waiter.join();
    services::CloseStore();
    logLine("stopped");
    return kExitAnswered;
}

}  // namespace

Command AddServeCommand(CLI::App& program) {
    // The parser writes into these fields after this function has returned, and run reads them
    // later still. The copy of the pointer in the lambda keeps them alive until then.
    auto options = std::make_shared<ServeOptions>();
    CLI::App* serve = program.add_subcommand(
        "serve",
        "Serve the modules' web APIs over HTTP, on a store file, the demo store or the system");
    AddStoreOrSystemOptions(serve, &options->store, &options->system);
    serve
        ->add_option("--listen", options->listen,
                     "ADDR:PORT or [ADDR]:PORT to listen on, numeric; port 0 picks a free one")
        ->capture_default_str();
    serve->add_option("--modules", options->modules, "Folder of the modules to load")
        ->capture_default_str();
    serve->add_option("--token-file", options->tokenFile,
                      "File of the access token, made (mode 0600) if missing; default: token "
                      "in the data folder");
    serve->add_option("--web", options->web, "Folder of the web page served at /")
        ->capture_default_str();
    serve
        ->add_option("--poll-us", options->pollMicroseconds,
                     "Microseconds a busy event loop goes on polling for more work before it "
                     "sleeps; 0 never polls")
        ->check(CLI::Range(0, kMaxPollMicroseconds))
        ->capture_default_str();
    serve->add_flag("--no-auth", options->noAuth,
                    "Serve without access token; only on a loopback address");
    return Command{serve, [options] { return runServe(*options); }};
}

}  // namespace program
}  // namespace zirk
