/*
 * Turns the source text of a CEL expression into a tree of nodes, or into a single issue that says
 * where parsing stopped. The lexer hands out one token at a time, and a recursive descent parser
 * holds the current one, with a method for each level of precedence that calls the next tighter
 * level. The first failure is stored in the parser; after it no more tokens are read, and the
 * methods unwind with null, so a result must not be used before the failure is checked. Macros
 * such as has() and map() are rewritten while their call is being parsed. Offsets count bytes from
 * the start of the source, and format_issues() turns them into lines and columns.
 */
#include "platform/cel/parser.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <limits>
#include <optional>

#include "platform/gofmt/utf8.h"

namespace velmora::cel {
namespace {

// Words such as "in", "true" and "null" have no kind of their own: they arrive as kIdent, and the
// parser decides by their text.
enum class Tok {
  kEnd,
  kIdent,
  kInt,
  kUint,
  kDouble,
  kString,
  kBytes,
  kOp,
  kQuotedIdent,  // `field-name`, only after "." or ".?"
};

// The text is a view into the source, so the source must outlive the token. It leaves out the u
// suffix of a uint and the backticks of a quoted identifier, but keeps the quotes and prefix of a
// string.
struct Token {
  Tok kind = Tok::kEnd;
  std::int32_t offset = 0;
  std::string_view text;  // identifier, operator, or the literal's source
  std::string value;      // decoded string or bytes
};

bool is_ident_start(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// Applied to names that start an expression, not to names after a dot, so `a.package` parses while
// `package` alone is refused.
bool is_reserved(std::string_view s) {
  static constexpr std::string_view kReserved[] = {
      "as",      "break", "const",  "continue", "else",    "for", "function", "if",   "import",
      "let",     "loop",  "package", "namespace", "return", "var", "void",     "while"};
  return std::find(std::begin(kReserved), std::end(kReserved), s) != std::end(kReserved);
}

struct SyntaxFailure {
  std::int32_t offset;
  std::string message;
};

// Splits the source on demand. Its whole state is the view and one position, so a copy can read
// ahead without disturbing the original.
class Lexer {
 public:
  explicit Lexer(std::string_view src) : src_(src) {}

  // The next token, or a failure.
  std::optional<SyntaxFailure> next(Token& t) {
    skip_space();
    // Clears the previous token first. On a failure the kind stays kEnd, which ends the parser's
    // loops.
    t = Token{};
    t.offset = static_cast<std::int32_t>(pos_);
    if (pos_ >= src_.size()) {
      t.kind = Tok::kEnd;
      return std::nullopt;
    }
    const char c = src_[pos_];
    if (is_ident_start(c)) {
      // String and bytes prefixes: r, b, rb, br in either case.
      std::size_t p = pos_;
      // Takes at most one r and one b. The letters count as a prefix only if a quote follows:
      // `br'x'` is raw bytes, while `brand` falls through to the identifier branch with pos_
      // unchanged.
      bool raw = false, bytes = false;
      for (int i = 0; i < 2 && p < src_.size(); ++i) {
        const char k = src_[p];
        if ((k == 'r' || k == 'R') && !raw) {
          raw = true;
          ++p;
        } else if ((k == 'b' || k == 'B') && !bytes) {
          bytes = true;
          ++p;
        } else {
          break;
        }
      }
      if (p > pos_ && p < src_.size() && (src_[p] == '"' || src_[p] == '\'')) {
        pos_ = p;
        return lex_string(t, raw, bytes);
      }
      std::size_t e = pos_ + 1;
      while (e < src_.size() && (is_ident_start(src_[e]) || is_digit(src_[e]))) ++e;
      t.kind = Tok::kIdent;
      t.text = src_.substr(pos_, e - pos_);
      pos_ = e;
      return std::nullopt;
    }
    if (c == '"' || c == '\'') return lex_string(t, false, false);
    if (c == '`') {
      const std::size_t end = src_.find('`', pos_ + 1);
      // An unclosed backtick and an empty pair are both refused, so a quoted identifier has at
      // least one character.
      if (end == std::string_view::npos || end == pos_ + 1) {
        return SyntaxFailure{t.offset, "Syntax error: token recognition error at: '`'"};
      }
      for (std::size_t i = pos_ + 1; i < end; ++i) {
        const char q = src_[i];
        if (!(is_ident_start(q) || is_digit(q) || q == '.' || q == '-' || q == '/' || q == ' ')) {
          return SyntaxFailure{t.offset, "Syntax error: token recognition error at: '`'"};
        }
      }
      t.kind = Tok::kQuotedIdent;
      t.text = src_.substr(pos_ + 1, end - pos_ - 1);
      pos_ = end + 1;
      return std::nullopt;
    }
    // A dot starts a number only when a digit follows: `.5` is a double, while `.a` begins with
    // the operator.
    if (is_digit(c) || (c == '.' && pos_ + 1 < src_.size() && is_digit(src_[pos_ + 1]))) {
      return lex_number(t);
    }
    // The first match wins, so the two-character operators must stay ahead of their one-character
    // beginnings; otherwise `<=` would be read as `<` and then a stray `=`. The optional forms
    // `.?` and `[?` are produced whatever the options say, and the parser decides whether to
    // accept them.
    static constexpr std::string_view kOps[] = {"&&", "||", "==", "!=", "<=", ">=", ".?", "[?",
                                                "<",  ">",  "!",  "+",  "-",  "*",  "/",  "%",
                                                "?",  ":",  ".",  ",",  "(",  ")",  "[",  "]",
                                                "{",  "}"};
    for (std::string_view op : kOps) {
      if (src_.substr(pos_, op.size()) == op) {
        t.kind = Tok::kOp;
        t.text = src_.substr(pos_, op.size());
        pos_ += op.size();
        return std::nullopt;
      }
    }
    return SyntaxFailure{t.offset, std::string("Syntax error: token recognition error at: '") +
                                       std::string(src_.substr(pos_, 1)) + "'"};
  }

  std::size_t pos() const { return pos_; }
  void reset(std::size_t p) { pos_ = p; }

 private:
  void skip_space() {
    while (pos_ < src_.size()) {
      const char c = src_[pos_];
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f') {
        // A comment is skipped up to its newline, which the next round consumes as a space.
        ++pos_;
      } else if (c == '/' && pos_ + 1 < src_.size() && src_[pos_ + 1] == '/') {
        while (pos_ < src_.size() && src_[pos_] != '\n') ++pos_;
      } else {
        break;
      }
    }
  }

  // Takes the longest number that is complete and leaves the rest for the next token. For example,
  // `0x` without a hex digit gives the int `0` and the identifier `x`, and `1e` gives `1` and `e`.
  // No sign is read here; parse_unary() attaches it.
  std::optional<SyntaxFailure> lex_number(Token& t) {
    std::size_t p = pos_;
    bool is_float = false;
    if (src_[p] == '0' && p + 1 < src_.size() && (src_[p + 1] == 'x' || src_[p + 1] == 'X') &&
        p + 2 < src_.size() && is_hex(src_[p + 2])) {
      p += 2;
      while (p < src_.size() && is_hex(src_[p])) ++p;
    } else {
      while (p < src_.size() && is_digit(src_[p])) ++p;
      // The dot belongs to the number only when a digit follows it, so `1.f()` stays a call on the
      // int 1.
      if (p + 1 < src_.size() && src_[p] == '.' && is_digit(src_[p + 1])) {
        is_float = true;
        ++p;
        while (p < src_.size() && is_digit(src_[p])) ++p;
      }
      if (p < src_.size() && (src_[p] == 'e' || src_[p] == 'E')) {
        // Looks past the e and an optional sign with a second index, and moves p only once a digit
        // is found, so an incomplete exponent consumes nothing.
        std::size_t q = p + 1;
        if (q < src_.size() && (src_[q] == '+' || src_[q] == '-')) ++q;
        if (q < src_.size() && is_digit(src_[q])) {
          is_float = true;
          p = q;
          while (p < src_.size() && is_digit(src_[p])) ++p;
        }
      }
    }
    t.kind = is_float ? Tok::kDouble : Tok::kInt;
    // Only whole numbers take the suffix. It is consumed but kept out of the text, so literal()
    // can parse the digits directly.
    if (!is_float && p < src_.size() && (src_[p] == 'u' || src_[p] == 'U')) {
      t.kind = Tok::kUint;
      t.text = src_.substr(pos_, p - pos_);
      pos_ = p + 1;
      return std::nullopt;
    }
    t.text = src_.substr(pos_, p - pos_);
    pos_ = p;
    return std::nullopt;
  }

  // Expects pos_ on the opening quote, which lies after any prefix, while t.offset still points at
  // the start of the prefix. The decoded content is collected in `out` and stored in the token
  // only when the closing quote has been found.
  std::optional<SyntaxFailure> lex_string(Token& t, bool raw, bool bytes) {
    const std::int32_t start = t.offset;
    const char q = src_[pos_];
    // Two quotes followed by something else are not triple, so `''` is opened and closed at once
    // as an empty string.
    const bool triple = src_.substr(pos_, 3) == std::string(3, q);
    pos_ += triple ? 3 : 1;
    std::string out;
    for (;;) {
      if (pos_ >= src_.size()) return SyntaxFailure{start, "Syntax error: unterminated string"};
      const char c = src_[pos_];
      if (triple ? src_.substr(pos_, 3) == std::string(3, q) : c == q) {
        pos_ += triple ? 3 : 1;
        break;
      }
      // A line break ends the attempt in a string with single delimiters; a triple-quoted one may
      // span lines.
      if (!triple && (c == '\n' || c == '\r')) {
        return SyntaxFailure{start, "Syntax error: unterminated string"};
      }
      if (c != '\\' || raw) {
        if (raw && c == '\\' && pos_ + 1 < src_.size() && src_[pos_ + 1] == q && !triple) {
          // A raw string still cannot end at an escaped quote.
          out += "\\";
          out += q;
          pos_ += 2;
          continue;
        }
        out += c;
        ++pos_;
        continue;
      }
      // Remembers the backslash, so that a bad escape is reported where it stands, whereas an
      // unterminated string is reported at its start.
      const std::int32_t esc_at = static_cast<std::int32_t>(pos_);
      ++pos_;
      if (pos_ >= src_.size()) return SyntaxFailure{start, "Syntax error: unterminated string"};
      const char e = src_[pos_++];
      auto bad = [&] {
        return SyntaxFailure{esc_at, "Syntax error: invalid escape sequence"};
      };
      switch (e) {
        case 'a': out += '\a'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'v': out += '\v'; break;
        case '\\': out += '\\'; break;
        case '?': out += '?'; break;
        case '"': out += '"'; break;
        case '\'': out += '\''; break;
        case '`': out += '`'; break;
        case 'x': case 'X': case 'u': case 'U': {
          // The digit count is fixed by the letter: two for x, four for u, eight for U. Fewer
          // digits are an error, and further hex digits are ordinary text, so `\x414` is the
          // letter A followed by 4.
          const int n = (e == 'x' || e == 'X') ? 2 : (e == 'u' ? 4 : 8);
          if (pos_ + n > src_.size()) return bad();
          std::uint32_t v = 0;
          for (int i = 0; i < n; ++i) {
            if (!is_hex(src_[pos_ + i])) return bad();
            v = v * 16 + static_cast<std::uint32_t>(hex_value(src_[pos_ + i]));
          }
          pos_ += n;
          if (n == 2) {
            // The same escape differs by literal type: in bytes `\xff` is the single byte 255, in
            // a string it is the code point 255, appended in its encoded form.
            if (bytes) {
              out += static_cast<char>(v);
            } else {
              gofmt::append_rune(out, v);
            }
          } else {
            // Surrogates and values above 0x10FFFF are not Unicode scalar values, so they cannot
            // be encoded as text.
            if ((v >= 0xD800 && v < 0xE000) || v > 0x10FFFF) return bad();
            gofmt::append_rune(out, v);
          }
          break;
        }
        default:
          // Octal escapes need exactly three digits, the first at most 3, which keeps the value
          // within one byte: `\101` is 1*64 + 0*8 + 1 = 65, and the largest, `\377`, is 255.
          if (e >= '0' && e <= '3') {
            if (pos_ + 2 > src_.size() || src_[pos_] < '0' || src_[pos_] > '7' ||
                src_[pos_ + 1] < '0' || src_[pos_ + 1] > '7') {
              return bad();
            }
            const std::uint32_t v = static_cast<std::uint32_t>((e - '0') * 64 +
                                                               (src_[pos_] - '0') * 8 +
                                                               (src_[pos_ + 1] - '0'));
            pos_ += 2;
            if (bytes) {
              out += static_cast<char>(v);
            } else {
              gofmt::append_rune(out, v);
            }
            break;
          }
          return bad();
      }
    }
    t.kind = bytes ? Tok::kBytes : Tok::kString;
    t.text = src_.substr(static_cast<std::size_t>(start), pos_ - static_cast<std::size_t>(start));
    t.value = std::move(out);
    return std::nullopt;
  }

  std::string_view src_;
  std::size_t pos_ = 0;
};

// Holds the current token in tok_ and consumes it with advance(). Each parsing method starts on
// the first token of its construct and leaves tok_ on the first token after it, unless it fails.
class Parser {
 public:
  Parser(std::string_view src, const ParseOptions& opts) : lex_(src), opts_(opts) {}

