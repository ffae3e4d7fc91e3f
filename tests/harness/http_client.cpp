/*
 * Sends HTTP/1.1 requests over loopback and turns each reply into an HttpAnswer, or into nothing.
 * PostForm encodes its fields and hands them to Post, which adds the content type; Post and Get
 * both end in Send, where all network work happens. Send keeps its io_context, stream and parser
 * as locals, so calls share nothing but the port and the time limit.
 */
#include "tests/harness/http_client.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <cctype>
#include <chrono>

#include "text/hex_digits.h"

namespace zirk {
namespace testing {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;

// Compares lowercased bytes, and a string sorts before any longer one it begins. "ETag" and "etag"
// are therefore equivalent keys, which lets Header find a field in whatever case the server wrote
// it.
bool CaseInsensitiveLess::operator()(const std::string& a, const std::string& b) const {
    const size_t size = std::min(a.size(), b.size());
    for (size_t i = 0; i < size; ++i) {
        const int left = std::tolower(static_cast<unsigned char>(a[i]));
        const int right = std::tolower(static_cast<unsigned char>(b[i]));
        if (left != right) {
            return left < right;
        }
    }
    return a.size() < b.size();
}

std::string HttpAnswer::Header(const std::string& name) const {
    const auto found = headers.find(name);
    return found == headers.end() ? "" : found->second;
}

std::string PercentEncode(const std::string& text) {
    std::string encoded;
    for (const char c : text) {
        // Where char is signed, bytes above 127 would reach isalnum as negative values, which is
        // undefined. A space comes out as %20, not as a plus sign.
        const auto byte = static_cast<unsigned char>(c);
        if (std::isalnum(byte) || c == '-' || c == '.' || c == '_' || c == '~') {
            encoded += c;
        } else {
            encoded += '%';
            text::AppendHexByte(byte, &encoded);
        }
    }
    return encoded;
}

HttpResult HttpClient::Send(const std::string& method, const std::string& target,
                            const Headers& headers, const std::string& body) const {
    net::io_context io;
    beast::tcp_stream stream(io);
    http::request<http::string_body> request;
    request.method_string(method);
    request.target(target);
    request.version(11);
    request.set(http::field::host, "127.0.0.1:" + std::to_string(port_));
    for (const auto& header : headers) {
        request.insert(header.first, header.second);
    }
    // A POST with an empty body comes here too, so that prepare_payload announces a Content-Length
    // of 0.
    if (!body.empty() || method == "POST") {
        request.body() = body;
        request.prepare_payload();
    }
    request.keep_alive(false);
    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    parser.body_limit(64 * 1024 * 1024);
    bool answered = false;
    // The stream's timeout governs only asynchronous operations, hence the chain of callbacks
    // below. Set once, it covers connect, write and read together; when it expires, the pending
    // operation fails and answered stays false.
    stream.expires_after(std::chrono::seconds(seconds_));
    const net::ip::tcp::endpoint endpoint(net::ip::address_v4::loopback(),
                                          static_cast<unsigned short>(port_));
    stream.async_connect(endpoint, [&](const beast::error_code& ec) {
        if (ec) {
            return;
        }
        http::async_write(stream, request, [&](const beast::error_code&, size_t) {
            // A server that refused midway may have answered all the same.
            http::async_read(stream, buffer, parser,
                             [&](const beast::error_code& read, size_t) { answered = !read; });
        });
    });
    // Returns only when no handler is left to run, so the locals that the callbacks hold by
    // reference outlive them.
    io.run();
    if (!answered) {
        return std::nullopt;
    }
    HttpAnswer answer;
    answer.status = static_cast<int>(parser.get().result_int());
    for (const auto& field : parser.get()) {
        answer.headers.emplace(std::string(field.name_string()), std::string(field.value()));
    }
    answer.body = std::move(parser.get().body());
    return answer;
}

HttpResult HttpClient::Get(const std::string& target, const Headers& headers) const {
    return Send("GET", target, headers, "");
}

HttpResult HttpClient::Post(const std::string& target, const Headers& headers,
                            const std::string& body, const std::string& contentType) const {
    Headers all = headers;
    // Headers is a multimap, so this adds to a Content-Type the caller already passed instead of
    // replacing it.
    all.emplace("Content-Type", contentType);
    return Send("POST", target, all, body);
}

HttpResult HttpClient::PostForm(
    const std::string& target, const Headers& headers,
    const std::vector<std::pair<std::string, std::string>>& fields) const {
    std::string body;
    for (const auto& field : fields) {
        // The fields a = "1 2" and b = "" give a=1%202&b= as the body.
        body += (body.empty() ? "" : "&") + PercentEncode(field.first) + "=" +
                PercentEncode(field.second);
    }
    return Post(target, headers, body, "application/x-www-form-urlencoded");
}

}  // namespace testing
}  // namespace zirk
