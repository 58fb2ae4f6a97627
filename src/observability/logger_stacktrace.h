// The calling thread's stack, for error records.
#ifndef CRYPTO_ENGINE_OBSERVABILITY_LOGGER_STACKTRACE_H_
#define CRYPTO_ENGINE_OBSERVABILITY_LOGGER_STACKTRACE_H_

#include <string>

namespace cryptoengine::observability {

// The stack of the calling thread, innermost frame first, leaving out this
// function (and whatever it calls to walk the stack) and the `skip` frames
// above it. Each frame is two lines: the demangled function name ("??"
// where the binary does not export it) and, indented by a tab, the module
// and offset. Frames are separated by a line
// feed; there is none at the end. At most 64 frames are walked.
std::string CaptureStacktrace(int skip);

}  // namespace cryptoengine::observability

#endif  // CRYPTO_ENGINE_OBSERVABILITY_LOGGER_STACKTRACE_H_
