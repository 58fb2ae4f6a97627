// Reads arbitrary bytes as a "v2" stream, delivered in pieces whose size the
// input chooses, and round-trips the input through the writer. Nothing may
// crash, hang or read past the input; a stream that opens must give back
// exactly the plaintext announced in its header. The opener and the sealer,
// handed the same bytes in pieces, must agree with the reading and writing
// loops: the same plaintext or the same failure, and no byte taken past the
// stream's end.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/byte_stream.h"
#include "crypto/fingerprint.h"
#include "crypto/stream_encryptor.h"
#include "crypto/stream_opener.h"
#include "crypto/stream_sealer.h"

namespace ce = cryptoengine::crypto;

namespace {

struct Pushed {
  std::string plaintext;
  std::string failure;  // empty when the stream opened
  size_t taken = 0;
};

// What the opener makes of `input` handed over in pieces of `piece` bytes.
Pushed PushOpen(const ce::StreamEncryptor& key, std::string_view input,
                size_t piece) {
  ce::StreamOpener opener({&key});
  cryptoengine::StringSink sink;
  Pushed out;
  for (size_t at = 0; at < input.size() && !opener.done(); at += piece) {
    const std::string_view part = input.substr(at, piece);
    auto taken = opener.Write(
        {reinterpret_cast<const uint8_t*>(part.data()), part.size()}, sink);
    if (!taken) {
      out.failure = taken.error().message();
      out.plaintext = sink.data();
      return out;
    }
    out.taken += *taken;
  }
  auto closed = opener.Close();
  if (!closed) out.failure = closed.error().message();
  out.plaintext = sink.data();
  return out;
}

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

  // Pieces never change the outcome; the reader stops right after the last
  // record, and the opener takes nothing past it.
  const Pushed pushed = PushOpen(Encryptor(), input, piece);
  if (pushed.plaintext != plaintext.data() ||
      pushed.failure != (read ? "" : read.error().message()) ||
      (read && pushed.taken != input.size() - source.remaining())) {
    std::abort();
  }

  // The sealer handed the input in pieces writes a stream that opens to it.
  cryptoengine::StringSink pushed_sealed;
  auto sealer = ce::StreamSealer::Start(Encryptor(), input.size(),
                                        pushed_sealed);
  if (!sealer) std::abort();
  for (size_t at = 0; at < input.size(); at += piece) {
    const std::string_view part = input.substr(at, piece);
    auto taken = sealer->Write(
        {reinterpret_cast<const uint8_t*>(part.data()), part.size()},
        pushed_sealed);
    if (!taken || *taken != part.size()) std::abort();
  }
  auto pushed_written = sealer->Close(pushed_sealed);
  if (!pushed_written) std::abort();
  cryptoengine::MemorySource pushed_back(pushed_sealed.data(), piece);
  cryptoengine::StringSink pushed_opened;
  if (!Encryptor().DecryptStream(pushed_back, pushed_opened) ||
      pushed_opened.data() != input) {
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
