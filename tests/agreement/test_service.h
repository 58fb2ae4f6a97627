// Test helper: an in-process service to hold sessions with, and the
// contract form of the sessions it makes.
#ifndef CRYPTO_ENGINE_TESTS_AGREEMENT_TEST_SERVICE_H_
#define CRYPTO_ENGINE_TESTS_AGREEMENT_TEST_SERVICE_H_

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "client/session_key.h"
#include "service/test_client.h"

namespace cryptoengine::client::testing {

inline qm_crypto_engine::Session ToMessage(const service::Session& s) {
  qm_crypto_engine::Session m;
  m.set_id(s.ID);
  m.set_user_id(s.UserID);
  m.set_public_key_encrypted(s.PublicKeyEncrypted);
  m.set_shared_key_encrypted(s.SharedKeyEncrypted);
  m.set_signature(s.Signature);
  return m;
}

inline service::Session FromMessage(const qm_crypto_engine::Session& m) {
  return {.ID = m.id(),
          .UserID = m.user_id(),
          .PublicKeyEncrypted = m.public_key_encrypted(),
          .SharedKeyEncrypted = m.shared_key_encrypted(),
          .Signature = m.signature()};
}

// A session of `key` created by `service`, in its contract form.
inline qm_crypto_engine::Session CreateSession(const service::Service& service,
                                               const SessionKey& key) {
  auto request = key.NewCreateSessionRequest("user-1");
  EXPECT_TRUE(request.has_value());
  auto created = service.CreateSession(
      CallContext(), {request->user_id(), request->client_public_key()});
  EXPECT_TRUE(created.has_value()) << created.error().message();
  return ToMessage(created->Session);
}

}  // namespace cryptoengine::client::testing

#endif  // CRYPTO_ENGINE_TESTS_AGREEMENT_TEST_SERVICE_H_
