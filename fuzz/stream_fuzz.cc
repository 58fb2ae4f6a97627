// Reads arbitrary bytes as a "v2" stream, delivered in pieces whose size the
// input chooses, and round-trips the input through the writer. Nothing may
// crash, hang or read past the input; a stream that opens must give back
// exactly the plaintext announced in its header.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/byte_stream.h"
#include "crypto/fingerprint.h"
#include "crypto/stream_encryptor.h"

namespace ce = cryptoengine::crypto;

namespace {

const ce::StreamEncryptor& Encryptor() {
  static const ce::StreamEncryptor* e = [] {
    static const uint8_t kKey[32] = {7};
    return new ce::StreamEncryptor(*ce::NewStreamEncryptor(kKey, 1024));
  }();
  return *e;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t piece = 1 + data[0] % 64;
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);

  cryptoengine::MemorySource source(input, piece);
  cryptoengine::StringSink plaintext;
  auto read = Encryptor().DecryptStream(source, plaintext);
  if (read &&
      (read->BytesRead != read->Header.TotalSize ||
       plaintext.data().size() != static_cast<size_t>(read->BytesRead) ||
       read->Fingerprint != ce::NewFingerprint(plaintext.data()))) {
    std::abort();
  }

  cryptoengine::MemorySource clear(input, piece);
  cryptoengine::StringSink sealed;
  auto written = Encryptor().EncryptStream(clear, sealed, input.size());
  if (!written) std::abort();
  cryptoengine::MemorySource back(sealed.data(), piece);
  cryptoengine::StringSink opened;
  auto reopened = Encryptor().DecryptStream(back, opened);
  if (!reopened || opened.data() != input ||
      reopened->Fingerprint != written->Fingerprint) {
    std::abort();
  }
  return 0;
}
