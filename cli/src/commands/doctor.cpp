// doctor: one line per check with ✓ or ✗, the fix under each failed one, exit 0 only when
// every check passed. The configuration is loaded here, as the first check.

#include <iostream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "commands/commands.hpp"
#include "commands/common.hpp"
#include "tollvane/diagnose.hpp"
#include "tollvane/log.hpp"

namespace tollvane::cli {
namespace {

void print_step(const DiagnosticStep& step, std::ostream& out) {
  out << fmt::format("{} {}{}\n", step.ok ? "✓" : "✗", step.name,
                     step.detail.empty() ? "" : ": " + step.detail);
  if (!step.warning.empty()) out << fmt::format("  ! {}\n", step.warning);
  if (!step.ok && !step.fix.empty()) out << fmt::format("  fix: {}\n", step.fix);
  out.flush();
}

Json step_to_json(const DiagnosticStep& step) {
  return {{"step", step.name},
          {"ok", step.ok},
          {"detail", empty_as_null(step.detail)},
          {"warning", step.warning.empty() ? Json(nullptr) : Json(step.warning)},
          {"fix", step.ok || step.fix.empty() ? Json(nullptr) : Json(step.fix)}};
}

}  // namespace

int run_doctor(const std::optional<std::filesystem::path>& config_path, const GlobalOptions& options,
               std::ostream& out) {
  std::vector<DiagnosticStep> steps;
  auto report = [&](DiagnosticStep step) {
    if (!options.json) print_step(step, out);
    steps.push_back(std::move(step));
    return steps.back().ok;
  };
  auto finish = [&] {
    bool all_ok = true;
    for (const auto& step : steps) all_ok = all_ok && step.ok;
    if (options.json) {
      Json list = Json::array();
      for (const auto& step : steps) list.push_back(step_to_json(step));
      print_json({{"ok", all_ok}, {"steps", list}}, out);
    } else {
      out << (all_ok ? "All checks passed.\n" : "Some checks failed.\n");
    }
    return all_ok ? 0 : 1;
  };

  std::filesystem::path path;
  if (config_path) {
    path = *config_path;
  } else if (auto default_path = default_config_path(); default_path) {
    path = *default_path;
  } else {
    report({"config file found and valid", false, default_path.error().message, "set HOME or give -c CONFIG",
            ""});
    return finish();
  }
  // A file whose only fault is keys it does not know still loads: the other checks go on.
  const bool file_ok = report(check_config_file(path));
  auto config = Config::load(path);
  if (!config) {
    if (file_ok)
      report({"config file found and valid", false, config.error().to_string(), "correct the file", ""});
    return finish();
  }
  if (options.account) config->account.id = options.account;

  // Missing credentials do not stop the check: the network steps still tell whether the
  // platform can be reached (the login step then fails with the same fix).
  report(check_credentials(*config));
  // Each broker step shows as soon as it has been checked, so one that waits out its bound
  // follows the passed ones on the screen.
  const StepObserver on_step = [&](const DiagnosticStep& step) { report(step); };
  diagnose_broker(*config, on_step);
  return finish();
}

}  // namespace tollvane::cli
