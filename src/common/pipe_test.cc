/*
 * Drives the two ends of a pipe from separate threads, since a Write of data or a ReadFrom returns
 * only once the other side acts or an end closes. The tests go from plain Reads and Writes through
 * closing and destroying either end to the two direct modes, where a sink runs on the writer's
 * thread or a source on the reader's. Helpers turn a Read into a string, so that data, end and
 * failure compare as text. Plain variables set on a helper thread are read only after its join;
 * those read earlier are atomic.
 */
#include "common/pipe.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace cryptoengine {
namespace {

constexpr std::string_view kClosedPipe = "io: read/write on closed pipe";

// Makes a view, not a copy: the characters must outlive the Write that uses them.
std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// One Read with a buffer of `size` bytes: the bytes, "" at the end of data,
// or the error text prefixed with "error: ".
std::string ReadOnce(ByteSource& reader, size_t size) {
  std::string buf(size, '\0');
  auto n = reader.Read(std::span(reinterpret_cast<uint8_t*>(buf.data()), size));
  if (!n) return "error: " + n.error().message();
  buf.resize(*n);
  return buf;
}

// Reads `reader` to its end in Reads of `size` bytes: the bytes, and how it
// ended ("" for the end of data, else "error: " and the text).
struct Drained {
  std::string bytes;
  std::string end;
};
Drained Drain(ByteSource& reader, size_t size) {
  Drained d;
  for (;;) {
    std::string piece = ReadOnce(reader, size);
    // Data starting with "error: " would be taken for a failure, so a drained stream must not
    // contain that text.
    if (piece.empty() || piece.starts_with("error: ")) {
      d.end = piece;
      return d;
    }
    EXPECT_LE(piece.size(), size);
    d.bytes += piece;
  }
}

// The byte at `offset` of a test stream: varies along the stream so that
// lost, repeated or reordered bytes show.
uint8_t PatternByte(uint64_t offset) {
  // The shift drops the low 13 bits of the product, and the cast keeps the next 8: offsets 0, 1
  // and 2 give 0, 187 and 119.
  return static_cast<uint8_t>((offset * 2654435761u) >> 13);
}

TEST(PipeTest, ReadsTakeTheCurrentWriteOnlyAndWritesWaitForAllOfIt) {
  auto [reader, writer] = NewPipe();
  const std::string big(1 << 20, 'x');
  std::atomic<bool> big_returned = false;
  // The thread gets a plain pointer while the test keeps ownership, so the join must come before
  // `writer` goes out of scope.
  std::thread producer([&, w = writer.get()] {
    EXPECT_TRUE(w->Write(Bytes("hello")).has_value());
    EXPECT_TRUE(w->Write(Bytes(big)).has_value());
    big_returned = true;
    EXPECT_TRUE(w->Write(Bytes("world")).has_value());
    w->Close();
  });

  // A large buffer still gets only the bytes of the current write.
  EXPECT_EQ(ReadOnce(*reader, 64), "hello");
  size_t taken = 0;
  while (taken < big.size()) {
    // Looked at before each Read, while bytes are still untaken. The loop ends with the last byte,
    // so the flag is not checked once the write may return.
    EXPECT_FALSE(big_returned)
        << "the write returned with " << big.size() - taken << " bytes left";
    // The 1,048,576 bytes come as 1048 Reads of 1000 and a last one of 576.
    std::string piece = ReadOnce(*reader, 1000);
    // An error text fails this comparison too, and the break keeps a failed pipe from looping
    // without end.
    if (piece.empty() || piece != std::string(piece.size(), 'x')) {
      ADD_FAILURE() << "unexpected read: " << piece.substr(0, 40);
      break;
    }
    EXPECT_LE(piece.size(), 1000u);
    taken += piece.size();
  }
  EXPECT_EQ(taken, big.size());
  EXPECT_EQ(ReadOnce(*reader, 64), "world");
  EXPECT_EQ(ReadOnce(*reader, 64), "");  // the end of data, and it stays
  EXPECT_EQ(ReadOnce(*reader, 64), "");
  reader->Close();  // releases the writer should anything above have failed
  producer.join();
}

TEST(PipeTest, MovesManyMegabytesBetweenThreadsIntact) {
  constexpr uint64_t kTotal = 64ull << 20;
  auto [reader, writer] = NewPipe();
  // Writes and reads of assorted sizes, neither aligned with the other.
  std::thread producer([w = writer.get()] {
    std::vector<uint8_t> buf(200'000);
    uint64_t offset = 0;
    for (uint64_t round = 0; offset < kTotal; ++round) {
      // Sizes run 1, 7920, 15839 and so on, wrapping within 200,000 and cut to what is left of
      // kTotal. They are at least 1, so each round makes progress.
      const size_t n =
          std::min<uint64_t>(1 + round * 7919 % buf.size(), kTotal - offset);
      for (size_t i = 0; i < n; ++i) buf[i] = PatternByte(offset + i);
      ASSERT_TRUE(w->Write(std::span(buf).first(n)).has_value());
      offset += n;
    }
    w->Close();
  });

  std::vector<uint8_t> buf(65'536);
  uint64_t offset = 0;
  // Counted instead of checked byte by byte, so a damaged stream gives one failure and not
  // millions.
  uint64_t mismatches = 0;
  std::optional<std::string> error;
  for (uint64_t round = 0;; ++round) {
    // Asks for 1, 39194, 12851 bytes and so on, at most 65,536. It must not be 0: a Read into an
    // empty buffer would return 0 and look like the end of data.
    const size_t want = 1 + round * 104729 % buf.size();
    auto n = reader->Read(std::span(buf).first(want));
    if (!n) {
      error = n.error().message();
      break;
    }
    if (*n == 0) break;
    EXPECT_LE(*n, want);
    for (size_t i = 0; i < *n; ++i) {
      mismatches += buf[i] != PatternByte(offset + i);
    }
    offset += *n;
  }
  reader->Close();
  producer.join();
  EXPECT_EQ(error, std::nullopt);
  EXPECT_EQ(offset, kTotal);
  EXPECT_EQ(mismatches, 0u);
}

TEST(PipeTest, ReadersGetEveryWrittenByteThenTheFirstClose) {
  struct Case {
    const char* name;
    std::vector<std::optional<std::string>> closes;  // nullopt: end of data
    std::string want_end;
  };
  const Case cases[] = {
      {"end", {std::nullopt}, ""},
      {"error", {"boom"}, "error: boom"},
      {"error then others", {"boom", std::nullopt, "later"}, "error: boom"},
      {"end then error", {std::nullopt, "later"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [reader, writer] = NewPipe();
    std::thread producer([&, w = writer.get()] {
      EXPECT_TRUE(w->Write(Bytes("abc")).has_value());
      EXPECT_TRUE(w->Write(Bytes("def")).has_value());
      for (const auto& close : c.closes) {
        if (close) {
          w->CloseWithError(Error(*close));
        } else {
          w->Close();
        }
      }
      // Fails at once without a reader, because the closed state is checked before any bytes are
      // offered.
      auto late = w->Write(Bytes("g"));
      ASSERT_FALSE(late.has_value());
      EXPECT_EQ(late.error().message(), kClosedPipe);
    });
    // Reads of 2 bytes split each write of 3 into 2 and 1, as a Read does not reach into the next
    // write: "ab", "c", "de", "f".
    Drained got = Drain(*reader, 2);
    reader->Close();
    producer.join();
    EXPECT_EQ(got.bytes, "abcdef");
    EXPECT_EQ(got.end, c.want_end);
  }
}

TEST(PipeTest, ClosingTheReadSideFailsPendingAndLaterWrites) {
  for (bool destroy : {false, true}) {
    SCOPED_TRACE(destroy ? "reader destroyed" : "reader closed");
    auto [reader, writer] = NewPipe();
    const std::string big(1 << 20, 'x');
    // A default Status is a success, so the failure expected below can only come from the write.
    Status pending;
    std::thread producer(
        [&, w = writer.get()] { pending = w->Write(Bytes(big)); });
    // Taking a byte proves the write is under way before the close.
    EXPECT_EQ(ReadOnce(*reader, 1), "x");
    if (destroy) {
      // The write in progress outlasts the reader because both ends share the pipe's state.
      reader.reset();
    } else {
      reader->Close();
      // A second close must change nothing.
      reader->Close();
      EXPECT_EQ(ReadOnce(*reader, 8), "error: " + std::string(kClosedPipe));
    }
    producer.join();
    ASSERT_FALSE(pending.has_value());
    EXPECT_EQ(pending.error().message(), kClosedPipe);
    auto later = writer->Write(Bytes("y"));
    ASSERT_FALSE(later.has_value());
    EXPECT_EQ(later.error().message(), kClosedPipe);
  }
}

TEST(PipeTest, WriterClosingDuringItsOwnWriteFailsThatWrite) {
  auto [reader, writer] = NewPipe();
  const std::string big(1 << 20, 'x');
  Status pending;
  std::thread producer(
      [&, w = writer.get()] { pending = w->Write(Bytes(big)); });
  EXPECT_EQ(ReadOnce(*reader, 1), "x");
  // Closes from this thread while the producer is still inside Write. The two sides then learn
  // different things: the write gets the closed-pipe text, the reader gets "call ended".
  writer->CloseWithError(Error("call ended"));
  producer.join();
  ASSERT_FALSE(pending.has_value());
  EXPECT_EQ(pending.error().message(), kClosedPipe);
  // The rest of the unfinished write is not delivered.
  EXPECT_EQ(ReadOnce(*reader, 8), "error: call ended");
}

TEST(PipeTest, DestroyedWriterEndsTheStreamWithAnErrorUnlessClosed) {
  for (bool closed : {false, true}) {
    SCOPED_TRACE(closed ? "closed first" : "never closed");
    auto [reader, writer] = NewPipe();
    // Captures the writer itself by reference, since the producer has to destroy it.
    std::thread producer([&] {
      EXPECT_TRUE(writer->Write(Bytes("abc")).has_value());
      if (closed) writer->Close();
      // After a Close this changes nothing, because the first close counts; without one, the
      // destructor supplies the error.
      writer.reset();
    });
    Drained got = Drain(*reader, 8);
    producer.join();
    EXPECT_EQ(got.bytes, "abc");
    EXPECT_EQ(got.end, closed ? "" : "error: io: write side destroyed");
  }
}

TEST(PipeTest, EmptyWriteDeliversNothing) {
  auto [reader, writer] = NewPipe();
  std::thread producer([w = writer.get()] {
    // Returns without any reader. Were it handed over, the reader would get 0 bytes, take that for
    // the end and miss the "a".
    EXPECT_TRUE(w->Write({}).has_value());
    EXPECT_TRUE(w->Write(Bytes("a")).has_value());
    EXPECT_TRUE(w->Write({}).has_value());
    w->Close();
    // The closed check comes before the empty check, so even an empty write fails now.
    EXPECT_FALSE(w->Write({}).has_value());
  });
  Drained got = Drain(*reader, 8);
  producer.join();
  EXPECT_EQ(got.bytes, "a");
  EXPECT_EQ(got.end, "");
}

TEST(PipeTest, ConcurrentWritesAreTakenWholeOneAfterAnother) {
  constexpr size_t kWrite = 1000;
  constexpr int kWrites = 200;
  auto [reader, writer] = NewPipe();
  auto produce = [w = writer.get()](char letter) {
    // One letter per block, so two writes mixed together show up as a block with both letters.
    const std::string block(kWrite, letter);
    for (int i = 0; i < kWrites; ++i) {
      ASSERT_TRUE(w->Write(Bytes(block)).has_value());
    }
  };
  std::thread a(produce, 'a');
  std::thread b(produce, 'b');
  // The close must wait for both producers, and it needs a thread of its own because this one has
  // to keep reading for them to finish.
  std::thread closer([&] {
    a.join();
    b.join();
    writer->Close();
  });

  // Each write of 1000 bytes takes 143 Reads, 142 of 7 bytes and one of 6, which gives the other
  // producer many chances to cut in.
  Drained got = Drain(*reader, 7);
  reader->Close();
  closer.join();
  EXPECT_EQ(got.end, "");
  // 2 * 1000 * 200 = 400,000 bytes. Each block is then compared with its own first letter, as the
  // order in which the two producers get their turns is not fixed.
  ASSERT_EQ(got.bytes.size(), 2 * kWrite * kWrites);
  for (size_t start = 0; start < got.bytes.size(); start += kWrite) {
    ASSERT_EQ(got.bytes.substr(start, kWrite),
              std::string(kWrite, got.bytes[start]))
        << "writes interleaved at offset " << start;
  }
}

// A sink that keeps what it is given and the threads it was called on, and
// fails with "sink full" from its `fail_from`-th write (counting from 1).
struct RecordingSink final : ByteSink {
  // With 0, no write fails.
  explicit RecordingSink(int fail_from = 0) : fail_from(fail_from) {}
  // Needs no lock: the pipe lets one write at a time into the sink, and the tests read the fields
  // after the join.
  Status Write(std::span<const uint8_t> data) override {
    threads.push_back(std::this_thread::get_id());
    // `threads` has just grown by this call, so its size is the number of this write: with
    // fail_from 2, the second write sees 2 and is refused.
    if (fail_from > 0 && std::ssize(threads) >= fail_from) {
      return Fail("sink full");
    }
    bytes.append(reinterpret_cast<const char*>(data.data()), data.size());
    return {};
  }
  const int fail_from;
  std::string bytes;
  std::vector<std::thread::id> threads;
};

// One-time signal between threads.
struct Gate {
  // May be called once only; a second set_value throws.
  void Open() { promise.set_value(); }
  // Returns at once when the gate is already open, so the order of Open and Wait does not matter.
  void Wait() { future.wait(); }
  std::promise<void> promise;
  // Must stay below `promise`: members are initialized in order of declaration, and this one uses
  // it.
  std::shared_future<void> future = promise.get_future().share();
};

TEST(PipeTest, WriteToDeliversWritesOnTheWritersThreadThenTheClose) {
  struct Case {
    const char* name;
    std::optional<std::string> close;  // nullopt: end of data
    std::string want;                  // WriteTo's outcome
  };
  const Case cases[] = {{"end", std::nullopt, ""}, {"error", "boom", "boom"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [reader, writer] = NewPipe();
    std::thread::id producer_id;
    std::thread producer([&, w = writer.get()] {
      producer_id = std::this_thread::get_id();
      // The first write may be waiting before the drain starts; the reader
      // then delivers it itself.
      EXPECT_TRUE(w->Write(Bytes("abc")).has_value());
      EXPECT_TRUE(w->Write(Bytes("def")).has_value());
      if (c.close) {
        w->CloseWithError(Error(*c.close));
      } else {
        w->Close();
      }
    });
    RecordingSink sink;
    // Occupies this thread until the producer closes, which is why the writes run on another.
    Status drained = reader->WriteTo(sink);
    producer.join();
    EXPECT_EQ(drained ? "" : drained.error().message(), c.want);
    EXPECT_EQ(sink.bytes, "abcdef");
    ASSERT_EQ(sink.threads.size(), 2u);
    // Only the second write has a certain thread. By the time the first one returns, WriteTo has
    // registered its sink, so the next write finds it and calls it directly.
    EXPECT_EQ(sink.threads[1], producer_id);
    auto later = writer->Write(Bytes("g"));
    ASSERT_FALSE(later.has_value());
    EXPECT_EQ(later.error().message(), kClosedPipe);
  }
}

TEST(PipeTest, WriteToStopsAtTheSinksFirstFailure) {
  auto [reader, writer] = NewPipe();
  RecordingSink sink(/*fail_from=*/2);
  Status refused;
  std::thread producer([&, w = writer.get()] {
    EXPECT_TRUE(w->Write(Bytes("abc")).has_value());
    refused = w->Write(Bytes("def"));
  });
  // The sink counts its own calls, so "def" is refused whichever thread delivered "abc". The one
  // failure reaches both sides: the drain returns it, and so does the refused write.
  Status drained = reader->WriteTo(sink);
  producer.join();
  ASSERT_FALSE(drained.has_value());
  EXPECT_EQ(drained.error().message(), "sink full");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "sink full");
  EXPECT_EQ(sink.bytes, "abc");
  // The reader has given up: the writer fails, and so does reading.
  auto later = writer->Write(Bytes("g"));
  ASSERT_FALSE(later.has_value());
  EXPECT_EQ(later.error().message(), kClosedPipe);
  EXPECT_EQ(ReadOnce(*reader, 8), "error: " + std::string(kClosedPipe));
}

TEST(PipeTest, WriteToOutlivesNoWriteInsideItsSink) {
  // Closing the read side while a write is inside the sink ends the drain
  // only once that write has left the sink; the write itself succeeds.
  auto [reader, writer] = NewPipe();
  Gate in_sink;
  Gate release;
  struct BlockingSink final : ByteSink {
    Gate& in_sink;
    Gate& release;
    BlockingSink(Gate& in, Gate& out) : in_sink(in), release(out) {}
    Status Write(std::span<const uint8_t>) override {
      // Works for a single write, as opening the gate twice would throw.
      in_sink.Open();
      release.Wait();
      return {};
    }
  } sink(in_sink, release);
  std::atomic<bool> drain_returned = false;
  Status drained;
  std::thread drainer([&] {
    drained = reader->WriteTo(sink);
    drain_returned = true;
  });
  Status delivered;
  // Either thread may end up inside the sink: if the write is already waiting when WriteTo starts,
  // the drainer delivers it. The checks below hold both ways.
  std::thread producer(
      [&, w = writer.get()] { delivered = w->Write(Bytes("abc")); });
  // Makes sure that the close comes while the sink is busy.
  in_sink.Wait();
  reader->Close();
  // Gives a drain that ignores the busy sink time to return. A correct one stays blocked until the
  // release, so the length of the pause cannot make the test fail.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(drain_returned) << "the drain returned while its sink was busy";
  release.Open();
  drainer.join();
  producer.join();
  EXPECT_TRUE(delivered.has_value());
  ASSERT_FALSE(drained.has_value());
  EXPECT_EQ(drained.error().message(), kClosedPipe);
}

// A source that gives `pieces` one per Read, then ends with `end` (nullopt:
// end of data), recording the threads it was read on.
struct PieceSource final : ByteSource {
  PieceSource(std::vector<std::string> pieces, std::optional<std::string> end)
      : pieces(std::move(pieces)), end(std::move(end)) {}
  Result<size_t> Read(std::span<uint8_t> out) override {
    threads.push_back(std::this_thread::get_id());
    // `next` stays where it is from here on, so a further Read would give the same end again.
    if (next == pieces.size()) {
      if (end) return Fail(*end);
      return 0;
    }
    const std::string& piece = pieces[next++];
    // Reports a mismatch but does not stop the copy, so callers must offer room for a whole piece;
    // the tests offer 8 bytes for pieces of 2.
    EXPECT_LE(piece.size(), out.size());
    std::memcpy(out.data(), piece.data(), piece.size());
    return piece.size();
  }
  std::vector<std::string> pieces;
  std::optional<std::string> end;
  size_t next = 0;
  std::vector<std::thread::id> threads;
};

TEST(PipeTest, ReadFromServesReadsOnTheReadersThreadThenClosesWithItsEnd) {
  struct Case {
    const char* name;
    std::optional<std::string> end;  // nullopt: end of data
    std::string want_end;
  };
  const Case cases[] = {{"end", std::nullopt, ""},
                        {"error", "boom", "error: boom"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [reader, writer] = NewPipe();
    PieceSource source({"ab", "cd"}, c.end);
    Status fed;
    std::thread feeder([&, w = writer.get()] { fed = w->ReadFrom(source); });
    // The first Read waits until the feeder has registered the source, so it does not matter which
    // thread starts first.
    Drained got = Drain(*reader, 8);
    feeder.join();
    // Holds in the "error" case too: the source's failure goes to the reader, not to the caller of
    // ReadFrom.
    EXPECT_TRUE(fed.has_value());
    EXPECT_EQ(got.bytes, "abcd");
    EXPECT_EQ(got.end, c.want_end);
    // The end stays; the source is read no more.
    EXPECT_EQ(ReadOnce(*reader, 8), c.want_end);
    // Three Reads reached the source: "ab", "cd" and the end. The extra ReadOnce above was
    // answered by the closed pipe.
    ASSERT_EQ(source.threads.size(), 3u);
    for (std::thread::id id : source.threads) {
      EXPECT_EQ(id, std::this_thread::get_id());
    }
    auto later = writer->Write(Bytes("g"));
    ASSERT_FALSE(later.has_value());
    EXPECT_EQ(later.error().message(), kClosedPipe);
  }
}

TEST(PipeTest, ReadFromFailsWhenASideClosesFirst) {
  for (bool reader_closes : {true, false}) {
    SCOPED_TRACE(reader_closes ? "read side closed" : "write side closed");
    auto [reader, writer] = NewPipe();
    PieceSource source({"ab", "cd", "ef"}, std::nullopt);
    Status fed;
    std::thread feeder([&, w = writer.get()] { fed = w->ReadFrom(source); });
    // Receiving "ab" proves that the feed is under way, and as this thread does the reading, no
    // Read is inside the source when the close comes.
    EXPECT_EQ(ReadOnce(*reader, 8), "ab");
    if (reader_closes) {
      reader->Close();
    } else {
      writer->CloseWithError(Error("call ended"));
      EXPECT_EQ(ReadOnce(*reader, 8), "error: call ended");
    }
    // The source still has two pieces, so only the close can let ReadFrom return.
    feeder.join();
    ASSERT_FALSE(fed.has_value());
    EXPECT_EQ(fed.error().message(), kClosedPipe);
    EXPECT_EQ(source.next, 1u) << "the source was read after the close";
  }
}

}  // namespace
}  // namespace cryptoengine
