// A stand-in for the Python model generator image's entry point. It accepts
// exactly the arguments the Python bindings generator passes, reads every
// OpenAPI document under the working directory and writes, for each, a
// package directory models/<dir>/<name>/ with one module of Pydantic v2
// classes per dotted schema namespace, relative imports between them, and an
// __init__.py in every directory. The output is deterministic; the classes
// are plain (nested objects become dicts), enough to import and validate.

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/json/parse.h"
#include "platform/json/value.h"
#include "platform/yaml/reader.h"

namespace {

namespace stdfs = std::filesystem;
using velmora::json::Value;

// main compares these as a whole, so a missing, extra or reordered argument is refused. The values
// of --input and --output are not read from here: main passes the same two paths to generate
// itself, and both places must agree.
const std::vector<std::string> kArguments = {
    "--input-file-type", "openapi", "--disable-timestamp", "--input", ".",
    "--output-model-type", "pydantic_v2.BaseModel", "--target-python-version", "3.12",
    "--use-field-description", "--enum-field-as-literal", "all", "--use-one-literal-as-default",
    "--output", "models"};

std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> parts;
  std::string part;
  std::istringstream in(s);
  while (std::getline(in, part, sep)) parts.push_back(part);
  // getline yields no empty part after a final separator, so it is added here: "a.b." gives "a",
  // "b" and "". An empty string gives no parts at all.
  if (!s.empty() && s.back() == sep) parts.emplace_back();
  return parts;
}

// Joins the half-open range [from, to). An empty range gives an empty string, which reference
// relies on for modules of the same package.
std::string join(const std::vector<std::string>& parts, std::size_t from, std::size_t to,
                 const std::string& sep) {
  std::string out;
  for (std::size_t i = from; i < to; ++i) {
    if (i > from) out += sep;
    out += parts[i];
  }
  return out;
}

// Makes a single-quoted Python literal: it's turns into 'it\'s' and a tab into \x09. Other bytes
// from 0x20 up, UTF-8 included, pass unchanged.
std::string py_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\\' || c == '\'') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out += c;
    }
  }
  return out + "'";
}

// Besides Python's keywords the set holds names such as json, copy and dict, which are methods of
// Pydantic's BaseModel that a field would shadow.
bool is_keyword(const std::string& s) {
  static const std::set<std::string> kKeywords = {
      "False", "None", "True", "and", "as", "assert", "async", "await", "break", "class",
      "continue", "def", "del", "elif", "else", "except", "finally", "for", "from", "global",
      "if", "import", "in", "is", "lambda", "nonlocal", "not", "or", "pass", "raise", "return",
      "try", "while", "with", "yield", "schema", "json", "copy", "dict", "validate", "construct"};
  return kKeywords.contains(s);
}

// A Python identifier for a name of the documents.
std::string identifier(const std::string& name) {
  std::string out;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_';
    out += ok ? c : '_';
  }
  // Pydantic does not treat names with a leading underscore as fields, hence the prefix: "$ref"
  // gives field_ref, "3d" gives field3d and an empty name gives field. It also keeps document
  // names apart from the _t and _pd that the modules import.
  if (out.empty() || (out[0] >= '0' && out[0] <= '9') || out[0] == '_') out = "field" + out;
  if (is_keyword(out)) out += '_';
  return out;
}

struct Namespace {
  std::vector<std::string> parts;  // the module's dotted name, split
};

// Drops the last label, the class: io.k8s.api.core.v1.Pod gives io, k8s, api, core, v1. The name
// must not be empty, as pop_back needs a part; callers pass only names with a dot.
std::vector<std::string> module_parts(const std::string& schema_name) {
  std::vector<std::string> parts = split(schema_name, '.');
  parts.pop_back();
  for (std::string& p : parts) p = identifier(p);
  return parts;
}

// Without a dot rfind gives npos, and npos + 1 wraps to 0, so the whole name is used.
std::string class_name(const std::string& schema_name) {
  return identifier(schema_name.substr(schema_name.rfind('.') + 1));
}

// Turns schemas into annotations for one module and gathers the imports on the way. References add
// to its state, so imports() is complete only after type_of has seen every property of the module.
class ModuleWriter {
 public:
  explicit ModuleWriter(std::vector<std::string> parts) : parts_(std::move(parts)) {}

