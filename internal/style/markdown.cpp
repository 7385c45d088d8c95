/*
 * Turns Markdown into text styled for a terminal, guided by a style sheet read from JSON or built
 * in. `render` has cmark-gfm parse the text, and `Layout` walks the tree block by block, passing
 * narrower widths down and adding markers, margins and empty lines to what comes back. Inline
 * content is gathered as words in `Inline`, wrapped there, and given its escape sequences by
 * `Painter`. Pieces of text are views into the tree, the sheet or strings kept for the run, so
 * those must outlive the painting.
 */
#include "internal/style/markdown.h"

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm-extension_api.h>
#include <cmark-gfm.h>

#include <algorithm>
#include <cctype>
#include <forward_list>
#include <memory>
#include <vector>

#include "internal/style/highlight.h"
#include "platform/json/parse.h"

namespace velmora::style {
namespace {

// ---- sheets

Result<void> read_element(const json::Value& v, ElementStyle& out) {
  if (!v.is_object()) return fail(Code::kInvalidArgument, "style element is not an object");
  // Reading stops at the first value of the wrong type, which can leave `out` partly filled.
  for (const auto& [key, value] : v.as_object()) {
    auto text = [&](std::string& field) -> Result<void> {
      if (!value.is_string()) return fail(Code::kInvalidArgument, key + " is not a string");
      field = value.as_string();
      return {};
    };
    auto number = [&](int& field) -> Result<void> {
      if (!value.is_int()) return fail(Code::kInvalidArgument, key + " is not an integer");
      field = static_cast<int>(value.as_int());
      return {};
    };
    auto flag = [&](bool& field) -> Result<void> {
      if (!value.is_bool()) return fail(Code::kInvalidArgument, key + " is not a boolean");
      field = value.as_bool();
      return {};
    };
    // An unknown key matches no branch and leaves `r` a success, so it is skipped. "chroma" relies
    // on this: `parse_style_sheet` reads it separately.
    Result<void> r;
    if (key == "block_prefix") r = text(out.block_prefix);
    else if (key == "block_suffix") r = text(out.block_suffix);
    else if (key == "indent_token") r = text(out.indent_token);
    else if (key == "format") r = text(out.format);
    else if (key == "ticked") r = text(out.ticked);
    else if (key == "unticked") r = text(out.unticked);
    else if (key == "color") r = text(out.color);
    else if (key == "background_color") r = text(out.background_color);
    else if (key == "margin") r = number(out.margin);
    else if (key == "indent") r = number(out.indent);
    else if (key == "level_indent") r = number(out.level_indent);
    else if (key == "bold") r = flag(out.bold);
    else if (key == "italic") r = flag(out.italic);
    else if (key == "underline") r = flag(out.underline);
    else if (key == "crossed_out") r = flag(out.crossed_out);
    if (!r) return r;
  }
  return {};
}

// Stands for elements and token types that a sheet does not define, so that lookups can return a
// reference either way.
const ElementStyle kEmpty;

// ---- styled pieces of text

// The colours are the style sheet's own texts: a sheet outlives every
// rendering with it, and a piece of text is copied often.
struct Attr {
  bool bold = false, italic = false, underline = false, crossed_out = false;
  std::string_view color, background;
  // Equality decides which neighbours `Painter` joins into one run and which style `Inline::wrap`
  // gives a blank.
  friend bool operator==(const Attr&, const Attr&) = default;
};

// Lays an element's style over the surrounding one. Flags add up, so an inner element cannot turn
// one off; a colour it sets replaces the outer one, and an empty colour inherits.
Attr merge(Attr base, const ElementStyle& s) {
  base.bold = base.bold || s.bold;
  base.italic = base.italic || s.italic;
  base.underline = base.underline || s.underline;
  base.crossed_out = base.crossed_out || s.crossed_out;
  if (!s.color.empty()) base.color = s.color;
  if (!s.background_color.empty()) base.background = s.background_color;
  return base;
}

// The text is the document's own (a literal of its parsed tree) or one its run
// keeps: pieces are copied from words to lines to painted text, and live no
// longer than the rendering.
struct Piece {
  std::string_view text;
  Attr attr;
};

using Line = std::vector<Piece>;

// The SGR parameters of a foreground colour, as the terminal layer writes them.
std::string color_params(term::ColorProfile profile, std::string_view hex) {
  if (hex.empty() || profile == term::ColorProfile::kAscii) return "";
  // The terminal layer styles an empty text, and the parameters are cut out of its answer, from
  // after the `[` up to the first `m`: "\x1b[38;5;99m" gives "38;5;99".
  const std::string s = term::Style(term::Renderer(profile, true))
                            .foreground({std::string(hex), std::string(hex)})
                            .render("");
  if (!s.starts_with("\x1b[")) return "";
  return s.substr(2, s.find('m') - 2);
}

// Derived from the foreground form: "38;5;99" becomes "48;5;99", and "31" becomes "41". The long
// form has to be tested first, as std::stoi would read no further than its 38.
std::string background_params(term::ColorProfile profile, std::string_view hex) {
  std::string p = color_params(profile, hex);
  if (p.empty()) return p;
  if (p.starts_with("38;")) return "48;" + p.substr(3);
  return std::to_string(std::stoi(p) + 10);  // 30-37 and 90-97 move to 40-47 and 100-107
}

class Painter {
 public:
  explicit Painter(term::ColorProfile profile) : profile_(profile) {}

