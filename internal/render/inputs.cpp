/*
 * Turns the paths a render is given into typed records, generic objects and JSON values, and fills
 * schema defaults into an object. For lists of YAML documents, one function picks the files,
 * another splits each into raw texts, and a decoder then runs on each text in turn. Loaders of a
 * single document hand the whole file to the decoder instead. Schemas take a separate path: a tree
 * walk gathers the file names first, and the files are read afterwards. No state is shared between
 * calls, and a failure returns an error in place of the list built so far.
 */
#include "internal/render/inputs.h"

#include "internal/load/load.h"
#include "platform/gofmt/quote.h"
#include "platform/io/io.h"
#include "platform/json/encode.h"
#include "platform/kube/codec.h"
#include "platform/kube/gvk.h"
#include "platform/kubeschema/structural.h"
#include "platform/openapi/load.h"
#include "platform/yaml/reader.h"

namespace velmora::render {
namespace {

namespace v1 = apis::apiextensions::v1;
using apis::pkg::v1::Function;

// Only the error leaves `r`, so a failed read of one type can end a function that returns a Result
// of another. Call it only on a result already tested as failed, since error() is not to be read
// while a value is held.
template <class T>
std::unexpected<Error> wrapped(Result<T>&& r, std::string context) {
  return wrap(std::move(r).error(), std::move(context));
}

// The generic object of one document, as an unstructured decoder reads it:
// the document must be an object naming a kind.
Result<kube::Unstructured> decode_object(std::string_view document) {
  auto v = yaml::parse(document);
  if (!v) return std::unexpected(kube::codec::yaml_syntax_error(std::move(v).error()));
  // A document that is a list or a scalar leaves `kind` null, so it fails in the same way as an
  // object without the key, and as_object() is never called on it.
  const json::Value* kind = v->is_object() ? v->as_object().find("kind") : nullptr;
  // The value must be a string with text in it: `kind: 5` and `kind: ""` fail just as a missing
  // key does.
  if (!kind || !kind->is_string() || kind->as_string().empty()) {
    // The message shows the document as JSON. If that encoding fails too, the quotes stay empty
    // and the missing kind is still what gets reported.
    auto text = json::encode(*v);
    return std::unexpected(kube::codec::yaml_decode_error(Error(
        Code::kInvalidArgument, "Object 'Kind' is missing in '" + text.value_or("") + "'")));
  }
  // `kind` points into this value and must not be used after the move.
  return kube::Unstructured::from_value(std::move(*v));
}

// Compares from the last dot, dot included, so "a.b.yaml" gives ".yaml". The match is exact, and a
// name without a dot matches nothing.
bool has_extension(const std::string& name, std::initializer_list<std::string_view> wanted) {
  const auto dot = name.rfind('.');
  if (dot == std::string::npos) return false;
  const std::string_view ext = std::string_view(name).substr(dot);
  for (std::string_view w : wanted) {
    if (ext == w) return true;
  }
  return false;
}

// Each document of the stream at `path` decoded by `decode`, whose failure is
// wrapped `what`.
template <class T, class Decode>
Result<std::vector<T>> load_each(const fs::FileSystem& fs, const std::string& path,
                                 std::string_view what, Decode decode) {
  auto docs = load_yaml_stream(fs, path);
  if (!docs) return wrapped(std::move(docs), "cannot load YAML stream from file");
  std::vector<T> out;
  out.reserve(docs->size());
  for (const std::string& doc : *docs) {
    // `decode` sees one raw document at a time, in stream order, and its value must convert to T.
    // A stream without documents never calls it and gives an empty list.
    auto item = decode(doc);
    if (!item) return wrapped(std::move(item), std::string(what));
    out.push_back(std::move(*item));
  }
  return out;
}

}  // namespace

Result<resource::unstructured::composite::Unstructured> load_composite_resource(
    const fs::FileSystem& fs, const std::string& path) {
  auto bytes = fs.read_file(path);
  if (!bytes) return wrapped(std::move(bytes), "cannot read composite resource file");
  // The text is not split here, so a later document in the same file is not turned into an object.
  auto object = decode_object(*bytes);
  if (!object) return wrapped(std::move(object), "cannot unmarshal composite resource YAML");
  return resource::unstructured::composite::Unstructured(std::move(*object));
}

Result<v1::Composition> load_composition(const fs::FileSystem& fs, const std::string& path) {
  auto bytes = fs.read_file(path);
  if (!bytes) return wrapped(std::move(bytes), "cannot read composition file");
  auto c = kube::decode_yaml<v1::Composition>(*bytes);
  if (!c) return wrapped(std::move(c), "cannot unmarshal composition resource YAML");
  // Checked after the decode because decoding into the typed record does not itself refuse another
  // kind or version. With "apiextensions.velmora.io/v1beta1" the group fits, but the version
  // "v1beta1" fails the test.
  const kube::GroupVersionKind gvk =
      kube::from_api_version_and_kind(c->type_meta.api_version, c->type_meta.kind);
  if (gvk.group != "apiextensions.velmora.io" || gvk.version != "v1" ||
      gvk.kind != v1::Composition::kKind) {
    // The message names kind and name but no version, so a wrong version alone reads "not a
    // composition: Composition/c".
    return fail("not a composition: " + c->type_meta.kind + "/" + c->metadata.name);
  }
  return c;
}

Result<v1::CompositeResourceDefinition> load_vrd(const fs::FileSystem& fs,
                                                 const std::string& path) {
  auto bytes = fs.read_file(path);
  if (!bytes) return wrapped(std::move(bytes), "cannot read VRD file");
  auto vrd = kube::decode_yaml<v1::CompositeResourceDefinition>(*bytes);
  if (!vrd) return wrapped(std::move(vrd), "cannot unmarshal VRD YAML");
  return vrd;
}

Result<std::vector<Function>> load_functions(const fs::FileSystem& fs, const std::string& path) {
  auto docs = load_yaml_stream(fs, path);
  if (!docs) return wrapped(std::move(docs), "cannot load YAML stream from file");
  std::vector<Function> out;
  // The loop is written out instead of using load_each, which would put "cannot parse YAML
  // Function manifest" before the "not a function" error as well.
  for (const std::string& doc : *docs) {
    auto f = kube::decode_yaml<Function>(doc);
    if (!f) return wrapped(std::move(f), "cannot parse YAML Function manifest");
    const kube::GroupVersionKind gvk =
        kube::from_api_version_and_kind(f->type_meta.api_version, f->type_meta.kind);
    // Both versions decode into the same record, and type_meta keeps the one that was written.
    if (gvk.group != "pkg.velmora.io" || (gvk.version != "v1" && gvk.version != "v1beta1") ||
        gvk.kind != Function::kKind) {
      return fail("not a function: " + f->type_meta.kind + "/" + f->metadata.name);
    }
    out.push_back(std::move(*f));
  }
  return out;
}

Result<std::vector<apis::k8s::core::v1::Secret>> load_credentials(const fs::FileSystem& fs,
                                                                  const std::string& path) {
  return load_each<apis::k8s::core::v1::Secret>(
      fs, path, "cannot parse YAML secret manifest",
      [](const std::string& doc) { return kube::decode_yaml<apis::k8s::core::v1::Secret>(doc); });
}

Result<std::vector<kube::Unstructured>> load_required_resources(const fs::FileSystem& fs,
                                                                const std::string& path) {
  return load_each<kube::Unstructured>(fs, path, "cannot parse YAML resource manifest",
                                       [](const std::string& doc) { return decode_object(doc); });
}

Result<std::vector<resource::unstructured::composed::Unstructured>> load_observed_resources(
    const fs::FileSystem& fs, const std::string& path) {
  using Composed = resource::unstructured::composed::Unstructured;
  return load_each<Composed>(fs, path, "cannot parse YAML composed resource manifest",
                             [](const std::string& doc) -> Result<Composed> {
                               auto o = decode_object(doc);
                               // Passed on without context, because load_each adds its own; the
                               // error only changes from one Result type to the other.
                               if (!o) return std::unexpected(std::move(o).error());
                               return Composed(std::move(*o));
                             });
}

Result<std::vector<std::string>> load_yaml_stream(const fs::FileSystem& fs,
                                                  const std::string& path) {
  auto info = fs.stat(path);
  if (!info) {
    // A path that is not there cannot be opened; anything else is a failure to
    // describe it.
    if (info.error().code() == Code::kNotFound) return wrapped(std::move(info), "cannot open file");
    return wrapped(std::move(info), "cannot stat file");
  }
  std::vector<std::string> files;
  // Extensions matter only for a directory. A path that names a file is read whatever it is
  // called.
  if (info->is_dir) {
    auto listed = get_yaml_files(fs, path);
    if (!listed) return wrapped(std::move(listed), "cannot get YAML files");
    // A directory with no matching files is an error, while matching files that hold no documents
    // give an empty list.
    if (listed->empty()) {
      return fail("no YAML files found in " + gofmt::quote(path) + " (.yaml or .yml)");
    }
    files = std::move(*listed);
  } else {
    files.push_back(path);
  }
  std::vector<std::string> out;
  for (const std::string& file : files) {
    auto docs = load_yaml_stream_from_file(fs, file);
    if (!docs) return wrapped(std::move(docs), "cannot load YAML stream from file");
    // Documents of one file stay together: two in "a.yml" and one in "b.yaml" come out as three,
    // those of "a.yml" first.
    for (std::string& d : *docs) out.push_back(std::move(d));
  }
  return out;
}

Result<std::vector<std::string>> load_yaml_stream_from_file(const fs::FileSystem& fs,
                                                            const std::string& path) {
  auto bytes = fs.read_file(path);
  if (!bytes) return wrapped(std::move(bytes), "cannot open file");
  auto reader = io::string_reader(std::move(*bytes));
  // Splits by the stream rule and wraps a failure "cannot parse YAML stream".
  auto docs = ::velmora::internal::load::yaml_stream(*reader);
  if (!docs) return std::unexpected(std::move(docs).error());
  // Separators at the ends of a file or next to each other leave empty strings behind. Only those
  // go; a document made of comments has text and stays.
  std::erase_if(*docs, [](const std::string& d) { return d.empty(); });
  return docs;
}

Result<std::vector<std::string>> get_yaml_files(const fs::FileSystem& fs, const std::string& dir) {
  auto names = fs.read_dir(dir);
  if (!names) return wrapped(std::move(names), "cannot read directory");
  // Makes the result independent of the order in which the directory is listed. Capitals sort
  // before small letters, so "B.yaml" comes before "a.yaml".
  std::sort(names->begin(), names->end());
  std::vector<std::string> out;
  for (const std::string& name : *names) {
    const std::string path = fs::join(dir, name);
    auto info = fs.stat(path);
    // Skips a directory even if it is named like "e.yaml". An entry whose stat fails is kept when
    // its extension fits, which leaves the error to the later read.
    if (info && info->is_dir) continue;
    if (has_extension(name, {".yaml", ".yml"})) out.push_back(path);
  }
  return out;
}

Result<std::vector<json::Value>> load_required_schemas(const fs::FileSystem& fs,
                                                       const std::string& dir) {
  std::vector<std::string> paths;
  auto walked = fs::walk_tree(
      fs, dir,
      [&](const std::string& path, const fs::FileInfo* info, const Error* err) -> Result<void> {
        // The error has to be handled before `info` is looked at.
        if (err) return std::unexpected(*err);
        // Tests the last path element alone. Without a slash, npos + 1 wraps to 0 and the whole
        // path is taken.
        if (!info->is_dir && has_extension(path.substr(path.rfind('/') + 1), {".json"})) {
          paths.push_back(path);
        }
        return {};
      },
      {.follow_root = true});
  if (!walked) return wrapped(std::move(walked), "cannot walk directory");
  // Also reached when `dir` names a single file that does not end in ".json".
  if (paths.empty()) return fail("no JSON files found in " + gofmt::quote(dir));
  std::vector<json::Value> out;
  for (const std::string& path : paths) {
    auto bytes = fs.read_file(path);
    if (!bytes) return wrapped(std::move(bytes), "cannot read file " + gofmt::quote(path));
    // Serves as a check only: the list receives the plain JSON parsed below from the same bytes.
    // Valid JSON that is no OpenAPI document, such as "[1, 2]", stops here.
    auto doc = openapi::load_json(*bytes);
    if (!doc)
      return wrapped(std::move(doc), "cannot parse OpenAPI JSON from " + gofmt::quote(path));
    auto value = json::parse(*bytes);
    if (!value)
      return wrapped(std::move(value), "cannot parse OpenAPI JSON from " + gofmt::quote(path));
    out.push_back(std::move(*value));
  }
  return out;
}

Result<void> default_values(json::Value& object, const std::string& api_version,
                            const apis::k8s::apiextensions::v1::CustomResourceDefinition& crd) {
  for (const auto& version : crd.spec.versions) {
    // Group and version must both match: "example.org" with "v1" is compared as "example.org/v1".
    // The first match decides, and later versions are not looked at.
    if (crd.spec.group + "/" + version.name != api_version) continue;
    // A version without a schema goes on with an empty one, which holds no defaults.
    json::Value schema = json::Object{};
    if (version.schema && version.schema->open_api_v3_schema) {
      schema = kube::encode(*version.schema->open_api_v3_schema);
    }
    auto structural = kubeschema::make_structural(schema);
    if (!structural) return std::unexpected(std::move(structural).error());
    // The only step that changes `object`, so an unknown version or a schema that is not
    // structural leaves it untouched.
    kubeschema::apply_defaults(object, **structural);
    return {};
  }
  return fail("the specified API version '" + api_version + "' does not exist in the VRD");
}

}  // namespace velmora::render
