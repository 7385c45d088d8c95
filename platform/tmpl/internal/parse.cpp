/*
 * Turns template source into a map of named syntax trees in two passes. Lexer first cuts the whole
 * input into tokens, switching between plain text and the inside of an action; Parser then walks
 * that list by recursive descent and files trees by name in a map it shares with its caller. The
 * token list ends with an end-of-input token or an error token, so a lexing error surfaces only
 * when the parser reaches it. Parser failures are thrown as Failure, and parse() turns them into a
 * failed Result. node_string writes nodes back as template source, which the error messages use.
 */
#include "platform/tmpl/internal/parse.h"

#include <cerrno>
#include <cstdlib>
#include <optional>

#include "platform/gofmt/quote.h"
#include "platform/gofmt/utf8.h"
#include "platform/tmpl/internal/stack.h"

namespace velmora::tmpl::internal {
namespace {

// Nesting beyond this (parenthesised pipelines and control structures
// together) is refused, so that neither parsing nor execution can exhaust the
// stack.
constexpr int kMaxDepth = 1000;

// The order matters: token_string treats everything after kKeyword as a keyword and prints it in
// angle brackets. kKeyword itself is only a divider and is never emitted, so new keywords go after
// it and other tokens before it.
enum class Item {
  kError, kBool, kChar, kCharConstant, kComplex, kAssign, kDeclare, kEOF, kField, kIdentifier,
  kLeftDelim, kLeftParen, kNumber, kPipe, kRawString, kRightDelim, kRightParen, kSpace, kString,
  kText, kVariable,
  kKeyword,  // keywords follow
  kBlock, kBreak, kContinue, kDot, kDefine, kElse, kEnd, kIf, kNil, kRange, kTemplate, kWith,
};

// val holds the source text exactly as written, quotes and escapes included; for kError it holds
// the message instead. pos is a byte offset, and line is the line on which the token starts.
struct Token {
  Item type;
  int pos;
  std::string val;
  int line;
};

bool is_space(char32_t r) { return r == ' ' || r == '\t' || r == '\r' || r == '\n'; }
// Beyond ASCII, runes outside the Latin-1 symbols and the general
// punctuation, currency, symbol and arrow blocks are taken as letters: the
// language allows Unicode letters in names, and we carry no letter tables.
bool is_alnum(char32_t r) {
  if (r == '_' || (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z') || (r >= '0' && r <= '9'))
    return true;
  // The refused values include the replacement rune and the lexer's end-of-input marker
  // 0xFFFFFFFF, so loops that read while is_alnum holds stop at the end of the input.
  if (r < 0xC0 || r == 0xD7 || r == 0xF7 || (r >= 0x2000 && r < 0x2C00) ||
      (r >= 0x3000 && r < 0x3040) || r == gofmt::kRuneError || r == 0xFFFFFFFF)
    return false;
  return r <= gofmt::kMaxRune;
}

// "%#U": U+0029 ')'.
std::string sharp_u(char32_t r) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "U+%04X", static_cast<unsigned>(r));
  std::string s = buf;
  if (gofmt::is_print(r)) {
    s += " '";
    gofmt::append_rune(s, r);
    s += "'";
  }
  return s;
}

// Works on the span from start_ to pos_: the lexing methods move pos_ forward, then emit() turns
// the span into a token or ignore() drops it. Each state method returns true to go on and false to
// stop, and it stops only after pushing kEOF or kError. The input is viewed, not copied, so it
// must outlive run(); the tokens own their text.
class Lexer {
 public:
  Lexer(std::string_view input, std::string_view left, std::string_view right, bool break_ok,
        bool continue_ok)
      : in_(input), left_(left), right_(right), break_ok_(break_ok), continue_ok_(continue_ok) {}

  // Alternates between the two states according to state_text_, which the state methods set before
  // they return. The tokens are moved out at the end, so a Lexer serves for one run.
  std::vector<Token> run() {
    bool text = true;
    while (true) {
      bool ok = text ? lex_text() : lex_inside();
      if (!ok) break;
      text = state_text_;
    }
    return std::move(items_);
  }

 private:
  static constexpr char32_t kEof = 0xFFFFFFFF;

  // Width 0 at the end of input makes a following backup() a no-op, so peek() works there without
  // moving the position.
  char32_t next() {
    if (pos_ >= in_.size()) {
      width_ = 0;
      return kEof;
    }
    auto d = gofmt::decode_rune(in_.substr(pos_));
    width_ = d.size;
    pos_ += d.size;
    if (d.rune == '\n') ++line_;
    return d.rune;
  }
  // Undoes the latest next(), and that step only, because width_ remembers a single rune. The line
  // count is put back as well when the rune was a newline.
  void backup() {
    pos_ -= width_;
    if (width_ == 1 && in_[pos_] == '\n') --line_;
  }
  char32_t peek() {
    char32_t r = next();
    backup();
    return r;
  }
  void emit(Item t) {
    items_.push_back({t, static_cast<int>(start_), std::string(in_.substr(start_, pos_ - start_)),
                      start_line_});
    start_ = pos_;
    start_line_ = line_;
  }
  // Counts the newlines in the dropped span from start_ and then resets line_ to match, so the
  // next token starts with the right line however pos_ got there.
  void ignore() {
    for (std::size_t i = start_; i < pos_; ++i) {
      if (in_[i] == '\n') ++start_line_;
    }
    line_ = start_line_;
    start_ = pos_;
  }
  // Records the message as a final token rather than throwing, so the tokens before it are still
  // parsed and an earlier parse error wins. Returning false lets a state method write "return
  // errorf(...)" to stop the run.
  bool errorf(std::string msg) {
    items_.push_back({Item::kError, static_cast<int>(start_), std::move(msg), start_line_});
    return false;
  }
  // Moves by bytes and not runes, yet keeps line_ right, since a newline byte never occurs inside
  // a longer UTF-8 sequence. It leaves width_ alone, so backup() must not follow it directly.
  void advance(std::size_t n) {
    for (std::size_t i = 0; i < n && pos_ < in_.size(); ++i, ++pos_) {
      if (in_[pos_] == '\n') ++line_;
    }
  }
  bool accept(std::string_view valid) {
    char32_t r = next();
    if (r != kEof && r < 0x80 && valid.find(static_cast<char>(r)) != std::string_view::npos)
      return true;
    backup();
    return false;
  }
  void accept_run(std::string_view valid) {
    while (accept(valid)) {
    }
  }
  std::string_view rest() const { return in_.substr(pos_); }
  // The marker needs white space after the minus sign. Thus "{{- 3}}" trims and yields 3, while
  // "{{-3}}" is an action holding the number -3.
  static bool has_left_trim(std::string_view s) {
    return s.size() >= 2 && s[0] == '-' && is_space(static_cast<unsigned char>(s[1]));
  }
  static bool has_right_trim(std::string_view s) {
    return s.size() >= 2 && is_space(static_cast<unsigned char>(s[0])) && s[1] == '-';
  }
  // Whether the input is at the right delimiter, and whether with a trim marker.
  std::pair<bool, bool> at_right_delim() const {
    std::string_view r = rest();
    if (r.starts_with(right_)) return {true, false};
    if (has_right_trim(r) && r.substr(2).starts_with(right_)) return {true, true};
    return {false, false};
  }
  static std::size_t left_trim_length(std::string_view s) {
    std::size_t n = 0;
    while (n < s.size() && is_space(static_cast<unsigned char>(s[n]))) ++n;
    return n;
  }
  // Counts the white space at the end of s. It serves the left marker, which trims the end of the
  // text before an action, while left_trim_length serves the right marker and the text after it.
  static std::size_t right_trim_length(std::string_view s) {
    std::size_t n = 0;
    while (n < s.size() && is_space(static_cast<unsigned char>(s[s.size() - 1 - n]))) ++n;
    return n;
  }
  // Tells whether a word, field or variable may end here. The right delimiter is tested separately
  // because it is configurable and may begin with a character that is not in the list. Since this
  // peeks, it also overwrites width_.
  bool at_terminator() {
    char32_t r = peek();
    if (is_space(r)) return true;
    switch (r) {
      case kEof: case '.': case ',': case '|': case ':': case ')': case '(':
        return true;
    }
    return rest().starts_with(right_);
  }