  // Joins neighbouring pieces of equal style first, so that a run gets one pair of escape
  // sequences instead of one per word. Trailing blanks are dropped after painting; those inside a
  // styled run stay, because the run ends in the reset sequence.
  std::string paint(const Line& line) const {
    std::string out;
    std::size_t i = 0;
    while (i < line.size()) {
      std::string text(line[i].text);
      const Attr& attr = line[i].attr;
      std::size_t j = i + 1;
      while (j < line.size() && line[j].attr == attr) text += line[j++].text;
      out += wrap(text, attr);
      i = j;
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
  }

 private:
  // Text without parameters passes through bare, which is how a sheet with no colours or flags
  // gives plain output. The profile limits the colours; the four flags do not depend on it.
  std::string wrap(const std::string& text, const Attr& a) const {
    std::string params;
    auto add = [&params](const std::string& p) {
      if (p.empty()) return;
      if (!params.empty()) params += ';';
      params += p;
    };
    if (a.bold) add("1");
    if (a.italic) add("3");
    if (a.underline) add("4");
    if (a.crossed_out) add("9");
    add(color_params(profile_, a.color));
    add(background_params(profile_, a.background));
    if (params.empty() || text.empty()) return text;
    return "\x1b[" + params + "m" + text + "\x1b[0m";
  }

  term::ColorProfile profile_;
};

// ---- inline content and word wrapping

// A run of inline content: words (possibly of several pieces), single blanks
// between them, and hard line breaks. A word's pieces follow one another in
// `pieces`.
struct Inline {
  struct Unit {
    enum Kind { kWord, kSpace, kBreak } kind = kWord;
    // Indices rather than pointers, since `pieces` may reallocate while the run is being built.
    std::size_t first = 0, count = 0;  // the word's pieces
    std::size_t width = 0;
  };
  std::vector<Unit> units;
  std::vector<Piece> pieces;
  // A list, because its nodes stay put as more are added; in a vector, short strings would move
  // with the buffer and leave the views dangling.
  std::forward_list<std::string> kept;  // texts made for the run, which its pieces name

  // `text` for as long as the run lives.
  std::string_view keep(std::string text) { return kept.emplace_front(std::move(text)); }

  static bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n'; }

