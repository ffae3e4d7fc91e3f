#include "host/program/http_server.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <limits>
#include <mutex>
#include <regex>
#include <thread>
#include <vector>

#include "host/answer_text.h"
#include "host/program/access_token.h"
#include "host/program/http_connection.h"
#include "host/program/http_params.h"
#include "host/program/web_files.h"
#include "services/store_control.h"

namespace zirk {
namespace program {

const char kTokenCookie[] = "zirk_webapi_token";

namespace {

const char kApiPath[] = R"(/api/([^/]+)/([0-9]{1,9})/([^/]+))";
constexpr long long kDefaultEvents = 100;
constexpr long long kMaxEvents = 1000;

using httplib::Request;
using httplib::Response;
using HandlerResponse = httplib::Server::HandlerResponse;

// The packaged httplib queues accepted connections without bound; this pool
// makes the accept loop wait instead once enough are waiting.
class BoundedPool : public httplib::TaskQueue {
  public:
    BoundedPool(int workers, int capacity) : capacity_(static_cast<size_t>(capacity)) {
        for (int i = 0; i < workers; ++i) {
            threads_.emplace_back([this] { work(); });
        }
    }
    ~BoundedPool() override = default;

    void enqueue(std::function<void()> job) override {
        std::unique_lock<std::mutex> lock(mutex_);
        spaceFree_.wait(lock, [this] { return jobs_.size() < capacity_ || shutdown_; });
        jobs_.push_back(std::move(job));
        jobWaiting_.notify_one();
    }

    // Finishes every accepted connection, then ends the workers.
    void shutdown() override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            shutdown_ = true;
        }
        jobWaiting_.notify_all();
        spaceFree_.notify_all();
        for (std::thread& thread : threads_) {
            thread.join();
        }
    }

  private:
    void work() {
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                jobWaiting_.wait(lock, [this] { return !jobs_.empty() || shutdown_; });
                if (jobs_.empty()) {
                    return;
                }
                job = std::move(jobs_.front());
                jobs_.pop_front();
            }
            spaceFree_.notify_one();
            job();
        }
    }

    const size_t capacity_;
    std::vector<std::thread> threads_;
    std::deque<std::function<void()>> jobs_;
    bool shutdown_ = false;
    std::mutex mutex_;
    std::condition_variable jobWaiting_;
    std::condition_variable spaceFree_;
};

// The body is taken, not copied: an answer can be megabytes.
void answerJsonText(Response& res, int status, std::string text) {
    text += '\n';
    res.status = status;
    res.body = std::move(text);
    res.headers.erase("Content-Type");
    res.set_header("Content-Type", "application/json");
}

void answerJson(Response& res, int status, const Json::Value& body) {
    answerJsonText(res, status, host::WriteAnswerText(body));
}

void refuse(Response& res, int status, const std::string& message) {
    answerJson(res, status, ErrorBody(status, message));
}

// The connection is closed after an answer given while the body may still be
// unread, so leftover bytes are never taken for the next request.
void refuseAndClose(Response& res, int status, const std::string& message) {
    refuse(res, status, message);
    res.set_header("Connection", "close");
    BoundedServer::CloseAfterAnswer();
}

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

std::string trim(const std::string& text) {
    const size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos) {
        return "";
    }
    const size_t last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

// "application/json; charset=utf-8" -> "application/json"
std::string mediaType(const Request& req) {
    std::string type = req.get_header_value("Content-Type");
    const size_t semicolon = type.find(';');
    if (semicolon != std::string::npos) {
        type.resize(semicolon);
    }
    return lower(trim(type));
}

// Paths are the client's text: control bytes would forge log lines.
std::string printable(const std::string& text) {
    std::string shown;
    for (char c : text.substr(0, 200)) {
        const auto byte = static_cast<unsigned char>(c);
        shown += (byte < 0x20 || byte == 0x7F) ? '?' : c;
    }
    if (text.size() > 200) {
        shown += "...";
    }
    return shown;
}