  // Emits the text before the next left delimiter, or the rest of the input followed by kEOF. In
  // "a  {{- b}}" the delimiter is at offset 3 and trim is 2, so "a" is emitted and the two spaces
  // are skipped. Text that is empty after trimming gives no token.
  bool lex_text() {
    std::size_t x = rest().find(left_);
    if (x != std::string_view::npos) {
      std::size_t delim_at = pos_ + x;
      std::size_t trim = 0;
      if (has_left_trim(in_.substr(delim_at + left_.size()))) {
        // The search for trailing space starts at start_, so trimming never reaches back into an
        // earlier token.
        trim = right_trim_length(in_.substr(start_, delim_at - start_));
      }
      advance(delim_at - trim - pos_);
      if (pos_ > start_) emit(Item::kText);
      advance(trim);
      ignore();
      return lex_left_delim();
    }
    advance(in_.size() - pos_);
    if (pos_ > start_) emit(Item::kText);
    emit(Item::kEOF);
    return false;
  }

  // Comments are recognised here, before a kLeftDelim is emitted, so the parser sees no trace of
  // them. For a real action the trim marker is dropped after the delimiter token, which keeps the
  // token text to the delimiter alone.
  bool lex_left_delim() {
    advance(left_.size());
    bool trim = has_left_trim(rest());
    std::size_t after = trim ? 2 : 0;
    if (rest().substr(after).starts_with("/*")) {
      advance(after);
      ignore();
      return lex_comment();
    }
    emit(Item::kLeftDelim);
    advance(after);
    ignore();
    paren_depth_ = 0;
    state_text_ = false;
    return true;
  }

  bool lex_comment() {
    advance(2);
    std::size_t x = rest().find("*/");
    if (x == std::string_view::npos) return errorf("unclosed comment");
    advance(x + 2);
    auto [delim, trim] = at_right_delim();
    if (!delim) return errorf("comment ends before closing delimiter");
    if (trim) advance(2);
    advance(right_.size());
    if (trim) advance(left_trim_length(rest()));
    ignore();
    state_text_ = true;
    return true;
  }

  // The trim marker is dropped before the delimiter is emitted and the following white space after
  // it, so neither ends up in a token. The line count stays right because both go through
  // ignore().
  bool lex_right_delim() {
    bool trim = has_right_trim(rest());
    if (trim) {
      advance(2);
      ignore();
    }
    advance(right_.size());
    emit(Item::kRightDelim);
    if (trim) {
      advance(left_trim_length(rest()));
      ignore();
    }
    state_text_ = true;
    return true;
  }

  // Lexes one token inside an action. The right delimiter is tested before any single character,
  // as its own characters could otherwise be taken for tokens; inside open parentheses it is an
  // error.
  bool lex_inside() {
    auto [delim, trim] = at_right_delim();
    if (delim) {
      if (paren_depth_ == 0) return lex_right_delim();
      return errorf("unclosed left paren");
    }
    char32_t r = next();
    if (r == kEof) return errorf("unclosed action");
    if (is_space(r)) {
      backup();
      return lex_space();
    }
    switch (r) {
      case '=':
        emit(Item::kAssign);
        return true;
      case ':':
        if (next() != '=') return errorf("expected :=");
        emit(Item::kDeclare);
        return true;
      case '|':
        emit(Item::kPipe);
        return true;
      case '"':
        return lex_quote('"', Item::kString, "unterminated quoted string");
      case '`':
        return lex_raw_quote();
      case '$':
        return lex_variable();
      case '\'':
        return lex_quote('\'', Item::kCharConstant, "unterminated character constant");
      case '(':
        emit(Item::kLeftParen);
        ++paren_depth_;
        return true;
      case ')':
        emit(Item::kRightParen);
        --paren_depth_;
        if (paren_depth_ < 0) return errorf("unexpected right paren " + sharp_u(r));
        return true;
    }
    if (r == '.') {
      // A dot followed by a digit falls through to the number case, so ".5" is a number while ".x"
      // is a field.
      if (pos_ < in_.size() && (in_[pos_] < '0' || in_[pos_] > '9')) {
        return lex_field_or_variable(Item::kField);
      }
    }
    if (r == '.' || r == '+' || r == '-' || (r >= '0' && r <= '9')) {
      backup();
      return lex_number();
    }
    if (is_alnum(r)) {
      backup();
      return lex_identifier();
    }
    if (r < 0x80 && gofmt::is_print(r)) {
      emit(Item::kChar);
      return true;
    }
    return errorf("unrecognized character in action: " + sharp_u(r));
  }

  // A run of spaces becomes one kSpace token, which the parser needs to tell separate operands
  // from joined ones. The last space may belong to a right trim marker, as in "x  -}}": backup()
  // returns it, the earlier spaces are emitted, and the next lex_inside() finds the marker. With a
  // single space there is nothing to emit, so the delimiter is lexed directly.
  bool lex_space() {
    int spaces = 0;
    while (is_space(peek())) {
      next();
      ++spaces;
    }
    if (has_right_trim(in_.substr(pos_ - 1)) && in_.substr(pos_ - 1 + 2).starts_with(right_)) {
      // The last peek() saw the minus sign, one byte wide, so width_ is 1 and this steps back over
      // exactly one space.
      backup();
      if (spaces == 1) return lex_right_delim();
    }
    emit(Item::kSpace);
    return true;
  }