  // Text that does not begin with a blank continues the last word, so "foo" followed by a strong
  // "bar" is one word of two pieces and width 6, which wrapping cannot part.
  void add_text(std::string_view text, const Attr& attr) {
    std::size_t i = 0;
    while (i < text.size()) {
      if (is_blank(text[i])) {
        while (i < text.size() && is_blank(text[i])) ++i;
        add_space();
        continue;
      }
      std::size_t end = i + 1;
      while (end < text.size() && !is_blank(text[end])) ++end;
      std::string_view word = text.substr(i, end - i);
      if (units.empty() || units.back().kind != Unit::kWord) {
        // The word starts at the current end of `pieces`. New pieces go to the last unit alone, so
        // a word's pieces stay contiguous.
        units.push_back({Unit::kWord, pieces.size(), 0, 0});
      }
      pieces.push_back({word, attr});
      ++units.back().count;
      units.back().width += display_width(word);
      i = end;
    }
  }
  // Records a blank after a word and nowhere else: runs collapse to one, and blanks at the start
  // or after a hard break vanish.
  void add_space() {
    if (!units.empty() && units.back().kind == Unit::kWord) {
      units.push_back({Unit::kSpace, 0, 0, 1});
    }
  }
  void add_break() { units.push_back({Unit::kBreak, 0, 0, 0}); }

  // Greedy wrapping; width 0 means no limit. A word wider than the width stands
  // alone on its line.
  std::vector<Line> wrap(int width) const {
    // Starting with one line means that an empty run gives one empty line, not none.
    std::vector<Line> lines(1);
    std::size_t at = 0;
    const Attr* last_attr = nullptr;
    // A blank is held back until the next word is known to go on the same line, so wrapping leaves
    // no blank at a line's end.
    bool pending_space = false;
    for (const Unit& u : units) {
      if (u.kind == Unit::kBreak) {
        lines.emplace_back();
        at = 0;
        pending_space = false;
        continue;
      }
      if (u.kind == Unit::kSpace) {
        pending_space = at > 0;
        continue;
      }
      // With width 10, "hello" and "world" need 5 + 1 + 5 = 11 columns, so "world" opens a new
      // line. The first word on a line has no pending blank and is placed without this test.
      if (pending_space && width > 0 && at + 1 + u.width > static_cast<std::size_t>(width)) {
        lines.emplace_back();
        at = 0;
        pending_space = false;
      }
      if (pending_space) {
        // The blank takes the style of its neighbours when they share one, so an
        // underlined link stays one line.
        Attr a = last_attr && *last_attr == pieces[u.first].attr ? *last_attr : Attr{};
        lines.back().push_back({" ", a});
        ++at;
      }
      lines.back().insert(lines.back().end(), pieces.begin() + static_cast<std::ptrdiff_t>(u.first),
                          pieces.begin() + static_cast<std::ptrdiff_t>(u.first + u.count));
      at += u.width;
      // The pointer stays valid because wrapping adds nothing to `pieces`.
      last_attr = &pieces[u.first + u.count - 1].attr;
      pending_space = false;
    }
    return lines;
  }
};

// cmark returns null for node types that have no literal. The view points into the tree and is
// valid as long as the node is.
std::string_view literal(cmark_node* n) {
  const char* s = cmark_node_get_literal(n);
  return s ? s : "";
}

std::string type_name(cmark_node* n) {
  const char* s = cmark_node_get_type_string(n);
  return s ? s : "";
}

// Drops the styling: `a *b* c` gives "a b c". Line breaks turn into a space, and other nodes
// contribute the text of their children.
std::string plain_text(cmark_node* n) {
  std::string out;
  for (cmark_node* c = cmark_node_first_child(n); c; c = cmark_node_next(c)) {
    switch (cmark_node_get_type(c)) {
      case CMARK_NODE_TEXT:
      case CMARK_NODE_CODE:
      case CMARK_NODE_HTML_INLINE:
        out += literal(c);
        break;
      case CMARK_NODE_SOFTBREAK:
      case CMARK_NODE_LINEBREAK:
        out += ' ';
        break;
      default:
        out += plain_text(c);
    }
  }
  return out;
}

// Width left for a block after `used` columns; 0 (no wrapping) stays 0, and a
// block with no room left is not wrapped.
int narrow(int width, int used) {
  if (width <= 0) return 0;
  return width - used > 0 ? width - used : 0;
}

// Block methods return finished lines without newlines, and the caller puts its own marker, token
// or margin in front. The widths passed down to wrapped blocks already leave room for that.
class Layout {
 public:
  Layout(const StyleSheet& sheet, term::ColorProfile profile) : sheet_(sheet), painter_(profile) {}

