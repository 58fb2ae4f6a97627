// Test helper: the client's half of a session, on the project's own P-256
// layer, a service with a known storage secret, and a logger whose lines a
// test can read.
#ifndef CRYPTO_ENGINE_SERVICE_TEST_CLIENT_H_
#define CRYPTO_ENGINE_SERVICE_TEST_CLIENT_H_

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/base64.h"
#include "crypto/p256.h"
#include "crypto/scrambler.h"
#include "observability/logger.h"
#include "service/service.h"
#include "service/text_stemmer.h"

namespace cryptoengine::service::testing {

inline std::string Secret(char fill) {
  return EncodeBase64(std::string(32, fill), Base64Alphabet::kUrlSafe);
}

inline std::shared_ptr<const Stemmer> TestStemmer() {
  auto stemmer = NewTextStemmer();
  EXPECT_TRUE(stemmer.has_value());
  return std::move(*stemmer);
}

inline std::unique_ptr<Service> NewService(char fill = 's',
                                           std::string stub = "") {
  auto service = Service::New(observability::NewNopLogger(), Secret(fill),
                              TestStemmer(), std::move(stub));
  EXPECT_TRUE(service.has_value());
  return std::move(*service);
}

// A JSON logger that appends each line it writes to `lines`.
inline observability::SugaredLogger CapturingLogger(
    std::shared_ptr<std::vector<std::string>> lines) {
  observability::LoggerConfig config;
  config.encoding = "json";
  auto logger = observability::NewLoggerWithOutput(
      config, [lines](std::string_view line) { lines->emplace_back(line); });
  EXPECT_TRUE(logger.has_value());
  return std::move(*logger);
}

// The lines of `lines` that contain `text`.
inline std::vector<std::string> LinesWith(const std::vector<std::string>& lines,
                                          std::string_view text) {
  std::vector<std::string> found;
  for (const std::string& line : lines) {
    if (line.find(text) != std::string::npos) found.push_back(line);
  }
  return found;
}

// The storage Scrambler of NewService(fill).
inline std::unique_ptr<crypto::Scrambler> StorageScrambler(char fill = 's') {
  return std::move(*crypto::Scrambler::NewFromString(Secret(fill)));
}

inline std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

struct Client {
  crypto::P256PrivateKey key = *crypto::P256PrivateKey::Generate();

  std::string PublicKey() const {
    auto pub = *key.PublicKey();
    return std::string(pub.begin(), pub.end());
  }

  std::string SharedSecretWith(const Session& session) const {
    auto server =
        crypto::P256PublicKey::Parse(Bytes(session.PublicKeyEncrypted));
    EXPECT_TRUE(server.has_value());
    crypto::SharedSecret secret;
    EXPECT_TRUE(key.SharedSecretWith(*server, secret).has_value());
    return std::string(secret.bytes().begin(), secret.bytes().end());
  }

  // Creates a session with `service` and returns it with the client's key.
  std::pair<Session, std::unique_ptr<crypto::Scrambler>> Open(
      const Service& service) const {
    auto created = service.CreateSession(CallContext(), {"user", PublicKey()});
    EXPECT_TRUE(created.has_value());
    auto scrambler = crypto::Scrambler::New(SharedSecretWith(created->Session));
    return {created->Session, std::move(*scrambler)};
  }
};

}  // namespace cryptoengine::service::testing

#endif  // CRYPTO_ENGINE_SERVICE_TEST_CLIENT_H_
