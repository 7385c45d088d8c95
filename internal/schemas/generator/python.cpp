/*
 * Turns resource definitions or OpenAPI documents into a Python package of models. Either source
 * is first brought to OpenAPI documents in a scratch memory filesystem; a tool started through the
 * schema runner writes modules from them, a post-transform lays those out again under sorted, and
 * the outcome is copied to models/models of a fresh filesystem and finalized. The order is fixed,
 * as each step reads the directory the one before it filled. A source that yields no documents
 * gives a null filesystem without starting the tool.
 */
#include "internal/schemas/generator/python.h"

#include <algorithm>
#include <set>

#include "internal/crd/crd.h"
#include "internal/filesystem/filesystem.h"
#include "internal/kcl/kcl.h"
#include "internal/schemas/generator/definitions.h"
#include "internal/schemas/generator/generator.h"
#include "internal/version/version.h"
#include "platform/fs/base_path.h"
#include "platform/gofmt/quote.h"
#include "platform/kube/codec.h"
#include "platform/openapi/load.h"
#include "platform/text/text.h"

namespace velmora::internal::schemas::generator {
namespace {

// The base folder handed to the runner. The tool's output is read back from models/workdir, which
// finish() spells out in full, so the two must change together.
constexpr std::string_view kWorkdir = "workdir";
constexpr std::string_view kMetaDirs[] = {"io", "k8s", "apimachinery", "pkg", "apis", "meta"};

// Keeps empty parts: "a__b" split at "_" gives "a", "" and "b", and an empty text gives one empty
// part, so back() and pop_back() on the result are valid. The separator must not be empty, as it
// would match at 0 forever.
std::vector<std::string> split(std::string_view s, std::string_view sep) {
  std::vector<std::string> parts;
  for (;;) {
    const std::size_t at = s.find(sep);
    parts.emplace_back(s.substr(0, at));
    if (at == std::string_view::npos) return parts;
    s.remove_prefix(at + sep.size());
  }
}

// Without a slash, npos + 1 wraps to 0 and the whole path is returned.
std::string base_name(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// Searches the last component alone, so a dot in a directory name does not count: "a.b/c" gives
// "".
std::string extension(const std::string& path) {
  const std::string base = base_name(path);
  const std::size_t dot = base.rfind('.');
  return dot == std::string::npos ? "" : base.substr(dot);
}

// Whether the directories of `path` hold io/k8s/apimachinery/pkg/apis/meta
// one after the other.
bool in_meta_package(const std::string& path) {
  // Compares whole directory names, with the file name taken off first, so "xio/k8s/..." or a file
  // called meta does not match.
  std::vector<std::string> dirs = split(path, "/");
  dirs.pop_back();
  return std::search(dirs.begin(), dirs.end(), std::begin(kMetaDirs), std::end(kMetaDirs)) !=
         dirs.end();
}

// The lines of a text: each ends at a newline, a carriage return before it
// dropped; a final newline ends the last line.
std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.emplace_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// Puts no newline after the last line. Together with lines_of this turns "a\r\nb\n" into "a\nb",
// so a file rewritten this way loses one final newline on each pass.
std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

// A line of the form "from <dots><module><rest>", matched as
// ^(from\s+)(\.*)([^\s]+)(.*) matches it: the dots give way where the module
// would otherwise be empty.
struct RelativeImport {
  std::string keyword;  // "from" and the blanks after it
  std::string dots;
  std::string module;
  std::string rest;
};

// The blanks that \s stands for in Go's regular expressions; a vertical tab is not among them.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

std::optional<RelativeImport> match_relative_import(std::string_view line) {
  if (!line.starts_with("from")) return std::nullopt;
  std::size_t at = 4;
  while (at < line.size() && is_space(line[at])) ++at;
  // The pattern needs at least one blank after the keyword, so "fromage" is no match.
  if (at == 4) return std::nullopt;
  std::size_t dots = 0;
  while (at + dots < line.size() && line[at + dots] == '.') ++dots;
  // The module needs at least one character and takes the last dot when a blank or the end
  // follows: "from .. import x" splits into dots ".", module "." and rest " import x". Without a
  // dot to give up, nothing matches.
  if (at + dots == line.size() || is_space(line[at + dots])) {
    if (dots == 0) return std::nullopt;
    --dots;
  }
  std::size_t end = at + dots;
  while (end < line.size() && !is_space(line[end])) ++end;
  return RelativeImport{std::string(line.substr(0, at)), std::string(line.substr(at, dots)),
                        std::string(line.substr(at + dots, end - at - dots)),
                        std::string(line.substr(end))};
}

// Writes an empty __init__.py in `dir` the first time `dir` is met.
Result<void> init_once(fs::FileSystem& fs, std::set<std::string>& inited, const std::string& dir) {
  // The set lives as long as one walk. A directory is marked before its file is written, which is
  // enough because a failed write ends the walk.
  if (!inited.insert(dir).second) return {};
  if (auto r = fs.write_file(fs::join(dir, "__init__.py"), "", 0644); !r) {
    return wrap(std::move(r).error(), "creating __init__.py in " + dir);
  }
  return {};
}

Result<std::string> relative_path(std::string_view source, const std::string& path) {
  auto rel = fs::rel(source, path);
  if (!rel) return wrap(std::move(rel).error(), "calculating relative path");
  return rel;
}

// Makes imports follow the move of apis/meta/v1.py to apis/core/meta/v1.py done in
// post_transform_openapi. Run it once per file: a second run would add another dot to the imports
// of the moved module.
Result<void> transform_meta_imports_in_file(fs::FileSystem& fs, const std::string& path) {
  auto text = fs.read_file(path);
  if (!text) return wrap(std::move(text).error(), "error reading file " + path);
  const bool core_meta = path.ends_with("core/meta/v1.py");
  std::vector<std::string> lines = lines_of(*text);
  for (std::string& line : lines) {
    if (line.find("apis.meta") != std::string::npos) {
      if (auto m = match_relative_import(line);
          m && m->module.find("apis.meta") != std::string::npos) {
        // Replaces the 9 characters of "apis.meta", so "from ..apis.meta import v1" becomes "from
        // ..apis.core.meta import v1". The new text no longer holds "apis.meta", so it cannot be
        // rewritten twice.
        m->module.replace(m->module.find("apis.meta"), 9, "apis.core.meta");
        line = m->keyword + m->dots + m->module + m->rest;
      }
    }
    if (core_meta) {
      if (auto m = match_relative_import(line); m && !m->dots.empty()) {
        // The moved module sits one directory deeper, so a relative import needs one more dot to
        // reach the same package: "from ..runtime import x" becomes "from ...runtime import x".
        line = m->keyword + "." + m->dots + m->module + m->rest;
      }
    }
  }
  return fs.write_file(path, join_lines(lines), 0644);
}

// Replaces plain text wherever it occurs, comments and longer names included: "bool as
// bool_aliased" becomes "bool as bool".
Result<void> fix_aliased_types(fs::FileSystem& fs, const std::string& path) {
  auto text = fs.read_file(path);
  if (!text) return wrap(std::move(text).error(), "reading file " + path);
  *text = text::replace_all(*text, "bool_aliased", "bool");
  *text = text::replace_all(*text, "int_aliased", "int");
  return fs.write_file(path, *text, 0644);
}

// Whether a document only describes the API's discovery (API versions or
// groups) rather than kinds.
bool is_discovery_document(const openapi::Document& doc) {
  if (!doc.components) return false;
  for (const auto& [name, schema] : doc.components->schemas) {
    const json::Value* gvks = schema.find("x-kubernetes-group-version-kind");
    if (gvks == nullptr || !gvks->is_array()) continue;
    // One matching entry in one schema is enough to classify the whole document. The names are
    // compared in full, so the kind "APIGroupList" does not count.
    for (const json::Value& gvk : gvks->as_array()) {
      const json::Value* kind = gvk.find("kind");
      if (kind != nullptr && kind->is_string() &&
          (kind->as_string() == "APIVersions" || kind->as_string() == "APIGroup")) {
        return true;
      }
    }
  }
  return false;
}

// Sets the `default` of the apiVersion and kind properties of every schema
// named by its first "x-kubernetes-group-version-kind" entry.
void process_openapi_content(openapi::Document& doc) {
  if (!doc.components) return;
  for (auto& [name, schema] : doc.components->schemas.entries()) {
    if (!schema.is_object()) continue;
    const json::Value* gvks = schema.find("x-kubernetes-group-version-kind");
    if (gvks == nullptr || !gvks->is_array()) continue;
    // Entries that are not objects are passed over, so "first" means the first object in the
    // array; a schema without one keeps its properties as they are.
    const auto first = std::find_if(gvks->as_array().begin(), gvks->as_array().end(),
                                    [](const json::Value& v) { return v.is_object(); });
    if (first == gvks->as_array().end()) continue;
    // Gives "" for a key that is absent or not a string, so an incomplete entry still sets
    // defaults, if empty ones.
    const auto text = [&](std::string_view key) {
      const json::Value* v = first->find(key);
      return v != nullptr && v->is_string() ? v->as_string() : std::string();
    };
    const std::string group = text("group"), version = text("version"), kind = text("kind");
    // The core group is the empty string and has no prefix: version "v1" gives "v1", while group
    // "apps" with "v1" gives "apps/v1".
    const std::string api_version = group.empty() ? version : group + "/" + version;
    json::Value* props = schema.as_object().find("properties");
    if (props == nullptr || !props->is_object()) continue;
    if (json::Value* p = props->as_object().find("apiVersion"); p != nullptr && p->is_object()) {
      p->as_object().set("default", api_version);
    }
    if (json::Value* p = props->as_object().find("kind"); p != nullptr && p->is_object()) {
      p->as_object().set("default", kind);
    }
  }
}

// The files of `scratch` under sorted/ become the package in `result`.
Result<void> copy_package(fs::FileSystem& scratch, fs::FileSystem& result) {
  // Both sides are seen through a base path, so sorted/io/x.py arrives as models/models/io/x.py.
  const fs::BasePathFileSystem sorted(scratch, "sorted");
  fs::BasePathFileSystem package(result, "models/models");
  return filesystem::copy_files_between_fs(sorted, package);
}

// The steps after the source walk, common to both kinds of source.
Result<std::unique_ptr<fs::FileSystem>> finish(
    const Ctx& ctx, std::unique_ptr<fs::FileSystem> scratch, runner::SchemaRunner& runner,
    Result<void> (*post_transform)(fs::FileSystem&, std::string_view, std::string_view)) {
  // The tool works inside the scratch tree, and its modules must be there before the
  // post-transform can walk them.
  if (auto r = generate_python_schemas(ctx, *scratch, kWorkdir, runner); !r) {
    return std::unexpected(std::move(r).error());
  }
  if (auto r = post_transform(*scratch, "models/workdir", "sorted"); !r) {
    return std::unexpected(std::move(r).error());
  }
  // A fresh filesystem receives only the sorted package, so the input documents and the tool's raw
  // output go away with the scratch tree when this function returns.
  std::unique_ptr<fs::FileSystem> result = fs::new_memory_filesystem();
  if (auto r = copy_package(*scratch, *result); !r) return std::unexpected(std::move(r).error());
  if (auto r = finalize_python_schemas(*result); !r) return std::unexpected(std::move(r).error());
  return result;
}

// Has no fields: each call builds its own scratch tree, and the two generate methods differ in how
// they fill it and in the post-transform they pass to finish().
class PythonGenerator final : public Interface {
 public:
  Result<std::unique_ptr<fs::FileSystem>> generate_from_crd(
      const Ctx& ctx, const fs::FileSystem& documents,
      runner::SchemaRunner& runner) const override {
    std::unique_ptr<fs::FileSystem> scratch = fs::new_memory_filesystem();
    if (auto r = scratch->mkdir_all(std::string(kWorkdir), 0755); !r) {
      return std::unexpected(std::move(r).error());
    }
    std::size_t documents_written = 0;
    // Turns one CRD into OpenAPI documents in the scratch tree and adds the number of names
    // returned to the count that decides whether the tool runs.
    const auto convert = [&](const std::string& data, const std::string& path) -> Result<void> {
      auto names = crd::files_to_openapi(*scratch, data, path);
      if (!names) return std::unexpected(std::move(names).error());
      documents_written += names->size();
      return {};
    };
    auto walked = walk_definitions(
        documents,
        [&](const std::string& path, const std::string& data, DefinitionKind kind) -> Result<void> {
          if (kind == DefinitionKind::kCustomResourceDefinition) return convert(data, path);
          if (kind != DefinitionKind::kCompositeResourceDefinition) return {};
          auto files = crd::process_vrd(*scratch, data, path, std::string(kWorkdir));
          if (!files) return std::unexpected(std::move(files).error());
          // A composite definition goes through two steps: its CRDs are written to the scratch
          // tree, then read back and converted like CRDs from the source. An empty path stands for
          // a CRD that was not derived, such as the claim of a definition without one.
          for (const std::string& derived : {files->composite_crd_path, files->claim_crd_path}) {
            if (derived.empty()) continue;
            auto content = scratch->read_file(derived);
            if (!content) {
              return wrap(std::move(content).error(), "failed to read file " + gofmt::quote(path));
            }
            if (auto r = convert(*content, derived); !r) return r;
          }
          return {};
        });
    if (!walked) return std::unexpected(std::move(walked).error());
    // This is success with a null pointer, not an error, so callers must test the pointer before
    // using it.
    if (documents_written == 0) return nullptr;
    return finish(ctx, std::move(scratch), runner, post_transform_crd);
  }

  Result<std::unique_ptr<fs::FileSystem>> generate_from_openapi(
      const Ctx& ctx, const fs::FileSystem& documents,
      runner::SchemaRunner& runner) const override {
    std::unique_ptr<fs::FileSystem> scratch = fs::new_memory_filesystem();
    if (auto r = scratch->mkdir_all(std::string(kWorkdir), 0755); !r) {
      return std::unexpected(std::move(r).error());
    }
    int counted = 0;
    auto walked = filesystem::walk(
        documents, ".",
        [&](const std::string& path, const fs::FileInfo* info, const Error* err) -> Result<void> {
          if (err != nullptr) return std::unexpected(*err);
          if (info->is_dir) return {};
          // Only the comparison is in lower case, so "A.JSON" is accepted and keeps its spelling
          // in the target path.
          if (!text::ascii_lower(path).ends_with(".json")) return {};
          auto data = documents.read_file(path);
          if (!data)
            return wrap(std::move(data).error(), "failed to read file " + gofmt::quote(path));
          auto target = contained_path(kWorkdir, path);
          if (!target) return std::unexpected(std::move(target).error());
          auto doc = openapi::load_json(*data);
          if (!doc) {
            // A document that does not load is still handed to the tool byte for byte, but is not
            // counted. A source holding nothing else therefore ends with a null result and no tool
            // run.
            if (auto r = scratch->mkdir_all(fs::dir(*target), 0755); !r) {
              return wrap(std::move(r).error(),
                          "failed to create directory for " + gofmt::quote(*target));
            }
            if (auto r = scratch->write_file(*target, *data, 0644); !r) {
              return wrap(std::move(r).error(), "failed to write file " + gofmt::quote(*target));
            }
            return {};
          }
          // Passed over before anything is written, so the tool never sees a discovery document,
          // and one alone does not start it.
          if (is_discovery_document(*doc)) return {};
          process_openapi_content(*doc);
          auto encoded = kube::encode_json(*doc);
          if (auto r = scratch->mkdir_all(fs::dir(*target), 0755); !r) return r;
          // Falls back to the bytes as read when encoding fails; the defaults set just above are
          // then absent from what the tool reads.
          if (auto r = scratch->write_file(*target, encoded ? *encoded : *data, 0644); !r) return r;
          ++counted;
          return {};
        });
    if (!walked) return std::unexpected(std::move(walked).error());
    if (counted == 0) return nullptr;
    return finish(ctx, std::move(scratch), runner, post_transform_openapi);
  }

  std::string language() const override { return "python"; }

  Recipe recipe() const override {
    // The version is part of the settings, so recipes from two differing versions differ even when
    // image and arguments are the same.
    return {.image = std::string(kPythonImage),
            .command = python_generator_arguments(),
            .settings = "python " + std::string(::velmora::version::version())};
  }
};

}  // namespace

const std::vector<std::string>& python_generator_arguments() {
  // Built on the first call and kept for the life of the program, so the returned reference stays
  // valid. Flags and their values are separate elements and must stay next to each other.
  static const std::vector<std::string> kArguments = {
      "--input-file-type",       "openapi", "--disable-timestamp", "--input", ".",
      "--output-model-type",     "pydantic_v2.BaseModel", "--target-python-version", "3.12",
      "--use-field-description", "--enum-field-as-literal", "all", "--use-one-literal-as-default",
      "--output",                "models"};
  return kArguments;
}

Result<void> generate_python_schemas(const Ctx& ctx, fs::FileSystem& fs,
                                     std::string_view base_folder, runner::SchemaRunner& runner) {
  // The result path has to equal the value after "--output" in the arguments, or the runner would
  // look for the models in the wrong directory.
  return runner.generate(ctx, fs, base_folder, "", kPythonImage, python_generator_arguments(),
                         {[](runner::GenerateOptions& o) { o.result_path = "models"; }});
}

// Moves modules from directories named after their document to <reversed
// group>/<kind>/<version>.py. With v1 as the version, s3_aws_example_io_v1_bucket/x.py goes to
// io/example/aws/s3/bucket/v1.py under the target. Two modules that map to the same destination
// overwrite each other, the later one staying.
Result<void> post_transform_crd(fs::FileSystem& fs, std::string_view source,
                                std::string_view target) {
  bool meta_taken = false;
  std::set<std::string> inited;
  const std::string root(target);
  return filesystem::walk(
      fs, source,
      [&](const std::string& path, const fs::FileInfo* info, const Error* err) -> Result<void> {
        if (err != nullptr) return wrap(*err, "walking path " + path);
        if (info->is_dir) return {};
        // Several documents can bring their own copy of the object metadata module. The first one
        // met serves the whole package at a fixed place, and later ones are ignored. It is copied
        // with its permissions, its imports unchanged.
        if (base_name(path) == "v1.py" && in_meta_package(path)) {
          if (meta_taken) return {};
          meta_taken = true;
          auto data = fs.read_file(path);
          if (!data) return wrap(std::move(data).error(), "failed to read " + path);
          auto perm = fs.permissions(path);
          if (!perm) return wrap(std::move(perm).error(), "failed to get file info for " + path);
          const std::string dir = fs::join(root, "io/k8s/apimachinery/pkg/apis/meta");
          const std::string destination = fs::join(dir, "v1.py");
          auto r = fs.mkdir_all(dir, 0755);
          if (r) r = fs.write_file(destination, *data, *perm);
          if (!r) return wrap(std::move(r).error(), "failed to write " + destination);
          if (auto w = fs.write_file(fs::join(dir, "__init__.py"), "", 0644); !w) {
            return wrap(std::move(w).error(), "failed to create __init__.py in " + dir);
          }
          return {};
        }
        if (extension(path) != ".py" || base_name(path) == "__init__.py" || in_meta_package(path)) {
          return {};
        }
        // The relative path starts with the document's directory, and the test below looks behind
        // it. For a file without a directory, npos + 1 wraps to 0, which keeps substr in range,
        // and the npos check then turns the match down.
        auto rel = relative_path(source, path);
        if (!rel) return std::unexpected(std::move(rel).error());
        // The other shared Kubernetes modules of a document (the scale
        // subresource's autoscaling types) are not the kind's: laid out by
        // the document's name they would replace the kind's module.
        if (const std::string_view inner = std::string_view(*rel).substr(rel->find('/') + 1);
            rel->find('/') != std::string::npos &&
            (inner.starts_with("io/k8s/api/") || inner.starts_with("io/k8s/apimachinery/"))) {
          return {};
        }
        const std::string rel_dir = fs::dir(*rel);
        std::vector<std::string> groups;
        // Stays "unknown" when no directory piece is a version; the module then becomes unknown.py
        // in the directory formed from all the pieces.
        std::string version = "unknown";
        std::string version_component;
        if (rel_dir != ".") {
          // Collects pieces as group labels up to the first version and stops both loops there, so
          // what follows the version never enters the group. Directories before the one with the
          // version add their pieces too.
          for (const std::string& component : split(rel_dir, "/")) {
            for (const std::string& piece : split(component, "_")) {
              if (kcl::is_api_version(piece)) {
                version = piece;
                version_component = component;
                break;
              }
              groups.push_back(piece);
            }
            if (!version_component.empty()) break;
          }
        }
        // Labels are joined last to first: s3, aws, example, io become io/example/aws/s3.
        std::string group_path;
        for (auto it = groups.rbegin(); it != groups.rend(); ++it) {
          group_path = fs::join(group_path, *it);
        }
        // The kind is the last piece of the component once the version's text is cut out:
        // "example_io_v1_bucket" leaves "example_io__bucket" and gives "bucket". A component that
        // ends in its version, such as "example_io_v1", gives an empty kind.
        std::string kind;
        if (!version_component.empty()) {
          std::string rest = version_component;
          rest = text::replace_all(rest, version, "");
          kind = split(rest, "_").back();
        }
        // Avoids a doubled directory: "bucket_example_org_v1_bucket" goes to
        // org/example/bucket/v1.py, not to org/example/bucket/bucket/v1.py.
        const bool group_is_kind = !group_path.empty() && base_name(group_path) == kind;
        auto dir = contained_path(root, group_is_kind ? group_path : fs::join(group_path, kind));
        if (!dir) {
          // Nothing above the group: the package root itself.
          if (group_path.empty() && kind.empty()) {
            // With no group and no kind the joined path is the root itself, which contained_path
            // turns down here although it is a valid place for this module. Every other refusal is
            // passed on as an error.
            dir = root;
          } else {
            return std::unexpected(std::move(dir).error());
          }
        }
        const std::string destination = fs::join(*dir, version + ".py");
        if (auto r = fs.mkdir_all(*dir, 0755); !r) {
          return wrap(std::move(r).error(), "creating directory " + *dir);
        }
        auto data = fs.read_file(path);
        if (!data) return wrap(std::move(data).error(), "reading file " + path);
        if (auto r = fs.write_file(destination, *data, 0644); !r) {
          return wrap(std::move(r).error(), "writing file " + destination);
        }
        // The original goes only after the copy is written, so a failed write leaves it in place.
        if (auto r = fs.remove_all(path); !r) {
          return wrap(std::move(r).error(), "deleting original file " + path);
        }
        if (auto r = init_once(fs, inited, *dir); !r) return r;
        if (auto r = adjust_imports_in_file(fs, destination); !r) {
          return wrap(std::move(r).error(), "adjusting imports in " + destination);
        }
        return {};
      });
}

// Takes each module from its io/k8s directory onward and drops the document's directory above it,
// so modules of many documents merge into one tree. The filters before the copy decide which
// document supplies a module that several of them carry. The source files stay where they are.
Result<void> post_transform_openapi(fs::FileSystem& fs, std::string_view source,
                                    std::string_view target) {
  std::set<std::string> inited;
  const std::string root(target);
  // Groups whose types also turn up in the documents of other groups; the check further down keeps
  // them from being taken there.
  static const std::set<std::string, std::less<>> kSharedGroups = {"core", "authentication",
                                                                   "autoscaling", "policy"};
  return filesystem::walk(
      fs, source,
      [&](const std::string& path, const fs::FileInfo* info, const Error* err) -> Result<void> {
        if (err != nullptr) return wrap(*err, "walking path " + path);
        if (info->is_dir || base_name(path) == "__init__.py" || extension(path) != ".py") return {};
        auto rel = relative_path(source, path);
        if (!rel) return std::unexpected(std::move(rel).error());
        const std::vector<std::string> components = split(*rel, "/");
        std::string document;
        for (const std::string& c : components) {
          if (c.ends_with("_openapi")) {
            document = c;
            break;
          }
        }
        // Looks for the adjacent pair io, k8s. Without it the index stops at the last component,
        // so io + 1 equals the size and the file is passed over.
        std::size_t io = 0;
        while (io + 1 < components.size() &&
               !(components[io] == "io" && components[io + 1] == "k8s")) {
          ++io;
        }
        if (io + 1 >= components.size()) return {};
        // The apimachinery modules are taken from the api__v1_openapi document alone, so copies in
        // other documents cannot replace them.
        if (io + 2 < components.size() && components[io + 2] == "apimachinery" &&
            document != "api__v1_openapi") {
          return {};
        }
        // In "apis__apps__v1_openapi" the second part, "apps", is the document's own group. Its
        // copy of io/k8s/api/core/v1.py is passed over because core is shared and is not apps,
        // while "apis__policy__v1_openapi" keeps its own policy module.
        if (document.starts_with("apis__")) {
          const std::vector<std::string> parts = split(document, "__");
          if (parts.size() >= 2 && io + 3 < components.size() && components[io + 2] == "api" &&
              kSharedGroups.contains(components[io + 3]) && components[io + 3] != parts[1]) {
            return {};
          }
        }
        std::string taken;
        for (std::size_t i = io; i < components.size(); ++i) taken = fs::join(taken, components[i]);
        if (taken.ends_with("apis/meta/v1.py")) {
          // The suffix just tested is 15 characters long. Imports of the module are adapted to its
          // new place by transform_meta_imports_in_file.
          taken.replace(taken.find("apis/meta/v1.py"), 15, "apis/core/meta/v1.py");
        }
        auto destination = contained_path(root, taken);
        if (!destination) return std::unexpected(std::move(destination).error());
        const std::string dir = fs::dir(*destination);
        if (auto r = fs.mkdir_all(dir, 0755); !r) {
          return wrap(std::move(r).error(), "creating directory " + dir);
        }
        auto data = fs.read_file(path);
        if (!data) return wrap(std::move(data).error(), "reading " + path);
        if (auto r = fs.write_file(*destination, *data, 0644); !r) {
          return wrap(std::move(r).error(), "writing " + *destination);
        }
        if (auto r = init_once(fs, inited, dir); !r) return r;
        // This must come before the meta rewrite at the end: it searches for "apis.meta", which
        // that step turns into "apis.core.meta".
        if (auto r = adjust_imports_in_file(fs, *destination); !r) {
          return wrap(std::move(r).error(), "adjusting imports");
        }
        if (auto r = fix_aliased_types(fs, *destination); !r) {
          return wrap(std::move(r).error(), "fixing aliased types");
        }
        return transform_meta_imports_in_file(fs, *destination);
      });
}

Result<void> adjust_imports_in_file(fs::FileSystem& fs, const std::string& path) {
  // Each slash stands for one package level between the module and the package root, so the path
  // must begin with the root as a single directory. For sorted/io/k8s/api/core/v1.py the depth is
  // 5, and five dots lead from core up to sorted.
  const auto depth = static_cast<std::size_t>(std::count(path.begin(), path.end(), '/'));
  auto text = fs.read_file(path);
  if (!text) return wrap(std::move(text).error(), "error reading file " + path);
  std::vector<std::string> lines = lines_of(*text);
  static constexpr std::string_view kRooted = "io.k8s.apimachinery.pkg.apis.meta";
  static constexpr std::string_view kShort = "k8s.apimachinery.pkg.apis.meta";
  for (std::string& line : lines) {
    const std::size_t short_at = line.find(kShort);
    if (short_at == std::string::npos) continue;
    // The rooted name contains the short one, so it has to be tried first. Everything before the
    // name, old dots included, is replaced: at depth 5 the line becomes "from
    // .....io.k8s.apimachinery.pkg.apis.meta" plus whatever followed the name.
    if (const std::size_t at = line.find(kRooted); at != std::string::npos) {
      line = "from " + std::string(depth, '.') + std::string(kRooted) +
             line.substr(at + kRooted.size());
    } else {
      // The short name starts below io, so one dot fewer is needed: four at depth 5, which lead to
      // io. At depth 0 or 1 no dots are written, and the test keeps the unsigned subtraction from
      // wrapping.
      line = "from " + std::string(depth > 1 ? depth - 1 : 0, '.') + std::string(kShort) +
             line.substr(short_at + kShort.size());
    }
  }
  return fs.write_file(path, join_lines(lines), 0644);
}

// Completes the package after the copy: the post-transforms write __init__.py only beside modules,
// so directories in between, such as io, get theirs here.
Result<void> finalize_python_schemas(fs::FileSystem& result) {
  auto walked = filesystem::walk(
      result, "models/models",
      [&](const std::string& path, const fs::FileInfo* info, const Error* err) -> Result<void> {
        if (err != nullptr) return std::unexpected(*err);
        if (!info->is_dir) return {};
        const std::string init = fs::join(path, "__init__.py");
        // An existing __init__.py is kept with its content.
        if (result.lstat(init)) return {};
        if (auto r = result.write_file(init, "", 0644); !r) {
          return wrap(std::move(r).error(), "creating __init__.py in " + path);
        }
        return {};
      });
  if (!walked) return walked;
  // The project file lies beside the package directory models/models, not inside it.
  return result.write_file("models/pyproject.toml", kPyproject, 0644);
}

std::unique_ptr<Interface> new_python_generator() { return std::make_unique<PythonGenerator>(); }

}  // namespace velmora::internal::schemas::generator
