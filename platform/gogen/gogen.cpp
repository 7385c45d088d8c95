/*
 * Turns the component schemas of an OpenAPI document into Go declarations appended to a
 * gosrc::File. The generator first reserves a Go name for each component and then declares them
 * one by one. define chooses the kind of declaration for a named schema, while type_code gives the
 * type expression for a nested position and calls back into define when that position needs a
 * named type. Both share the set of taken names and the output file, so declarations appear in the
 * order in which the walk reaches them.
 */
#include "platform/gogen/gogen.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <set>

#include "platform/depth/depth.h"
#include "platform/gofmt/excerpt.h"
#include "platform/gofmt/float.h"
#include "platform/gofmt/quote.h"

namespace velmora::gogen {
namespace {

using gosrc::Code;
using gosrc::Decl;
using gosrc::Field;
using gosrc::Line;

// References are resolved within this document's component schemas; one without this prefix is
// reported as unresolved.
constexpr std::string_view kRefPrefix = "#/components/schemas/";

// Compared with whole words in upper case by to_camel_case_with_initialisms. The longest entries
// have five letters, the size of its buffer; a longer entry would not match unless that buffer
// grew too.
constexpr std::array<std::string_view, 39> kInitialisms = {
    "ACL",  "API",  "ASCII", "CPU",  "CSS",  "DNS",  "EOF",  "GUID", "HTML", "HTTP",
    "HTTPS", "ID",  "IP",    "JSON", "LHS",  "QPS",  "RAM",  "RHS",  "RPC",  "SLA",
    "SMTP", "SQL",  "SSH",   "TCP",  "TLS",  "TTL",  "UDP",  "UI",   "UID",  "UUID",
    "URI",  "URL",  "UTF8",  "VM",   "XML",  "XMPP", "XSRF", "XSS",  "GID"};

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }
bool is_lower(char c) { return c >= 'a' && c <= 'z'; }
bool is_alnum(char c) { return is_digit(c) || is_upper(c) || is_lower(c); }
char upper(char c) { return is_lower(c) ? static_cast<char>(c - 'a' + 'A') : c; }

std::string upper_first(std::string_view s) {
  std::string out(s);
  if (!out.empty()) out[0] = upper(out[0]);
  return out;
}

// The result points into the schema, so it is usable as long as the document lives; callers test
// it for null.
const json::Value* member(const json::Value& schema, std::string_view key) {
  return schema.find(key);
}

std::string text_of(const json::Value& schema, std::string_view key) {
  const json::Value* v = member(schema, key);
  return v && v->is_string() ? v->as_string() : std::string();
}

bool flag_of(const json::Value& schema, std::string_view key) {
  const json::Value* v = member(schema, key);
  return v && v->is_bool() && v->as_bool();
}

// The schema's type, the first that is not "null" when it lists several.
std::string type_of_schema(const json::Value& schema) {
  const json::Value* t = member(schema, "type");
  if (!t) return "";
  if (t->is_string()) return t->as_string();
  if (t->is_array()) {
    for (const json::Value& e : t->as_array()) {
      if (e.is_string() && e.as_string() != "null") return e.as_string();
    }
  }
  return "";
}

// An empty array counts as absent, so callers may read element 0 without a check and an empty enum
// or allOf does not select a declaration.
const json::Array* array_of(const json::Value& schema, std::string_view key) {
  const json::Value* v = member(schema, key);
  return v && v->is_array() && !v->as_array().empty() ? &v->as_array() : nullptr;
}

// An empty properties object counts as absent too, so an object schema with "properties": {}
// becomes a map and not an empty struct.
const json::Object* properties_of(const json::Value& schema) {
  const json::Value* v = member(schema, "properties");
  return v && v->is_object() && !v->as_object().empty() ? &v->as_object() : nullptr;
}

// A name made an identifier: the words of its identifier characters joined
// with their first letters in upper case.
std::string sanitize(std::string_view name, bool leading = true) {
  std::string out;
  bool start = true;
  for (char c : name) {
    if (is_alnum(c) || c == '_') {
      out += start ? upper(c) : c;
      start = false;
    } else {
      start = true;
    }
  }
  if (leading && !out.empty() && is_digit(out[0])) out.insert(0, "N");
  return out;
}

// Go's encoding/json takes a tag name only of these characters.
bool valid_json_tag_name(std::string_view name) {
  if (name.empty()) return false;
  // A comma is refused because it starts the options in a Go struct tag; quotes and backslashes
  // are refused as well. Bytes from 0x80 up are accepted without being decoded.
  for (unsigned char c : name) {
    if (c >= 0x80 || is_alnum(static_cast<char>(c))) continue;
    if (std::string_view("!#$%&()*+-./:;<=>?@[]^_{|}~ ").find(static_cast<char>(c)) ==
        std::string_view::npos) {
      return false;
    }
  }
  return true;
}

std::string go_quote(std::string_view s) { return gofmt::quote(s); }

// The levels of the schema a generator is in.
struct Levels {};

// Keeps a reference to the file and a pointer into the document, so both must outlive it. run is
// the entry point and is meant for one pass, since reserved names stay taken.
class Generator {
 public:
  Generator(const openapi::Document& document, gosrc::File& file) : file_(file) {
    if (document.components) components_ = &document.components->schemas;
  }

