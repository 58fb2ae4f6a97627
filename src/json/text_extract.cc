#include "json/text_extract.h"

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "json/string_escape.h"
#include "json/value_reader.h"

namespace cryptoengine::json {
namespace {

// Splits `path` at every "." and appends the pieces to `segments`.
void SplitPath(std::string_view path, std::vector<std::string_view>& segments) {
  for (;;) {
    size_t dot = path.find('.');
    segments.push_back(path.substr(0, dot));
    if (dot == std::string_view::npos) return;
    path.remove_prefix(dot + 1);
  }
}

// The index a segment of decimal digits names (saturating, so a huge index is
// past the end of any array), or nullopt for any other segment.
std::optional<size_t> ParseIndex(std::string_view segment) {
  if (segment.empty()) return std::nullopt;
  size_t index = 0;
  for (char c : segment) {
    if (c < '0' || c > '9') return std::nullopt;
    size_t digit = c - '0';
    index = index > (std::numeric_limits<size_t>::max() - digit) / 10
                ? std::numeric_limits<size_t>::max()
                : index * 10 + digit;
  }
  return index;
}

// The output text of one call, which the paths write in document order as
// the scan meets their values. Each stretch is marked with the path that
// wrote it, so that Order can put the texts in path order.
class PathTexts {
 public:
  explicit PathTexts(std::string& out) : out_(out) {}

  // The output, for `path` to append to.
  std::string& For(uint32_t path) {
    if (runs_.empty() || runs_.back().path != path) {
      runs_.push_back({path, out_.size()});
    }
    return out_;
  }

  // Reorders the output into the texts of the paths in path order, joined by
  // single spaces. REQUIRES: each path began its text with a space unless it
  // began the output, and wrote nothing but appends.
  void Order() {
    auto by_path = [](const Run& a, const Run& b) { return a.path < b.path; };
    if (std::is_sorted(runs_.begin(), runs_.end(), by_path)) return;
    for (size_t i = 0; i < runs_.size(); ++i) {
      runs_[i].end = i + 1 < runs_.size() ? runs_[i + 1].begin : out_.size();
    }
    std::stable_sort(runs_.begin(), runs_.end(), by_path);
    std::string ordered;
    ordered.reserve(out_.size());
    for (size_t i = 0; i < runs_.size(); ++i) {
      size_t begin = runs_[i].begin;
      if (i == 0 || runs_[i - 1].path != runs_[i].path) {
        // A path's first stretch: its leading space, if any, now goes
        // wherever the path lands.
        if (begin > 0) ++begin;
        if (!ordered.empty()) ordered += ' ';
      }
      ordered.append(out_, begin, runs_[i].end - begin);
    }
    out_ = std::move(ordered);
  }

 private:
  struct Run {
    uint32_t path;
    size_t begin;
    size_t end = 0;
  };

  std::string& out_;
  std::vector<Run> runs_;
};

// Joins what the paths select into the output text. A path's selection comes
// as events in document order: values, element counts, and the bounds of the
// arrays that "#" builds. Elements of the outermost such array (or of a
// selected document array) are collected one by one; deeper ones are written
// into their array's JSON text.
class TextCollector {
 public:
  TextCollector(PathTexts& texts, uint32_t path) : texts_(texts), path_(path) {}

  void Value(std::string_view value) {
    if (lists_ == 0 && IsArray(value)) {
      ForEachElement(value, [this](std::string_view element) {
        Collect(StringForm(element, scratch_));
      });
    } else if (lists_ <= 1) {
      Collect(StringForm(value, scratch_));
    } else {
      AppendElement(value);
    }
  }

  void Count(size_t count) {
    char digits[24];
    char* end = std::to_chars(digits, digits + sizeof digits, count).ptr;
    Value(std::string_view(digits, end - digits));
  }

  void BeginList() {
    if (lists_ == 1) {
      list_start_ = Out().size();
      Separate();
      Out() += '[';
      need_comma_ = false;
    } else if (lists_ > 1) {
      if (need_comma_) Out() += ',';
      Out() += '[';
      need_comma_ = false;
    }
    ++lists_;
  }

  void EndList() {
    --lists_;
    if (lists_ > 0) {
      Out() += ']';
      need_comma_ = true;
    }
  }

  // Ends a path whose walk stopped at malformed input: drops the JSON text
  // of an array left unfinished.
  void Abandon() {
    if (lists_ > 1) Out().resize(list_start_);
    lists_ = 0;
  }

 private:
  std::string& Out() { return texts_.For(path_); }

  void Separate() {
    if (!Out().empty()) Out() += ' ';
  }

  void Collect(std::string_view text) {
    if (text.empty()) return;
    Separate();
    Out() += text;
  }

  void AppendElement(std::string_view json) {
    if (need_comma_) Out() += ',';
    Out() += json;
    need_comma_ = true;
  }

