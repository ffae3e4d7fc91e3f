// Captures the system log lines that code running on this thread writes.
//
// Programs and tests that link the object library zirk_syslog_hook carry
// their own syslog, which the modules bind to; it records each line for the
// capture active on the calling thread and passes it on to the C library.
#pragma once

#include <string>
#include <vector>

namespace zirk {
namespace host {

struct LogLine {
    int priority;
    std::string text;
};

// Lines go to the innermost capture of the writing thread only.
class LogCapture {
  public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    const std::vector<LogLine>& Lines() const { return lines_; }

  private:
    friend void RecordLogLine(int priority, const char* text);
    std::vector<LogLine> lines_;
    LogCapture* outer_;
};

// Called by the syslog hook for every line written.
void RecordLogLine(int priority, const char* text);

// Whether hooked lines are also passed to the C library's syslog (default:
// true) and printed on standard error (default: false).
void SetLogForwarding(bool toSyslog, bool toStderr);
// What the hook asks before it passes a line to the C library.
bool LogForwardedToSyslog();

}  // namespace host
}  // namespace zirk
