#include "platform/yaml/reader.h"

#include <libfyaml.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "platform/gofmt/float.h"
#include "platform/gofmt/utf8.h"
#include "platform/json/encode.h"
#include "platform/yaml/internal/big_stack.h"
#include "platform/yaml/internal/resolve.h"

namespace velmora::yaml {
namespace {

using internal::Scalar;
using internal::ScalarKind;

constexpr int kMaxDepth = 10000;

struct Position {
  int line = 1;
  int column = 1;
};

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

// libfyaml's wording for a fault, and yaml.v2's for the same fault.
std::string go_message(std::string_view fy) {
  struct Pair {
    std::string_view fy, go;
  };
  static constexpr Pair kPairs[] = {
      {"invalid nested block mapping on the same line",
       "mapping values are not allowed in this context"},
      {"block sequence entries are not allowed in this context",
       "block sequence entries are not allowed in this context"},
      {"did not find expected key", "did not find expected key"},
      {"did not find expected ',' or ']'", "did not find expected ',' or ']'"},
      {"did not find expected ',' or '}'", "did not find expected ',' or '}'"},
      {"invalid tab character", "found character that cannot start any token"},
      {"found undefined alias", "found undefined alias"},
  };
  for (const Pair& p : kPairs) {
    if (fy.starts_with(p.fy)) return std::string(p.go);
  }
  return std::string(fy);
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

// Owns one libfyaml parser and its diagnostics, and collects the first error.
class EventSource {
 public:
  EventSource(std::string_view text, int line_offset) : line_offset_(line_offset) {
    fy_diag_cfg dcfg;
    fy_diag_cfg_default(&dcfg);
    dcfg.fp = nullptr;
    dcfg.output_fn = [](fy_diag*, void*, const char*, size_t) {};
    dcfg.colorize = false;
    diag_ = fy_diag_create(&dcfg);
    if (diag_) fy_diag_set_collect_errors(diag_, true);
    fy_parse_cfg cfg{};
    cfg.flags = static_cast<fy_parse_cfg_flags>(FYPCF_QUIET | FYPCF_DEFAULT_VERSION_1_1 |
                                                FYPCF_JSON_NONE | FYPCF_DISABLE_DEPTH_LIMIT);
    cfg.diag = diag_;
    parser_ = fy_parser_create(&cfg);
    if (parser_) fy_parser_set_string(parser_, text.data(), text.size());
  }
  ~EventSource() {
    if (event_) fy_parser_event_free(parser_, event_);
    if (parser_) fy_parser_destroy(parser_);
    if (diag_) {
      // Switching collection off releases the collected errors, which the
      // library's own destruction of the diagnostics object leaves behind.
      fy_diag_set_collect_errors(diag_, false);
      fy_diag_unref(diag_);
    }
  }
  EventSource(const EventSource&) = delete;
  EventSource& operator=(const EventSource&) = delete;

  // The next event (valid until the next call), or null at the end or on an error.
  fy_event* next() {
    if (event_) fy_parser_event_free(parser_, event_);
    event_ = parser_ ? fy_parser_parse(parser_) : nullptr;
    return event_;
  }

  // The position of the first warning that begins with `prefix`.
  std::optional<Position> warning(std::string_view prefix) const {
    if (!diag_) return std::nullopt;
    void* it = nullptr;
    while (fy_diag_error* e = fy_diag_errors_iterate(diag_, &it)) {
      if (e->msg && std::string_view(e->msg).starts_with(prefix)) {
        return Position{e->line + line_offset_, e->column};
      }
    }
    return std::nullopt;
  }

  bool failed() const { return !parser_ || fy_parser_get_stream_error(parser_); }

  // The parser's error, positioned; `fallback` when it reported none.
  Error error(Position fallback, int line_offset) const {
    if (diag_) {
      void* it = nullptr;
      while (fy_diag_error* e = fy_diag_errors_iterate(diag_, &it)) {
        if (e->type < FYET_ERROR) continue;
        Position p{e->line > 0 ? e->line : fallback.line, e->column > 0 ? e->column : 1};
        p.line += line_offset;
        return error_at(p, go_message(e->msg ? e->msg : "unknown problem parsing YAML content"));
      }
    }
    return error_at(fallback, parser_ ? "unknown problem parsing YAML content"
                                      : "cannot create the YAML parser");
  }

 private:
  int line_offset_;
  fy_diag* diag_ = nullptr;
  fy_parser* parser_ = nullptr;
  fy_event* event_ = nullptr;
};

std::string token_text(fy_token* t) {
  if (!t) return {};
  size_t len = 0;
  const char* s = fy_token_get_text(t, &len);
  return s ? std::string(s, len) : std::string();
}

// A plain scalar on one line is its own text in the input: no folding, no
// escapes. Taking it from there spares libfyaml formatting a copy of it.
std::string scalar_text(fy_token* t, std::string_view input) {
  if (t && fy_token_scalar_style(t) == FYSS_PLAIN) {
    const fy_mark* start = fy_token_start_mark(t);
    const fy_mark* end = fy_token_end_mark(t);
    if (start && end && start->line == end->line && start->input_pos <= end->input_pos &&
        end->input_pos <= input.size()) {
      return std::string(input.substr(start->input_pos, end->input_pos - start->input_pos));
    }
  }
  return token_text(t);
}

// Where an event's node starts. libfyaml marks an alias after its '*' and a
// quoted scalar after its quote; yaml.v2 points at those characters.
Position mark_of(fy_event* e, std::string_view text, int line_offset) {
  const fy_mark* m = fy_event_start_mark(e);
  if (!m) return Position{1 + line_offset, 1};
  Position p{m->line + 1 + line_offset, m->column + 1};
  if (m->input_pos > 0 && m->input_pos <= text.size() && p.column > 1) {
    char before = text[m->input_pos - 1];
    bool quoted = e->type == FYET_SCALAR && (before == '\'' || before == '"') &&
                  fy_token_scalar_style(fy_event_get_token(e)) != FYSS_PLAIN;
    if ((e->type == FYET_ALIAS && before == '*') || quoted) --p.column;
  }
  return p;
}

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
  while (fy_event* e = source.next()) {
    if (e->type != FYET_STREAM_START && e->type != FYET_STREAM_END) last = mark_of(e, text, line_offset);
    switch (e->type) {
      case FYET_DOCUMENT_END:
        return tree;
      case FYET_DOCUMENT_START: {
        // yaml.v2 reads YAML 1.1 only and knows no directives but %YAML and %TAG.
        fy_document_state* state = e->document_start.document_state;
        if (state && fy_document_state_version_explicit(state)) {
          const fy_version* v = fy_document_state_version(state);
          if (v && (v->major != 1 || v->minor != 1)) {
            return std::unexpected(error_at(last, "found incompatible YAML document"));
          }
        }
        if (auto p = source.warning("Unsupported directive")) {
          return std::unexpected(error_at(*p, "found unknown directive name"));
        }
        break;
      }
      case FYET_SCALAR:
      case FYET_SEQUENCE_START:
      case FYET_MAPPING_START: {
        Node n;
        n.at = last;
        n.tag = token_text(fy_event_get_tag_token(e));
        if (e->type == FYET_SCALAR) {
          fy_token* v = fy_event_get_token(e);
          n.value = scalar_text(v, text);
          n.implicit = (n.tag.empty() && fy_token_scalar_style(v) == FYSS_PLAIN) || n.tag == "!";
        } else {
          n.kind = e->type == FYET_SEQUENCE_START ? Node::kSequence : Node::kMapping;
        }
        std::string anchor = token_text(fy_event_get_anchor_token(e));
        auto id = add(std::move(n));
        if (!id) return std::unexpected(id.error());
        if (!anchor.empty()) anchors[anchor] = *id;
        if (e->type != FYET_SCALAR) {
          open.push_back(*id);
          tree.depth = std::max(tree.depth, open.size());
          if (open.size() > static_cast<std::size_t>(kMaxDepth)) {
            return std::unexpected(
                error_at(last, fmt::format("exceeded max depth of {}", kMaxDepth)));
          }
        }
        break;
      }
      case FYET_SEQUENCE_END:
      case FYET_MAPPING_END:
        if (!open.empty()) open.pop_back();
        break;
      case FYET_ALIAS: {
        Node n;
        n.kind = Node::kAlias;
        n.at = last;
        tree.aliases = true;
        n.value = token_text(fy_event_get_token(e));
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
  return std::unexpected(source.error(last, line_offset));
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

// Go's base64.StdEncoding.DecodeString, which skips line breaks.
std::optional<std::string> decode_base64(std::string_view s) {
  std::string clean;
  for (char c : s) {
    if (c != '\n' && c != '\r') clean.push_back(c);
  }
  if (clean.size() % 4 != 0) return std::nullopt;
  auto val = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < clean.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = clean[i + static_cast<std::size_t>(k)];
      if (c == '=') {
        if (i + 4 != clean.size() || k < 2) return std::nullopt;
        v[k] = 0;
        ++pad;
      } else {
        if (pad > 0) return std::nullopt;
        v[k] = val(c);
        if (v[k] < 0) return std::nullopt;
      }
    }
    std::uint32_t n = (static_cast<std::uint32_t>(v[0]) << 18) |
                      (static_cast<std::uint32_t>(v[1]) << 12) |
                      (static_cast<std::uint32_t>(v[2]) << 6) | static_cast<std::uint32_t>(v[3]);
    out.push_back(static_cast<char>(n >> 16));
    if (pad < 2) out.push_back(static_cast<char>((n >> 8) & 0xFF));
    if (pad < 1) out.push_back(static_cast<char>(n & 0xFF));
  }
  return out;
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
  std::string key;
  json::Value value;
};

// Later entries replace earlier ones with the same key text; the object is
// ordered by key bytes, as Go writes a map.
json::Object finish(std::vector<Entry> entries) {
  std::vector<std::size_t> idx(entries.size());
  for (std::size_t i = 0; i < idx.size(); ++i) idx[i] = i;
  std::stable_sort(idx.begin(), idx.end(),
                   [&](std::size_t a, std::size_t b) { return entries[a].key < entries[b].key; });
  json::Object obj;
  obj.reserve(entries.size());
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
      return std::unexpected(error_at(n.at, fmt::format("anchor '{}' value contains itself", n.value)));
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
        auto bytes = decode_base64(n.value);
        if (!bytes) return std::unexpected(error_at(n.at, "!!binary value contains invalid base64 data"));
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
        return json::Value(finish(std::move(entries)));
      }
    }
    return json::Value();
  }