  ParseResult run() {
    ParseResult r;
    // Loads the first token; the parsing methods expect tok_ to be filled already.
    advance();
    ExprPtr e;
    if (!failure_) e = parse_expr();
    // An expression that ends early, as `a b` does after `a`, is a failure and not a shorter
    // result.
    if (!failure_ && tok_.kind != Tok::kEnd) {
      fail_at(tok_.offset, "Syntax error: extraneous input '" + std::string(tok_text()) +
                               "' expecting <EOF>");
    }
    if (failure_) {
      r.issues.push_back(Issue{failure_->offset, failure_->message});
      return r;
    }
    r.expr = std::move(e);
    // Passes on the first unused id, so that nodes added later can be numbered without a clash.
    r.next_id = next_id_;
    return r;
  }

 private:
  std::string_view tok_text() const { return tok_.kind == Tok::kEnd ? "<EOF>" : tok_.text; }

  void advance() {
    // Once a failure is set, the token no longer changes, so callers must leave their loops by
    // checking failure_.
    if (failure_) return;
    if (auto f = lex_.next(tok_)) failure_ = std::move(f);
  }
  // The kind of the token after the current one, read without consuming it
  // (the current kind when that token does not lex).
  Tok peek_kind() const {
    // Lexes on a copy, so the real position does not move and the token will be read again by
    // advance().
    Lexer ahead = lex_;
    Token t;
    if (ahead.next(t)) return tok_.kind;
    return t.kind;
  }
  bool is_op(std::string_view op) const { return tok_.kind == Tok::kOp && tok_.text == op; }
  bool accept(std::string_view op) {
    if (!is_op(op)) return false;
    advance();
    return true;
  }
  void fail_at(std::int32_t offset, std::string message) {
    // Keeps the first failure, because later ones are usually its consequences.
    if (!failure_) failure_ = SyntaxFailure{offset, std::move(message)};
  }
  void expect(std::string_view op) {
    if (failure_) return;
    if (!accept(op)) {
      fail_at(tok_.offset, "Syntax error: mismatched input '" + std::string(tok_text()) +
                               "' expecting '" + std::string(op) + "'");
    }
  }

