/*
 * Builds a key ring that opens single values and streams. New turns each secret into a Scrambler
 * for values and a StreamEncryptor for streams, and the constructor keeps both sets. Decrypt walks
 * the Scramblers itself, while OpenStream hands the stream readers to a StreamOpener and learns by
 * callback which one fitted. Both paths end in reportPrevious when an older key was the one that
 * worked.
 */
#include "crypto/storage_keys.h"

#include <fmt/format.h>

#include "common/base64.h"

namespace cryptoengine::crypto {

Result<std::unique_ptr<StorageKeys>> StorageKeys::New(
    std::string_view current, std::span<const std::string> previous,
    const PreviousKeyObserver& observer) {
  Result<std::unique_ptr<Scrambler>> current_key =
      Scrambler::NewFromString(current);
  if (!current_key) return Fail(current_key.error());
  Result<StreamEncryptor> current_stream =
      (*current_key)->MakeStreamEncryptor(kDefaultChunkSize);
  if (!current_stream) return Fail(current_stream.error());
  std::vector<StreamEncryptor> streams;
  streams.reserve(previous.size() + 1);
  // The current key goes in first, so stream index 0 is the current key and previous[i] sits at i
  // + 1. OpenStream relies on this offset.
  streams.push_back(std::move(*current_stream));

  std::vector<Previous> previous_keys;
  previous_keys.reserve(previous.size());
  for (size_t i = 0; i < previous.size(); ++i) {
    const std::string position =
        fmt::format("previous secret key {} of {}", i + 1, previous.size());
    Result<std::unique_ptr<Scrambler>> key =
        Scrambler::NewFromString(previous[i]);
    if (!key) return Wrap(position, key.error());
    if ((*key)->KeyID() == (*current_key)->KeyID()) {
      return Fail(position + " is the current secret key");
    }
    Result<StreamEncryptor> stream =
        (*key)->MakeStreamEncryptor(kDefaultChunkSize);
    if (!stream) return Wrap(position, stream.error());
    streams.push_back(std::move(*stream));
    OpenedWithPrevious on_open;
    // Without an observer on_open stays an empty function, which reportPrevious tests for before
    // calling.
    if (observer) on_open = observer((*key)->KeyID());
    previous_keys.push_back({std::move(*key), std::move(on_open)});
  }
  return std::unique_ptr<StorageKeys>(new StorageKeys(
      std::move(*current_key), std::move(previous_keys), std::move(streams)));
}

StorageKeys::StorageKeys(std::unique_ptr<Scrambler> current,
                         std::vector<Previous> previous,
                         std::vector<StreamEncryptor> streams)
    : current_(std::move(current)),
      previous_(std::move(previous)),
      streams_(std::move(streams)) {
  stream_order_.reserve(streams_.size());
  // The pointers refer to elements of the member streams_, so they are taken after the move into
  // it. streams_ is const and the ring cannot be copied, so they hold for its lifetime.
  for (const StreamEncryptor& s : streams_) stream_order_.push_back(&s);
}

std::vector<std::string> StorageKeys::PreviousKeyIDs() const {
  std::vector<std::string> ids;
  ids.reserve(previous_.size());
  for (const Previous& p : previous_) ids.push_back(p.scrambler->KeyID());
  return ids;
}

void StorageKeys::reportPrevious(size_t index) const {
  if (previous_[index].on_open) previous_[index].on_open();
}

Result<std::string> StorageKeys::Decrypt(std::string_view sealed) const {
  Result<std::string> plain = current_->Decrypt(sealed);
  // From here on plain holds the current key's error, which is returned if no previous key opens
  // the data.
  if (plain || previous_.empty()) return plain;
  for (size_t i = 0; i < previous_.size(); ++i) {
    if (Result<std::string> opened = previous_[i].scrambler->Decrypt(sealed)) {
      reportPrevious(i);
      return opened;
    }
  }
  return plain;
}

Result<std::string> StorageKeys::DecodeAndDecrypt(std::string_view text) const {
  if (previous_.empty()) return current_->DecodeAndDecrypt(text);
  // Decoded once, then each key tries the same bytes; bad base64 fails before any key is tried.
  Result<std::string> sealed = DecodeBase64(text);
  if (!sealed) return sealed;
  return Decrypt(*sealed);
}

Result<StreamOpener> StorageKeys::OpenStream() const {
  // The callback captures this, so the ring must outlive the opener. Index 2, for example, reports
  // previous_[1].
  return StreamOpener(stream_order_, [this](size_t opened_with) {
    if (opened_with > 0) reportPrevious(opened_with - 1);
  });
}

}  // namespace cryptoengine::crypto
