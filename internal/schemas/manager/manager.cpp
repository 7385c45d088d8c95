/*
 * Generates language bindings from a source's documents, places them in one schemas filesystem and
 * records what was placed. `add` skips a source whose recorded version and placed files still
 * match; otherwise `generate` hashes the inputs, runs the generators that need it as a group of
 * tasks, and hands their outputs to `place` before it records the version. Two files carry state
 * between runs: the lock file, whose damage is an error, and the inputs file, whose loss just
 * causes more generation. `lock_` guards both within the process and is not held while generators
 * run.
 */
#include "internal/schemas/manager/manager.h"

#include <optional>
#include <set>
#include <utility>

#include "internal/filesystem/filesystem.h"
#include "platform/fs/base_path.h"
#include "platform/fs/lock.h"
#include "platform/gofmt/quote.h"
#include "platform/json/encode.h"
#include "platform/json/parse.h"
#include "platform/oci/digest.h"
#include "platform/task/group.h"

namespace velmora::internal::schemas::manager {
namespace {

using Lock = std::map<std::string, std::string>;

// Damage is reported rather than read as an empty lock, because update_version_locked writes the
// whole file back and would then lose the versions of the other sources.
Result<Lock> read_lock(const fs::FileSystem& fs) {
  auto data = fs.read_file(std::string(kLockFile));
  if (!data) {
    // A first run has no file yet, which means the same as no recorded source; other read errors
    // are passed on.
    if (data.error().code() == Code::kNotFound) return Lock{};
    return std::unexpected(std::move(data).error());
  }
  auto doc = json::parse(*data);
  if (!doc) return std::unexpected(std::move(doc).error());
  if (!doc->is_object()) {
    return fail(Code::kInvalidArgument, "schema lock file is not a JSON object");
  }
  Lock lock;
  const json::Value* packages = doc->find("packages");
  if (packages == nullptr || packages->is_null()) return lock;
  if (!packages->is_object()) {
    return fail(Code::kInvalidArgument, "schema lock file: packages is not an object");
  }
  for (const auto& [id, version] : packages->as_object()) {
    if (!version.is_string()) {
      return fail(Code::kInvalidArgument,
                  "schema lock file: the version of " + gofmt::quote(id) + " is not a string");
    }
    lock[id] = version.as_string();
  }
  return lock;
}

// The inputs file: source ID -> language -> what it was made from.
struct Made {
  // The digest `generate` computed, or empty when the generator has no image or the image gave no
  // fingerprint.
  std::string inputs;
  std::map<std::string, std::string> files;  // path in the language's directory -> SHA-256 hex
};
using Inputs = std::map<std::string, std::map<std::string, Made>>;

// The inputs file; empty when it is missing or not of the expected shape, so
// that a damaged file costs a generation and nothing else.
Inputs read_inputs(const fs::FileSystem& fs) {
  Inputs out;
  auto data = fs.read_file(std::string(kInputsFile));
  if (!data) return out;
  auto doc = json::parse(*data);
  if (!doc || !doc->is_object()) return out;
  for (const auto& [id, languages] : doc->as_object()) {
    // One entry of the wrong shape throws away the entries already read as well, not just its own
    // source.
    if (!languages.is_object()) return {};
    for (const auto& [language, made] : languages.as_object()) {
      const json::Value* inputs = made.find("inputs");
      const json::Value* files = made.find("files");
      if (!inputs || !inputs->is_string() || !files || !files->is_object()) return {};
      Made m{.inputs = inputs->as_string()};
      for (const auto& [path, hash] : files->as_object()) {
        if (!hash.is_string()) return {};
        m.files[path] = hash.as_string();
      }
      out[id][language] = std::move(m);
    }
  }
  return out;
}

Result<void> write_inputs(fs::FileSystem& fs, const Inputs& inputs) {
  json::Object doc;
  for (const auto& [id, languages] : inputs) {
    json::Object by_language;
    for (const auto& [language, made] : languages) {
      json::Object files;
      for (const auto& [path, hash] : made.files) files.append(path, json::Value(hash));
      by_language.append(language,
                         json::Value(json::Object{{"inputs", json::Value(made.inputs)},
                                                  {"files", json::Value(std::move(files))}}));
    }
    doc.append(id, json::Value(std::move(by_language)));
  }
  auto text = json::encode(json::Value(std::move(doc)));
  if (!text) return std::unexpected(std::move(text).error());
  return fs.write_file_atomic(std::string(kInputsFile), *text, 0600);
}

std::string sha256_hex(std::string_view data) { return oci::sha256(data).hex; }

// Adds `s` to `h` so that no two sequences of texts hash alike.
void add_text(oci::Sha256& h, std::string_view s) {
  // The length marks where each text ends: "ab" then "c" feeds 2:ab1:c, while "a" then "bc" feeds
  // 1:a2:bc.
  h.update(std::to_string(s.size()));
  h.update(":");
  h.update(s);
}

// Path -> SHA-256 hex of every file of `fs`.
Result<std::map<std::string, std::string>> file_digests(const fs::FileSystem& fs) {
  // Paths are relative to the root of `fs`. One unreadable file fails the whole call, so a
  // returned map has no gaps.
  std::map<std::string, std::string> out;
  auto walked = filesystem::walk(
      fs, ".",
      [&](const std::string& path, const fs::FileInfo* info, const Error* err) -> Result<void> {
        if (err) return std::unexpected(*err);
        if (info->is_dir) return {};
        auto data = fs.read_file(path);
        if (!data) return std::unexpected(std::move(data).error());
        out[path] = sha256_hex(*data);
        return {};
      });
  if (!walked) return std::unexpected(std::move(walked).error());
  return out;
}

// Whether every file `made` lists is in `language`'s directory of `fs` as it was placed.
bool intact(const fs::FileSystem& fs, const std::string& language, const Made& made) {
  // Just the listed files are compared: extra files in the directory go unnoticed, and an empty
  // list counts as intact.
  for (const auto& [path, hash] : made.files) {
    auto data = fs.read_file(fs::join(language, path));
    if (!data || sha256_hex(*data) != hash) return false;
  }
  return true;
}

}  // namespace

Manager::Manager(fs::FileSystem& schemas,
                 std::vector<std::shared_ptr<const generator::Interface>> generators,
                 runner::SchemaRunner& runner)
    : schemas_(schemas), generators_(std::move(generators)), runner_(runner) {}

// An unrecorded source gives an empty string, not an error. The lock is dropped on return, so
// `add` reads the version, checks the files and generates under separate locks.
Result<std::string> Manager::current_version(const std::string& id) const {
  std::shared_lock guard(lock_);
  auto lock = read_lock(schemas_);
  if (!lock) return std::unexpected(std::move(lock).error());
  auto it = lock->find(id);
  return it == lock->end() ? std::string() : it->second;
}

Result<void> Manager::add(const Ctx& ctx, Source& source, std::optional<LockChange>* change) {
  auto version = source.version(ctx);
  if (!version) return std::unexpected(std::move(version).error());
  auto recorded = current_version(source.id());
  if (!recorded) return std::unexpected(std::move(recorded).error());
  // An equal version alone is not enough: if a placed file was edited or deleted, the source is
  // generated again at the same version. An empty version is not checked against the files, and it
  // also equals the result for an unrecorded source. On this return `change` stays as the caller
  // passed it.
  if (*recorded == *version && (version->empty() || placed_intact(source.id()))) return {};
  auto generated = generate(ctx, source, change);
  if (!generated) return std::unexpected(std::move(generated).error());
  return {};
}

// Each generator of this manager needs its own record, so a newly added language makes sources
// recorded earlier generate again.
bool Manager::placed_intact(const std::string& id) const {
  std::shared_lock guard(lock_);
  const Inputs recorded = read_inputs(schemas_);
  auto by_source = recorded.find(id);
  if (by_source == recorded.end()) return false;
  for (const auto& gen : generators_) {
    auto made = by_source->second.find(gen->language());
    if (made == by_source->second.end() || !intact(schemas_, gen->language(), made->second)) {
      return false;
    }
  }
  return true;
}

// Returns what the generators produced in this call; languages found unchanged are absent from the
// map.
Result<std::map<std::string, std::unique_ptr<fs::FileSystem>>> Manager::generate(
    const Ctx& ctx, Source& source, std::optional<LockChange>* change) {
  auto version = source.version(ctx);
  if (!version) return std::unexpected(std::move(version).error());
  auto documents = source.resources(ctx);
  if (!documents) return std::unexpected(std::move(documents).error());
  const SourceType type = source.type();

  // The inputs of each generation that a tool image makes, and the languages
  // whose bindings are there as the same inputs made them.
  std::map<std::string, std::string> inputs;
  std::set<std::string> unchanged;
  std::optional<std::map<std::string, std::string>> documents_hashed;
  for (const auto& gen : generators_) {
    const generator::Interface::Recipe recipe = gen->recipe();
    // A generator without an image gets no digest, so it runs on each call.
    if (recipe.image.empty()) continue;
    // Unknown (or a daemon that does not answer, which the run reports).
    auto fingerprint = runner_.fingerprint(ctx, recipe.image);
    if (!fingerprint || fingerprint->empty()) continue;
    // The documents are hashed once, when the first fingerprinted image needs them, and the
    // digests serve the remaining generators.
    if (!documents_hashed) {
      auto hashed = file_digests(**documents);
      if (!hashed) return std::unexpected(std::move(hashed).error());
      documents_hashed = std::move(*hashed);
    }
    const std::string language = gen->language();
    oci::Sha256 h;
    add_text(h, type);
    add_text(h, language);
    add_text(h, recipe.image);
    add_text(h, recipe.settings);
    add_text(h, *fingerprint);
    // The count separates the arguments from the documents that follow. Without it, arguments "a"
    // and "b" with no documents would hash like no arguments and a document "a" whose hash is "b".
    add_text(h, std::to_string(recipe.command.size()));
    for (const std::string& arg : recipe.command) add_text(h, arg);
    for (const auto& [path, hash] : *documents_hashed) {
      add_text(h, path);
      add_text(h, hash);
    }
    inputs[language] = h.finish().hex;
  }
  if (!inputs.empty()) {
    std::shared_lock guard(lock_);
    const Inputs recorded = read_inputs(schemas_);
    if (auto by_source = recorded.find(source.id()); by_source != recorded.end()) {
      // A matching digest says nothing about files changed since they were placed, so both checks
      // must hold before a generator is skipped.
      for (const auto& [language, digest] : inputs) {
        auto made = by_source->second.find(language);
        if (made != by_source->second.end() && made->second.inputs == digest &&
            intact(schemas_, language, made->second))
          unchanged.insert(language);
      }
    }
  }

  std::map<std::string, std::unique_ptr<fs::FileSystem>> outputs;
  std::mutex outputs_mu;
  {
    // The tasks fill `outputs` by reference, so it is read further down only after wait() has
    // returned.
    task::Group group(ctx, static_cast<int>(generators_.size()));
    for (const auto& gen : generators_) {
      if (unchanged.contains(gen->language())) continue;
      group.go([&, gen](const Ctx& task_ctx) -> Result<void> {
        Result<std::unique_ptr<fs::FileSystem>> out = nullptr;
        if (type == kSourceTypeCRD) {
          out = gen->generate_from_crd(task_ctx, **documents, runner_);
        } else if (type == kSourceTypeOpenAPI) {
          out = gen->generate_from_openapi(task_ctx, **documents, runner_);
        } else {
          return fail(Code::kInvalidArgument, "unsupported source type " + gofmt::quote(type));
        }
        if (!out) return std::unexpected(std::move(out).error());
        // A null result gets no entry in `outputs`, but the generator is still recorded below,
        // with an empty file list, so that placed_intact finds it.
        if (*out) {
          std::lock_guard guard(outputs_mu);
          outputs[gen->language()] = std::move(*out);
        }
        return {};
      });
    }
    // One failed generator ends the call before anything is placed, so the lock file and the
    // earlier bindings stay as they were.
    if (auto ok = group.wait(); !ok) return std::unexpected(std::move(ok).error());
  }

  // The exclusive lock starts here, after the slow part. Files go in before the version is
  // recorded, so a failed copy does not put a new version in the lock for files that did not
  // arrive.
  std::unique_lock guard(lock_);
  auto placed = place(outputs);
  if (!placed) return std::unexpected(std::move(placed).error());
  std::optional<std::string> before;
  if (auto ok = update_version_locked(source.id(), *version, &before); !ok) {
    return std::unexpected(std::move(ok).error());
  }
  // Set once the lock entry is written, so `change` describes an entry that `undo` can put back.
  if (change) *change = LockChange{.id = source.id(), .before = std::move(before)};
  // What every generation that ran placed, and what those of a tool image
  // were made from, for the next time.
  bool changed = false;
  // Read afresh, because another call may have written the file while the generators ran without
  // the lock.
  Inputs recorded = read_inputs(schemas_);
  for (const auto& gen : generators_) {
    const std::string language = gen->language();
    if (unchanged.contains(language)) continue;
    auto digest = inputs.find(language);
    auto files = placed->find(language);
    recorded[source.id()][language] = Made{
        .inputs = digest == inputs.end() ? std::string() : digest->second,
        .files = files == placed->end() ? std::map<std::string, std::string>() : files->second};
    changed = true;
  }
  // Best effort: without the record the next run generates again.
  if (changed) (void)write_inputs(schemas_, recorded);
  return outputs;
}

// The caller must hold `lock_` exclusively. The result maps each language to the digests of its
// files, which `generate` stores for later calls of `intact`.
Result<Manager::Placed> Manager::place(
    const std::map<std::string, std::unique_ptr<fs::FileSystem>>& outputs) {
  Placed placed;
  for (const auto& [language, output] : outputs) {
    if (auto ok = schemas_.mkdir_all(language, 0755); !ok)
      return std::unexpected(std::move(ok).error());
    fs::BasePathFileSystem target(schemas_, language);
    auto models = output->stat("models");
    std::optional<fs::BasePathFileSystem> models_view;
    // A models directory is lifted out: for language "python", models/a.py lands at python/a.py
    // and the rest of the output is not copied. Without one, the whole output is copied.
    if (models && models->is_dir) models_view.emplace(*output, "models");
    const fs::FileSystem& from = models_view ? static_cast<const fs::FileSystem&>(*models_view)
                                             : *output;
    if (auto ok = filesystem::copy_files_between_fs(from, target); !ok)
      return std::unexpected(std::move(ok).error());
    // The index is built from the whole directory, so it covers schemas placed there earlier as
    // well as the new ones.
    if (language == "json") {
      if (auto ok = build_index(schemas_, language); !ok) {
        return wrap(std::move(ok).error(), "failed to build index schema for JSON");
      }
    }
    // Hashes the output and not the target, which may also hold files of other sources. The paths
    // still fit `intact`, because `from` starts where the language's directory does.
    auto digests = file_digests(from);
    if (!digests) return std::unexpected(std::move(digests).error());
    placed[language] = std::move(*digests);
  }
  return placed;
}

// Puts back the lock entry alone; placed files and the inputs file stay. A `before` without a
// value removes the entry.
Result<void> Manager::undo(const LockChange& change) {
  std::unique_lock guard(lock_);
  return update_version_locked(change.id, change.before);
}

// Sets the version of `id`, or removes its entry when `version` has no value. The caller must hold
// `lock_` exclusively, since only the lock across processes is taken here.
Result<void> Manager::update_version_locked(const std::string& id,
                                            const std::optional<std::string>& version,
                                            std::optional<std::string>* before) {
  // Other runs may record their sources at the same time: the lock file is
  // read, changed and written under a lock that holds across processes.
  if (auto ok = schemas_.mkdir_all(".", 0750); !ok) {
    return wrap(std::move(ok).error(), "failed to ensure schema directory exists");
  }
  auto across = fs::lock_file_in(schemas_, std::string(kLockFile));
  if (!across) return std::unexpected(std::move(across).error());
  auto lock = read_lock(schemas_);
  if (!lock) return std::unexpected(std::move(lock).error());
  // Read under the same lock as the change below, so `before` is the value that this very write
  // replaces.
  if (before) {
    auto it = lock->find(id);
    *before = it == lock->end() ? std::nullopt : std::optional<std::string>(it->second);
  }
  if (version) {
    (*lock)[id] = *version;
  } else {
    // Erasing an absent ID changes nothing. When no entry is left the file itself is removed,
    // which read_lock reads as an empty lock.
    lock->erase(id);
    if (lock->empty()) return schemas_.remove_all(std::string(kLockFile));
  }
  if (auto ok = schemas_.mkdir_all(".", 0750); !ok) {
    return wrap(std::move(ok).error(), "failed to ensure schema directory exists");
  }
  // The file is rebuilt from the parsed entries, so "packages" is its sole top-level key
  // afterwards.
  json::Object packages;
  for (const auto& [k, v] : *lock) packages.append(k, json::Value(v));
  auto text =
      json::encode(json::Value(json::Object{{"packages", json::Value(std::move(packages))}}));
  if (!text) return wrap(std::move(text).error(), "failed to serialize schema lock");
  if (auto ok = schemas_.write_file_atomic(std::string(kLockFile), *text, 0600); !ok) {
    return wrap(std::move(ok).error(), "failed to write schema lock file");
  }
  return {};
}

// Lists the schemas directly in `json_dir` as alternatives: a.schema.json and b.schema.json give
// an anyOf of two $ref entries, so a value is valid when it fits either.
Result<void> build_index(fs::FileSystem& fs, const std::string& json_dir) {
  auto names = fs.read_dir(json_dir);
  if (!names) return std::unexpected(std::move(names).error());
  json::Array refs;
  for (const auto& name : *names) {
    auto matched = fs::match("*.schema.json", name);
    // The index matches the pattern too and would refer to itself if it were not skipped by name.
    if (name == "index.schema.json" || !matched || !*matched) continue;
    refs.push_back(json::Value(json::Object{{"$ref", json::Value(name)}}));
  }
  json::Object doc;
  // JSON Schema does not allow an empty anyOf, so without schemas the index is an empty object,
  // which accepts any value.
  if (!refs.empty()) doc.append("anyOf", json::Value(std::move(refs)));
  auto text = json::encode(json::Value(std::move(doc)));
  if (!text) return std::unexpected(std::move(text).error());
  return fs.write_file_atomic(fs::join(json_dir, "index.schema.json"), *text, 0644);
}

}  // namespace velmora::internal::schemas::manager
