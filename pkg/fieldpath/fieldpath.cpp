/*
 * Turns path text into segments and back. parse drives a Lexer whose state functions move through
 * the text and hand each token to a callback; the callback appends a segment for a name or a
 * bracketed part and ignores punctuation. An error token ends the run, and parse then returns the
 * failure in place of the segments gathered so far. The choice between key and index is made for
 * bracketed parts only, so plain digits after a period stay a key.
 */
#include "pkg/fieldpath/fieldpath.h"

#include <fmt/format.h>

#include <limits>
#include <optional>

namespace velmora::fieldpath {
namespace {

enum class ItemType { kError, kPeriod, kLeftBracket, kRightBracket, kField, kFieldOrIndex };

// The view in val points into the text given to the Lexer, so an item must not outlive that text.
// For an error, pos is the byte offset that the message reports.
struct Item {
  ItemType type;
  std::size_t pos;
  std::string_view val;  // for an error item, the message is in Lexer::error
};

// A state machine over the path text; run() calls `emit` with each token in
// order and stops after the first error. Tokens are consumed as they come,
// so no token list is ever built.
class Lexer {
 public:
  explicit Lexer(std::string_view input) : input_(input) {}

  // Starts in kField even when the path is empty or opens with a bracket, because lex_field emits
  // nothing for an empty stretch. The positions are not reset at the end, so one Lexer serves one
  // run.
  template <class Emit>
  void run(Emit&& on_item) {
    State state = State::kField;
    while (state != State::kDone) {
      switch (state) {
        case State::kField:
          state = lex_field(on_item);
          break;
        case State::kPeriod:
          state = lex_period(on_item);
          break;
        case State::kLeftBracket:
          state = lex_left_bracket(on_item);
          break;
        case State::kFieldOrIndex:
          state = lex_field_or_index(on_item);
          break;
        case State::kRightBracket:
          state = lex_right_bracket(on_item);
          break;
        case State::kDone:
          break;
      }
    }
  }

  const std::string& error() const { return error_; }

 private:
  enum class State { kField, kPeriod, kLeftBracket, kFieldOrIndex, kRightBracket, kDone };

  // Hands over the text from start_ to pos_, unless it is empty.
  template <class Emit>
  void emit(Emit& on_item, ItemType type) {
    // Skipping empty text is what lets "a[0].b" work: after the ']' the lexer is back in kField,
    // finds the '.' at once, and must not produce an empty name between the two.
    if (pos_ > start_) on_item(Item{type, start_, input_.substr(start_, pos_ - start_)});
    start_ = pos_;
  }

  template <class Emit>
  State errorf(Emit& on_item, std::size_t pos, std::string message) {
    // Stored before the item is handed over, since the callback in parse reads error() while it
    // handles that item.
    error_ = std::move(message);
    on_item(Item{ItemType::kError, pos, {}});
    return State::kDone;
  }

  template <class Emit>
  State lex_field(Emit& on_item) {
    const std::size_t at = input_.find_first_of(".[]", pos_);
    if (at == std::string_view::npos) {
      pos_ = input_.size();
      emit(on_item, ItemType::kField);
      return State::kDone;
    }
    switch (input_[at]) {
      case '.':
        pos_ = at;
        emit(on_item, ItemType::kField);
        return State::kPeriod;
      case '[':
        pos_ = at;
        emit(on_item, ItemType::kField);
        return State::kLeftBracket;
      // Bracketed parts consume their own ']', so one met here has no opening partner: "a]b" fails
      // at position 1.
      default:
        return errorf(on_item, at, "unexpected ']'");
    }
  }

  template <class Emit>
  State lex_period(Emit& on_item) {
    // The text holds at least this period, so size() - 1 cannot wrap. Refusing a period in last
    // place ("a." fails at 1) also keeps the read of input_[pos_] below in range.
    if (pos_ == 0 || pos_ == input_.size() - 1) return errorf(on_item, pos_, "unexpected '.'");
    ++pos_;
    emit(on_item, ItemType::kPeriod);
    switch (input_[pos_]) {
      case '.':
        return errorf(on_item, pos_, "unexpected '.'");
      case '[':
        return errorf(on_item, pos_, "unexpected '['");
      // A ']' after the period also goes this way and is refused by lex_field, so "a.]" fails at
      // position 2.
      default:
        return State::kField;
    }
  }