  // The margin is taken off the width on both sides but written on the left: with width 80 and
  // margin 2, blocks wrap at 76. Empty lines get no margin, which avoids trailing blanks.
  std::vector<std::string> document(cmark_node* doc, int width) {
    const ElementStyle& d = sheet_.element("document");
    std::vector<std::string> lines = blocks(doc, narrow(width, 2 * d.margin), 0);
    const std::string margin(static_cast<std::size_t>(d.margin), ' ');
    for (std::string& l : lines) {
      if (!l.empty()) l = margin + l;
    }
    return lines;
  }

 private:
  const ElementStyle& el(std::string_view name) const { return sheet_.element(name); }

  // Skips blocks that gave no lines, such as an empty quote, before adding the separating line, so
  // they leave no double gap.
  std::vector<std::string> blocks(cmark_node* parent, int width, int list_depth,
                                  bool tight = false) {
    std::vector<std::string> out;
    for (cmark_node* c = cmark_node_first_child(parent); c; c = cmark_node_next(c)) {
      std::vector<std::string> b = block(c, width, list_depth);
      if (b.empty()) continue;
      if (!out.empty() && !tight) out.emplace_back();
      out.insert(out.end(), b.begin(), b.end());
    }
    return out;
  }

  std::vector<std::string> paint(const std::vector<Line>& lines) const {
    std::vector<std::string> out;
    for (const Line& l : lines) out.push_back(painter_.paint(l));
    return out;
  }

  // Walks the tree depth first and hands a merged copy of the style down, so the siblings after a
  // styled node get the outer style again.
  void inlines(cmark_node* parent, const Attr& attr, Inline& out) {
    for (cmark_node* c = cmark_node_first_child(parent); c; c = cmark_node_next(c)) {
      const cmark_node_type t = cmark_node_get_type(c);
      switch (t) {
        case CMARK_NODE_TEXT:
        case CMARK_NODE_HTML_INLINE:
        case CMARK_NODE_FOOTNOTE_REFERENCE:
          out.add_text(literal(c), attr);
          break;
        // A line end in the source counts as a blank for the wrapping, while a hard break forces a
        // new line.
        case CMARK_NODE_SOFTBREAK:
          out.add_space();
          break;
        case CMARK_NODE_LINEBREAK:
          out.add_break();
          break;
        case CMARK_NODE_CODE:
          out.add_text(literal(c), merge(attr, el("code")));
          break;
        case CMARK_NODE_EMPH:
          inlines(c, merge(attr, el("emph")), out);
          break;
        case CMARK_NODE_STRONG:
          inlines(c, merge(attr, el("strong")), out);
          break;
        case CMARK_NODE_LINK: {
          const char* url_c = cmark_node_get_url(c);
          const std::string url = url_c ? url_c : "";
          const std::string text = plain_text(c);
          // A link whose text is its own target is written once; others show the text and then the
          // target. `text` and `url` are locals, so they go through `keep` for the pieces to stay
          // valid.
          if (text == url || "mailto:" + text == url) {
            out.add_text(out.keep(text), merge(attr, el("link")));
          } else {
            inlines(c, merge(attr, el("link_text")), out);
            if (!url.empty()) {
              out.add_space();
              out.add_text(out.keep(url), merge(attr, el("link")));
            }
          }
          break;
        }
        case CMARK_NODE_IMAGE: {
          std::string format = el("image_text").format;
          if (format.empty()) format = "{{.text}}";
          const auto at = format.find("{{.text}}");
          // 9 is the length of "{{.text}}". With "Image: {{.text}} ->" and the text "logo" the
          // result is "Image: logo ->", and the target follows it. A format without the
          // placeholder is used as it is.
          if (at != std::string::npos) format.replace(at, 9, plain_text(c));
          out.add_text(out.keep(std::move(format)), merge(attr, el("image_text")));
          const char* url = cmark_node_get_url(c);
          if (url && *url) {
            out.add_space();
            out.add_text(url, merge(attr, el("image")));
          }
          break;
        }
        default:
          // Extension nodes get their type numbers when the extension is registered, so they
          // cannot be case labels and are told apart by name. Other nodes pass their children on
          // in the surrounding style.
          if (type_name(c) == "strikethrough") {
            inlines(c, merge(attr, el("strikethrough")), out);
          } else {
            inlines(c, attr, out);
          }
      }
    }
  }

