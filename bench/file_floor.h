// The floor of the file operations: a bare gRPC server, with the service's
// transport settings (ApplyServerSettings), whose handlers do the file
// operations' cryptography inline and nothing else.
//
//   EncryptFileStreamToPersistent: answers the header with a header, seals
//     each request data message as one chunk (AES-256-GCM, a 4-byte length
//     before it) into the response message, feeds SHA-256 and CRC-32 with
//     its plaintext, and ends with a footer carrying the fingerprint.
//   EncryptFileToPersistent: the fingerprint and the sealed value of the
//     request's data.
#ifndef CRYPTO_ENGINE_BENCH_FILE_FLOOR_H_
#define CRYPTO_ENGINE_BENCH_FILE_FLOOR_H_

namespace cryptoengine::bench {

// The flag under which a benchmark binary serves the floor
// ("--serve-file-floor=<port>").
inline constexpr char kServeFileFloor[] = "--serve-file-floor";

// Serves the floor on 127.0.0.1:`port` until the process is killed.
int ServeFileFloor(int port);

}  // namespace cryptoengine::bench

#endif  // CRYPTO_ENGINE_BENCH_FILE_FLOOR_H_