  Result<void> run() {
    // A document without components is no error and adds no declarations. Past this point
    // components_ is not null, which collect relies on.
    if (!components_) return {};
    // All component names are settled before anything is declared, so a reference can point to a
    // later component or back to its own, and a nested type cannot take a name that belongs to a
    // component.
    for (const auto& [name, schema] : components_->entries()) {
      component_names_[name] = reserve(named(schema, schema_name_to_type_name(name)));
    }
    for (const auto& [name, schema] : components_->entries()) {
      // define compares this with its origin to tell a component itself from a type nested in one,
      // so it must be set before the call.
      component_schema_ = name;
      // The first failure stops the run and leaves the declarations made so far in the file.
      if (auto r = component(component_names_[name], name, schema); !r) return r;
    }
    return {};
  }

 private:
  // The Go name a schema asks for, else `fallback`.
  static std::string named(const json::Value& schema, std::string fallback) {
    std::string name = text_of(schema, kGoTypeName);
    if (name.empty()) return fallback;
    if (!flag_of(schema, kGoTypeNameVerbatim)) name = to_camel_case_with_initialisms(name);
    if (!gosrc::is_identifier(name)) name = sanitize(name);
    return name.empty() ? fallback : name;
  }

  // `name`, or with the first free number after it, marked as taken.
  std::string reserve(std::string name) {
    if (name.empty() || !gosrc::is_identifier(name)) name = "Type" + name;
    std::string out = name;
    for (int i = 1; !taken_.insert(out).second; ++i) out = name + std::to_string(i);
    return out;
  }

  Result<void> component(const std::string& go_name, const std::string& schema_name,
                         const json::Value& schema) {
    return define(go_name, schema, schema_name);
  }

  // Declares the type `go_name` for `schema`; `origin` names where it comes from.
  Result<void> define(const std::string& go_name, const json::Value& schema,
                      const std::string& origin) {
    const std::vector<std::string> doc = type_doc(go_name, origin, schema);
    // Tested first, so a schema with both a "$ref" and properties becomes an alias of the
    // referenced type and its properties are not read.
    if (member(schema, kGoType) || member(schema, "$ref")) {
      auto code = type_code(schema, go_name, origin);
      if (!code) return std::unexpected(std::move(code).error());
      return alias(go_name, doc, std::move(*code));
    }
    if (is_union(schema)) {
      // The members of a component's union are named after the schema, as
      // references to it from other documents would name it.
      const std::string base =
          origin == component_schema_ ? schema_name_to_type_name(origin) : go_name;
      return union_type(go_name, base, doc, schema, origin);
    }
    if (array_of(schema, "enum")) return enum_type(go_name, doc, schema);
    // Several elements, or one element beside own properties, have to be merged into one struct. A
    // single element without own properties is left to the next branch.
    if (const json::Array* all = array_of(schema, "allOf");
        all && (all->size() > 1 || properties_of(schema))) {
      return struct_type(go_name, doc, schema, origin);
    }
    if (const json::Array* all = array_of(schema, "allOf"); all && !properties_of(schema)) {
      // The element gets go_name as its hint; since that name is taken, an inline enum or struct
      // there is declared as go_name + "1" and go_name becomes an alias of it.
      auto code = type_code((*all)[0], go_name, origin);
      if (!code) return std::unexpected(std::move(code).error());
      // Go does not allow an alias of a name to itself, so nothing is declared when the element
      // resolves to go_name.
      if (code->str() == go_name) return {};
      return alias(go_name, doc, std::move(*code));
    }
    if (properties_of(schema)) return struct_type(go_name, doc, schema, origin);
    auto code = plain_type(schema, go_name, origin);
    if (!code) return std::unexpected(std::move(code).error());
    return alias(go_name, doc, std::move(*code));
  }

  static std::vector<std::string> type_doc(const std::string& go_name, const std::string& origin,
                                           const json::Value& schema) {
    std::string text = go_name + " defines model for " + origin + ".";
    if (std::string d = text_of(schema, "description"); !d.empty()) text += "\n\n" + d;
    return gosrc::doc_comment(text);
  }

  Result<void> alias(const std::string& go_name, std::vector<std::string> doc, Code type) {
    Decl d{.kind = Decl::Kind::kAlias,
           .doc = std::move(doc),
           .name = go_name,
           .type = std::move(type)};
    file_.decls.push_back(std::move(d));
    return {};
  }

  // The int-or-string marks are tested before the type, so they win even where a type is given.
  // Otherwise a type or properties takes precedence: {"type": "object", "oneOf": [...]} is treated
  // as an object and its oneOf is not used.
  static bool is_union(const json::Value& schema) {
    if (flag_of(schema, "x-kubernetes-int-or-string") ||
        text_of(schema, "format") == "int-or-string") {
      return true;
    }
    if (!type_of_schema(schema).empty() || properties_of(schema)) return false;
    return array_of(schema, "oneOf") || array_of(schema, "anyOf");
  }

