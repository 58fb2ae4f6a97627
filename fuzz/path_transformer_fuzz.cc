// Feeds arbitrary payloads and paths to TransformPaths. Input layout: the
// bytes before the first newline are the paths, separated by ","; the rest
// is the payload. Checks that the walk ends without a fault, that the identity
// transform returns the payload byte for byte, and that values rewritten with
// characters that need escaping are found and decoded back by a second walk.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "json/path_transformer.h"

using cryptoengine::Result;
using cryptoengine::json::TransformPaths;

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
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

  auto identity = [](std::string_view v) -> Result<std::string> {
    return std::string(v);
  };
  Result<std::string> same = TransformPaths(data, paths, identity);
  Check(same.has_value() && *same == data);

  std::vector<std::string> rewritten;
  auto rewrite = [&rewritten](std::string_view v) -> Result<std::string> {
    rewritten.push_back(std::string(v) + "\"\\\x01\n/\xC3\xA9");
    return rewritten.back();
  };
  Result<std::string> changed = TransformPaths(data, paths, rewrite);
  Check(changed.has_value());

  std::vector<std::string> seen;
  auto record = [&seen](std::string_view v) -> Result<std::string> {
    seen.emplace_back(v);
    return std::string(v);
  };
  Check(TransformPaths(*changed, paths, record).has_value());
  Check(seen == rewritten);
  return 0;
}
