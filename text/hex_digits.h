// Hex digits, in one table: written lower-case, read in either case.
#pragma once

#include <cstddef>
#include <string>

namespace zirk {
namespace text {

inline void AppendHexByte(unsigned char byte, std::string* out) {
    static constexpr char kDigits[] = "0123456789abcdef";
    out->push_back(kDigits[byte >> 4]);
    out->push_back(kDigits[byte & 0x0F]);
}

// The value of one hex digit; -1 for any other character.
inline int HexDigitValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// The byte that "%XY" at position i of s stands for; -1 unless s holds a '%'
// and two hex digits there.
inline int PercentEscapedByte(const std::string& s, size_t i) {
    if (i + 2 >= s.size() || s[i] != '%') {
        return -1;
    }
    const int high = HexDigitValue(s[i + 1]);
    const int low = HexDigitValue(s[i + 2]);
    return high < 0 || low < 0 ? -1 : high * 16 + low;
}

}  // namespace text
}  // namespace zirk
