#pragma once

// A small model of Go source files, as code generators write them: a package
// clause with its doc comment, grouped imports, and top-level declarations
// (struct, alias and defined types, const and var blocks, functions whose
// bodies are lines of statements). Identifiers and package-qualified
// identifiers are marked inside every piece of code, so that a file can be
// edited as a syntax tree is (identifiers renamed, imports added or deleted,
// qualifiers dropped) before it is printed.
//
// print() writes the file as gofmt lays it out: imports sorted by path in a
// standard-library group and a group of the others, struct fields and const
// specs aligned in columns, one blank line between declarations. Function
// bodies are printed as given, one tab deeper per level, so their lines must
// already be in gofmt's form. Everything here is a plain value; no state is
// shared between calls.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/error.h"

namespace velmora::gosrc {

// One piece of code: literal text, an identifier, or a qualified identifier
// (`qualifier.text`, a name of an imported package).
struct Token {
  enum class Kind { kText, kIdent, kQualified };
  Kind kind = Kind::kText;
  std::string text;
  std::string qualifier;
  friend bool operator==(const Token&, const Token&) = default;
};

// A run of code with its identifiers marked.
struct Code {
  std::vector<Token> tokens;

  Code() = default;
  // Literal text.
  explicit Code(std::string_view text);
  static Code ident(std::string_view name);
  static Code qualified(std::string_view qualifier, std::string_view name);

  Code& add(std::string_view text);
  Code& add(const Code& code);
  Code& add_ident(std::string_view name);
  // The text as it is printed.
  std::string str() const;
  bool empty() const { return tokens.empty(); }
  friend bool operator==(const Code&, const Code&) = default;
};

// `pattern` with each "{}" replaced by the next of `args`, in order.
Code code(std::string_view pattern, std::initializer_list<Code> args = {});

struct Field {
  std::vector<std::string> doc;  // comment lines above the field, without "//"
  std::string name;
  Code type;
  std::string tag;  // the raw tag text, without back quotes; empty: none
};

struct ConstSpec {
  std::string name;
  Code type;
  Code value;
};

struct VarSpec {
  std::string name;
  Code value;
};

// A statement line of a function body; `depth` 0 is the body's own level.
struct Line {
  int depth = 0;
  Code code;
};

struct Decl {
  enum class Kind { kStruct, kAlias, kDefined, kConsts, kVars, kFunc };
  Kind kind = Kind::kStruct;
  std::vector<std::string> doc;  // doc comment lines, as doc_comment() gives them
  std::string name;              // the type's name (types only)
  Code type;  // alias and defined types: the type; functions: what follows "func "
  std::vector<Field> fields;     // structs
  std::vector<ConstSpec> consts;
  std::vector<VarSpec> vars;
  std::vector<Line> body;        // functions
};

struct Import {
  std::string name;  // the alias; empty: the package's own name
  std::string path;
  friend bool operator==(const Import&, const Import&) = default;
};

struct File {
  std::vector<std::string> doc;  // the package doc comment, as doc_comment() gives it
  std::string package;
  std::vector<Import> imports;
  std::vector<Decl> decls;
};

// The file as gofmt prints it.
std::string print(const File& file);

// The lines ("" for an empty comment line) of a doc comment on a top-level
// declaration holding `text`, in the form gofmt leaves as it is: lines
// trimmed, control characters dropped, runs of blank lines made one, lines
// that would read as headings written as headings, link definitions moved to
// the end, `` and '' written as the curly quotes gofmt makes of them.
std::vector<std::string> doc_comment(std::string_view text);

// The lines of a comment indented inside a declaration (gofmt does not
// reformat those): lines trimmed on the right, control characters dropped,
// blank lines at either end left out.
std::vector<std::string> comment_lines(std::string_view text);

// Whether `name` is a Go identifier that is no keyword (ASCII letters, digits
// and "_", not starting with a digit).
bool is_identifier(std::string_view name);

// Go type text given by a schema author ("[]byte", "metav1.Time",
// "map[string]interface{}") as marked code. Only identifiers, ".", "*", "[",
// "]", "{" and "}" are taken, so that the text cannot carry anything but a
// type expression; anything else fails with kInvalidArgument.
Result<Code> parse_type(std::string_view text);

// Whether `path` may stand in an import declaration: non-empty, without
// blanks, quotes, back slashes or control characters.
bool is_import_path(std::string_view path);

// Edits, as a syntax-tree rewrite would make them.

// Replaces every identifier (declared names, field names, names in code and
// the names of qualified identifiers) found in `names` by its new name.
void rename_identifiers(File& file, const std::map<std::string, std::string, std::less<>>& names);
// Whether some qualified identifier in the file has `qualifier`.
bool uses_qualifier(const File& file, std::string_view qualifier);
// Whether the file imports `path` (under any name).
bool imports_path(const File& file, std::string_view path);
// Adds `import name "path"` unless the file already imports that path under that name.
void add_named_import(File& file, std::string_view name, std::string_view path);
// Deletes the imports of `path` that are unnamed or named `name`; true when one was deleted.
bool delete_import(File& file, std::string_view path, std::string_view name);
// Makes every `qualifier.Name` a bare `Name`.
void unqualify(File& file, std::string_view qualifier);

}  // namespace velmora::gosrc
