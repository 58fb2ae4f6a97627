// The messages of the three file streams, parsed from arbitrary bytes (the
// first byte picks the stream), through the checks their handlers make on
// the header and the footer. No input may crash. A header passes exactly
// when its format is known and, where they are checked, its chunk size is
// one the stream format accepts and its total size is not negative; a
// footer's hash is verified exactly when it is the SHA-256 of the data
// whose fingerprint it is checked against.
#include <google/protobuf/stubs/logging.h>
#include <openssl/sha.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "crypto/fingerprint.h"
#include "crypto/stream_encryptor.h"
#include "proto/grpc/crypto_engine_service.pb.h"
#include "rpc/file_stream_checks.h"

namespace pb = qm_crypto_engine;
namespace rpc = cryptoengine::rpc;
namespace crypto = cryptoengine::crypto;

namespace {

// The chunk size a header asks for, once checked; 0 when it is refused.
uint32_t ExpectedChunkSize(uint32_t requested) {
  if (requested == 0) return crypto::kDefaultChunkSize;
  if (requested < crypto::kMinChunkSize || requested > crypto::kMaxChunkSize) {
    return 0;
  }
  return requested;
}

// Checks the chunk size and the total size as the persistent streams do;
// true when both pass.
bool CheckSizes(uint32_t chunk_size, int64_t total_size) {
  uint32_t checked = 0;
  const bool chunk_ok = rpc::validateChunkSize(chunk_size, &checked).ok();
  const uint32_t expected = ExpectedChunkSize(chunk_size);
  if (chunk_ok != (expected != 0) || (chunk_ok && checked != expected)) {
    std::abort();
  }
  const bool total_ok = rpc::validateTotalSize(total_size).ok();
  if (total_ok != (total_size >= 0)) std::abort();
  return chunk_ok && total_ok;
}

void CheckToSessionHeader(const pb::FileStreamToSessionHeader& header) {
  std::string format;
  uint32_t chunk_size = 1;
  const bool ok = rpc::validateToSessionParams(
                      header.encryption_format(), header.chunk_size(),
                      header.total_size(), &format, &chunk_size)
                      .ok();
  const std::string& asked = header.encryption_format();
  const bool v1 = asked.empty() || asked == "v1";
  const bool v2 = asked == "v2";
  const bool expected =
      v1 || (v2 && CheckSizes(header.chunk_size(), header.total_size()));
  if (ok != expected) std::abort();
  if (!ok) return;
  if (format != (v1 ? "v1" : "v2")) std::abort();
  if (chunk_size != (v1 ? 0 : ExpectedChunkSize(header.chunk_size()))) {
    std::abort();
  }
}

void CheckHash(const std::string& hash, std::string_view data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(),
         digest);
  const std::string_view genuine(reinterpret_cast<const char*>(digest),
                                 sizeof(digest));
  const std::string fingerprint = crypto::NewFingerprint(data);
  if (rpc::verifyHash(hash, fingerprint) != (hash == genuine)) std::abort();
  if (!rpc::verifyHash(genuine, fingerprint)) std::abort();
}

template <typename Message>
void CheckToPersistent(const Message& message, std::string_view input) {
  if (message.has_header()) {
    CheckSizes(message.header().chunk_size(), message.header().total_size());
  }
  if (message.has_footer()) {
    CheckHash(message.footer().plaintext_hash(), input);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Most inputs do not parse; the library's log line for each is noise.
  google::protobuf::SetLogHandler(nullptr);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1,
                               size - 1);
  const int length = static_cast<int>(input.size());
  switch (data[0] % 3) {
    case 0: {
      pb::FileStreamToSessionRequest message;
      if (message.ParseFromArray(input.data(), length) &&
          message.has_header()) {
        CheckToSessionHeader(message.header());
      }
      break;
    }
    case 1: {
      pb::EncryptFileStreamToPersistentRequest message;
      if (message.ParseFromArray(input.data(), length)) {
        CheckToPersistent(message, input);
      }
      break;
    }
    default: {
      pb::ReEncryptFileStreamToPersistentRequest message;
      if (message.ParseFromArray(input.data(), length)) {
        CheckToPersistent(message, input);
      }
      break;
    }
  }
  return 0;
}