  std::vector<std::string> text_block(cmark_node* n, const Attr& attr, int width) {
    Inline content;
    inlines(n, attr, content);
    // The pieces may refer to strings held by `content`, so painting has to finish before it goes
    // out of scope.
    return paint(content.wrap(width));
  }

  std::vector<std::string> block(cmark_node* n, int width, int list_depth) {
    switch (cmark_node_get_type(n)) {
      case CMARK_NODE_PARAGRAPH:
        return text_block(n, merge({}, el("paragraph")), width);
      case CMARK_NODE_HEADING: {
        const std::string level = "h" + std::to_string(cmark_node_get_heading_level(n));
        // The level's style goes over the general heading style. The prefix joins the run as its
        // first word, so "##" gives "## Title" and counts towards the wrap width.
        Attr attr = merge(merge({}, el("heading")), el(level));
        const std::string& prefix = el(level).block_prefix;
        Inline content;
        if (!prefix.empty()) content.add_text(prefix, attr), content.add_space();
        inlines(n, attr, content);
        return paint(content.wrap(width));
      }
      case CMARK_NODE_BLOCK_QUOTE: {
        const ElementStyle& q = el("block_quote");
        std::string token;
        // An indent below 1 still writes the token once. The contents lose the width of the whole
        // token: with "| " and 76 columns they wrap at 74.
        for (int i = 0; i < std::max(q.indent, 1); ++i) token += q.indent_token;
        std::vector<std::string> lines =
            blocks(n, narrow(width, static_cast<int>(display_width(token))), list_depth);
        // Empty lines between quoted blocks get the token too, trimmed from "| " to "|", so the
        // bar runs on unbroken.
        for (std::string& l : lines) {
          l = token + l;
          while (!l.empty() && l.back() == ' ') l.pop_back();
        }
        return lines;
      }
      case CMARK_NODE_LIST:
        return list(n, width, list_depth);
      case CMARK_NODE_CODE_BLOCK:
        return code_block(n);
      // Raw HTML is shown as written, without wrapping or styling. Its trailing newlines go, as
      // they would turn into empty lines.
      case CMARK_NODE_HTML_BLOCK: {
        std::string text(literal(n));
        while (!text.empty() && text.back() == '\n') text.pop_back();
        return split_lines(text);
      }
      case CMARK_NODE_THEMATIC_BREAK: {
        std::string rule = el("hr").format;
        // A sheet may put newlines around the rule, as "\n--------\n" does. They are removed
        // because `blocks` already sets the spacing.
        rule.erase(std::remove(rule.begin(), rule.end(), '\n'), rule.end());
        if (rule.empty()) rule = "--------";
        return {painter_.paint({{rule, merge({}, el("hr"))}})};
      }
      default:
        // Tables come from an extension and are recognised by name. Any other type without a case
        // of its own is reduced to its child blocks.
        if (type_name(n) == "table") return table(n);
        return blocks(n, width, list_depth);
    }
  }

  // Gives one line more than there are newlines: "a\nb" gives two lines, and an empty text gives
  // one empty line.
  static std::vector<std::string> split_lines(std::string_view text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (true) {
      const auto nl = text.find('\n', start);
      out.emplace_back(text.substr(start, nl == std::string_view::npos ? nl : nl - start));
      if (nl == std::string_view::npos) break;
      start = nl + 1;
    }
    return out;
  }

