// The request messages that carry a session record or compared pairs,
// parsed from arbitrary bytes (the first byte picks the message), through
// the converters into the service's records. No input may crash. A session
// converts to a record and back without loss, and is absent exactly when
// the message has none; every compared pair arrives under its label.
#include <google/protobuf/stubs/logging.h>

#include <cstdint>
#include <cstdlib>

#include "proto/grpc/crypto_engine_service.pb.h"
#include "rpc/converters.h"

namespace pb = qm_crypto_engine;
namespace rpc = cryptoengine::rpc;

namespace {

void CheckSession(bool present, const pb::Session& message) {
  const auto session = rpc::SessionFromProto(present, message);
  if (session.has_value() != present) std::abort();
  if (!session) return;
  pb::Session back;
  rpc::SessionToProto(*session, &back);
  if (back.id() != message.id() || back.user_id() != message.user_id() ||
      back.public_key_encrypted() != message.public_key_encrypted() ||
      back.shared_key_encrypted() != message.shared_key_encrypted() ||
      back.signature() != message.signature()) {
    std::abort();
  }
}

void CheckCompare(const pb::CompareEncryptedRequest& message) {
  const auto request = rpc::CompareRequestFromProto(message);
  if (request.Fields.size() != static_cast<size_t>(message.fields_size())) {
    std::abort();
  }
  for (const auto& [label, pair] : message.fields()) {
    const auto found = request.Fields.find(label);
    if (found == request.Fields.end() ||
        found->second.OldValue != pair.old_value() ||
        found->second.NewValue != pair.new_value()) {
      std::abort();
    }
  }
}

// Parses the input as `Message` and checks the session it carries, where
// `header` finds the part that holds it.
template <typename Message, typename Header>
void CheckMessage(const char* data, int size, Header header) {
  Message message;
  if (!message.ParseFromArray(data, size)) return;
  const auto& holder = header(message);
  CheckSession(holder.has_session(), holder.session());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Most inputs do not parse; the library's log line for each is noise.
  google::protobuf::SetLogHandler(nullptr);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const char* bytes = reinterpret_cast<const char*>(data) + 1;
  const int length = static_cast<int>(size - 1);
  const auto self = [](const auto& m) -> const auto& { return m; };
  const auto stream = [](const auto& m) -> const auto& { return m.header(); };
  switch (data[0] % 7) {
    case 0:
      CheckMessage<pb::ReEncryptTextToSessionRequest>(bytes, length, self);
      break;
    case 1:
      CheckMessage<pb::ReEncryptTextToPersistentRequest>(bytes, length, self);
      break;
    case 2:
      CheckMessage<pb::ReEncryptFileToSessionRequest>(bytes, length, self);
      break;
    case 3:
      CheckMessage<pb::ReEncryptFileToPersistentRequest>(bytes, length, self);
      break;
    case 4:
      CheckMessage<pb::FileStreamToSessionRequest>(bytes, length, stream);
      break;
    case 5:
      CheckMessage<pb::ReEncryptFileStreamToPersistentRequest>(bytes, length,
                                                               stream);
      break;
    default: {
      pb::CompareEncryptedRequest message;
      if (message.ParseFromArray(bytes, length)) CheckCompare(message);
      break;
    }
  }
  return 0;
}
