/*
 * Reads the OpenAPI documents the generators work from and checks the paths they write to. Each
 * accepted file's text goes to a decoder that lifts the component schemas out before the record
 * decoder runs and puts them back into its result. A file that cannot be read ends the walk with
 * an error, while one that does not decode or has no component schemas is passed over.
 */
#include "internal/schemas/generator/inputs.h"

#include "internal/filesystem/filesystem.h"
#include "platform/fs/filesystem.h"
#include "platform/json/parse.h"
#include "platform/kube/codec.h"
#include "platform/gofmt/quote.h"

namespace velmora::internal::schemas::generator {

std::string extension(std::string_view path) {
  const std::size_t slash = path.find_last_of("/\\");
  const std::size_t dot = path.rfind('.');
  // A dot before the last separator belongs to a directory: "a.b/c" gives "", while "a/c.tar.json"
  // gives ".json".
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return "";
  return std::string(path.substr(dot));
}


Result<std::string> path_inside(std::string_view root, std::string_view relative) {
  const std::string base = fs::clean(root);
  const std::string path = fs::join(base, relative);
  // The slash after `base` keeps a sibling such as "models2" from passing for "models", and
  // refuses `base` itself. A leading slash is tested apart, because joining would hide it.
  if (relative.starts_with("/") || !path.starts_with(base + "/")) {
    return fail(Code::kInvalidArgument,
                "refusing to write " + gofmt::quote(relative) + " outside " + gofmt::quote(base));
  }
  return path;
}

namespace {

// The member of `o` whose key matches `key` as Go's decoder matches field
// names (exactly, else ignoring ASCII case).
json::Value* field(json::Object& o, std::string_view key) {
  // The exact key is tried over the whole object first, so it wins even when a differently cased
  // one stands before it.
  if (json::Value* v = o.find(key)) return v;
  for (auto& [k, v] : o) {
    if (kube::codec::equal_fold(k, key)) return &v;
  }
  return nullptr;
}

// The document in `text`. The component schemas, nearly all of a document,
// are moved out of the parsed value rather than copied by the record decoder.
std::optional<openapi::Document> decode_document(std::string_view text) {
  auto v = json::parse(text);
  if (!v || !v->is_object()) return std::nullopt;
  json::Value schemas;
  if (json::Value* c = field(v->as_object(), "components"); c && c->is_object()) {
    if (json::Value* s = field(c->as_object(), "schemas"); s && s->is_object()) {
      // An empty object takes the place of the moved schemas, so the record decoder still finds
      // the kind of value it expects.
      schemas = std::move(*s);
      *s = json::Object{};
    }
  }
  auto doc = kube::decode<openapi::Document>(*v);
  if (!doc) return std::nullopt;
  if (schemas.is_object() && !schemas.as_object().empty()) {
    if (!doc->components) doc->components.emplace();
    for (auto& [name, schema] : schemas.as_object()) {
      doc->components->schemas.entries().insert_or_assign(name, std::move(schema));
    }
  }
  return std::move(*doc);
}

}  // namespace

Result<std::vector<openapi::Document>> collect_openapi_documents(
    const fs::FileSystem& fs, bool (*take)(std::string_view path), std::string_view read_message) {
  std::vector<openapi::Document> out;
  auto walked = filesystem::walk(fs, ".", [&](const std::string& path, const fs::FileInfo* info,
                                              const Error* err) -> Result<void> {
    if (err) return std::unexpected(*err);
    // Success here means "go on": the walk continues past directories and files not taken.
    if (info->is_dir || !take(path)) return {};
    auto data = fs.read_file(path);
    if (!data)
      return wrap(std::move(data).error(), std::string(read_message) + " " + gofmt::quote(path));
    if (auto doc = decode_document(*data);
        doc && doc->components && doc->components->schemas.size() > 0) {
      out.push_back(std::move(*doc));
    }
    return {};
  });
  if (!walked) return std::unexpected(std::move(walked).error());
  return out;
}

}  // namespace velmora::internal::schemas::generator
