#include "json/text_extract.h"

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "json/value_reader.h"

namespace cryptoengine::json {
namespace {

// Splits `path` at every "." into `segments`.
void SplitPath(std::string_view path, std::vector<std::string_view>& segments) {
  segments.clear();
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

// Joins what the paths select into the output text. A path's selection comes
// as events in document order: values, element counts, and the bounds of the
// arrays that "#" builds. Elements of the outermost such array (or of a
// selected document array) are collected one by one; deeper ones are written
// into their array's JSON text.
class TextCollector {
 public:
  explicit TextCollector(std::string& out) : out_(out) {}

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
      list_start_ = out_.size();
      Separate();
      out_ += '[';
      need_comma_ = false;
    } else if (lists_ > 1) {
      if (need_comma_) out_ += ',';
      out_ += '[';
      need_comma_ = false;
    }
    ++lists_;
  }

  void EndList() {
    --lists_;
    if (lists_ > 0) {
      out_ += ']';
      need_comma_ = true;
    }
  }

  // Ends a path whose walk stopped at malformed input: drops the JSON text
  // of an array left unfinished.
  void Abandon() {
    if (lists_ > 1) out_.resize(list_start_);
    lists_ = 0;
  }

 private:
  void Separate() {
    if (!out_.empty()) out_ += ' ';
  }

  void Collect(std::string_view text) {
    if (text.empty()) return;
    Separate();
    out_ += text;
  }

  void AppendElement(std::string_view json) {
    if (need_comma_) out_ += ',';
    out_ += json;
    need_comma_ = true;
  }

  std::string& out_;
  std::string scratch_;
  size_t lists_ = 0;       // open arrays built by "#"
  size_t list_start_ = 0;  // output size before the open element array
  bool need_comma_ = false;
};

// Reads one path's selection from a document in one forward scan, without
// recursion: the containers being read are kept on an explicit stack, one
// per segment consumed, so any path length and nesting depth is safe.
class PathWalk {
 public:
  PathWalk(std::string_view doc, const std::vector<std::string_view>& segments,
           TextCollector& out)
      : doc_(doc), segments_(segments), out_(out) {}

  // Reports the selection to the collector; false when malformed input
  // stopped the walk.
  bool Run() {
    pos_ = SkipBlanks(doc_, 0);
    if (pos_ == doc_.size()) return true;
    Outcome outcome = Enter(0);
    for (;;) {
      switch (outcome) {
        case kMalformed:
          return false;
        case kFound: {
          // Close the containers inside the innermost "#" element.
          size_t map = frames_.size();
          while (map > 0 && frames_[map - 1].kind != kMap) --map;
          if (map == 0) return true;
          if (map < frames_.size()) {
            pos_ = SkipToClose(doc_, pos_, frames_.size() - map);
            if (pos_ == kUnclosed) return false;
            frames_.resize(map);
          }
          break;
        }
        case kMissing:
          if (frames_.empty()) return true;
          if (frames_.back().kind == kIndexTaken) {
            // The element at the index gave nothing: neither does the array.
            pos_ = SkipToClose(doc_, pos_, 1);
            if (pos_ == kUnclosed) return false;
            frames_.pop_back();
            continue;
          }
          break;
        case kOpened:
          break;
      }
      outcome = ReadNext();
    }
  }

 private:
  enum Outcome { kFound, kMissing, kOpened, kMalformed };
  enum Kind : uint8_t {
    kObject,      // looking for a member named by the segment
    kIndex,       // looking for the element at an index
    kIndexTaken,  // the element at the index is being read
    kMap,         // applying the rest of the path to every element
  };

  struct Frame {
    Kind kind;
    size_t segment;    // the segment the container is read with
    size_t remaining;  // kIndex: elements to pass over
  };

  // Reads the value whose first byte is at pos_ with the segments from
  // `segment` on.
  Outcome Enter(size_t segment) {
    if (segment == segments_.size()) {
      size_t end = ValueEnd(doc_, pos_);
      if (end == kUnclosed) return kMalformed;
      out_.Value(doc_.substr(pos_, end - pos_));
      pos_ = end;
      return kFound;
    }
    char first = doc_[pos_];
    if (first == '{') {
      frames_.push_back({kObject, segment, 0});
      ++pos_;
      return kOpened;
    }
    if (first == '[') {
      if (segments_[segment] == "#") {
        if (segment + 1 == segments_.size()) return CountElements();
        out_.BeginList();
        frames_.push_back({kMap, segment, 0});
        ++pos_;
        return kOpened;
      }
      if (std::optional<size_t> index = ParseIndex(segments_[segment])) {
        frames_.push_back({kIndex, segment, *index});
        ++pos_;
        return kOpened;
      }
    }
    pos_ = ValueEnd(doc_, pos_);
    return pos_ == kUnclosed ? kMalformed : kMissing;
  }

  // Moves on in the innermost container to its next item of interest.
  Outcome ReadNext() {
    Frame& frame = frames_.back();
    for (;;) {
      Step step = frame.kind == kObject ? NextMember(doc_, pos_)
                                        : NextElement(doc_, pos_);
      if (step.kind == Step::kMalformed) return kMalformed;
      pos_ = step.pos;
      if (step.kind == Step::kEnd) {
        bool map = frame.kind == kMap;
        frames_.pop_back();
        if (!map) return kMissing;
        out_.EndList();
        return kFound;
      }
      switch (frame.kind) {
        case kObject:
          if (KeyEquals(step.key, segments_[frame.segment], scratch_)) {
            return Enter(frame.segment + 1);
          }
          break;
        case kIndex:
          if (frame.remaining == 0) {
            frame.kind = kIndexTaken;
            return Enter(frame.segment + 1);
          }
          --frame.remaining;
          break;
        case kMap:
          return Enter(frame.segment + 1);
        case kIndexTaken:
          break;  // not reached: Run closes the array after its element
      }
      pos_ = ValueEnd(doc_, pos_);
      if (pos_ == kUnclosed) return kMalformed;
    }
  }

  // Reports the element count of the array whose "[" is at pos_.
  Outcome CountElements() {
    size_t count = 0;
    ++pos_;
    for (;;) {
      Step step = NextElement(doc_, pos_);
      if (step.kind == Step::kMalformed) return kMalformed;
      if (step.kind == Step::kEnd) {
        pos_ = step.pos;
        out_.Count(count);
        return kFound;
      }
      pos_ = ValueEnd(doc_, step.pos);
      if (pos_ == kUnclosed) return kMalformed;
      ++count;
    }
  }

  const std::string_view doc_;
  const std::vector<std::string_view>& segments_;
  TextCollector& out_;
  size_t pos_ = 0;
  std::vector<Frame> frames_;
  std::string scratch_;  // decoded text of escaped keys
};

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
  std::string out;
  if (data.empty() || paths.empty()) return out;
  out.reserve(data.size());  // the texts rarely outgrow the payload
  TextCollector collector(out);
  std::vector<std::string_view> segments;
  for (const std::string& path : paths) {
    SplitPath(path, segments);
    if (!PathWalk(data, segments, collector).Run()) collector.Abandon();
  }
  return out;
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