  // Items start with their marker and hang their other lines under its end; a
  // list inside an item is indented by the list's level indent instead.
  std::vector<std::string> list(cmark_node* n, int width, int list_depth) {
    const int level_indent = el("list").level_indent;
    const bool ordered = cmark_node_get_list_type(n) == CMARK_ORDERED_LIST;
    const bool tight = cmark_node_get_list_tight(n) != 0;
    // Counting begins at the list's own first number, so a list that opens with 3 shows 3, 4, 5.
    int number = cmark_node_get_list_start(n);
    std::vector<std::string> out;
    for (cmark_node* item = cmark_node_first_child(n); item; item = cmark_node_next(item)) {
      std::string marker;
      // Tested before `ordered`, so a task item shows its box in place of a number.
      if (type_name(item) == "tasklist") {
        marker = cmark_gfm_extensions_get_tasklist_item_checked(item) ? el("task").ticked
                                                                       : el("task").unticked;
      } else if (ordered) {
        marker = std::to_string(number++) + el("enumeration").block_prefix;
      } else {
        marker = el("item").block_prefix;
      }
      // Measured in columns, not bytes, so that a non-ASCII bullet does not push the hanging lines
      // too far right.
      const int marker_width = static_cast<int>(display_width(marker));
      if (!out.empty() && !tight) out.emplace_back();
      std::vector<std::string> body;
      for (cmark_node* c = cmark_node_first_child(item); c; c = cmark_node_next(c)) {
        const bool nested = cmark_node_get_type(c) == CMARK_NODE_LIST;
        const int shift = nested ? level_indent : marker_width;
        std::vector<std::string> lines = block(c, narrow(width, shift), list_depth + 1);
        if (!body.empty() && !tight) body.emplace_back();
        for (std::size_t i = 0; i < lines.size(); ++i) {
          // True for the item's very first line, whichever child it comes from. After the marker
          // "10. " the item's other lines get four blanks, while those of a nested list get
          // `level_indent` blanks.
          const bool first = body.empty();
          std::string line = first ? marker + lines[i]
                             : lines[i].empty()
                                 ? std::string()
                                 : std::string(static_cast<std::size_t>(shift), ' ') + lines[i];
          while (!line.empty() && line.back() == ' ') line.pop_back();
          body.push_back(std::move(line));
        }
      }
      // An item without lines still shows its marker, with "* " trimmed to "*". For a marker of
      // blanks alone the search gives npos, and npos + 1 wraps to 0, so the line is empty.
      if (body.empty()) body.push_back(marker.substr(0, marker.find_last_not_of(' ') + 1));
      out.insert(out.end(), body.begin(), body.end());
    }
    return out;
  }

  // Falls back to broader types by cutting at the last underscore: "literal_string" is tried
  // first, then "literal", and after that the empty style is returned.
  const ElementStyle& token_style(std::string_view type) const {
    std::string name(type);
    while (true) {
      auto it = sheet_.chroma.find(name);
      if (it != sheet_.chroma.end()) return it->second;
      const auto cut = name.rfind('_');
      if (cut == std::string::npos) break;
      name.resize(cut);
    }
    return kEmpty;
  }

  // Code is not wrapped, so no width is passed in. The token texts are views into the local
  // `code`, which has to stay unchanged until the lines are painted.
  std::vector<std::string> code_block(cmark_node* n) {
    const ElementStyle& cb = el("code_block");
    std::string code(literal(n));
    while (!code.empty() && code.back() == '\n') code.pop_back();
    const char* info = cmark_node_get_fence_info(n);
    std::vector<Line> lines(1);
    const std::vector<Token> tokens = highlight(info ? info : "", code);
    for (const Token& t : tokens) {
      const Attr attr = merge({}, token_style(t.type));
      std::string_view text = t.text;
      // A token can span lines, as a whole block of plain text does. It is cut at each newline and
      // its style is repeated on the next line, so no escape sequence runs across a line end.
      while (true) {
        const auto nl = text.find('\n');
        if (nl != 0) lines.back().push_back({text.substr(0, nl), attr});
        if (nl == std::string_view::npos) break;
        lines.emplace_back();
        text.remove_prefix(nl + 1);
      }
    }
    const std::string margin(static_cast<std::size_t>(cb.margin), ' ');
    std::vector<std::string> out;
    for (const Line& l : lines) {
      std::string painted = painter_.paint(l);
      // The margin is added after painting, so a background colour does not cover it.
      out.push_back(painted.empty() ? painted : margin + painted);
    }
    return out;
  }

