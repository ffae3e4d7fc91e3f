/*
 * Copies text byte by byte, writing control bytes and backslashes as escapes.
 */
#include "host/printable_text.h"

#include "text/hex_digits.h"

namespace zirk {
namespace host {

std::string PrintableText(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        // Where char is signed, a UTF-8 byte such as 0xC3 would be negative and pass for a control
        // byte.
        const auto byte = static_cast<unsigned char>(c);
        if (byte == '\\') {
            out += "\\\\";
        } else if (byte < 0x20 || byte == 0x7F) {
            out += "\\x";
            text::AppendHexByte(byte, &out);
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace host
}  // namespace zirk
