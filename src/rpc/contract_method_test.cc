#include "rpc/contract_method.h"

#include <gtest/gtest.h>

#include "proto/grpc/crypto_engine_service.pb.h"

namespace cryptoengine::rpc {
namespace {

// Handlers name their method by its message types: every method of the
// contract must be the only one with its pair.
TEST(ContractMethodTest, EveryMethodIsFoundByItsMessageTypes) {
  const google::protobuf::ServiceDescriptor& service = ContractService();
  ASSERT_EQ(service.full_name(), "qm_crypto_engine.CryptoEngineService");
  for (int i = 0; i < service.method_count(); ++i) {
    const google::protobuf::MethodDescriptor* m = service.method(i);
    EXPECT_EQ(&ContractMethod(*m->input_type(), *m->output_type()), m)
        << m->name();
  }
  EXPECT_EQ((ContractMethodName<qm_crypto_engine::TokenizeQueryRequest,
                                qm_crypto_engine::TokenizeResponse>()),
            "TokenizeQuery");
}

TEST(ContractMethodDeathTest, TypesOfNoMethodAbort) {
  EXPECT_DEATH(ContractMethod(*qm_crypto_engine::TokenizeResponse::descriptor(),
                              *qm_crypto_engine::TokenizeResponse::descriptor()),
               "no contract method takes qm_crypto_engine.TokenizeResponse");
}

}  // namespace
}  // namespace cryptoengine::rpc
