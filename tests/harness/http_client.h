// A small HTTP client for the tests, over Boost.Beast: one connection per
// request to 127.0.0.1, with a deadline for the whole exchange.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zirk {
namespace testing {

struct CaseInsensitiveLess {
    bool operator()(const std::string& a, const std::string& b) const;
};

using Headers = std::multimap<std::string, std::string, CaseInsensitiveLess>;

struct HttpAnswer {
    int status = -1;
    Headers headers;
    std::string body;
    // The first value of a header, or "".
    std::string Header(const std::string& name) const;
};

// Nothing when no whole answer came (refused, reset, or past the deadline).
using HttpResult = std::optional<HttpAnswer>;

class HttpClient {
  public:
    explicit HttpClient(int port, int seconds = 30) : port_(port), seconds_(seconds) {}

    HttpResult Get(const std::string& target, const Headers& headers = {}) const;
    HttpResult Post(const std::string& target, const Headers& headers, const std::string& body,
                    const std::string& contentType) const;
    // application/x-www-form-urlencoded fields, percent-encoded here.
    HttpResult PostForm(const std::string& target, const Headers& headers,
                        const std::vector<std::pair<std::string, std::string>>& fields) const;
    HttpResult Send(const std::string& method, const std::string& target, const Headers& headers,
                    const std::string& body) const;

  private:
    int port_;
    int seconds_;
};

// Percent-encodes everything but letters, digits and -._~
std::string PercentEncode(const std::string& text);

}  // namespace testing
}  // namespace zirk
