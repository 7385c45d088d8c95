#include "platform/yaml/reader.h"

#include <yaml.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <unordered_map>
#include <utility>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include <fmt/format.h>

#include "platform/depth/depth.h"
#include "platform/gofmt/excerpt.h"
#include "platform/gofmt/float.h"
#include "platform/gofmt/quote.h"
#include "platform/gofmt/utf8.h"
#include "platform/io/base64.h"
#include "platform/json/encode.h"
#include "platform/yaml/internal/block_scanner.h"
#include "platform/yaml/internal/event.h"
#include "platform/yaml/internal/full_grammar.h"
#include "platform/yaml/internal/resolve.h"

namespace velmora::yaml {
namespace {

using internal::Scalar;
using internal::ScalarKind;

constexpr int kMaxDepth = depth::kMaxDepth;

using internal::Event;
using internal::Position;

Error error_at(Position at, std::string_view message) {
  return Error(Code::kInvalidArgument,
               fmt::format("yaml: line {}, column {}: {}", at.line, at.column, message));
}

// The position of byte `offset` of `text`, columns counted in runes.
Position position_of(std::string_view text, std::size_t offset) {
  Position p;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++p.line;
      line_start = i + 1;
    }
  }
  for (std::size_t i = line_start; i < offset && i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) ++p.column;
  }
  return p;
}

// yaml.v2's reader accepts only well-formed UTF-8 of the printable set.
Result<void> check_characters(std::string_view text, int line_offset) {
  std::size_t i = 0;
  if (text.starts_with("\xEF\xBB\xBF")) i = 3;
  constexpr std::uint64_t kOnes = ~std::uint64_t{0} / 255;
  while (i < text.size()) {
#ifdef __SSE2__
    // Sixteen bytes at a time while none but line breaks is below 0x20 or
    // above 0x7E: as signed bytes, those from 0x80 up are below 0x20 too.
    if (text.size() - i >= 16) {
      const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + i));
      const __m128i odd = _mm_or_si128(
          _mm_andnot_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('\n')),
                           _mm_cmplt_epi8(x, _mm_set1_epi8(0x20))),
          _mm_cmpeq_epi8(x, _mm_set1_epi8(0x7F)));
      if (_mm_movemask_epi8(odd) == 0) {
        i += 16;
        continue;
      }
    }
#endif
    // Eight bytes at a time while none is below 0x20 or above 0x7E.
    if (text.size() - i >= 8) {
      std::uint64_t x;
      std::memcpy(&x, text.data() + i, 8);
      const std::uint64_t below = (x - kOnes * 0x20) & ~x & (kOnes * 0x80);
      const std::uint64_t above = ((x + kOnes * (127 - 0x7E)) | x) & (kOnes * 0x80);
      if ((below | above) == 0) {
        i += 8;
        continue;
      }
    }
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c <= 0x7E) {
      ++i;
      continue;
    }
    if (c == '\n' || c == '\r' || c == '\t') {
      ++i;
      continue;
    }
    const char* problem = nullptr;
    std::size_t width = 1;
    if (c < 0x80) {
      problem = "control characters are not allowed";
    } else {
      gofmt::DecodedRune d = gofmt::decode_rune(text.substr(i));
      width = d.size;
      char32_t r = d.rune;
      if (r == gofmt::kRuneError && d.size == 1) {
        problem = (c & 0xC0) == 0x80 || c >= 0xF8 ? "invalid leading UTF-8 octet"
                                                  : "invalid trailing UTF-8 octet";
      } else if (!(r == 0x85 || (r >= 0xA0 && r <= 0xD7FF) || (r >= 0xE000 && r <= 0xFFFD) ||
                   (r >= 0x10000 && r <= 0x10FFFF))) {
        problem = "control characters are not allowed";
      }
    }
    if (problem) {
      Position p = position_of(text, i);
      p.line += line_offset;
      return std::unexpected(error_at(p, problem));
    }
    i += width;
  }
  return {};
}

struct Node {
  enum Kind : std::uint8_t { kScalar, kSequence, kMapping, kAlias };
  Kind kind = kScalar;
  bool implicit = false;  // a plain scalar without a tag, or with the tag "!"
  Position at;
  std::string value;  // scalar text, or the anchor name of an alias
  std::string tag;
  std::int32_t alias = -1;
  std::vector<std::int32_t> children;
};

struct Tree {
  std::vector<Node> nodes;
  std::int32_t root = -1;  // -1: the input holds no document
  std::size_t depth = 0;   // deepest nesting of collections
  bool aliases = false;    // whether a node may be read more than once
};

