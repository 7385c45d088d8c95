#pragma once

// The schema manager: turns one schema source into bindings for every
// configured language at once, places each language's output under
// <schemas>/<language>/, keeps the JSON Schema index json/index.schema.json
// and records each source's version in .lock.json, so that a source whose
// documents did not change is not generated again.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "internal/schemas/generator/generator.h"
#include "internal/schemas/manager/source.h"
#include "internal/schemas/runner/runner.h"

namespace velmora::internal::schemas::manager {

// The lock file's name at the root of the schemas directory.
inline constexpr std::string_view kLockFile = ".lock.json";
// Beside it, what each source's bindings of each language were last made
// from and what they are: a digest of the inputs of a generation that runs a
// tool image (the documents, the image by its digest, its command and
// settings; empty for other generations and when the image's digest is not
// known) and, for every generation, a digest of every file it placed.
inline constexpr std::string_view kInputsFile = ".inputs.json";

// What one add() or generate() changed in the lock: the source's entry and
// the version it recorded before (none: it had no entry).
struct LockChange {
  std::string id;
  std::optional<std::string> before;
};

class Manager {
 public:
  // `schemas` shows the project's schemas directory at its root; the runner
  // is handed to every generator call. Both are borrowed and outlive the
  // manager.
  Manager(fs::FileSystem& schemas,
          std::vector<std::shared_ptr<const generator::Interface>> generators,
          runner::SchemaRunner& runner);

  // Generates for `source` unless the lock records its current version and
  // the inputs file records, for every language, the files its last
  // generation placed, all there unchanged. An empty version with no entry
  // counts as generated. Errors of the source and of reading the lock come
  // back as they are. When the lock's entry for the
  // source changed, `change` (if given) receives what it was.
  Result<void> add(const Ctx& ctx, Source& source, std::optional<LockChange>* change = nullptr);

  // Generates: every generator runs at once on the source's documents (by
  // type; "unsupported source type %q" otherwise); the first failure cancels
  // the others and then nothing is copied and the lock is unchanged. A
  // generator that runs a tool image is skipped when the inputs file records
  // the same inputs for the source and language as now and the files it
  // placed then are all there unchanged: its output would be the same. A
  // skipped generator has no entry in the result.
  // Each output (its `models` directory when it has one) is copied into its
  // language's directory, files 0644 in directories 0755, replacing files of
  // the same names and keeping others; the JSON index is rebuilt ("failed to
  // build index schema for JSON") and the version recorded. Copying, the
  // index and the lock are updated under one lock, so concurrent calls keep
  // every version and the index ends up listing every schema file.
  Result<std::map<std::string, std::unique_ptr<fs::FileSystem>>> generate(
      const Ctx& ctx, Source& source, std::optional<LockChange>* change = nullptr);

  // Puts the lock's entry of `change.id` back to `change.before`, under the
  // same cross-process lock, leaving every other entry as it is now (another
  // run may have recorded its own since). A lock left with no entry is
  // removed.
  Result<void> undo(const LockChange& change);

  // The version the lock records for `id` (empty when none). A missing lock
  // file reads as empty; a malformed one fails.
  Result<std::string> current_version(const std::string& id) const;

 private:
  // Whether the inputs file records what the last generation of every
  // language for the source `id` placed, and all of it is there unchanged.
  bool placed_intact(const std::string& id) const;
  // Path -> SHA-256 hex of the files placed, per language.
  using Placed = std::map<std::string, std::map<std::string, std::string>>;
  Result<Placed> place(const std::map<std::string, std::unique_ptr<fs::FileSystem>>& outputs);
  // Sets (or, with none, erases) the entry of `id`; `before` receives what it was.
  Result<void> update_version_locked(const std::string& id,
                                     const std::optional<std::string>& version,
                                     std::optional<std::string>* before = nullptr);

  fs::FileSystem& schemas_;
  std::vector<std::shared_ptr<const generator::Interface>> generators_;
  runner::SchemaRunner& runner_;
  mutable std::shared_mutex lock_;
};

// Rebuilds index.schema.json in `json_dir` of `fs`: {"anyOf":[{"$ref":NAME},...]}
// over the "*.schema.json" files at the directory's root in byte order (the
// index itself left out), or {} without any, compact with no final newline.
Result<void> build_index(fs::FileSystem& fs, const std::string& json_dir);

}  // namespace velmora::internal::schemas::manager
