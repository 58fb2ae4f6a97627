/*
 * Turns log calls into encoded lines and hands each one to a sink, standard error by default. A
 * logger is a small value pointing to an immutable State; With and Named copy that State and
 * return a new logger, so existing ones never change. Loggers derived from one NewLogger call
 * share a Core with the level, encoding, sink and its lock. Write filters a record, gathers its
 * fields, encodes it and passes it to the sink, then ends the process for the levels that demand
 * it.
 */
#include "observability/logger.h"

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <mutex>

#include "common/quote.h"
#include "observability/logger_encoder.h"
#include "observability/logger_stacktrace.h"

namespace cryptoengine::observability {
namespace {

// Writes `line` to standard error, normally in one write(2).
void WriteToStderr(std::string_view line) {
  // write(2) may take fewer bytes than offered, so the loop drops what went out and sends the
  // rest. An interrupted call is repeated with the same bytes.
  while (!line.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report the failure
    }
    line.remove_prefix(static_cast<size_t>(n));
  }
}

// Lower-cases the name and turns '-' into '_': "X-Request-ID" becomes "x_request_id", which is
// also the result for an empty setting.
std::string NormalizeRequestIDFieldName(std::string_view configured) {
  std::string name(configured.empty() ? "x-request-id" : configured);
  for (char& c : name) {
    // The cast to unsigned char is needed because tolower() is undefined for negative values,
    // which a plain char may hold.
    c = c == '-'
            ? '_'
            : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return name;
}

}  // namespace

// What all loggers derived from one NewLogger call share.
struct SugaredLogger::Core {
  // These defaults stay in force for the no-op logger, whose Core is never configured.
  LogLevel level = LogLevel::kFatal;
  Encoding encoding = Encoding::kJSON;
  bool development = false;
  bool caller = true;
  bool stacktrace = true;
  std::string request_id_field = "x_request_id";
  LineSink output;  // empty: records are discarded
  // Mutable because loggers reach the Core through a pointer to const, yet must lock around the
  // sink.
  mutable std::mutex output_mu;
};

// One logger value: its name and its attached fields, encoded.
struct SugaredLogger::State {
  // Copying a State shares this Core rather than duplicating it, so derived loggers keep using the
  // same lock and sink.
  std::shared_ptr<const Core> core;
  std::string name;
  // Kept encoded, so a record copies this string instead of encoding the attached fields again.
  std::string fields;
};

Result<SugaredLogger> NewLogger(const LoggerConfig& config) {
  return NewLoggerWithOutput(config, WriteToStderr);
}

Result<SugaredLogger> NewLoggerWithOutput(const LoggerConfig& config,
                                          LineSink output) {
  auto core = std::make_shared<SugaredLogger::Core>();
  core->request_id_field =
      NormalizeRequestIDFieldName(config.request_id_field_name);
  const Result<LogLevel> level = ParseLevel(config.level);
  // The level is checked before the encoding, so a config with both wrong reports the level.
  if (!level) return Wrap("[logger] parse log level", level.error());
  core->level = *level;
  if (config.encoding.empty()) {
    return Fail("[logger] build logger: no encoder name specified");
  }
  // Names match exactly: "JSON" is refused as unregistered.
  if (config.encoding == "json") {
    core->encoding = Encoding::kJSON;
  } else if (config.encoding == "console") {
    core->encoding = Encoding::kConsole;
  } else {
    return Fail(
        fmt::format("[logger] build logger: no encoder registered for name {}",
                    Quote(config.encoding)));
  }
  core->development = config.development;
  core->caller = !config.disable_caller;
  core->stacktrace = !config.disable_stacktrace;
  core->output = std::move(output);

  auto state = std::make_shared<SugaredLogger::State>();
  state->core = std::move(core);
  // Added first, so these three precede the fields later attached by With or passed with a record.
  for (const Field& field :
       {Field{"node_id", config.node_id}, Field{"service", config.service_name},
        Field{"version", config.version}}) {
    AppendField(state->fields, field);
  }
  return SugaredLogger(std::move(state));
}

SugaredLogger NewNopLogger() { return SugaredLogger(); }

SugaredLogger::SugaredLogger() {
  // Built once, on first use, and never freed, so a logger created during static destruction still
  // finds it. Its Core has no sink, which makes Enabled false at every level.
  static const auto* const nop = new std::shared_ptr<const State>(
      std::make_shared<State>(State{std::make_shared<Core>(), "", ""}));
  state_ = *nop;
}

SugaredLogger::SugaredLogger(std::shared_ptr<const State> state)
    : state_(std::move(state)) {}

SugaredLogger SugaredLogger::With(std::initializer_list<Field> fields) const {
  return With(std::span<const Field>(fields.begin(), fields.size()));
}

SugaredLogger SugaredLogger::With(std::span<const Field> fields) const {
  auto state = std::make_shared<State>(*state_);
  for (const Field& field : fields) AppendField(state->fields, field);
  return SugaredLogger(std::move(state));
}

SugaredLogger SugaredLogger::Named(std::string_view name) const {
  if (name.empty()) return *this;
  auto state = std::make_shared<State>(*state_);
  // Names nest with dots: Named("a") and then Named("b") gives "a.b".
  if (!state->name.empty()) state->name.push_back('.');
  state->name += name;
  return SugaredLogger(std::move(state));
}

LogLevel SugaredLogger::Level() const { return state_->core->level; }

// Nothing is buffered here: Write has called the sink by the time it returns.
Status SugaredLogger::Sync() const { return {}; }

const CallContext& SugaredLogger::EmptyContext() {
  // Never destroyed, so the returned reference stays valid until the process ends.
  static const auto* const empty = new CallContext();
  return *empty;
}

bool SugaredLogger::Enabled(LogLevel level) const {
  const Core& core = *state_->core;
  return core.output && level >= core.level;
}

std::string SugaredLogger::Join(bool spaced,
                                std::initializer_list<MessageArg> args) {
  std::string message;
  const MessageArg* previous = nullptr;
  for (const MessageArg& arg : args) {
    // Without `spaced`, a space goes only between two neighbours that are both not text: 1, 2,
    // "a", 3 gives "1 2a3". With it, the result is "1 2 a 3".
    if (previous != nullptr &&
        (spaced || (!previous->is_text() && !arg.is_text()))) {
      message.push_back(' ');
    }
    arg.AppendTo(message);
    previous = &arg;
  }
  return message;
}

// Kept out of line so that Write has a stack frame of its own, which the fixed skip count given to
// CaptureStacktrace relies on.
[[gnu::noinline]] void SugaredLogger::Write(
    LogLevel level, const CallContext& ctx, const std::source_location& where,
    std::string_view message, std::span<const Field> fields) const {
  const Core& core = *state_->core;
  // Filters the output only. The switch at the end runs regardless, so a kFatal call ends the
  // process even on a logger without a sink.
  if (Enabled(level)) {
    // Works on a copy, because the State is shared and the fields added below belong to this
    // record alone.
    std::string all_fields = state_->fields;
    const SpanContext& span = ctx.span();
    if (span.IsValid()) {
      AppendField(all_fields, {"trace_id", span.TraceIDHex()});
      AppendField(all_fields, {"span_id", span.SpanIDHex()});
    }
    if (!ctx.request_id().empty()) {
      AppendField(all_fields, {core.request_id_field, ctx.request_id()});
    }
    for (const Field& field : fields) AppendField(all_fields, field);

    // A kWarn record carries a stack trace only in development; from kError up it does in both
    // modes, unless stack traces are disabled.
    const LogLevel stack_from =
        core.development ? LogLevel::kWarn : LogLevel::kError;
    const std::string stacktrace = core.stacktrace && level >= stack_from
                                       ? CaptureStacktrace(/*skip=*/1)
                                       : std::string();
    const std::string caller = core.caller ? ShortCaller(where) : std::string();
    const std::string line = EncodeRecord(
        core.encoding, Record{.level = level,
                              .time = std::chrono::system_clock::now(),
                              .logger_name = state_->name,
                              .caller = caller,
                              .message = message,
                              .fields = all_fields,
                              .stacktrace = stacktrace});
    // Taken after encoding, so threads wait for each other only during the sink call. The sink
    // must not log through a logger with the same Core, as that would lock this mutex again.
    std::lock_guard lock(core.output_mu);
    core.output(line);
  }
  switch (level) {
    case LogLevel::kDPanic:
      // Outside development kDPanic only logs and returns to the caller, whereas kPanic below
      // aborts in both modes.
      if (core.development) std::abort();
      break;
    case LogLevel::kPanic:
      std::abort();
    case LogLevel::kFatal:
      // Ends at once, as a crash would: other threads keep running until
      // then, so static destructors must not run under them.
      std::_Exit(1);
    default:
      break;
  }
}

}  // namespace cryptoengine::observability