  ExprPtr node(ExprKind kind, std::int32_t offset) {
    auto e = std::make_unique<Expr>();
    e->kind = kind;
    // Ids follow the order of creation, not the shape of the tree: in `1 + 2` the operands get 1
    // and 2 and the call 3, while in `[1]` the list gets 1 and its element 2. Ids are unique but
    // may have gaps, since some nodes are dropped again.
    e->id = next_id_++;
    e->offset = offset;
    return e;
  }
  // A null target marks a global call or an operator; a receiver call carries the object before
  // the dot there.
  ExprPtr call(std::string fn, std::int32_t offset, std::vector<ExprPtr> args,
               ExprPtr target = nullptr) {
    auto e = node(ExprKind::kCall, offset);
    e->name = std::move(fn);
    e->args = std::move(args);
    e->target = std::move(target);
    return e;
  }
  ExprPtr binary(std::string fn, std::int32_t offset, ExprPtr a, ExprPtr b) {
    std::vector<ExprPtr> args;
    args.push_back(std::move(a));
    args.push_back(std::move(b));
    return call(std::move(fn), offset, std::move(args));
  }

  // Counts nesting for as long as a parsing method runs and gives the level back on every return.
  // The constructor cannot stop its caller, so each user checks failure_ right after creating it.
  // Expression, unary and primary each take a level, so `1` needs three and `(1)` needs six.
  struct Depth {
    explicit Depth(Parser& p) : p_(p) {
      if (++p_.depth_ > p_.opts_.max_recursion_depth) {
        p_.fail_at(p_.tok_.offset, "Syntax error: expression recursion limit exceeded: " +
                                       std::to_string(p_.opts_.max_recursion_depth));
      }
    }
    ~Depth() { --p_.depth_; }
    Parser& p_;
  };

