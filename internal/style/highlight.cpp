/*
 * Cuts a code block into typed pieces in one forward pass. The language word picks one of three
 * scanners or, when it names none of them, a single token for the whole text. A scanner looks at
 * the character under the cursor, works out where its piece ends and hands that end to `emit`,
 * which records the piece and moves the cursor there. The next piece starts where the last one
 * stopped, so the pieces join up to the input as long as a branch moves forward by at least one
 * character. The tokens are views into the caller's text, which has to outlive them.
 */
#include "internal/style/highlight.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <string>

namespace velmora::style {
namespace {

enum class Language { kText, kYaml, kJson, kShell };

// The word ends at the first blank or `{`, so "YAML {x}" and "yaml" pick the same scanner. An
// empty or unknown word gives kText.
Language language_of(std::string_view info) {
  std::string word;
  for (char c : info.substr(0, info.find_first_of(" \t{"))) {
    word += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  if (word == "yaml" || word == "yml") return Language::kYaml;
  if (word == "json") return Language::kJson;
  if (word == "bash" || word == "sh" || word == "shell" || word == "console" || word == "zsh") {
    return Language::kShell;
  }
  return Language::kText;
}

// The cast matters: std::isdigit is undefined for negative values, which non-ASCII bytes have
// where char is signed.
bool is_digit(char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }
bool is_word(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '-' || c == '.' ||
         c == '/';
}

// The end of a quoted string starting at `at` (the quote), past its closing quote,
// or the end of the line when it has none.
std::size_t string_end(std::string_view s, std::size_t at, bool backslash_escapes) {
  const char quote = s[at];
  std::size_t i = at + 1;
  while (i < s.size() && s[i] != quote && s[i] != '\n') {
    // A backslash is stepped over together with the character after it, so the scan of "a\"b" goes
    // on past the inner quote.
    if (backslash_escapes && s[i] == '\\' && i + 1 < s.size()) ++i;
    ++i;
  }
  return i < s.size() && s[i] == quote ? i + 1 : i;
}

// Checks the shape, not the value: an optional sign, then digits mixed with `.`, `e`, `E` and `_`,
// with at least one digit. "-1_000.5" passes; "-" and "." do not.
bool is_number(std::string_view w) {
  if (w.empty()) return false;
  std::size_t i = (w[0] == '-' || w[0] == '+') ? 1 : 0;
  if (i >= w.size()) return false;
  bool digit = false;
  for (; i < w.size(); ++i) {
    if (is_digit(w[i])) {
      digit = true;
    } else if (w[i] != '.' && w[i] != 'e' && w[i] != 'E' && w[i] != '_') {
      return false;
    }
  }
  return digit;
}

bool is_constant(std::string_view w) {
  return w == "true" || w == "false" || w == "null" || w == "~";
}

class Lexer {
 public:
  explicit Lexer(std::string_view code) : code_(code) {}

  // `end` is an offset into the code, not a length. One equal to the cursor adds no token, which
  // keeps empty pieces out of the result.
  void emit(std::size_t end, std::string_view type) {
    if (end > pos_) out_.push_back({code_.substr(pos_, end - pos_), type});
    pos_ = end;
  }
  std::size_t line_end() const {
    const auto nl = code_.find('\n', pos_);
    return nl == std::string_view::npos ? code_.size() : nl;
  }
  bool at_line_start() const { return pos_ == 0 || code_[pos_ - 1] == '\n'; }
  std::size_t word_end(std::size_t from) const {
    while (from < code_.size() && is_word(code_[from])) ++from;
    return from;
  }

  void yaml();
  void json();
  void shell();
  // Moves the tokens out, so it has to be the last call on a lexer.
  std::vector<Token> take() { return std::move(out_); }

 private:
  std::string_view code_;
  std::size_t pos_ = 0;
  std::vector<Token> out_;
};

void Lexer::yaml() {
  while (pos_ < code_.size()) {
    const char c = code_[pos_];
    // In "a#b" the `#` has no whitespace before it and stays part of the value.
    if (c == '#' && (pos_ == 0 || std::isspace(static_cast<unsigned char>(code_[pos_ - 1])))) {
      emit(line_end(), "comment");
    } else if (c == ' ' || c == '\t' || c == '\n') {
      emit(pos_ + 1, "text");
    } else if (c == '"' || c == '\'') {
      emit(string_end(code_, pos_, c == '"'), "literal_string");
    } else if (c == '-' && (pos_ + 1 >= code_.size() || code_[pos_ + 1] == ' ')) {
      emit(pos_ + 1, "punctuation");
    } else if (c == ':' || c == '{' || c == '}' || c == '[' || c == ']' || c == ',' || c == '|' ||
               c == '>') {
      emit(pos_ + 1, "punctuation");
    } else {
      // A key runs to ": " or ":" at the end of the line; a value to the end of the line.
      std::size_t end = pos_;
      // In "v1 # c" the scan stops at the space before `#`, so that the comment branch gets its
      // turn. The colon in "10:30" has no space or line end behind it and stays in the value.
      while (end < code_.size() && code_[end] != '\n' &&
             !(code_[end] == ':' && (end + 1 >= code_.size() || code_[end + 1] == ' ' ||
                                     code_[end + 1] == '\n')) &&
             !(code_[end] == ' ' && end + 1 < code_.size() && code_[end + 1] == '#')) {
        ++end;
      }
      const bool key = end < code_.size() && code_[end] == ':';
      std::string_view word = code_.substr(pos_, end - pos_);
      while (!word.empty() && word.back() == ' ') word.remove_suffix(1);
      // Blanks before the colon or the comment are left for later turns, which emit them as text.
      // The first character here is not a space, so `stop` lies past the cursor and the loop moves
      // on.
      const std::size_t stop = pos_ + word.size();
      if (key) {
        emit(stop, "name_tag");
      } else if (is_number(word)) {
        emit(stop, "literal_number");
      } else if (is_constant(word)) {
        emit(stop, "keyword");
      } else {
        emit(stop, "literal_string");
      }
    }
  }
}

void Lexer::json() {
  while (pos_ < code_.size()) {
    const char c = code_[pos_];
    if (std::isspace(static_cast<unsigned char>(c))) {
      emit(pos_ + 1, "text");
    } else if (c == '"') {
      const std::size_t end = string_end(code_, pos_, true);
      // Looks ahead for a colon without consuming the gap: in `"a" : 1` the string is a key, and
      // the space after it becomes a text token on the next turn.
      std::size_t after = end;
      while (after < code_.size() && (code_[after] == ' ' || code_[after] == '\t')) ++after;
      emit(end, after < code_.size() && code_[after] == ':' ? "name_tag" : "literal_string");
    } else if (c == '{' || c == '}' || c == '[' || c == ']' || c == ',' || c == ':') {
      emit(pos_ + 1, "punctuation");
    } else if (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '+') {
      const std::size_t end = word_end(pos_ + 1);
      const std::string_view word = code_.substr(pos_, end - pos_);
      // A bare word such as `yes` is no JSON value, so it is marked as an error but kept in the
      // output.
      emit(end, is_number(word) ? "literal_number" : is_constant(word) ? "keyword" : "error");
    } else {
      emit(pos_ + 1, "error");
    }
  }
}

void Lexer::shell() {
  static constexpr std::array<std::string_view, 16> kKeywords = {
      "if", "then", "else", "elif", "fi", "for", "in", "do", "done", "while",
      "until", "case", "esac", "function", "select", "time"};
  static constexpr std::array<std::string_view, 12> kBuiltins = {
      "cd", "echo", "export", "source", "set", "unset", "read", "exit",
      "eval", "exec", "alias", "printf"};
  while (pos_ < code_.size()) {
    const char c = code_[pos_];
    if (c == '#' && (pos_ == 0 || std::isspace(static_cast<unsigned char>(code_[pos_ - 1])))) {
      emit(line_end(), "comment");
    } else if (std::isspace(static_cast<unsigned char>(c))) {
      emit(pos_ + 1, "text");
    } else if (c == '"' || c == '\'') {
      emit(string_end(code_, pos_, c == '"'), "literal_string");
    } else if (c == '$') {
      // The braced forms run to the first closing character, or to the end of the line when there
      // is none. A plain name takes letters, digits and underscores, so "$A/b" ends after "$A".
      std::size_t end = pos_ + 1;
      if (end < code_.size() && (code_[end] == '{' || code_[end] == '(')) {
        const char close = code_[end] == '{' ? '}' : ')';
        const auto at = code_.find(close, end);
        end = at == std::string_view::npos ? line_end() : at + 1;
      } else {
        while (end < code_.size() &&
               (std::isalnum(static_cast<unsigned char>(code_[end])) || code_[end] == '_')) {
          ++end;
        }
      }
      emit(end, "name");
    } else if (c == '|' || c == '&' || c == ';' || c == '>' || c == '<' || c == '=' ||
               c == '\\') {
      emit(pos_ + 1, "operator");
    } else if (c == '(' || c == ')' || c == '{' || c == '}' || c == '[' || c == ']') {
      emit(pos_ + 1, "punctuation");
    } else {
      // The first character is taken without a test, which guarantees progress. An `=` ends the
      // word, so "A=b" gives "A", "=" and "b".
      std::size_t end = pos_ + 1;
      while (end < code_.size() && !std::isspace(static_cast<unsigned char>(code_[end])) &&
             std::string_view("|&;<>()=\"'$").find(code_[end]) == std::string_view::npos) {
        ++end;
      }
      const std::string_view word = code_.substr(pos_, end - pos_);
      const auto has = [word](const auto& list) {
        return std::find(list.begin(), list.end(), word) != list.end();
      };
      // The match goes by the word's text, not by its position in the command.
      if (has(kKeywords)) {
        emit(end, "keyword");
      } else if (has(kBuiltins)) {
        emit(end, "name_builtin");
      } else if (is_number(word)) {
        emit(end, "literal_number");
      } else {
        emit(end, "text");
      }
    }
  }
}

}  // namespace

// Empty `code` gives an empty list for every language: the scanners' loops do not run, and `emit`
// drops the empty piece.
std::vector<Token> highlight(std::string_view language, std::string_view code) {
  Lexer lexer(code);
  switch (language_of(language)) {
    case Language::kYaml:
      lexer.yaml();
      break;
    case Language::kJson:
      lexer.json();
      break;
    case Language::kShell:
      lexer.shell();
      break;
    case Language::kText:
      lexer.emit(code.size(), "text");
      break;
  }
  return lexer.take();
}

}  // namespace velmora::style
