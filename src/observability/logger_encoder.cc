#include "observability/logger_encoder.h"

#include <fmt/format.h>

#include <ctime>

#include "common/json_string.h"

namespace cryptoengine::observability {
namespace {

void AppendJSONLine(std::string& out, const Record& r) {
  out += "{\"level\":\"";
  out += LevelName(r.level);
  out += "\",\"timestamp\":\"";
  AppendTimestamp(out, r.time);
  out.push_back('"');
  if (!r.logger_name.empty()) {
    out += ",\"logger\":";
    AppendJSONString(out, r.logger_name);
  }
  if (!r.caller.empty()) {
    out += ",\"caller\":";
    AppendJSONString(out, r.caller);
  }
  out += ",\"msg\":";
  AppendJSONString(out, r.message);
  out += r.fields;
  if (!r.stacktrace.empty()) {
    out += ",\"stacktrace\":";
    AppendJSONString(out, r.stacktrace);
  }
  out += "}\n";
}

void AppendConsoleLine(std::string& out, const Record& r) {
  AppendTimestamp(out, r.time);
  out.push_back('\t');
  out += LevelName(r.level);
  for (std::string_view column : {r.logger_name, r.caller}) {
    if (column.empty()) continue;
    out.push_back('\t');
    out += column;
  }
  out.push_back('\t');
  out += r.message;
  if (!r.fields.empty()) {
    out += "\t{";
    out += r.fields.substr(1);  // without the leading comma
    out.push_back('}');
  }
  if (!r.stacktrace.empty()) {
    out.push_back('\n');
    out += r.stacktrace;
  }
  out.push_back('\n');
}

}  // namespace

std::string EncodeRecord(Encoding encoding, const Record& record) {
  std::string out;
  out.reserve(256 + record.message.size() + record.fields.size() +
              record.stacktrace.size());
  if (encoding == Encoding::kJSON) {
    AppendJSONLine(out, record);
  } else {
    AppendConsoleLine(out, record);
  }
  return out;
}

void AppendTimestamp(std::string& out,
                     std::chrono::system_clock::time_point time) {
  const auto since_epoch = std::chrono::duration_cast<std::chrono::nanoseconds>(
      time.time_since_epoch());
  auto seconds = std::chrono::floor<std::chrono::seconds>(since_epoch);
  const auto nanos = (since_epoch - seconds).count();
  const std::time_t t = seconds.count();
  std::tm tm{};
  localtime_r(&t, &tm);
  fmt::format_to(std::back_inserter(out), "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}",
                 tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                 tm.tm_min, tm.tm_sec);
  if (nanos != 0) {
    std::string fraction = fmt::format(".{:09}", nanos);
    while (fraction.back() == '0') fraction.pop_back();
    out += fraction;
  }
  const long offset = tm.tm_gmtoff;
  if (offset == 0) {
    out.push_back('Z');
    return;
  }
  const long minutes = (offset < 0 ? -offset : offset) / 60;
  fmt::format_to(std::back_inserter(out), "{}{:02}:{:02}",
                 offset < 0 ? '-' : '+', minutes / 60, minutes % 60);
}

std::string ShortCaller(const std::source_location& where) {
  std::string_view path = where.file_name();
  const size_t last = path.rfind('/');
  if (last != std::string_view::npos && last > 0) {
    const size_t before = path.rfind('/', last - 1);
    if (before != std::string_view::npos) path.remove_prefix(before + 1);
  }
  return fmt::format("{}:{}", path, where.line());
}

}  // namespace cryptoengine::observability
