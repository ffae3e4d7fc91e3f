// Reading /proc/self/mountinfo lines: "ID PARENT MAJOR:MINOR ROOT MOUNT_POINT
// OPTIONS [OPTIONAL...] - FSTYPE SOURCE SUPER_OPTIONS".
#include "services/mountinfo.h"

#include <sstream>

namespace zirk {
namespace services {
namespace detail {
namespace {

// The kernel writes space, tab, newline and backslash in a field as \ and
// three octal digits.
std::string unescape(const std::string& field) {
    // Each escape becomes one byte: \040 gives 0 * 64 + 4 * 8 + 0 = 32, a space. A first digit of
    // at most 3 keeps the value within 255; a backslash without three such digits is copied as it
    // stands.
    std::string text;
    for (size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size()) {
            const char a = field[i + 1];
            const char b = field[i + 2];
            const char c = field[i + 3];
            if (a >= '0' && a <= '3' && b >= '0' && b <= '7' && c >= '0' && c <= '7') {
                text += static_cast<char>((a - '0') * 64 + (b - '0') * 8 + (c - '0'));
                i += 3;
                continue;
            }
        }
        text += field[i];
    }
    return text;
}

// Splits a field such as "8:1" into 8 and 1. The outputs are written only when both halves are
// valid.
bool parseDevice(const std::string& field, unsigned int* major, unsigned int* minor) {
    const size_t colon = field.find(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == field.size()) {
        return false;
    }
    try {
        size_t used = 0;
        const unsigned long a = std::stoul(field.substr(0, colon), &used);
        // stoul stops at the first character that is no digit, so "8x:1" uses 1 character where
        // the colon is at 2 and is refused.
        if (used != colon) {
            return false;
        }
        const unsigned long b = std::stoul(field.substr(colon + 1), &used);
        if (used != field.size() - colon - 1 || a > 0xFFFFFFFFul || b > 0xFFFFFFFFul) {
            return false;
        }
        *major = static_cast<unsigned int>(a);
        *minor = static_cast<unsigned int>(b);
        return true;
    } catch (const std::exception&) {
        // stoul throws when there are no digits or the number does not fit.
        return false;
    }
}

}  // namespace

std::vector<MountEntry> ParseMountInfo(const std::string& text) {
    std::vector<MountEntry> mounts;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::vector<std::string> fields;
        std::string word;
        while (words >> word) {
            fields.push_back(word);
        }
        // Six fixed fields, the optional ones up to "-", then three more.
        size_t dash = 6;
        while (dash < fields.size() && fields[dash] != "-") {
            ++dash;
        }
        // Also drops a line without "-", where dash has reached the end. The super options are not
        // required.
        if (dash + 2 >= fields.size()) {
            continue;
        }
        MountEntry entry;
        if (!parseDevice(fields[2], &entry.major, &entry.minor)) {
            continue;
        }
        // Decoding waits until the line is split, or a decoded space would break the field in two.
        entry.mountPoint = unescape(fields[4]);
        entry.fsType = unescape(fields[dash + 1]);
        entry.source = unescape(fields[dash + 2]);
        mounts.push_back(std::move(entry));
    }
    return mounts;
}

// The result points into mounts, so it holds only while that vector lives unchanged. The loop runs
// to the end so that a later mount replaces an earlier one.
const MountEntry* MountAt(const std::vector<MountEntry>& mounts, const std::string& path) {
    const MountEntry* found = nullptr;
    for (const MountEntry& entry : mounts) {
        if (entry.mountPoint == path) {
            found = &entry;
        }
    }
    return found;
}

}  // namespace detail
}  // namespace services
}  // namespace zirk