  // The Go type of a schema in a property or items position; named types
  // it needs are declared on the way, under `hint` unless the schema names one.
  // Every level of a schema goes through here; deep ones on a deep stack.
  Result<Code> type_code(const json::Value& schema, const depth::Trail& hint,
                         const depth::Trail& origin) {
    return depth::deepen<Levels>([&] { return type_code_of(schema, hint, origin); });
  }
  Result<Code> type_code_of(const json::Value& schema, const depth::Trail& hint,
                            const depth::Trail& origin) {
    // A Go type given in the schema replaces whatever the rest of the schema would produce.
    // `origin` serves in error texts to say where the schema stands.
    if (const json::Value* go_type = member(schema, kGoType); go_type && go_type->is_string()) {
      auto code = gosrc::parse_type(go_type->as_string());
      if (!code) return wrap(std::move(code).error(), origin.str());
      if (const json::Value* imp = member(schema, kGoTypeImport); imp && imp->is_object()) {
        const std::string path = text_of(*imp, "path");
        const std::string name = text_of(*imp, "name");
        // The import name may be empty, but the path may not be malformed. Both are checked before
        // the import reaches the file, because they are written into Go source.
        if (!gosrc::is_import_path(path) || (!name.empty() && !gosrc::is_identifier(name))) {
          return fail(velmora::Code::kInvalidArgument,
                      origin.str() + ": not a Go import: " + gofmt::quote_excerpt(name) + " " +
                          gofmt::quote_excerpt(path));
        }
        gosrc::add_named_import(file_, name, path);
      }
      return code;
    }
    if (const json::Value* ref = member(schema, "$ref"); ref && ref->is_string()) {
      return reference(ref->as_string(), origin);
    }
    if (is_union(schema) || array_of(schema, "enum") || properties_of(schema) ||
        (array_of(schema, "allOf") && array_of(schema, "allOf")->size() > 1)) {
      // The name is reserved before define runs, so types nested inside cannot take it. An inline
      // enum in the property "status" of "Pet" has the hint "PetStatus" and is declared under that
      // name if it is free.
      const std::string name = reserve(named(schema, hint.str()));
      if (auto r = define(name, schema, origin.str()); !r) {
        return std::unexpected(std::move(r).error());
      }
      return Code::ident(name);
    }
    // Longer lists were handled above, so this list has one element, which stands in for the whole
    // schema under the same hint and origin.
    if (const json::Array* all = array_of(schema, "allOf"))
      return type_code((*all)[0], hint, origin);
    return plain_type(schema, hint, origin);
  }

  Result<Code> reference(const std::string& ref, const depth::Trail& origin) {
    if (ref.starts_with(kRefPrefix)) {
      // The map was filled for all components before the first declaration, so a miss means that
      // the document has no such schema, not that it is yet to come.
      auto it = component_names_.find(ref.substr(kRefPrefix.size()));
      if (it != component_names_.end()) return Code::ident(it->second);
    }
    return fail(velmora::Code::kInvalidArgument,
                origin.str() + ": unresolved reference " + gofmt::quote_excerpt(ref));
  }

  // Types that need no declaration of their own: maps, slices and scalars.
  Result<Code> plain_type(const json::Value& schema, const depth::Trail& hint,
                          const depth::Trail& origin) {
    const std::string type = type_of_schema(schema);
    const std::string format = text_of(schema, "format");
    // A schema without a type but with additionalProperties is taken for an object. A schema there
    // types the map values; true, false or nothing gives interface{} values.
    if (type == "object" || (type.empty() && member(schema, "additionalProperties"))) {
      const json::Value* add = member(schema, "additionalProperties");
      if (add && add->is_object()) {
        // The hint and origin are extended so that an inline struct or enum used as a value gets
        // its own name and error position.
        auto value = type_code(*add, depth::Trail(hint, "Value"),
                               depth::Trail(origin, ".additionalProperties"));
        if (!value) return value;
        return Code("map[string]").add(*value);
      }
      return Code("map[string]interface{}");
    }
    if (type == "array") {
      const json::Value* items = member(schema, "items");
      if (!items || !items->is_object()) return Code("[]interface{}");
      auto item = type_code(*items, depth::Trail(hint, "Item"), depth::Trail(origin, ".items"));
      if (!item) return item;
      return Code("[]").add(*item);
    }
    if (type == "string") {
      // Formats other than these two leave a plain Go string.
      if (format == "date-time") return Code::qualified("time", "Time");
      if (format == "byte") return Code("[]byte");
      return Code::ident("string");
    }
    if (type == "integer") {
      if (format == "int32") return Code::ident("int32");
      if (format == "int64") return Code::ident("int64");
      return Code::ident("int");
    }
    if (type == "number") return Code::ident(format == "float" ? "float32" : "float64");
    if (type == "boolean") return Code::ident("bool");
    // No known type means that the schema may hold anything.
    return Code("interface{}");
  }

