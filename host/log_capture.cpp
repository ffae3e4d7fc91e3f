#include "host/log_capture.h"

#include <atomic>
#include <cstdio>
#include <string>

#include "host/printable_text.h"

namespace zirk {
namespace host {

namespace {

thread_local LogCapture* innermost = nullptr;
std::atomic<bool> toSyslogFlag{true};
std::atomic<bool> toStderrFlag{false};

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
        // One line on standard error per log line, whatever a name in it holds.
        const std::string printable = PrintableText(line) + "\n";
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
