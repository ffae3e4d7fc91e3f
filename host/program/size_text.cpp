/*
 * Puts amounts in MB and target states into words for the command line. Both size functions try
 * the units from the largest down and format through amountText. QuotaText goes to a smaller unit
 * rather than lose precision, while SizeText stays with the largest unit that fits and rounds.
 */
#include "host/program/size_text.h"

#include <cmath>
#include <cstdio>

#include "host/printable_text.h"

namespace zirk {
namespace program {

namespace {

struct Unit {
    const char* name;
    double mb;
};
// Must run from largest to smallest, since the first unit that fits is taken.
const Unit kUnits[] = {{"TB", 1024.0 * 1024.0}, {"GB", 1024.0}, {"MB", 1.0}};

// At most two decimals, trailing zeros left out: 1.5, 20, 1.25.
std::string amountText(double amount) {
    char text[64];
    std::snprintf(text, sizeof(text), "%.2f", amount);
    std::string shown = text;
    // The point that "%.2f" writes stops this loop: "20.00" becomes "20." and then "20", and the
    // zeros of "100" stay.
    while (shown.back() == '0') {
        shown.pop_back();
    }
    if (shown.back() == '.') {
        shown.pop_back();
    }
    return shown;
}

}  // namespace

std::string QuotaText(double mb) {
    if (mb <= 0) {
        return "No Limit";
    }
    for (const Unit& unit : kUnits) {
        const double amount = mb / unit.mb;
        // 1536 MB is 1.5 GB, 150 hundredths, and is taken. 1100 MB is about 107.42 hundredths of a
        // GB, so it falls through to "1100 MB".
        const double hundredths = amount * 100;
        if (amount >= 1 && hundredths == std::floor(hundredths)) {
            return amountText(amount) + " " + unit.name;
        }
    }
    return amountText(mb) + " MB";
}

std::string SizeText(double mb) {
    for (const Unit& unit : kUnits) {
        const double amount = mb / unit.mb;
        if (amount >= 1 || unit.mb == 1.0) {
            // Keeps about three figures: 1500 MB is 1.4648 GB and shows as "1.46 GB", 15.26 as
            // 15.3 and 150.4 as 150.
            const int digits = amount >= 100 || amount == 0 ? 0 : amount >= 10 ? 1 : 2;
            const double scale = std::pow(10.0, digits);
            return amountText(std::round(amount * scale) / scale) + " " + unit.name;
        }
    }
    return amountText(mb) + " MB";
}

const char* StateText(TargetState state) {
    switch (state) {
        case TargetState::kLimited:
            return "Limited";
        case TargetState::kNoLimit:
            return "No Limit";
        case TargetState::kNotMounted:
            return "Not mounted";
        case TargetState::kQuotasOff:
            return "Quotas off";
    }
    return "";
}

size_t TerminalWidth(const std::string& text) {
    size_t width = 0;
    for (char c : host::PrintableText(text)) {
        // Continuation bytes of UTF-8 add no column.
        width += (static_cast<unsigned char>(c) & 0xC0) == 0x80 ? 0 : 1;
    }
    return width;
}

}  // namespace program
}  // namespace zirk
