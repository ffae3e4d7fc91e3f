/*
 * Parses the text of a listen address and checks it against the rules for listening, with and
 * without a token. ParseListenAddress splits the text and checks its syntax, while
 * CheckListenRules takes an address and port already split and checks both again, so it doesn't
 * depend on the parser having run. Both accept numeric addresses only and look no name up. On
 * failure they write just the error text and return false.
 */
#include "host/program/listen_rules.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cctype>

namespace zirk {
namespace program {

namespace {

// inet_pton takes numeric forms only, so "localhost" fails here. The buffer has the size of an
// IPv6 address, which also holds the four bytes of an IPv4 one.
bool isNumericAddress(const std::string& address) {
    unsigned char buffer[sizeof(struct in6_addr)];
    return inet_pton(AF_INET, address.c_str(), buffer) == 1 ||
           inet_pton(AF_INET6, address.c_str(), buffer) == 1;
}

}  // namespace

bool ParseListenAddress(const std::string& text, std::string* address, int* port,
                        std::string* error) {
    std::string host;
    std::string portText;
    if (!text.empty() && text[0] == '[') {
        const size_t close = text.find(']');
        // The text must go on after the bracket with a colon: "[::1]" and "[::1]8080" are refused,
        // "[::1]:8080" gives "::1" and "8080".
        if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') {
            *error = "--listen wants ADDR:PORT or [ADDR]:PORT, not " + text;
            return false;
        }
        host = text.substr(1, close - 1);
        portText = text.substr(close + 2);
    } else {
        const size_t colon = text.rfind(':');
        // A second colon means an IPv6 address without brackets, where "::1:8080" could be an
        // address alone or an address with a port.
        if (colon == std::string::npos || text.find(':') != colon) {
            *error = "--listen wants ADDR:PORT or [ADDR]:PORT, not " + text;
            return false;
        }
        host = text.substr(0, colon);
        portText = text.substr(colon + 1);
    }
    if (!isNumericAddress(host)) {
        *error = "--listen wants a numeric IP address, not " + host;
        return false;
    }
    // At most five digits reach std::stoi, so it sees 99999 at the highest and can't throw. Signs
    // and spaces fail the digit test.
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

bool CheckListenRules(const std::string& address, int port, bool noAuth, std::string* error) {
    if (!isNumericAddress(address)) {
        *error = "the address to listen on must be a numeric IP address, not " + address;
        return false;
    }
    if (port < 0 || port > 65535) {
        *error = "the port to listen on must be from 0 to 65535";
        return false;
    }
    if (noAuth && !IsLoopbackAddress(address)) {
        *error = "--no-auth is refused on " + address +
                 ", which other machines may reach; use a loopback address (127.0.0.1 or ::1)";
        return false;
    }
    return true;
}

}  // namespace program
}  // namespace zirk