  ExprPtr parse_expr() {
    Depth d(*this);
    if (failure_) return nullptr;
    ExprPtr cond = parse_or();
    if (failure_) return nullptr;
    if (is_op("?")) {
      const std::int32_t at = tok_.offset;
      advance();
      // The middle branch is parsed without a bare conditional, while the last one recurses. So `a
      // ? b : c ? d : e` groups as `a ? b : (c ? d : e)`, and a conditional in the middle needs
      // parentheses.
      ExprPtr a = parse_or();
      expect(":");
      ExprPtr b = parse_expr();
      if (failure_) return nullptr;
      std::vector<ExprPtr> args;
      args.push_back(std::move(cond));
      args.push_back(std::move(a));
      args.push_back(std::move(b));
      return call("_?_:_", at, std::move(args));
    }
    return cond;
  }

  // A chain of && or || becomes a balanced tree, so long chains stay shallow.
  ExprPtr balance(const std::string& fn, std::vector<ExprPtr>& terms,
                  std::vector<std::int32_t>& ops, std::size_t lo, std::size_t hi) {
    if (lo == hi) return std::move(terms[lo]);
    // Splits the terms lo..hi in two halves. For four terms mid is (0 + 3 + 1) / 2 = 2, which
    // pairs terms 0 and 1, then 2 and 3. For three terms mid is 1, so `a && b && c` groups as `a
    // && (b && c)`.
    const std::size_t mid = (lo + hi + 1) / 2;
    ExprPtr l = balance(fn, terms, ops, lo, mid - 1);
    ExprPtr r = balance(fn, terms, ops, mid, hi);
    // ops[i] stands between terms i and i + 1, so ops[mid - 1] is the operator where the halves
    // meet.
    return binary(fn, ops[mid - 1], std::move(l), std::move(r));
  }

  ExprPtr parse_or() {
    std::vector<ExprPtr> terms;
    std::vector<std::int32_t> ops;
    terms.push_back(parse_and());
    while (!failure_ && is_op("||")) {
      ops.push_back(tok_.offset);
      advance();
      terms.push_back(parse_and());
    }
    // Must come before balance(): after a failure the list may hold null terms.
    if (failure_) return nullptr;
    return balance("_||_", terms, ops, 0, terms.size() - 1);
  }

  ExprPtr parse_and() {
    std::vector<ExprPtr> terms;
    std::vector<std::int32_t> ops;
    terms.push_back(parse_rel());
    while (!failure_ && is_op("&&")) {
      ops.push_back(tok_.offset);
      advance();
      terms.push_back(parse_rel());
    }
    if (failure_) return nullptr;
    return balance("_&&_", terms, ops, 0, terms.size() - 1);
  }

  // Comparisons and `in` share one level and group to the left: `a < b == c` is `(a < b) == c`.
  // Each round wraps the tree built so far as the left operand of the next call.
  ExprPtr parse_rel() {
    ExprPtr l = parse_add();
    for (;;) {
      if (failure_) return nullptr;
      std::string fn;
      if (is_op("<")) fn = "_<_";
      else if (is_op("<=")) fn = "_<=_";
      else if (is_op(">")) fn = "_>_";
      else if (is_op(">=")) fn = "_>=_";
      else if (is_op("==")) fn = "_==_";
      else if (is_op("!=")) fn = "_!=_";
      else if (tok_.kind == Tok::kIdent && tok_.text == "in") fn = "@in";
      else return l;
      // The call is placed at its operator, not at its left operand; read it before advance()
      // replaces the token.
      const std::int32_t at = tok_.offset;
      advance();
      ExprPtr r = parse_add();
      if (failure_) return nullptr;
      l = binary(fn, at, std::move(l), std::move(r));
    }
  }

