#include "json/text_extract.h"

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "json/string_escape.h"
#include "json/value_reader.h"

namespace cryptoengine::json {
namespace {

constexpr uint32_t kNone = std::numeric_limits<uint32_t>::max();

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

// The output of one call. The paths' texts are appended in runs, in the
// order the scan meets their values, to one buffer; Join puts them in path
// order. Texts beyond kMaxExtractedTextBytes in all are not kept.
class PathTexts {
 public:
  PathTexts(size_t paths, size_t reserve) : last_run_(paths, kNone) {
    out_.reserve(std::min(reserve, kMaxExtractedTextBytes));
  }

  // True once a text was refused for going past kMaxExtractedTextBytes.
  bool full() const { return full_; }

  void Append(uint32_t path, std::string_view text) {
    if (full_) return;
    if (text.size() > kMaxExtractedTextBytes - out_.size()) {
      full_ = true;
      return;
    }
    if (runs_.empty() || runs_.back().path != path) {
      runs_.push_back({path, out_.size(), out_.size(), last_run_[path]});
      last_run_[path] = static_cast<uint32_t>(runs_.size() - 1);
    }
    out_ += text;
    runs_.back().end = out_.size();
  }

  // Drops the last `count` bytes of the text of `path`.
  void Drop(uint32_t path, size_t count) {
    for (uint32_t r = last_run_[path]; count > 0; r = runs_[r].prev) {
      const size_t dropped = std::min(count, runs_[r].end - runs_[r].begin);
      runs_[r].end -= dropped;
      count -= dropped;
    }
  }

  // The texts of `paths` in their order, joined by single spaces; empty
  // texts add nothing. Fails when that is longer than kMaxExtractedTextBytes
  // (a path given many times repeats its text).
  Result<std::string> Join(std::span<const uint32_t> paths) {
    if (full_) return Fail(TooLong());
    if (runs_.size() == 1 && CountOf(runs_[0].path, paths) == 1) {
      out_.resize(runs_[0].end);  // what a Drop left
      return std::move(out_);
    }
    // Each path's runs, in order: first_[path] up to first_[path + 1].
    std::vector<uint32_t> first(last_run_.size() + 1, 0);
    for (const Run& run : runs_) ++first[run.path + 1];
    for (size_t p = 1; p < first.size(); ++p) first[p] += first[p - 1];
    std::vector<uint32_t> order(runs_.size());
    std::vector<uint32_t> next(first.begin(), first.end() - 1);
    for (uint32_t r = 0; r < runs_.size(); ++r)
      order[next[runs_[r].path]++] = r;

    std::vector<size_t> sizes(last_run_.size(), 0);
    for (const Run& run : runs_) sizes[run.path] += run.end - run.begin;
    size_t total = 0;
    for (uint32_t path : paths) {
      if (sizes[path] == 0) continue;
      total += (total > 0 ? 1 : 0) + sizes[path];
      if (total > kMaxExtractedTextBytes) return Fail(TooLong());
    }

    std::string joined;
    joined.reserve(total);
    for (uint32_t path : paths) {
      const size_t before = joined.size();
      if (before > 0) joined += ' ';
      const size_t start = joined.size();
      for (uint32_t i = first[path]; i < first[path + 1]; ++i) {
        const Run& run = runs_[order[i]];
        joined.append(out_, run.begin, run.end - run.begin);
      }
      if (joined.size() == start) joined.resize(before);  // no text
    }
    return joined;
  }

 private:
  struct Run {
    uint32_t path;
    size_t begin;
    size_t end;
    uint32_t prev;  // the path's run before this one
  };

  static std::string TooLong() {
    return "text at the paths exceeds " +
           std::to_string(kMaxExtractedTextBytes) + " bytes";
  }

  static size_t CountOf(uint32_t path, std::span<const uint32_t> paths) {
    return std::count(paths.begin(), paths.end(), path);
  }

  std::string out_;
  std::vector<Run> runs_;
  std::vector<uint32_t> last_run_;  // of each path
  bool full_ = false;
};

// The text one path collects. A path's selection comes as events in document
// order: values, element counts, and the bounds of the arrays that "#"
// builds. Elements of the outermost such array (or of a selected document
// array) are collected one by one; deeper ones are written into their
// array's JSON text.
class TextCollector {
 public:
  TextCollector(PathTexts& texts, uint32_t path)
      : texts_(&texts), path_(path) {}

