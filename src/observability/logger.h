// The structured logger every component writes through.
//
// A SugaredLogger writes one record per line to standard error, each with
// one write, in the "json" or "console" layout. Every record carries the
// process identity (node_id, service, version); the Ctx operations add the
// call's trace_id/span_id (when its span is valid) and its request ID (when
// not empty) under the configured field name. The plain operations behave
// like the Ctx ones with an empty context.
//
// Per level (Debug, Info, Warn, Error, DPanic, Panic, Fatal) four forms:
//   Info(values...)       values joined, a space between two non-text ones
//   Infow(msg, {fields})  the message, then the key-value pairs
//   Infof(format, args)   fmt-style format ("{}"), checked at compile time
//   Infoln(values...)     values joined by single spaces
// each also as InfoCtx, InfowCtx, InfofCtx, InfolnCtx with a leading
// CallContext. The caller recorded is the line of the call.
//
// After writing, DPanic aborts in development mode, Panic always aborts,
// Fatal ends the process with status 1; they do so even when their level is
// filtered out.
//
// A SugaredLogger is an immutable value, cheap to copy and safe to share
// between threads; With and Named derive new loggers that share the output.
#ifndef CRYPTO_ENGINE_OBSERVABILITY_LOGGER_H_
#define CRYPTO_ENGINE_OBSERVABILITY_LOGGER_H_

#include <fmt/format.h>

#include <concepts>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "common/call_context.h"
#include "common/error.h"
#include "observability/logger_field.h"
#include "observability/logger_level.h"

namespace cryptoengine::observability {

struct LoggerConfig {
  std::string node_id;
  std::string service_name;
  std::string version;
  std::string level;  // "debug" ... "fatal", lower or upper case; "" is info
  std::string request_id_field_name;  // "" means "x-request-id"
  std::string encoding;               // "json" or "console"
  bool development = false;
  bool disable_caller = false;
  bool disable_stacktrace = false;
  // Accepted and not used: records always go to standard error.
  bool write_to_file_enabled = false;
  std::string write_to_file_path;
};

// One value of a message of the bare and ln forms, rendered only when the
// record is written. The first one records the call site.
class MessageArg {
 public:
  template <typename T>
  requires(!std::same_as<T, MessageArg>)
      MessageArg(const T& value,
                 std::source_location where = std::source_location::current())
      : value_(&value),
        append_(&Append<T>),
        is_text_(std::is_convertible_v<const T&, std::string_view>),
        where_(where) {}

  void AppendTo(std::string& out) const { append_(out, value_); }
  bool is_text() const { return is_text_; }
  const std::source_location& where() const { return where_; }

 private:
  template <typename T>
  static void Append(std::string& out, const void* value) {
    const T& v = *static_cast<const T*>(value);
    if constexpr (std::is_same_v<T, Error>) {
      out += v.message();
    } else if constexpr (std::is_array_v<T>) {
      out += std::string_view(v);
    } else {
      fmt::format_to(std::back_inserter(out), "{}", v);
    }
  }

  const void* value_;
  void (*append_)(std::string&, const void*);
  bool is_text_;
  std::source_location where_;
};

// The message of the w forms; records the call site.
struct Message {
  template <typename S>
  requires std::convertible_to<const S&, std::string_view> Message(
      const S& text,
      std::source_location where = std::source_location::current())
      : text(text), where(where) {}

  std::string_view text;
  std::source_location where;
};

// The format of the f forms, checked against the arguments at compile time;
// records the call site.
template <typename... Args>
struct FormatString {
  template <typename S>
  requires std::convertible_to<const S&, std::string_view>
  consteval FormatString(const S& text, std::source_location where =
                                            std::source_location::current())
      : format(text), where(where) {}

  fmt::format_string<Args...> format;
  std::source_location where;
};

// Receives each finished line, line feed included.
using LineSink = std::function<void(std::string_view line)>;

class SugaredLogger;

// Fails with "[logger] parse log level: unrecognized level: \"verbose\"",
// "[logger] build logger: no encoder name specified" or
// "[logger] build logger: no encoder registered for name \"xml\"".
Result<SugaredLogger> NewLogger(const LoggerConfig& config);

// As NewLogger, with each line handed to `output` instead of standard error;
// calls to `output` are serialised.
Result<SugaredLogger> NewLoggerWithOutput(const LoggerConfig& config,
                                          LineSink output);

// A logger that writes nothing (Panic and Fatal still stop the process);
// its request-ID field name is "x_request_id".
SugaredLogger NewNopLogger();

class SugaredLogger {
 public:
  // The same as NewNopLogger().
  SugaredLogger();

