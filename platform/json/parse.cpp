/*
 * Parses JSON text in one forward pass, with an explicit stack of open containers in place of
 * recursion. Parser::run() reads a value, hands it to the innermost open container, and closes
 * containers until another value must begin or the text is done. The helpers for strings, numbers,
 * literals and keys share the read position pos_: each starts at its first byte and leaves pos_
 * just past what it consumed. A syntax error ends the pass at once, while a number too large for a
 * double is put aside in pending_ and returned only when the whole text has proved well formed.
 */
#include "platform/json/parse.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <memory>
#include <string>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/depth/depth.h"
#include "platform/gofmt/quote.h"
#include "platform/gofmt/utf8.h"

namespace velmora::json {
namespace {

// Go's maxNestingDepth, the bound of every reader.
constexpr auto kMaxDepth = static_cast<std::size_t>(depth::kMaxDepth);

// Bytes that end a plain run inside a string: the quote, the backslash,
// control characters and the start of any non-ASCII sequence.
constexpr std::array<bool, 256> kStringStop = [] {
  std::array<bool, 256> t{};
  // 0x7f is not a stop byte, so DEL is copied as plain text.
  for (int c = 0; c < 256; ++c) t[c] = c < 0x20 || c == '"' || c == '\\' || c >= 0x80;
  return t;
}();

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Returns -1 for a byte that is no hex digit, which callers must test before shifting the result
// in.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Go's quoteChar: the byte as the rune of the same value, quoted in single
// quotes.
std::string quote_char(unsigned char c) {
  // The two quote characters are handled apart because the escaping differs between quote styles:
  // inside single quotes it is the single quote that needs the backslash, not the double one.
  if (c == '\'') return R"('\'')";
  if (c == '"') return R"('"')";
  std::string rune;
  gofmt::append_rune(rune, c);
  const std::string q = gofmt::quote(rune);
  // Swaps the outer quotes for single ones and keeps the escaped middle, so byte 0x01 gives
  // '\x01'.
  return "'" + q.substr(1, q.size() - 2) + "'";
}

// Whether a literal out of double range is too large (as opposed to too small):
// the decimal exponent of its first significant digit is not negative.
bool overflows(std::string_view lit) {
  // The literal has already passed the checks in parse_number(), so it is not empty and a digit
  // follows any exponent sign; the indexing below relies on that.
  std::size_t i = lit[0] == '-' ? 1 : 0;
  long long lead = 0;  // decimal exponent of the first non-zero digit
  bool found = false;
  std::size_t int_digits = 0;
  std::size_t j = i;
  while (j < lit.size() && is_digit(lit[j])) ++j;
  int_digits = j - i;
  for (std::size_t k = i; k < j && !found; ++k) {
    if (lit[k] != '0') {
      // For 123.4 there are 3 integer digits and the first is not zero, so lead is 2, as in
      // 1.234e2.
      lead = static_cast<long long>(int_digits - 1 - (k - i));
      found = true;
    }
  }
  if (j < lit.size() && lit[j] == '.') {
    std::size_t k = j + 1;
    for (; k < lit.size() && is_digit(lit[k]); ++k) {
      if (!found && lit[k] != '0') {
        // For 0.05 the 5 is two places after the point, so lead is -2.
        lead = -static_cast<long long>(k - j);
        found = true;
      }
    }
    j = k;
  }
  // With no digit other than zero the number is zero, whatever its exponent.
  if (!found) return false;
  long long exp = 0;
  if (j < lit.size() && (lit[j] == 'e' || lit[j] == 'E')) {
    ++j;
    bool neg = false;
    if (lit[j] == '+' || lit[j] == '-') neg = lit[j++] == '-';
    for (; j < lit.size(); ++j) {
      // Stops adding digits once exp reaches 1000000000, so a very long exponent cannot overflow
      // the long long; by then the sum below is decided for any literal of ordinary length.
      if (exp < 1000000000) exp = exp * 10 + (lit[j] - '0');
    }
    if (neg) exp = -exp;
  }
  // 1e400 gives 0 + 400, too large. 1000000000000000000000e-400 gives 21 - 400 = -379, too small
  // despite its long integer part.
  return lead + exp >= 0;
}

// A repeated key keeps its first position and takes its last value, as
// decoding into a Go map does.
void drop_repeated_keys(Object& o) {
  // Objects without a repeat are left untouched and skip building the index.
  if (!repeats_keys(o)) return;
  const std::size_t n = o.size();
  Object kept;
  kept.reserve(n);
  std::unordered_map<std::string, std::size_t> index;
  for (auto& m : o) {
    // The map takes its own copy of the key, so m.first can still be moved into kept below. The
    // stored number is the position the member gets in kept: {"a":1,"b":2,"a":3} finds "a" at 0
    // again and becomes {"a":3,"b":2}.
    auto [it, inserted] = index.try_emplace(m.first, kept.size());
    if (inserted) {
      kept.append(std::move(m.first), std::move(m.second));
    } else {
      (kept.begin() + static_cast<std::ptrdiff_t>(it->second))->second = std::move(m.second);
    }
  }
  o = std::move(kept);
}

// Serves for one run() only: the pass moves pos_ forward and may give pending_ away.
class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  Result<Value> run();