  PathTexts& texts_;
  uint32_t path_;
  std::string scratch_;
  size_t lists_ = 0;       // open arrays built by "#"
  size_t list_start_ = 0;  // output size before the open element array
  bool need_comma_ = false;
};

// One path being read: its segments, where its selection goes, and whether
// the value last entered for it gave anything.
struct PathRead {
  std::span<const std::string_view> segments;
  TextCollector* out;
  bool found = false;
};

// Reads the selections of several paths from a document in one forward scan,
// without recursion. The containers being read are kept on an explicit stack,
// one per segment consumed, each with the paths still reading it; a container
// that no path reads is skipped whole. So the cost is one scan of the text
// whatever the number of paths, and any path length and nesting depth is safe.
// Each path sees the events it would see read alone, in document order.
class PathWalk {
 public:
  PathWalk(std::string_view doc, std::span<PathRead> paths)
      : doc_(doc), paths_(paths) {}

  // Reports the selections to the paths' collectors; false when malformed
  // input stopped the walk.
  bool Run() {
    pos_ = SkipBlanks(doc_, 0);
    if (pos_ == doc_.size()) return true;
    for (uint32_t p = 0; p < paths_.size(); ++p) active_.push_back(p);
    if (!Enter(0, 0)) return false;
    while (!frames_.empty()) {
      Frame& frame = frames_.back();
      if (active_.size() == frame.first) {
        // No path reads this container any more.
        if (frames_.size() == 1) return true;
        pos_ = SkipToClose(doc_, pos_, 1);
        if (pos_ == kUnclosed) return false;
        frames_.pop_back();
        AfterValue();
        continue;
      }
      Step step =
          frame.is_object ? NextMember(doc_, pos_) : NextElement(doc_, pos_);
      if (step.kind == Step::kMalformed) return false;
      pos_ = step.pos;
      if (step.kind == Step::kEnd) {
        Close(frame);
        continue;
      }
      // The paths that read the item go on top of the container's list.
      const size_t end = active_.size();
      if (frame.is_object) {
        // Keys are short: look for an escape inline rather than by a call.
        std::string_view key = step.key;
        if (std::find(key.begin(), key.end(), '\\') != key.end()) {
          key = UnescapeBytes(key, scratch_);
        }
        for (size_t i = frame.first; i < end; ++i) {
          if (Segment(active_[i], frame.segment) == key) {
            active_.push_back(active_[i]);
          }
        }
      } else {
        const size_t index = frame.index++;
        for (size_t i = frame.first; i < end; ++i) {
          std::string_view segment = Segment(active_[i], frame.segment);
          if (segment == "#" ? !IsLast(active_[i], frame.segment)
                             : ParseIndex(segment) == index) {
            active_.push_back(active_[i]);
          }
        }
      }
      if (active_.size() == end) {
        pos_ = ValueEnd(doc_, pos_);
        if (pos_ == kUnclosed) return false;
        continue;
      }
      if (!Enter(end, frame.segment + 1)) return false;
    }
    return true;
  }

 private:
  // A container being read. Its paths are active_[first, the next frame's
  // first); they all stand at `segment`.
  struct Frame {
    bool is_object;
    bool has_index;  // arrays: some path reads one element by its index
    size_t segment;
    size_t first;
    size_t index;  // arrays: elements passed
  };

  std::string_view Segment(uint32_t path, size_t segment) const {
    return paths_[path].segments[segment];
  }

  bool IsLast(uint32_t path, size_t segment) const {
    return segment + 1 == paths_[path].segments.size();
  }

  // Reads the value whose first byte is at pos_ for the paths active_[first,
  // end), which stand at `segment`: paths with no segment left take the value,
  // a container opens a frame for the paths that can go on inside it, and
  // the others find nothing.
  bool Enter(size_t first, size_t segment) {
    const char kind = doc_[pos_];
    size_t end = kUnclosed;
    size_t kept = first;
    for (size_t i = first; i < active_.size(); ++i) {
      PathRead& path = paths_[active_[i]];
      path.found = false;
      if (segment == path.segments.size()) {
        if (end == kUnclosed) end = ValueEnd(doc_, pos_);
        if (end == kUnclosed) return false;
        path.out->Value(doc_.substr(pos_, end - pos_));
        path.found = true;
      } else if (kind == '{' ||
                 (kind == '[' && (path.segments[segment] == "#" ||
                                  ParseIndex(path.segments[segment])))) {
        active_[kept++] = active_[i];
      }
    }
    active_.resize(kept);
    if (kept == first) {
      pos_ = end != kUnclosed ? end : ValueEnd(doc_, pos_);
      if (pos_ == kUnclosed) return false;
      AfterValue();
      return true;
    }
    bool has_index = false;
    if (kind == '[') {
      for (size_t i = first; i < kept; ++i) {
        if (Segment(active_[i], segment) != "#") {
          has_index = true;
        } else if (!IsLast(active_[i], segment)) {
          paths_[active_[i]].out->BeginList();
        }
      }
    }
    frames_.push_back({kind == '{', has_index, segment, first, 0});
    ++pos_;
    return true;
  }