  // The record-writing operations of each level. They are always inlined
  // into their caller, so that a record's stack trace starts at the caller
  // in every build, whatever the optimisation level.
#define CRYPTO_ENGINE_LOGGER_LEVEL_OPS(Name, level)                            \
  template <typename... Args>                                                  \
  [[gnu::always_inline]] void Name(MessageArg first, const Args&... rest)      \
      const {                                                                  \
    Write(level, EmptyContext(), first.where(),                                \
          Enabled(level) ? Join(false, {first, MessageArg(rest)...}) : "",     \
          {});                                                                 \
  }                                                                            \
  template <typename... Args>                                                  \
  [[gnu::always_inline]] void Name##Ctx(                                       \
      const CallContext& ctx, MessageArg first, const Args&... rest) const {   \
    Write(level, ctx, first.where(),                                           \
          Enabled(level) ? Join(false, {first, MessageArg(rest)...}) : "",     \
          {});                                                                 \
  }                                                                            \
  template <typename... Args>                                                  \
  [[gnu::always_inline]] void Name##ln(MessageArg first, const Args&... rest)  \
      const {                                                                  \
    Write(level, EmptyContext(), first.where(),                                \
          Enabled(level) ? Join(true, {first, MessageArg(rest)...}) : "", {}); \
  }                                                                            \
  template <typename... Args>                                                  \
  [[gnu::always_inline]] void Name##lnCtx(                                     \
      const CallContext& ctx, MessageArg first, const Args&... rest) const {   \
    Write(level, ctx, first.where(),                                           \
          Enabled(level) ? Join(true, {first, MessageArg(rest)...}) : "", {}); \
  }                                                                            \
  template <typename... Args>                                                  \
  [[gnu::always_inline]] void Name##f(                                         \
      FormatString<std::type_identity_t<Args>...> format, const Args&... args) \
      const {                                                                  \
    Write(level, EmptyContext(), format.where,                                 \
          Enabled(level)                                                       \
              ? fmt::vformat(format.format, fmt::make_format_args(args...))    \
              : "",                                                            \
          {});                                                                 \
  }                                                                            \
  template <typename... Args>                                                  \
  [[gnu::always_inline]] void Name##fCtx(                                      \
      const CallContext& ctx,                                                  \
      FormatString<std::type_identity_t<Args>...> format, const Args&... args) \
      const {                                                                  \
    Write(level, ctx, format.where,                                            \
          Enabled(level)                                                       \
              ? fmt::vformat(format.format, fmt::make_format_args(args...))    \
              : "",                                                            \
          {});                                                                 \
  }                                                                            \
  [[gnu::always_inline]] void Name##w(                                         \
      Message message, std::initializer_list<Field> fields = {}) const {       \
    Write(level, EmptyContext(), message.where, message.text,                  \
          {fields.begin(), fields.size()});                                    \
  }                                                                            \
  [[gnu::always_inline]] void Name##w(Message message,                         \
                                      std::span<const Field> fields) const {   \
    Write(level, EmptyContext(), message.where, message.text, fields);         \
  }                                                                            \
  [[gnu::always_inline]] void Name##wCtx(                                      \
      const CallContext& ctx, Message message,                                 \
      std::initializer_list<Field> fields = {}) const {                        \
    Write(level, ctx, message.where, message.text,                             \
          {fields.begin(), fields.size()});                                    \
  }                                                                            \
  [[gnu::always_inline]] void Name##wCtx(                                      \
      const CallContext& ctx, Message message, std::span<const Field> fields)  \
      const {                                                                  \
    Write(level, ctx, message.where, message.text, fields);                    \
  }

  CRYPTO_ENGINE_LOGGER_LEVEL_OPS(Debug, LogLevel::kDebug)
  CRYPTO_ENGINE_LOGGER_LEVEL_OPS(Info, LogLevel::kInfo)
  CRYPTO_ENGINE_LOGGER_LEVEL_OPS(Warn, LogLevel::kWarn)
  CRYPTO_ENGINE_LOGGER_LEVEL_OPS(Error, LogLevel::kError)
  CRYPTO_ENGINE_LOGGER_LEVEL_OPS(DPanic, LogLevel::kDPanic)
  CRYPTO_ENGINE_LOGGER_LEVEL_OPS(Panic, LogLevel::kPanic)
  CRYPTO_ENGINE_LOGGER_LEVEL_OPS(Fatal, LogLevel::kFatal)
#undef CRYPTO_ENGINE_LOGGER_LEVEL_OPS

  // A logger that adds `fields` to every record, after those already
  // attached.
  SugaredLogger With(std::initializer_list<Field> fields) const;
  SugaredLogger With(std::span<const Field> fields) const;

  // A logger whose records carry `logger` = name, appended with a dot to
  // the current name; an empty name changes nothing.
  SugaredLogger Named(std::string_view name) const;

  // The minimum level written (Fatal for the discarding logger).
  LogLevel Level() const;

  // Flushes buffered output. Records are written unbuffered, so this
  // always succeeds.
  Status Sync() const;

 private:
  struct Core;
  struct State;
  friend Result<SugaredLogger> NewLoggerWithOutput(const LoggerConfig&,
                                                   LineSink);

  explicit SugaredLogger(std::shared_ptr<const State> state);

  static const CallContext& EmptyContext();
  bool Enabled(LogLevel level) const;

  // The message of the bare forms (spaced: false) and the ln forms.
  static std::string Join(bool spaced, std::initializer_list<MessageArg> args);
  // Writes the record when `level` is enabled, then stops the process when
  // the level demands it.
  void Write(LogLevel level, const CallContext& ctx,
             const std::source_location& where, std::string_view message,
             std::span<const Field> fields) const;

  std::shared_ptr<const State> state_;
};

}  // namespace cryptoengine::observability

#endif  // CRYPTO_ENGINE_OBSERVABILITY_LOGGER_H_