// yaml.v2's grammar, from the C library it was ported from: every event of
// one document in order, and the first error with the library's (and so
// yaml.v2's) wording and position.
class EventSource {
 public:
  EventSource(std::string_view text, int line_offset) : text_(text), line_offset_(line_offset) {
    ready_ = yaml_parser_initialize(&parser_) != 0;
    // yaml.v2 reads an empty input as a single line break.
    if (text.empty()) text = "\n";
    if (ready_) {
      yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(text.data()),
                                   text.size());
    }
  }
  ~EventSource() {
    if (have_event_) yaml_event_delete(&event_);
    if (ready_) yaml_parser_delete(&parser_);
  }
  EventSource(const EventSource&) = delete;
  EventSource& operator=(const EventSource&) = delete;

  // The next event, valid until the next call; kEnd at the end or on an error.
  const Event& next() {
    if (have_event_) yaml_event_delete(&event_);
    have_event_ = false;
    out_ = Event{};
    while (ready_ && !done_) {
      if (!yaml_parser_parse(&parser_, &event_)) {
        done_ = true;
        failed_ = true;
        break;
      }
      have_event_ = true;
      if (refused()) {
        done_ = true;
        failed_ = true;
        out_ = Event{};
        break;
      }
      if (translate()) break;
      yaml_event_delete(&event_);
      have_event_ = false;
    }
    return out_;
  }

  bool failed() const { return !ready_ || failed_; }

  // The parser's error, positioned where the library found the fault.
  Error error() const {
    if (!ready_) return error_at(Position{1 + line_offset_, 1}, "cannot create the YAML parser");
    if (own_problem_) return error_at(own_at_, own_problem_);
    const char* problem =
        parser_.problem ? parser_.problem : "unknown problem parsing YAML content";
    const yaml_mark_t& m = parser_.error == YAML_READER_ERROR ? parser_.mark : parser_.problem_mark;
    return error_at(at(m), problem);
  }

 private:
  Position at(const yaml_mark_t& m) const {
    return Position{static_cast<int>(m.line) + 1 + line_offset_, static_cast<int>(m.column) + 1};
  }
  static std::string_view view(const yaml_char_t* s) {
    return s ? std::string_view(reinterpret_cast<const char*>(s)) : std::string_view();
  }

  // Where the C library has taken up grammar that yaml.v2 does not know:
  // the escape "\/" in double-quoted scalars.
  bool refused() {
    const yaml_event_t& e = event_;
    if (e.type != YAML_SCALAR_EVENT || e.data.scalar.style != YAML_DOUBLE_QUOTED_SCALAR_STYLE ||
        !std::memchr(e.data.scalar.value, '/', e.data.scalar.length)) {
      return false;
    }
    const std::size_t end = std::min(e.end_mark.index, text_.size());
    for (std::size_t i = e.start_mark.index; i + 1 < end; ++i) {
      if (text_[i] != '\\') continue;
      if (text_[i + 1] == '/') {
        own_problem_ = "found unknown escape character";
        own_at_ = position_of(text_, i);
        own_at_.line += line_offset_;
        return true;
      }
      ++i;
    }
    return false;
  }

  // Fills out_ from event_; false for events the readers skip.
  bool translate() {
    const yaml_event_t& e = event_;
    out_.at = at(e.start_mark);
    switch (e.type) {
      case YAML_STREAM_END_EVENT:
        done_ = true;
        out_.kind = Event::kEnd;
        return true;
      case YAML_DOCUMENT_START_EVENT:
        out_.kind = Event::kDocumentStart;
        if (const yaml_version_directive_t* v = e.data.document_start.version_directive) {
          out_.version = true;
          out_.major = v->major;
          out_.minor = v->minor;
        }
        return true;
      case YAML_DOCUMENT_END_EVENT:
        out_.kind = Event::kDocumentEnd;
        return true;
      case YAML_ALIAS_EVENT:
        out_.kind = Event::kAlias;
        out_.value = view(e.data.alias.anchor);
        return true;
      case YAML_SCALAR_EVENT:
        out_.kind = Event::kScalar;
        out_.value = std::string_view(reinterpret_cast<const char*>(e.data.scalar.value),
                                      e.data.scalar.length);
        out_.tag = view(e.data.scalar.tag);
        out_.anchor = view(e.data.scalar.anchor);
        out_.plain = e.data.scalar.style == YAML_PLAIN_SCALAR_STYLE;
        out_.implicit = e.data.scalar.plain_implicit != 0;
        return true;
      case YAML_SEQUENCE_START_EVENT:
        out_.kind = Event::kSequenceStart;
        out_.tag = view(e.data.sequence_start.tag);
        out_.anchor = view(e.data.sequence_start.anchor);
        return true;
      case YAML_MAPPING_START_EVENT:
        out_.kind = Event::kMappingStart;
        out_.tag = view(e.data.mapping_start.tag);
        out_.anchor = view(e.data.mapping_start.anchor);
        return true;
      case YAML_SEQUENCE_END_EVENT:
        out_.kind = Event::kSequenceEnd;
        return true;
      case YAML_MAPPING_END_EVENT:
        out_.kind = Event::kMappingEnd;
        return true;
      default:
        return false;
    }
  }

  std::string_view text_;
  int line_offset_;
  const char* own_problem_ = nullptr;
  Position own_at_;
  bool ready_ = false;
  bool have_event_ = false;
  bool done_ = false;
  bool failed_ = false;
  yaml_parser_t parser_{};
  yaml_event_t event_{};
  Event out_;
};