  // The annotation of `schema`, adding the imports it needs.
  std::string type_of(const Value& schema) {
    if (const Value* ref = schema.find("$ref"); ref != nullptr && ref->is_string()) {
      return reference(ref->as_string());
    }
    // An allOf of one element is a plain wrapper, as Kubernetes documents put around a $ref; with
    // more elements the type below decides.
    if (const Value* all = schema.find("allOf");
        all != nullptr && all->is_array() && all->as_array().size() == 1) {
      return type_of(all->as_array()[0]);
    }
    std::string type;
    if (const Value* t = schema.find("type"); t != nullptr && t->is_string()) type = t->as_string();
    if (const Value* e = schema.find("enum"); e != nullptr && e->is_array() && !e->as_array().empty() &&
                                              type == "string") {
      std::string out = "_t.Literal[";
      for (std::size_t i = 0; i < e->as_array().size(); ++i) {
        const Value& v = e->as_array()[i];
        // One value that is not a string gives up the whole Literal for plain str.
        if (!v.is_string()) return "str";
        out += (i ? ", " : "") + py_quote(v.as_string());
      }
      return out + "]";
    }
    if (type == "string") return "str";
    if (type == "integer") return "int";
    if (type == "number") return "float";
    if (type == "boolean") return "bool";
    if (type == "array") {
      const Value* items = schema.find("items");
      return "_t.List[" + (items != nullptr && items->is_object() ? type_of(*items) : "_t.Any") + "]";
    }
    if (type == "object") {
      const Value* extra = schema.find("additionalProperties");
      if (extra != nullptr && extra->is_object()) return "_t.Dict[str, " + type_of(*extra) + "]";
      return "_t.Dict[str, _t.Any]";
    }
    return "_t.Any";
  }

  std::string imports() const {
    std::string out;
    for (const auto& [line, unused] : import_lines_) out += line + "\n";
    return out;
  }

 private:
  std::string reference(const std::string& ref) {
    const std::string name = ref.substr(ref.rfind('/') + 1);
    if (name.find('.') == std::string::npos) return class_name(name);
    const std::vector<std::string> target = module_parts(name);
    if (target == parts_) return class_name(name);
    // From the module's package up to the common ancestor, then down.
    const std::size_t package = parts_.size() - 1;
    std::size_t common = 0;
    // Counts the shared leading packages only. The last part of each name is a module and never
    // counts, even when both are v1.
    while (common < package && common + 1 < target.size() && parts_[common] == target[common]) {
      ++common;
    }
    // One dot means the module's own package and each level up adds another. From
    // io.k8s.api.core.v1 to io.k8s.apimachinery.pkg.apis.meta.v1, package is 4 and common is 2,
    // giving three dots and apimachinery.pkg.apis.meta; for a sibling module a lone dot is left.
    const std::string from = std::string(package - common + 1, '.') +
                             join(target, common, target.size() - 1, ".");
    const std::string& module = target.back();
    const std::string key = from + " import " + module;
    auto it = aliases_.find(key);
    if (it == aliases_.end()) {
      std::string alias = module;
      // Modules of different packages can have the same name: the first v1 keeps it, the next is
      // imported as v1_1, then v1_2.
      for (int n = 1; taken_.contains(alias); ++n) alias = module + "_" + std::to_string(n);
      taken_.insert(alias);
      it = aliases_.emplace(key, alias).first;
      import_lines_.emplace("from " + key + (alias == module ? "" : " as " + alias), true);
    }
    return it->second + "." + class_name(name);
  }

  std::vector<std::string> parts_;
  std::map<std::string, std::string> aliases_;
  std::set<std::string> taken_;
  std::map<std::string, bool> import_lines_;
};