  void Value(std::string_view value, std::string& scratch) {
    if (texts_->full()) return;  // nothing more is kept: spare the decoding
    if (lists_ == 0 && IsArray(value)) {
      ForEachElement(value, [&](std::string_view element) {
        Collect(StringForm(element, scratch));
      });
    } else if (lists_ <= 1) {
      Collect(StringForm(value, scratch));
    } else {
      AppendElement(value);
    }
  }

  void Count(size_t count, std::string& scratch) {
    char digits[24];
    char* end = std::to_chars(digits, digits + sizeof digits, count).ptr;
    Value(std::string_view(digits, end - digits), scratch);
  }

  void BeginList() {
    if (lists_ == 1) {
      list_start_ = size_;
      Separate();
      Put("[");
      need_comma_ = false;
    } else if (lists_ > 1) {
      if (need_comma_) Put(",");
      Put("[");
      need_comma_ = false;
    }
    ++lists_;
  }

  void EndList() {
    --lists_;
    if (lists_ > 0) {
      Put("]");
      need_comma_ = true;
    }
  }

  // Ends a path whose reading stopped at malformed input: drops the JSON
  // text of an array left unfinished.
  void Abandon() {
    if (lists_ > 1) {
      texts_->Drop(path_, size_ - list_start_);
      size_ = list_start_;
    }
    lists_ = 0;
  }

 private:
  void Put(std::string_view text) {
    texts_->Append(path_, text);
    size_ += text.size();
  }

  void Separate() {
    if (size_ > 0) Put(" ");
  }

  void Collect(std::string_view text) {
    if (text.empty()) return;
    Separate();
    Put(text);
  }

  void AppendElement(std::string_view json) {
    if (need_comma_) Put(",");
    Put(json);
    need_comma_ = true;
  }

  PathTexts* texts_;
  uint32_t path_;
  size_t size_ = 0;        // of the text so far
  size_t lists_ = 0;       // open arrays built by "#"
  size_t list_start_ = 0;  // text size before the open element array
  bool need_comma_ = false;
};

// The distinct paths of one call as a trie of their segments. Besides the
// shape, each node counts the paths below it (itself included) that are
// still live: neither done in the current scope nor stopped.
class PathTrie {
 public:
  struct Node {
    uint32_t parent = kNone;
    uint32_t terminal = kNone;    // the path that ends here
    uint32_t hash_child = kNone;  // the child "#"
    bool is_digits = false;       // the segment names an array index
    size_t index = 0;             // ... this one
    // The first node at or below this one that ends a path or branches.
    uint32_t fork = kNone;
    uint32_t live = 0;
    uint32_t index_live = 0;  // live paths below the children in by_index
    // Children by segment ("#" and digits included: on objects they are
    // keys), searched in order while few, else through `key_map`.
    std::vector<std::pair<std::string_view, uint32_t>> keys;
    std::unique_ptr<std::unordered_map<std::string_view, uint32_t>> key_map;
    // The children whose segments are digits, by index.
    std::vector<std::pair<size_t, uint32_t>> by_index;
  };

  // Adds `path` (split at every "."); returns its number, the number of an
  // equal path added before, or else one more than the last.
  uint32_t Add(std::string_view path) {
    uint32_t node = 0;
    for (std::string_view rest = path;;) {
      const size_t dot = rest.find('.');
      const std::string_view segment = rest.substr(0, dot);
      uint32_t child = Child(nodes_[node], segment);
      if (child == kNone) child = NewChild(node, segment);
      node = child;
      if (dot == std::string_view::npos) break;
      rest.remove_prefix(dot + 1);
    }
    if (nodes_[node].terminal != kNone) return nodes_[node].terminal;
    const uint32_t id = static_cast<uint32_t>(terminal_nodes_.size());
    terminal_nodes_.push_back(node);
    nodes_[node].terminal = id;
    for (uint32_t n = node; n != kNone; n = nodes_[n].parent) {
      ++nodes_[n].live;
      uint32_t parent = nodes_[n].parent;
      if (parent != kNone && nodes_[n].is_digits) ++nodes_[parent].index_live;
    }
    return id;
  }

  // The number of distinct paths, and the node where each ends.
  size_t paths() const { return terminal_nodes_.size(); }
  uint32_t terminal_node(uint32_t path) const { return terminal_nodes_[path]; }