  Result<void> enum_type(const std::string& go_name, std::vector<std::string> doc,
                         const json::Value& schema) {
    auto base = plain_type(schema, go_name, go_name);
    if (!base) return std::unexpected(std::move(base).error());
    const std::string type = type_of_schema(schema);
    // A defined type and not an alias, so the constants below have a type of their own.
    file_.decls.push_back(
        Decl{.kind = Decl::Kind::kDefined, .doc = std::move(doc), .name = go_name, .type = *base});
    const json::Array& values = *array_of(schema, "enum");
    const json::Value* names = member(schema, kEnumVarNames);
    Decl consts{.kind = Decl::Kind::kConsts,
                .doc = gosrc::doc_comment("Values of " + go_name + ".")};
    std::vector<json::Value> seen;
    for (std::size_t i = 0; i < values.size(); ++i) {
      const json::Value& v = values[i];
      // Repeated values are skipped, but i still counts them, so the given names stay lined up
      // with the values.
      if (std::find(seen.begin(), seen.end(), v) != seen.end()) continue;
      auto literal = enum_literal(v, type);
      // A value that does not suit the type gets no constant; this drops the null listed in a
      // nullable string enum.
      if (!literal) continue;
      seen.push_back(v);
      std::string name;
      if (names && names->is_array() && i < names->as_array().size() &&
          names->as_array()[i].is_string()) {
        name = sanitize(names->as_array()[i].as_string());
      }
      // "in-progress" of type "Status" gives "StatusInProgress". An empty string adds nothing to
      // the type's name, so the next line turns it into "StatusEmpty".
      if (name.empty()) name = go_name + sanitize(value_words(v), false);
      if (name == go_name) name += "Empty";
      consts.consts.push_back(gosrc::ConstSpec{
          .name = reserve(name), .type = Code::ident(go_name), .value = Code(*literal)});
    }
    if (!consts.consts.empty()) file_.decls.push_back(std::move(consts));
    return {};
  }

  // Words for a constant's name from a value without a given name.
  static std::string value_words(const json::Value& v) {
    if (v.is_string()) return v.as_string();
    if (v.is_bool()) return v.as_bool() ? "true" : "false";
    std::string text =
        v.is_int() ? std::to_string(v.as_int()) : gofmt::format_float(v.as_number(), 'g', -1);
    std::string out;
    for (char c : text) {
      if (c == '-') {
        out += "Minus";
      } else if (c == '.') {
        out += "Point";
      } else if (c == '+') {
        out += "Plus";
      } else {
        out += c;
      }
    }
    return out;
  }

  // The constant's Go literal, when the value suits the type.
  static std::optional<std::string> enum_literal(const json::Value& v, const std::string& type) {
    if (type == "string" || type.empty()) {
      if (v.is_string()) return go_quote(v.as_string());
      return std::nullopt;
    }
    if (type == "integer") {
      if (v.is_int()) return std::to_string(v.as_int());
      // A whole number stored as a double is accepted, so 3.0 gives "3" while 2.5 gives nothing.
      // Below 9e15 doubles still hold each integer exactly and the cast to long long is in range.
      if (v.is_double() && std::isfinite(v.as_double()) &&
          std::trunc(v.as_double()) == v.as_double() && std::fabs(v.as_double()) < 9e15) {
        return std::to_string(static_cast<long long>(v.as_double()));
      }
      return std::nullopt;
    }
    if (type == "number") {
      if (v.is_int()) return std::to_string(v.as_int());
      if (v.is_double() && std::isfinite(v.as_double())) {
        return gofmt::format_float(v.as_double(), 'g', -1);
      }
      return std::nullopt;
    }
    if (type == "boolean" && v.is_bool()) return std::string(v.as_bool() ? "true" : "false");
    return std::nullopt;
  }

  struct Member {
    std::string method;  // what follows As, From and Merge
    Code type;
  };

