/*
 * Holds the client's handling of storage secrets to the service's own. A generated secret must
 * start a service, and the identifier computed on the client side must equal the one that service
 * reports. For secrets the service refuses, both sides get the same input and their error texts
 * are compared.
 */
#include "client/storage_secret.h"

#include <gtest/gtest.h>

#include "service/test_client.h"

namespace cryptoengine::client {
namespace {

TEST(StorageSecretTest, NewSecretsAreWhatTheServiceTakes) {
  Result<std::string> a = NewStorageSecret();
  Result<std::string> b = NewStorageSecret();
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  // Padded base64 turns 32 bytes into 11 groups of 4 characters, which makes 44.
  EXPECT_EQ(a->size(), 44u);
  EXPECT_EQ(a->find_first_of("+/"), std::string::npos);
  auto service = service::Service::New(observability::NewNopLogger(), *a,
                                       service::testing::TestStemmer(), "");
  ASSERT_TRUE(service.has_value()) << service.error().message();
  Result<std::string> id = StorageKeyID(*a);
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(*id, (*service)->GetEncryptionKeyID());
}

// A secret the service would not start with has no key identifier, and the
// reason is the one the service gives.
TEST(StorageSecretTest, KeyIDFailsAsTheServiceDoes) {
  for (const std::string& secret :
       {std::string("not base64!"), service::testing::Secret('\0'),
        std::string("YWJj+/==")}) {
    SCOPED_TRACE(secret);
    auto service = service::Service::New(observability::NewNopLogger(), secret,
                                         service::testing::TestStemmer(), "");
    ASSERT_FALSE(service.has_value());
    Result<std::string> id = StorageKeyID(secret);
    ASSERT_FALSE(id.has_value());
    // The two texts differ only by the prefix the service puts in front of the reason.
    EXPECT_EQ("creating storage scrambler: " + id.error().message(),
              service.error().message());
  }
}

}  // namespace
}  // namespace cryptoengine::client