const char* statusMessage(int status) {
    switch (status) {
        case 400:
            return "the request is not understood";
        case 401:
            return "the access token is missing or wrong";
        case 403:
            return "the request is forbidden";
        case 404:
            return "no such path";
        case 405:
            return "the method is not allowed here";
        case 411:
            return "the request body needs a length";
        case 413:
            return "the request body is larger than 1 MiB";
        case 414:
            return "the request line is too long";
        case 415:
            return "the request body is neither JSON nor form fields";
        case 501:
            return "the request's transfer encoding is not supported";
        default:
            return status >= 500 ? "the server failed to answer" : "the request is refused";
    }
}

// Hosts that only reach this machine, as a browser names them in Host.
bool isLoopbackHost(const std::string& hostHeader) {
    std::string host = hostHeader;
    if (!host.empty() && host[0] == '[') {
        const size_t close = host.find(']');
        if (close == std::string::npos) {
            return false;
        }
        host = host.substr(1, close - 1);
    } else {
        const size_t colon = host.find(':');
        if (colon != std::string::npos) {
            host.resize(colon);
        }
    }
    return lower(host) == "localhost" || IsLoopbackAddress(host);
}

// A count given as a query field: digits only, at most max.
bool parseCount(const std::string& text, long long max, long long* value) {
    if (text.empty() || text.size() > 18 ||
        !std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); })) {
        return false;
    }
    *value = std::stoll(text);
    return *value <= max;
}

// The dispatcher's envelope codes that name no row are the HTTP "not found";
// a handler that broke the contract is a server failure.
int httpStatusOf(const host::DispatchResult& result) {
    if (result.success) {
        return 200;
    }
    switch (result.errorCode) {
        case host::kUnknownApi:
        case host::kUnknownVersion:
        case host::kUnknownMethod:
            return 404;
        case host::kHandlerNoAnswer:
        case host::kHandlerAnsweredTwice:
        case host::kHandlerThrew:
            return 500;
        default:
            return 200;
    }
}

}  // namespace

bool ParseListenAddress(const std::string& text, std::string* address, int* port,
                        std::string* error) {
    std::string host;
    std::string portText;
    if (!text.empty() && text[0] == '[') {
        const size_t close = text.find(']');
        if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') {
            *error = "--listen wants ADDR:PORT or [ADDR]:PORT, not " + text;
            return false;
        }
        host = text.substr(1, close - 1);
        portText = text.substr(close + 2);
    } else {
        const size_t colon = text.rfind(':');
        if (colon == std::string::npos || text.find(':') != colon) {
            *error = "--listen wants ADDR:PORT or [ADDR]:PORT, not " + text;
            return false;
        }
        host = text.substr(0, colon);
        portText = text.substr(colon + 1);
    }
    unsigned char buffer[sizeof(struct in6_addr)];
    if (inet_pton(AF_INET, host.c_str(), buffer) != 1 &&
        inet_pton(AF_INET6, host.c_str(), buffer) != 1) {
        *error = "--listen wants a numeric IP address, not " + host;
        return false;
    }
    if (portText.empty() || portText.size() > 5 ||
        !std::all_of(portText.begin(), portText.end(),
                     [](unsigned char c) { return std::isdigit(c); }) ||
        std::stoi(portText) > 65535) {
        *error = "--listen wants a port from 0 to 65535, not " + portText;
        return false;
    }
    *address = host;
    *port = std::stoi(portText);
    return true;
}

bool IsLoopbackAddress(const std::string& address) {
    struct in_addr v4;
    if (inet_pton(AF_INET, address.c_str(), &v4) == 1) {
        return (ntohl(v4.s_addr) >> 24) == 127;
    }
    struct in6_addr v6;
    if (inet_pton(AF_INET6, address.c_str(), &v6) == 1) {
        if (IN6_IS_ADDR_LOOPBACK(&v6)) {
            return true;
        }
        return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
    }
    return false;
}

