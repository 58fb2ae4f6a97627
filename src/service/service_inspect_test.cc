/*
 * Drives a Service through InspectMessage and InspectFile with in-process DLP adapters, and checks
 * what reaches the adapter, what comes back and when a call has to wait. The fixture gives the
 * service the same RecordingDLP it keeps itself, so a test seals input, makes a call and then
 * reads what was recorded. StalledDLP instead blocks inside a file call, which keeps the only
 * inspection slot taken while further calls are made. Input opens only if it was sealed under the
 * service's own secret.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>

#include "service/service.h"
#include "service/test_client.h"

namespace cryptoengine::service {
namespace {

using testing::Secret;
using testing::StorageScrambler;
using testing::TestStemmer;

// Records what the service hands the DLP adapter; answers `result`.
class RecordingDLP final : public dlp::DLPClient {
 public:
  Status InspectText(
      const CallContext&, std::string_view text,
      const std::optional<InspectMessageInfo>& info) const override {
    std::lock_guard lock(mu_);
    texts.emplace_back(text);
    infos.push_back(info);
    return result;
  }
  Status InspectFile(const CallContext&,
                     const InspectFileRequest& request) const override {
    std::lock_guard lock(mu_);
    // The bytes are copied because FileData refers to the plaintext local to Service::InspectFile,
    // which is gone by the time a test looks at the record.
    files.push_back({std::string(request.FileData), request.FileInfo});
    return result;
  }

  // Stays a success unless a test sets it before the call; the call is recorded either way.
  Status result;
  mutable std::mutex mu_;
  mutable std::vector<std::string> texts;
  mutable std::vector<std::optional<InspectMessageInfo>> infos;
  struct File {
    std::string data;
    std::optional<InspectFileInfo> info;
  };
  mutable std::vector<File> files;
};

class InspectTest : public ::testing::Test {
 protected:
  std::unique_ptr<Service> NewService(std::shared_ptr<RecordingDLP> dlp) {
    auto service =
        Service::New(observability::NewNopLogger(), Secret('s'), TestStemmer(),
                     "[stub]", Service::kMaxMessageSize, std::move(dlp));
    EXPECT_TRUE(service.has_value());
    return std::move(*service);
  }
  std::string Sealed(std::string_view plain) {
    return *StorageScrambler()->EncryptAndEncode(plain);
  }

  // Declared before service_: members are initialised in this order, and the initialiser of
  // service_ passes dlp_ on.
  std::shared_ptr<RecordingDLP> dlp_ = std::make_shared<RecordingDLP>();
  std::unique_ptr<Service> service_ = NewService(dlp_);
};

TEST_F(InspectTest, InspectionOffSucceedsForAnyInput) {
  // Without a client both operations return before they parse or decrypt, so neither malformed
  // input is noticed.
  auto off = NewService(nullptr);
  EXPECT_TRUE(off->InspectMessage(CallContext(), {.Data = "not json {"}));
  EXPECT_TRUE(off->InspectFile(CallContext(), {.FileData = "not sealed"}));
}

TEST_F(InspectTest, MessageTextIsThatOfTheWholePayloadAfterDecryption) {
  const std::string payload =
      R"({"Elements":[{"Type":"text","Text":")" + Sealed("secret ") +
      R"("},{"Type":"link","Text":"broken"},{"Type":"text","Text":"tail"}]})";
  const InspectMessageInfo info{.OrganizationID = "org", .MessageID = "m1"};
  // The second value looks sealed but does not open: the stub text.
  const std::string broken = *StorageScrambler('t')->EncryptAndEncode("x");
  std::string with_broken = payload;
  with_broken.replace(with_broken.find("broken"), 6, broken);
  const auto inspected =
      service_->InspectMessage(CallContext(), {.Data = with_broken,
                                               .JSONPaths = {"Elements.#.Text"},
                                               .MessageInfo = info});
  ASSERT_TRUE(inspected);
  // Three values match the path, but only the one sealed under 't' counts: "secret " opens, and
  // "tail" does not look sealed and is kept as it is.
  EXPECT_EQ(inspected->StubSubstitutions, 1);
  ASSERT_EQ(dlp_->texts.size(), 1u);
  EXPECT_EQ(dlp_->texts[0], "secret [stub]tail");
  EXPECT_EQ(dlp_->infos[0]->MessageID, "m1");

  // Without paths nothing is decrypted.
  ASSERT_TRUE(service_->InspectMessage(
      CallContext(),
      {.Data = R"({"elements":[{"type":"text","text":"hi"}]})"}));
  ASSERT_EQ(dlp_->texts.size(), 2u);
  EXPECT_EQ(dlp_->texts[1], "hi");
  EXPECT_FALSE(dlp_->infos[1].has_value());
}

TEST_F(InspectTest, MessagesWithoutTextOrNotJSONNeverReachTheAdapter) {
  // The empty message returns before a slot is taken. The image and the array are valid JSON with
  // no text to extract, so they succeed without a call. The last two hold a readable element "x"
  // and still fail, because the whole payload is parsed before text is extracted.
  const struct {
    const char* data;
    const char* error;  // nullptr: success
  } cases[] = {
      {"", nullptr},
      {R"({"Elements":[{"Type":"image","Fallback":""}]})", nullptr},
      {R"(["a","b"])", nullptr},
      {"not json", "inspect message payload must be valid JSON"},
      {R"({"Elements":[{"Type":"text","Text":"x"}]} trailing)",
       "inspect message payload must be valid JSON"},
      {R"({"Elements":[{"Type":"text","Text":"x"},]})",
       "inspect message payload must be valid JSON"},
  };
  for (const auto& c : cases) {
    auto s = service_->InspectMessage(CallContext(), {.Data = c.data});
    if (c.error == nullptr) {
      EXPECT_TRUE(s) << c.data;
    } else {
      ASSERT_FALSE(s) << c.data;
      EXPECT_EQ(s.error().message(), c.error);
    }
  }
  EXPECT_TRUE(dlp_->texts.empty());
}

TEST_F(InspectTest, AdapterFailuresComeBackUnchanged) {
  // The service passes the error of InspectText on without a prefix, unlike its own decryption
  // errors, so the message has to match in full.
  dlp_->result =
      Fail("inspecting text: rpc error: code = Unavailable desc = x");
  auto s = service_->InspectMessage(
      CallContext(), {.Data = R"({"Elements":[{"Type":"text","Text":"t"}]})"});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(),
            "inspecting text: rpc error: code = Unavailable desc = x");
}

TEST_F(InspectTest, FileIsOpenedAndItsSizeIsThePlaintextLength) {
  const std::string plain(2500, 'p');
  const std::string sealed = *StorageScrambler()->Encrypt(plain);
  // The caller's FileSize of 9 has to be replaced by 2500, the length of the opened data, while
  // OrganizationID passes through.
  ASSERT_TRUE(service_->InspectFile(
      CallContext(),
      {.FileData = sealed,
       .FileInfo = InspectFileInfo{.OrganizationID = "org", .FileSize = 9}}));
  ASSERT_TRUE(service_->InspectFile(CallContext(), {.FileData = sealed}));
  ASSERT_EQ(dlp_->files.size(), 2u);
  EXPECT_EQ(dlp_->files[0].data, plain);
  EXPECT_EQ(dlp_->files[0].info->FileSize, 2500);
  EXPECT_EQ(dlp_->files[0].info->OrganizationID, "org");
  EXPECT_FALSE(dlp_->files[1].info.has_value());

  Status s = service_->InspectFile(CallContext(), {.FileData = "not sealed"});
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().message().starts_with("decrypting file: "))
      << s.error().message();
  EXPECT_EQ(dlp_->files.size(), 2u);
}

// An adapter that holds every file until the test lets it go, or the call's
// deadline passes.
class StalledDLP final : public dlp::DLPClient {
 public:
  Status InspectText(const CallContext&, std::string_view,
                     const std::optional<InspectMessageInfo>&) const override {
    return {};
  }
  Status InspectFile(const CallContext& ctx,
                     const InspectFileRequest&) const override {
    std::unique_lock lock(mu_);
    ++entered_;
    changed_.notify_all();
    // The wait gives up mu_, so WaitEntered, entered and Release can lock it meanwhile. A result
    // of false means that the deadline passed with released_ still unset.
    if (!changed_.wait_until(lock, ctx.deadline(), [&] { return released_; })) {
      return Fail("adapter stalled");
    }
    return {};
  }

  // False when no call came in a minute.
  bool WaitEntered(int n) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, std::chrono::minutes(1),
                             [&] { return entered_ >= n; });
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    changed_.notify_all();
  }
  int entered() {
    std::lock_guard lock(mu_);
    return entered_;
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  // Counts calls that have begun and is never lowered, so it also tells whether a refused call got
  // through.
  mutable int entered_ = 0;
  bool released_ = false;
};

// With one slot and the adapter stalled, a second inspection waits instead of
// opening its file: it ends at its deadline without reaching the adapter, and
// one that may wait longer runs once the first is done.
TEST_F(InspectTest, InspectionsBeyondTheCapWaitForASlot) {
  auto dlp = std::make_shared<StalledDLP>();
  auto service = Service::New(observability::NewNopLogger(), Secret('s'),
                              TestStemmer(), "[stub]", Service::kMaxMessageSize,
                              dlp, {}, {}, /*max_concurrent_inspections=*/1);
  ASSERT_TRUE(service.has_value());
  const std::string sealed = *StorageScrambler()->Encrypt("file bytes");
  const InspectFileRequest request{.FileData = sealed};
  const auto far = DeadlineAfter(std::chrono::minutes(1));

  std::thread first([&] {
    EXPECT_TRUE(
        (*service)->InspectFile(CallContext().WithDeadline(far), request));
  });
  // Past this point the first call is inside the adapter and so holds the only slot; without the
  // wait the next call might take it first.
  EXPECT_TRUE(dlp->WaitEntered(1));

  const Status late = (*service)->InspectFile(
      CallContext().WithDeadline(DeadlineAfter(std::chrono::milliseconds(100))),
      request);
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().message(), "context deadline exceeded");
  EXPECT_EQ(dlp->entered(), 1);

  // The stop is requested before the call, so Acquire has to fail although this context sets no
  // deadline. A message is used here to show that both operations draw on the same slots.
  std::stop_source cancel;
  cancel.request_stop();
  const auto cancelled = (*service)->InspectMessage(
      CallContext().WithStopToken(cancel.get_token()),
      {.Data = R"({"Elements":[{"Type":"text","Text":"x"}]})"});
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_EQ(cancelled.error().message(), "context canceled");

  // May reach Acquire before or after Release; in either case it gets the slot once the first call
  // gives it back, and the adapter sees two calls in all.
  std::thread queued([&] {
    EXPECT_TRUE(
        (*service)->InspectFile(CallContext().WithDeadline(far), request));
  });
  dlp->Release();
  first.join();
  queued.join();
  EXPECT_EQ(dlp->entered(), 2);
}

}  // namespace
}  // namespace cryptoengine::service
