/*
 * Serves two file encryption calls from a synchronous gRPC server, sealing with one fixed key
 * shared by the whole process and returning a fingerprint of the plaintext. The streaming handler
 * works in lockstep: it reads a message, seals it and writes the result before it reads the next,
 * so one request and one response object serve the whole call. The unary handler does the same
 * work on a single buffer. The entry function blocks while the server runs, which keeps the
 * service object on its stack alive for the handlers.
 */
#include "bench/file_floor.h"

#include <grpcpp/grpcpp.h>

#include <array>
#include <memory>
#include <string>

#include "crypto/aes_gcm.h"
#include "crypto/fingerprint.h"
#include "crypto/random_nonce.h"
#include "proto/grpc/crypto_engine_service.grpc.pb.h"
#include "rpc/grpc_server.h"

namespace cryptoengine::bench {
namespace {

namespace pb = qm_crypto_engine;

constexpr uint32_t kFileStreams = 64;
constexpr size_t kTag = crypto::AesGcm::kTagSize;
constexpr size_t kNonce = crypto::AesGcm::kNonceSize;

// Built on first use and never deleted, so no destructor runs at exit while a handler thread may
// still be sealing.
const crypto::AesGcm& Aead() {
  static const auto* aead = new crypto::AesGcm(
      std::move(*crypto::AesGcm::New(std::array<uint8_t, 32>{1, 2, 3})));
  return *aead;
}

// The view borrows the string's bytes: it ends when the string changes, for a stream message at
// the next Read into it.
std::span<const uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

class FileFloor final : public pb::CryptoEngineService::Service {
  grpc::Status EncryptFileStreamToPersistent(
      grpc::ServerContext*,
      grpc::ServerReaderWriter<pb::EncryptFileStreamToPersistentResponse,
                               pb::EncryptFileStreamToPersistentRequest>*
          stream) override {
    pb::EncryptFileStreamToPersistentRequest in;
    pb::EncryptFileStreamToPersistentResponse out;
    if (!stream->Read(&in) || !in.has_header()) {
      return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "no header");
    }
    // The sizes are only echoed; chunk borders follow the client's messages.
    out.mutable_header()->set_total_size(in.header().total_size());
    out.mutable_header()->set_chunk_size(in.header().chunk_size());
    if (!stream->Write(out)) return grpc::Status::CANCELLED;
    // One nonce serves every chunk: a floor measures the cost of sealing,
    // it never writes a stream anyone opens.
    std::array<uint8_t, kNonce> nonce{};
    if (!crypto::RandomNonce(nonce)) return grpc::Status::CANCELLED;
    crypto::Fingerprinter fingerprint;
    const std::array<uint8_t, 9> aad{};
    // A footer and the end of the requests both end the loop; messages with neither data nor
    // footer are skipped.
    while (stream->Read(&in) && !in.has_footer()) {
      if (!in.has_data()) continue;
      const std::span<const uint8_t> plain = Bytes(in.data());
      fingerprint.Update(plain);
      std::string* sealed = out.mutable_data();
      sealed->resize(4 + plain.size() + kTag);
      auto* o = reinterpret_cast<uint8_t*>(sealed->data());
      // The big-endian length covers ciphertext and tag but not itself: 65536 bytes plus a 16-byte
      // tag give 65552, written as 00 01 00 10.
      const uint32_t length = static_cast<uint32_t>(plain.size() + kTag);
      o[0] = length >> 24, o[1] = length >> 16, o[2] = length >> 8,
      o[3] = length;
      if (!Aead().Seal(nonce, aad, plain, o + 4)) {
        return grpc::Status(grpc::StatusCode::INTERNAL, "seal");
      }
      if (!stream->Write(out)) return grpc::Status::CANCELLED;
    }
    out.mutable_footer()->set_fingerprint(fingerprint.Finish());
    out.mutable_footer()->set_encryption_key_id(std::string(28, 'k'));
    if (!stream->Write(out)) return grpc::Status::CANCELLED;
    return grpc::Status::OK;
  }

  grpc::Status EncryptFileToPersistent(
      grpc::ServerContext*, const pb::EncryptFileToPersistentRequest* request,
      pb::EncryptFileToPersistentResponse* response) override {
    const std::span<const uint8_t> plain = Bytes(request->data());
    response->set_fingerprint(crypto::NewFingerprint(request->data()));
    std::string* sealed = response->mutable_data();
    sealed->resize(kNonce + plain.size() + kTag);
    auto* o = reinterpret_cast<uint8_t*>(sealed->data());
    // The nonce is drawn straight into the output's first bytes, so the resize, which may move the
    // buffer, has to come first.
    const std::span<uint8_t, kNonce> nonce(o, kNonce);
    if (!crypto::RandomNonce(nonce) ||
        !Aead().Seal(nonce, {}, plain, o + kNonce)) {
      return grpc::Status(grpc::StatusCode::INTERNAL, "seal");
    }
    response->set_encryption_key_id(std::string(28, 'k'));
    return grpc::Status::OK;
  }
};

}  // namespace

int ServeFileFloor(int port) {
  config::GRPCListenConfig listen;
  listen.Host = "127.0.0.1";
  listen.MaxReceiveMessageSize = "16MB";
  FileFloor floor;
  grpc::ServerBuilder builder;
  builder.AddListeningPort("127.0.0.1:" + std::to_string(port),
                           grpc::InsecureServerCredentials());
  rpc::ApplyServerSettings(builder, listen, 16'000'000, kFileStreams);
  builder.RegisterService(&floor);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  // A null server means start-up failed, for instance because the port was taken.
  if (server == nullptr) return 1;
  server->Wait();
  return 0;
}

}  // namespace cryptoengine::bench
