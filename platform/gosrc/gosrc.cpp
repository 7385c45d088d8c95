/*
 * Turns Go declarations held as token lists into gofmt-style source, and edits those lists before
 * printing. print() walks the declarations in order and hands each to a helper for its kind;
 * struct, const and var blocks pass through align(), which relies on the column writer, while
 * function bodies get only tabs. The editing functions share each_code(), which reaches every
 * piece of code in a file, so an edit made before print() shows up wherever the name occurs as a
 * marked token. Text that arrives as a plain string is split by parse_type() for types, or by
 * raw_lines() for the two comment functions. Literal text tokens are never searched for names, so
 * only code whose identifiers were marked when it was built can be renamed or unqualified.
 */
#include "platform/gosrc/gosrc.h"

#include <algorithm>
#include <array>

#include "platform/gofmt/quote.h"
#include "platform/io/io.h"
#include "platform/tabwriter/tabwriter.h"

namespace velmora::gosrc {
namespace {

// Searched linearly by is_identifier(), so order does not matter. Predeclared names such as
// "string" or "nil" are absent because Go lets programs redeclare them.
constexpr std::array<std::string_view, 25> kKeywords = {
    "break",  "case",    "chan",  "const", "continue", "default", "defer",
    "else",   "fallthrough", "for", "func", "go",      "goto",    "if",
    "import", "interface", "map", "package", "range",  "return",  "select",
    "struct", "switch",  "type",  "var"};

bool ident_start(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool ident_char(char c) { return ident_start(c) || (c >= '0' && c <= '9'); }

// The escape bytes of the column writer: text between two of them is one
// piece whose tabs do not end cells.
constexpr char kEscape = '\xff';

// Protects text that may hold tabs of its own, such as comments, tags and values. align() removes
// the two added bytes again after layout.
std::string escaped(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += kEscape;
  out += text;
  out += kEscape;
  return out;
}

// Lines of cells laid out by the column writer as gofmt lays them out
// (padding 1, blanks), each line then indented by `indent` tabs.
std::string align(const std::vector<std::string>& lines, int indent) {
  std::string laid;
  io::StringWriter sink(laid);
  tabwriter::Writer w(sink, tabwriter::Options{.min_width = 0, .tab_width = 8, .padding = 1});
  for (const std::string& line : lines) {
    (void)w.write(line);
    (void)w.write("\n");
  }
  (void)w.flush();
  // The second pass indents only after the columns are settled, so the leading tabs cannot be
  // taken for cell ends.
  std::string out;
  std::string_view rest = laid;
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    // Empty lines get no tabs, as gofmt leaves no trailing blanks.
    if (!line.empty()) out.append(static_cast<std::size_t>(indent), '\t');
    for (char c : line) {
      // The escape bytes come through the column writer with the text, so they are dropped here.
      // Any such byte inside the text is dropped too; it is never part of valid UTF-8.
      if (c != kEscape) out += c;
    }
    out += '\n';
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return out;
}

void print_comment_lines(std::string& out, const std::vector<std::string>& lines,
                         std::string_view indent) {
  for (const std::string& line : lines) {
    out += indent;
    // An empty line becomes a bare "//", without the blank that would otherwise trail it.
    out += line.empty() ? "//" : "// " + line;
    out += '\n';
  }
}

std::vector<std::string> comment_cells(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const std::string& line : lines) out.push_back(escaped(line.empty() ? "//" : "// " + line));
  return out;
}

void print_struct(std::string& out, const Decl& d) {
  out += "type " + d.name;
  // gofmt writes a struct without fields on one line, so this case returns before the block form
  // is begun.
  if (d.fields.empty()) {
    out += " struct{}\n";
    return;
  }
  out += " struct {\n";
  std::vector<std::string> lines;
  for (const Field& f : d.fields) {
    // Comment lines go into the same list as the fields, so that they stay directly above their
    // field once the whole block is laid out in one call.
    for (std::string& c : comment_cells(f.doc)) lines.push_back(std::move(c));
    std::string line = f.name + "\t" + f.type.str();
    // The tab before the tag is added only when there is one; otherwise the type would become a
    // closed cell and be padded with trailing blanks.
    if (!f.tag.empty()) line += "\t" + escaped("`" + f.tag + "`");
    lines.push_back(std::move(line));
  }
  out += align(lines, 1);
  out += "}\n";
}

void print_consts(std::string& out, const Decl& d) {
  out += "const (\n";
  std::vector<std::string> lines;
  for (const ConstSpec& c : d.consts) {
    // Name and type end in tabs and so form columns. The "= value" part is the last piece and is
    // escaped whole, so a tab within the value stays as written.
    lines.push_back(c.name + "\t" + c.type.str() + "\t" + escaped("= " + c.value.str()));
  }
  out += align(lines, 1);
  out += ")\n";
}

void print_vars(std::string& out, const Decl& d) {
  out += "var (\n";
  std::vector<std::string> lines;
  for (const VarSpec& v : d.vars) lines.push_back(v.name + "\t" + escaped("= " + v.value.str()));
  out += align(lines, 1);
  out += ")\n";
}

void print_func(std::string& out, const Decl& d) {
  out += "func " + d.type.str() + " {\n";
  for (const Line& l : d.body) {
    const std::string text = l.code.str();
    // One tab is added for the function's own braces: a line of depth 0 gets one tab, a line of
    // depth 2 gets three. Lines without code stay fully empty.
    if (!text.empty()) out.append(static_cast<std::size_t>(l.depth + 1), '\t');
    out += text;
    out += '\n';
  }
  out += "}\n";
}

// Judges by the first path element alone: "encoding/json" gives "encoding", which has no dot, so
// it is standard; "k8s.io/api" gives "k8s.io" and is not. A path without a slash, such as "fmt",
// is taken whole.
bool is_standard(std::string_view path) {
  const std::string_view first = path.substr(0, path.find('/'));
  return first.find('.') == std::string_view::npos;
}

// Takes the imports by value because it sorts them and moves them out, while the caller's File
// must stay unchanged.
void print_imports(std::string& out, std::vector<Import> imports) {
  // Comparing the name after the path puts fully equal imports side by side, which std::unique
  // needs to remove them. The same path under two aliases is kept twice.
  auto before = [](const Import& a, const Import& b) {
    return a.path != b.path ? a.path < b.path : a.name < b.name;
  };
  std::sort(imports.begin(), imports.end(), before);
  imports.erase(std::unique(imports.begin(), imports.end()), imports.end());
  std::vector<Import> groups[2];
  for (Import& i : imports) groups[is_standard(i.path) ? 0 : 1].push_back(std::move(i));
  out += "import (\n";
  bool first = true;
  for (const auto& group : groups) {
    if (group.empty()) continue;
    // The blank line separates two groups that both have entries; a single group gets none before
    // or after it.
    if (!first) out += '\n';
    first = false;
    for (const Import& i : group) {
      out += '\t';
      if (!i.name.empty()) out += i.name + " ";
      out += gofmt::quote(i.path);
      out += '\n';
    }
  }
  out += ")\n";
}

// Visits the code fields of every declaration whatever its kind; those a kind does not use are
// simply empty. Declared names are plain strings and are not visited, so a caller that renames
// must handle them itself.
template <class F>
void each_code(File& file, F&& f) {
  for (Decl& d : file.decls) {
    f(d.type);
    for (Field& field : d.fields) f(field.type);
    for (ConstSpec& c : d.consts) {
      f(c.type);
      f(c.value);
    }
    for (VarSpec& v : d.vars) f(v.value);
    for (Line& l : d.body) f(l.code);
  }
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The text's lines with control characters (other than tabs) dropped and
// "\r\n" read as one line break.
std::vector<std::string> raw_lines(std::string_view text) {
  // Starting with one line means that empty text gives one empty line, and lines.back() below is
  // valid from the first character.
  std::vector<std::string> lines(1);
  for (char c : text) {
    if (c == '\n') {
      lines.emplace_back();
    } else if (c == '\t' || static_cast<unsigned char>(c) >= 0x20) {
      // Besides DEL, the column writer's escape byte is dropped, since in a field comment it would
      // end the escaped piece early. The unsigned comparison above lets the bytes of UTF-8
      // characters through.
      if (c != '\x7f' && c != kEscape) lines.back() += c;
    }
  }
  return lines;
}

// gofmt writes `` and '' as curly quotes, except inside runs of three or more back quotes.
std::string curly_quotes(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    if (s.substr(i, 2) == "``") {
      // A run of three or more back quotes is copied whole here. Taking it two at a time would
      // turn the start of "```" into a curly quote.
      if (i + 2 < s.size() && s[i + 2] == '`') {
        while (i < s.size() && s[i] == '`') out += s[i++];
        continue;
      }
      out += "\u201c";
      i += 2;
    } else if (s.substr(i, 2) == "''") {
      out += "\u201d";
      i += 2;
    } else {
      out += s[i++];
    }
  }
  return out;
}

bool is_upper_letter(char c) { return c >= 'A' && c <= 'Z'; }
bool is_letter_or_digit(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// An unindented one-line paragraph that gofmt reads as an old-style heading.
bool is_old_heading(std::string_view line) {
  if (line.empty() || !is_upper_letter(line.front())) return false;
  // Together with the next test this requires the line to end in an ASCII letter or digit: this
  // one turns away ASCII punctuation, the next any byte of a multi-byte character.
  if (!is_letter_or_digit(line.back()) && static_cast<unsigned char>(line.back()) < 0x80) {
    return false;
  }
  if (static_cast<unsigned char>(line.back()) >= 0x80) return false;
  if (line.find_first_of(";:!?+*/=[]{}_^&~%#@<\">\\") != std::string_view::npos) return false;
  if (line.find("\u00b0") != std::string_view::npos ||
      line.find("\u00a7") != std::string_view::npos) {
    return false;
  }
  // An apostrophe is accepted only as a possessive: "Bob's rules" passes, while "Don't panic"
  // fails because "t panic" follows the quote.
  for (std::size_t i = line.find('\''); i != std::string_view::npos; i = line.find('\'', i + 1)) {
    std::string_view after = line.substr(i + 1);
    if (after != "s" && !after.starts_with("s ")) return false;
  }
  // A dot inside a word or number is fine, as in "Go 1.2 notes", but one followed by a blank ends
  // a sentence, so "Done. Next" is no heading.
  for (std::size_t i = line.find('.'); i != std::string_view::npos; i = line.find('.', i + 1)) {
    std::string_view after = line.substr(i + 1);
    if (after.empty() || after.front() == ' ') return false;
  }
  return true;
}

bool is_heading(std::string_view line) {
  return line.size() >= 2 && line[0] == '#' && (line[1] == ' ' || line[1] == '\t') &&
         trim(line) != "#";
}

struct LinkDef {
  std::string text, url;
};

// Fills `def` only on success. In a line starting "[spec]: ", i is 5, so the text is the 4
// characters from 1 on, and the URL starts at i + 3 = 8. At least one character must follow the
// blank, and the scheme must match the list exactly, in lower case.
bool parse_link(std::string_view line, LinkDef& def) {
  if (line.empty() || line[0] != '[') return false;
  const std::size_t i = line.find("]:");
  if (i == std::string_view::npos || i + 3 >= line.size() ||
      (line[i + 2] != ' ' && line[i + 2] != '\t')) {
    return false;
  }
  const std::string_view url = trim(line.substr(i + 3));
  const std::size_t j = url.find("://");
  if (j == std::string_view::npos) return false;
  static constexpr std::array<std::string_view, 7> kSchemes = {"file",   "ftp",  "gopher", "http",
                                                             "https", "mailto", "nntp"};
  if (std::find(kSchemes.begin(), kSchemes.end(), url.substr(0, j)) == kSchemes.end()) return false;
  def.text = std::string(line.substr(1, i - 1));
  def.url = std::string(url);
  return true;
}

}  // namespace

Code::Code(std::string_view text) { add(text); }

Code Code::ident(std::string_view name) {
  Code c;
  c.add_ident(name);
  return c;
}

Code Code::qualified(std::string_view qualifier, std::string_view name) {
  Code c;
  c.tokens.push_back(Token{.kind = Token::Kind::kQualified,
                           .text = std::string(name),
                           .qualifier = std::string(qualifier)});
  return c;
}

// Extends a preceding text token instead of adding another, and ignores empty text. Code built
// through these methods thus has no empty or adjacent text tokens, so the same code assembled in
// different steps compares equal.
Code& Code::add(std::string_view text) {
  if (text.empty()) return *this;
  if (!tokens.empty() && tokens.back().kind == Token::Kind::kText) {
    tokens.back().text += text;
  } else {
    tokens.push_back(Token{.kind = Token::Kind::kText, .text = std::string(text)});
  }
  return *this;
}

Code& Code::add(const Code& code) {
  for (const Token& t : code.tokens) {
    if (t.kind == Token::Kind::kText) {
      // Going through add() joins text at the seam between the two runs; pushing the token
      // directly would leave two text tokens side by side.
      add(t.text);
    } else {
      tokens.push_back(t);
    }
  }
  return *this;
}

Code& Code::add_ident(std::string_view name) {
  tokens.push_back(Token{.kind = Token::Kind::kIdent, .text = std::string(name)});
  return *this;
}

std::string Code::str() const {
  std::string out;
  for (const Token& t : tokens) {
    if (t.kind == Token::Kind::kQualified) {
      out += t.qualifier;
      out += '.';
    }
    out += t.text;
  }
  return out;
}

// With the pattern "map[{}]{}" the first marker is at 4: "map[" and the first argument are added
// and i becomes 6, then "]" and the second argument. Arguments are never searched for markers
// themselves.
Code code(std::string_view pattern, std::initializer_list<Code> args) {
  Code out;
  auto arg = args.begin();
  for (std::size_t i = 0; i < pattern.size();) {
    const std::size_t at = pattern.find("{}", i);
    // Once the arguments are used up the rest is copied as it stands, so a literal "struct{}" can
    // be written after the last marker. Surplus arguments are ignored.
    if (at == std::string_view::npos || arg == args.end()) {
      out.add(pattern.substr(i));
      break;
    }
    out.add(pattern.substr(i, at - i));
    out.add(*arg++);
    i = at + 2;
  }
  return out;
}

bool is_identifier(std::string_view name) {
  if (name.empty() || !ident_start(name.front())) return false;
  if (!std::all_of(name.begin(), name.end(), ident_char)) return false;
  return std::find(kKeywords.begin(), kKeywords.end(), name) == kKeywords.end();
}

// Scans left to right and marks names as it goes: "map[string]metav1.Time" becomes the text
// "map[", the identifier string, the text "]" and the qualified metav1.Time. Anything outside the
// accepted characters, blanks included, fails for the whole text.
Result<Code> parse_type(std::string_view text) {
  Code out;
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (ident_start(c)) {
      std::size_t end = i;
      while (end < text.size() && ident_char(text[end])) ++end;
      const std::string_view first = text.substr(i, end - i);
      // This is the only place a dot is accepted, directly between two names. In "a.b.c" the
      // second dot is met on its own after "a.b" and fails.
      if (end + 1 < text.size() && text[end] == '.' && ident_start(text[end + 1])) {
        std::size_t name_end = end + 1;
        while (name_end < text.size() && ident_char(text[name_end])) ++name_end;
        out.add(Code::qualified(first, text.substr(end + 1, name_end - end - 1)));
        i = name_end;
      } else {
        // These words are syntax, not names, so they stay literal text that rename_identifiers()
        // cannot touch.
        if (first == "map" || first == "interface" || first == "struct") {
          out.add(first);
        } else {
          out.add_ident(first);
        }
        i = end;
      }
      continue;
    }
    if (c == '*' || c == '[' || c == ']' || c == '{' || c == '}' || (c >= '0' && c <= '9')) {
      // Added one character at a time, but Code::add() joins them, so "[16]" ends up in a single
      // text token.
      out.add(text.substr(i, 1));
      ++i;
      continue;
    }
    return fail(velmora::Code::kInvalidArgument, "not a Go type: " + gofmt::quote(text));
  }
  if (out.empty()) return fail(velmora::Code::kInvalidArgument, "not a Go type: \"\"");
  return out;
}

bool is_import_path(std::string_view path) {
  if (path.empty()) return false;
  for (char c : path) {
    // The unsigned comparison covers control characters and the blank in one test while letting
    // non-ASCII bytes pass.
    if (static_cast<unsigned char>(c) <= 0x20 || c == '"' || c == '\\' || c == '`' || c == '\x7f') {
      return false;
    }
  }
  return true;
}

std::string print(const File& file) {
  std::string out;
  print_comment_lines(out, file.doc, "");
  out += "package " + file.package + "\n";
  if (!file.imports.empty()) {
    out += '\n';
    print_imports(out, file.imports);
  }
  for (const Decl& d : file.decls) {
    // The blank line goes before each declaration, not after, so the file ends without one and the
    // doc comment stays attached to its declaration.
    out += '\n';
    print_comment_lines(out, d.doc, "");
    switch (d.kind) {
      case Decl::Kind::kStruct:
        print_struct(out, d);
        break;
      case Decl::Kind::kAlias:
        out += "type " + d.name + " = " + d.type.str() + "\n";
        break;
      case Decl::Kind::kDefined:
        out += "type " + d.name + " " + d.type.str() + "\n";
        break;
      case Decl::Kind::kConsts:
        print_consts(out, d);
        break;
      case Decl::Kind::kVars:
        print_vars(out, d);
        break;
      case Decl::Kind::kFunc:
        print_func(out, d);
        break;
    }
  }
  return out;
}

// Leading blanks are kept, so indented examples survive, and so are runs of blank lines in the
// middle. Text of nothing but blanks gives an empty list.
std::vector<std::string> comment_lines(std::string_view text) {
  std::vector<std::string> lines = raw_lines(text);
  for (std::string& l : lines) {
    while (!l.empty() && (l.back() == ' ' || l.back() == '\t')) l.pop_back();
  }
  while (!lines.empty() && lines.front().empty()) lines.erase(lines.begin());
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

std::vector<std::string> doc_comment(std::string_view text) {
  // Paragraphs of trimmed lines: with nothing indented, gofmt finds only
  // paragraphs, headings and link definitions.
  std::vector<std::vector<std::string>> paragraphs;
  // Starts true so that the first non-blank line opens a paragraph; otherwise paragraphs.back()
  // would be called on an empty list.
  bool blank = true;
  for (const std::string& raw : raw_lines(text)) {
    const std::string_view line = trim(raw);
    if (line.empty()) {
      blank = true;
      continue;
    }
    if (blank) paragraphs.emplace_back();
    blank = false;
    paragraphs.back().push_back(curly_quotes(line));
  }
  std::vector<LinkDef> defs;
  std::vector<std::vector<std::string>> kept;
  for (std::size_t p = 0; p < paragraphs.size(); ++p) {
    auto& lines = paragraphs[p];
    std::vector<LinkDef> here;
    for (const std::string& l : lines) {
      LinkDef d;
      // One ordinary line stops the scan, leaving `here` shorter than the paragraph. Only a
      // paragraph made up entirely of definitions is moved to the end; a mixed one stays where it
      // is.
      if (!parse_link(l, d)) break;
      here.push_back(std::move(d));
    }
    if (here.size() == lines.size()) {
      for (LinkDef& d : here) defs.push_back(std::move(d));
      continue;
    }
    if (lines.size() == 1) {
      const std::string& l = lines.front();
      // An old-style heading stands between two blank lines, is not the
      // first line and has a paragraph after it.
      if (is_heading(l)) {
        // Rewrites the marker to "#" and one blank, so "#\tUsage" becomes "# Usage".
        lines.front() = "# " + std::string(trim(std::string_view(l).substr(1)));
      } else if (p > 0 && p + 1 < paragraphs.size() && is_old_heading(l)) {
        lines.front() = "# " + l;
      }
    }
    kept.push_back(std::move(lines));
  }
  std::vector<std::string> out;
  for (const auto& lines : kept) {
    if (!out.empty()) out.emplace_back();
    for (const std::string& l : lines) out.push_back(l);
  }
  if (!defs.empty()) {
    std::string all;
    for (const auto& lines : kept) {
      // Joining the lines with blanks lets a reference broken across two lines, such as "[two" and
      // "words]", still be found below.
      for (const std::string& l : lines) all += l + " ";
    }
    // Two passes list the definitions the text refers to first, then the rest, each group after a
    // blank line. A definition meets the condition in exactly one pass, and the order within a
    // group is that of the input.
    for (bool used : {true, false}) {
      bool first = true;
      for (const LinkDef& d : defs) {
        if ((all.find("[" + d.text + "]") != std::string::npos) != used) continue;
        if (first) out.emplace_back();
        first = false;
        out.push_back("[" + d.text + "]: " + d.url);
      }
    }
  }
  return out;
}

void rename_identifiers(File& file, const std::map<std::string, std::string, std::less<>>& names) {
  // Each name is looked up once, so new names are not looked up again: a map from A to B and from
  // B to A swaps the two.
  auto rename = [&](std::string& name) {
    if (auto it = names.find(name); it != names.end()) name = it->second;
  };
  for (Decl& d : file.decls) {
    rename(d.name);
    for (Field& f : d.fields) rename(f.name);
    for (ConstSpec& c : d.consts) rename(c.name);
    for (VarSpec& v : d.vars) rename(v.name);
  }
  each_code(file, [&](Code& c) {
    for (Token& t : c.tokens) {
      // For a qualified identifier only the part after the dot is renamed; the qualifier and the
      // imports stay as they are.
      if (t.kind != Token::Kind::kText) rename(t.text);
    }
  });
}

bool uses_qualifier(const File& file, std::string_view qualifier) {
  bool found = false;
  // each_code() takes a mutable file because other callers edit through it. This callback only
  // reads, and must keep to that since the file was passed as const.
  each_code(const_cast<File&>(file), [&](Code& c) {
    for (const Token& t : c.tokens) {
      if (t.kind == Token::Kind::kQualified && t.qualifier == qualifier) found = true;
    }
  });
  return found;
}

bool imports_path(const File& file, std::string_view path) {
  return std::any_of(file.imports.begin(), file.imports.end(),
                     [&](const Import& i) { return i.path == path; });
}

void add_named_import(File& file, std::string_view name, std::string_view path) {
  const Import want{.name = std::string(name), .path = std::string(path)};
  // Name and path must both match, so a path already imported under another alias is added a
  // second time.
  if (std::find(file.imports.begin(), file.imports.end(), want) == file.imports.end()) {
    file.imports.push_back(want);
  }
}

bool delete_import(File& file, std::string_view path, std::string_view name) {
  const auto before = file.imports.size();
  std::erase_if(file.imports, [&](const Import& i) {
    // An import of the path under a different alias is kept, as code may still refer to it by that
    // alias. An empty `name` deletes only unnamed imports.
    return i.path == path && (i.name.empty() || i.name == name);
  });
  return file.imports.size() != before;
}

// Changes the code only; the import stays until delete_import() is called. The bare names become
// ordinary identifiers that later renames still reach.
void unqualify(File& file, std::string_view qualifier) {
  each_code(file, [&](Code& c) {
    Code out;
    for (Token& t : c.tokens) {
      if (t.kind == Token::Kind::kQualified && t.qualifier == qualifier) {
        out.add_ident(t.text);
      } else if (t.kind == Token::Kind::kText) {
        out.add(t.text);
      } else {
        // Identifiers and names with other qualifiers are moved over unchanged. That empties the
        // old tokens, which is fine because the rebuilt code replaces them right after the loop.
        out.tokens.push_back(std::move(t));
      }
    }
    c = std::move(out);
  });
}

}  // namespace velmora::gosrc
