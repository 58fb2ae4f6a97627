/*
 * Looks up the contract's service in the generated descriptors and picks out its method by request
 * and response type. ContractMethod walks the methods of ContractService and ends the process
 * unless exactly one fits.
 */
#include "rpc/contract_method.h"

#include <cstdio>
#include <cstdlib>

#include "proto/grpc/crypto_engine_service.pb.h"

namespace cryptoengine::rpc {

const google::protobuf::ServiceDescriptor& ContractService() {
  // Goes through a message of the same proto file, so the service must stay in the file that
  // declares CreateSessionRequest.
  return *qm_crypto_engine::CreateSessionRequest::descriptor()
              ->file()
              ->FindServiceByName("CryptoEngineService");
}

const google::protobuf::MethodDescriptor& ContractMethod(
    const google::protobuf::Descriptor& request,
    const google::protobuf::Descriptor& response) {
  const google::protobuf::ServiceDescriptor& service = ContractService();
  const google::protobuf::MethodDescriptor* found = nullptr;
  for (int i = 0; i < service.method_count(); ++i) {
    const google::protobuf::MethodDescriptor* m = service.method(i);
    // Addresses identify types within one descriptor pool, so both arguments must come from the
    // generated classes.
    if (m->input_type() != &request || m->output_type() != &response) continue;
    if (found != nullptr) {
      std::fprintf(stderr, "two contract methods take %s and answer %s\n",
                   request.full_name().c_str(), response.full_name().c_str());
      std::abort();
    }
    found = m;
  }
  if (found == nullptr) {
    std::fprintf(stderr, "no contract method takes %s and answers %s\n",
                 request.full_name().c_str(), response.full_name().c_str());
    std::abort();
  }
  return *found;
}

}  // namespace cryptoengine::rpc