std::string read(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void write(const stdfs::path& p, const std::string& text) {
  stdfs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Every directory from `root` down to `dir` gets an __init__.py.
void init_packages(const stdfs::path& root, const stdfs::path& dir) {
  stdfs::path at = root;
  if (!stdfs::exists(at / "__init__.py")) write(at / "__init__.py", "");
  for (const auto& part : dir.lexically_relative(root)) {
    // The relative path is "." when dir is root itself, as for a schema v1.Pod, whose module lies
    // directly in the package.
    if (part == ".") continue;
    at /= part;
    if (!stdfs::exists(at / "__init__.py")) write(at / "__init__.py", "");
  }
}

std::string module_text(const std::string& document, const std::vector<std::string>& parts,
                        const std::map<std::string, const Value*>& schemas) {
  ModuleWriter writer(parts);
  std::string classes;
  for (const auto& [name, schema] : schemas) {
    classes += "\n\nclass " + class_name(name) + "(_pd.BaseModel):\n";
    const Value* props = schema->find("properties");
    std::set<std::string> required;
    if (const Value* r = schema->find("required"); r != nullptr && r->is_array()) {
      for (const Value& n : r->as_array()) {
        if (n.is_string()) required.insert(n.as_string());
      }
    }
    if (props == nullptr || !props->is_object() || props->as_object().empty()) {
      classes += "    pass\n";
      continue;
    }
    for (const auto& [prop, prop_schema] : props->as_object()) {
      const std::string field = identifier(prop);
      std::string type = writer.type_of(prop_schema);
      std::string value;
      const Value* e = prop_schema.find("enum");
      // A string enum with one value also supplies the default, even for a required property:
      // ['Pod'] gives _t.Literal['Pod'] = 'Pod'.
      if (e != nullptr && e->is_array() && e->as_array().size() == 1 && e->as_array()[0].is_string()) {
        value = py_quote(e->as_array()[0].as_string());
      }
      if (!required.contains(prop)) {
        type = "_t.Optional[" + type + "]";
        if (value.empty()) value = "None";
      }
      classes += "    " + field + ": " + type;
      // A changed name needs an alias so that the document's spelling is still accepted, and "..."
      // marks the field as required. A required string "from" gives from_: str = _pd.Field(...,
      // alias='from').
      if (field != prop) {
        classes += " = _pd.Field(" + (value.empty() ? std::string("...") : value) +
                   ", alias=" + py_quote(prop) + ")";
      } else if (!value.empty()) {
        classes += " = " + value;
      }
      classes += "\n";
    }
  }
  // The __future__ import leaves annotations unevaluated while the classes are defined, so a class
  // may name one that comes later in the module.
  std::string out = "# generated by the stand-in model generator\n#   filename:  " + document +
                    "\n\nfrom __future__ import annotations\n\nimport typing as _t\n\n"
                    "import pydantic as _pd\n";
  if (const std::string imports = writer.imports(); !imports.empty()) out += "\n" + imports;
  return out + classes;
}

int generate(const stdfs::path& input, const stdfs::path& output) {
  // Files are gathered before any output is written, as models lies inside the tree being walked,
  // and then sorted, since the order of directory iteration is unspecified.
  std::vector<stdfs::path> files;
  for (const auto& entry : stdfs::recursive_directory_iterator(input)) {
    if (!entry.is_regular_file()) continue;
    std::string ext = entry.path().extension().string();
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (ext == ".json" || ext == ".yaml" || ext == ".yml") files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  for (const stdfs::path& file : files) {
    const std::string text = read(file);
    auto doc = velmora::yaml::parse(text);
    // A file that does not parse, or has no components.schemas object, is passed over and leaves
    // the exit status at 0.
    if (!doc) continue;
    const Value* components = doc->find("components");
    const Value* schemas = components != nullptr ? components->find("schemas") : nullptr;
    if (schemas == nullptr || !schemas->is_object()) continue;
    // Groups the schemas by module. The pointers refer into doc, so the map must not outlive this
    // pass of the loop.
    std::map<std::vector<std::string>, std::map<std::string, const Value*>> modules;
    for (const auto& [name, schema] : schemas->as_object()) {
      if (name.find('.') == std::string::npos || !schema.is_object()) continue;
      modules[module_parts(name)][name] = &schema;
    }
    // The input's directories are mirrored and the file's stem names the package:
    // ./workdir/k8s/a.json goes to models/workdir/k8s/a.
    const stdfs::path package =
        output / file.lexically_relative(input).parent_path() / file.stem();
    for (const auto& [parts, members] : modules) {
      stdfs::path dir = package;
      // The last part names the module file, so io, k8s, v1 gives io/k8s/v1.py.
      for (std::size_t i = 0; i + 1 < parts.size(); ++i) dir /= parts[i];
      init_packages(package, dir);
      write(dir / (parts.back() + ".py"),
            module_text(file.filename().string(), parts, members));
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args != kArguments) {
    std::cerr << "model generator: unexpected arguments:";
    for (const std::string& a : args) std::cerr << " " << a;
    std::cerr << "\n";
    return 2;
  }
  return generate(".", "models");
}
