// gRPC server reflection (grpc.reflection.v1alpha.ServerReflection) on the
// callback API, over the process's generated descriptor pool, for
// operators' tools.
//
// - list_services: the services named at construction.
// - file_by_filename, file_containing_symbol, file_containing_extension:
//   the file and every file it depends on, each sent at most once per
//   stream.
// - all_extension_numbers_of_type: the type's extension numbers.
// - A name that is not known answers an error_response NOT_FOUND ("File not
//   found.", "Symbol not found: <name>", "Type not found.", "Extension not
//   found."); a request that asks nothing, UNIMPLEMENTED.
// A stream is a reactor: open and idle it holds memory, never a thread. At
// most `max_streams` are open at once; one more ends at once with
// RESOURCE_EXHAUSTED "too many concurrent reflection streams (limit <n>)".
#ifndef CRYPTO_ENGINE_RPC_REFLECTION_SERVICE_H_
#define CRYPTO_ENGINE_RPC_REFLECTION_SERVICE_H_

#include <cstdint>
#include <string>
#include <vector>

#include "proto/grpc/reflection/v1alpha/reflection.grpc.pb.h"
#include "rpc/concurrency_limit.h"

namespace cryptoengine::rpc {

namespace reflection = ::grpc::reflection::v1alpha;

class ReflectionService final
    : public reflection::ServerReflection::CallbackService {
 public:
  ReflectionService(std::vector<std::string> services, uint32_t max_streams);

  grpc::ServerBidiReactor<reflection::ServerReflectionRequest,
                          reflection::ServerReflectionResponse>*
  ServerReflectionInfo(grpc::CallbackServerContext* context) override;

 private:
  class Stream;

  const std::vector<std::string> services_;
  ConcurrencyLimit streams_;
};

}  // namespace cryptoengine::rpc

#endif  // CRYPTO_ENGINE_RPC_REFLECTION_SERVICE_H_