  // Orders each node's index children and finds its fork; call once after
  // the last Add.
  void Finish() {
    // Children come after their parents.
    for (size_t n = nodes_.size(); n-- > 0;) {
      Node& node = nodes_[n];
      std::stable_sort(
          node.by_index.begin(), node.by_index.end(),
          [](const auto& a, const auto& b) { return a.first < b.first; });
      node.fork = node.terminal == kNone && node.keys.size() == 1
                      ? nodes_[node.keys[0].second].fork
                      : static_cast<uint32_t>(n);
    }
  }

  Node& operator[](uint32_t node) { return nodes_[node]; }

  // The child of `node` for the segment `key`, or kNone.
  uint32_t Child(const Node& node, std::string_view key) const {
    if (node.key_map) {
      auto it = node.key_map->find(key);
      return it == node.key_map->end() ? kNone : it->second;
    }
    for (const auto& [segment, child] : node.keys) {
      if (segment == key) return child;
    }
    return kNone;
  }

  // Adds `delta` to the live counts of `node` and of the nodes above it up
  // to `top` (kNone: up to the root); returns the number of nodes changed.
  size_t AddLive(uint32_t node, int32_t delta, uint32_t top = kNone) {
    size_t changed = 0;
    for (uint32_t n = node; n != kNone; ++changed) {
      Node& here = nodes_[n];
      here.live += delta;
      if (here.parent != kNone && here.is_digits) {
        nodes_[here.parent].index_live += delta;
      }
      n = n == top ? kNone : here.parent;
    }
    return changed;
  }

 private:
  // Beyond this many children a node looks keys up by hash.
  static constexpr size_t kLinearKeys = 8;

  uint32_t NewChild(uint32_t parent, std::string_view segment) {
    const uint32_t child = static_cast<uint32_t>(nodes_.size());
    nodes_.emplace_back();
    nodes_[child].parent = parent;
    Node& node = nodes_[parent];
    node.keys.emplace_back(segment, child);
    if (node.key_map) {
      node.key_map->emplace(segment, child);
    } else if (node.keys.size() > kLinearKeys) {
      node.key_map =
          std::make_unique<std::unordered_map<std::string_view, uint32_t>>(
              node.keys.begin(), node.keys.end());
    }
    if (segment == "#") node.hash_child = child;
    if (std::optional<size_t> index = ParseIndex(segment)) {
      nodes_[child].is_digits = true;
      nodes_[child].index = *index;
      node.by_index.emplace_back(*index, child);
    }
    return child;
  }

  std::vector<Node> nodes_ = std::vector<Node>(1);  // the root
  std::vector<uint32_t> terminal_nodes_;            // of each path
};

// Reads the selections of all paths from a document in one forward scan,
// without recursion. The containers being read are kept on an explicit stack
// of frames; each frame holds the trie nodes reading it (usually one: more
// only where "#" and indices name the same element). An item is matched by
// looking its key or index up among those nodes' children, so its cost does
// not grow with the number of paths, and a container that no live path reads
// is skipped whole.
//
// Each path sees the events it would see read alone: a path is done with an
// object once it found a value in it (a later member with the same key is
// read only by the paths that found nothing), and "#" reads every element
// afresh. The second is kept by scopes: what paths below a "#" find inside
// one element is recorded in the element's scope and undone when the element
// ends. Malformed input stops exactly the paths that were reading where it
// was met; the others read on past it.
class PathWalk {
 public:
  enum class Outcome { kRead, kCancelled };

  PathWalk(std::string_view doc, PathTrie& trie, std::span<TextCollector> texts,
           const CallContext& ctx)
      : doc_(doc),
        trie_(trie),
        texts_(texts),
        state_(texts.size(), kLive),
        ctx_(ctx) {}

  Outcome Run() {
    if (!Charge(1)) return Outcome::kCancelled;
    pos_ = SkipBlanks(doc_, 0);
    if (pos_ == doc_.size()) return Outcome::kRead;
    OpenScope(kNone);  // the document's, never undone
    candidates_.push_back({0, 0, false});
    Enter();
    while (!frames_.empty() && !stopped_) {
      if (!Charge(1)) return Outcome::kCancelled;
      Frame& frame = frames_.back();
      if (InnermostReaders() == 0) {
        if (frames_.size() == 1) break;
        pos_ = SkipToClose(doc_, pos_, 1);
        if (pos_ == kUnclosed) {
          StopAll();
          break;
        }
        PopFrame();
        AfterItem();
        continue;
      }
      Step step =
          frame.is_object ? NextMember(doc_, pos_) : NextElement(doc_, pos_);
      if (step.kind == Step::kMalformed) {
        StopReaders(frame);
        continue;
      }
      pos_ = step.pos;
      if (step.kind == Step::kEnd) {
        if (!frame.is_object) CloseArray(frame);
        PopFrame();
        AfterItem();
        continue;
      }
      if (frame.is_object) {
        GatherMember(frame, step.key);
      } else {
        GatherElement(frame);
      }
      if (candidates_.empty()) {
        pos_ = ValueEnd(doc_, pos_);
        if (pos_ == kUnclosed) {
          StopAll();
          break;
        }
        AfterItem();
        continue;
      }
      Enter();
    }
    if (cancelled_) return Outcome::kCancelled;
    return Outcome::kRead;
  }

