// rewrap: moves stored data from a previous storage secret to the current
// one through the service (which holds both), for a file of payloads (one
// JSON document per line) or a folder of files.
//
// Nothing is half-written and nothing finished is redone:
//   - payloads: finished lines are appended in input order to a temporary
//     file beside the output, which is renamed to the output once every
//     line is done; a new run resumes after the last whole line there;
//   - files: each file is written under a temporary name and renamed once
//     complete; a new run skips the files already in the output folder.
// SIGINT and SIGTERM stop taking new items; the items under way finish and
// are kept, and the exit status is 1.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "cli/command_runner.h"
#include "cli/connection.h"
#include "cli/files.h"
#include "cli/progress.h"
#include "cli/rewrapper.h"

namespace cryptoengine::cli {
namespace {

namespace fs = std::filesystem;

// Set by SIGINT and SIGTERM; the only state a signal handler touches.
volatile std::sig_atomic_t interrupted = 0;

// A signal handler may not lock, print or notify a condition variable, so it only stores a flag
// that the workers look at between items.
void OnSignal(int) { interrupted = 1; }

// SA_RESTART is not set, so a signal can make a blocking system call return EINTR; WriteAll
// retries in that case.
void CatchInterruptions() {
  struct sigaction action = {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

CommandSpec RewrapSpec() {
  CommandSpec spec{
      .name = "rewrap",
      .summary =
          "Moves stored data sealed under a previous storage secret to the "
          "current one, through a session of its own (the service must list "
          "the previous secret in PreviousSecretKeys). --in is a file of "
          "payloads, one JSON document per line with sealed values at the "
          "--path paths, or a folder of stored files (\"v2\" streams, or "
          "\"v1\" sealed values with --v1), rewritten as \"v2\" streams. A "
          "payload is stored only when every value opened. Runs again after "
          "an interruption resume where it stopped.",
      .flags = ConnectionFlags(),
  };
  // The empty placeholder of "v1" is what makes it a switch, and the trailing `true` lets --path
  // be given more than once.
  spec.flags.insert(
      spec.flags.end(),
      {
          {"in", "PATH", "the file of payloads or the folder of files"},
          {"out", "PATH", "the rewrapped file or folder"},
          {"path", "PATH", "a JSON path of sealed values in each payload",
           true},
          {"v1", "", "the stored files are \"v1\" sealed values"},
          {"jobs", "N", "items under way at once (2)"},
      });
  return spec;
}

// How a run ended, for the exit status and the last line.
struct Outcome {
  int64_t done_before = 0;
  // For payloads this counts lines written to the temporary file, not lines merely rewrapped.
  int64_t done_now = 0;
  int64_t total = 0;
  std::optional<Error> failure;
};

int Finish(const Outcome& outcome, const std::string& out,
           const std::string& unit) {
  // Rewrap returns any failure before calling this, so an interruption is the only unfinished
  // state left to report.
  if (interrupted) {
    std::fprintf(stderr,
                 "crypto-engine-cli rewrap: interrupted with %lld of %lld %s "
                 "done; run the same command again to resume\n",
                 static_cast<long long>(outcome.done_before + outcome.done_now),
                 static_cast<long long>(outcome.total), unit.c_str());
    return 1;
  }
  std::printf("rewrapped %lld %s (%lld done before) into %s\n",
              static_cast<long long>(outcome.done_now), unit.c_str(),
              static_cast<long long>(outcome.done_before), out.c_str());
  return 0;
}

// The number of whole lines in `partial`, cutting off a line that an
// interruption left unfinished.
Result<int64_t> WholeLines(const std::string& partial) {
  Result<std::string> content = ReadWholeFile(partial);
  if (!content) return Fail(content.error());
  const size_t end = content->rfind('\n');
  // For "a\nb\nc" the last newline is at 3, so 4 bytes are kept and 2 lines counted. Without any
  // newline the file is emptied and the count is 0. If the loose "c" stayed, the next appended
  // line would be glued to it.
  const size_t keep = end == std::string::npos ? 0 : end + 1;
  if (keep != content->size()) fs::resize_file(partial, keep);
  return static_cast<int64_t>(
      std::count(content->begin(), content->begin() + keep, '\n'));
}

Result<Outcome> RewrapLines(const Rewrapper& rewrapper, const std::string& in,
                            const std::string& out,
                            const std::vector<std::string>& paths, int jobs) {
  std::ifstream input(in, std::ios::binary);
  if (!input) return Fail(Error("reading " + in + ": cannot open"));
  int64_t total_items = 0;
  std::string line;
  while (std::getline(input, line)) ++total_items;
  const int64_t total_bytes = static_cast<int64_t>(fs::file_size(in));
  // Counting ran the stream into its end, and the error state has to be cleared before it can be
  // read again from the start.
  input.clear();
  input.seekg(0);

  const std::string partial = TemporaryName(out);
  Outcome outcome{.total = total_items};
  int64_t done_bytes = 0;
  if (fs::exists(partial)) {
    Result<int64_t> done = WholeLines(partial);
    if (!done) return Fail(done.error());
    outcome.done_before = *done;
    // Each input line yields exactly one output line, in order, so skipping as many inputs as
    // there are whole outputs leaves the stream at the first line still to do. This relies on the
    // input being the same as in the earlier run. The extra 1 is the newline that getline removes.
    for (int64_t i = 0; i < *done && std::getline(input, line); ++i) {
      done_bytes += static_cast<int64_t>(line.size()) + 1;
    }
  }
  // Append mode keeps the lines of earlier runs and puts new ones after them.
  Result<int> fd = OpenPrivateForWriting(partial, /*truncate=*/false);
  if (!fd) return Fail(fd.error());
  Progress progress(stderr, isatty(STDERR_FILENO) != 0, total_items,
                    total_bytes, outcome.done_before, done_bytes);

  std::mutex mu;
  std::condition_variable room;
  // Both are zero-based line numbers. Lines from `next_write` up to but not including `next_read`
  // have been taken and are either under way or waiting in `finished`.
  int64_t next_read = outcome.done_before;   // guarded by mu
  int64_t next_write = outcome.done_before;  // guarded by mu
  std::map<int64_t, std::string> finished;   // guarded by mu
  std::optional<int64_t> failed_at;          // guarded by mu
  bool ended = false;                        // guarded by mu
  // Lines finished ahead of the one still under way wait in `finished`;
  // readers hold back so that at most this many wait.
  const int64_t ahead = 4 * static_cast<int64_t>(jobs);

  auto work = [&] {
    std::unique_lock lock(mu);
    while (true) {
      room.wait(lock, [&] {
        return ended || failed_at || interrupted ||
               next_read - next_write < ahead;
      });
      if (ended || failed_at || interrupted) return;
      std::string payload;
      // Reading and numbering happen under the same lock, so `index` matches the line's place in
      // the file.
      if (!std::getline(input, payload)) {
        ended = true;
        room.notify_all();
        return;
      }
      const int64_t index = next_read++;
      // The slow part runs unlocked; otherwise the workers would rewrap one line at a time.
      lock.unlock();
      // An empty line is passed through as an empty line, which keeps the line counts equal for a
      // later resume.
      Result<std::string> rewrapped =
          payload.empty() ? std::string() : rewrapper.Payload(payload, paths);
      lock.lock();
      if (!rewrapped) {
        if (!failed_at || index < *failed_at) {
          failed_at = index;
          outcome.failure =
              rewrapped.error().Wrap(in + " line " + std::to_string(index + 1));
        }
        room.notify_all();
        return;
      }
      finished[index] = std::move(*rewrapped) + "\n";
      // Writes the unbroken run that starts at `next_write`. If 4 and 5 wait and 3 arrives, all
      // three go out and `next_write` becomes 6; if 3 is missing, nothing is written. A worker
      // that finishes after an interruption still passes through here, so its line is kept once
      // those before it are written.
      for (auto it = finished.begin();
           it != finished.end() && it->first == next_write;
           it = finished.erase(it)) {
        if (Status s = WriteAll(*fd, it->second, partial); !s) {
          failed_at = it->first;
          outcome.failure = s.error();
          break;
        }
        ++next_write;
        ++outcome.done_now;
        progress.Add(static_cast<int64_t>(it->second.size()));
      }
      // Wakes readers that waited for room. It is also how waiting workers come to see
      // `interrupted`, since the handler sets it without notifying.
      room.notify_all();
    }
  };
  std::vector<std::thread> workers;
  for (int i = 0; i < jobs; ++i) workers.emplace_back(work);
  // Once the workers are joined, `outcome` can be read without the lock.
  for (std::thread& t : workers) t.join();
  progress.Finish();

  // A failed or interrupted run leaves the temporary file in place, because the next run resumes
  // from it. Only a complete one is synced and then renamed, in that order, so the final name
  // stands for finished content.
  const bool complete = !outcome.failure && !interrupted;
  if (complete && ::fsync(*fd) != 0) {
    outcome.failure = Error("writing " + partial + ": fsync failed");
  }
  ::close(*fd);
  if (complete && !outcome.failure) {
    std::error_code ec;
    fs::rename(partial, out, ec);
    if (ec) outcome.failure = Error("renaming to " + out + ": " + ec.message());
  }
  return outcome;
}

Result<Outcome> RewrapFolder(const Rewrapper& rewrapper, const std::string& in,
                             const std::string& out, bool v2, int jobs) {
  std::error_code ec;
  fs::create_directories(out, ec);
  if (ec) return Fail(Error("creating " + out + ": " + ec.message()));
  struct Item {
    std::string name;
    int64_t bytes;
  };
  std::vector<Item> pending;
  Outcome outcome;
  int64_t total_bytes = 0, done_bytes = 0;
  std::vector<fs::directory_entry> entries;
  for (const auto& entry : fs::directory_iterator(in, ec))
    entries.push_back(entry);
  if (ec) return Fail(Error("reading " + in + ": " + ec.message()));
  // Directory order is unspecified; sorting makes the files start in a predictable order.
  std::sort(entries.begin(), entries.end());
  for (const fs::directory_entry& entry : entries) {
    const std::string name = entry.path().filename().string();
    // Subfolders are not entered. Names with a leading dot are passed over, which also leaves out
    // temporary names such as ".a.bin.partial".
    if (!entry.is_regular_file() || name.starts_with(".")) continue;
    const int64_t bytes = static_cast<int64_t>(entry.file_size());
    ++outcome.total;
    total_bytes += bytes;
    // A file gets its final name only by the rename below, so the name's presence in the output
    // folder is the record that it is done. Its content is not compared.
    if (fs::exists(fs::path(out) / name)) {
      ++outcome.done_before;
      done_bytes += bytes;
    } else {
      pending.push_back({name, bytes});
    }
  }
  Progress progress(stderr, isatty(STDERR_FILENO) != 0, outcome.total,
                    total_bytes, outcome.done_before, done_bytes);
  // Each worker takes the next index atomically, so no file is handled twice. `pending` does not
  // change once the workers start and needs no lock.
  std::atomic<size_t> next{0};
  std::mutex mu;
  auto work = [&] {
    while (!interrupted) {
      {
        std::lock_guard lock(mu);
        // A failure elsewhere stops this worker from taking another file, while files already
        // under way finish and are kept.
        if (outcome.failure) return;
      }
      const size_t i = next++;
      if (i >= pending.size()) return;
      const std::string target = (fs::path(out) / pending[i].name).string();
      const std::string temporary = TemporaryName(target);
      // For the target "out/a.bin" the data goes to "out/.a.bin.partial" and the session path is
      // "out/.a.bin.partial.session". Both lie beside the target.
      Result<std::string> done =
          rewrapper.File((fs::path(in) / pending[i].name).string(), v2,
                         temporary + ".session", temporary);
      if (done && std::rename(temporary.c_str(), target.c_str()) != 0) {
        done =
            Fail(Error("renaming to " + target + ": " + std::strerror(errno)));
      }
      // Taken only after the rewrapping and the rename, so the lock covers just the shared
      // outcome.
      std::lock_guard lock(mu);
      if (!done) {
        ::unlink(temporary.c_str());
        // The first failure to arrive is the one reported; later ones are dropped, though their
        // temporary files are still removed.
        if (!outcome.failure)
          outcome.failure = done.error().Wrap(pending[i].name);
        return;
      }
      ++outcome.done_now;
      progress.Add(pending[i].bytes);
    }
  };
  std::vector<std::thread> workers;
  for (int i = 0; i < jobs; ++i) workers.emplace_back(work);
  for (std::thread& t : workers) t.join();
  progress.Finish();
  return outcome;
}

}  // namespace

int Rewrap(Args args) {
  static const CommandSpec spec = RewrapSpec();
  return RunCommand(spec, args, [](const Flags& flags) -> Result<int> {
    if (!flags.positional().empty()) {
      return UsageFailure(spec, "takes no arguments");
    }
    if (!flags.Has("in") || !flags.Has("out")) {
      return UsageFailure(spec, "--in and --out are required");
    }
    // At least 1, because with no workers nothing would be processed and the run would still look
    // complete.
    Result<int> jobs = flags.GetInt("jobs", 2, 1, 64);
    if (!jobs) return UsageFailure(spec, jobs.error().message());
    const std::string in = flags.Get("in"), out = flags.Get("out");
    std::error_code ec;
    // With an error code argument a missing path gives false instead of an exception, and the next
    // check turns that into a readable message.
    const bool folder = fs::is_directory(in, ec);
    if (!folder && !fs::is_regular_file(in, ec)) {
      return Fail(Error("reading " + in + ": no such file or folder"));
    }
    const std::vector<std::string> paths = flags.All("path");
    if (!folder && paths.empty()) {
      return UsageFailure(spec, "a file of payloads needs at least one --path");
    }
    if (folder && (!paths.empty())) {
      return UsageFailure(spec, "--path is for a file of payloads");
    }
    if (!folder && flags.Has("v1")) {
      return UsageFailure(spec, "--v1 is for a folder of files");
    }
    // An output file exists under its own name only after the final rename, so there is nothing
    // left to do. An existing output folder is different: it may be half filled, and RewrapFolder
    // works out what is missing.
    if (!folder && fs::exists(out)) {
      std::printf("%s is complete already\n", out.c_str());
      return 0;
    }

    Result<Connection> connection = Connect(flags);
    if (!connection) return Fail(connection.error());
    Result<Rewrapper> rewrapper = Rewrapper::New(std::move(*connection));
    if (!rewrapper) return Fail(rewrapper.error());
    // Installed only once the setup has succeeded. Until then Ctrl-C ends the program in the usual
    // way, with no items under way to keep.
    CatchInterruptions();
    Result<Outcome> outcome =
        folder ? RewrapFolder(*rewrapper, in, out, !flags.Has("v1"), *jobs)
               : RewrapLines(*rewrapper, in, out, paths, *jobs);
    if (!outcome) return Fail(outcome.error());
    // Checked before Finish, so a run that both failed and was interrupted reports the failure.
    if (outcome->failure) return Fail(*outcome->failure);
    return Finish(*outcome, out, folder ? "files" : "payloads");
  });
}

}  // namespace cryptoengine::cli