  // Groups to the left, which matters for subtraction: `5 - 3 - 1` becomes `(5 - 3) - 1`.
  ExprPtr parse_add() {
    ExprPtr l = parse_mul();
    for (;;) {
      if (failure_) return nullptr;
      std::string fn;
      if (is_op("+")) fn = "_+_";
      else if (is_op("-")) fn = "_-_";
      else return l;
      const std::int32_t at = tok_.offset;
      advance();
      ExprPtr r = parse_mul();
      if (failure_) return nullptr;
      l = binary(fn, at, std::move(l), std::move(r));
    }
  }

  ExprPtr parse_mul() {
    ExprPtr l = parse_unary();
    for (;;) {
      if (failure_) return nullptr;
      std::string fn;
      if (is_op("*")) fn = "_*_";
      else if (is_op("/")) fn = "_/_";
      else if (is_op("%")) fn = "_%_";
      else return l;
      const std::int32_t at = tok_.offset;
      advance();
      ExprPtr r = parse_unary();
      if (failure_) return nullptr;
      l = binary(fn, at, std::move(l), std::move(r));
    }
  }

  // Gathers a run of one operator in a loop rather than by recursion, so a long run costs a single
  // level of depth. The two operators do not mix freely: after `!` a minus is accepted only before
  // a number.
  ExprPtr parse_unary() {
    Depth d(*this);
    if (failure_) return nullptr;
    if (is_op("!") || is_op("-")) {
      const bool neg = is_op("-");
      std::vector<std::int32_t> at;
      while (!failure_ && is_op(neg ? "-" : "!")) {
        at.push_back(tok_.offset);
        advance();
      }
      if (failure_) return nullptr;
      ExprPtr e;
      // A minus before a number is part of the literal: -9223372036854775808
      // is an int. After a run of `!` it is the operand itself (`!-1.5`).
      std::int32_t minus_at = -1;
      if (neg) {
        // Provisionally gives the last minus to the operand; the check below drops the idea if no
        // int or double follows.
        minus_at = at.back();
      } else if (is_op("-") && (peek_kind() == Tok::kInt || peek_kind() == Tok::kDouble)) {
        minus_at = tok_.offset;
        advance();
      }
      if (minus_at >= 0 && (tok_.kind == Tok::kInt || tok_.kind == Tok::kDouble)) {
        // Copies the token, since advance() overwrites tok_ before the literal is built.
        const Token lit = tok_;
        advance();
        e = literal(lit, true, minus_at);
        // That minus now sits in the literal and must not be counted again: `--5` leaves one
        // minus, giving the negation of -5, while `--x` keeps both and cancels to `x`.
        if (neg) at.pop_back();
        if (!e) return nullptr;
        // Suffixes apply to the signed literal, so `-5.f()` calls f on -5.
        e = parse_member_suffix(std::move(e));
      } else {
        e = parse_member();
      }
      if (failure_) return nullptr;
      // A run of operators cancels in pairs: `!!x` is `x`, `---x` is `-x`.
      if (at.size() % 2 == 1) {
        std::vector<ExprPtr> args;
        args.push_back(std::move(e));
        e = call(neg ? "-_" : "!_", at.front(), std::move(args));
      }
      return e;
    }
    return parse_member();
  }