  bool lex_identifier() {
    while (true) {
      char32_t r = next();
      if (is_alnum(r)) continue;
      backup();
      std::string_view word = in_.substr(start_, pos_ - start_);
      if (!at_terminator()) return errorf("bad character " + sharp_u(r));
      static const std::map<std::string_view, Item> kKeys = {
          {".", Item::kDot}, {"block", Item::kBlock}, {"break", Item::kBreak},
          {"continue", Item::kContinue}, {"define", Item::kDefine}, {"else", Item::kElse},
          {"end", Item::kEnd}, {"if", Item::kIf}, {"range", Item::kRange}, {"nil", Item::kNil},
          {"template", Item::kTemplate}, {"with", Item::kWith}};
      auto k = kKeys.find(word);
      if (k != kKeys.end()) {
        // When the caller has a function named break or continue, the word is emitted as a plain
        // identifier and so still calls that function.
        if ((k->second == Item::kBreak && !break_ok_) ||
            (k->second == Item::kContinue && !continue_ok_)) {
          emit(Item::kIdentifier);
        } else {
          emit(k->second);
        }
      } else if (word == "true" || word == "false") {
        emit(Item::kBool);
      } else {
        emit(Item::kIdentifier);
      }
      return true;
    }
  }

  bool lex_variable() {
    if (at_terminator()) {
      emit(Item::kVariable);
      return true;
    }
    return lex_field_or_variable(Item::kVariable);
  }

  // Reads one name and stops at the next dot, since a dot is a terminator. So "$x.a.b" gives three
  // tokens, "$x", ".a" and ".b", which operand() joins again. A lone dot becomes kDot.
  bool lex_field_or_variable(Item t) {
    if (at_terminator()) {
      emit(t == Item::kVariable ? Item::kVariable : Item::kDot);
      return true;
    }
    char32_t r;
    while (true) {
      r = next();
      if (!is_alnum(r)) {
        backup();
        break;
      }
    }
    if (!at_terminator()) return errorf("bad character " + sharp_u(r));
    emit(t);
    return true;
  }

  // Finds only where the literal ends. Any rune after a backslash is skipped, so an escaped quote
  // does not close it, and whether the escape is valid is left to unquote_char(). A newline is
  // refused, even after a backslash.
  bool lex_quote(char32_t quote, Item t, const char* unterminated) {
    while (true) {
      char32_t r = next();
      if (r == '\\') {
        r = next();
        if (r != kEof && r != '\n') continue;
        return errorf(unterminated);
      }
      if (r == kEof || r == '\n') return errorf(unterminated);
      if (r == quote) break;
    }
    emit(t);
    return true;
  }

  bool lex_raw_quote() {
    while (true) {
      char32_t r = next();
      if (r == kEof) return errorf("unterminated raw quoted string");
      if (r == '`') break;
    }
    emit(Item::kRawString);
    return true;
  }

  // Accepts the shape of a number without insisting on digits: a lone "+" passes here and is
  // turned down later by number(). The size tests pick the digit set in use: 11 characters means
  // decimal, which may have an "e" exponent, and 23 means hexadecimal, which may have a "p"
  // exponent.
  bool scan_number() {
    accept("+-");
    std::string_view digits = "0123456789_";
    if (accept("0")) {
      if (accept("xX")) {
        digits = "0123456789abcdefABCDEF_";
      } else if (accept("oO")) {
        digits = "01234567_";
      } else if (accept("bB")) {
        digits = "01_";
      }
    }
    accept_run(digits);
    if (accept(".")) accept_run(digits);
    if (digits.size() == 11 && accept("eE")) {
      accept("+-");
      accept_run("0123456789_");
    }
    if (digits.size() == 23 && accept("pP")) {
      accept("+-");
      accept_run("0123456789_");
    }
    accept("i");
    // A letter or digit right after the number spoils it. It is consumed first so that the message
    // quotes it, as in "3x".
    if (is_alnum(peek())) {
      next();
      return false;
    }
    return true;
  }

  bool lex_number() {
    if (!scan_number()) {
      return errorf("bad number syntax: " + gofmt::quote(in_.substr(start_, pos_ - start_)));
    }
    char32_t sign = peek();
    if (sign == '+' || sign == '-') {
      // A second signed number directly behind the first is allowed only as an imaginary part:
      // "1+2i" passes, "1+2" is refused.
      if (!scan_number() || in_[pos_ - 1] != 'i') {
        return errorf("bad number syntax: " + gofmt::quote(in_.substr(start_, pos_ - start_)));
      }
      emit(Item::kComplex);
    } else {
      emit(Item::kNumber);
    }
    return true;
  }