  template <class Emit>
  State lex_left_bracket(Emit& on_item) {
    // Ensures that the search for ']' in lex_field_or_index finds one, so that function needs no
    // check for npos.
    if (input_.find(']', pos_) == std::string_view::npos) {
      return errorf(on_item, pos_, "unterminated '['");
    }
    ++pos_;
    emit(on_item, ItemType::kLeftBracket);
    return State::kFieldOrIndex;
  }

  template <class Emit>
  State lex_field_or_index(Emit& on_item) {
    const std::size_t close = input_.find(']', pos_);
    if (close == pos_) return errorf(on_item, pos_, "unexpected ']'");
    // Looks only as far as the closing bracket, so the second part of "a[0][1]" is not taken for
    // nesting. In "a[b[c]]" pos_ is 2 and open is 1, which gives position 3.
    const std::size_t open = input_.substr(pos_, close - pos_).find('[');
    if (open != std::string_view::npos) return errorf(on_item, pos_ + open, "unexpected '['");
    pos_ = close;
    emit(on_item, ItemType::kFieldOrIndex);
    return State::kRightBracket;
  }

  template <class Emit>
  State lex_right_bracket(Emit& on_item) {
    // pos_ stands on the ']' where lex_field_or_index stopped.
    ++pos_;
    emit(on_item, ItemType::kRightBracket);
    return State::kField;
  }

  std::string_view input_;
  std::size_t pos_ = 0;
  std::size_t start_ = 0;
  std::string error_;
};

// Strips both quote characters in any mix and without pairing them; text made of quotes alone
// gives an empty view.
std::string_view trim_quotes(std::string_view s) {
  const std::size_t first = s.find_first_not_of("'\"");
  if (first == std::string_view::npos) return {};
  const std::size_t last = s.find_last_not_of("'\"");
  return s.substr(first, last - first + 1);
}

// The value of a text of decimal digits that fits 32 unsigned bits.
std::optional<std::uint64_t> parse_index(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked after each digit, so n is below 2^32 before the next multiplication and the 64-bit
    // sum cannot overflow, however long the text is.
    if (n > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  return n;
}

}  // namespace

Segment field(std::string name) { return Segment{SegmentType::kField, std::move(name), 0}; }

Segment field_or_index(std::string_view text) {
  // Tried on the raw text, before quotes are trimmed, so "'12'" becomes the key "12" and not index
  // 12.
  if (auto index = parse_index(text)) return Segment{SegmentType::kIndex, {}, *index};
  return field(std::string(trim_quotes(text)));
}

Result<Segments> parse(std::string_view path) {
  Segments segments;
  std::optional<Error> failure;
  Lexer lexer(path);
  lexer.run([&](const Item& item) {
    switch (item.type) {
      case ItemType::kError:
        failure.emplace(Code::kInvalidArgument,
                        fmt::format("{} at position {}", lexer.error(), item.pos));
        break;
      case ItemType::kField:
        segments.push_back(field(std::string(trim_quotes(item.val))));
        break;
      case ItemType::kFieldOrIndex:
        segments.push_back(field_or_index(item.val));
        break;
      case ItemType::kPeriod:
      case ItemType::kLeftBracket:
      case ItemType::kRightBracket:
        break;
    }
  });
  if (failure) return std::unexpected(std::move(*failure));
  return segments;
}

std::string to_string(const Segments& segments) {
  std::string out;
  for (const Segment& s : segments) {
    switch (s.type) {
      case SegmentType::kField:
        // Written as ".b.c", the single name "b.c" would read back as two fields; the brackets
        // keep it whole.
        if (s.field == "*" || s.field.find('.') != std::string::npos) {
          out += '[';
          out += s.field;
          out += ']';
        } else {
          out += '.';
          out += s.field;
        }
        break;
      case SegmentType::kIndex:
        out += fmt::format("[{}]", s.index);
        break;
    }
  }
  if (!out.empty() && out.front() == '.') out.erase(0, 1);
  return out;
}

}  // namespace velmora::fieldpath