  // Builds a constant from a token that has already been consumed. `negative` means a minus was
  // folded in, and `at` is then the position of that minus. Returns null once it has recorded a
  // failure.
  ExprPtr literal(const Token& t, bool negative, std::int32_t at) {
    auto e = node(ExprKind::kConst, at);
    switch (t.kind) {
      case Tok::kInt: {
        std::string text(t.text);
        int base = 10;
        if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
          base = 16;
          text = text.substr(2);
        }
        // The sign goes in front after the 0x has been removed, because from_chars takes a minus
        // but no prefix: `-0x10` is parsed as "-10" in base 16, which is -16.
        if (negative) text = "-" + text;
        std::int64_t v = 0;
        auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v, base);
        // Refuses values outside 64 bits as well as leftover characters. 9223372036854775808
        // passes only with its minus.
        if (ec != std::errc() || p != text.data() + text.size()) {
          fail_at(at, "invalid int literal");
          return nullptr;
        }
        e->constant = v;
        break;
      }
      case Tok::kUint: {
        std::string text(t.text);
        int base = 10;
        if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
          base = 16;
          text = text.substr(2);
        }
        std::uint64_t v = 0;
        auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v, base);
        if (ec != std::errc() || p != text.data() + text.size()) {
          fail_at(at, "invalid uint literal");
          return nullptr;
        }
        e->constant = v;
        break;
      }
      case Tok::kDouble: {
        const std::string text(t.text);
        errno = 0;
        char* end = nullptr;
        double v = std::strtod(text.c_str(), &end);
        if (end != text.c_str() + text.size()) {
          fail_at(at, "invalid double literal");
          return nullptr;
        }
        // Negating the parsed value keeps the sign of zero, so `-0.0` stays a negative zero.
        e->constant = negative ? -v : v;
        break;
      }
      case Tok::kString:
        e->constant = t.value;
        break;
      case Tok::kBytes:
        // The wrapper keeps a bytes constant distinct from a string with the same content.
        e->constant = Bytes{t.value};
        break;
      default:
        break;
    }
    return e;
  }

  ExprPtr parse_member() {
    ExprPtr e = parse_primary();
    if (failure_) return nullptr;
    return parse_member_suffix(std::move(e));
  }

  // The qualified name an expression spells (a.b.c), or empty.
  static std::string qualified_name(const Expr& e) {
    // Any part that is not a plain name or select, such as a call or an index, makes the whole
    // result empty.
    if (e.kind == ExprKind::kIdent) return e.name;
    if (e.kind == ExprKind::kSelect && !e.test_only && !e.optional && e.target) {
      std::string t = qualified_name(*e.target);
      if (!t.empty()) return t + "." + e.name;
    }
    return "";
  }

  // Wraps `e` in one node for each selection, call, index or struct body that follows, so `a.b[0]`
  // is an index of a select.
  ExprPtr parse_member_suffix(ExprPtr e) {
    int steps = 0;
    for (;;) {
      if (failure_) return nullptr;
      // This loop does not use the Depth counter, but every round can nest the tree one level
      // deeper, so the chain gets a limit of its own.
      if (++steps > opts_.max_recursion_depth) {
        fail_at(tok_.offset, "Syntax error: expression recursion limit exceeded: " +
                                 std::to_string(opts_.max_recursion_depth));
        return nullptr;
      }
      if (is_op(".") || (is_op(".?") && opts_.enable_optional_syntax)) {
        const bool opt = is_op(".?");
        const std::int32_t at = tok_.offset;
        advance();
        if (tok_.kind != Tok::kIdent && tok_.kind != Tok::kQuotedIdent) {
          fail_at(tok_.offset, "Syntax error: mismatched input '" + std::string(tok_text()) +
                                   "' expecting IDENTIFIER");
          return nullptr;
        }
        const bool quoted = tok_.kind == Tok::kQuotedIdent;
        std::string name(tok_.text);
        const std::int32_t name_at = tok_.offset;
        advance();
        // Quoted and optional names are fields only; a parenthesis after them is not taken as a
        // call.
        if (!opt && !quoted && is_op("(")) {
          advance();
          std::vector<ExprPtr> args = parse_args(")");
          if (failure_) return nullptr;
          // A call is placed at its name, while the select below is placed at its dot.
          e = receiver_call(std::move(name), name_at, std::move(e), std::move(args));
          continue;
        }
        auto s = node(ExprKind::kSelect, at);
        s->name = std::move(name);
        s->target = std::move(e);
        s->optional = opt;
        e = std::move(s);
        continue;
      }
      if (is_op("[") || (is_op("[?") && opts_.enable_optional_syntax)) {
        const bool opt = is_op("[?");
        const std::int32_t at = tok_.offset;
        advance();
        ExprPtr i = parse_expr();
        expect("]");
        if (failure_) return nullptr;
        e = binary(opt ? "_[?_]" : "_[_]", at, std::move(e), std::move(i));
        continue;
      }
      if (is_op("{")) {
        const std::string type = qualified_name(*e);
        // A brace after something that is no type name is left unread, and the caller then reports
        // it as unexpected input.
        if (type.empty()) return e;
        const std::int32_t at = tok_.offset;
        advance();
        auto s = node(ExprKind::kStruct, at);
        s->name = (e->kind == ExprKind::kIdent && e->offset > 0 && false) ? "" : type;
        while (!failure_ && !is_op("}")) {
          Entry en;
          if (opts_.enable_optional_syntax && is_op("?")) {
            en.optional = true;
            advance();
          }
          // Struct fields are bare names, unlike map keys, which may be any expression.
          if (tok_.kind != Tok::kIdent) {
            fail_at(tok_.offset, "Syntax error: mismatched input '" + std::string(tok_text()) +
                                     "' expecting IDENTIFIER");
            return nullptr;
          }
          en.field = std::string(tok_.text);
          advance();
          expect(":");
          en.value = parse_expr();
          if (failure_) return nullptr;
          s->entries.push_back(std::move(en));
          // The loop tests for the closing brace again after a comma, so `T{a: 1,}` is accepted.
          if (!accept(",")) break;
        }
        expect("}");
        if (failure_) return nullptr;
        e = std::move(s);
        continue;
      }
      return e;
    }
  }

  // Starts after the opening parenthesis. Unlike lists, maps and structs, arguments take no
  // trailing comma: after a comma another expression must follow. On failure the list may end with
  // a null entry, so callers check failure_ before using it.
  std::vector<ExprPtr> parse_args(std::string_view close) {
    std::vector<ExprPtr> args;
    if (accept(close)) return args;
    for (;;) {
      args.push_back(parse_expr());
      if (failure_) return args;
      if (accept(",")) continue;
      expect(close);
      return args;
    }
  }

  ExprPtr parse_primary() {
    Depth d(*this);
    if (failure_) return nullptr;
    // A copy, because the branches below advance and still need this token's kind and offset.
    const Token t = tok_;
    switch (t.kind) {
      case Tok::kInt:
      case Tok::kUint:
      case Tok::kDouble:
      case Tok::kString:
      case Tok::kBytes:
        advance();
        return literal(t, false, t.offset);
      case Tok::kIdent:
        return parse_ident(false);
      case Tok::kEnd:
        fail_at(t.offset, "Syntax error: mismatched input '<EOF>' expecting expression");
        return nullptr;
      case Tok::kQuotedIdent:
        fail_at(t.offset, "Syntax error: mismatched input '`" + std::string(t.text) +
                              "`' expecting expression");
        return nullptr;
      case Tok::kOp:
        break;
    }
    if (is_op(".")) {
      advance();
      if (tok_.kind != Tok::kIdent) {
        fail_at(tok_.offset, "Syntax error: mismatched input '" + std::string(tok_text()) +
                                 "' expecting IDENTIFIER");
        return nullptr;
      }
      // The dot is kept at the front of the name, which makes `.a` a different name from `a`.
      return parse_ident(true);
    }
    if (accept("(")) {
      ExprPtr e = parse_expr();
      expect(")");
      // Parentheses leave no node behind; they only affect how the tree is grouped.
      return failure_ ? nullptr : std::move(e);
    }
    if (is_op("[") || (is_op("[?") && opts_.enable_optional_syntax)) {
      auto l = node(ExprKind::kList, t.offset);
      // The lexer joins `[?` into one token, so the mark of the first element is already consumed
      // with the bracket. Later marks, and a first one after a space, arrive as a separate `?`.
      bool first_optional = is_op("[?");
      advance();
      while (!failure_ && !is_op("]")) {
        if (first_optional || (opts_.enable_optional_syntax && is_op("?"))) {
          if (first_optional) {
            first_optional = false;
            l->opt_elems.push_back(static_cast<std::uint32_t>(l->args.size()));
            l->args.push_back(parse_expr());
            if (failure_) return nullptr;
            if (!accept(",")) break;
            continue;
          }
          advance();
          // Records the index the element is about to get: `[?a, b, ?c]` yields 0 and 2.
          l->opt_elems.push_back(static_cast<std::uint32_t>(l->args.size()));
        }
        l->args.push_back(parse_expr());
        if (failure_) return nullptr;
        if (!accept(",")) break;
      }
      expect("]");
      return failure_ ? nullptr : std::move(l);
    }
    if (is_op("{")) {
      auto m = node(ExprKind::kMap, t.offset);
      advance();
      while (!failure_ && !is_op("}")) {
        Entry en;
        // There is no joined token for a brace and `?`, so the first entry needs no special case
        // here.
        if (opts_.enable_optional_syntax && is_op("?")) {
          en.optional = true;
          advance();
        }
        en.key = parse_expr();
        expect(":");
        en.value = parse_expr();
        if (failure_) return nullptr;
        m->entries.push_back(std::move(en));
        if (!accept(",")) break;
      }
      expect("}");
      return failure_ ? nullptr : std::move(m);
    }
    fail_at(t.offset, "Syntax error: mismatched input '" + std::string(tok_text()) +
                          "' expecting expression");
    return nullptr;
  }

  ExprPtr parse_ident(bool leading_dot) {
    const Token t = tok_;
    advance();
    std::string name(t.text);
    // These words are constants only at the start of an expression; after a dot they are ordinary
    // field names.
    if (name == "true" || name == "false" || name == "null") {
      if (leading_dot) {
        fail_at(t.offset, "Syntax error: mismatched input '" + name + "' expecting IDENTIFIER");
        return nullptr;
      }
      auto e = node(ExprKind::kConst, t.offset);
      if (name == "null") {
        e->constant = nullptr;
      } else {
        e->constant = name == "true";
      }
      return e;
    }
    if (name == "in") {
      fail_at(t.offset, "Syntax error: mismatched input 'in' expecting expression");
      return nullptr;
    }
    if (is_reserved(name)) {
      fail_at(t.offset, "reserved identifier: " + name);
      return nullptr;
    }
    // Done after the checks for reserved words, so `.if` is refused just like `if`. It also keeps
    // `.has(a.b)` from matching the has() macro.
    if (leading_dot) name = "." + name;
    if (is_op("(")) {
      advance();
      std::vector<ExprPtr> args = parse_args(")");
      if (failure_) return nullptr;
      return global_call(std::move(name), t.offset, std::move(args));
    }
    auto e = node(ExprKind::kIdent, t.offset);
    e->name = std::move(name);
    return e;
  }

  // Handles has(), which must not evaluate its argument as a normal select. The select node itself
  // is marked as a presence test and returned, so no call node is created.
  ExprPtr global_call(std::string name, std::int32_t at, std::vector<ExprPtr> args) {
    if (name == "has" && args.size() == 1) {
      Expr& a = *args[0];
      // The argument must be a plain field selection: `has(a)`, `has(a[0])`, `has(a.?b)` and a
      // nested has() are refused.
      if (a.kind != ExprKind::kSelect || a.optional || a.test_only) {
        fail_at(a.offset, "invalid argument to has() macro");
        return nullptr;
      }
      a.test_only = true;
      return std::move(args[0]);
    }
    return call(std::move(name), at, std::move(args));
  }

  // Turns a method call into a comprehension node when its name and number of arguments match a
  // macro, and otherwise into an ordinary call on the target. The arguments have been parsed as
  // normal expressions by then, so variable names arrive as identifier nodes.
  ExprPtr receiver_call(std::string name, std::int32_t at, ExprPtr target,
                        std::vector<ExprPtr> args) {
    struct MacroDef {
      std::string_view name;
      std::size_t argc;
      Macro macro;
      bool two_vars = false;
      bool extension = false;  // needs enable_two_variable_comprehensions
    };
    // The argument count is part of the key: map with two arguments and map with three are
    // different macros. An entry switched off by the options is passed over, and the name then
    // becomes an ordinary call.
    static constexpr MacroDef kMacros[] = {
        {"all", 2, Macro::kAll},
        {"exists", 2, Macro::kExists},
        {"exists_one", 2, Macro::kExistsOne},
        {"existsOne", 2, Macro::kExistsOne, false, true},
        {"map", 2, Macro::kMap},
        {"map", 3, Macro::kMapFilter},
        {"filter", 2, Macro::kFilter},
        {"optMap", 2, Macro::kOptMap},
        {"optFlatMap", 2, Macro::kOptFlatMap},
        {"all", 3, Macro::kAll, true, true},
        {"exists", 3, Macro::kExists, true, true},
        {"existsOne", 3, Macro::kExistsOne, true, true},
        {"exists_one", 3, Macro::kExistsOne, true, true},
        {"transformList", 3, Macro::kTransformList, true, true},
        {"transformList", 4, Macro::kTransformList, true, true},
        {"transformMap", 3, Macro::kTransformMap, true, true},
        {"transformMap", 4, Macro::kTransformMap, true, true},
        {"transformMapEntry", 3, Macro::kTransformMapEntry, true, true},
        {"transformMapEntry", 4, Macro::kTransformMapEntry, true, true},
    };
    for (const MacroDef& m : kMacros) {
      if (m.name != name || m.argc != args.size()) continue;
      if ((m.macro == Macro::kOptMap || m.macro == Macro::kOptFlatMap) &&
          !opts_.enable_optional_syntax) {
        continue;
      }
      if (m.extension && !opts_.enable_two_variable_comprehensions) continue;
      const std::size_t vars = m.two_vars ? 2 : 1;
      for (std::size_t i = 0; i < vars; ++i) {
        // A variable must be a single bare name, since it is about to be declared; `a.b` or `.a`
        // cannot be.
        if (args[i]->kind != ExprKind::kIdent || args[i]->name.starts_with(".")) {
          fail_at(args[i]->offset, "argument must be a simple name");
          return nullptr;
        }
      }
      // With equal names, one variable would hide the other inside the body.
      if (m.two_vars && args[0]->name == args[1]->name) {
        fail_at(args[0]->offset, "duplicate variable name: " + args[0]->name);
        return nullptr;
      }
      auto c = node(ExprKind::kComprehension, at);
      c->macro = m.macro;
      c->iter_var = args[0]->name;
      if (m.two_vars) c->iter_var2 = args[1]->name;
      c->iter_range = std::move(target);
      // Two arguments after the variables mean a filter followed by the body; one means the body
      // alone. `map(x, p, t)` has one variable and three arguments, so p is the filter, while
      // `transformList(i, v, t)` has two variables and no filter.
      if (args.size() == vars + 2) {  // map(x, filter, transform) and the transforms with a filter
        c->filter = std::move(args[vars]);
        c->body = std::move(args[vars + 1]);
      } else {
        c->body = std::move(args[vars]);
      }
      return c;
    }
    return call(std::move(name), at, std::move(args), std::move(target));
  }

  Lexer lex_;
  // A reference, so the options must outlive the parser.
  const ParseOptions& opts_;
  Token tok_;
  // Once set it stays set, and the parsing methods give up on it.
  std::optional<SyntaxFailure> failure_;
  std::int64_t next_id_ = 1;
  int depth_ = 0;
};