 private:
  // An array or object still open. For an object, key is the name already read whose value comes
  // next; for an array it stays empty.
  struct Frame {
    Value container;
    std::string key;
  };

  // Go's error for byte `i`, or for the blank its scanner feeds at the end.
  std::unexpected<Error> syntax_error(std::size_t i, std::string_view context) const;
  std::unexpected<Error> unexpected_end() const;
  std::unexpected<Error> error_with(std::string message, std::size_t index,
                                    std::int64_t offset) const;

  void skip_space() {
    while (pos_ < text_.size() && is_space(text_[pos_])) ++pos_;
  }
  bool at_end() const { return pos_ >= text_.size(); }

  // Appends to out without clearing it, so callers pass an empty string.
  Result<void> parse_string(std::string& out);
  Result<void> parse_number(Value& out);
  Result<void> parse_literal(Value& out);
  // After '{' or ',' in an object: the key, the colon and the space after it.
  Result<void> parse_key(std::string& key);

  // A view, not a copy: the caller's text must outlive the parser.
  std::string_view text_;
  std::size_t pos_ = 0;
  std::unique_ptr<Error> pending_;  // a number out of range, reported after the syntax check
};

// index locates the bad byte for line and column, while offset is stored as given. The newlines
// are counted from the start of the text, a cost paid only when parsing fails.
std::unexpected<Error> Parser::error_with(std::string message, std::size_t index,
                                          std::int64_t offset) const {
  auto payload = std::make_shared<SyntaxError>();
  payload->offset = offset;
  const std::string_view before = text_.substr(0, index);
  payload->line = 1 + static_cast<int>(std::count(before.begin(), before.end(), '\n'));
  const std::size_t nl = before.rfind('\n');
  payload->column = static_cast<int>(nl == std::string_view::npos ? index + 1 : index - nl);
  return std::unexpected(
      Error(Code::kInvalidArgument, std::move(message)).with_payload(std::move(payload)));
}

std::unexpected<Error> Parser::syntax_error(std::size_t i, std::string_view context) const {
  // At the end of the text a blank stands in for the missing byte and is not counted in the
  // offset: "tru" reports ' ' with offset 3, while a real bad byte at index 3 reports 4.
  const bool end = i >= text_.size();
  const unsigned char c = end ? ' ' : static_cast<unsigned char>(text_[i]);
  std::string message = "invalid character " + quote_char(c) + " ";
  message.append(context);
  return error_with(std::move(message), end ? text_.size() : i,
                    static_cast<std::int64_t>(end ? text_.size() : i + 1));
}

std::unexpected<Error> Parser::unexpected_end() const {
  return error_with("unexpected end of JSON input", text_.size(),
                    static_cast<std::int64_t>(text_.size()));
}

Result<void> Parser::parse_string(std::string& out) {
  ++pos_;  // the opening quote
  const char* data = text_.data();
  const std::size_t size = text_.size();
  for (;;) {
    // Plain bytes are gathered into a run and appended in one go; only a stop byte needs a
    // decision.
    std::size_t run = pos_;
    while (run < size && !kStringStop[static_cast<unsigned char>(data[run])]) ++run;
    out.append(data + pos_, run - pos_);
    pos_ = run;
    if (pos_ >= size) return unexpected_end();
    const auto c = static_cast<unsigned char>(data[pos_]);
    if (c == '"') {
      ++pos_;
      return {};
    }
    if (c == '\\') {
      ++pos_;
      // Text that ends inside an escape is reported as a bad blank, not as an unexpected end.
      if (pos_ >= size) return syntax_error(pos_, "in string escape code");
      switch (data[pos_]) {
        case '"':
          out.push_back('"');
          break;
        case '\\':
          out.push_back('\\');
          break;
        case '/':
          out.push_back('/');
          break;
        case 'b':
          out.push_back('\b');
          break;
        case 'f':
          out.push_back('\f');
          break;
        case 'n':
          out.push_back('\n');
          break;
        case 'r':
          out.push_back('\r');
          break;
        case 't':
          out.push_back('\t');
          break;
        case 'u': {
          ++pos_;
          char32_t r = 0;
          for (int k = 0; k < 4; ++k) {
            // The bounds test comes first, so a cut-off escape counts as a bad digit. pos_ stays
            // on the failing digit, which is the byte the error names.
            const int h = pos_ < size ? hex_value(data[pos_]) : -1;
            if (h < 0) return syntax_error(pos_, "in \\u hexadecimal character escape");
            r = r << 4 | static_cast<char32_t>(h);
            ++pos_;
          }
          if (r >= 0xD800 && r <= 0xDFFF) {
            // A pair only when a well-formed low-surrogate escape follows at once;
            // anything else leaves U+FFFD and is read on its own.
            char32_t low = 0;
            // The length test covers all six bytes of a second escape, so the digit reads below
            // stay inside the text.
            bool pair =
                r < 0xDC00 && pos_ + 6 <= size && data[pos_] == '\\' && data[pos_ + 1] == 'u';
            for (int k = 0; pair && k < 4; ++k) {
              const int h = hex_value(data[pos_ + 2 + k]);
              if (h < 0) pair = false;
              low = low << 4 | static_cast<char32_t>(h < 0 ? 0 : h);
            }
            if (pair && low >= 0xDC00 && low <= 0xDFFF) {
              r = 0x10000 + ((r - 0xD800) << 10) + (low - 0xDC00);
              pos_ += 6;
            } else {
              r = gofmt::kRuneError;
            }
          }
          gofmt::append_rune(out, r);
          // Skips the shared step after the switch, because the four digits are already consumed.
          continue;
        }
        default:
          return syntax_error(pos_, "in string escape code");
      }
      ++pos_;
      continue;
    }
    if (c < 0x20) return syntax_error(pos_, "in string literal");
    const gofmt::DecodedRune d = gofmt::decode_rune(text_.substr(pos_));
    // Only bytes from 0x80 up get this far, and no valid sequence starting there is one byte long,
    // so size 1 means invalid UTF-8. A U+FFFD really present in the text has size 3 and is copied.
    if (d.size == 1) {
      out.append("\xEF\xBF\xBD");  // U+FFFD for each byte of invalid UTF-8
    } else {
      out.append(data + pos_, d.size);
    }
    pos_ += d.size;
  }
}

// Checks the JSON grammar by hand before converting, since from_chars accepts forms JSON forbids,
// such as "1." or "01". The caller has seen a '-' or a digit at pos_.
Result<void> Parser::parse_number(Value& out) {
  const std::size_t start = pos_;
  const std::size_t size = text_.size();
  if (text_[pos_] == '-') {
    ++pos_;
    if (pos_ >= size || !is_digit(text_[pos_])) return syntax_error(pos_, "in numeric literal");
  }
  // A leading zero ends the integer part. In "01" the 1 is left unread, and run() reports it as a
  // character after the value.
  if (text_[pos_] == '0') {
    ++pos_;
  } else {
    while (pos_ < size && is_digit(text_[pos_])) ++pos_;
  }
  bool integer = true;
  if (pos_ < size && text_[pos_] == '.') {
    integer = false;
    ++pos_;
    if (pos_ >= size || !is_digit(text_[pos_])) {
      return syntax_error(pos_, "after decimal point in numeric literal");
    }
    while (pos_ < size && is_digit(text_[pos_])) ++pos_;
  }
  if (pos_ < size && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    integer = false;
    ++pos_;
    if (pos_ < size && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    if (pos_ >= size || !is_digit(text_[pos_])) {
      return syntax_error(pos_, "in exponent of numeric literal");
    }
    while (pos_ < size && is_digit(text_[pos_])) ++pos_;
  }
  const char* first = text_.data() + start;
  const char* last = text_.data() + pos_;
  if (integer) {
    std::int64_t i = 0;
    const auto r = std::from_chars(first, last, i);
    // An integer outside int64 fails here and falls through to be read as a double.
    if (r.ec == std::errc() && r.ptr == last) {
      out = Value(static_cast<long long>(i));
      return {};
    }
  }
  double d = 0;
  const auto r = std::from_chars(first, last, d);
  // from_chars leaves d unchanged when out of range and does not say in which direction, so the
  // value is chosen here.
  if (r.ec == std::errc::result_out_of_range) {
    const std::string_view lit(first, static_cast<std::size_t>(last - first));
    if (overflows(lit)) {
      // The first such number wins; later ones do not replace it.
      if (!pending_) {
        pending_ = std::make_unique<Error>(
            Code::kInvalidArgument,
            "json: cannot unmarshal number " + std::string(lit) + " into Go value of type float64");
      }
      // A placeholder that lets parsing go on to look for syntax errors. It never reaches the
      // caller, because run() returns pending_ in place of the value.
      d = 0;
    } else {
      // Too small for a double: zero, with the sign of the literal kept.
      d = *first == '-' ? -0.0 : 0.0;
    }
  }
  out = Value(d);
  return {};
}

// Picks the word from its first letter, which run() has limited to t, f or n, and sets out before
// checking the rest; on failure the caller drops out.
Result<void> Parser::parse_literal(Value& out) {
  std::string_view word;
  switch (text_[pos_]) {
    case 't':
      word = "true";
      out = Value(true);
      break;
    case 'f':
      word = "false";
      out = Value(false);
      break;
    default:
      word = "null";
      out = Value();
  }
  // Starts at 1 because the first letter has already matched. The error points at the first letter
  // that differs: "trUe" names 'U' at index 2.
  for (std::size_t k = 1; k < word.size(); ++k) {
    const std::size_t i = pos_ + k;
    if (i >= text_.size() || text_[i] != word[k]) {
      std::string context = "in literal ";
      context.append(word);
      context.append(" (expecting '");
      context.push_back(word[k]);
      context.append("')");
      return syntax_error(i, context);
    }
  }
  pos_ += word.size();
  return {};
}

// Ends just past the colon; run() skips the space before the value.
Result<void> Parser::parse_key(std::string& key) {
  skip_space();
  if (at_end()) return unexpected_end();
  // A closing brace is refused here too, which is what makes the trailing comma in {"a":1,} an
  // error.
  if (text_[pos_] != '"') return syntax_error(pos_, "looking for beginning of object key string");
  if (auto r = parse_string(key); !r) return r;
  skip_space();
  if (at_end()) return unexpected_end();
  if (text_[pos_] != ':') return syntax_error(pos_, "after object key");
  ++pos_;
  return {};
}

Result<Value> Parser::run() {
  std::vector<Frame> stack;
  Value current;
  for (;;) {
    // A value begins here.
    skip_space();
    if (at_end()) return unexpected_end();
    const char c = text_[pos_];
    if (c == '{' || c == '[') {
      // Checked before the empty-container shortcut below, so an empty array or object counts as a
      // level too.
      if (stack.size() >= kMaxDepth) return syntax_error(pos_, "exceeded max depth");
      ++pos_;
      skip_space();
      const char close = c == '{' ? '}' : ']';
      // An empty container is complete at once and is never pushed. The closing bracket must be
      // caught here, because at the top of the loop it is not the start of a value; that is also
      // why "[1,]" fails.
      if (!at_end() && text_[pos_] == close) {
        ++pos_;
        current = c == '{' ? Value(Object()) : Value(Array());
      } else {
        stack.push_back(Frame{c == '{' ? Value(Object()) : Value(Array()), {}});
        // The first key is read here and later ones after each comma, so the top of the outer loop
        // always stands before a value.
        if (c == '{') {
          if (auto r = parse_key(stack.back().key); !r)
            return std::unexpected(std::move(r).error());
        }
        continue;
      }
    } else if (c == '"') {
      std::string s;
      if (auto r = parse_string(s); !r) return std::unexpected(std::move(r).error());
      current = Value(std::move(s));
    } else if (c == '-' || is_digit(c)) {
      if (auto r = parse_number(current); !r) return std::unexpected(std::move(r).error());
    } else if (c == 't' || c == 'f' || c == 'n') {
      if (auto r = parse_literal(current); !r) return std::unexpected(std::move(r).error());
    } else {
      return syntax_error(pos_, "looking for beginning of value");
    }

    // A value is complete: add it to its container, closing containers as
    // they end, until another value must begin.
    for (;;) {
      if (stack.empty()) {
        skip_space();
        if (!at_end()) return syntax_error(pos_, "after top-level value");
        // Looked at only after the check for trailing text, so that a syntax error there still
        // comes first.
        if (pending_) return std::unexpected(std::move(*pending_));
        return current;
      }
      Frame& top = stack.back();
      const bool in_array = top.container.is_array();
      if (in_array) {
        top.container.as_array().push_back(std::move(current));
      } else {
        top.container.as_object().append(std::move(top.key), std::move(current));
        // A moved-from string has no defined content, and parse_string() appends to what it finds.
        top.key.clear();
      }
      skip_space();
      if (at_end()) return unexpected_end();
      const char n = text_[pos_];
      if (n == ',') {
        ++pos_;
        if (!in_array) {
          if (auto r = parse_key(top.key); !r) return std::unexpected(std::move(r).error());
        }
        // Back to the outer loop, which must now find a value.
        break;
      }
      if (n == (in_array ? ']' : '}')) {
        ++pos_;
        // Done once, when the object closes, so repeats cost no lookup for each member added.
        if (!in_array) drop_repeated_keys(top.container.as_object());
        // Taken out before pop_back() destroys the frame that top refers to. The closed container
        // is now the finished value, and the next turn adds it to its own parent.
        current = std::move(top.container);
        stack.pop_back();
        continue;
      }
      return syntax_error(pos_, in_array ? "after array element" : "after object key:value pair");
    }
  }
}

}  // namespace

Result<Value> parse(std::string_view text) { return Parser(text).run(); }

}  // namespace velmora::json