  static bool is_merge(const Node& k) {
    return k.kind == Node::kScalar && k.value == "<<" && (k.implicit || k.tag == internal::kMergeTag);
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
      auto key = key_text(n.children[i]);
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
      return std::unexpected(error_at(n.at, "map merge requires map or sequence of maps as the value"));
    };
    auto is_map = [&](const Node& x) {
      return x.kind == Node::kMapping || (x.kind == Node::kAlias && node(x.alias).kind == Node::kMapping);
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
  Result<std::string> key_text(std::int32_t id) {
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
      return std::unexpected(error_at(node(id).at, fmt::format("invalid map key: a {}",
                                                               k.kind == Node::kMapping ? "mapping" : "sequence")));
    }
    auto charged = charge(k, k.value.size() + 8);
    auto d = charged ? scalar(k) : std::unexpected(charged.error());
    leave_all();
    if (!d) return std::unexpected(d.error());
    const Node& at = node(id);
    switch (d->scalar.kind) {
      case ScalarKind::kNull:
        return std::unexpected(error_at(at.at, "unsupported map key of type null"));
      case ScalarKind::kUint:
        return std::unexpected(error_at(at.at, "unsupported map key of type uint64"));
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
    if (shallow_ && nesting_ > internal::kShallowDepth) {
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
        for (auto it = x->as_array().rbegin(); it != x->as_array().rend(); ++it) todo.push_back(&*it);
      } else if (x->is_object()) {
        for (auto it = x->as_object().end(); it != x->as_object().begin();) todo.push_back(&(--it)->second);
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
std::optional<json::Value> parse_simple_document(std::string_view text, bool json_text) {
  struct Frame {
    bool mapping;
    json::Array items;
    std::vector<Entry> entries;
    std::optional<std::string> key;
  };
  EventSource source(text, 0);
  std::vector<Frame> open;
  std::optional<json::Value> root;
  // Hands a finished value to the collection it belongs to.
  const auto deliver = [&](json::Value v) -> bool {
    if (open.empty()) {
      root = std::move(v);
      return true;
    }
    Frame& f = open.back();
    if (!f.mapping) {
      f.items.push_back(std::move(v));
    } else {
      if (!f.key) return false;  // a collection as a key
      f.entries.push_back(Entry{std::move(*f.key), std::move(v)});
      f.key.reset();
    }
    return true;
  };
  while (fy_event* e = source.next()) {
    switch (e->type) {
      case FYET_DOCUMENT_END:
        if (open.empty()) return root ? std::move(root) : json::Value();
        return std::nullopt;
      case FYET_DOCUMENT_START: {
        fy_document_state* state = e->document_start.document_state;
        if ((state && fy_document_state_version_explicit(state)) ||
            source.warning("Unsupported directive")) {
          return std::nullopt;
        }
        break;
      }
      case FYET_SCALAR:
      case FYET_SEQUENCE_START:
      case FYET_MAPPING_START: {
        if (fy_event_get_tag_token(e) || fy_event_get_anchor_token(e)) return std::nullopt;
        if (e->type != FYET_SCALAR) {
          if (!open.empty() && open.back().mapping && !open.back().key) return std::nullopt;
          if (open.size() >= static_cast<std::size_t>(kMaxDepth)) return std::nullopt;
          open.push_back(Frame{.mapping = e->type == FYET_MAPPING_START, .items = {},
                               .entries = {}, .key = std::nullopt});
          break;
        }
        fy_token* t = fy_event_get_token(e);
        std::string value = scalar_text(t, text);
        internal::Scalar r;
        if (fy_token_scalar_style(t) == FYSS_PLAIN) r = internal::resolve_plain(value, true);
        const bool is_key = !open.empty() && open.back().mapping && !open.back().key;
        if (is_key) {
          switch (r.kind) {
            case ScalarKind::kNull:
            case ScalarKind::kUint:
              return std::nullopt;
            case ScalarKind::kBool:
              value = r.b ? "true" : "false";
              break;
            case ScalarKind::kInt:
              value = std::to_string(r.i);
              break;
            case ScalarKind::kFloat:
              value = float_key(r.f);
              break;
            default:
              if (value == "<<" && fy_token_scalar_style(t) == FYSS_PLAIN) return std::nullopt;
              break;
          }
          open.back().key = std::move(value);
          break;
        }
        json::Value v;
        switch (r.kind) {
          case ScalarKind::kNull:
            break;
          case ScalarKind::kBool:
            v = json::Value(r.b);
            break;
          case ScalarKind::kInt:
            v = json::Value(r.i);
            break;
          case ScalarKind::kUint:
            v = json::Value(static_cast<double>(r.u));
            break;
          case ScalarKind::kFloat:
            if (!std::isfinite(r.f)) return std::nullopt;
            if (!json_text && r.f == std::floor(r.f) && r.f >= -9223372036854775808.0 &&
                r.f < 9223372036854775808.0) {
              v = json::Value(static_cast<std::int64_t>(r.f));
            } else {
              v = json::Value(r.f);
            }
            break;
          default:
            v = json::Value(std::move(value));
            break;
        }
        if (!deliver(std::move(v))) return std::nullopt;
        break;
      }
      case FYET_SEQUENCE_END:
      case FYET_MAPPING_END: {
        if (open.empty()) return std::nullopt;
        Frame f = std::move(open.back());
        open.pop_back();
        if (f.mapping && f.key) return std::nullopt;
        json::Value v = f.mapping ? json::Value(finish(std::move(f.entries)))
                                  : json::Value(std::move(f.items));
        if (!deliver(std::move(v))) return std::nullopt;
        break;
      }
      case FYET_ALIAS:
        return std::nullopt;
      default:
        break;
    }
  }
  if (source.failed() || !open.empty()) return std::nullopt;
  return root ? std::move(root) : json::Value();
}

Result<json::Value> parse_document(std::string_view text, int line_offset, bool json_text) {
  if (auto c = check_characters(text, line_offset); !c) return std::unexpected(c.error());
  if (auto v = parse_simple_document(text, json_text)) return std::move(*v);
  auto tree = build_tree(text, line_offset);
  if (!tree) return std::unexpected(tree.error());
  // Aliases can nest deeper than the text does, so the decoder's own count
  // of nesting asks for the big stack as well.
  if (tree->depth < static_cast<std::size_t>(internal::kShallowDepth)) {
    Decoder shallow(*tree, json_text, text.size(), true);
    auto v = shallow.document();
    if (v || !shallow.ran_out_of_depth()) return v;
    // The shallow run may have taken scalars out of the tree.
    if (!tree->aliases) {
      tree = build_tree(text, line_offset);
      if (!tree) return std::unexpected(tree.error());
    }
  }
  return internal::on_big_stack(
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
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && s.size() - start < 4) --start;
    gofmt::DecodedRune d = gofmt::decode_rune(s.substr(start));
    if (d.size != s.size() - start || !is_space(d.rune)) break;
    s.remove_suffix(d.size);
  }
  return s;
}

}  // namespace

Result<json::Value> parse(std::string_view yaml) { return parse_document(yaml, 0, false); }

Result<std::string> to_json(std::string_view yaml) {
  auto v = parse_document(yaml, 0, true);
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
  while (true) {
    auto doc = reader.next();
    if (!doc) return std::unexpected(doc.error());
    if (!*doc) return out;
    if (trim_space((*doc)->text).empty()) continue;
    auto v = parse_document((*doc)->text, (*doc)->first_line - 1, false);
    if (!v) return std::unexpected(v.error());
    out.push_back(std::move(*v));
  }
}

}  // namespace velmora::yaml