  std::string_view in_;
  std::string_view left_, right_;
  bool break_ok_, continue_ok_;
  // Byte offsets: pos_ is the read position, start_ the beginning of the current token, and width_
  // the size of the last rune read by next().
  std::size_t pos_ = 0, start_ = 0, width_ = 0;
  int line_ = 1, start_line_ = 1;
  int paren_depth_ = 0;
  bool state_text_ = true;
  std::vector<Token> items_;
};

// Go's strconv.UnquoteChar: one character of a quoted literal.
bool unquote_char(std::string_view& s, char quote, std::string& out) {
  if (s.empty()) return false;
  unsigned char c = static_cast<unsigned char>(s[0]);
  if (c == static_cast<unsigned char>(quote) && (quote == '\'' || quote == '"')) return false;
  if (c >= 0x80) {
    auto d = gofmt::decode_rune(s);
    gofmt::append_rune(out, d.rune);
    s.remove_prefix(d.size);
    return true;
  }
  if (c != '\\') {
    out.push_back(static_cast<char>(c));
    s.remove_prefix(1);
    return true;
  }
  if (s.size() <= 1) return false;
  char e = s[1];
  s.remove_prefix(2);
  auto hexval = [](char h) -> int {
    if (h >= '0' && h <= '9') return h - '0';
    if (h >= 'a' && h <= 'f') return h - 'a' + 10;
    if (h >= 'A' && h <= 'F') return h - 'A' + 10;
    return -1;
  };
  switch (e) {
    case 'a': out.push_back('\a'); return true;
    case 'b': out.push_back('\b'); return true;
    case 'f': out.push_back('\f'); return true;
    case 'n': out.push_back('\n'); return true;
    case 'r': out.push_back('\r'); return true;
    case 't': out.push_back('\t'); return true;
    case 'v': out.push_back('\v'); return true;
    case '\\': out.push_back('\\'); return true;
    case 'x': case 'u': case 'U': {
      std::size_t n = e == 'x' ? 2 : e == 'u' ? 4 : 8;
      if (s.size() < n) return false;
      std::uint32_t v = 0;
      for (std::size_t i = 0; i < n; ++i) {
        int h = hexval(s[i]);
        if (h < 0) return false;
        v = v << 4 | static_cast<std::uint32_t>(h);
      }
      s.remove_prefix(n);
      if (e == 'x') {
        out.push_back(static_cast<char>(v));
        return true;
      }
      if (v > gofmt::kMaxRune || (v >= 0xD800 && v < 0xE000)) return false;
      gofmt::append_rune(out, v);
      return true;
    }
    case '0': case '1': case '2': case '3': case '4': case '5': case '6': case '7': {
      if (s.size() < 2) return false;
      std::uint32_t v = static_cast<std::uint32_t>(e - '0');
      for (int i = 0; i < 2; ++i) {
        if (s[i] < '0' || s[i] > '7') return false;
        v = v * 8 + static_cast<std::uint32_t>(s[i] - '0');
      }
      // Three octal digits can exceed a byte: "\377" is 255 and passes, "\400" is 256 and fails.
      if (v > 255) return false;
      s.remove_prefix(2);
      out.push_back(static_cast<char>(v));
      return true;
    }
    case '\'': case '"':
      // A quote may be escaped only within its own kind of literal, so \' is an error inside
      // double quotes.
      if (e != quote) return false;
      out.push_back(e);
      return true;
  }
  return false;
}

// Go's strconv.Unquote for "..." and `...` literals.
std::optional<std::string> unquote(std::string_view s) {
  // Keeps a lone quote character from counting as both the opening and the closing one.
  if (s.size() < 2) return std::nullopt;
  std::string out;
  if (s[0] == '`') {
    if (s.back() != '`') return std::nullopt;
    // Raw strings know no escapes; only carriage returns are dropped, so a template with CRLF line
    // ends gives the same value as one with LF.
    for (char c : s.substr(1, s.size() - 2)) {
      if (c != '\r') out.push_back(c);
    }
    return out;
  }
  if (s[0] != '"' || s.back() != '"') return std::nullopt;
  s = s.substr(1, s.size() - 2);
  while (!s.empty()) {
    if (s[0] == '\n' || !unquote_char(s, '"', out)) return std::nullopt;
  }
  return out;
}

// Checks that every underscore stands between digits, where a base prefix counts as a digit:
// "1_000" and "0x_1" pass, "1__0", "_1" and "1_" fail. saw holds the class of the previous
// character: '^' for the start, '0' for a digit, '_' for an underscore and '!' for anything else.
bool underscore_ok(std::string_view s) {
  char saw = '^';
  std::size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  auto lower = [](char c) { return static_cast<char>(c | 0x20); };
  if (s.size() >= 2 && s[0] == '0' &&
      (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    if ((s[i] >= '0' && s[i] <= '9') || (hex && lower(s[i]) >= 'a' && lower(s[i]) <= 'f')) {
      saw = '0';
      continue;
    }
    if (s[i] == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// strconv.ParseUint(s, 0, 64); with `sign` the ParseInt variant's magnitude.
std::optional<std::uint64_t> parse_uint0(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::string_view orig = s;
  int base = 10;
  if (s[0] == '0') {
    // The prefix needs at least one more character. A bare "0x" falls to the octal branch, where
    // 'x' is no valid digit, and so fails.
    if (s.size() >= 3 && (s[1] | 0x20) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && (s[1] | 0x20) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && (s[1] | 0x20) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
      if (s.empty()) return 0;
    }
  }
  bool underscores = false;
  std::uint64_t v = 0;
  bool any = false;
  for (char c : s) {
    int d;
    if (c == '_') {
      underscores = true;
      continue;
    }
    if (c >= '0' && c <= '9') d = c - '0';
    else if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') d = (c | 0x20) - 'a' + 10;
    else return std::nullopt;
    if (d >= base) return std::nullopt;
    // Tests for overflow before multiplying. In base 10, v = 1844674407370955161 may still take
    // the digit 5, which gives exactly UINT64_MAX, but not 6.
    if (v > (UINT64_MAX - static_cast<unsigned>(d)) / static_cast<unsigned>(base))
      return std::nullopt;
    v = v * static_cast<unsigned>(base) + static_cast<unsigned>(d);
    any = true;
  }
  // In base 8 the leading zero was stripped, so having no digits left is not proof of bad input;
  // in the other bases it is. What remains, such as "0_", fails the underscore check below.
  if (!any && base != 8) return std::nullopt;
  if (underscores && !underscore_ok(orig)) return std::nullopt;
  return v;
}

// The sign is taken off here because parse_uint0() refuses one. A negative value may have a
// magnitude one larger than INT64_MAX, and 0 - *u is done in unsigned arithmetic, so the smallest
// int64 is formed without signed overflow.
std::optional<std::int64_t> parse_int0(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  auto u = parse_uint0(s);
  if (!u) return std::nullopt;
  if (!neg && *u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
  if (neg && *u > static_cast<std::uint64_t>(INT64_MAX) + 1) return std::nullopt;
  return neg ? static_cast<std::int64_t>(0 - *u) : static_cast<std::int64_t>(*u);
}

// strconv.ParseFloat(s, 64), without the infinity and NaN words (the lexer
// never hands those over as numbers). Out of range is a failure, as in Go.
std::optional<double> parse_float(std::string_view s) {
  std::string t;
  bool underscores = false;
  for (char c : s) {
    if (c == '_') underscores = true;
    else t.push_back(c);
  }
  if (underscores && !underscore_ok(s)) return std::nullopt;
  std::string_view body = t;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) body.remove_prefix(1);
  bool hex = body.size() >= 2 && body[0] == '0' && (body[1] | 0x20) == 'x';
  // strtod would read a hexadecimal number without an exponent, but the template syntax demands
  // one, so "0x1.8" fails and "0x1.8p0" gives 1.5.
  if (hex && body.find_first_of("pP") == std::string_view::npos) return std::nullopt;
  if (body.empty() || body.find_first_of("iI") != std::string_view::npos) return std::nullopt;
  if (!hex && body.find_first_of("pPxX") != std::string_view::npos) return std::nullopt;
  if (body.size() >= 2 && body[0] == '0' && ((body[1] | 0x20) == 'o' || (body[1] | 0x20) == 'b'))
    return std::nullopt;
  errno = 0;
  char* end = nullptr;
  double f = std::strtod(t.c_str(), &end);
  // strtod stops at the first character it cannot use, so the whole text must have been consumed.
  if (end != t.c_str() + t.size()) return std::nullopt;
  // ERANGE is also set for results too small to represent; the test on f refuses only overflow and
  // lets those tiny values or zero through.
  if (errno == ERANGE && (f > 1 || f < -1)) return std::nullopt;
  return f;
}

// Each method consumes the tokens of its own construct and returns an owned node. The token vector
// never changes after construction, so Token references stay valid while the index moves. Errors
// are thrown, which means counters and saved state need no restoring on a failed path; a Parser
// must not be used again after one.
class Parser {
 public:
  Parser(const ParseInput& in, std::vector<Token> items,
         std::map<std::string, std::unique_ptr<Tree>>& set)
      : in_(in), items_(std::move(items)), set_(set) {}

  struct Failure {
    std::string msg;
  };

  // Parses the top level. A define is recognised only here, by looking past the left delimiter and
  // rewinding if something else follows; nested deeper, the word is an unexpected token. The main
  // body is added last, so when it is blank it does not displace a definition of the same name.
  void parse_top() {
    vars_ = {"$"};
    auto root = new_node(NodeType::kList, peek().pos, peek().line);
    while (peek().type != Item::kEOF) {
      if (peek().type == Item::kLeftDelim) {
        std::size_t delim = idx_;
        next();
        if (next_non_space().type == Item::kDefine) {
          parse_definition();
          continue;
        }
        idx_ = delim;
      }
      auto n = text_or_action();
      if (n->type == NodeType::kEnd || n->type == NodeType::kElse) {
        errorf("unexpected " + node_string(*n));
      }
      root->nodes.push_back(std::move(n));
    }
    add(std::string(in_.name), std::move(root));
  }

 private:
  // Reports the line of the furthest token looked at, not the current one, so backing up before an
  // error does not move the reported line backwards.
  [[noreturn]] void errorf(const std::string& msg) {
    throw Failure{"template: " + std::string(in_.name) + ":" +
                  std::to_string(items_[furthest_].line) + ": " + msg};
  }

  const Token& next() {
    const Token& t = items_[idx_];
    if (idx_ > furthest_) furthest_ = idx_;
    // The index never leaves the vector. Reading the last token again returns that same token, and
    // at_end_ records that the index did not move, so the matching backup() clears the flag
    // instead of stepping back one too far.
    if (idx_ + 1 < items_.size()) ++idx_;
    else idx_ = items_.size() - 1, at_end_ = true;
    return t;
  }
  const Token& peek() {
    if (idx_ > furthest_) furthest_ = idx_;
    return items_[idx_];
  }
  void backup() {
    if (at_end_) at_end_ = false;
    else --idx_;
  }
  const Token& next_non_space() {
    while (peek().type == Item::kSpace) next();
    return next();
  }
  const Token& peek_non_space() {
    while (peek().type == Item::kSpace) next();
    return peek();
  }

  static std::string token_string(const Token& t) {
    if (t.type == Item::kEOF) return "EOF";
    if (t.type == Item::kError) return t.val;
    if (t.type > Item::kKeyword) return "<" + t.val + ">";
    if (gofmt::decode_rune(t.val).size > 0) {
      // %.10q: the first ten runes, quoted.
      std::size_t off = 0;
      int n = 0;
      while (off < t.val.size() && n < 10) {
        off += gofmt::decode_rune(std::string_view(t.val).substr(off)).size;
        ++n;
      }
      // Reached with text left over only when the token is longer than ten runes; the dots then
      // show that it was cut.
      if (off < t.val.size()) return gofmt::quote(std::string_view(t.val).substr(0, off)) + "...";
    }
    return gofmt::quote(t.val);
  }

  // An error token carries its own message, and context is ignored for it. If the action began on
  // another line, that line is added: "unclosed action" becomes "unclosed action started at t:1",
  // the repeated words " in action" being cut, while other messages get the full phrase.
  [[noreturn]] void unexpected(const Token& t, const std::string& context) {
    if (t.type == Item::kError) {
      std::string extra;
      if (action_line_ != 0 && action_line_ != t.line) {
        extra = " in action started at " + std::string(in_.name) + ":" +
                std::to_string(action_line_);
        if (t.val.ends_with(" action")) extra = extra.substr(std::string(" in action").size());
      }
      errorf(t.val + extra);
    }
    errorf("unexpected " + token_string(t) + " in " + context);
  }

  const Token& expect(Item want, const std::string& context) {
    const Token& t = next_non_space();
    if (t.type != want) unexpected(t, context);
    return t;
  }

  std::unique_ptr<Node> new_node(NodeType type, int pos, int line) {
    auto n = std::make_unique<Node>();
    n->type = type;
    n->pos = pos;
    n->line = line;
    return n;
  }

  // Must be paired with --depth_ on the normal way out. Each "else if" goes through control()
  // again, so a long chain counts towards the limit just as nested blocks do.
  void enter() {
    if (++depth_ > kMaxDepth || stack_exhausted(floor_)) errorf("max expression depth exceeded");
  }

  // A name may be defined again as long as one of the two bodies is blank. A blank existing tree
  // is replaced; a blank new one is dropped in favour of what is there. Two bodies with content
  // are an error.
  void add(std::string name, std::unique_ptr<Node> root) {
    auto it = set_.find(name);
    if (it == set_.end() || is_empty_tree(*it->second->root)) {
      auto t = std::make_unique<Tree>();
      t->name = name;
      t->parse_name = std::string(in_.name);
      t->text = in_.text;
      t->root = std::move(root);
      set_[name] = std::move(t);
      return;
    }
    if (!is_empty_tree(*root))
      errorf("template: multiple definition of template " + gofmt::quote(name));
  }

  std::string template_name(const Token& t, const std::string& context) {
    if (t.type != Item::kString && t.type != Item::kRawString) unexpected(t, context);
    auto s = unquote(t.val);
    if (!s) errorf("invalid syntax");
    return *s;
  }

  // Parses a nested template body with its own variables ({{define}} and {{block}}).
  std::unique_ptr<Node> nested_body(const std::string& context) {
    auto saved_vars = std::move(vars_);
    int saved_range = range_depth_;
    vars_ = {"$"};
    range_depth_ = 0;
    auto [list, end] = item_list();
    if (end->type != NodeType::kEnd) errorf("unexpected " + node_string(*end) + " in " + context);
    vars_ = std::move(saved_vars);
    range_depth_ = saved_range;
    // list is a structured binding, which a plain return would try to copy, and a unique_ptr
    // cannot be copied.
    return std::move(list);
  }

  void parse_definition() {
    const std::string context = "define clause";
    const Token& t = next_non_space();
    if (t.type != Item::kString && t.type != Item::kRawString) unexpected(t, context);
    std::string name = template_name(t, context);
    expect(Item::kRightDelim, context);
    enter();
    auto body = nested_body(context);
    --depth_;
    add(name, std::move(body));
  }

  // Collects nodes up to the end or else that closes the list and returns that closing node
  // separately, so each caller decides which of the two it accepts. Running out of input first is
  // an error.
  std::pair<std::unique_ptr<Node>, std::unique_ptr<Node>> item_list() {
    auto list = new_node(NodeType::kList, peek_non_space().pos, peek_non_space().line);
    while (peek_non_space().type != Item::kEOF) {
      auto n = text_or_action();
      if (n->type == NodeType::kEnd || n->type == NodeType::kElse) {
        return {std::move(list), std::move(n)};
      }
      list->nodes.push_back(std::move(n));
    }
    errorf("unexpected EOF");
  }

  std::unique_ptr<Node> text_or_action() {
    const Token& t = next_non_space();
    switch (t.type) {
      case Item::kText: {
        auto n = new_node(NodeType::kText, t.pos, t.line);
        n->text = t.val;
        return n;
      }
      case Item::kLeftDelim: {
        // The line is saved because actions nest: after an inner action the outer one is current
        // again for error messages.
        int saved = action_line_;
        action_line_ = t.line;
        auto n = action();
        action_line_ = saved;
        return n;
      }
      default:
        unexpected(t, "input");
    }
  }

  std::unique_ptr<Node> action() {
    const Token& t = next_non_space();
    switch (t.type) {
      case Item::kBlock: return block_control();
      case Item::kBreak: return break_control(t, NodeType::kBreak, "break");
      case Item::kContinue: return break_control(t, NodeType::kContinue, "continue");
      case Item::kElse: return else_control();
      case Item::kEnd: {
        const Token& e = expect(Item::kRightDelim, "end");
        return new_node(NodeType::kEnd, e.pos, e.line);
      }
      case Item::kIf: return control(NodeType::kIf, true, "if");
      case Item::kRange: return control(NodeType::kRange, false, "range");
      case Item::kTemplate: return template_control();
      case Item::kWith: return control(NodeType::kWith, false, "with");
      default: break;
    }
    // Not a keyword, so the token is given back and the whole action is read as a pipeline.
    backup();
    const Token& p = peek();
    auto n = new_node(NodeType::kAction, p.pos, p.line);
    n->pipe = pipeline("command", Item::kRightDelim);
    return n;
  }

  std::unique_ptr<Node> break_control(const Token& t, NodeType type, const std::string& word) {
    Token kw = t;
    const Token& n = next_non_space();
    if (n.type != Item::kRightDelim) unexpected(n, "{{" + word + "}}");
    if (range_depth_ == 0) errorf("{{" + word + "}} outside {{range}}");
    return new_node(type, kw.pos, kw.line);
  }

  // Leaves a following "if" unread, so control() can see it and continue the chain. Where no chain
  // is allowed, as after with or range, the leftover "if" then fails as an unexpected token.
  std::unique_ptr<Node> else_control() {
    const Token& p = peek_non_space();
    if (p.type == Item::kIf) return new_node(NodeType::kElse, p.pos, p.line);
    const Token& t = expect(Item::kRightDelim, "else");
    return new_node(NodeType::kElse, t.pos, t.line);
  }

  // Parses if, range and with, from the pipeline to the matching end. Variables declared in the
  // pipeline or the bodies stay visible through the else part and are dropped at the end by
  // shrinking vars_ to its earlier size.
  std::unique_ptr<Node> control(NodeType type, bool allow_else_if, const std::string& context) {
    enter();
    std::size_t saved_vars = vars_.size();
    auto n = new_node(type, 0, 0);
    n->pipe = pipeline(context, Item::kRightDelim);
    n->pos = n->pipe->pos;
    n->line = n->pipe->line;
    if (type == NodeType::kRange) ++range_depth_;
    auto [list, next_node] = item_list();
    // Lowered before the else part is read, so a break there belongs to an enclosing range, or is
    // refused if there is none.
    if (type == NodeType::kRange) --range_depth_;
    n->list = std::move(list);
    if (next_node->type == NodeType::kElse) {
      if (allow_else_if && peek().type == Item::kIf) {
        next();
        auto else_list = new_node(NodeType::kList, next_node->pos, next_node->line);
        // For "{{if a}}1{{else if b}}2{{end}}" the inner call consumes the single end, so this
        // level must not expect one of its own. The result is an else list with one nested if
        // node.
        else_list->nodes.push_back(control(NodeType::kIf, true, "if"));
        n->else_list = std::move(else_list);
      } else {
        auto [else_list, end] = item_list();
        if (end->type != NodeType::kEnd) errorf("expected end; found " + node_string(*end));
        n->else_list = std::move(else_list);
      }
    }
    vars_.resize(saved_vars);
    --depth_;
    return n;
  }

  std::unique_ptr<Node> template_control() {
    const std::string context = "template clause";
    Token t = next_non_space();
    std::string name = template_name(t, context);
    auto n = new_node(NodeType::kTemplate, t.pos, t.line);
    n->text = name;
    if (next_non_space().type != Item::kRightDelim) {
      backup();
      n->pipe = pipeline(context, Item::kRightDelim);
    }
    return n;
  }

  // A block is a definition and a call in one: the body is filed under the name, and the returned
  // node is an ordinary template call. Unlike in a template action, the pipeline is required here.
  std::unique_ptr<Node> block_control() {
    const std::string context = "block clause";
    Token t = next_non_space();
    std::string name = template_name(t, context);
    auto n = new_node(NodeType::kTemplate, t.pos, t.line);
    n->text = name;
    n->pipe = pipeline(context, Item::kRightDelim);
    enter();
    auto body = nested_body(context);
    --depth_;
    add(name, std::move(body));
    return n;
  }

  // Reads optional declarations, then commands until the token given as end. flag is true for "="
  // and false for ":=". Names are added to vars_ before the commands are parsed; control() or
  // nested_body() later takes them out of scope.
  std::unique_ptr<Node> pipeline(const std::string& context, Item end) {
    const Token& first = peek_non_space();
    auto pipe = new_node(NodeType::kPipe, first.pos, first.line);
    while (true) {  // declarations
      const Token& v = peek_non_space();
      if (v.type != Item::kVariable) break;
      Token var = v;
      std::size_t at_var = idx_;
      next();
      const Token& after = peek();
      Item after_type = after.type;
      const Token& nx = peek_non_space();
      if (nx.type == Item::kAssign || nx.type == Item::kDeclare) {
        pipe->flag = nx.type == Item::kAssign;
        next_non_space();
        auto d = new_node(NodeType::kVariable, var.pos, var.line);
        d->ident = {var.val};
        d->text = var.val;
        pipe->decl.push_back(std::move(d));
        vars_.push_back(var.val);
      } else if (nx.type == Item::kChar && nx.val == ",") {
        next_non_space();
        auto d = new_node(NodeType::kVariable, var.pos, var.line);
        d->ident = {var.val};
        d->text = var.val;
        pipe->decl.push_back(std::move(d));
        vars_.push_back(var.val);
        // Only range may name two variables. In "range $i, $v := ." the first pass stores $i and
        // loops, and the second stores $v and meets ":="; a comma after $v is one declaration too
        // many.
        if (context == "range" && pipe->decl.size() < 2) {
          Item k = peek_non_space().type;
          if (k == Item::kVariable || k == Item::kRightDelim || k == Item::kRightParen) continue;
          errorf("range can only initialize variables");
        }
        errorf("too many declarations in " + context);
      } else {
        (void)after_type;
        // The variable was an operand after all. Rewinding to it also restores any space behind
        // it, which keeps "$x .y" (two operands) apart from "$x.y" (one).
        idx_ = at_var;
        at_end_ = false;
      }
      break;
    }
    while (true) {
      const Token& t = next_non_space();
      if (t.type == end) {
        check_pipeline(*pipe, context);
        return pipe;
      }
      switch (t.type) {
        case Item::kBool: case Item::kCharConstant: case Item::kComplex: case Item::kDot:
        case Item::kField: case Item::kIdentifier: case Item::kNumber: case Item::kNil:
        case Item::kRawString: case Item::kString: case Item::kVariable: case Item::kLeftParen:
          backup();
          pipe->nodes.push_back(command());
          break;
        default:
          unexpected(t, context);
      }
    }
  }

  // Stages after the first receive the previous result, so they cannot start with a constant, dot
  // or nil: "1 | 2" fails with stage 2, as messages count from one. Taking nodes[0] relies on
  // command() refusing empty commands.
  void check_pipeline(const Node& pipe, const std::string& context) {
    if (pipe.nodes.empty()) errorf("missing value for " + context);
    for (std::size_t i = 1; i < pipe.nodes.size(); ++i) {
      switch (pipe.nodes[i]->nodes[0]->type) {
        case NodeType::kBool: case NodeType::kDot: case NodeType::kNil: case NodeType::kNumber:
        case NodeType::kString:
          errorf("non executable command in pipeline stage " + std::to_string(i + 1));
        default:
          break;
      }
    }
  }

  // Operands must be separated by spaces, so the token after each is read with next(), which does
  // not skip them. A closing delimiter or parenthesis is given back for pipeline() to match
  // against its end, while a pipe is consumed here.
  std::unique_ptr<Node> command() {
    const Token& first = peek_non_space();
    auto cmd = new_node(NodeType::kCommand, first.pos, first.line);
    while (true) {
      peek_non_space();
      if (auto op = operand()) cmd->nodes.push_back(std::move(op));
      const Token& t = next();
      if (t.type == Item::kSpace) continue;
      if (t.type == Item::kRightDelim || t.type == Item::kRightParen) {
        backup();
      } else if (t.type != Item::kPipe) {
        unexpected(t, "operand");
      }
      break;
    }
    if (cmd->nodes.empty()) errorf("empty command");
    return cmd;
  }

  // Joins fields that follow a term without a space. On a field or variable they extend its own
  // name list, so ".a.b" becomes one field node with a and b. On a call or a parenthesised
  // pipeline they form a chain node, with the base held in pipe. Constants, nil and dot take no
  // fields.
  std::unique_ptr<Node> operand() {
    auto node = term();
    if (!node) return nullptr;
    if (peek().type == Item::kField) {
      auto chain = new_node(NodeType::kChain, peek().pos, peek().line);
      std::vector<std::string> fields;
      while (peek().type == Item::kField) fields.push_back(next().val.substr(1));
      switch (node->type) {
        case NodeType::kField:
        case NodeType::kVariable: {
          for (auto& f : fields) node->ident.push_back(f);
          node->pos = chain->pos;
          return node;
        }
        case NodeType::kBool: case NodeType::kString: case NodeType::kNumber:
        case NodeType::kNil: case NodeType::kDot:
          errorf("unexpected . after term " + gofmt::quote(node_string(*node)));
        default:
          chain->ident = std::move(fields);
          chain->pipe = std::move(node);
          return chain;
      }
    }
    return node;
  }

  // Returns null, with the token given back, when no operand starts here; command() relies on this
  // to handle trailing spaces and delimiters itself.
  std::unique_ptr<Node> term() {
    const Token& t = next_non_space();
    switch (t.type) {
      case Item::kIdentifier: {
        // Function names are checked while parsing, so an unknown one fails even in a branch that
        // would never run.
        if (!in_.funcs->contains(t.val)) errorf("function " + gofmt::quote(t.val) + " not defined");
        auto n = new_node(NodeType::kIdentifier, t.pos, t.line);
        n->text = t.val;
        return n;
      }
      case Item::kDot:
        return new_node(NodeType::kDot, t.pos, t.line);
      case Item::kNil:
        return new_node(NodeType::kNil, t.pos, t.line);
      case Item::kVariable: {
        auto n = new_node(NodeType::kVariable, t.pos, t.line);
        split(t.val, n->ident);
        bool known = false;
        for (const auto& v : vars_) known = known || v == n->ident[0];
        if (!known) errorf("undefined variable " + gofmt::quote(n->ident[0]));
        return n;
      }
      case Item::kField: {
        auto n = new_node(NodeType::kField, t.pos, t.line);
        split(t.val.substr(1), n->ident);
        return n;
      }
      case Item::kBool: {
        auto n = new_node(NodeType::kBool, t.pos, t.line);
        n->flag = t.val == "true";
        return n;
      }
      case Item::kCharConstant: case Item::kComplex: case Item::kNumber:
        return number(t);
      case Item::kLeftParen: {
        enter();
        auto p = pipeline("parenthesized pipeline", Item::kRightParen);
        --depth_;
        return p;
      }
      case Item::kString: case Item::kRawString: {
        auto s = unquote(t.val);
        if (!s) errorf("invalid syntax");
        auto n = new_node(NodeType::kString, t.pos, t.line);
        // text keeps the literal as written, for printing, and ident[0] holds the decoded value.
        n->text = t.val;
        n->ident = {*s};
        return n;
      }
      default:
        backup();
        return nullptr;
    }
  }

  static void split(std::string_view s, std::vector<std::string>& out) {
    std::size_t start = 0;
    while (true) {
      std::size_t dot = s.find('.', start);
      out.emplace_back(s.substr(start, dot == std::string_view::npos ? dot : dot - start));
      if (dot == std::string_view::npos) break;
      start = dot + 1;
    }
  }

  // Fills in every numeric form that can hold the constant exactly, so one literal may be signed,
  // unsigned and floating at once. Integers larger than 2^53 are the exception: their double form
  // may be rounded.
  std::unique_ptr<Node> number(const Token& t) {
    auto n = new_node(NodeType::kNumber, t.pos, t.line);
    n->text = t.val;
    Number& num = n->num;
    const std::string& text = t.val;
    if (t.type == Item::kCharConstant) {
      std::string_view body = std::string_view(text).substr(1);
      std::string r;
      if (body.empty() || !unquote_char(body, '\'', r)) errorf("invalid syntax");
      // After one character is consumed only the closing quote may remain: 'ab' leaves "b'" and is
      // refused.
      if (body != "'") errorf("malformed character constant: " + text);
      auto d = gofmt::decode_rune(r);
      // A byte escape such as '\xff' yields one byte that is not valid UTF-8 by itself, so it is
      // taken by its numeric value, here 255, instead of being decoded.
      char32_t rune = r.size() == 1 ? static_cast<unsigned char>(r[0]) : d.rune;
      num.is_int = num.is_uint = num.is_float = true;
      num.i = rune;
      num.u = rune;
      num.f = rune;
      return n;
    }
    if (t.type == Item::kComplex || text.back() == 'i') {
      errorf("complex constants are not supported: " + text);
    }
    if (auto u = parse_uint0(text)) {
      num.is_uint = true;
      num.u = *u;
    }
    if (auto i = parse_int0(text)) {
      num.is_int = true;
      num.i = *i;
      // "-0" is refused by parse_uint0() because of its sign but is still a valid unsigned zero.
      if (*i == 0) num.is_uint = true;
    }
    if (num.is_int) {
      num.is_float = true;
      num.f = static_cast<double>(num.i);
    } else if (num.is_uint) {
      num.is_float = true;
      num.f = static_cast<double>(num.u);
    } else if (auto f = parse_float(text)) {
      // Text that looks like an integer yet parsed only as a float did not fit in 64 bits, like
      // 18446744073709551616. It is refused rather than silently rounded.
      if (text.find_first_of(".eEpP") == std::string::npos) {
        errorf("integer overflow: " + gofmt::quote(text));
      }
      num.is_float = true;
      num.f = *f;
      // A whole-valued float also counts as an integer: 1e3 becomes 1000 in all three forms, while
      // 1.5 stays a float. The range is tested first because casting an out-of-range double is
      // undefined; the upper bounds, 2^63 and 2^64, are excluded since they no longer fit.
      if (*f >= -9223372036854775808.0 && *f < 9223372036854775808.0 &&
          static_cast<double>(static_cast<std::int64_t>(*f)) == *f) {
        num.is_int = true;
        num.i = static_cast<std::int64_t>(*f);
      }
      if (*f >= 0 && *f < 18446744073709551616.0 &&
          static_cast<double>(static_cast<std::uint64_t>(*f)) == *f) {
        num.is_uint = true;
        num.u = static_cast<std::uint64_t>(*f);
      }
    }
    if (!num.is_int && !num.is_uint && !num.is_float) {
      errorf("illegal number syntax: " + gofmt::quote(text));
    }
    return n;
  }

  const ParseInput& in_;
  std::vector<Token> items_;
  std::map<std::string, std::unique_ptr<Tree>>& set_;
  std::size_t idx_ = 0;
  // Highest index handed out by next() or peek(); it never goes down, even when the parser
  // rewinds.
  std::size_t furthest_ = 0;
  bool at_end_ = false;
  // Names in scope, innermost last, beginning with "$". Scopes end by shrinking the vector.
  std::vector<std::string> vars_;
  // Line of the left delimiter of the current action, or 0 outside one; only unexpected() reads
  // it.
  int action_line_ = 0;
  int range_depth_ = 0;
  int depth_ = 0;
  std::uintptr_t floor_ = stack_floor();
};

// Writes a node as source, always with "{{" and "}}", whatever delimiters the input used. A
// pipeline is printed bare, so a parent that holds it as an operand or chain base adds the
// parentheses. An "else if" comes out in its nested form, with "{{else}}{{if b}}" and two ends.
void append_node_string(std::string& out, const Node& n) {
  auto join_ident = [&](const std::vector<std::string>& ids, bool lead_dot) {
    for (std::size_t i = 0; i < ids.size(); ++i) {
      if (lead_dot || i > 0) out += '.';
      out += ids[i];
    }
  };
  switch (n.type) {
    case NodeType::kText: out += n.text; break;
    case NodeType::kAction:
      out += "{{";
      append_node_string(out, *n.pipe);
      out += "}}";
      break;
    case NodeType::kBool: out += n.flag ? "true" : "false"; break;
    case NodeType::kChain:
      if (n.pipe->type == NodeType::kPipe) {
        out += '(';
        append_node_string(out, *n.pipe);
        out += ')';
      } else {
        append_node_string(out, *n.pipe);
      }
      join_ident(n.ident, true);
      break;
    case NodeType::kCommand:
      for (std::size_t i = 0; i < n.nodes.size(); ++i) {
        if (i > 0) out += ' ';
        if (n.nodes[i]->type == NodeType::kPipe) {
          out += '(';
          append_node_string(out, *n.nodes[i]);
          out += ')';
        } else {
          append_node_string(out, *n.nodes[i]);
        }
      }
      break;
    case NodeType::kDot: out += '.'; break;
    case NodeType::kField: join_ident(n.ident, true); break;
    case NodeType::kIdentifier: out += n.text; break;
    case NodeType::kNil: out += "nil"; break;
    case NodeType::kNumber: out += n.text; break;
    case NodeType::kString: out += n.text; break;
    case NodeType::kVariable: join_ident(n.ident, false); break;
    case NodeType::kPipe:
      if (!n.decl.empty()) {
        for (std::size_t i = 0; i < n.decl.size(); ++i) {
          if (i > 0) out += ", ";
          append_node_string(out, *n.decl[i]);
        }
        out += n.flag ? " = " : " := ";
      }
      for (std::size_t i = 0; i < n.nodes.size(); ++i) {
        if (i > 0) out += " | ";
        append_node_string(out, *n.nodes[i]);
      }
      break;
    case NodeType::kList:
      for (const auto& c : n.nodes) append_node_string(out, *c);
      break;
    case NodeType::kIf: case NodeType::kRange: case NodeType::kWith: {
      out += n.type == NodeType::kIf      ? "{{if "
             : n.type == NodeType::kRange ? "{{range "
                                          : "{{with ";
      append_node_string(out, *n.pipe);
      out += "}}";
      append_node_string(out, *n.list);
      if (n.else_list) {
        out += "{{else}}";
        append_node_string(out, *n.else_list);
      }
      out += "{{end}}";
      break;
    }
    case NodeType::kTemplate:
      out += "{{template " + gofmt::quote(n.text);
      if (n.pipe) {
        out += ' ';
        append_node_string(out, *n.pipe);
      }
      out += "}}";
      break;
    case NodeType::kComment: out += "{{" + n.text + "}}"; break;
    case NodeType::kBreak: out += "{{break}}"; break;
    case NodeType::kContinue: out += "{{continue}}"; break;
    case NodeType::kEnd: out += "{{end}}"; break;
    case NodeType::kElse: out += "{{else}}"; break;
  }
}

}  // namespace

std::string node_string(const Node& n) {
  std::string s;
  append_node_string(s, n);
  return s;
}

// Counts a tree as empty if it holds nothing but white space and comments; a single action, even
// one that prints nothing, makes it non-empty. add() uses this to decide which of two definitions
// survives.
bool is_empty_tree(const Node& n) {
  switch (n.type) {
    case NodeType::kList:
      for (const auto& c : n.nodes) {
        if (!is_empty_tree(*c)) return false;
      }
      return true;
    case NodeType::kText:
      // An empty string also passes, because find_first_not_of returns npos for it.
      return n.text.find_first_not_of(" \t\r\n\v\f") == std::string::npos;
    case NodeType::kComment:
      return true;
    default:
      return false;
  }
}

// Lexes the whole input before parsing begins. A function called break or continue in funcs
// switches off the keyword of that name. On failure the partly filled map is discarded and only
// the message is returned.
Result<std::map<std::string, std::unique_ptr<Tree>>> parse(const ParseInput& in) {
  Lexer lexer(*in.text, in.left, in.right, !in.funcs->contains("break"),
              !in.funcs->contains("continue"));
  std::map<std::string, std::unique_ptr<Tree>> set;
  Parser parser(in, lexer.run(), set);
  try {
    parser.parse_top();
  } catch (const Parser::Failure& f) {
    return fail(Code::kInvalidArgument, f.msg);
  }
  return set;
}

}  // namespace velmora::tmpl::internal
