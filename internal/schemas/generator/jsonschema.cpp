/*
 * Turns OpenAPI component schemas into JSON Schema files under "models", one for each schema name.
 * Both generator entry points gather their documents' component schemas as layers of pointers,
 * which write_schemas merges by name, then converts, encodes and writes to a memory filesystem.
 * Conversion has two steps: convert builds a new value from the keywords in kKeywords, checking
 * the form of each, and mutate_json_schema then edits that value in place, closing objects and
 * pointing references at the written files. The first schema that fails ends the run, with its
 * name in the error.
 */
#include "internal/schemas/generator/jsonschema.h"

#include <algorithm>
#include <array>
#include <map>
#include <optional>

#include "internal/filesystem/filesystem.h"
#include "internal/schemas/generator/generator.h"
#include "internal/schemas/generator/inputs.h"
#include "platform/depth/depth.h"
#include "platform/gofmt/quote.h"
#include "platform/json/encode.h"
#include "platform/kube/codec.h"

namespace velmora::internal::schemas::generator {
namespace {

// What follows this prefix in a reference is the name of a component schema. References without it
// are left as they are.
constexpr std::string_view kRefPrefix = "#/components/schemas/";

// The shape a keyword's value must have. It decides in take whether the value is copied, converted
// level by level or refused, so a new form needs its own case there.
enum class Form {
  kSchema,
  kSchemaList,
  kSchemaMap,
  kText,
  kNumber,
  kCount,
  kBool,
  kType,
  kAny,
  kList,
  kTexts,
  kTextLists
};

// One row of the keyword table. A schema member whose name has no row, such as any x-kubernetes
// extension, does not reach the output.
struct Keyword {
  std::string_view name;
  Form form;
};

// The keywords of the document model, in the order they are written.
constexpr std::array<Keyword, 58> kKeywords = {{
    {"$schema", Form::kText},        {"$id", Form::kText},
    {"$ref", Form::kText},           {"$anchor", Form::kText},
    {"$dynamicRef", Form::kText},    {"$dynamicAnchor", Form::kText},
    {"$comment", Form::kText},       {"$defs", Form::kSchemaMap},
    {"definitions", Form::kSchemaMap}, {"type", Form::kType},
    {"enum", Form::kList},           {"const", Form::kAny},
    {"multipleOf", Form::kNumber},   {"maximum", Form::kNumber},
    {"exclusiveMaximum", Form::kNumber}, {"minimum", Form::kNumber},
    {"exclusiveMinimum", Form::kNumber}, {"maxLength", Form::kCount},
    {"minLength", Form::kCount},     {"pattern", Form::kText},
    {"maxItems", Form::kCount},      {"minItems", Form::kCount},
    {"uniqueItems", Form::kBool},    {"maxContains", Form::kCount},
    {"minContains", Form::kCount},   {"maxProperties", Form::kCount},
    {"minProperties", Form::kCount}, {"required", Form::kTexts},
    {"dependentRequired", Form::kTextLists}, {"allOf", Form::kSchemaList},
    {"anyOf", Form::kSchemaList},    {"oneOf", Form::kSchemaList},
    {"not", Form::kSchema},          {"if", Form::kSchema},
    {"then", Form::kSchema},         {"else", Form::kSchema},
    {"dependentSchemas", Form::kSchemaMap}, {"prefixItems", Form::kSchemaList},
    {"items", Form::kSchema},        {"contains", Form::kSchema},
    {"properties", Form::kSchemaMap}, {"patternProperties", Form::kSchemaMap},
    {"additionalProperties", Form::kSchema}, {"propertyNames", Form::kSchema},
    {"unevaluatedItems", Form::kSchema}, {"unevaluatedProperties", Form::kSchema},
    {"title", Form::kText},          {"description", Form::kText},
    {"default", Form::kAny},         {"deprecated", Form::kBool},
    {"readOnly", Form::kBool},       {"writeOnly", Form::kBool},
    {"examples", Form::kList},       {"format", Form::kText},
    {"contentEncoding", Form::kText}, {"contentMediaType", Form::kText},
    {"contentSchema", Form::kSchema}, {"$vocabulary", Form::kAny},
}};

// The levels of the schema a conversion is in.
struct Levels {};

// Declared ahead because the calls form a circle: take calls convert, which comes back to take
// through convert_here.
Result<json::Value> convert(const json::Value& in, const depth::Trail& at);
void mutate_here(json::Value& schema);

Error refused(const depth::Trail& at, std::string_view keyword, const json::Value& v) {
  // Indexed by the numeric value of kind(), so the order here must follow the order of the JSON
  // value kinds.
  static constexpr std::string_view kKinds[] = {"null",   "boolean", "integer", "number",
                                                "string", "array",   "object"};
  return Error(Code::kInvalidArgument, at.str() + ": cannot take " + std::string(keyword) +
                                           " of type " +
                                           std::string(kKinds[static_cast<int>(v.kind())]));
}

// Returns the value to write for one keyword. A case that breaks out of the switch has found the
// wrong form, and all of these end in the one refusal at the bottom.
Result<json::Value> take(const Keyword& k, const json::Value& v, const depth::Trail& at) {
  // Used for errors inside nested schemas. The refusal below takes `at` instead, because it names
  // the keyword itself.
  const depth::Trail here(at, "." + std::string(k.name));
  switch (k.form) {
    case Form::kSchema:
      // In JSON Schema a boolean is a whole schema: true accepts any value, false none. It is
      // returned as it stands because convert refuses whatever is not an object.
      if (v.is_bool()) return v;
      return convert(v, here);
    case Form::kSchemaList: {
      if (!v.is_array()) break;
      json::Array out;
      for (std::size_t i = 0; i < v.as_array().size(); ++i) {
        auto e = convert(v.as_array()[i], depth::Trail(here, "[" + std::to_string(i) + "]"));
        if (!e) return e;
        out.push_back(std::move(*e));
      }
      return json::Value(std::move(out));
    }
    case Form::kSchemaMap: {
      if (!v.is_object()) break;
      json::Object out;
      for (const auto& [key, e] : v.as_object()) {
        // Properties may be boolean schemas too, and these skip conversion for the same reason as
        // above.
        auto c = e.is_bool() ? Result<json::Value>(e) : convert(e, depth::Trail(here, "." + key));
        if (!c) return c;
        out.append(key, std::move(*c));
      }
      return json::Value(std::move(out));
    }
    case Form::kText:
      if (v.is_string()) return v;
      break;
    case Form::kNumber:
      if (v.is_number()) return v;
      break;
    case Form::kCount:
      // Lengths and counts must be integers from zero up, so -1 is refused, and so is a text such
      // as "3".
      if (v.is_int() && v.as_int() >= 0) return v;
      break;
    case Form::kBool:
      if (v.is_bool()) return v;
      break;
    case Form::kType:
      if (v.is_string()) return v;
      // Besides one type name, a list such as ["string","null"] is taken when all its elements are
      // texts.
      if (v.is_array() && std::all_of(v.as_array().begin(), v.as_array().end(),
                                      [](const json::Value& e) { return e.is_string(); })) {
        return v;
      }
      break;
    case Form::kAny:
      return v;
    case Form::kList:
      if (v.is_array()) return v;
      break;
    case Form::kTexts:
      // all_of holds for an empty array, so an empty list is taken.
      if (v.is_array() && std::all_of(v.as_array().begin(), v.as_array().end(),
                                      [](const json::Value& e) { return e.is_string(); })) {
        return v;
      }
      break;
    case Form::kTextLists:
      if (v.is_object()) return v;
      break;
  }
  return std::unexpected(refused(at, k.name, v));
}

// The schema's keywords as the document model writes them. The members of
// `in` are read where they are, not copied: a copy at each level would copy
// all the levels below it.
Result<json::Value> convert_here(const json::Value& in, const depth::Trail& at) {
  if (!in.is_object()) return std::unexpected(refused(at, "a schema", in));
  const json::Object& source = in.as_object();
  // Keywords that read otherwise than they are written; nullopt drops one.
  std::map<std::string_view, std::optional<json::Value>> changed;
  // OpenAPI 3.0 marks a bound exclusive with a boolean beside it; JSON
  // Schema writes the bound itself as the exclusive one.
  for (auto [flag, bound] :
       {std::pair<std::string_view, std::string_view>{"exclusiveMinimum", "minimum"},
        {"exclusiveMaximum", "maximum"}}) {
    const json::Value* f = source.find(flag);
    // A numeric exclusive bound is already in JSON Schema's form and passes through the table
    // unchanged.
    if (!f || !f->is_bool()) continue;
    const json::Value* b = source.find(bound);
    // For example, minimum 5 with exclusiveMinimum true becomes exclusiveMinimum 5 and no minimum.
    // With the flag false, or with no numeric bound beside it, just the flag is dropped, so
    // minimum 5 stays inclusive.
    if (f->as_bool() && b && b->is_number()) {
      changed[flag] = *b;
      changed[bound] = std::nullopt;
    } else {
      changed[flag] = std::nullopt;
    }
  }
  // Kubernetes writes int-or-string as a string format; its values are integers too.
  if (const json::Value* format = source.find("format"); format && format->is_string() &&
                                                         format->as_string() == "int-or-string" &&
                                                         !source.contains("anyOf")) {
    // The type has to go as well: if "string" stayed beside the new anyOf, integers would still be
    // refused.
    changed["type"] = std::nullopt;
    changed["format"] = std::nullopt;
    changed["anyOf"] = json::Value(
        json::Array{json::Object{{"type", "integer"}}, json::Object{{"type", "string"}}});
  }
  // An object that keeps unknown fields takes any field beside the declared ones.
  if (const json::Value* keep = source.find("x-kubernetes-preserve-unknown-fields");
      keep && keep->is_bool() && keep->as_bool() && !source.contains("additionalProperties")) {
    // Writing true here also matters to the second step, which closes an object that lacks this
    // keyword. A value the source sets itself is kept.
    changed["additionalProperties"] = json::Value(true);
  }
  json::Object out;
  // Walking the table instead of the source fixes the order of the output, leaves out members
  // without a row and writes each keyword at most once.
  for (const Keyword& k : kKeywords) {
    const auto c = changed.find(k.name);
    // An entry in `changed` wins over the source, and one holding nullopt yields a null pointer,
    // which skips the keyword. Replacements go through take like any other value, so the added
    // anyOf is converted too.
    const json::Value* v = c == changed.end() ? source.find(k.name)
                           : c->second        ? &*c->second
                                              : nullptr;
    if (!v) continue;
    auto taken = take(k, *v, at);
    if (!taken) return taken;
    out.append(std::string(k.name), std::move(*taken));
  }
  return json::Value(std::move(out));
}

Result<json::Value> convert(const json::Value& in, const depth::Trail& at) {
  // Nested schemas come back through here, so every level passes through depth::deepen. Calling
  // convert_here directly from take would bypass it.
  return depth::deepen<Levels>([&] { return convert_here(in, at); });
}

// `layers`: the component schemas of every document, in order, a later
// schema replacing an earlier one of the same name.
Result<std::unique_ptr<fs::FileSystem>> write_schemas(
    const std::vector<const kube::Map<json::Value>*>& layers) {
  auto out = fs::new_memory_filesystem();
  if (auto r = out->mkdir_all("models", 0755); !r) {
    return wrap(std::move(r).error(), "failed to create models directory");
  }
  // Holds pointers, so the layers must outlive this function's work. Being sorted by name, it also
  // makes the order of writing, and which failure is met first, independent of the order inside
  // the documents.
  std::map<std::string, const json::Value*> merged;
  for (const kube::Map<json::Value>* layer : layers) {
    for (const auto& [name, schema] : layer->entries()) merged[name] = &schema;
  }
  for (const auto& [name, schema] : merged) {
    auto converted = oapi_schema_to_json_schema(*schema);
    if (!converted)
      return wrap(std::move(converted).error(), "failed to generate jsonschema for " + name);
    auto text = json::encode(*converted);
    if (!text) return wrap(std::move(text).error(), "failed to marshal jsonschema for " + name);
    const std::string file = json_schema_file_name(name);
    // Separators are refused before the join because path_inside would accept them: "a/b" stays
    // inside "models" but would land in a directory "a" of its own.
    auto path = file.find_first_of("/\\") == std::string::npos
                    ? path_inside("models", file)
                    : Result<std::string>(fail(Code::kInvalidArgument,
                                               "a schema name may not hold a path separator"));
    if (!path) return wrap(std::move(path).error(), "failed to write jsonschema for " + name);
    if (auto r = out->write_file(*path, *text, 0644); !r) {
      return wrap(std::move(r).error(), "failed to write jsonschema for " + name);
    }
  }
  return out;
}

class JSONGenerator final : public Interface {
 public:
  Result<std::unique_ptr<fs::FileSystem>> generate_from_crd(const Ctx&,
                                                            const fs::FileSystem& documents,
                                                            runner::SchemaRunner&) const override {
    auto collected = go_collect_openapis(documents);
    if (!collected) return std::unexpected(std::move(collected).error());
    // A null filesystem without an error tells the caller that there was nothing to generate.
    if (collected->empty()) return nullptr;
    std::vector<const kube::Map<json::Value>*> layers;
    for (const GoOpenAPI& g : *collected) {
      for (const kube::Map<json::Value>* l : component_layers(g)) layers.push_back(l);
    }
    return write_schemas(layers);
  }

