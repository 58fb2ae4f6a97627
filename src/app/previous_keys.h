// The start-up wiring of previous storage keys: a counter of openings per
// key and an info line naming the keys.
#ifndef CRYPTO_ENGINE_APP_PREVIOUS_KEYS_H_
#define CRYPTO_ENGINE_APP_PREVIOUS_KEYS_H_

#include <span>
#include <string>

#include "crypto/storage_keys.h"
#include "observability/logger.h"
#include "observability/metrics.h"

namespace cryptoengine::app {

// Counts openings with each previous key in the counter
// storage_previous_key_opened_total{key_id="<identifier>"}, whose series
// exist at 0 from start-up. `metrics` must outlive what this returns.
crypto::StorageKeys::PreviousKeyObserver CountPreviousKeyOpenings(
    observability::MetricsRegistry& metrics);

// Logs "previous storage keys" with their identifiers, newest first; nothing
// when there are none.
void LogPreviousKeys(const observability::SugaredLogger& logger,
                     std::span<const std::string> key_ids);

}  // namespace cryptoengine::app

#endif  // CRYPTO_ENGINE_APP_PREVIOUS_KEYS_H_