  // The first pass paints the cells and finds the column widths, and the second pads and joins
  // them. Cells are not wrapped, so a table can be wider than the word wrap width.
  std::vector<std::string> table(cmark_node* n) {
    std::vector<std::vector<std::string>> rows;
    std::vector<std::size_t> widths;
    std::size_t header_rows = 0;
    for (cmark_node* row = cmark_node_first_child(n); row; row = cmark_node_next(row)) {
      if (cmark_gfm_extensions_get_table_row_is_header(row)) ++header_rows;
      std::vector<std::string> cells;
      for (cmark_node* cell = cmark_node_first_child(row); cell; cell = cmark_node_next(cell)) {
        Inline content;
        inlines(cell, {}, content);
        std::vector<std::string> painted = paint(content.wrap(0));
        cells.push_back(painted.empty() ? "" : painted.front());
        if (widths.size() < cells.size()) widths.push_back(0);
        // The cell is already painted; `display_width` leaves escape sequences out, so styled and
        // plain cells line up.
        widths[cells.size() - 1] = std::max(widths[cells.size() - 1], display_width(cells.back()));
      }
      rows.push_back(std::move(cells));
    }
    std::vector<std::string> out;
    for (std::size_t r = 0; r < rows.size(); ++r) {
      std::string line;
      for (std::size_t c = 0; c < widths.size(); ++c) {
        const std::string cell = c < rows[r].size() ? rows[r][c] : "";
        if (c > 0) line += " | ";
        // A row with fewer cells is filled up with blanks. The subtraction cannot go below zero,
        // as `widths[c]` is the maximum over the column.
        line += cell + std::string(widths[c] - display_width(cell), ' ');
      }
      while (!line.empty() && line.back() == ' ') line.pop_back();
      out.push_back(std::move(line));
      // True after the last header row. Without header rows the count is 0, which `r + 1` does not
      // reach, so no rule is drawn.
      if (r + 1 == header_rows) {
        std::string rule;
        for (std::size_t c = 0; c < widths.size(); ++c) {
          // "-+-" is as wide as " | ", so the crosses sit under the bars: widths 3 and 5 give
          // "----+------".
          if (c > 0) rule += "-+-";
          rule += std::string(widths[c], '-');
        }
        out.push_back(std::move(rule));
      }
    }
    return out;
  }

