#include "internal/kcl/kcl.h"

#include <algorithm>
#include <set>

#include "platform/gofmt/float.h"
#include "platform/gofmt/quote.h"
#include "platform/gofmt/utf8.h"
#include "platform/openapi/load.h"

namespace velmora::internal::kcl {
namespace {

constexpr std::string_view kMetaV1 = "io.k8s.apimachinery.pkg.apis.meta.v1";
constexpr std::string_view kRuntime = "io.k8s.apimachinery.pkg.runtime";

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  for (;;) {
    const std::size_t at = s.find(sep);
    parts.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return parts;
    s.remove_prefix(at + 1);
  }
}

bool is_digits(std::string_view s, bool leading_nonzero) {
  if (s.empty() || (leading_nonzero && s.front() == '0')) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Go's unicode.IsSpace.
bool is_space(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// Go's strings.TrimSpace.
std::string_view trim_space(std::string_view s) {
  std::size_t begin = 0, end = 0, at = 0;
  bool seen = false;
  while (at < s.size()) {
    const gofmt::DecodedRune r = gofmt::decode_rune(s.substr(at));
    if (!is_space(r.rune)) {
      if (!seen) begin = at;
      seen = true;
      end = at + r.size;
    }
    at += r.size;
  }
  return seen ? s.substr(begin, end - begin) : std::string_view();
}

// Case mapping of the scripts that package names are written in; other
// letters keep their case.
char32_t to_upper(char32_t r) {
  if ((r >= 'a' && r <= 'z') || (r >= 0xE0 && r <= 0xFE && r != 0xF7) ||
      (r >= 0x3B1 && r <= 0x3C9 && r != 0x3C2) || (r >= 0x430 && r <= 0x44F)) {
    return r - 0x20;
  }
  if (r >= 0x450 && r <= 0x45F) return r - 0x50;
  return r;
}

char32_t to_lower(char32_t r) {
  if ((r >= 'A' && r <= 'Z') || (r >= 0xC0 && r <= 0xDE && r != 0xD7) ||
      (r >= 0x391 && r <= 0x3A9 && r != 0x3A2) || (r >= 0x410 && r <= 0x42F)) {
    return r + 0x20;
  }
  if (r >= 0x400 && r <= 0x40F) return r + 0x50;
  return r;
}

bool is_word_rune(char32_t r) {
  return r == '_' || r == '\'' || (r >= '0' && r <= '9') || to_upper(r) != to_lower(r) ||
         r >= 0x80;
}

// Title case: the first letter of every word upper case, the rest lower case.
std::string title(std::string_view s) {
  std::string out;
  bool word_start = true;
  while (!s.empty()) {
    const gofmt::DecodedRune r = gofmt::decode_rune(s);
    const bool word = is_word_rune(r.rune);
    if (r.rune == gofmt::kRuneError && r.size == 1) {
      out += s.front();
    } else {
      gofmt::append_rune(out, word && word_start ? to_upper(r.rune) : to_lower(r.rune));
    }
    word_start = !word;
    s.remove_prefix(r.size);
  }
  return out;
}

// The text after the last "/" of a reference.
std::string_view referenced_name(std::string_view ref) {
  const std::size_t slash = ref.rfind('/');
  return slash == std::string_view::npos ? ref : ref.substr(slash + 1);
}

// The package of a schema name: the text before its last ".", when that is
// not its first character.
std::string_view package_of(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  return dot == std::string_view::npos || dot == 0 ? std::string_view() : name.substr(0, dot);
}

std::string_view text_member(const json::Value& schema, std::string_view key) {
  const json::Value* v = schema.find(key);
  return v != nullptr && v->is_string() ? std::string_view(v->as_string()) : std::string_view();
}

bool has_type(const json::Value& schema, std::string_view type) {
  const json::Value* t = schema.find("type");
  if (t == nullptr) return false;
  if (t->is_string()) return t->as_string() == type;
  if (!t->is_array()) return false;
  return std::any_of(t->as_array().begin(), t->as_array().end(),
                     [&](const json::Value& v) { return v.is_string() && v.as_string() == type; });
}

const json::Value* schema_member(const json::Value& schema, std::string_view key) {
  const json::Value* v = schema.find(key);
  return v != nullptr && v->is_object() ? v : nullptr;
}

const json::Object* properties_of(const json::Value& schema) {
  const json::Value* p = schema.find("properties");
  return p != nullptr && p->is_object() ? &p->as_object() : nullptr;
}

const json::Array* all_of(const json::Value& schema) {
  const json::Value* a = schema.find("allOf");
  return a != nullptr && a->is_array() ? &a->as_array() : nullptr;
}

// The default of a schema; a null default is no default.
const json::Value* default_of(const json::Value& schema) {
  const json::Value* d = schema.find("default");
  return d != nullptr && !d->is_null() ? d : nullptr;
}

const json::Value kEmptySchema = json::Object{};

// The schema a reference stands for; an empty one where it names nothing.
const json::Value& value_of(const openapi::Document& doc, const json::Value& schema) {
  const json::Value* v = openapi::resolve(doc, schema);
  return v != nullptr ? *v : kEmptySchema;
}

bool ends_with_any(std::string_view name, std::initializer_list<std::string_view> suffixes) {
  return std::any_of(suffixes.begin(), suffixes.end(),
                     [&](std::string_view s) { return name.ends_with(s); });
}

// KCL keywords cannot name attributes; a "$" in front makes them names.
bool is_keyword(std::string_view name) {
  static constexpr std::string_view kKeywords[] = {
      "all",  "and",    "any", "as",     "assert", "check", "elif",     "else", "False",
      "filter", "for",  "if",  "import", "in",     "is",    "lambda",   "map",  "mixin",
      "None", "not",    "or",  "protocol", "rule", "schema", "True",    "type", "Undefined"};
  return std::find(std::begin(kKeywords), std::end(kKeywords), name) != std::end(kKeywords);
}

std::string shown_name(std::string_view name) {
  return is_keyword(name) ? "$" + std::string(name) : std::string(name);
}

// A description as docstring lines, each trimmed and indented. Three
// double quotes in a row would end the docstring, so their first is escaped.
void append_description(std::string& out, std::string_view description, std::string_view indent) {
  for (std::string_view line : split(trim_space(description), '\n')) {
    out += indent;
    line = trim_space(line);
    for (std::size_t i = 0; i < line.size(); ++i) {
      if (line.compare(i, 3, "\"\"\"") == 0) out += '\\';
      out += line[i];
    }
    out += '\n';
  }
}

void add_import_if_needed(std::set<std::string>& imports, std::string_view name) {
  if (!name.starts_with("io.k8s.")) return;
  if (std::string_view package = package_of(name); !package.empty()) imports.emplace(package);
}

void add_referenced_import(std::set<std::string>& imports, std::string_view ref) {
  const std::string_view name = referenced_name(ref);
  if (ends_with_any(name, {"IntOrString", "RawExtension", "Quantity", "Time"})) return;
  add_import_if_needed(imports, name);
}

// The packages that `schema` refers to through allOf members, its own
// reference, or the items, properties and additional properties below it.
void check_for_imports(std::set<std::string>& imports, const json::Value& root) {
  std::set<const json::Value*> visited;
  std::vector<const json::Value*> pending{&root};
  while (!pending.empty()) {
    const json::Value* schema = pending.back();
    pending.pop_back();
    if (!visited.insert(schema).second) continue;
    if (const json::Array* members = all_of(*schema)) {
      for (const json::Value& member : *members) {
        if (std::string_view ref = openapi::ref_of(member); !ref.empty()) {
          add_referenced_import(imports, ref);
        }
      }
    }
    if (std::string_view ref = openapi::ref_of(*schema); !ref.empty()) {
      add_referenced_import(imports, ref);
      continue;
    }
    if (const json::Value* additional = schema_member(*schema, "additionalProperties")) {
      pending.push_back(additional);
    }
    if (const json::Object* props = properties_of(*schema)) {
      for (auto it = props->end(); it != props->begin();) pending.push_back(&(--it)->second);
    }
    if (const json::Value* items = schema_member(*schema, "items")) pending.push_back(items);
  }
}

struct Property {
  const json::Value* schema;  // as written, with its reference
  const json::Value* value;   // what it stands for
};

}  // namespace

bool is_api_version(std::string_view part) {
  if (!part.starts_with('v')) return false;
  part.remove_prefix(1);
  std::size_t digits = 0;
  while (digits < part.size() && part[digits] >= '0' && part[digits] <= '9') ++digits;
  if (!is_digits(part.substr(0, digits), true)) return false;
  part.remove_prefix(digits);
  if (part.empty()) return true;
  for (std::string_view stage : {std::string_view("alpha"), std::string_view("beta")}) {
    if (part.starts_with(stage)) return is_digits(part.substr(stage.size()), true);
  }
  return false;
}

std::string to_kcl_file_name(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return std::string(name) + ".k";
  std::string path;
  for (std::string_view part : split(name.substr(0, dot), '.')) {
    path += part;
    path += '/';
  }
  path += name.substr(dot + 1);
  path += ".k";
  return path;
}

std::string get_import_alias(std::string_view package) {
  if (package == kMetaV1) return "v1";
  if (package == kRuntime) return "runtime";
  const std::vector<std::string_view> parts = split(package, '.');
  if (package.starts_with("io.k8s.api.") && parts.size() >= 5) {
    return std::string(parts[3]) + title(parts[4]);
  }
  if (package.starts_with("io.k8s.apimachinery.pkg.") && parts.size() >= 5) {
    if (parts[4] == "apis" && parts.size() >= 6) {
      return std::string(parts[parts.size() - 2]) + title(parts.back());
    }
    return std::string(parts[4]);
  }
  if (parts.size() < 2) return "unknown";
  return std::string(parts[parts.size() - 2]) + title(parts.back());
}

std::string process_schema_reference(std::string_view ref, std::string_view current) {
  const std::string_view name = referenced_name(ref);
  if (name.empty()) return "";
  if (name.ends_with("IntOrString")) return "int | str";
  if (ends_with_any(name, {"Quantity", "Time"})) return "str";
  if (name.ends_with("RawExtension")) return "any";
  const auto qualified = [&](std::string_view package, std::string_view simple) {
    if (current.starts_with(package) && current.substr(package.size()).starts_with('.')) {
      return std::string(simple);
    }
    return get_import_alias(package) + "." + std::string(simple);
  };
  const std::size_t last_dot = name.rfind('.');
  if (name.starts_with("io.k8s.api.") && last_dot != std::string_view::npos &&
      std::count(name.begin(), name.begin() + static_cast<std::ptrdiff_t>(last_dot), '.') > 3) {
    return qualified(name.substr(0, last_dot), name.substr(last_dot + 1));
  }
  for (std::string_view fixed : {kMetaV1, kRuntime}) {
    const std::string prefix = std::string(fixed) + ".";
    if (name.starts_with(prefix)) {
      const std::string_view rest = name.substr(prefix.size());
      if (current.starts_with(prefix)) return std::string(rest);
      return get_import_alias(fixed) + "." + std::string(rest);
    }
  }
  if (name.starts_with("io.k8s.apimachinery.pkg.")) {
    return qualified(name.substr(0, last_dot), name.substr(last_dot + 1));
  }
  return std::string(last_dot == std::string_view::npos ? name : name.substr(last_dot + 1));
}

std::string format_default_value(const json::Value& value) {
  switch (value.kind()) {
    case json::Kind::kNull:
      return "None";
    case json::Kind::kBool:
      return value.as_bool() ? "True" : "False";
    case json::Kind::kString:
      return gofmt::quote(value.as_string());
    case json::Kind::kInt:
    case json::Kind::kDouble:
      // Numbers arrive as Go's float64 and are written in its shortest form.
      return gofmt::format_float_v(value.as_number());
    case json::Kind::kArray: {
      std::string out = "[";
      for (const json::Value& item : value.as_array()) {
        if (out.size() > 1) out += ", ";
        out += format_default_value(item);
      }
      return out + "]";
    }
    case json::Kind::kObject: {
      std::vector<const json::Object::Member*> members;
      for (const auto& member : value.as_object()) members.push_back(&member);
      std::sort(members.begin(), members.end(),
                [](const auto* a, const auto* b) { return a->first < b->first; });
      std::string out = "{";
      for (const auto* member : members) {
        if (out.size() > 1) out += ", ";
        out += gofmt::quote(member->first) + ": " + format_default_value(member->second);
      }
      return out + "}";
    }
  }
  return "None";
}

void process_kcl_schema_defaults(json::Value& schema) {
  const json::Value* gvks = schema.find("x-kubernetes-group-version-kind");
  if (gvks == nullptr || !gvks->is_array()) return;
  const json::Value* first = nullptr;
  for (const json::Value& entry : gvks->as_array()) {
    if (entry.is_object()) {
      first = &entry;
      break;
    }
  }
  if (first == nullptr || !schema.as_object().contains("properties") ||
      !schema.find("properties")->is_object()) {
    return;
  }
  const std::string group(text_member(*first, "group"));
  const std::string version(text_member(*first, "version"));
  const std::string kind(text_member(*first, "kind"));
  const std::string api_version = group.empty() ? version : group + "/" + version;
  json::Object& props = schema.as_object()["properties"].as_object();
  for (const auto& [name, fixed] :
       {std::pair<std::string_view, const std::string&>{"apiVersion", api_version},
        {"kind", kind}}) {
    json::Value* prop = props.find(name);
    if (prop == nullptr) continue;
    if (!prop->is_object()) *prop = json::Object{};
    prop->as_object().set("default", fixed);
    prop->as_object().set("enum", json::Array{json::Value(fixed)});
  }
  json::Value& required = schema.as_object()["required"];
  if (!required.is_array()) required = json::Array{};
  for (std::string_view name : {std::string_view("apiVersion"), std::string_view("kind")}) {
    json::Array& names = required.as_array();
    if (std::none_of(names.begin(), names.end(), [&](const json::Value& v) {
          return v.is_string() && v.as_string() == name;
        })) {
      names.emplace_back(name);
    }
  }
}

std::string convert_openapi_type_to_kcl(const json::Value* schema, std::string_view current,
                                        const openapi::Document& doc) {
  if (schema == nullptr) return "any";
  if (const json::Array* members = all_of(*schema)) {
    for (const json::Value& member : *members) {
      const std::string_view ref = openapi::ref_of(member);
      if (ref.empty()) continue;
      if (std::string type = process_schema_reference(ref, current); !type.empty()) return type;
    }
  }
  if (std::string_view ref = openapi::ref_of(*schema); !ref.empty()) {
    if (std::string type = process_schema_reference(ref, current); !type.empty()) return type;
  }
  const json::Value& value = value_of(doc, *schema);
  if (has_type(value, "array")) {
    if (const json::Value* items = schema_member(value, "items")) {
      return "[" + convert_openapi_type_to_kcl(items, current, doc) + "]";
    }
  }
  if (has_type(value, "object")) {
    if (const json::Value* additional = schema_member(value, "additionalProperties")) {
      return "{str:" + convert_openapi_type_to_kcl(additional, current, doc) + "}";
    }
    const json::Object* props = properties_of(value);
    return props != nullptr && !props->empty() ? "dict" : "{str: any}";
  }
  static constexpr std::pair<std::string_view, std::string_view> kScalars[] = {
      {"string", "str"}, {"integer", "int"}, {"number", "float"}, {"boolean", "bool"}};
  for (const auto& [type, kcl] : kScalars) {
    if (has_type(value, type)) return std::string(kcl);
  }
  return "any";
}

std::string generate_kcl_file(std::string_view name, const json::Value& component,
                              const openapi::Document& doc) {
  const json::Value& schema = value_of(doc, component);
  std::string out = "\"\"\"\nThis file was generated by velmora. DO NOT EDIT.\n\"\"\"\n";

  std::set<std::string> imports;
  if (const json::Object* props = properties_of(schema)) {
    for (const auto& [prop_name, prop] : *props) check_for_imports(imports, prop);
  }
  if (const json::Array* members = all_of(schema)) {
    for (const json::Value& member : *members) {
      if (std::string_view ref = openapi::ref_of(member); !ref.empty()) {
        add_import_if_needed(imports, referenced_name(ref));
      }
    }
  }
  imports.erase(std::string(package_of(name)));
  for (const std::string& package : imports) {
    out += "import " + package + " as " + get_import_alias(package) + "\n";
  }
  if (!imports.empty()) out += "\n";

  // The properties of the allOf members in order, then the schema's own,
  // a later one replacing an earlier one of the same name.
  std::map<std::string, Property> merged;
  std::set<std::string, std::less<>> required;
  const auto take = [&](const json::Value& from) {
    if (const json::Object* props = properties_of(from)) {
      for (const auto& [prop_name, prop] : *props) {
        merged[prop_name] = Property{&prop, &value_of(doc, prop)};
      }
    }
    if (const json::Value* names = from.find("required"); names != nullptr && names->is_array()) {
      for (const json::Value& n : names->as_array()) {
        if (n.is_string()) required.insert(n.as_string());
      }
    }
  };
  if (const json::Array* members = all_of(schema)) {
    for (const json::Value& member : *members) take(value_of(doc, member));
  }
  take(schema);

  const std::size_t dot = name.rfind('.');
  out += "schema ";
  out += dot == std::string_view::npos ? name : name.substr(dot + 1);
  out += ":\n";
  const std::string_view description = text_member(schema, "description");
  // The docstring also opens for properties that come only from allOf
  // members, so that their Attributes section stays inside it.
  const bool docstring = !description.empty() || !merged.empty();
  if (docstring) {
    out += "    \"\"\"\n";
    if (!description.empty()) append_description(out, description, "    ");
  }
  if (!merged.empty()) {
    out += "\n    Attributes\n    ----------\n";
    for (const auto& [prop_name, prop] : merged) {
      out += "    " + shown_name(prop_name) + " : " +
             convert_openapi_type_to_kcl(prop.schema, name, doc) + ", default is ";
      const json::Value* def = default_of(*prop.value);
      out += def != nullptr ? format_default_value(*def) : "Undefined";
      out += required.contains(prop_name) ? ", required\n" : ", optional\n";
      if (std::string_view d = text_member(*prop.value, "description"); !d.empty()) {
        append_description(out, d, "        ");
      }
    }
  }
  if (docstring) out += "    \"\"\"\n\n";
  for (const auto& [prop_name, prop] : merged) {
    out += "\n    " + shown_name(prop_name);
    if (!required.contains(prop_name)) out += '?';
    out += ": " + convert_openapi_type_to_kcl(prop.schema, name, doc);
    if (const json::Value* def = default_of(*prop.value)) out += " = " + format_default_value(*def);
  }
  return out;
}

std::map<std::string, std::string> format_kcl_import_paths(const std::vector<std::string>& paths) {
  std::map<std::string, std::string> imports;
  for (std::string path : paths) {
    std::replace(path.begin(), path.end(), '\\', '/');
    if (!path.starts_with("kcl/") || path.size() == 4) continue;
    std::string import_path = "models." + path.substr(4);
    std::replace(import_path.begin(), import_path.end(), '/', '.');
    std::replace(import_path.begin(), import_path.end(), '-', '_');
    const std::vector<std::string_view> parts = split(import_path, '.');
    std::string alias;
    for (std::size_t n = 2; n <= parts.size(); ++n) {
      std::string candidate;
      for (std::size_t i = parts.size() - n; i < parts.size(); ++i) candidate += parts[i];
      alias = std::move(candidate);
      if (!imports.contains(alias)) break;
    }
    imports[alias] = import_path;
  }
  return imports;
}

Result<std::unique_ptr<fs::FileSystem>> schemas_from_openapi(const fs::FileSystem& documents) {
  std::unique_ptr<fs::FileSystem> out = fs::new_memory_filesystem();
  if (auto r = out->mkdir_all("models", 0755); !r) {
    return wrap(std::move(r).error(), "failed to create models directory");
  }
  std::vector<openapi::Document> docs;
  auto walked = fs::walk_tree(
      documents, ".",
      [&](const std::string& path, const fs::FileInfo* info, const Error* err) -> Result<void> {
        if (err != nullptr) return std::unexpected(*err);
        if (info->is_dir) return {};
        std::string lower = path;
        std::transform(lower.begin(), lower.end(), lower.begin(),
                       [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; });
        if (!lower.ends_with(".json")) return {};
        auto data = documents.read_file(path);
        if (!data)
          return wrap(std::move(data).error(), "failed to read file " + gofmt::quote(path));
        auto doc = openapi::load_json(*data);
        if (doc && doc->components && !doc->components->schemas.empty_or_absent()) {
          docs.push_back(std::move(*doc));
        }
        return {};
      },
      fs::WalkOptions{.follow_root = true});
  if (!walked) return wrap(std::move(walked).error(), "failed to walk OpenAPI filesystem");
  if (docs.empty()) return nullptr;

  struct Entry {
    const json::Value* schema;
    const openapi::Document* doc;
  };
  std::map<std::string, Entry, std::less<>> schemas;
  for (openapi::Document& doc : docs) {
    for (auto& [schema_name, schema] : doc.components->schemas.entries()) {
      if (schema.is_object()) process_kcl_schema_defaults(schema);
    }
    for (const auto& [schema_name, schema] : doc.components->schemas) {
      schemas.try_emplace(schema_name, Entry{&schema, &doc});
    }
  }
  for (const auto& [schema_name, entry] : schemas) {
    const std::string text = generate_kcl_file(schema_name, *entry.schema, *entry.doc);
    const std::string path = fs::join("models", to_kcl_file_name(schema_name));
    if (auto r = out->mkdir_all(fs::dir(path), 0755); !r) {
      return wrap(std::move(r).error(), "failed to create directory for " + schema_name);
    }
    if (auto r = out->write_file(path, text, 0644); !r) {
      return wrap(std::move(r).error(), "failed to write KCL schema for " + schema_name);
    }
  }
  if (auto r = out->write_file("models/kcl.mod", kModuleFile, 0644); !r) {
    return wrap(std::move(r).error(), "failed to write kcl.mod");
  }
  return out;
}

}  // namespace velmora::internal::kcl