  // Ends the innermost container at its closing bracket: a "#" path has
  // found its count or its array; the others found nothing.
  void Close(const Frame& frame) {
    if (!frame.is_object) {
      for (size_t i = frame.first; i < active_.size(); ++i) {
        PathRead& path = paths_[active_[i]];
        if (path.segments[frame.segment] != "#") continue;
        if (IsLast(active_[i], frame.segment)) {
          path.out->Count(frame.index);
        } else {
          path.out->EndList();
        }
        path.found = true;
      }
    }
    active_.resize(frame.first);
    frames_.pop_back();
    AfterValue();
  }

  // After an item of the innermost container was read: a path that found a
  // member's value is done with the object, and an index path is done with
  // its array once past its element.
  void AfterValue() {
    if (frames_.empty()) return;
    const Frame& frame = frames_.back();
    if (!frame.is_object && !frame.has_index) return;
    size_t kept = frame.first;
    for (size_t i = frame.first; i < active_.size(); ++i) {
      uint32_t p = active_[i];
      bool done = frame.is_object ? paths_[p].found
                                  : Segment(p, frame.segment) != "#" &&
                                        ParseIndex(Segment(p, frame.segment)) ==
                                            frame.index - 1;
      if (!done) active_[kept++] = p;
    }
    active_.resize(kept);
  }

  const std::string_view doc_;
  std::span<PathRead> paths_;
  size_t pos_ = 0;
  std::vector<Frame> frames_;
  std::vector<uint32_t> active_;  // the frames' path lists, outermost first
  std::string scratch_;           // decoded text of escaped keys
};

// The texts of all paths from one scan, in path order; nullopt when
// malformed input stopped the scan.
std::optional<std::string> ReadTogether(std::string_view data,
                                        std::span<PathRead> reads) {
  std::string out;
  out.reserve(data.size());  // the texts rarely outgrow the payload
  PathTexts texts(out);
  std::vector<TextCollector> collectors;
  collectors.reserve(reads.size());
  for (uint32_t i = 0; i < reads.size(); ++i) {
    collectors.emplace_back(texts, i);
    reads[i].out = &collectors[i];
  }
  if (!PathWalk(data, reads).Run()) return std::nullopt;
  texts.Order();
  return out;
}

// The texts of the paths read with one scan each. A path stopped by
// malformed input keeps what it collected, except an unfinished array text.
std::string ReadOneByOne(std::string_view data, std::span<PathRead> reads) {
  std::string out;
  out.reserve(data.size());
  PathTexts texts(out);
  for (uint32_t i = 0; i < reads.size(); ++i) {
    TextCollector collector(texts, i);
    reads[i].out = &collector;
    if (!PathWalk(data, reads.subspan(i, 1)).Run()) collector.Abandon();
  }
  return out;
}

// The text of the member `name` of `element`, or of `fallback_name` when that
// text is empty.
std::string_view MemberText(std::string_view element, std::string_view name,
                            std::string_view fallback_name,
                            std::string& scratch) {
  std::string_view text =
      StringForm(FindMember(element, name).value_or(""), scratch);
  if (!text.empty()) return text;
  return StringForm(FindMember(element, fallback_name).value_or(""), scratch);
}

}  // namespace

std::string ExtractText(std::string_view data,
                        std::span<const std::string> paths) {
  if (data.empty() || paths.empty()) return "";
  std::vector<std::string_view> segments;
  std::vector<size_t> ends;  // of each path's segments
  for (const std::string& path : paths) {
    SplitPath(path, segments);
    ends.push_back(segments.size());
  }
  std::vector<PathRead> reads(paths.size());
  for (size_t i = 0; i < paths.size(); ++i) {
    size_t begin = i == 0 ? 0 : ends[i - 1];
    reads[i].segments = std::span<const std::string_view>(segments).subspan(
        begin, ends[i] - begin);
  }

  if (paths.size() > 1) {
    std::optional<std::string> out = ReadTogether(data, reads);
    if (out) return *std::move(out);
    // Malformed input ends each path where it would end alone.
  }
  return ReadOneByOne(data, reads);
}

std::string ExtractPlainTextFromFormattedContent(std::string_view data) {
  std::string out;
  std::string_view top = data.substr(SkipBlanks(data, 0));
  std::optional<std::string_view> elements = FindMember(top, "Elements");
  if (!elements || !IsArray(*elements)) {
    elements = FindMember(top, "elements");
    if (!elements || !IsArray(*elements)) return out;
  }
  std::string scratch;
  ForEachElement(*elements, [&](std::string_view element) {
    std::string_view kind = MemberText(element, "Type", "type", scratch);
    if (kind == "text" || kind == "link") {
      out += MemberText(element, "Text", "text", scratch);
    } else {
      out += MemberText(element, "Fallback", "fallback", scratch);
    }
  });
  return out;
}

}  // namespace cryptoengine::json
