// Where the server may listen, and when it may go without the access token:
// the one place that decides both, for the command line and the server.
#pragma once

#include <string>

namespace zirk {
namespace program {

// Splits "ADDR:PORT" or "[V6ADDR]:PORT" with a numeric address.
bool ParseListenAddress(const std::string& text, std::string* address, int* port,
                        std::string* error);
// 127.0.0.0/8, ::1, or an IPv4-mapped 127.0.0.0/8 address, given numerically.
bool IsLoopbackAddress(const std::string& address);

// A numeric address, a port from 0 to 65535, and --no-auth only on a
// loopback address, which no other machine reaches. False with a message fit
// for the user.
bool CheckListenRules(const std::string& address, int port, bool noAuth, std::string* error);

}  // namespace program
}  // namespace zirk