  // Emits a struct that holds the raw JSON, then the member types, then an As, From and Merge
  // method for each member. Called only for schemas that is_union accepts. `base` names inline
  // members and may differ from go_name.
  Result<void> union_type(const std::string& go_name, const std::string& base,
                          std::vector<std::string> doc, const json::Value& schema,
                          const std::string& origin) {
    std::vector<Member> members;
    std::set<std::string> methods;
    // The union comes first in the file, before the types of its members.
    file_.decls.push_back(
        Decl{.kind = Decl::Kind::kStruct,
             .doc = std::move(doc),
             .name = go_name,
             .fields = {Field{.name = "union", .type = Code::qualified("json", "RawMessage")}}});
    // The method is named after the last token that is not plain text. `methods` keeps names
    // unique within this union, so listing a reference to "Pet" twice gives AsPet and AsPet1.
    auto add = [&](Code type) {
      std::string method;
      for (const gosrc::Token& t : type.tokens) {
        if (t.kind != gosrc::Token::Kind::kText) method = t.text;
      }
      method = upper_first(sanitize(method));
      std::string unique = method;
      for (int i = 1; !methods.insert(unique).second; ++i) unique = method + std::to_string(i);
      members.push_back(Member{.method = unique, .type = std::move(type)});
    };
    if (flag_of(schema, "x-kubernetes-int-or-string") ||
        text_of(schema, "format") == "int-or-string") {
      const std::array<std::string_view, 2> kinds = {"int", "string"};
      for (std::size_t i = 0; i < kinds.size(); ++i) {
        // These aliases give the two kinds names of their own: base + "0" for int and base + "1"
        // for string.
        const std::string name = reserve(base + std::to_string(i));
        file_.decls.push_back(
            Decl{.kind = Decl::Kind::kAlias,
                 .doc = gosrc::doc_comment(name + " is the " + std::string(kinds[i]) +
                                           " member of " + go_name + "."),
                 .name = name,
                 .type = Code::ident(kinds[i])});
        add(Code::ident(name));
      }
    } else {
      const json::Array* list = array_of(schema, "oneOf");
      // is_union has made sure that one of the two lists is there and not empty, so list is not
      // null below. When both exist, anyOf is not used.
      if (!list) list = array_of(schema, "anyOf");
      for (std::size_t i = 0; i < list->size(); ++i) {
        const json::Value& element = (*list)[i];
        const std::string member_origin = origin + "[" + std::to_string(i) + "]";
        // A referenced or given Go type already has a name, so it is used as it is. The index
        // still counts it: a reference followed by an inline schema declares the second as base +
        // "1".
        if (member(element, "$ref") || member(element, kGoType)) {
          auto code = type_code(element, go_name, member_origin);
          if (!code) return std::unexpected(std::move(code).error());
          add(std::move(*code));
          continue;
        }
        const std::string name = reserve(base + std::to_string(i));
        if (auto r = define(name, element, member_origin); !r) return r;
        add(Code::ident(name));
      }
    }
    const Code self = Code::ident(go_name);
    // From replaces the stored JSON, Merge patches it, and As decodes it into the member type
    // without checking that this member is the one stored. The number before each line of code is
    // its indentation.
    for (const Member& m : members) {
      const Code as = Code::ident("As" + m.method);
      const Code from = Code::ident("From" + m.method);
      const Code merge = Code::ident("Merge" + m.method);
      func(as.str() + " returns the union data inside the " + go_name + " as a " + m.type.str() +
               ".",
           gosrc::code("(t {}) {}() ({}, error)", {self, as, m.type}),
           {{0, gosrc::code("var body {}", {m.type})},
            {0, Code("err := json.Unmarshal(t.union, &body)")},
            {0, Code("return body, err")}});
      func(from.str() + " overwrites any union data inside the " + go_name + " with the provided " +
               m.type.str() + ".",
           gosrc::code("(t *{}) {}(v {}) error", {self, from, m.type}),
           {{0, Code("b, err := json.Marshal(v)")},
            {0, Code("t.union = b")},
            {0, Code("return err")}});
      func(merge.str() + " merges the provided " + m.type.str() +
               " into the union data inside the " + go_name + ", as a JSON merge patch.",
           gosrc::code("(t *{}) {}(v {}) error", {self, merge, m.type}),
           {{0, Code("b, err := json.Marshal(v)")},
            {0, Code("if err != nil {")},
            {1, Code("return err")},
            {0, Code("}")},
            {0, Code("return t.mergePatch(b)")}});
    }
    // Emitted once per union and shared by its Merge methods. Patching {"a":1,"b":2} with
    // {"b":null,"c":3} gives {"a":1,"c":3}; a patch that is not an object replaces the target. An
    // empty union starts as null, which becomes an empty object when the patch is one. The Go
    // variable apply is declared before it is assigned because the closure calls itself.
    func("mergePatch applies patch to the union data inside the " + go_name + " (RFC 7386).",
         gosrc::code("(t *{}) mergePatch(patch []byte) error", {self}),
         {{0, Code("var target, p interface{}")},
          {0, Code("if len(t.union) > 0 {")},
          {1, Code("if err := json.Unmarshal(t.union, &target); err != nil {")},
          {2, Code("return err")},
          {1, Code("}")},
          {0, Code("}")},
          {0, Code("if err := json.Unmarshal(patch, &p); err != nil {")},
          {1, Code("return err")},
          {0, Code("}")},
          {0, Code("var apply func(target, patch interface{}) interface{}")},
          {0, Code("apply = func(target, patch interface{}) interface{} {")},
          {1, Code("fields, ok := patch.(map[string]interface{})")},
          {1, Code("if !ok {")},
          {2, Code("return patch")},
          {1, Code("}")},
          {1, Code("object, ok := target.(map[string]interface{})")},
          {1, Code("if !ok {")},
          {2, Code("object = map[string]interface{}{}")},
          {1, Code("}")},
          {1, Code("for k, v := range fields {")},
          {2, Code("if v == nil {")},
          {3, Code("delete(object, k)")},
          {2, Code("} else {")},
          {3, Code("object[k] = apply(object[k], v)")},
          {2, Code("}")},
          {1, Code("}")},
          {1, Code("return object")},
          {0, Code("}")},
          {0, Code("b, err := json.Marshal(apply(target, p))")},
          {0, Code("if err != nil {")},
          {1, Code("return err")},
          {0, Code("}")},
          {0, Code("t.union = b")},
          {0, Code("return nil")}});
    // The value receiver lets encoding/json find the method on values as well as on pointers;
    // UnmarshalJSON needs a pointer to store the data.
    func("MarshalJSON writes the union data as it is.",
         gosrc::code("(t {}) MarshalJSON() ([]byte, error)", {self}),
         {{0, Code("return t.union.MarshalJSON()")}});
    func("UnmarshalJSON keeps the data as the union data.",
         gosrc::code("(t *{}) UnmarshalJSON(b []byte) error", {self}),
         {{0, Code("return t.union.UnmarshalJSON(b)")}});
    return {};
  }

