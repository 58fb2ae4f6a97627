/*
 * Keeps named counters in memory and writes them out as Prometheus text. The registry finds a
 * family by name, the family finds a counter by its label values, and callers then count without a
 * lock. Expose takes the registry's lock first and each family's lock inside it; code that needs
 * both must keep that order. Counts can still move while the text is being built.
 */
#include "observability/metrics.h"

#include <fmt/format.h>

#include <iterator>
#include <string_view>
#include <utility>

#include "observability/process_metrics.h"

namespace cryptoengine::observability {
namespace {

// Help texts escape backslash and line feed; label values also escape the
// double quote.
void AppendEscaped(std::string& out, std::string_view text, bool quote) {
  for (char c : text) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '"':
        out += quote ? "\\\"" : "\"";
        break;
      default:
        out += c;
    }
  }
}

}  // namespace

CounterFamily::CounterFamily(std::string name, std::string help,
                             std::vector<std::string> label_names)
    : name_(std::move(name)),
      help_(std::move(help)),
      label_names_(std::move(label_names)) {}

Counter& CounterFamily::WithLabels(const std::vector<std::string>& values) {
  {
    std::shared_lock lock(mu_);
    // A list of the wrong length cannot match a stored key, so it goes straight to the padding
    // below.
    if (values.size() == label_names_.size()) {
      if (auto it = series_.find(values); it != series_.end())
        return it->second;
    }
  }
  std::vector<std::string> key = values;
  // Pads or cuts to one value per label: {"only"} for labels x and y becomes {"only", ""}.
  // AppendText relies on this when it indexes `values`.
  key.resize(label_names_.size());
  std::unique_lock lock(mu_);
  // Another thread may have added the key between the two locks; try_emplace then returns that
  // series. Map nodes do not move, so the reference outlives the lock.
  return series_.try_emplace(std::move(key)).first->second;
}

void CounterFamily::AppendText(std::string& out) const {
  out += "# HELP ";
  out += name_;
  out += ' ';
  AppendEscaped(out, help_, /*quote=*/false);
  out += "\n# TYPE ";
  out += name_;
  out += " counter\n";
  std::shared_lock lock(mu_);
  for (const auto& [values, counter] : series_) {
    out += name_;
    if (!label_names_.empty()) {
      out += '{';
      for (size_t i = 0; i < label_names_.size(); ++i) {
        if (i > 0) out += ',';
        out += label_names_[i];
        out += "=\"";
        AppendEscaped(out, values[i], /*quote=*/true);
        out += '"';
      }
      out += '}';
    }
    fmt::format_to(std::back_inserter(out), " {}\n", counter.Value());
  }
}

CounterFamily& MetricsRegistry::Counter(std::string name, std::string help,
                                        std::vector<std::string> label_names) {
  std::lock_guard lock(mu_);
  auto it = families_.find(name);
  if (it == families_.end()) {
    // The family gets a copy of the name, because the original is moved into the map key
    // afterwards.
    auto family = std::make_unique<CounterFamily>(name, std::move(help),
                                                  std::move(label_names));
    it = families_.emplace(std::move(name), std::move(family)).first;
  }
  return *it->second;
}

std::string MetricsRegistry::Expose() const {
  std::map<std::string, std::string> blocks;
  for (auto& [name, text] : ProcessMetrics()) {
    blocks.emplace(std::move(name), std::move(text));
  }
  std::string out;
  {
    std::lock_guard lock(mu_);
    for (const auto& [name, family] : families_) {
      std::string text;
      family->AppendText(text);
      // A family with the same name as a process metric replaces it, so no name is exposed twice.
      blocks.insert_or_assign(name, std::move(text));
    }
  }
  for (const auto& [name, text] : blocks) out += text;
  return out;
}

}  // namespace cryptoengine::observability
