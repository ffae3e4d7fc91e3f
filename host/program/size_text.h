// Sizes and states in the words the page uses, for the command line: MB
// with 1 GB = 1024 MB, 0 as "No Limit"; names with control characters shown
// as escapes so that one row prints as one line.
#pragma once

#include <cstddef>
#include <string>

#include "host/program/account_report.h"

namespace zirk {
namespace program {

// A quota limit in the largest unit that still shows it exactly (two
// decimals at most): "10 GB", "1.5 TB", "1100 MB", "No Limit".
std::string QuotaText(double mb);
// A measured amount, rounded to what a person reads at a glance: "3 GB",
// "1.46 GB", "0 MB".
std::string SizeText(double mb);
// "Limited", "No Limit", "Not mounted", "Quotas off".
const char* StateText(TargetState state);

// Columns the text takes once escaped by host::PrintableText: one per
// character of UTF-8.
size_t TerminalWidth(const std::string& text);

}  // namespace program
}  // namespace zirk