struct HttpServer::Impl {
    Impl(const host::Dispatcher& dispatcher, ServerOptions options)
        : dispatcher(dispatcher), options(std::move(options)) {}

    bool authorized(const Request& req) const;
    bool admissible(const Request& req, Response& res) const;
    bool bodyFramingAccepted(const Request& req, Response& res) const;
    void serveApi(const Request& req, Response& res, const httplib::ContentReader* reader);
    void serveMethods(Response& res) const;
    void servePage(const Request& req, Response& res) const;
    void servePathList(Response& res) const;
    void serveLogin(const Request& req, Response& res) const;
    void serveAccounts(Response& res) const;
    void serveVolumes(Response& res) const;
    void serveEvents(const Request& req, Response& res) const;
    void configure();

    const host::Dispatcher& dispatcher;
    const ServerOptions options;
    const std::regex apiPath{kApiPath};
    BoundedServer server;
    int port = -1;

    std::mutex runMutex;
    bool stopRequested = false;
    enum class RunState { kIdle, kStarting, kDone } runState = RunState::kIdle;
    std::atomic<bool> runReturned{false};
    std::thread thread;
};

bool HttpServer::Impl::authorized(const Request& req) const {
    if (options.noAuth) {
        return true;
    }
    const std::string authorization = trim(req.get_header_value("Authorization"));
    if (authorization.size() > 7 && lower(authorization.substr(0, 7)) == "bearer ") {
        return TokensEqual(trim(authorization.substr(7)), options.token);
    }
    const size_t cookies = req.get_header_value_count("Cookie");
    for (size_t i = 0; i < cookies; ++i) {
        const std::string header = req.get_header_value("Cookie", i);
        size_t start = 0;
        while (start <= header.size()) {
            size_t end = header.find(';', start);
            if (end == std::string::npos) {
                end = header.size();
            }
            const std::string pair = trim(header.substr(start, end - start));
            const size_t equals = pair.find('=');
            if (equals != std::string::npos && pair.substr(0, equals) == kTokenCookie &&
                TokensEqual(pair.substr(equals + 1), options.token)) {
                return true;
            }
            start = end + 1;
        }
    }
    return false;
}

// Everything decided from the request line and headers alone, before a body
// is read or a module runs.
bool HttpServer::Impl::admissible(const Request& req, Response& res) const {
    // Without a token the Host header is what keeps pages of other sites,
    // which a rebound DNS name may point here, from calling the API.
    if (options.noAuth && !isLoopbackHost(req.get_header_value("Host"))) {
        refuseAndClose(res, 403, "the Host header names no loopback address");
        return false;
    }
    if (req.path != "/login" && !authorized(req)) {
        refuseAndClose(res, 401, statusMessage(401));
        res.set_header("WWW-Authenticate", "Bearer");
        return false;
    }
    if (req.method != "GET" && req.method != "HEAD" && req.method != "POST") {
        refuseAndClose(res, 405, statusMessage(405));
        res.set_header("Allow", "GET, HEAD, POST");
        return false;
    }
    if (!bodyFramingAccepted(req, res)) {
        return false;
    }
    if (req.has_header("Content-Length")) {
        const std::string length = trim(req.get_header_value("Content-Length"));
        const bool digits = !length.empty() && length.size() <= 19 &&
                            std::all_of(length.begin(), length.end(),
                                        [](unsigned char c) { return std::isdigit(c); });
        if (!digits) {
            refuseAndClose(res, 400, "the Content-Length is not a number");
            return false;
        }
        if (std::stoull(length) > kMaxBodyBytes) {
            refuseAndClose(res, 413, statusMessage(413));
            return false;
        }
    }
    return true;
}

