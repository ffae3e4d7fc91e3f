// Text from outside (names, paths) on its way to a terminal or a log line.
#pragma once

#include <string>

namespace zirk {
namespace host {

// Each control character (below 0x20, and 0x7F) as \xNN and a backslash as
// \\, so that a name with a newline cannot print as two lines and one with
// ESC cannot move the cursor or repaint what was printed before.
std::string PrintableText(const std::string& text);

}  // namespace host
}  // namespace zirk
