/*
 * Looks into string buffers beyond their size to confirm that Wipe, and moving a PrivateKey, leave
 * only zeros behind.
 */
#include "tls/private_key.h"

#include <gtest/gtest.h>

#include <string>

namespace cryptoengine::tls {
namespace {

TEST(PrivateKeyTest, WipeClearsEveryByteTheStringHolds) {
  // The two lengths cover text kept inside the string object and text on the heap, which move
  // differently.
  for (std::string text : {std::string("short"), std::string(300, 'k')}) {
    text.resize(2);  // the rest stays in the buffer, past the end
    const size_t capacity = text.capacity();
    Wipe(text);
    // An unchanged capacity shows that the buffer was not replaced before its bytes are compared.
    ASSERT_EQ(text.capacity(), capacity);
    EXPECT_EQ(std::string(text.data(), capacity), std::string(capacity, '\0'));
  }
}

TEST(PrivateKeyTest, MovingHandsTheKeyOverAndClearsTheSource) {
  for (const std::string& pem : {std::string("k"), std::string(300, 'k')}) {
    PrivateKey from(pem);
    PrivateKey to(std::move(from));
    EXPECT_EQ(to.pem(), pem);
    // NOLINTNEXTLINE(bugprone-use-after-move): the state is what is tested.
    const std::string& left = from.pem();
    EXPECT_EQ(std::string(left.data(), left.capacity()),
              std::string(left.capacity(), '\0'));
    // Assignment starts from a key that already holds text, so the old value must give way to the
    // new one.
    PrivateKey assigned(std::string(40, 'x'));
    assigned = std::move(to);
    EXPECT_EQ(assigned.pem(), pem);
  }
}

}  // namespace
}  // namespace cryptoengine::tls
