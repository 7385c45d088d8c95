/*
 * Turns a Value tree into JSON text by appending to one output string. The encoder dispatches on
 * the kind of each value and recurses through arrays and objects, passing the depth along for
 * indentation and for the spaced form. Strings and keys share one escaping routine, which copies
 * safe runs whole. An error from a nested value stops the walk, and the public entry point then
 * cuts the output back to its former length.
 */
#include "platform/json/encode.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <vector>

#include "platform/depth/depth.h"
#include "platform/gofmt/float.h"
#include "platform/gofmt/utf8.h"

namespace velmora::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// ASCII bytes that need no escape: Go's safeSet, and htmlSafeSet without '<',
// '>' and '&'.
constexpr std::array<bool, 128> kSafe = [] {
  std::array<bool, 128> t{};
  // Control characters stay false, while 0x7F counts as safe and is written as it is.
  for (int c = 0x20; c < 128; ++c) t[c] = c != '"' && c != '\\';
  return t;
}();
constexpr std::array<bool, 128> kHtmlSafe = [] {
  std::array<bool, 128> t = kSafe;
  t['<'] = t['>'] = t['&'] = false;
  return t;
}();

// The levels of the value an encoder is in.
struct Levels {};

class Encoder {
 public:
  Encoder(std::string& out, const EncodeOptions& options) : out_(out), options_(options) {}

  Result<void> value(const Value& v, int depth);

 private:
  // Call only when `indent` is set, as it is dereferenced here. `depth` is the level of the line
  // about to start.
  void newline(int depth) {
    out_.push_back('\n');
    out_.append(options_.prefix);
    if (options_.indent->empty()) return;
    for (int i = 0; i < depth; ++i) out_.append(*options_.indent);
  }
  Result<void> number(double d);
  Result<void> object(const Object& o, int depth);
  Result<void> array(const Array& a, int depth);

  std::string& out_;
  const EncodeOptions& options_;
};

Result<void> Encoder::number(double d) {
  if (std::isnan(d) || std::isinf(d)) {
    return fail(Code::kInvalidArgument, "json: unsupported value: " + gofmt::format_float(d));
  }
  const double abs = std::fabs(d);
  // Zero is kept out of the exponent form explicitly, since it would otherwise fall below 1e-6.
  const bool exponent = abs != 0 && (abs < 1e-6 || abs >= 1e21);
  const std::size_t start = out_.size();
  gofmt::append_float(out_, d, exponent ? 'e' : 'f', -1);
  if (exponent) {
    // Go's clean-up of "e-07" to "e-7".
    const std::size_t n = out_.size();
    // For "1e-07" the last four characters are "e-07": the 7 moves over the 0 and the last
    // character goes, giving "1e-7". "1e-10" has no 0 there and is left alone.
    if (n - start >= 4 && out_[n - 4] == 'e' && out_[n - 3] == '-' && out_[n - 2] == '0') {
      out_[n - 2] = out_[n - 1];
      out_.pop_back();
    }
  }
  return {};
}

Result<void> Encoder::object(const Object& o, int depth) {
  if (o.empty()) {
    out_.append("{}");
    return {};
  }
  // Pointers are sorted rather than members, so the object itself stays untouched and nothing is
  // copied.
  std::vector<const Object::Member*> members;
  members.reserve(o.size());
  for (const auto& m : o) members.push_back(&m);
  if (options_.sort_keys) {
    // Stable, so members with equal keys keep their relative order.
    std::stable_sort(
        members.begin(), members.end(),
        [](const Object::Member* a, const Object::Member* b) { return a->first < b->first; });
  }
  const bool indented = options_.indent.has_value();
  // Nested values are encoded at depth 1 or more, which keeps them compact.
  const bool spaced = options_.spaced && !indented && depth == 0;
  out_.push_back('{');
  bool first = true;
  for (const Object::Member* m : members) {
    if (!first) {
      out_.push_back(',');
      if (spaced) out_.push_back(' ');
    }
    first = false;
    if (indented) newline(depth + 1);
    append_string(out_, m->first, options_.escape_html);
    out_.push_back(':');
    if (indented || spaced) out_.push_back(' ');
    if (auto r = value(m->second, depth + 1); !r) return r;
  }
  // The closing brace lines up with the line that opened the object, one level less than its
  // members.
  if (indented) newline(depth);
  out_.push_back('}');
  return {};
}

