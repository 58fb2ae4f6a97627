/*
 * Builds a Service from its collaborators. New first makes the storage keys, the one step whose
 * failure it reports, and then hands everything to the constructor, which has no error to return.
 */
#include "service/service.h"

#include "service/errors.h"

namespace cryptoengine::service {

// Members are initialised in the order the class declares them, whatever the order here.
// storageScrambler_ reads the keys through storageKeys_, because the parameter has been moved from
// by then, so storageKeys_ must be declared before it. `storage_keys` must not be null, and
// `max_concurrent_inspections` must be above 0, as InspectionSlots requires.
Service::Service(observability::SugaredLogger logger,
                 std::unique_ptr<const crypto::StorageKeys> storage_keys,
                 std::shared_ptr<const Stemmer> stemmer,
                 std::string stub_error_text, int64_t max_legacy_size,
                 std::shared_ptr<const dlp::DLPClient> dlp_client,
                 int64_t max_concurrent_inspections)
    : logger_(std::move(logger)),
      storageKeys_(std::move(storage_keys)),
      storageScrambler_(storageKeys_->current()),
      stemmer_(std::move(stemmer)),
      dlpClient_(std::move(dlp_client)),
      inspections_(
          std::make_unique<InspectionSlots>(max_concurrent_inspections)),
      stubErrorText_(std::move(stub_error_text)),
      maxLegacySize_(max_legacy_size) {}

Result<std::unique_ptr<Service>> Service::New(
    observability::SugaredLogger logger, std::string_view secret_text,
    std::shared_ptr<const Stemmer> stemmer, std::string stub_error_text,
    int64_t max_legacy_size, std::shared_ptr<const dlp::DLPClient> dlp_client,
    std::span<const std::string> previous_secret_texts,
    const crypto::StorageKeys::PreviousKeyObserver& observer,
    int64_t max_concurrent_inspections) {
  Result<std::unique_ptr<crypto::StorageKeys>> storage =
      crypto::StorageKeys::New(secret_text, previous_secret_texts, observer);
  if (!storage) return Wrap("creating storage scrambler", storage.error());
  return std::unique_ptr<Service>(
      new Service(std::move(logger), std::move(*storage), std::move(stemmer),
                  std::move(stub_error_text), max_legacy_size,
                  std::move(dlp_client), max_concurrent_inspections));
}

}  // namespace cryptoengine::service
