#include "json/path_transformer.h"

#include <charconv>
#include <cstdint>
#include <limits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "json/string_escape.h"

namespace cryptoengine::json {
namespace {

constexpr size_t kNotFound = std::string_view::npos;

// Blanks are every byte up to 0x20: space and all control bytes.
bool IsBlank(char c) { return static_cast<unsigned char>(c) <= 0x20; }

bool IsAllDigits(std::string_view segment) {
  if (segment.empty()) return false;
  for (char c : segment) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Bytes of a number's run: the digits, "+", "-", ".", "e" and "E".
bool IsNumberByte(char c) {
  return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.' ||
         c == 'e' || c == 'E';
}

// The matching trie of one call's paths. Segment texts are views into the
// paths, which outlive the trie.
class PathTrie {
 public:
  struct Node {
    std::unordered_map<std::string_view, uint32_t> children;
    uint32_t wildcard = kNone;
    bool is_end = false;  // some path ends here
  };

  explicit PathTrie(std::span<const std::string> paths) : nodes_(1) {
    for (const std::string& path : paths) {
      uint32_t node = 0;
      std::string_view rest = path;
      for (;;) {
        size_t dot = rest.find('.');
        node = Child(node, rest.substr(0, dot));
        if (dot == kNotFound) break;
        rest.remove_prefix(dot + 1);
      }
      nodes_[node].is_end = true;
    }
  }

  const Node* root() const { return &nodes_[0]; }

  // The node reached from `node` by the location segment `segment`: the exact
  // child if there is one, else the wildcard child for an all-digit segment,
  // else nullptr (also when `node` is nullptr).
  const Node* Step(const Node* node, std::string_view segment) const {
    if (node == nullptr) return nullptr;
    if (!node->children.empty()) {
      auto it = node->children.find(segment);
      if (it != node->children.end()) return &nodes_[it->second];
    }
    if (node->wildcard != kNone && IsAllDigits(segment)) {
      return &nodes_[node->wildcard];
    }
    return nullptr;
  }

 private:
  static constexpr uint32_t kNone = std::numeric_limits<uint32_t>::max();

  // The child of `parent` for the path segment `segment`, created if absent.
  uint32_t Child(uint32_t parent, std::string_view segment) {
    uint32_t next = static_cast<uint32_t>(nodes_.size());
    if (segment == "#") {
      if (nodes_[parent].wildcard != kNone) return nodes_[parent].wildcard;
      nodes_[parent].wildcard = next;
    } else {
      auto [it, inserted] = nodes_[parent].children.try_emplace(segment, next);
      if (!inserted) return it->second;
    }
    nodes_.emplace_back();
    return next;
  }

  std::vector<Node> nodes_;
};

using Node = PathTrie::Node;

// The walker of one call. The output is the input with rewritten strings
// spliced in: in_[copied_, pos_) has been walked but not yet appended.
//
// Instead of recursing into containers, the walker keeps a stack of the open
// ones, so nesting costs no native stack. The outermost kMaxPathDepth carry
// their matching state; deeper ones only their kind, as no value inside them
// has a path of at most kMaxPathDepth segments.
class Transformer {
 public:
  Transformer(std::string_view in, const PathTrie& trie, TransformFunc fn)
      : in_(in), trie_(trie), fn_(fn) {}

  Result<std::string> Run() {
    out_.reserve(in_.size() + 1024);
    while (pos_ < in_.size()) {
      Status step = depth_ == 0 ? ProcessTop()
                    : InArray() ? ProcessArray()
                                : ProcessObject();
      if (!step) return std::unexpected(std::move(step.error()));
    }
    out_.append(in_.substr(copied_));
    return std::move(out_);
  }

 private:
  // An open object or array within the path stack.
  struct Frame {
    const Node* base;  // trie node of the container itself (nullptr: none)
    size_t index;      // arrays: the current element's index
    bool is_array;
  };

  // Outside any container: skips to the next "{" or "[" and opens it.
  Status ProcessTop() {
    size_t open = in_.find_first_of("{[", pos_);
    if (open == kNotFound) {
      pos_ = in_.size();
    } else {
      Open(in_[open] == '[', trie_.root());
      pos_ = open + 1;
    }
    return {};
  }

  // Walks the members of the innermost object until it closes, a member's
  // value opens a container, or the input ends. Bytes other than a key's
  // quote or "}" (blanks, ",", bytes that cannot start a member) are passed
  // over.
  Status ProcessObject() {
    const size_t depth = depth_;
    while (pos_ < in_.size() && depth_ == depth) {
      char c = in_[pos_];
      if (c == '}') {
        Close();
        ++pos_;
        break;
      }
      if (c != '"') {
        ++pos_;
        continue;
      }
      size_t close = FindClosingQuote(in_, pos_ + 1);
      if (close == kNotFound) {
        pos_ = in_.size();
        break;
      }
      std::string_view key = in_.substr(pos_ + 1, close - pos_ - 1);
      pos_ = close + 1;
      while (pos_ < in_.size() && (IsBlank(in_[pos_]) || in_[pos_] == ':')) {
        ++pos_;
      }
      Status value = ProcessValue(key);
      if (!value) return value;
    }
    return {};
  }

  // Walks the elements of the innermost array until it closes, an element
  // opens a container, or the input ends. A byte that starts no element is
  // passed over.
  Status ProcessArray() {
    const size_t depth = depth_;
    while (pos_ < in_.size() && depth_ == depth) {
      char c = in_[pos_];
      if (c == ']') {
        Close();
        ++pos_;
        break;
      }
      if (c == ',') {
        if (depth_ <= kMaxPathDepth) ++Top().index;
        ++pos_;
        continue;
      }
      if (IsBlank(c)) {
        ++pos_;
        continue;
      }
      char digits[24];
      std::string_view index;
      if (depth_ <= kMaxPathDepth) {
        char* end =
            std::to_chars(digits, digits + sizeof digits, Top().index).ptr;
        index = std::string_view(digits, end - digits);
      }
      size_t start = pos_;
      Status element = ProcessValue(index);
      if (!element) return element;
      if (pos_ == start) ++pos_;
    }
    return {};
  }

  // Walks the value starting at pos_ (never a blank) whose last path segment
  // is `segment`. A container is opened for the caller to walk; a byte that
  // starts no value is not consumed.
  Status ProcessValue(std::string_view segment) {
    if (pos_ == in_.size()) return {};
    switch (in_[pos_]) {
      case '"':
        return ProcessString(NodeOf(segment));
      case '[':
      case '{':
        Open(in_[pos_] == '[', NodeOf(segment));
        ++pos_;
        return {};
      case 'f':
      case 'n':
      case 't':
        while (pos_ < in_.size() && in_[pos_] >= 'a' && in_[pos_] <= 'z') {
          ++pos_;
        }
        return {};
      default:
        while (pos_ < in_.size() && IsNumberByte(in_[pos_])) ++pos_;
        return {};
    }
  }

  // The trie node of the value at `segment` in the innermost container, or
  // nullptr when no path can reach it.
  const Node* NodeOf(std::string_view segment) const {
    if (depth_ > kMaxPathDepth) return nullptr;
    return trie_.Step(frames_[depth_ - 1].base, segment);
  }

  // Walks the string starting at pos_ and, when `node` ends a path, hands its
  // decoded text to the transform and splices in a changed result.
  Status ProcessString(const Node* node) {
    size_t start = pos_;
    size_t close = FindClosingQuote(in_, start + 1);
    if (close == kNotFound) {
      pos_ = in_.size();
      return {};
    }
    pos_ = close + 1;
    if (node == nullptr || !node->is_end) return {};
    std::string_view value =
        UnescapeBytes(in_.substr(start + 1, close - start - 1), scratch_);
    Result<std::string> result = fn_(value);
    if (!result) return std::unexpected(std::move(result.error()));
    if (*result == value) return {};
    out_.append(in_.substr(copied_, start - copied_));
    out_ += '"';
    EscapeString(*result, out_);
    out_ += '"';
    copied_ = pos_;
    return {};
  }

  void Open(bool is_array, const Node* base) {
    if (depth_ < kMaxPathDepth) {
      frames_[depth_] = Frame{base, 0, is_array};
    } else {
      deep_.push_back(is_array);
    }
    ++depth_;
  }

  void Close() {
    --depth_;
    if (depth_ >= kMaxPathDepth) deep_.pop_back();
  }

  Frame& Top() { return frames_[depth_ - 1]; }

  bool InArray() const {
    return depth_ <= kMaxPathDepth ? frames_[depth_ - 1].is_array
                                   : deep_.back();
  }

  const std::string_view in_;
  const PathTrie& trie_;
  const TransformFunc fn_;
  size_t pos_ = 0;
  size_t copied_ = 0;
  std::string out_;
  std::string scratch_;  // decoded text of escaped values
  Frame frames_[kMaxPathDepth];
  size_t depth_ = 0;        // open containers
  std::vector<bool> deep_;  // is_array of containers beyond kMaxPathDepth
};

}  // namespace

Result<std::string> TransformPaths(std::string_view data,
                                   std::span<const std::string> paths,
                                   TransformFunc fn) {
  if (paths.empty() || data.empty()) return std::string(data);
  PathTrie trie(paths);
  return Transformer(data, trie, fn).Run();
}

Result<std::string> ReEncryptPaths(std::string_view data,
                                   std::span<const std::string> paths,
                                   TransformFunc first, TransformFunc second) {
  auto both = [first, second](std::string_view value) -> Result<std::string> {
    Result<std::string> once = first(value);
    if (!once) return once;
    return second(*once);
  };
  return TransformPaths(data, paths, both);
}

}  // namespace cryptoengine::json