  // The declaration has no separate name: the signature carries the receiver, the method name and
  // the parameters.
  void func(const std::string& doc, Code signature, std::vector<Line> body) {
    file_.decls.push_back(Decl{.kind = Decl::Kind::kFunc,
                               .doc = gosrc::doc_comment(doc),
                               .type = std::move(signature),
                               .body = std::move(body)});
  }

  // The properties of a schema with those of its allOf elements, followed
  // through references, and whether any of them keeps undeclared keys.
  struct Shape {
    std::vector<std::pair<std::string, const json::Value*>> properties;
    std::set<std::string> required;
    const json::Value* additional = nullptr;  // a schema, or true
    bool open = false;
  };

  Result<void> collect(const json::Value& schema, Shape& shape, int depth,
                       const std::string& origin) {
    // The depth counts both references and allOf steps, so a schema whose allOf leads back to
    // itself ends in this error instead of endless recursion.
    if (depth > 32) return fail(velmora::Code::kInvalidArgument, origin + ": allOf nests too deep");
    if (const json::Value* ref = member(schema, "$ref"); ref && ref->is_string()) {
      const std::string& r = ref->as_string();
      const json::Value* target =
          r.starts_with(kRefPrefix)
              ? components_->find(std::string_view(r).substr(kRefPrefix.size()))
              : nullptr;
      if (!target)
        return fail(velmora::Code::kInvalidArgument,
                    origin + ": unresolved reference " + gofmt::quote_excerpt(r));
      // A reference stands for its target alone; other keys beside it are not collected.
      return collect(*target, shape, depth + 1, origin);
    }
    if (const json::Object* props = properties_of(schema)) {
      for (const auto& [key, value] : *props) {
        auto same = [&](const auto& p) { return p.first == key; };
        auto it = std::find_if(shape.properties.begin(), shape.properties.end(), same);
        if (it == shape.properties.end()) {
          shape.properties.emplace_back(key, &value);
        } else {
          // A later definition replaces the schema but keeps the field's place. Since allOf is
          // walked last, an element's property wins over one of the same name in the schema
          // itself, and a later element over an earlier one.
          it->second = &value;
        }
      }
    }
    if (const json::Array* req = array_of(schema, "required")) {
      for (const json::Value& r : *req) {
        if (r.is_string()) shape.required.insert(r.as_string());
      }
    }
    if (const json::Value* add = member(schema, "additionalProperties")) {
      // The last schema or true wins. False is not stored, and it does not undo a value found
      // earlier.
      if (add->is_object() || (add->is_bool() && add->as_bool())) shape.additional = add;
    }
    if (flag_of(schema, "x-kubernetes-preserve-unknown-fields")) shape.open = true;
    if (const json::Array* all = array_of(schema, "allOf")) {
      for (const json::Value& e : *all) {
        if (auto r = collect(e, shape, depth + 1, origin); !r) return r;
      }
    }
    return {};
  }