// Builds the node tree of the first document, as yaml.v2's parser does:
// anchors are registered when their node starts, so a later anchor of the
// same name replaces an earlier one for the aliases that follow it.
Result<Tree> build_tree(std::string_view text, int line_offset) {
  Tree tree;
  EventSource source(text, line_offset);
  std::unordered_map<std::string, std::int32_t> anchors;
  std::vector<std::int32_t> open;
  Position last{1 + line_offset, 1};
  auto add = [&](Node n) -> Result<std::int32_t> {
    auto id = static_cast<std::int32_t>(tree.nodes.size());
    if (open.empty()) {
      tree.root = id;
    } else {
      tree.nodes[static_cast<std::size_t>(open.back())].children.push_back(id);
    }
    tree.nodes.push_back(std::move(n));
    return id;
  };
  for (;;) {
    const auto& e = source.next();
    if (e.kind == Event::kEnd) break;
    last = e.at;
    switch (e.kind) {
      case Event::kDocumentEnd:
        return tree;
      case Event::kDocumentStart:
        // yaml.v2 reads YAML 1.1 only; the C library takes 1.2 as well.
        if (e.version && (e.major != 1 || e.minor != 1)) {
          return std::unexpected(error_at(last, "found incompatible YAML document"));
        }
        break;
      case Event::kScalar:
      case Event::kSequenceStart:
      case Event::kMappingStart: {
        Node n;
        n.at = last;
        n.tag = e.tag;
        if (e.kind == Event::kScalar) {
          n.value = e.value;
          n.implicit = e.implicit;
        } else {
          n.kind = e.kind == Event::kSequenceStart ? Node::kSequence : Node::kMapping;
        }
        auto id = add(std::move(n));
        if (!id) return std::unexpected(id.error());
        if (!e.anchor.empty()) anchors[std::string(e.anchor)] = *id;
        if (e.kind != Event::kScalar) {
          open.push_back(*id);
          tree.depth = std::max(tree.depth, open.size());
          if (open.size() > static_cast<std::size_t>(kMaxDepth)) {
            return std::unexpected(
                error_at(last, fmt::format("exceeded max depth of {}", kMaxDepth)));
          }
        }
        break;
      }
      case Event::kSequenceEnd:
      case Event::kMappingEnd:
        if (!open.empty()) open.pop_back();
        break;
      case Event::kAlias: {
        Node n;
        n.kind = Node::kAlias;
        n.at = last;
        tree.aliases = true;
        n.value = e.value;
        auto it = anchors.find(n.value);
        if (it == anchors.end()) {
          return std::unexpected(
              error_at(last, fmt::format("unknown anchor '{}' referenced", n.value)));
        }
        n.alias = it->second;
        if (auto id = add(std::move(n)); !id) return std::unexpected(id.error());
        break;
      }
      default:
        break;
    }
  }
  if (!source.failed()) return tree;  // the stream ended
  return std::unexpected(source.error());
}

// Go's strconv.FormatFloat(f, 'g', -1, 32) with yaml.v2's names for the
// special values: the text a float mapping key becomes.
std::string float_key(double f) {
  std::string s = internal::format_float32(f);
  if (s == "+Inf") return ".inf";
  if (s == "-Inf") return "-.inf";
  if (s == "NaN") return ".nan";
  return s;
}

// Invalid UTF-8 bytes become U+FFFD, as Go's JSON encoder writes them.
std::string valid_text(std::string s) {
  if (gofmt::valid_utf8(s)) return s;
  std::string out;
  std::string_view rest = s;
  while (!rest.empty()) {
    gofmt::DecodedRune d = gofmt::decode_rune(rest);
    if (d.rune == gofmt::kRuneError && d.size == 1) {
      gofmt::append_rune(out, gofmt::kRuneError);
    } else {
      out.append(rest.substr(0, d.size));
    }
    rest.remove_prefix(d.size);
  }
  return out;
}

// A scalar after yaml.v2's decoding into interface{}: a resolved value, or
// text for strings.
struct Decoded {
  Scalar scalar;
  std::string text;
};

struct Entry {
  Entry() = default;
  // The value is built in place from `v`.
  template <class V>
  Entry(std::string k, V&& v) : key(std::move(k)), value(std::forward<V>(v)) {}
  std::string key;
  json::Value value;
};

// Mappings of up to this many entries out of order sort by insertion.
constexpr std::size_t kInsertionSort = 24;

// Later entries replace earlier ones with the same key text; the object is
// ordered by key bytes, as Go writes a map.
json::Object finish(std::span<Entry> entries) {
  json::Object obj;
  obj.reserve(entries.size());
  // Keys already in strictly rising order need neither the sort nor the
  // check for repeats.
  bool rising = true;
  for (std::size_t i = 1; i < entries.size() && rising; ++i) {
    rising = entries[i - 1].key < entries[i].key;
  }
  if (rising) {
    for (Entry& e : entries) obj.append(std::move(e.key), std::move(e.value));
    return obj;
  }
  std::vector<std::size_t> idx(entries.size());
  for (std::size_t i = 0; i < idx.size(); ++i) idx[i] = i;
  const auto less = [&](std::size_t a, std::size_t b) {
    return std::string_view(entries[a].key) < std::string_view(entries[b].key);
  };
  // The few keys of a manifest's mapping sort by insertion, which takes no
  // buffer; like the stable sort, it keeps repeated keys in their order.
  if (idx.size() <= kInsertionSort) {
    for (std::size_t i = 1; i < idx.size(); ++i) {
      const std::size_t x = idx[i];
      std::size_t j = i;
      for (; j > 0 && less(x, idx[j - 1]); --j) idx[j] = idx[j - 1];
      idx[j] = x;
    }
  } else {
    std::stable_sort(idx.begin(), idx.end(), less);
  }
  for (std::size_t i = 0; i < idx.size(); ++i) {
    if (i + 1 < idx.size() && entries[idx[i]].key == entries[idx[i + 1]].key) continue;
    Entry& e = entries[idx[i]];
    obj.append(std::move(e.key), std::move(e.value));
  }
  return obj;
}

// Walks the tree as yaml.v2's decoder does, counting decodes the same way so
// that the same documents are refused for excessive aliasing.
class Decoder {
 public:
  // Without aliases every scalar is read once, so its text is moved out of
  // `tree` rather than copied; the tree is spent afterwards.
  Decoder(Tree& tree, bool json_text, std::size_t input_size, bool shallow)
      : tree_(tree),
        take_(!tree.aliases),
        shallow_(shallow),
        json_text_(json_text),
        alias_budget_(16 * input_size + (std::size_t{16} << 20)),
        active_(tree.nodes.size(), false) {}

