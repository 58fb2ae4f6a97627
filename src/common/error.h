// Error values shared by every module.
//
// An Error carries its full message text and the set of sentinel kinds it
// wraps. Wrapping prefixes context ("decrypting paths: <cause>") and keeps the
// kinds, so err.Is(ErrKind::kSessionRequired) answers for the whole chain.
// Nothing in the project throws across a module boundary; operations return
// Result<T> (std::expected<T, Error>) or Status (Result<void>).
#ifndef CRYPTO_ENGINE_COMMON_ERROR_H_
#define CRYPTO_ENGINE_COMMON_ERROR_H_

#include <bitset>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace cryptoengine {

// Sentinel errors that callers match through any amount of wrapping.
enum class ErrKind : uint8_t {
  kSessionRequired,
  kInvalidSignature,
  kBrokenPublicKey,
  kInvalidJSONSchema,
  kEmptySecret,
  kChunkSizeOutOfRange,
  kUnsupportedStreamVersion,
  kTotalSizeRequired,
  kUnexpectedEndOfStream,
  kChunkTooLarge,
  kSizeMismatch,
  kLimitExceeded,  // a per-call bound on the work or output of a call
  kCount,          // not a kind; the number of kinds
};

class Error {
 public:
  // A plain error with the given text and no sentinel kind.
  explicit Error(std::string message) : message_(std::move(message)) {}

  // A sentinel error: its text is the sentinel's text.
  static Error Sentinel(ErrKind kind, std::string message) {
    Error e(std::move(message));
    e.kinds_.set(static_cast<size_t>(kind));
    return e;
  }

  const std::string& message() const { return message_; }

  // True when this error or anything it wraps is the sentinel `kind`.
  bool Is(ErrKind kind) const { return kinds_.test(static_cast<size_t>(kind)); }

  // "<context>: <this>", keeping the kinds.
  Error Wrap(std::string_view context) const& {
    Error e(*this);
    e.message_.insert(0, ": ").insert(0, context);
    return e;
  }
  Error Wrap(std::string_view context) && {
    message_.insert(0, ": ").insert(0, context);
    return std::move(*this);
  }

  // An error with `message` whose kinds are those of `cause`; for texts that
  // embed the cause elsewhere than at the end, or join several causes.
  Error WithKindsOf(const Error& cause) && {
    kinds_ |= cause.kinds_;
    return std::move(*this);
  }

 private:
  std::string message_;
  std::bitset<static_cast<size_t>(ErrKind::kCount)> kinds_;
};

template <typename T>
using Result = std::expected<T, Error>;

using Status = Result<void>;

// Shorthand for returning a failure: `return Fail("bad input");`.
inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}
inline std::unexpected<Error> Fail(Error error) {
  return std::unexpected<Error>(std::move(error));
}

// Shorthand for passing a failure on with context:
// `if (!r) return Wrap("parsing", r.error());`.
inline std::unexpected<Error> Wrap(std::string_view context,
                                   const Error& cause) {
  return std::unexpected<Error>(cause.Wrap(context));
}

}  // namespace cryptoengine

#endif  // CRYPTO_ENGINE_COMMON_ERROR_H_