 private:
  enum State : uint8_t { kLive, kDone, kStopped };

  // A trie node reading a container.
  struct Reader {
    uint32_t node;
    uint32_t scope;       // where what its paths find is recorded
    bool element_root;    // a "#" node reading one element of its array
    uint32_t next_index;  // arrays: the first by_index entry not passed
    uint32_t passed;      // arrays: live paths below the entries passed
  };

  // A container being read: its readers are readers_[first, the next
  // frame's first). It owns the last `scopes` scopes.
  struct Frame {
    bool is_object;
    uint32_t first;
    uint32_t scopes;
    size_t index;  // arrays: elements passed
  };

  // A node that matched the item being read.
  struct Candidate {
    uint32_t node;
    uint32_t scope;
    bool element_root;
  };

  // Work between two looks at the call's context.
  static constexpr uint64_t kStepsBetweenChecks = 4096;

  // Counts `steps` of work; false once the context is done.
  bool Charge(uint64_t steps) {
    if (cancelled_) return false;
    steps_ += steps;
    if (steps_ < next_check_) return true;
    next_check_ = steps_ + kStepsBetweenChecks;
    if (ctx_.Done()) cancelled_ = true;
    return !cancelled_;
  }

  bool TerminalLive(const PathTrie::Node& node) const {
    return node.terminal != kNone && state_[node.terminal] == kLive;
  }

  // The live paths that `reader` could still read in its container.
  uint32_t Readers(const Reader& reader, bool is_object) {
    const PathTrie::Node& node = trie_[reader.node];
    // A node's own path took the container (or, for an element root, reads
    // the array around it).
    if (is_object) return node.live - (TerminalLive(node) ? 1 : 0);
    uint32_t readers = node.index_live - reader.passed;
    if (node.hash_child != kNone) readers += trie_[node.hash_child].live;
    return readers;
  }

  // Readers(frames_.back()), counted again only after counts or frames
  // changed.
  uint32_t InnermostReaders() {
    if (!readers_known_) {
      innermost_readers_ = Readers(frames_.back());
      readers_known_ = true;
    }
    return innermost_readers_;
  }

  uint32_t Readers(const Frame& frame) {
    uint32_t readers = 0;
    for (size_t i = frame.first; i < readers_.size(); ++i) {
      readers += Readers(readers_[i], frame.is_object);
    }
    return readers;
  }

  void GatherMember(const Frame& frame, std::string_view key) {
    candidates_.clear();
    // Keys are short: look for an escape inline rather than by a call.
    if (std::find(key.begin(), key.end(), '\\') != key.end()) {
      key = UnescapeBytes(key, key_scratch_);
    }
    for (size_t i = frame.first; i < readers_.size(); ++i) {
      const Reader& reader = readers_[i];
      uint32_t child = trie_.Child(trie_[reader.node], key);
      if (child != kNone && trie_[child].live > 0) {
        candidates_.push_back({child, reader.scope, false});
      }
    }
  }

  void GatherElement(const Frame& frame) {
    candidates_.clear();
    for (size_t i = frame.first; i < readers_.size(); ++i) {
      const Reader& reader = readers_[i];
      const PathTrie::Node& node = trie_[reader.node];
      if (node.hash_child != kNone) {
        const PathTrie::Node& hash = trie_[node.hash_child];
        if (hash.live > (TerminalLive(hash) ? 1u : 0u)) {
          candidates_.push_back({node.hash_child, 0, true});
        }
      }
      for (size_t j = reader.next_index;
           j < node.by_index.size() && node.by_index[j].first == frame.index;
           ++j) {
        uint32_t child = node.by_index[j].second;
        if (trie_[child].live > 0) {
          candidates_.push_back({child, reader.scope, false});
        }
      }
    }
  }

