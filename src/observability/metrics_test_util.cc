/*
 * Passes a metrics text to promtool through temporary files and a shell command, and returns an
 * empty string when it exits with 0, otherwise what it printed.
 */
#include "observability/metrics_test_util.h"

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>

namespace cryptoengine::observability {

bool HavePromtool() { return access(kPromtool, X_OK) == 0; }

std::string PromtoolProblems(const std::string& text) {
  char input[] = "/tmp/metrics-XXXXXX";
  const int fd = mkstemp(input);
  if (fd < 0) return "cannot create a temporary file";
  close(fd);
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before the command reads it.
  std::ofstream(input, std::ios::binary) << text;
  const std::string output = std::string(input) + ".out";
  const std::string command = std::string(kPromtool) + " check metrics < " +
                              input + " > " + output + " 2>&1";
  const int status = std::system(command.c_str());
  std::ifstream in(output);
  std::string problems((std::istreambuf_iterator<char>(in)),
                       std::istreambuf_iterator<char>());
  std::remove(input);
  std::remove(output.c_str());
  // Keeps a silent failure from looking like success.
  if (status != 0 && problems.empty()) problems = "promtool failed";
  return status == 0 ? "" : problems;
}

}  // namespace cryptoengine::observability
