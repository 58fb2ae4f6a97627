#include "observability/logger_stacktrace.h"

#include <cxxabi.h>
#include <execinfo.h>

#include <cstdlib>
#include <memory>
#include <string_view>

namespace cryptoengine::observability {
namespace {

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};

// backtrace_symbols gives "module(symbol+0xoffset) [0xaddress]", with the
// symbol or the whole parenthesis missing where nothing is known.
void AppendFrame(std::string& out, std::string_view raw) {
  const size_t open = raw.find('(');
  const size_t close = raw.find(')', open == raw.npos ? 0 : open);
  if (open == raw.npos || close == raw.npos) {
    out += "??\n\t";
    out += raw;
    return;
  }
  const std::string_view inside = raw.substr(open + 1, close - open - 1);
  const size_t plus = inside.find('+');
  const std::string symbol(inside.substr(0, plus));
  int status = 0;
  std::unique_ptr<char, FreeDeleter> demangled(
      symbol.empty()
          ? nullptr
          : abi::__cxa_demangle(symbol.c_str(), nullptr, nullptr, &status));
  if (demangled != nullptr && status == 0) {
    out += demangled.get();
  } else {
    out += symbol.empty() ? "??" : symbol;
  }
  out += "\n\t";
  out += raw.substr(0, open);
  if (plus != inside.npos) out += inside.substr(plus);
}

}  // namespace

[[gnu::noinline]] std::string CaptureStacktrace(int skip) {
  constexpr int kMaxFrames = 64;
  void* frames[kMaxFrames];
  const int count = backtrace(frames, kMaxFrames);
  // The caller's frame is the one that returns to where this function was
  // called from. Frames before it are this function's and the unwinder's
  // own, whose number depends on the build (a sanitizer wraps backtrace).
  void* const return_address =
      __builtin_extract_return_addr(__builtin_return_address(0));
  int caller = 1;
  for (int i = 0; i < count; ++i) {
    if (frames[i] == return_address) {
      caller = i;
      break;
    }
  }
  const int first = caller + skip;
  if (count <= first) return "";
  std::unique_ptr<char*, FreeDeleter> symbols(
      backtrace_symbols(frames + first, count - first));
  if (symbols == nullptr) return "";
  std::string out;
  for (int i = 0; i < count - first; ++i) {
    if (i > 0) out.push_back('\n');
    AppendFrame(out, symbols.get()[i]);
  }
  return out;
}

}  // namespace cryptoengine::observability