  // Merges the schema into a Shape, reserves the struct's place in the file, works out the field
  // types and fills the fields in at the end. A struct that keeps undeclared keys also gets its
  // own JSON methods.
  Result<void> struct_type(const std::string& go_name, std::vector<std::string> doc,
                           const json::Value& schema, const std::string& origin) {
    Shape shape;
    if (auto r = collect(schema, shape, 0, origin); !r) return r;
    const bool extra = shape.additional || shape.open;
    std::set<std::string> names;
    // Go forbids a field and a method of the same name, so these are taken in advance: a property
    // "additional_properties" becomes the field AdditionalProperties1.
    if (extra) names = {"AdditionalProperties", "MarshalJSON", "UnmarshalJSON"};
    // The struct is declared before the types of its fields, so it comes first in the file.
    const std::size_t at = file_.decls.size();
    file_.decls.push_back(
        Decl{.kind = Decl::Kind::kStruct, .doc = std::move(doc), .name = go_name});
    std::vector<Field> fields;
    std::vector<std::pair<std::string, bool>> keys;  // JSON key, held by pointer or interface
    for (const auto& [key, value] : shape.properties) {
      if (!valid_json_tag_name(key)) {
        return fail(velmora::Code::kInvalidArgument, origin + ": property " +
                                                         gofmt::quote_excerpt(key) +
                                                         " cannot be a JSON field name in Go");
      }
      std::string field_name = to_camel_case_with_initialisms(key);
      // A key without letters or digits, such as "-", leaves no name to build on.
      if (field_name.empty()) field_name = "Field";
      std::string unique = field_name;
      // Different keys can give the same Go name: "foo_bar" and "fooBar" become FooBar and
      // FooBar1, while their tags keep the original keys.
      for (int i = 1; !names.insert(unique).second; ++i) unique = field_name + std::to_string(i);
      // Used if the property needs a declared type: "owner_id" in "Pet" gives "PetOwnerID".
      const std::string hint = to_camel_case_with_initialisms(go_name + upper_first(key));
      auto type = type_code(*value, hint.empty() ? go_name + unique : hint, origin + "." + key);
      if (!type) return std::unexpected(std::move(type).error());
      const bool required = shape.required.contains(key);
      const bool any = type->str() == "interface{}";
      // An optional value is held by pointer so that absent differs from zero: an integer is int
      // when required and *int when not. interface{} can already be nil and needs no pointer.
      Code field_type = required || any ? std::move(*type) : Code("*").add(*type);
      // The tag "-" alone would make encoding/json skip the field; "-," names the key "-". An
      // optional one gets its comma from ",omitempty".
      const std::string json_name = key == "-" && required ? "-," : key;
      fields.push_back(Field{.doc = gosrc::comment_lines(text_of(*value, "description")),
                             .name = unique,
                             .type = std::move(field_type),
                             .tag = "json:\"" + json_name + (required ? "" : ",omitempty") + "\""});
      // Entry i here belongs to field i. AdditionalProperties is added to fields alone, after the
      // loop, so it has no entry.
      keys.emplace_back(key, !required);
    }
    Code value_type("interface{}");
    if (extra) {
      // Only a schema gives the extra values a type; true or the mark for unknown fields leaves
      // interface{}.
      if (shape.additional && shape.additional->is_object()) {
        auto v = type_code(*shape.additional, go_name + "AdditionalProperties",
                           origin + ".additionalProperties");
        if (!v) return std::unexpected(std::move(v).error());
        value_type = std::move(*v);
      }
      // The tag hides the map from the default encoding, and the methods generated below read and
      // write its entries beside the declared ones.
      fields.push_back(Field{.name = "AdditionalProperties",
                             .type = Code("map[string]").add(value_type),
                             .tag = "json:\"-\""});
    }
    file_.decls[at].fields = std::move(fields);
    if (extra) additional_methods(go_name, file_.decls[at].fields, keys, value_type);
    return {};
  }

  // `fields` refers into file_.decls, so it must not be read after the first call of func, which
  // appends there and may move it. Both method bodies are therefore built in full before either is
  // added.
  void additional_methods(const std::string& go_name, const std::vector<Field>& fields,
                          const std::vector<std::pair<std::string, bool>>& keys,
                          const Code& value) {
    const Code self = Code::ident(go_name);
    // The generated reader decodes into a map of raw values first, so it can tell declared keys
    // from the others.
    std::vector<Line> in = {{0, Code("object := make(map[string]json.RawMessage)")},
                            {0, Code("if err := json.Unmarshal(b, &object); err != nil {")},
                            {1, Code("return err")},
                            {0, Code("}")}};
    std::vector<Line> out = {{0, Code("object := make(map[string]json.RawMessage)")}};
    for (std::size_t i = 0; i < keys.size(); ++i) {
      const std::string key = go_quote(keys[i].first);
      const Code field = Code("a.").add_ident(fields[i].name);
      in.push_back({0, Code("if raw, found := object[" + key + "]; found {")});
      in.push_back({1, gosrc::code("if err := json.Unmarshal(raw, &{}); err != nil {", {field})});
      in.push_back({2, Code("return fmt.Errorf(\"reading %q: %w\", " + key + ", err)")});
      in.push_back({1, Code("}")});
      // Taking each declared key out of the map leaves just the undeclared ones for the loop at
      // the end.
      in.push_back({1, Code("delete(object, " + key + ")")});
      in.push_back({0, Code("}")});
      const int depth = keys[i].second ? 1 : 0;
      // An optional field that is nil is left out of the output; a required one has no such test.
      if (keys[i].second) out.push_back({0, gosrc::code("if {} != nil {", {field})});
      out.push_back({depth, gosrc::code("raw, err := json.Marshal({})", {field})});
      out.push_back({depth, Code("if err != nil {")});
      out.push_back(
          {depth + 1, Code("return nil, fmt.Errorf(\"writing %q: %w\", " + key + ", err)")});
      out.push_back({depth, Code("}")});
      out.push_back({depth, Code("object[" + key + "] = raw")});
      if (keys[i].second) out.push_back({0, Code("}")});
    }
    // The map is made only when something is left over, so input without extra keys does not touch
    // AdditionalProperties.
    in.push_back({0, Code("if len(object) != 0 {")});
    in.push_back({1, gosrc::code("a.AdditionalProperties = make(map[string]{})", {value})});
    in.push_back({1, Code("for name, raw := range object {")});
    in.push_back({2, gosrc::code("var value {}", {value})});
    in.push_back({2, Code("if err := json.Unmarshal(raw, &value); err != nil {")});
    in.push_back({3, Code("return fmt.Errorf(\"reading %q: %w\", name, err)")});
    in.push_back({2, Code("}")});
    in.push_back({2, Code("a.AdditionalProperties[name] = value")});
    in.push_back({1, Code("}")});
    in.push_back({0, Code("}")});
    in.push_back({0, Code("return nil")});
    // Ranging over a nil Go map does nothing, so no test is needed. These entries are written
    // after the fields, so one with a declared key replaces that field's value.
    out.push_back({0, Code("for name, value := range a.AdditionalProperties {")});
    out.push_back({1, Code("raw, err := json.Marshal(value)")});
    out.push_back({1, Code("if err != nil {")});
    out.push_back({2, Code("return nil, fmt.Errorf(\"writing %q: %w\", name, err)")});
    out.push_back({1, Code("}")});
    out.push_back({1, Code("object[name] = raw")});
    out.push_back({0, Code("}")});
    out.push_back({0, Code("return json.Marshal(object)")});
    func("UnmarshalJSON reads the declared properties of " + go_name +
             " into their fields and every other one into AdditionalProperties.",
         gosrc::code("(a *{}) UnmarshalJSON(b []byte) error", {self}), std::move(in));
    func("MarshalJSON writes the declared properties of " + go_name +
             " that are set and every additional property.",
         gosrc::code("(a {}) MarshalJSON() ([]byte, error)", {self}), std::move(out));
  }