  // Held by reference, and the colours in `Attr` point into it, so the sheet must outlive the
  // layout.
  const StyleSheet& sheet_;
  Painter painter_;
};

// cmark objects come from cmark's own allocator and have to go back through its free functions,
// not `delete`.
struct ParserDeleter {
  void operator()(cmark_parser* p) const { cmark_parser_free(p); }
};
// Freeing the root frees the whole tree, and with it the literals that pieces point to.
struct NodeDeleter {
  void operator()(cmark_node* n) const { cmark_node_free(n); }
};

}  // namespace

// A name the sheet lacks gives the shared empty style, so callers need no check.
const ElementStyle& StyleSheet::element(std::string_view name) const {
  auto it = elements.find(name);
  return it == elements.end() ? kEmpty : it->second;
}

// The first bad entry ends the reading, and the error is wrapped with the name of the element or
// token it was found in.
Result<StyleSheet> parse_style_sheet(std::string_view json_text) {
  auto v = json::parse(json_text);
  if (!v) return wrap(std::move(v).error(), "reading style sheet");
  if (!v->is_object()) return fail(Code::kInvalidArgument, "style sheet is not an object");
  StyleSheet sheet;
  for (const auto& [name, element] : v->as_object()) {
    ElementStyle s;
    if (auto r = read_element(element, s); !r) return wrap(std::move(r).error(), name);
    sheet.elements[name] = s;
    // `element` is known to be an object here, since `read_element` has refused other values.
    // Token styles from different elements share one map, where a later entry replaces an earlier
    // one of the same name.
    const json::Value* chroma = element.find("chroma");
    if (!chroma) continue;
    if (!chroma->is_object())
      return fail(Code::kInvalidArgument, name + ": chroma is not an object");
    for (const auto& [token, style] : chroma->as_object()) {
      ElementStyle t;
      if (auto r = read_element(style, t); !r) return wrap(std::move(r).error(), token);
      sheet.chroma[token] = t;
    }
  }
  return sheet;
}

// Built on the first call and shared afterwards; C++ makes the initialization of a local static
// thread-safe. It sets no colours or flags, so `Painter` adds no escape sequences.
const StyleSheet& ascii_style_sheet() {
  static const StyleSheet kSheet = [] {
    StyleSheet s;
    s.elements["document"] = {.block_prefix = "\n", .margin = 2};
    s.elements["block_quote"] = {.indent_token = "| ", .indent = 1};
    s.elements["list"] = {.level_indent = 2};
    s.elements["heading"] = {.block_suffix = "\n"};
    for (int level = 1; level <= 6; ++level) {
      // Level 3 gets "###"; the heading layout adds the blank after it.
      s.elements["h" + std::to_string(level)] = {.block_prefix = std::string(level, '#')};
    }
    s.elements["hr"] = {.format = "\n--------\n"};
    s.elements["item"] = {.block_prefix = "* "};
    s.elements["enumeration"] = {.block_prefix = ". "};
    s.elements["task"] = {.ticked = "[x] ", .unticked = "[ ] "};
    s.elements["image_text"] = {.format = "Image: {{.text}} ->"};
    s.elements["code_block"] = {.margin = 2};
    return s;
  }();
  return kSheet;
}

// `options.sheet` must not be null. The returned text owns its characters and does not depend on
// the tree or the input.
Result<std::string> render(std::string_view markdown, const RenderOptions& options) {
  // Has to come first, because the lookup by name below finds registered extensions.
  cmark_gfm_core_extensions_ensure_registered();
  std::unique_ptr<cmark_parser, ParserDeleter> parser(cmark_parser_new(CMARK_OPT_DEFAULT));
  if (!parser) return fail(Code::kInternal, "making the Markdown parser");
  for (const char* name : {"table", "strikethrough", "tasklist", "autolink"}) {
    // Extensions must be attached before the text is fed in. One that is not found is passed over,
    // and its syntax is then read as ordinary Markdown.
    if (cmark_syntax_extension* ext = cmark_find_syntax_extension(name)) {
      cmark_parser_attach_syntax_extension(parser.get(), ext);
    }
  }
  cmark_parser_feed(parser.get(), markdown.data(), markdown.size());
  std::unique_ptr<cmark_node, NodeDeleter> doc(cmark_parser_finish(parser.get()));
  if (!doc) return fail(Code::kInternal, "parsing Markdown");

  Layout layout(*options.sheet, options.profile);
  const std::vector<std::string> lines = layout.document(doc.get(), options.word_wrap);
  // The document's prefix opens the output, and a newline ends each line: with the prefix "\n",
  // the lines "  a" and "  b" give "\n  a\n  b\n".
  std::string out = options.sheet->element("document").block_prefix;
  for (const std::string& line : lines) out += line + '\n';
  return out;
}

// Counts code points outside escape sequences, one column for each: "\x1b[1mab\x1b[0m" has width
// 2.
std::size_t display_width(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == 0x1b && i + 1 < text.size() && text[i + 1] == '[') {
      // Steps over the escape and its `[`. The loop below stops on the letter that ends the
      // sequence, and the outer `++i` passes it.
      i += 2;
      while (i < text.size() && !std::isalpha(static_cast<unsigned char>(text[i]))) ++i;
      continue;
    }
    if (begins_code_point(text[i])) ++n;
  }
  return n;
}

}  // namespace velmora::style