  Result<json::Value> document() {
    if (tree_.root < 0) return json::Value();
    auto v = decode(tree_.root);
    if (v && non_finite_at_) {
      if (const char* which = find_non_finite(*v)) {
        return std::unexpected(
            error_at(*non_finite_at_, fmt::format("json: unsupported value: {}", which)));
      }
    }
    return v;
  }
  // Whether a shallow run stopped because the nesting grew too deep for it.
  bool ran_out_of_depth() const { return out_of_depth_; }

 private:
  Node& node(std::int32_t id) { return tree_.nodes[static_cast<std::size_t>(id)]; }

  // The scalar's text, taken from the tree when no alias can read it again.
  std::string text_of(Node& n) const { return take_ ? std::move(n.value) : n.value; }

  Result<void> count(const Node& n) {
    ++decode_count_;
    if (alias_depth_ > 0) ++alias_count_;
    if (alias_count_ > 100 && decode_count_ > 1000 &&
        static_cast<double>(alias_count_) / static_cast<double>(decode_count_) >
            allowed_alias_ratio()) {
      return std::unexpected(error_at(n.at, "document contains excessive aliasing"));
    }
    return {};
  }

  double allowed_alias_ratio() const {
    constexpr double kLow = 400000, kHigh = 4000000;
    auto c = static_cast<double>(decode_count_);
    if (c <= kLow) return 0.99;
    if (c >= kHigh) return 0.10;
    return 0.99 - 0.89 * ((c - kLow) / (kHigh - kLow));
  }

  Result<void> enter_alias(std::int32_t id) {
    const Node& n = node(id);
    if (active_[static_cast<std::size_t>(id)]) {
      return std::unexpected(
          error_at(n.at, fmt::format("anchor '{}' value contains itself", n.value)));
    }
    active_[static_cast<std::size_t>(id)] = true;
    ++alias_depth_;
    return {};
  }
  void leave_alias(std::int32_t id) {
    active_[static_cast<std::size_t>(id)] = false;
    --alias_depth_;
  }

  Result<void> charge(const Node& n, std::size_t bytes) {
    if (alias_depth_ == 0) return {};
    if (bytes > alias_budget_) {
      return std::unexpected(error_at(n.at, "document contains excessive aliasing"));
    }
    alias_budget_ -= bytes;
    return {};
  }

  Result<Decoded> scalar(Node& n) {
    Decoded d;
    if (n.tag.empty() && !n.implicit) {
      d.text = text_of(n);
      return d;
    }
    std::string_view tag = n.tag;
    bool resolvable = tag.empty() || tag == internal::kStrTag || tag == internal::kBoolTag ||
                      tag == internal::kIntTag || tag == internal::kFloatTag ||
                      tag == internal::kNullTag || tag == internal::kTimestampTag;
    if (!resolvable) {
      if (tag == internal::kBinaryTag) {
        // Go's base64.StdEncoding.DecodeString, which skips line breaks.
        auto bytes = io::base64_decode(n.value, "\r\n");
        if (!bytes)
          return std::unexpected(error_at(n.at, "!!binary value contains invalid base64 data"));
        // Go's JSON encoder writes invalid UTF-8 as \ufffd, which reads back as U+FFFD.
        d.text = json_text_ ? std::move(*bytes) : valid_text(std::move(*bytes));
      } else {
        d.text = text_of(n);
      }
      return d;
    }
    if (tag == internal::kStrTag) {
      d.text = text_of(n);
      return d;
    }
    Scalar s = internal::resolve_plain(n.value, tag.empty() || tag == internal::kTimestampTag);
    if (!tag.empty() && internal::kind_tag(s.kind) != tag) {
      if (tag == internal::kFloatTag && s.kind == ScalarKind::kInt) {
        s = Scalar{.kind = ScalarKind::kFloat, .f = static_cast<double>(s.i)};
      } else {
        return std::unexpected(error_at(
            n.at, fmt::format("cannot decode {} `{}` as a {}",
                              internal::short_tag(internal::kind_tag(s.kind)), n.value,
                              internal::short_tag(tag))));
      }
    }
    d.scalar = s;
    if (s.kind == ScalarKind::kString || s.kind == ScalarKind::kTimestamp) {
      d.scalar.kind = ScalarKind::kString;
      d.text = text_of(n);
    }
    return d;
  }

  Result<json::Value> number(const Node& n, double f) {
    // A later value of the same key may replace it, so only the finished
    // document is checked (as Go's JSON encoder checks what remains).
    if (!std::isfinite(f)) {
      if (!non_finite_at_) non_finite_at_ = n.at;
      return json::Value(f);
    }
    // The JSON text of an integral float below 1e21 is its digits, which
    // read back as an integer when they fit int64.
    if (!json_text_ && f == std::floor(f) && f >= -9223372036854775808.0 &&
        f < 9223372036854775808.0) {
      return json::Value(static_cast<std::int64_t>(f));
    }
    return json::Value(f);
  }

