// zirk-webapi report: every account's quotas as a table, CSV or JSON, and
// with --over an exit status that a cron job or a monitoring check reads.
#include <cmath>
#include <cstdio>
#include <iomanip>
#include <iostream>
#include <memory>
#include <sstream>

#include "host/printable_text.h"
#include "host/program/account_report.h"
#include "host/program/demo_store.h"
#include "host/program/install_layout.h"
#include "host/program/size_text.h"
#include "host/program/subcommand.h"
#include "host/program/system_services.h"
#include "services/store_control.h"
#include "text/json_text.h"

namespace zirk {
namespace program {

namespace {

// What the command line fills in and runReport reads. The initial values are the defaults, and an
// empty store, system or volume means that the option was not given.
struct ReportOptions {
    std::string store;
    std::string system;
    std::string modules = DefaultModulesDir();
    bool groups = false;
    std::string volume;
    std::string sort = "account";
    // Negative means no threshold. Zero can't stand for that, since --over 0 is a valid request.
    double over = -1;
    bool csv = false;
    bool json = false;
};

// A share named photos on /vol1 reads "photos (/vol1)"; a row without a share shows the volume
// alone.
std::string target(const ReportRow& row) {
    return row.share.empty() ? row.volume : row.share + " (" + row.volume + ")";
}

// Rounds down, so 99.7 shows as 99% and 100% appears only once the limit is really reached. A
// negative percent means there is none to show and gives an empty cell.
std::string percentText(const ReportRow& row) {
    if (row.percent < 0) {
        return "";
    }
    char text[32];
    std::snprintf(text, sizeof(text), "%.0f%%", std::floor(row.percent));
    return text;
}

// Builds every cell first, then measures the columns, then prints, because a column's width
// depends on its longest cell. A user table has eight columns and a group table four; header and
// rows must add theirs in the same order and under the same condition.
void printTable(const Report& report, bool user) {
    std::vector<std::vector<std::string>> rows;
    rows.push_back({user ? "user" : "group", "volume or shared folder", "quota"});
    if (user) {
        rows[0].insert(rows[0].end(), {"used", "group limit", "binding limit", "used %"});
    }
    rows[0].push_back("state");
    for (const ReportRow& row : report.rows) {
        // An unmounted volume answers zeros, which are no figures of it.
        const bool known = row.state != TargetState::kNotMounted;
        const auto shown = [known](const std::string& text) { return known ? text : "—"; };
        std::vector<std::string> cells = {row.account, target(row), shown(QuotaText(row.quota))};
        if (user) {
            cells.insert(cells.end(), {shown(SizeText(row.used)), shown(QuotaText(row.groupLimit)),
                                       shown(QuotaText(row.bindingLimit) +
                                             (row.limitedByGroup ? " (group)" : "")),
                                       percentText(row)});
        }
        cells.push_back(StateText(row.state));
        rows.push_back(std::move(cells));
    }
    std::vector<size_t> widths(rows[0].size(), 0);
    for (const auto& cells : rows) {
        for (size_t i = 0; i < cells.size(); ++i) {
            // Widths are counted as shown on a terminal, not in bytes: the dash for an unknown
            // figure takes three bytes in UTF-8 but one column.
            widths[i] = std::max(widths[i], TerminalWidth(cells[i]));
        }
    }
    for (const auto& cells : rows) {
        std::string line;
        for (size_t i = 0; i < cells.size(); ++i) {
            line += host::PrintableText(cells[i]);
            if (i + 1 < cells.size()) {
                // The width is the largest in its column, so the subtraction can't go below zero.
                // With a column width of 7, a cell of 4 gets 5 spaces, two of them the gap between
                // columns.
                line += std::string(widths[i] - TerminalWidth(cells[i]) + 2, ' ');
            }
        }
        while (!line.empty() && line.back() == ' ') {
            line.pop_back();
        }
        std::cout << line << "\n";
    }
}

// Quotes a cell only when it holds a comma, a quote or a line break, and doubles the quotes
// inside: a"b,c becomes "a""b,c".
std::string csvCell(const std::string& text) {
    if (text.find_first_of(",\"\r\n") == std::string::npos) {
        return text;
    }
    std::string quoted = "\"";
    for (char c : text) {
        quoted += c == '"' ? "\"\"" : std::string(1, c);
    }
    return quoted + "\"";
}

// The stream's default of six digits would turn 1234567.5 into 1.23457e+06; with fifteen it stays
// 1234567.5.
std::string csvNumber(double value) {
    std::ostringstream text;
    text << std::setprecision(15) << value;
    return text.str();
}

// Writes ten fields a row, in the order of the header. A field is left empty where there is no
// figure, so a reader can tell that from a real zero: usage and group limit without usage data,
// limited_by without a positive binding limit, and a negative percent. Percentages keep one
// decimal, 87.64 becoming 87.6.
void printCsv(const Report& report) {
    std::cout << "account,volume,share,quota_mb,used_mb,group_limit_mb,binding_limit_mb,"
                 "limited_by,percent_used,state\n";
    for (const ReportRow& row : report.rows) {
        std::cout << csvCell(row.account) << "," << csvCell(row.volume) << "," << csvCell(row.share)
                  << "," << csvNumber(row.quota) << "," << (row.hasUsage ? csvNumber(row.used) : "")
                  << "," << (row.hasUsage ? csvNumber(row.groupLimit) : "") << ","
                  << csvNumber(row.bindingLimit) << ","
                  << (row.bindingLimit <= 0 ? ""
                      : row.limitedByGroup  ? "group"
                                            : "quota")
                  << "," << (row.percent < 0 ? "" : csvNumber(std::round(row.percent * 10) / 10))
                  << "," << TargetStateName(row.state) << "\n";
    }
}

// Loads the modules, opens the store, builds the report, closes the store, then prints and picks
// the exit status. A failure before the report is built prints nothing on stdout.
int runReport(const ReportOptions& options) {
    std::string error;
    host::Dispatcher dispatcher;
    if (!LoadModules(options.modules, &dispatcher, &error)) {
        std::cerr << "zirk-webapi report: " << error << "\n";
        return kExitReportFailed;
    }
    bool opened = false;
    // A system given takes precedence over a store; with neither, the demo store is opened.
    if (!options.system.empty()) {
        opened = OpenSystemServices(options.system, "report", true, &error);
    } else {
        opened = options.store.empty() ? OpenDemoStore(&error)
                                       : OpenExistingStore(options.store, &error);
    }
    if (!opened) {
        std::cerr << "zirk-webapi report: " << error << "\n";
        return kExitReportFailed;
    }
    ReportQuery query;
    query.subjectType = options.groups ? "group" : "user";
    query.volume = options.volume;
    query.sort = options.sort == "percent" ? ReportSort::kPercent : ReportSort::kAccount;
    query.atLeastPercent = options.over;
    const Report report = BuildReport(dispatcher, query);
    // The output below needs only the report and the query, so the store isn't held open while a
    // slow reader takes it.
    services::CloseStore();

    if (options.json) {
        std::cout << text::WritePrettyJson(ReportToJson(report, query)) << "\n";
    } else if (options.csv) {
        printCsv(report);
    } else {
        printTable(report, !options.groups);
    }
    // Sends the rows out before the message on stderr, so they come first when both go to one
    // terminal.
    std::cout.flush();
    // The rows that could be read are already printed, but the status is failure even if some are
    // over the threshold: an incomplete report must not pass for a full answer.
    if (!report.totals.failed.empty()) {
        std::cerr << "zirk-webapi report: the quotas of " << report.totals.failed.size()
                  << " account(s) could not be read, first "
                  << host::PrintableText(report.totals.failed[0]) << "\n";
        return kExitReportFailed;
    }
    // The threshold went into the query, so any row left has reached it. Without --over, rows are
    // the normal case and say nothing about the status.
    if (options.over >= 0 && !report.rows.empty()) {
        return kExitReportOver;
    }
    return kExitAnswered;
}

}  // namespace

// The parser writes into the shared options through references, and the returned Command holds
// them alive after this function ends. It must therefore be kept until parsing is over.
Command AddReportCommand(CLI::App& program) {
    auto options = std::make_shared<ReportOptions>();
    CLI::App* report = program.add_subcommand(
        "report",
        "Every user's (or group's) quota, usage and binding limit on every volume and "
        "shared folder");
    AddStoreOrSystemOptions(report, &options->store, &options->system);
    // The help text takes its default from the value the field has at this call, here the folder
    // found by DefaultModulesDir.
    report->add_option("--modules", options->modules, "Folder of the modules to load")
        ->capture_default_str();
    report->add_flag("--groups", options->groups, "Report groups instead of users");
    report->add_option("--volume", options->volume,
                       "Only this volume (mount path), with its shared folders");
    report->add_option("--sort", options->sort, "Order of the rows: account or percent")
        ->check(CLI::IsMember({"account", "percent"}))
        ->capture_default_str();
    // The range starts at zero, so a user can't enter the -1 that stands for no threshold. Values
    // above 100 are accepted.
    report
        ->add_option("--over", options->over,
                     "Only rows at or above PERCENT of their binding limit; exit status 1 when "
                     "there is any")
        ->check(CLI::Range(0.0, 1e6));
    auto* csv = report->add_flag("--csv", options->csv, "Comma-separated values, sizes in MB");
    auto* json = report->add_flag("--json", options->json, "The report as JSON");
    // Giving both is a usage error, so the order in which runReport tests the two flags never
    // decides the format.
    csv->excludes(json);
    report->footer(
        "Exit status: 0 reported (none at or above --over); 1 some row at or above --over; "
        "2 usage error; 4 no report: the store or the modules could not be opened, or an "
        "account's quotas could not be read.");
    // The lambda copies the shared pointer, not the options, so it sees the values parsed after
    // this line.
    return Command{report, [options] { return runReport(*options); }};
}

}  // namespace program
}  // namespace zirk
