// Testbed: the report page for people. Beside report.json every run writes
// report.html, one self-contained page (inline style, the screens as embedded
// PNG pictures, nothing fetched). Its first screen says what happened: the
// verdict in words (the report's "verdict", else one made from the report
// alone), the last screen, the partitions against the pack and the reboot.
// Below: the run's timeline (the screens at their times, the upgrading
// screens as one filmstrip, the IPC notices with their meanings, the syslog
// warnings and errors, the flash work, the faults that fired), the syslog by
// level and the raw sections. Codes are named from the program's own tables.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace testbed {

// The page for a report. artefact_dir is the run's folder: a frame's picture
// is drawn from its canvas file there (the report's "file"), else from the
// frame's "hex". expect_differences: what check_expectations found (empty:
// the expectations hold), or nullptr when none were checked. Fields the
// report lacks are left out of the page.
std::string report_html(const nlohmann::json &report, const std::string &artefact_dir,
                        const std::vector<std::string> *expect_differences = nullptr);

// Writes artefact_dir/report.html; false (with *error) when it cannot.
bool write_report_html(const nlohmann::json &report, const std::string &artefact_dir,
                       std::string *error = nullptr,
                       const std::vector<std::string> *expect_differences = nullptr);

}  // namespace testbed