  Result<json::Value> decode(std::int32_t id) {
    Node& n = node(id);
    if (auto c = count(n); !c) return std::unexpected(c.error());
    Nesting nest(*this);
    if (auto c = check_nesting(n); !c) return std::unexpected(c.error());
    switch (n.kind) {
      case Node::kAlias: {
        if (auto a = enter_alias(id); !a) return std::unexpected(a.error());
        auto v = decode(n.alias);
        leave_alias(id);
        return v;
      }
      case Node::kScalar: {
        if (auto c = charge(n, n.value.size() + 8); !c) return std::unexpected(c.error());
        auto d = scalar(n);
        if (!d) return std::unexpected(d.error());
        switch (d->scalar.kind) {
          case ScalarKind::kNull:
            return json::Value();
          case ScalarKind::kBool:
            return json::Value(d->scalar.b);
          case ScalarKind::kInt:
            return json::Value(d->scalar.i);
          case ScalarKind::kUint:
            return json::Value(static_cast<double>(d->scalar.u));
          case ScalarKind::kFloat:
            return number(n, d->scalar.f);
          default:
            return json::Value(std::move(d->text));
        }
      }
      case Node::kSequence: {
        if (auto c = charge(n, 16 * n.children.size() + 8); !c) return std::unexpected(c.error());
        json::Array a;
        a.reserve(n.children.size());
        for (std::int32_t child : n.children) {
          auto v = decode(child);
          if (!v) return v;
          a.push_back(std::move(*v));
        }
        return json::Value(std::move(a));
      }
      case Node::kMapping: {
        std::vector<Entry> entries;
        if (auto r = mapping_into(id, entries); !r) return std::unexpected(r.error());
        return json::Value(finish(entries));
      }
    }
    return json::Value();
  }

  static bool is_merge(const Node& k) {
    return k.kind == Node::kScalar && k.value == "<<" &&
           (k.implicit || k.tag == internal::kMergeTag);
  }

  // yaml.v2's decoder.mapping into a map that may already hold entries.
  Result<void> mapping_into(std::int32_t id, std::vector<Entry>& out) {
    const Node& n = node(id);
    Nesting nest(*this);
    if (auto c = check_nesting(n); !c) return c;
    if (auto c = charge(n, 32 * n.children.size() + 8); !c) return std::unexpected(c.error());
    for (std::size_t i = 0; i + 1 < n.children.size(); i += 2) {
      const Node& k = node(n.children[i]);
      if (is_merge(k)) {
        if (auto m = merge(n.children[i + 1], out); !m) return m;
        continue;
      }
      auto key = key_text(n.children[i], n.children[i + 1]);
      if (!key) return std::unexpected(key.error());
      auto v = decode(n.children[i + 1]);
      if (!v) return std::unexpected(v.error());
      out.push_back(Entry{std::move(*key), std::move(*v)});
    }
    return {};
  }

  // Decodes a merged mapping (directly or through an alias) into `out`.
  Result<void> merge_one(std::int32_t id, std::vector<Entry>& out) {
    const Node& n = node(id);
    if (auto c = count(n); !c) return c;
    if (n.kind == Node::kAlias) {
      if (auto a = enter_alias(id); !a) return a;
      auto r = merge_target(n.alias, out);
      leave_alias(id);
      return r;
    }
    return mapping_into(id, out);
  }
  Result<void> merge_target(std::int32_t id, std::vector<Entry>& out) {
    if (auto c = count(node(id)); !c) return c;
    return mapping_into(id, out);
  }

  Result<void> merge(std::int32_t id, std::vector<Entry>& out) {
    const Node& n = node(id);
    auto want_map = [&] {
      return std::unexpected(
          error_at(n.at, "map merge requires map or sequence of maps as the value"));
    };
    auto is_map = [&](const Node& x) {
      return x.kind == Node::kMapping ||
             (x.kind == Node::kAlias && node(x.alias).kind == Node::kMapping);
    };
    if (n.kind == Node::kSequence) {
      // Earlier maps take precedence, so they are decoded last.
      for (std::size_t i = n.children.size(); i-- > 0;) {
        if (!is_map(node(n.children[i]))) return want_map();
        if (auto r = merge_one(n.children[i], out); !r) return r;
      }
      return {};
    }
    if (!is_map(n)) return want_map();
    return merge_one(id, out);
  }

  // A key decoded and turned into its JSON text as sigs.k8s.io/yaml does.
  // Go's %#v of the value yaml.v2 decodes node `id` to; `top` for a value
  // printed on its own, where Go writes nil as "<nil>".
  std::string go_syntax(std::int32_t id, bool top, int depth = 0) {
    const Node* n = &node(id);
    for (int hops = 0; n->kind == Node::kAlias && hops < 64; ++hops) n = &node(n->alias);
    if (depth > 64 || n->kind == Node::kAlias) return "...";
    if (n->kind == Node::kSequence) {
      std::string out = "[]interface {}{";
      for (std::size_t i = 0; i < n->children.size(); ++i) {
        if (i) out += ", ";
        out += go_syntax(n->children[i], false, depth + 1);
      }
      return out + "}";
    }
    if (n->kind == Node::kMapping) {
      // Go prints a map with its keys sorted; later duplicates win.
      std::vector<std::pair<std::string, std::string>> entries;
      for (std::size_t i = 0; i + 1 < n->children.size(); i += 2) {
        entries.emplace_back(go_syntax(n->children[i], false, depth + 1),
                             go_syntax(n->children[i + 1], false, depth + 1));
      }
      std::stable_sort(entries.begin(), entries.end(),
                       [](const auto& a, const auto& b) { return a.first < b.first; });
      std::string out = "map[interface {}]interface {}{";
      for (std::size_t i = 0; i < entries.size(); ++i) {
        if (i + 1 < entries.size() && entries[i].first == entries[i + 1].first) continue;
        if (out.back() != '{') out += ", ";
        out += entries[i].first + ":" + entries[i].second;
      }
      return out + "}";
    }
    if (!n->implicit && n->tag.empty()) return gofmt::quote(n->value);
    Scalar r = internal::resolve_plain(n->value, true);
    switch (r.kind) {
      case ScalarKind::kNull:
        return top ? "<nil>" : "interface {}(nil)";
      case ScalarKind::kBool:
        return r.b ? "true" : "false";
      case ScalarKind::kInt:
        return std::to_string(r.i);
      case ScalarKind::kUint:
        return fmt::format("0x{:x}", r.u);
      case ScalarKind::kFloat:
        return gofmt::format_float(r.f);
      default:
        return gofmt::quote(n->value);
    }
  }

