#include "service/service.h"

#include "service/errors.h"

namespace cryptoengine::service {

Service::Service(observability::SugaredLogger logger,
                 std::unique_ptr<crypto::Scrambler> storage_scrambler,
                 std::shared_ptr<const Stemmer> stemmer,
                 std::string stub_error_text, int64_t max_legacy_size,
                 std::shared_ptr<const dlp::DLPClient> dlp_client)
    : logger_(std::move(logger)),
      storageScrambler_(std::move(storage_scrambler)),
      stemmer_(std::move(stemmer)),
      dlpClient_(std::move(dlp_client)),
      stubErrorText_(std::move(stub_error_text)),
      maxLegacySize_(max_legacy_size) {}

Result<std::unique_ptr<Service>> Service::New(
    observability::SugaredLogger logger, std::string_view secret_text,
    std::shared_ptr<const Stemmer> stemmer, std::string stub_error_text,
    int64_t max_legacy_size, std::shared_ptr<const dlp::DLPClient> dlp_client) {
  Result<std::unique_ptr<crypto::Scrambler>> storage =
      crypto::Scrambler::NewFromString(secret_text);
  if (!storage) return Wrap("creating storage scrambler", storage.error());
  return std::unique_ptr<Service>(new Service(
      std::move(logger), std::move(*storage), std::move(stemmer),
      std::move(stub_error_text), max_legacy_size, std::move(dlp_client)));
}

}  // namespace cryptoengine::service