// httplib bounds only a body with a Content-Length and inflates compressed
// bodies without bound; a chunked body is counted by the API's own reader
// alone, so it is taken nowhere else.
bool HttpServer::Impl::bodyFramingAccepted(const Request& req, Response& res) const {
    const size_t encodings = req.get_header_value_count("Transfer-Encoding");
    if (encodings > 0) {
        if (encodings > 1 || lower(trim(req.get_header_value("Transfer-Encoding"))) != "chunked") {
            refuseAndClose(res, 501, statusMessage(501));
            return false;
        }
        if (req.has_header("Content-Length")) {
            refuseAndClose(res, 400, "the request has both a Content-Length and a chunked body");
            return false;
        }
        if (req.method != "POST" || !std::regex_match(req.path, apiPath)) {
            refuseAndClose(res, 411,
                           "a chunked body is taken only by POST /api/<API>/<version>/"
                           "<method>; send a Content-Length");
            return false;
        }
    }
    if (req.get_header_value_count("Content-Length") > 1) {
        refuseAndClose(res, 400, "the request has more than one Content-Length");
        return false;
    }
    if (req.has_header("Content-Encoding") &&
        lower(trim(req.get_header_value("Content-Encoding"))) != "identity") {
        refuseAndClose(res, 415, "compressed request bodies are not accepted");
        return false;
    }
    return true;
}

void HttpServer::Impl::serveMethods(Response& res) const {
    Json::Value methods(Json::arrayValue);
    for (const host::MethodRow& row : dispatcher.Rows()) {
        Json::Value entry(Json::objectValue);
        entry["api"] = row.api;
        entry["version"] = row.version;
        entry["method"] = row.method;
        entry["path"] = "/api/" + row.api + "/" + std::to_string(row.version) + "/" + row.method;
        methods.append(entry);
    }
    Json::Value body(Json::objectValue);
    body["success"] = true;
    body["data"]["methods"] = methods;
    answerJson(res, 200, body);
}

void HttpServer::Impl::servePathList(Response& res) const {
    std::string text = "zirk-webapi: the web page is not installed here. Paths served:\n\n";
    text += "GET  /api                  the methods, as JSON\n";
    for (const host::MethodRow& row : dispatcher.Rows()) {
        text += "GET  /api/" + row.api + "/" + std::to_string(row.version) + "/" + row.method +
                "?<fields>\nPOST /api/" + row.api + "/" + std::to_string(row.version) + "/" +
                row.method + "  (JSON object or form fields)\n";
    }
    text += "GET  /host/accounts        user and group names\n";
    text += "GET  /host/volumes         volumes: mount path, mounted, quotas on\n";
    text += "GET  /host/events?after=ID&limit=N   event-log entries\n";
    res.status = 200;
    res.set_content(text, "text/plain; charset=utf-8");
}

void HttpServer::Impl::servePage(const Request& req, Response& res) const {
    std::string content;
    std::string type;
    switch (ReadWebFile(options.webDir, req.path, &content, &type)) {
        case WebFile::kFound:
            res.status = 200;
            res.set_content(content, type.c_str());
            return;
        case WebFile::kNotFound:
            if (req.path == "/") {
                servePathList(res);
            } else {
                refuse(res, 404, statusMessage(404));
            }
            return;
        case WebFile::kFailed:
            refuse(res, 500, statusMessage(500));
            return;
    }
}

void HttpServer::Impl::serveAccounts(Response& res) const {
    Json::Value names = services::AccountNames();
    if (names.isNull()) {
        refuse(res, 500, statusMessage(500));
        return;
    }
    Json::Value body(Json::objectValue);
    body["success"] = true;
    body["data"] = std::move(names);
    answerJson(res, 200, body);
}

// The quota API reports an unmounted volume only with zeros; the page asks
// here which volumes are mounted and take quotas.
void HttpServer::Impl::serveVolumes(Response& res) const {
    Json::Value volumes = services::VolumeStates();
    if (volumes.isNull()) {
        refuse(res, 500, statusMessage(500));
        return;
    }
    Json::Value body(Json::objectValue);
    body["success"] = true;
    body["data"]["volumes"] = std::move(volumes);
    answerJson(res, 200, body);
}

