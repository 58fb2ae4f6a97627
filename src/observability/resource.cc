/*
 * Builds the attribute map of a Resource. ResourceFromEnvironment splits a list into entries,
 * trims and decodes each key and value, and drops the malformed ones; MergeResource lays further
 * tags over a finished map. Later writes replace earlier ones throughout.
 */
#include "observability/resource.h"

#include <optional>

namespace cryptoengine::observability {
namespace {

std::string_view Trim(std::string_view s) {
  const size_t begin = s.find_first_not_of(" \t");
  if (begin == std::string_view::npos) return {};
  const size_t end = s.find_last_not_of(" \t");
  return s.substr(begin, end - begin + 1);
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%XX" escapes decoded; nothing when an escape is malformed.
std::optional<std::string> PercentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    // For "%4", i is 0 and the size is 2, so 2 >= 2 rejects it before s[2] is read.
    if (i + 2 >= s.size()) return std::nullopt;
    const int hi = HexValue(s[i + 1]);
    const int lo = HexValue(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // "%2C" gives hi 2 and lo 12, and 2 * 16 + 12 = 44 is a comma.
    out.push_back(static_cast<char>(hi << 4 | lo));
    i += 2;
  }
  return out;
}

}  // namespace

Resource ResourceFromEnvironment(const char* resource_attributes,
                                 const char* service_name) {
  Resource resource;
  std::string_view list = resource_attributes ? resource_attributes : "";
  while (!list.empty()) {
    const size_t comma = list.find(',');
    const std::string_view entry = list.substr(0, comma);
    list = comma == std::string_view::npos ? std::string_view()
                                           : list.substr(comma + 1);
    const size_t eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    // Splitting comes before decoding, so an escaped comma or equals sign stays part of the text;
    // trimming comes before decoding too, so escaped spaces survive.
    std::optional<std::string> key = PercentDecode(Trim(entry.substr(0, eq)));
    std::optional<std::string> value =
        PercentDecode(Trim(entry.substr(eq + 1)));
    if (!key || !value || key->empty()) continue;
    resource.insert_or_assign(std::move(*key), std::move(*value));
  }
  // The name is taken as it is, without trimming or decoding; an empty one counts as unset.
  if (service_name != nullptr && *service_name != '\0') {
    resource.insert_or_assign("service.name", service_name);
  }
  return resource;
}

Resource MergeResource(
    Resource base,
    const std::vector<std::pair<std::string, std::string>>& tags) {
  for (const auto& [key, value] : tags) base.insert_or_assign(key, value);
  return base;
}

}  // namespace cryptoengine::observability