Result<void> Encoder::array(const Array& a, int depth) {
  if (a.empty()) {
    out_.append("[]");
    return {};
  }
  const bool indented = options_.indent.has_value();
  out_.push_back('[');
  bool first = true;
  for (const Value& e : a) {
    if (!first) out_.push_back(',');
    first = false;
    if (indented) newline(depth + 1);
    if (auto r = value(e, depth + 1); !r) return r;
  }
  if (indented) newline(depth);
  out_.push_back(']');
  return {};
}

Result<void> Encoder::value(const Value& v, int depth) {
  switch (v.kind()) {
    case Kind::kNull:
      out_.append("null");
      return {};
    case Kind::kBool:
      out_.append(v.as_bool() ? "true" : "false");
      return {};
    case Kind::kInt: {
      // Room for any 64-bit integer, whose longest text is 20 characters, so the conversion cannot
      // run out of space.
      char buf[24];
      const auto r = std::to_chars(buf, buf + sizeof buf, v.as_int());
      out_.append(buf, r.ptr);
      return {};
    }
    case Kind::kDouble:
      return number(v.as_double());
    case Kind::kString:
      append_string(out_, v.as_string(), options_.escape_html);
      return {};
    // A value may nest deeper than any text does (a YAML alias repeats a
    // whole list inside itself); each level of it takes a deep stack's room.
    case Kind::kArray:
      return depth::deepen<Levels>([&] { return array(v.as_array(), depth); });
    case Kind::kObject:
      return depth::deepen<Levels>([&] { return object(v.as_object(), depth); });
  }
  return {};
}

}  // namespace

void append_string(std::string& out, std::string_view s, bool escape_html) {
  const std::array<bool, 128>& safe = escape_html ? kHtmlSafe : kSafe;
  out.reserve(out.size() + s.size() + 2);
  out.push_back('"');
  // Bytes from `start` up to `i` are scanned but not yet copied. Each escape first flushes that
  // run and then moves `start` past the escaped input; forgetting either step would lose or repeat
  // text.
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (safe[b]) {
        ++i;
        continue;
      }
      out.append(s.data() + start, i - start);
      out.push_back('\\');
      switch (b) {
        case '\\':
        case '"':
          out.push_back(static_cast<char>(b));
          break;
        case '\n':
          out.push_back('n');
          break;
        case '\r':
          out.push_back('r');
          break;
        case '\t':
          out.push_back('t');
          break;
        default:
          out.append("u00");
          out.push_back(kHex[b >> 4]);
          out.push_back(kHex[b & 0xF]);
      }
      start = ++i;
      continue;
    }
    const gofmt::DecodedRune d = gofmt::decode_rune(s.substr(i));
    // Valid runes here take at least two bytes, so a size of 1 marks an invalid byte. Only that
    // byte is skipped, and two bad bytes in a row give two replacements.
    if (d.size == 1) {
      out.append(s.data() + start, i - start);
      out.append("\\ufffd");
      start = ++i;
      continue;
    }
    if (d.rune == 0x2028 || d.rune == 0x2029) {
      out.append(s.data() + start, i - start);
      out.append("\\u202");
      // The two code points differ only in the last hex digit, so 0x2028 adds '8' and 0x2029 adds
      // '9'.
      out.push_back(kHex[d.rune & 0xF]);
      i += d.size;
      start = i;
      continue;
    }
    // Other valid runes stay in the pending run and are copied unescaped.
    i += d.size;
  }
  out.append(s.data() + start, s.size() - start);
  out.push_back('"');
}

Result<void> encode_to(std::string& out, const Value& v, const EncodeOptions& options) {
  // Remembered so that a failure deep in the tree, such as a NaN in the last element, removes the
  // partial text but keeps what the caller had.
  const std::size_t size = out.size();
  Encoder e(out, options);
  if (auto r = e.value(v, 0); !r) {
    out.resize(size);
    return r;
  }
  return {};
}

Result<std::string> encode(const Value& v, const EncodeOptions& options) {
  std::string out;
  if (auto r = encode_to(out, v, options); !r) return std::unexpected(std::move(r).error());
  return out;
}

}  // namespace velmora::json