  Result<std::string> key_text(std::int32_t id, std::int32_t value) {
    std::int32_t target = id;
    std::vector<std::int32_t> entered;
    auto leave_all = [&] {
      for (auto it = entered.rbegin(); it != entered.rend(); ++it) leave_alias(*it);
    };
    if (auto c = count(node(target)); !c) return std::unexpected(c.error());
    while (node(target).kind == Node::kAlias) {
      if (auto a = enter_alias(target); !a) {
        leave_all();
        return std::unexpected(a.error());
      }
      entered.push_back(target);
      target = node(target).alias;
      if (auto c = count(node(target)); !c) {
        leave_all();
        return std::unexpected(c.error());
      }
    }
    Node& k = node(target);
    if (k.kind != Node::kScalar) {
      leave_all();
      // yaml.v2 decodes the key before it finds it unhashable, so a fault
      // inside the key is the one reported.
      std::string text = go_syntax(target, false);
      auto inner = decode(target);
      if (!inner) return std::unexpected(inner.error());
      return std::unexpected(
          error_at(node(id).at, fmt::format("invalid map key: {}", gofmt::excerpt(text))));
    }
    auto charged = charge(k, k.value.size() + 8);
    auto d = charged ? scalar(k) : std::unexpected(charged.error());
    leave_all();
    if (!d) return std::unexpected(d.error());
    const Node& at = node(id);
    switch (d->scalar.kind) {
      case ScalarKind::kNull:
        // sigs.k8s.io/yaml's words, with Go's rendering of a nil type.
        return std::unexpected(error_at(
            at.at, fmt::format("Unsupported map key of type: %!s(<nil>), key: <nil>, value: {}",
                               gofmt::excerpt(go_syntax(value, true)))));
      case ScalarKind::kUint:
        return std::unexpected(error_at(
            at.at, fmt::format("Unsupported map key of type: uint64, key: 0x{:x}, value: {}",
                               d->scalar.u, gofmt::excerpt(go_syntax(value, true)))));
      case ScalarKind::kBool:
        return std::string(d->scalar.b ? "true" : "false");
      case ScalarKind::kInt:
        return std::to_string(d->scalar.i);
      case ScalarKind::kFloat:
        return float_key(d->scalar.f);
      default:
        return std::move(d->text);
    }
  }

  Result<void> check_nesting(const Node& n) {
    if (shallow_ && nesting_ > depth::kShallowDepth) {
      out_of_depth_ = true;
      return std::unexpected(error_at(n.at, "nesting too deep for a shallow run"));
    }
    if (nesting_ > 4 * kMaxDepth) {
      return std::unexpected(error_at(n.at, fmt::format("exceeded max depth of {}", kMaxDepth)));
    }
    return {};
  }

  // The first NaN or infinity in the order Go's encoder writes `v`, as its name.
  static const char* find_non_finite(const json::Value& v) {
    std::vector<const json::Value*> todo{&v};
    while (!todo.empty()) {
      const json::Value* x = todo.back();
      todo.pop_back();
      if (x->is_double() && !std::isfinite(x->as_double())) {
        double f = x->as_double();
        return std::isnan(f) ? "NaN" : (f > 0 ? "+Inf" : "-Inf");
      }
      if (x->is_array()) {
        for (auto it = x->as_array().rbegin(); it != x->as_array().rend(); ++it)
          todo.push_back(&*it);
      } else if (x->is_object()) {
        for (auto it = x->as_object().end(); it != x->as_object().begin();)
          todo.push_back(&(--it)->second);
      }
    }
    return nullptr;
  }

  struct Nesting {
    explicit Nesting(Decoder& d) : d_(d) { ++d_.nesting_; }
    ~Nesting() { --d_.nesting_; }
    Decoder& d_;
  };

  Tree& tree_;
  bool take_;
  bool shallow_;
  bool out_of_depth_ = false;
  int nesting_ = 0;
  std::optional<Position> non_finite_at_;
  bool json_text_;
  std::size_t alias_budget_;
  std::vector<bool> active_;
  std::int64_t decode_count_ = 0;
  std::int64_t alias_count_ = 0;
  int alias_depth_ = 0;
};

