// The program's own syslog. Executables export it, so the modules they load
// bind their syslog calls here, and the lines reach the log capture.
#undef _FORTIFY_SOURCE

#include <syslog.h>

#include <cstdarg>
#include <cstdio>
#include <string>

#include "host/log_capture.h"

namespace {

void hookedLine(int priority, const char* format, va_list args) {
    if (!format) {
        return;
    }
    va_list forward;
    va_copy(forward, args);
    char small[512];
    va_list probe;
    va_copy(probe, args);
    const int length = std::vsnprintf(small, sizeof small, format, probe);
    va_end(probe);
    if (length < 0) {
        zirk::host::RecordLogLine(priority, format);
    } else if (static_cast<size_t>(length) < sizeof small) {
        zirk::host::RecordLogLine(priority, small);
    } else {
        std::string text(static_cast<size_t>(length) + 1, '\0');
        std::vsnprintf(&text[0], text.size(), format, args);
        text.resize(static_cast<size_t>(length));
        zirk::host::RecordLogLine(priority, text.c_str());
    }
    if (zirk::host::LogForwardedToSyslog()) {
        vsyslog(priority, format, forward);
    }
    va_end(forward);
}

}  // namespace

extern "C" {

void syslog(int priority, const char* format, ...) {
    va_list args;
    va_start(args, format);
    hookedLine(priority, format, args);
    va_end(args);
}

// What fortified builds call in place of syslog.
void __syslog_chk(int priority, int, const char* format, ...) {
    va_list args;
    va_start(args, format);
    hookedLine(priority, format, args);
    va_end(args);
}

}  // extern "C"
