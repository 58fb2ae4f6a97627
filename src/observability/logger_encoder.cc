/*
 * Renders a log record as text, in JSON or tab-separated form. EncodeRecord picks the layout, and
 * both layouts write the time through AppendTimestamp, which splits it into whole seconds and a
 * fraction and takes the calendar text from LocalTimeOf. That text lives in a per-thread cache, so
 * it must be copied out before the same thread converts another time. ShortCaller stands apart and
 * shortens a source path.
 */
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
  // The fields arrive encoded, each with its leading comma, so they join the object as they are;
  // an empty string adds nothing.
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

LocalSeconds LocalTimeOf(std::time_t t) {
  // The zone rules in force (tzset sets them) are part of the key.
  struct Cache {
    std::time_t t = 0;
    long zone_offset = 0;
    const char* zone_names[2] = {nullptr, nullptr};
    // Needed because t = 0 is a real second and cannot mark an empty cache.
    bool valid = false;
    char date_time[32];
    size_t date_time_size = 0;
    char zone[16];
    size_t zone_size = 0;
  };
  thread_local Cache cache;
  if (!cache.valid || cache.t != t || cache.zone_offset != timezone ||
      cache.zone_names[0] != tzname[0] || cache.zone_names[1] != tzname[1]) {
    std::tm tm{};
    localtime_r(&t, &tm);
    // The size returned is the untruncated length, so the buffer must hold the whole text: 19
    // characters for a four-digit year.
    cache.date_time_size =
        fmt::format_to_n(cache.date_time, sizeof cache.date_time,
                         "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}",
                         tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                         tm.tm_hour, tm.tm_min, tm.tm_sec)
            .size;
    const long offset = tm.tm_gmtoff;
    // The sign is written separately from the magnitude: an offset of -12600 seconds gives 210
    // minutes, hence "-03:30".
    const long minutes = (offset < 0 ? -offset : offset) / 60;
    cache.zone_size =
        offset == 0 ? fmt::format_to_n(cache.zone, sizeof cache.zone, "Z").size
                    : fmt::format_to_n(cache.zone, sizeof cache.zone,
                                       "{}{:02}:{:02}", offset < 0 ? '-' : '+',
                                       minutes / 60, minutes % 60)
                          .size;
    cache.t = t;
    cache.zone_offset = timezone;
    cache.zone_names[0] = tzname[0];
    cache.zone_names[1] = tzname[1];
    cache.valid = true;
  }
  return {std::string_view(cache.date_time, cache.date_time_size),
          std::string_view(cache.zone, cache.zone_size)};
}

void AppendTimestamp(std::string& out,
                     std::chrono::system_clock::time_point time) {
  const auto since_epoch = std::chrono::duration_cast<std::chrono::nanoseconds>(
      time.time_since_epoch());
  // Rounding down, not towards zero, keeps nanos non-negative before the epoch: -0.25 s becomes
  // second -1 plus 750000000 ns, written ".75".
  auto seconds = std::chrono::floor<std::chrono::seconds>(since_epoch);
  auto nanos = (since_epoch - seconds).count();
  const LocalSeconds local = LocalTimeOf(seconds.count());
  out += local.date_time;
  if (nanos != 0) {
    // Nine digits, trailing zeros dropped.
    char fraction[10] = {'.'};
    // Filling from the right keeps leading zeros: 5000000 ns gives ".005000000", then ".005". As
    // nanos is not zero here, the trimming stops at a digit.
    for (int i = 9; i >= 1; --i) {
      fraction[i] = static_cast<char>('0' + nanos % 10);
      nanos /= 10;
    }
    size_t size = 10;
    while (fraction[size - 1] == '0') --size;
    out.append(fraction, size);
  }
  out += local.zone;
}

std::string ShortCaller(const std::source_location& where) {
  std::string_view path = where.file_name();
  const size_t last = path.rfind('/');
  // "/a/b/c.cc" becomes "b/c.cc"; a path with a single slash stays whole. The test for 0 keeps
  // last - 1 from wrapping round.
  if (last != std::string_view::npos && last > 0) {
    const size_t before = path.rfind('/', last - 1);
    if (before != std::string_view::npos) path.remove_prefix(before + 1);
  }
  return fmt::format("{}:{}", path, where.line());
}

}  // namespace cryptoengine::observability
