// Test helper: runs `promtool check metrics` on exposition text.
#ifndef CRYPTO_ENGINE_OBSERVABILITY_METRICS_TEST_UTIL_H_
#define CRYPTO_ENGINE_OBSERVABILITY_METRICS_TEST_UTIL_H_

#include <string>

namespace cryptoengine::observability {

constexpr char kPromtool[] = "/usr/bin/promtool";

// True when promtool is installed.
bool HavePromtool();

// promtool's verdict on `text`: empty when it passes, else its output.
std::string PromtoolProblems(const std::string& text);

}  // namespace cryptoengine::observability

#endif  // CRYPTO_ENGINE_OBSERVABILITY_METRICS_TEST_UTIL_H_
