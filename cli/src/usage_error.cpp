#include "usage_error.hpp"

#include <algorithm>
#include <iostream>
#include <iterator>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "tollvane/nearest_name.hpp"

namespace tollvane::cli {
namespace {

// The subcommands the parser knows, in their order.
std::vector<std::string> subcommand_names(const CLI::App& app) {
  std::vector<std::string> names;
  for (const CLI::App* subcommand : app.get_subcommands([](const CLI::App*) { return true; })) {
    if (!subcommand->get_name().empty()) names.push_back(subcommand->get_name());  // unnamed: option groups
  }
  return names;
}

// " (did you mean 'status'?)" when `typed` is a slip of one of `known`; empty otherwise.
std::string did_you_mean(const std::string& typed, const std::vector<std::string>& known) {
  const std::vector<std::string_view> names(known.begin(), known.end());
  auto nearest = nearest_name(typed, names);
  return nearest ? fmt::format(" (did you mean '{}'?)", *nearest) : std::string();
}

// The long and short names of the options `app` itself takes, with their dashes.
std::vector<std::string> option_names(const CLI::App& app) {
  std::vector<std::string> names;
  for (const CLI::Option* option : app.get_options()) {
    for (const std::string& name : option->get_lnames()) names.push_back("--" + name);
    for (const std::string& name : option->get_snames()) names.push_back("-" + name);
  }
  return names;
}

std::string unknown_option(const std::string& arg, const CLI::App& app, const CLI::App* subcommand) {
  // After a subcommand, its own options and the program's (which then belong before it).
  std::vector<std::string> known = option_names(subcommand != nullptr ? *subcommand : app);
  if (subcommand != nullptr) std::ranges::copy(option_names(app), std::back_inserter(known));
  // "--jsn=x" is compared by its name.
  const std::string name = arg.substr(0, arg.find('='));
  return fmt::format("unknown option '{}'{}", arg, did_you_mean(name, known));
}

std::string subcommand_list(const CLI::App& app) {
  return fmt::format("{}", fmt::join(subcommand_names(app), ", "));
}

bool is_top_level_option(const CLI::App& app, const std::string& arg) {
  // "--config=a.toml" and "-ca.toml" name the option by their first part.
  std::string name = arg.starts_with("--") ? arg.substr(0, arg.find('=')) : arg.substr(0, 2);
  return app.get_option_no_throw(name) != nullptr;
}

}  // namespace

std::string not_a_subcommand(const CLI::App& app, const std::string& word) {
  return fmt::format("'{}' is not a subcommand{}; the subcommands are: {}", word,
                     did_you_mean(word, subcommand_names(app)), subcommand_list(app));
}

// The parser's own messages for arguments left over do not say what was wrong with them
// ("A subcommand is required" for a mistyped subcommand); name the first one and why it
// does not fit.
std::optional<std::string> describe_usage_error(const CLI::App& app, const CLI::ParseError& error) {
  const std::vector<CLI::App*> chosen = app.get_subcommands();
  const CLI::App* subcommand = chosen.empty() ? nullptr : chosen.front();
  // Arguments before the subcommand stay with the program, those after it with the subcommand.
  if (const std::vector<std::string> before = app.remaining(); !before.empty()) {
    const std::string& arg = before.front();
    if (arg.starts_with('-')) return unknown_option(arg, app, nullptr);
    return not_a_subcommand(app, arg);
  }
  if (subcommand != nullptr) {
    if (const std::vector<std::string> after = subcommand->remaining(); !after.empty()) {
      const std::string& arg = after.front();
      const std::string name = subcommand->get_name();
      if (arg.starts_with('-')) {
        if (is_top_level_option(app, arg)) {
          return fmt::format("the option '{}' must come before the subcommand '{}'", arg, name);
        }
        return unknown_option(arg, app, subcommand);
      }
      if (const auto names = subcommand_names(app); std::ranges::find(names, arg) != names.end()) {
        return fmt::format("only one subcommand may be given: '{}' follows '{}'", arg, name);
      }
      if (!subcommand_names(*subcommand).empty()) {
        return fmt::format("'{}' is not a subcommand of '{}'; its subcommands are: {}", arg, name,
                           subcommand_list(*subcommand));
      }
      return fmt::format("'{}' takes no arguments, but '{}' was given", name, arg);
    }
  }
  // A subcommand with subcommands of its own ("locate") given none of them.
  if (subcommand != nullptr && subcommand->get_subcommands().empty() &&
      !subcommand_names(*subcommand).empty() && dynamic_cast<const CLI::RequiredError*>(&error) != nullptr) {
    return fmt::format("'{}' needs a subcommand: {}", subcommand->get_name(), subcommand_list(*subcommand));
  }
  // An option given twice that may be given once: the parser says "At Most 1 required".
  if (dynamic_cast<const CLI::ArgumentMismatch*>(&error) != nullptr) {
    for (const CLI::Option* option : app.get_options()) {
      const std::vector<std::string>& longs = option->get_lnames();
      if (longs.empty() || !std::string_view(error.what()).starts_with("--" + longs.front() + ": At Most 1 "))
        continue;
      std::vector<std::string> names;
      for (const std::string& name : option->get_snames()) names.push_back("-" + name);
      for (const std::string& name : longs) names.push_back("--" + name);
      return fmt::format("{} may be given once", fmt::join(names, "/"));
    }
  }
  if (subcommand == nullptr && dynamic_cast<const CLI::RequiredError*>(&error) != nullptr) {
    return fmt::format("a subcommand is required; the subcommands are: {}", subcommand_list(app));
  }
  return std::nullopt;
}

void print_usage_error(const std::string& message) {
  std::cerr << fmt::format("error: {}\nRun with --help for more information.\n", message);
}

}  // namespace tollvane::cli