// The first document built straight from the parser's events, for the common
// document without anchors, aliases, tags, merge keys or directives: then
// every node is read once, in order, and decodes as Decoder decodes it.
// Nullopt when the document holds any of those, or anything the general path
// reports as an error, so that the general path decides (and words) it.
template <class Source>
std::optional<json::Value> parse_simple_document(Source& source, bool json_text) {
  // The members of every open collection sit on two stacks shared by all of
  // them; a frame knows where its own begin.
  struct Frame {
    bool mapping;
    std::size_t base;
    std::optional<std::string> key;
  };
  std::vector<Frame> open;
  std::vector<json::Value> items;
  std::vector<Entry> entries;
  std::optional<json::Value> root;
  // Builds a finished value from `x` where it belongs: the root, the items
  // of the open sequence, or the entry of the open mapping's pending key.
  const auto place = [&](auto&& x) -> bool {
    if (open.empty()) {
      root.emplace(std::forward<decltype(x)>(x));
      return true;
    }
    Frame& f = open.back();
    if (!f.mapping) {
      items.emplace_back(std::forward<decltype(x)>(x));
      return true;
    }
    if (!f.key) return false;  // a collection as a key
    entries.emplace_back(std::move(*f.key), std::forward<decltype(x)>(x));
    f.key.reset();
    return true;
  };
  for (;;) {
    const auto& e = source.next();
    switch (e.kind) {
      case Event::kEnd:
        if (source.failed() || !open.empty()) return std::nullopt;
        return root ? std::move(root) : json::Value();
      case Event::kDocumentEnd:
        if (open.empty()) return root ? std::move(root) : json::Value();
        return std::nullopt;
      case Event::kDocumentStart:
        if (e.version) return std::nullopt;
        break;
      case Event::kScalar:
      case Event::kSequenceStart:
      case Event::kMappingStart: {
        if (!e.tag.empty() || !e.anchor.empty()) return std::nullopt;
        if (e.kind != Event::kScalar) {
          if (!open.empty() && open.back().mapping && !open.back().key) return std::nullopt;
          if (open.size() >= static_cast<std::size_t>(kMaxDepth)) return std::nullopt;
          const bool mapping = e.kind == Event::kMappingStart;
          open.push_back(Frame{.mapping = mapping,
                               .base = mapping ? entries.size() : items.size(),
                               .key = std::nullopt});
          break;
        }
        internal::Scalar r;
        if (e.plain) r = internal::resolve_plain(e.value, true);
        const bool is_key = !open.empty() && open.back().mapping && !open.back().key;
        if (is_key) {
          switch (r.kind) {
            case ScalarKind::kNull:
            case ScalarKind::kUint:
              return std::nullopt;
            case ScalarKind::kBool:
              open.back().key = r.b ? "true" : "false";
              break;
            case ScalarKind::kInt:
              open.back().key = std::to_string(r.i);
              break;
            case ScalarKind::kFloat:
              open.back().key = float_key(r.f);
              break;
            default:
              if (e.value == "<<" && e.plain) return std::nullopt;
              open.back().key = std::string(e.value);
              break;
          }
          break;
        }
        bool placed;
        switch (r.kind) {
          case ScalarKind::kNull:
            placed = place(nullptr);
            break;
          case ScalarKind::kBool:
            placed = place(r.b);
            break;
          case ScalarKind::kInt:
            placed = place(r.i);
            break;
          case ScalarKind::kUint:
            placed = place(static_cast<double>(r.u));
            break;
          case ScalarKind::kFloat:
            if (!std::isfinite(r.f)) return std::nullopt;
            if (!json_text && r.f == std::floor(r.f) && r.f >= -9223372036854775808.0 &&
                r.f < 9223372036854775808.0) {
              placed = place(static_cast<std::int64_t>(r.f));
            } else {
              placed = place(r.f);
            }
            break;
          default:
            placed = place(e.value);
            break;
        }
        if (!placed) return std::nullopt;
        break;
      }
      case Event::kSequenceEnd:
      case Event::kMappingEnd: {
        if (open.empty()) return std::nullopt;
        Frame f = std::move(open.back());
        open.pop_back();
        if (f.mapping && f.key) return std::nullopt;
        bool placed;
        if (f.mapping) {
          json::Object o = finish(std::span<Entry>(entries).subspan(f.base));
          entries.resize(f.base);
          placed = place(std::move(o));
        } else {
          json::Array a;
          a.reserve(items.size() - f.base);
          for (std::size_t i = f.base; i < items.size(); ++i) a.push_back(std::move(items[i]));
          items.resize(f.base);
          placed = place(std::move(a));
        }
        if (!placed) return std::nullopt;
        break;
      }
      case Event::kAlias:
        return std::nullopt;
    }
  }
}

// yaml.v2 reads YAML 1.1 only, and refuses a %YAML directive of any other
// version where it reads it; the C library takes 1.2 as well.
Result<void> check_version(std::string_view text, int line_offset) {
  int line = 1 + line_offset;
  bool seen = false;
  while (!text.empty() && (text[0] == '%' || text[0] == '#' || text[0] == '\n' || text[0] == ' ')) {
    std::size_t eol = text.find('\n');
    std::string_view l = text.substr(0, eol);
    if (l.starts_with("%YAML") && l.size() > 5 && (l[5] == ' ' || l[5] == '\t')) {
      if (seen) return {};  // a repeated directive is the parser's to refuse
      seen = true;
      std::string_view v = l.substr(5);
      while (!v.empty() && (v[0] == ' ' || v[0] == '\t')) v.remove_prefix(1);
      std::size_t dot = v.find('.');
      std::size_t stop = v.find_first_of(" \t#\r");
      std::string_view major = v.substr(0, dot),
                       minor = v.substr(dot + 1, stop == v.npos ? v.npos : stop - dot - 1);
      auto digits = [](std::string_view d) {
        return !d.empty() && d.size() <= 9 && d.find_first_not_of("0123456789") == d.npos;
      };
      if (dot == v.npos || dot > stop || !digits(major) || !digits(minor)) return {};
      // Other text after the version is the scanner's to refuse first.
      std::string_view rest = stop == v.npos ? std::string_view() : v.substr(stop);
      while (!rest.empty() && (rest[0] == ' ' || rest[0] == '\t' || rest[0] == '\r'))
        rest.remove_prefix(1);
      if (!rest.empty() && rest[0] != '#') return {};
      if (std::stoi(std::string(major)) != 1 || std::stoi(std::string(minor)) != 1) {
        return std::unexpected(error_at(Position{line, 1}, "found incompatible YAML document"));
      }
    } else if (l.starts_with("%") || l.starts_with("---")) {
      if (l.starts_with("---")) return {};
    } else if (!l.empty() && l.find_first_not_of(" \t\r") != l.npos &&
               l[l.find_first_not_of(" \t\r")] != '#') {
      return {};
    }
    if (eol == text.npos) break;
    text.remove_prefix(eol + 1);
    ++line;
  }
  return {};
}

