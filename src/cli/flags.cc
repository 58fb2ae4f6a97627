/*
 * Splits a subcommand's arguments into named values and positionals, guided by its CommandSpec,
 * and prints help from that same spec. Parse stores values as text under the flag's long name; the
 * getters look them up later, and numbers are checked only when GetInt is called.
 */
#include "cli/flags.h"

#include <fmt/format.h>

#include <charconv>
#include <optional>

namespace cryptoengine::cli {

Result<Flags> Flags::Parse(const CommandSpec& spec,
                           std::span<const std::string_view> args) {
  Flags flags;
  bool only_positional = false;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    // A lone "-" counts as positional, and after "--" so does everything else, even words that
    // start with a dash.
    if (only_positional || !arg.starts_with("-") || arg == "-") {
      flags.positional_.emplace_back(arg);
      continue;
    }
    if (arg == "--") {
      only_positional = true;
      continue;
    }
    if (arg == "--help" || arg == "-h") {
      flags.help_ = true;
      continue;
    }
    std::string name;
    std::optional<std::string> inline_value;
    // "-j4" becomes name "jobs" with value "4", while "-j" alone leaves the value to the next
    // argument. A command without a jobs flag rejects both below as an unknown option.
    if (arg.starts_with("-j") && !arg.starts_with("--")) {
      name = "jobs";  // "-j N" or "-jN"
      if (arg.size() > 2) inline_value = std::string(arg.substr(2));
    } else if (arg.starts_with("--")) {
      arg.remove_prefix(2);
      const size_t eq = arg.find('=');
      name = std::string(arg.substr(0, eq));
      // Only the first '=' separates, so "--path=a=b" has the value "a=b". "--path=" gives an
      // empty value, which still counts as given.
      if (eq != std::string_view::npos) {
        inline_value = std::string(arg.substr(eq + 1));
      }
    } else {
      return Fail(fmt::format("unknown option {}", arg));
    }
    const FlagSpec* flag = nullptr;
    for (const FlagSpec& f : spec.flags) {
      if (f.name == name) flag = &f;
    }
    if (flag == nullptr) return Fail(fmt::format("unknown option --{}", name));
    std::vector<std::string>& values = flags.values_[name];
    if (!values.empty() && !flag->repeated) {
      return Fail(fmt::format("--{} given twice", name));
    }
    if (flag->value.empty()) {
      if (inline_value) return Fail(fmt::format("--{} takes no value", name));
      // A switch stores one empty string. That makes Has true and lets the check above catch a
      // second use.
      values.emplace_back();
      continue;
    }
    if (!inline_value) {
      if (i + 1 == args.size()) {
        return Fail(fmt::format("--{} needs a value", name));
      }
      // The next argument is taken whatever it looks like, even with a leading dash, and `++i`
      // keeps the loop from parsing it again.
      inline_value = std::string(args[++i]);
    }
    values.push_back(std::move(*inline_value));
  }
  return flags;
}

bool Flags::Has(std::string_view name) const {
  return values_.find(name) != values_.end();
}

std::string Flags::Get(std::string_view name, std::string fallback) const {
  auto it = values_.find(name);
  // Parse leaves at least one value under each stored name, so front() has something to return.
  return it == values_.end() ? fallback : it->second.front();
}

std::vector<std::string> Flags::All(std::string_view name) const {
  auto it = values_.find(name);
  return it == values_.end() ? std::vector<std::string>{} : it->second;
}

Result<int> Flags::GetInt(std::string_view name, int fallback, int min,
                          int max) const {
  if (!Has(name)) return fallback;
  const std::string text = Get(name);
  int value = 0;
  auto [end, ec] =
      std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be a number: "10s" stops before the end, and an empty or overflowing value
  // sets `ec`. The range applies to a given value, not to `fallback`.
  if (ec != std::errc() || end != text.data() + text.size() || value < min ||
      value > max) {
    return Fail(
        fmt::format("--{}: want a whole number from {} to {}", name, min, max));
  }
  return value;
}

std::string Usage(const CommandSpec& spec) {
  std::string out = fmt::format(
      "usage: crypto-engine-cli {} [options]{}{}\n\n{}\n", spec.name,
      spec.arguments.empty() ? "" : " ", spec.arguments, spec.summary);
  if (!spec.flags.empty()) out += "\noptions:\n";
  for (const FlagSpec& f : spec.flags) {
    std::string left = "--" + f.name;
    // Parse accepts -j only as a spelling of "jobs", so that one flag shows both forms.
    if (f.name == "jobs") left = "-j, --jobs";
    if (!f.value.empty()) left += " " + f.value;
    out += fmt::format("  {:<24} {}{}\n", left, f.help,
                       f.repeated ? " (repeatable)" : "");
  }
  out += fmt::format("  {:<24} {}\n", "-h, --help", "this text");
  return out;
}

}  // namespace cryptoengine::cli