// Code points of `s` before byte `offset`.
std::size_t code_point_count(std::string_view s) {
  std::size_t n = 0;
  // Counts every byte except UTF-8 continuation bytes, which have the form 10xxxxxx. A two-byte
  // letter therefore counts once.
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

}  // namespace

// Writes each issue as a heading, the source line and a caret under the position, with issues
// separated by line breaks. In "1 +\n$" the `$` at offset 4 is reported as 2:1.
std::string format_issues(std::string_view source, const std::vector<Issue>& issues) {
  std::string out;
  for (const Issue& is : issues) {
    if (!out.empty()) out += "\n";
    // A negative offset marks an issue with the whole expression, so there is no line to show.
    if (is.offset < 0) {
      out += "ERROR: <input>:-1:0: " + is.message;
      continue;
    }
    // Keeps an offset at or beyond the end within the text, which also allows an empty source to
    // be passed.
    const std::size_t off = std::min(static_cast<std::size_t>(is.offset), source.size());
    std::size_t line_start = 0;
    int line = 1;
    for (std::size_t i = 0; i < off; ++i) {
      if (source[i] == '\n') {
        ++line;
        line_start = i + 1;
      }
    }
    std::size_t line_end = source.find('\n', line_start);
    if (line_end == std::string_view::npos) line_end = source.size();
    // Counts code points rather than bytes, so the caret is not pushed right by multi-byte
    // characters earlier in the line. The printed column starts at 1.
    const std::size_t col = code_point_count(source.substr(line_start, off - line_start));
    out += "ERROR: <input>:" + std::to_string(line) + ":" + std::to_string(col + 1) + ": " +
           is.message;
    out += "\n | ";
    out += source.substr(line_start, line_end - line_start);
    out += "\n | " + std::string(col, '.') + "^";
  }
  return out;
}

ParseResult parse(std::string_view source, const ParseOptions& options) {
  // Checked before any lexing, so an oversized source costs only the count. Exactly
  // max_code_points is still allowed.
  if (code_point_count(source) > options.max_code_points) {
    ParseResult r;
    r.issues.push_back(Issue{-1, "expression code point size exceeds limit: size: " +
                                     std::to_string(code_point_count(source)) + ", limit " +
                                     std::to_string(options.max_code_points)});
    return r;
  }
  return Parser(source, options).run();
}

}  // namespace velmora::cel