void HttpServer::Impl::serveEvents(const Request& req, Response& res) const {
    long long after = 0;
    long long limit = kDefaultEvents;
    for (const char* name : {"after", "limit"}) {
        if (req.get_param_value_count(name) > 1) {
            refuse(res, 400, std::string("\"") + name + "\" is given twice");
            return;
        }
    }
    if (req.has_param("after") &&
        !parseCount(req.get_param_value("after"), std::numeric_limits<long long>::max(), &after)) {
        refuse(res, 400, "\"after\" must be an event id (digits)");
        return;
    }
    if (req.has_param("limit") &&
        (!parseCount(req.get_param_value("limit"), kMaxEvents, &limit) || limit < 1)) {
        refuse(res, 400, "\"limit\" must be a number from 1 to 1000");
        return;
    }
    // Ids grow by one per entry, so the newest entries are asked for first;
    // the whole tail is read only when ids turn out to have gaps.
    const long long last = services::LastEventId();
    const long long from = std::max(after, last - limit);
    Json::Value entries = services::EventLog(from);
    if (static_cast<long long>(entries.size()) < limit && from > after) {
        entries = services::EventLog(after);
    }
    Json::Value events(Json::arrayValue);
    const Json::ArrayIndex total = entries.size();
    const Json::ArrayIndex skip = total > static_cast<Json::ArrayIndex>(limit)
                                      ? total - static_cast<Json::ArrayIndex>(limit)
                                      : 0;
    for (Json::ArrayIndex i = skip; i < total; ++i) {
        events.append(entries[i]);
    }
    Json::Value body(Json::objectValue);
    body["success"] = true;
    body["data"]["events"] = events;
    answerJson(res, 200, body);
}

void HttpServer::Impl::serveLogin(const Request& req, Response& res) const {
    if (options.noAuth) {
        res.set_redirect("/", 303);
        return;
    }
    if (req.get_param_value_count("token") != 1 ||
        !TokensEqual(req.get_param_value("token"), options.token)) {
        refuse(res, 401, statusMessage(401));
        return;
    }
    // The cookie, not the address bar, carries the token from here on.
    res.set_header("Set-Cookie", std::string(kTokenCookie) + "=" + options.token +
                                     "; Path=/; HttpOnly; SameSite=Strict");
    res.set_redirect("/", 303);
}

void HttpServer::Impl::serveApi(const Request& req, Response& res,
                                const httplib::ContentReader* reader) {
    ParamCollector params;
    for (const auto& field : req.params) {
        if (!params.AddField(field.first, field.second)) {
            refuse(res, params.Error().status, params.Error().message);
            return;
        }
    }
    if (reader) {
        const std::string type = mediaType(req);
        size_t received = 0;
        bool tooLarge = false;
        const auto counted = [&](size_t length) {
            received += length;
            tooLarge = tooLarge || received > kMaxBodyBytes;
            return !tooLarge;
        };
        std::string body;
        std::vector<std::pair<std::string, std::string>> parts;
        bool tooManyParts = false;
        bool read = false;
        if (type == "multipart/form-data") {
            read = (*reader)(
                [&](const httplib::MultipartFormData& part) {
                    if (parts.size() >= kMaxParams) {
                        tooManyParts = true;
                        return false;
                    }
                    parts.emplace_back(part.name, "");
                    return true;
                },
                [&](const char* data, size_t length) {
                    if (!counted(length) || parts.empty()) {
                        return false;
                    }
                    parts.back().second.append(data, length);
                    return true;
                });
        } else {
            read = (*reader)([&](const char* data, size_t length) {
                if (!counted(length)) {
                    return false;
                }
                body.append(data, length);
                return true;
            });
        }
        if (!read || tooLarge || tooManyParts) {
            if (tooLarge || res.status == 413) {
                refuseAndClose(res, 413, statusMessage(413));
            } else if (tooManyParts) {
                refuseAndClose(res, 400, "more than 64 parameters");
            } else {
                refuseAndClose(res, 400, "the request body could not be read");
            }
            return;
        }
        bool added = true;
        if (type == "multipart/form-data") {
            for (const auto& part : parts) {
                added = added && params.AddField(part.first, part.second);
            }
        } else if (type == "application/x-www-form-urlencoded") {
            for (const auto& field : ParseFormText(body)) {
                added = added && params.AddField(field.first, field.second);
            }
        } else if (type == "application/json") {
            added = params.AddJsonBody(body);
        } else if (!body.empty()) {
            refuse(res, 415, statusMessage(415));
            return;
        }
        if (!added) {
            refuse(res, params.Error().status, params.Error().message);
            return;
        }
    }

    const std::string api = req.matches[1].str();
    const int version = std::stoi(req.matches[2].str());
    const std::string method = req.matches[3].str();
    if (!IsValidUtf8(api) || !IsValidUtf8(method)) {
        refuse(res, 400, "the path is not valid UTF-8 text");
        return;
    }
    host::DispatchResult result;
    {
        services::RequestScope scope(false);
        result = dispatcher.DispatchText(api, version, method, params.Params());
        if (options.log && (result.ContractBroken() || result.threw || scope.Unreleased() > 0 ||
                            scope.Problems().size() > 0)) {
            options.log(printable(api + " " + method) + ": the call broke the host contract or " +
                        "left " + std::to_string(scope.Unreleased()) + " records unreleased");
        }
    }
    answerJsonText(res, httpStatusOf(result), std::move(result.envelopeText));
}

