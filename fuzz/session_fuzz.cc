// Opens session records as callers send them back: either arbitrary bytes
// read as a Session message, or a genuine session with one field replaced
// by the input. No input may crash. A record opens exactly when its ID,
// user ID, sealed shared key and signature are the genuine ones (the
// server's public key is not part of what is signed), and the Scrambler it
// opens into is the genuine session's.
#include <google/protobuf/stubs/logging.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "common/base64.h"
#include "common/call_context.h"
#include "crypto/p256.h"
#include "observability/logger.h"
#include "proto/grpc/crypto_engine_types.pb.h"
#include "rpc/converters.h"
#include "service/service.h"

namespace ce = cryptoengine;

namespace {

struct Fixture {
  std::unique_ptr<ce::service::Service> service;
  ce::service::Session genuine;
  std::unique_ptr<ce::crypto::Scrambler> scrambler;  // the genuine session's
};

const Fixture& Genuine() {
  static const Fixture* f = [] {
    auto* fixture = new Fixture;
    fixture->service = std::move(*ce::service::Service::New(
        ce::observability::NewNopLogger(),
        ce::EncodeBase64(std::string(32, 's'), ce::Base64Alphabet::kUrlSafe),
        nullptr, ""));
    const auto client = *ce::crypto::P256PrivateKey::Generate();
    const auto key = *client.PublicKey();
    auto created = fixture->service->CreateSession(
        ce::CallContext(), {"user-1", std::string(key.begin(), key.end())});
    if (!created) std::abort();
    fixture->genuine = created->Session;
    auto opened = fixture->service->sessionScrambler(fixture->genuine);
    if (!opened) std::abort();
    fixture->scrambler = std::move(*opened);
    return fixture;
  }();
  return *f;
}

bool SignedPartsEqual(const ce::service::Session& a,
                      const ce::service::Session& b) {
  return a.ID == b.ID && a.UserID == b.UserID &&
         a.SharedKeyEncrypted == b.SharedKeyEncrypted &&
         a.Signature == b.Signature;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Most inputs do not parse; the library's log line for each is noise.
  google::protobuf::SetLogHandler(nullptr);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const Fixture& fixture = Genuine();
  const std::string_view rest(reinterpret_cast<const char*>(data) + 2,
                              size - 2);

  ce::service::Session record;
  if (data[0] % 2 == 0) {
    qm_crypto_engine::Session message;
    if (!message.ParseFromArray(rest.data(), static_cast<int>(rest.size()))) {
      return 0;
    }
    record = *ce::rpc::SessionFromProto(true, message);
  } else {
    record = fixture.genuine;
    std::string* fields[] = {&record.ID, &record.UserID,
                             &record.PublicKeyEncrypted,
                             &record.SharedKeyEncrypted, &record.Signature};
    fields[data[1] % 5]->assign(rest);
  }

  auto opened = fixture.service->sessionScrambler(record);
  if (opened.has_value() != SignedPartsEqual(record, fixture.genuine)) {
    std::abort();
  }
  if (opened) {
    auto sealed = (*opened)->Encrypt(rest);
    auto back = sealed ? fixture.scrambler->Decrypt(*sealed) : sealed;
    if (!back || *back != rest) std::abort();
  }
  return 0;
}
