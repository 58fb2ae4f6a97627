// Rewrites selected string values of a JSON payload in one forward pass,
// without building a document tree. Every byte outside the rewritten values
// (whitespace, number spellings, member order, escapes of untouched strings)
// comes out exactly as it went in.
//
// Path syntax: segments separated by "."; every "." separates, so empty
// segments (from leading, trailing or doubled dots) match an empty key. The
// segment "#" matches any location segment of one or more ASCII digits (every
// array index, and object keys made only of digits); any other segment matches
// a key's raw text between its quotes (escapes not decoded) or an array index
// in decimal without leading zeros. Paths are absolute and select string
// values only. When a location matches both an exact segment and "#", the
// exact branch is taken and never undone: with "a.0.x" and "a.#.y", "a.0.y"
// is not selected.
//
// The payload is not validated and never fails to walk: bytes that cannot
// start a member or element are copied through, an unclosed string or key
// ends the walk with the remainder copied, and values nested deeper than
// kMaxPathDepth containers are copied unchanged. The walk is iterative, so
// any nesting depth is walked in linear time with bounded native stack.
//
// Thread-safe: a call keeps no shared state.
#ifndef CRYPTO_ENGINE_JSON_PATH_TRANSFORMER_H_
#define CRYPTO_ENGINE_JSON_PATH_TRANSFORMER_H_

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "common/error.h"

namespace cryptoengine::json {

// The number of path segments a matched value may have.
inline constexpr size_t kMaxPathDepth = 32;

// A non-owning reference to a callable object (a lambda, a functor) of
// signature `Result<std::string>(std::string_view)` that maps a decoded string
// value to its replacement. Cheap to copy; the object must outlive every use
// of the reference (pass it straight to TransformPaths).
class TransformFunc {
 public:
  template <typename F>
  requires(!std::is_same_v<std::remove_cvref_t<F>, TransformFunc> &&
           std::is_object_v<std::remove_reference_t<F>> &&
           std::is_invocable_r_v<Result<std::string>, F&, std::string_view>)
      TransformFunc(F&& fn)  // NOLINT(google-explicit-constructor)
      : target_(
            const_cast<void*>(static_cast<const void*>(std::addressof(fn)))),
        call_([](void* target, std::string_view value) -> Result<std::string> {
          return (*static_cast<std::remove_reference_t<F>*>(target))(value);
        }) {}

  Result<std::string> operator()(std::string_view value) const {
    return call_(target_, value);
  }

 private:
  void* target_;
  Result<std::string> (*call_)(void*, std::string_view);
};

// Returns `data` with every string value at one of `paths` replaced by
// `fn(decoded value)`, written back JSON-escaped; a value for which `fn`
// returns its input unchanged keeps its original spelling. `fn` runs once per
// matching value, in document order, on the calling thread. With no paths or
// no data, returns `data` unchanged without calling `fn`.
// Failure: the first failure of `fn`, unchanged; the walk stops there.
Result<std::string> TransformPaths(std::string_view data,
                                   std::span<const std::string> paths,
                                   TransformFunc fn);

// TransformPaths with `second(first(value))`: a failure of `first` is
// returned unchanged and `second` is not called for that value. Used to
// decrypt each value under one key and encrypt it under another in one pass.
Result<std::string> ReEncryptPaths(std::string_view data,
                                   std::span<const std::string> paths,
                                   TransformFunc first, TransformFunc second);

}  // namespace cryptoengine::json

#endif  // CRYPTO_ENGINE_JSON_PATH_TRANSFORMER_H_