void HttpServer::Impl::configure() {
    server.new_task_queue = [this] {
        return new BoundedPool(options.workers, options.queuedConnections);
    };
    // httplib's default also sets SO_REUSEPORT, which would let a second
    // server of the same user share, and take, the port.
    server.set_socket_options([](socket_t sock) {
        int yes = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    });
    // httplib writes an answer's head and body in two sends; without this the
    // body of every answer on a kept-alive connection waits for the client's
    // delayed acknowledgement of the head.
    server.set_tcp_nodelay(true);
    server.set_read_timeout(options.readTimeoutSeconds);
    server.set_write_timeout(options.writeTimeoutSeconds);
    server.set_keep_alive_timeout(2);
    server.set_keep_alive_max_count(20);
    // Only bodies with a Content-Length are bounded by this; the content
    // receivers below count the others.
    server.set_payload_max_length(kMaxBodyBytes);
    server.set_default_headers({{"Cache-Control", "no-store"},
                                {"X-Content-Type-Options", "nosniff"},
                                {"Referrer-Policy", "no-referrer"}});

    server.set_pre_routing_handler([this](const Request& req, Response& res) {
        return admissible(req, res) ? HandlerResponse::Unhandled : HandlerResponse::Handled;
    });
    // Without this the client would be told to send a body that is refused.
    server.set_expect_100_continue_handler([this](const Request& req, Response& res) {
        return admissible(req, res) ? 100 : res.status;
    });
    // Otherwise httplib copies an exception's text into a response header.
    server.set_exception_handler([](const Request&, Response& res, std::exception_ptr) {
        refuseAndClose(res, 500, statusMessage(500));
    });
    // The statuses httplib answers by itself get the same JSON body.
    server.set_error_handler(
        httplib::Server::HandlerWithResponse([](const Request&, Response& res) {
            if (!res.body.empty()) {
                return HandlerResponse::Unhandled;
            }
            if (BoundedServer::HeadCutOff()) {
                refuseAndClose(res, 431, "the request line and headers are larger than 64 KiB");
                return HandlerResponse::Handled;
            }
            refuse(res, res.status, statusMessage(res.status));
            return HandlerResponse::Handled;
        }));
    if (options.log) {
        server.set_logger([this](const Request& req, const Response& res) {
            options.log(printable(req.method) + " " + printable(req.path) + " " +
                        std::to_string(res.status));
        });
    }

    server.Get(kApiPath,
               [this](const Request& req, Response& res) { serveApi(req, res, nullptr); });
    server.Post(kApiPath,
                [this](const Request& req, Response& res, const httplib::ContentReader& reader) {
                    serveApi(req, res, &reader);
                });
    server.Get("/api/?", [this](const Request&, Response& res) { serveMethods(res); });
    server.Get("/login", [this](const Request& req, Response& res) { serveLogin(req, res); });
    server.Get("/host/accounts", [this](const Request&, Response& res) { serveAccounts(res); });
    server.Get("/host/volumes", [this](const Request&, Response& res) { serveVolumes(res); });
    server.Get("/host/events",
               [this](const Request& req, Response& res) { serveEvents(req, res); });
    // Last, so that it takes only the paths that no route above names.
    server.Get("/.*", [this](const Request& req, Response& res) { servePage(req, res); });
}

