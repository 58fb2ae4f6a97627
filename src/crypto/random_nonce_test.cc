#include "crypto/random_nonce.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <set>

namespace cryptoengine::crypto {
namespace {

using Nonce = std::array<uint8_t, kNonceSize>;

Nonce Draw() {
  Nonce n;
  EXPECT_TRUE(RandomNonce(n).has_value());
  return n;
}

TEST(RandomNonceTest, NeverRepeatsAcrossBatches) {
  std::set<Nonce> seen;
  for (int i = 0; i < 1000; ++i) EXPECT_TRUE(seen.insert(Draw()).second);
}

// A forked child must not hand out the nonces its parent drew in advance.
TEST(RandomNonceTest, ForkedChildDrawsFreshBytes) {
  Draw();  // the parent now holds a batch
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    Nonce n;
    bool ok = RandomNonce(n).has_value() &&
              write(fds[1], n.data(), n.size()) == ssize_t(n.size());
    _exit(ok ? 0 : 1);
  }
  Nonce from_child;
  ASSERT_EQ(read(fds[0], from_child.data(), from_child.size()),
            ssize_t(from_child.size()));
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_NE(Draw(), from_child);
  close(fds[0]);
  close(fds[1]);
}

}  // namespace
}  // namespace cryptoengine::crypto
