// Which method of the contract a handler serves, told by its message types:
// no two methods of CryptoEngineService take and answer the same pair, so a
// handler's types name its method without a hand-typed string.
#ifndef CRYPTO_ENGINE_RPC_CONTRACT_METHOD_H_
#define CRYPTO_ENGINE_RPC_CONTRACT_METHOD_H_

#include <google/protobuf/descriptor.h>

#include <string>

namespace cryptoengine::rpc {

// The contract's service.
const google::protobuf::ServiceDescriptor& ContractService();

// The one method of the contract that takes `request` and answers
// `response`. Aborts when there is not exactly one: a programming error.
const google::protobuf::MethodDescriptor& ContractMethod(
    const google::protobuf::Descriptor& request,
    const google::protobuf::Descriptor& response);

// The name ("CreateSession") of the method of Request and Response.
template <typename Request, typename Response>
const std::string& ContractMethodName() {
  static const std::string& name =
      ContractMethod(*Request::descriptor(), *Response::descriptor()).name();
  return name;
}

}  // namespace cryptoengine::rpc

#endif  // CRYPTO_ENGINE_RPC_CONTRACT_METHOD_H_
