/*
 * Connects previous storage keys to the metrics and the log. The observer works in two stages:
 * called with a key identifier it picks that key's series, and the function it returns adds one
 * per call.
 */
#include "app/previous_keys.h"

#include <fmt/format.h>

#include <vector>

namespace cryptoengine::app {

crypto::StorageKeys::PreviousKeyObserver CountPreviousKeyOpenings(
    observability::MetricsRegistry& metrics) {
  observability::CounterFamily& opened = metrics.Counter(
      "storage_previous_key_opened_total",
      "Stored values and streams opened with a previous storage key.",
      {"key_id"});
  return [&opened](const std::string& key_id) {
    // The label lookup happens once, here; the returned function holds only a reference to the
    // counter.
    observability::Counter& counter = opened.WithLabels({key_id});
    return [&counter] { counter.Inc(); };
  };
}

void LogPreviousKeys(const observability::SugaredLogger& logger,
                     std::span<const std::string> key_ids) {
  if (key_ids.empty()) return;
  logger.Infow("previous storage keys",
               {{"key_ids", fmt::format("{}", fmt::join(key_ids, ","))}});
}

}  // namespace cryptoengine::app