  Result<std::unique_ptr<fs::FileSystem>> generate_from_openapi(
      const Ctx&, const fs::FileSystem& documents, runner::SchemaRunner&) const override {
    // The extension is compared exactly, so a file ending in ".JSON" is not taken here.
    auto specs = collect_openapi_documents(
        documents, [](std::string_view path) { return extension(path) == ".json"; },
        "failed to read OpenAPI file");
    if (!specs) return wrap(std::move(specs).error(), "failed to walk OpenAPI filesystem");
    if (specs->empty()) return nullptr;
    std::vector<const kube::Map<json::Value>*> layers;
    // Taken by reference, because the layers point into these documents. A copy made for each
    // round would be gone before write_schemas reads it.
    for (const openapi::Document& d : *specs) {
      if (d.components) layers.push_back(&d.components->schemas);
    }
    return write_schemas(layers);
  }

  std::string language() const override { return "json"; }
};

}  // namespace

Result<json::Value> oapi_schema_to_json_schema(const json::Value& schema) {
  // Converting first leaves the caller's schema untouched, and gives the in-place step a value
  // that holds nothing but keywords from the table.
  auto out = convert(schema, depth::Trail("schema"));
  if (!out) return out;
  mutate_json_schema(*out);
  return out;
}

// The entry point for the outermost schema and for each nested one, so that all levels of the edit
// pass through depth::deepen too.
void mutate_json_schema(json::Value& schema) {
  depth::deepen<Levels>([&] { mutate_here(schema); });
}

namespace {

void mutate_here(json::Value& schema) {
  // Boolean schemas arrive here as well, for instance under additionalProperties, and have nothing
  // to rewrite.
  if (!schema.is_object()) return;
  json::Object& o = schema.as_object();
  // An object schema that says nothing about further fields is closed, so undeclared ones are
  // refused. One with a list of types, or with no type, stays as it is.
  if (const json::Value* t = o.find("type");
      t && t->is_string() && t->as_string() == "object" && !o.contains("additionalProperties")) {
    o.set("additionalProperties", false);
    // The keyword goes where the model writes it.
    json::Object ordered;
    // Rebuilding by the table moves each known value over and drops any member without a row.
    for (const Keyword& k : kKeywords) {
      if (json::Value* v = o.find(k.name)) ordered.append(std::string(k.name), std::move(*v));
    }
    o = std::move(ordered);
  }
  // The new text is the name write_schemas gives the target's file. Both files lie directly in
  // "models", so the bare file name serves as a relative reference.
  if (json::Value* ref = o.find("$ref");
      ref && ref->is_string() && ref->as_string().starts_with(kRefPrefix)) {
    *ref = json_schema_file_name(std::string_view(ref->as_string()).substr(kRefPrefix.size()));
  }
  for (std::string_view key : {"allOf", "anyOf", "oneOf"}) {
    if (json::Value* list = o.find(key); list && list->is_array()) {
      for (json::Value& e : list->as_array()) mutate_json_schema(e);
    }
  }
  for (std::string_view key : {"not", "items", "additionalProperties"}) {
    // The false that may have been set above comes through here too and returns at once.
    if (json::Value* v = o.find(key)) mutate_json_schema(*v);
  }
  if (json::Value* props = o.find("properties"); props && props->is_object()) {
    // Bound by reference so that the edits land in the schema itself.
    for (auto& [key, p] : props->as_object()) mutate_json_schema(p);
  }
}

}  // namespace

// Names both the written files and the references to them, so the two agree as long as both come
// from here: "a.v1.Bucket" gives "a-v1-Bucket.schema.json". Dots are replaced before the suffix is
// added, which keeps its own.
std::string json_schema_file_name(std::string_view schema_name) {
  std::string out(schema_name);
  std::replace(out.begin(), out.end(), '.', '-');
  return out + ".schema.json";
}

std::unique_ptr<Interface> new_json_generator() { return std::make_unique<JSONGenerator>(); }

}  // namespace velmora::internal::schemas::generator
