#include "host/log_capture.h"

#include <atomic>
#include <cstdio>
#include <string>

namespace zirk {
namespace host {

namespace {

thread_local LogCapture* innermost = nullptr;
std::atomic<bool> toSyslogFlag{true};
std::atomic<bool> toStderrFlag{false};

// One line on standard error per log line, whatever a name in it holds: a
// control character is shown as an escape, so a newline cannot start a line
// that looks like a log line of its own.
std::string printableLine(const char* line) {
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    for (const char* c = line; *c != '\0'; ++c) {
        const auto byte = static_cast<unsigned char>(*c);
        if (byte == '\\') {
            out += "\\\\";
        } else if (byte < 0x20 || byte == 0x7F) {
            out += "\\x";
            out += kHex[byte >> 4];
            out += kHex[byte & 0x0F];
        } else {
            out += static_cast<char>(byte);
        }
    }
    out += '\n';
    return out;
}

}  // namespace

LogCapture::LogCapture() : outer_(innermost) {
    innermost = this;
}

// Captures are scoped objects, so the one ending is the innermost.
LogCapture::~LogCapture() {
    innermost = outer_;
}

void RecordLogLine(int priority, const char* text) {
    const char* line = text ? text : "";
    if (innermost) {
        innermost->lines_.push_back(LogLine{priority, line});
    }
    if (toStderrFlag.load(std::memory_order_relaxed)) {
        const std::string printable = printableLine(line);
        std::fwrite(printable.data(), 1, printable.size(), stderr);
    }
}

void SetLogForwarding(bool toSyslog, bool toStderr) {
    toSyslogFlag.store(toSyslog, std::memory_order_relaxed);
    toStderrFlag.store(toStderr, std::memory_order_relaxed);
}

bool LogForwardedToSyslog() {
    return toSyslogFlag.load(std::memory_order_relaxed);
}

}  // namespace host
}  // namespace zirk