  // Reads the value whose first byte is at pos_ for candidates_: paths that
  // end there take the value, a container opens a frame for the nodes that
  // can go on inside it, and the others find nothing.
  void Enter() {
    const char kind = doc_[pos_];
    std::optional<size_t> end;  // of the value, once needed
    for (const Candidate& c : candidates_) {
      if (c.element_root) continue;  // its own path counts the array
      const PathTrie::Node& node = trie_[c.node];
      if (!TerminalLive(node)) continue;
      if (!end) end = ValueEnd(doc_, pos_);
      if (*end == kUnclosed) {
        // Only this path's reading ends here: the others may find something
        // inside the value before they meet its end.
        Stop(node.terminal);
        continue;
      }
      texts_[node.terminal].Value(doc_.substr(pos_, *end - pos_), scratch_);
      Found(node.terminal, c.scope);
    }
    const uint32_t first = static_cast<uint32_t>(readers_.size());
    if (kind == '{' || kind == '[') {
      for (const Candidate& c : candidates_) {
        Reader reader{c.node, c.scope, c.element_root, 0, 0};
        if (Readers(reader, kind == '{') > 0) readers_.push_back(reader);
      }
    }
    if (readers_.size() == first) {
      pos_ = end ? *end : ValueEnd(doc_, pos_);
      if (pos_ == kUnclosed) return StopAll();
      return AfterItem();
    }
    uint32_t scopes = 0;
    for (size_t i = first; i < readers_.size(); ++i) {
      Reader& reader = readers_[i];
      if (reader.element_root) {
        reader.scope = OpenScope(reader.node);
        ++scopes;
      }
      if (kind == '[') {
        const uint32_t hash = trie_[reader.node].hash_child;
        if (hash != kNone) {
          for (uint32_t path : LivePaths(hash, false)) texts_[path].BeginList();
        }
      }
    }
    frames_.push_back({kind == '{', first, scopes, 0});
    readers_known_ = false;
    ++pos_;
  }

  // After an item of the innermost container was read: index readers pass
  // the entries for its index.
  void AfterItem() {
    if (frames_.empty()) return;
    Frame& frame = frames_.back();
    if (!frame.is_object) {
      for (size_t i = frame.first; i < readers_.size(); ++i) {
        Reader& reader = readers_[i];
        const PathTrie::Node& node = trie_[reader.node];
        while (reader.next_index < node.by_index.size() &&
               node.by_index[reader.next_index].first == frame.index) {
          reader.passed += trie_[node.by_index[reader.next_index].second].live;
          ++reader.next_index;
          readers_known_ = false;
        }
      }
    }
    ++frame.index;
  }

  // The closing bracket of an array: each "#" below its readers has found
  // its count or its array.
  void CloseArray(const Frame& frame) {
    for (size_t i = frame.first; i < readers_.size(); ++i) {
      const uint32_t hash = trie_[readers_[i].node].hash_child;
      if (hash == kNone) continue;
      const uint32_t scope = readers_[i].scope;
      const PathTrie::Node& node = trie_[hash];
      if (TerminalLive(node)) {
        texts_[node.terminal].Count(frame.index, scratch_);
        Found(node.terminal, scope);
      }
      for (uint32_t path : LivePaths(hash, false)) {
        texts_[path].EndList();
        Found(path, scope);
      }
    }
  }

  void PopFrame() {
    const Frame& frame = frames_.back();
    for (uint32_t i = 0; i < frame.scopes; ++i) UndoScope();
    readers_.resize(frame.first);
    frames_.pop_back();
    readers_known_ = false;
  }

  // `path` found its selection; recorded in `scope` to be undone with it.
  // The counts above the scope's root are not read before that, so they
  // are left as they are.
  void Found(uint32_t path, uint32_t scope) {
    state_[path] = kDone;
    Scope& in = scopes_[scope];
    Charge(trie_.AddLive(trie_.terminal_node(path), -1, in.root));
    readers_known_ = false;
    if (scope > 0) in.found.push_back(path);
  }

  // A new innermost scope for the paths at or below `root`; its number.
  uint32_t OpenScope(uint32_t root) {
    // Closed scopes keep their room for the next ones.
    if (open_scopes_ == scopes_.size()) scopes_.emplace_back();
    scopes_[open_scopes_].root = root;
    return open_scopes_++;
  }

  // Makes the paths found in the innermost scope live again.
  void UndoScope() {
    Scope& in = scopes_[--open_scopes_];
    for (uint32_t path : in.found) {
      state_[path] = kLive;
      Charge(trie_.AddLive(trie_.terminal_node(path), 1, in.root));
      readers_known_ = false;
    }
    in.found.clear();
  }