  gosrc::File& file_;
  // Null when the document has no components; otherwise it points into the document.
  const kube::Map<json::Value>* components_ = nullptr;
  std::map<std::string, std::string, std::less<>> component_names_;
  // Names of components, nested types and enum constants, shared by the whole run.
  std::set<std::string> taken_;
  std::string component_schema_;  // the name of the component being declared
};

}  // namespace

// Unlike to_camel_case_with_initialisms it leaves initialisms alone, so "user_id" gives "UserId".
// A letter after a digit is raised as well: "3d-model" gives "N3DModel". A name without letters or
// digits gives an empty string, which reserve turns into "Type".
std::string schema_name_to_type_name(std::string_view name) {
  std::string out;
  bool start = true;
  bool after_digit = false;
  for (char c : name) {
    if (!is_alnum(c)) {
      start = true;
      after_digit = false;
      continue;
    }
    out += start || after_digit ? upper(c) : c;
    start = false;
    after_digit = is_digit(c);
  }
  if (!out.empty() && is_digit(out[0])) out.insert(0, "N");
  return out;
}

std::string to_camel_case_with_initialisms(std::string_view name) {
  // Words are runs of letters and digits, split before a capital that follows
  // a small letter or a digit, or that begins a capitalised word after
  // capitals ("HTTPServer" is HTTP and Server).
  std::string out;
  out.reserve(name.size() + 1);
  // Writes an initialism wholly in upper case and otherwise raises the first letter, leaving the
  // rest as it is: "id" gives "ID", "ids" gives "Ids". The word must not be empty, which holds
  // because each one starts at a character already read.
  const auto word = [&out](std::string_view w) {
    std::array<char, 5> up{};
    if (w.size() <= up.size()) {
      for (std::size_t i = 0; i < w.size(); ++i) up[i] = upper(w[i]);
      const std::string_view u(up.data(), w.size());
      if (std::find(kInitialisms.begin(), kInitialisms.end(), u) != kInitialisms.end()) {
        out += u;
        return;
      }
    }
    out += upper(w[0]);
    out += w.substr(1);
  };
  std::size_t start = std::string_view::npos;  // of the word being read
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (!is_alnum(c)) {
      if (start != std::string_view::npos) word(name.substr(start, i - start));
      start = std::string_view::npos;
      continue;
    }
    if (start == std::string_view::npos) {
      start = i;
      continue;
    }
    if (is_upper(c)) {
      const char prev = name[i - 1];
      const bool next_lower = i + 1 < name.size() && is_lower(name[i + 1]);
      if (is_lower(prev) || is_digit(prev) || (is_upper(prev) && next_lower)) {
        word(name.substr(start, i - start));
        start = i;
      }
    }
  }
  // The loop writes a word when it meets the start of the next or a separator, so the last one is
  // still pending here.
  if (start != std::string_view::npos) word(name.substr(start));
  if (!out.empty() && is_digit(out[0])) out.insert(0, "N");
  return out;
}

// Checks the package name before any work, since it goes into the source as it stands. On failure
// the partly filled file is dropped and the error alone is returned.
Result<gosrc::File> generate(const openapi::Document& document, const Options& options) {
  if (!gosrc::is_identifier(options.package_name)) {
    return fail(velmora::Code::kInvalidArgument,
                "not a Go package name: " + go_quote(options.package_name));
  }
  gosrc::File file{.doc = options.doc, .package = options.package_name, .imports = options.imports};
  // The caller's own declarations go in first and so precede the generated ones.
  for (const Decl& d : options.header) file.decls.push_back(d);
  Generator g(document, file);
  if (auto r = g.run(); !r) return std::unexpected(std::move(r).error());
  return file;
}

}  // namespace velmora::gogen