// `block` is the block scanner to try first, reused across the documents of
// a stream; without one the full grammar reads the document.
Result<json::Value> parse_document(std::string_view text, int line_offset, bool json_text,
                                   internal::BlockScanner* block) {
  if (auto c = check_characters(text, line_offset); !c) return std::unexpected(c.error());
  if (auto c = check_version(text, line_offset); !c) return std::unexpected(c.error());
  if (block && block->scan(text)) {
    if (auto v = parse_simple_document(*block, json_text)) return std::move(*v);
  }
  {
    EventSource source(text, line_offset);
    if (auto v = parse_simple_document(source, json_text)) return std::move(*v);
  }
  auto tree = build_tree(text, line_offset);
  if (!tree) return std::unexpected(tree.error());
  // Aliases can nest deeper than the text does, so the decoder's own count
  // of nesting asks for the big stack as well.
  if (tree->depth < static_cast<std::size_t>(depth::kShallowDepth)) {
    Decoder shallow(*tree, json_text, text.size(), true);
    auto v = shallow.document();
    if (v || !shallow.ran_out_of_depth()) return v;
    // The shallow run may have taken scalars out of the tree.
    if (!tree->aliases) {
      tree = build_tree(text, line_offset);
      if (!tree) return std::unexpected(tree.error());
    }
  }
  return depth::on_deep_stack(
      [&] { return Decoder(*tree, json_text, text.size(), false).document(); });
}

// Go's unicode.IsSpace over a rune, as bytes.TrimSpace uses it.
bool is_space(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ': case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

std::string_view trim_space(std::string_view s) {
  while (!s.empty()) {
    gofmt::DecodedRune d = gofmt::decode_rune(s);
    if (!is_space(d.rune) || (d.rune == gofmt::kRuneError && d.size == 1)) break;
    s.remove_prefix(d.size);
  }
  while (!s.empty()) {
    std::size_t start = s.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 &&
           s.size() - start < 4)
      --start;
    gofmt::DecodedRune d = gofmt::decode_rune(s.substr(start));
    if (d.size != s.size() - start || !is_space(d.rune)) break;
    s.remove_suffix(d.size);
  }
  return s;
}

}  // namespace

namespace {

// The block scanner of the calling thread: a thread that reads one document
// after another (a package's workers read thousands) reuses its buffers
// instead of allocating and first touching them again for every document.
// Buffers a huge document made are given back after it.
internal::BlockScanner& thread_scanner() {
  thread_local internal::BlockScanner block;
  return block;
}

template <class Read>
auto with_thread_scanner(Read read) {
  internal::BlockScanner& block = thread_scanner();
  auto v = read(block);
  block.release_large_buffers();
  return v;
}

}  // namespace

Result<json::Value> parse(std::string_view yaml) {
  return with_thread_scanner(
      [&](internal::BlockScanner& block) { return parse_document(yaml, 0, false, &block); });
}

Result<json::Value> internal::parse_full_grammar(std::string_view yaml) {
  return parse_document(yaml, 0, false, nullptr);
}

Result<std::string> to_json(std::string_view yaml) {
  auto v = with_thread_scanner(
      [&](internal::BlockScanner& block) { return parse_document(yaml, 0, true, &block); });
  if (!v) return std::unexpected(v.error());
  return json::encode(*v);
}

Result<std::optional<Document>> StreamReader::next() {
  const char* start = rest_.data();
  std::size_t length = 0;
  int first_line = line_;
  while (!rest_.empty()) {
    std::size_t eol = rest_.find('\n');
    std::size_t n = eol == std::string_view::npos ? rest_.size() : eol + 1;
    std::string_view line = rest_.substr(0, n);
    if (line.starts_with("---")) {
      std::string_view tail = trim_space(line.substr(3));
      if (!tail.empty() && tail[0] != '#') {
        return std::unexpected(Error(
            Code::kInvalidArgument,
            fmt::format("yaml: line {}: invalid Yaml document separator: {}", line_, tail)));
      }
      rest_.remove_prefix(n);
      ++line_;
      if (length > 0) return Document{std::string_view(start, length), first_line};
      start = rest_.data();
      first_line = line_;
      continue;
    }
    length += n;
    rest_.remove_prefix(n);
    if (eol != std::string_view::npos) ++line_;
  }
  if (length > 0) return Document{std::string_view(start, length), first_line};
  return std::optional<Document>();
}

Result<std::vector<json::Value>> parse_stream(std::string_view stream) {
  std::vector<json::Value> out;
  StreamReader reader(stream);
  internal::BlockScanner block;
  while (true) {
    auto doc = reader.next();
    if (!doc) return std::unexpected(doc.error());
    if (!*doc) return out;
    if (trim_space((*doc)->text).empty()) continue;
    auto v = parse_document((*doc)->text, (*doc)->first_line - 1, false, &block);
    if (!v) return std::unexpected(v.error());
    out.push_back(std::move(*v));
  }
}

}  // namespace velmora::yaml