HttpServer::HttpServer(const host::Dispatcher& dispatcher, ServerOptions options)
    : impl_(new Impl(dispatcher, std::move(options))) {
    impl_->configure();
}

HttpServer::~HttpServer() {
    Stop();
}

bool HttpServer::Bind(std::string* error) {
    const ServerOptions& options = impl_->options;
    if (!IsLoopbackAddress(options.address)) {
        unsigned char buffer[sizeof(struct in6_addr)];
        if (inet_pton(AF_INET, options.address.c_str(), buffer) != 1 &&
            inet_pton(AF_INET6, options.address.c_str(), buffer) != 1) {
            *error = "the address to listen on must be a numeric IP address";
            return false;
        }
        if (options.noAuth) {
            *error = "--no-auth is allowed only on a loopback address (127.0.0.1 or ::1), not " +
                     options.address;
            return false;
        }
    }
    if (!options.noAuth && options.token.empty()) {
        *error = "no access token";
        return false;
    }
    if (options.port < 0 || options.port > 65535 || options.workers < 1 ||
        options.queuedConnections < 1) {
        *error = "the server options are out of range";
        return false;
    }
    if (options.port == 0) {
        impl_->port = impl_->server.bind_to_any_port(options.address);
    } else if (impl_->server.bind_to_port(options.address, options.port)) {
        impl_->port = options.port;
    }
    if (impl_->port <= 0) {
        impl_->port = -1;
        *error = "cannot listen on " + options.address + " port " + std::to_string(options.port) +
                 " (in use, or not an address of this machine)";
        return false;
    }
    return true;
}

int HttpServer::Port() const {
    return impl_->port;
}

std::string HttpServer::BaseUrl() const {
    const std::string& address = impl_->options.address;
    const bool v6 = address.find(':') != std::string::npos;
    return "http://" + (v6 ? "[" + address + "]" : address) + ":" + std::to_string(impl_->port);
}

void HttpServer::Run() {
    {
        std::lock_guard<std::mutex> lock(impl_->runMutex);
        if (impl_->stopRequested || impl_->port < 0) {
            return;
        }
        impl_->runState = Impl::RunState::kStarting;
    }
    impl_->server.listen_after_bind();
    impl_->runReturned = true;
}

bool HttpServer::Start(std::string* error) {
    if (!Bind(error)) {
        return false;
    }
    impl_->thread = std::thread([this] { Run(); });
    return true;
}

void HttpServer::Stop() {
    {
        std::lock_guard<std::mutex> lock(impl_->runMutex);
        if (!impl_->stopRequested) {
            impl_->stopRequested = true;
            // httplib ignores a stop that comes before its loop has begun.
            if (impl_->runState == Impl::RunState::kStarting) {
                while (!impl_->server.is_running() && !impl_->runReturned) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
                if (!impl_->runReturned) {
                    impl_->server.stop();
                }
            }
        }
    }
    if (impl_->thread.joinable() && impl_->thread.get_id() != std::this_thread::get_id()) {
        impl_->thread.join();
    }
}

}  // namespace program
}  // namespace zirk
