// Configuration readers and the decoder on arbitrary text: the first byte
// picks the format, the rest is the file. No input may crash or hang.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "config/decode.h"
#include "config/formats.h"
#include "config/key_warnings.h"

namespace ce = cryptoengine::config;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1,
                              size - 1);
  cryptoengine::Result<ce::Node> tree = [&] {
    switch (data[0] % 4) {
      case 0:
        return ce::ParseYaml(text);
      case 1:
        return ce::ParseJson(text);
      case 2:
        return ce::ParseToml(text);
      default:
        return ce::ParseDotenv(text);
    }
  }();
  if (!tree) return 0;
  // The warnings walk the file's tree and compare its keys with the known
  // ones.
  static const std::vector<std::string> known = ce::KnownKeys();
  static const std::string variables[] = {"LISTEN_GRPC_PROT", "MODE"};
  (void)ce::CheckKeys(*tree, known, variables);
  // Every key the tree holds may be overridden from the environment.
  ce::ApplyEnvOverrides(
      *tree, [](const std::string& name) -> std::optional<std::string> {
        if (name.size() % 3 == 0) return "1";
        return std::nullopt;
      });
  ce::Config config;
  (void)ce::Decode(*tree, config);
  return 0;
}