  void Stop(uint32_t path) {
    texts_[path].Abandon();
    state_[path] = kStopped;
    Charge(trie_.AddLive(trie_.terminal_node(path), -1));
    readers_known_ = false;
  }

  // Malformed input where the innermost container's next item belongs:
  // stops the paths reading it.
  void StopReaders(const Frame& frame) {
    std::vector<uint32_t> paths;
    for (size_t i = frame.first; i < readers_.size(); ++i) {
      const Reader& reader = readers_[i];
      const PathTrie::Node& node = trie_[reader.node];
      if (frame.is_object) {
        Append(LivePaths(reader.node, false), paths);
        continue;
      }
      if (node.hash_child != kNone) {
        Append(LivePaths(node.hash_child, true), paths);
      }
      for (size_t j = reader.next_index; j < node.by_index.size(); ++j) {
        Append(LivePaths(node.by_index[j].second, true), paths);
      }
    }
    for (uint32_t path : paths) Stop(path);
  }

  // A string or container that never closes: no path reads past it. Paths
  // done only within an element would go on to the next one, so they stop
  // too.
  void StopAll() {
    while (open_scopes_ > 1) UndoScope();
    for (uint32_t path : LivePaths(0, true)) Stop(path);
    stopped_ = true;
  }

  // The live paths at or below `node`; its own path only with `self`.
  const std::vector<uint32_t>& LivePaths(uint32_t node, bool self) {
    live_paths_.clear();
    stack_.assign(1, node);
    while (!stack_.empty()) {
      const uint32_t n = stack_.back();
      stack_.pop_back();
      const PathTrie::Node& here = trie_[n];
      if (TerminalLive(here) && (self || n != node)) {
        live_paths_.push_back(here.terminal);
      }
      for (const auto& [segment, child] : here.keys) {
        // A chain of single children holds no path before its fork.
        if (trie_[child].live > 0) stack_.push_back(trie_[child].fork);
      }
    }
    Charge(live_paths_.size());
    return live_paths_;
  }

  static void Append(const std::vector<uint32_t>& from,
                     std::vector<uint32_t>& to) {
    to.insert(to.end(), from.begin(), from.end());
  }

  const std::string_view doc_;
  PathTrie& trie_;
  std::span<TextCollector> texts_;  // of each path
  std::vector<State> state_;        // of each path
  const CallContext& ctx_;

  size_t pos_ = 0;
  std::vector<Frame> frames_;
  std::vector<Reader> readers_;  // the frames' readers, outermost first
  // What the paths found in each scope: the first open_scopes_ are open,
  // [0] is the document's; closed ones keep their room.
  struct Scope {
    uint32_t root;  // the element root whose paths it holds; kNone for all
    std::vector<uint32_t> found;
  };
  std::vector<Scope> scopes_;
  uint32_t open_scopes_ = 0;
  std::vector<Candidate> candidates_;
  bool readers_known_ = false;
  uint32_t innermost_readers_ = 0;
  bool stopped_ = false;  // everything stopped at an unclosed value
  bool cancelled_ = false;
  uint64_t steps_ = 0;
  uint64_t next_check_ = 0;  // the context is looked at before any work

  std::vector<uint32_t> live_paths_;
  std::vector<uint32_t> stack_;
  std::string scratch_;      // decoded values
  std::string key_scratch_;  // decoded keys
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

Result<std::string> ExtractText(const CallContext& ctx, std::string_view data,
                                std::span<const std::string> paths) {
  if (data.empty() || paths.empty()) return std::string();
  // Equal paths select alike: each distinct one is read once.
  PathTrie trie;
  std::vector<uint32_t> path_ids;  // of each path in `paths`
  path_ids.reserve(paths.size());
  for (const std::string& path : paths) path_ids.push_back(trie.Add(path));
  trie.Finish();

  // The texts rarely outgrow the payload.
  PathTexts texts(trie.paths(), data.size());
  std::vector<TextCollector> collectors;
  collectors.reserve(trie.paths());
  for (uint32_t path = 0; path < trie.paths(); ++path) {
    collectors.emplace_back(texts, path);
  }
  PathWalk walk(data, trie, collectors, ctx);
  if (walk.Run() == PathWalk::Outcome::kCancelled) {
    Status done = ctx.Err();
    return Fail(done ? Error("context done") : done.error());
  }
  return texts.Join(path_ids);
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
