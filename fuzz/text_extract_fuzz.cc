// Feeds arbitrary payloads and paths to ExtractText. Input layout: the bytes
// before the first newline are the paths, separated by ","; the rest is the
// payload. Checks that every call ends without a fault, that the paths read
// together give the texts each path gives alone joined by spaces (so a path
// stopped by malformed input leaves no partial text), and that blanks around
// the payload change nothing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/text_extract.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

std::string ExtractText(std::string_view data,
                        const std::vector<std::string>& paths) {
  auto text =
      cryptoengine::json::ExtractText(cryptoengine::CallContext(), data, paths);
  Check(text.has_value());
  return *std::move(text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(bytes), size);
  size_t newline = input.find('\n');
  if (newline == std::string_view::npos) return 0;
  std::vector<std::string> paths;
  std::string_view list = input.substr(0, newline);
  for (;;) {
    size_t comma = list.find(',');
    paths.emplace_back(list.substr(0, comma));
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  std::string_view data = input.substr(newline + 1);

  std::string all = ExtractText(data, paths);
  std::string joined;
  for (const std::string& path : paths) {
    std::string one = ExtractText(data, std::vector<std::string>{path});
    if (one.empty()) continue;
    if (!joined.empty()) joined += ' ';
    joined += one;
  }
  Check(all == joined);
  if (!data.empty()) {
    Check(ExtractText(" \t\n" + std::string(data) + " \r\n", paths) == all);
  }
  return 0;
}
