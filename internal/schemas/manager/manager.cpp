#include "internal/schemas/manager/manager.h"

#include "platform/fs/lock.h"

#include <utility>

#include "internal/filesystem/filesystem.h"
#include "platform/fs/base_path.h"
#include "platform/gofmt/quote.h"
#include "platform/json/encode.h"
#include "platform/json/parse.h"
#include "platform/task/group.h"

namespace velmora::internal::schemas::manager {
namespace {

using Lock = std::map<std::string, std::string>;

Result<Lock> read_lock(const fs::FileSystem& fs) {
  auto data = fs.read_file(std::string(kLockFile));
  if (!data) {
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

}  // namespace

Manager::Manager(std::shared_ptr<fs::FileSystem> schemas,
                 std::vector<std::shared_ptr<const generator::Interface>> generators,
                 std::shared_ptr<runner::SchemaRunner> runner)
    : schemas_(std::move(schemas)), generators_(std::move(generators)), runner_(std::move(runner)) {}

Result<std::string> Manager::current_version(const std::string& id) const {
  std::shared_lock guard(lock_);
  auto lock = read_lock(*schemas_);
  if (!lock) return std::unexpected(std::move(lock).error());
  auto it = lock->find(id);
  return it == lock->end() ? std::string() : it->second;
}

Result<void> Manager::add(const Ctx& ctx, Source& source) {
  auto version = source.version(ctx);
  if (!version) return std::unexpected(std::move(version).error());
  auto recorded = current_version(source.id());
  if (!recorded) return std::unexpected(std::move(recorded).error());
  if (*recorded == *version) return {};
  auto generated = generate(ctx, source);
  if (!generated) return std::unexpected(std::move(generated).error());
  return {};
}

Result<std::map<std::string, std::unique_ptr<fs::FileSystem>>> Manager::generate(const Ctx& ctx,
                                                                                  Source& source) {
  auto version = source.version(ctx);
  if (!version) return std::unexpected(std::move(version).error());
  auto documents = source.resources(ctx);
  if (!documents) return std::unexpected(std::move(documents).error());
  const SourceType type = source.type();

  std::map<std::string, std::unique_ptr<fs::FileSystem>> outputs;
  std::mutex outputs_mu;
  {
    task::Group group(ctx, static_cast<int>(generators_.size()));
    for (const auto& gen : generators_) {
      group.go([&, gen](const Ctx& task_ctx) -> Result<void> {
        Result<std::unique_ptr<fs::FileSystem>> out = nullptr;
        if (type == kSourceTypeCRD) {
          out = gen->generate_from_crd(task_ctx, **documents, *runner_);
        } else if (type == kSourceTypeOpenAPI) {
          out = gen->generate_from_openapi(task_ctx, **documents, *runner_);
        } else {
          return fail(Code::kInvalidArgument, "unsupported source type " + gofmt::quote(type));
        }
        if (!out) return std::unexpected(std::move(out).error());
        if (*out) {
          std::lock_guard guard(outputs_mu);
          outputs[gen->language()] = std::move(*out);
        }
        return {};
      });
    }
    if (auto ok = group.wait(); !ok) return std::unexpected(std::move(ok).error());
  }

  std::unique_lock guard(lock_);
  if (auto ok = place(outputs); !ok) return std::unexpected(std::move(ok).error());
  if (auto ok = update_version_locked(source.id(), *version); !ok) {
    return std::unexpected(std::move(ok).error());
  }
  return outputs;
}

Result<void> Manager::place(const std::map<std::string, std::unique_ptr<fs::FileSystem>>& outputs) {
  for (const auto& [language, output] : outputs) {
    if (auto ok = schemas_->mkdir_all(language, 0755); !ok) return ok;
    fs::BasePathFileSystem target(*schemas_, language);
    auto models = output->stat("models");
    std::optional<fs::BasePathFileSystem> models_view;
    if (models && models->is_dir) models_view.emplace(*output, "models");
    const fs::FileSystem& from = models_view ? static_cast<const fs::FileSystem&>(*models_view)
                                             : *output;
    if (auto ok = filesystem::copy_files_between_fs(from, target); !ok) return ok;
    if (language == "json") {
      if (auto ok = build_index(*schemas_, language); !ok) {
        return wrap(std::move(ok).error(), "failed to build index schema for JSON");
      }
    }
  }
  return {};
}

Result<void> Manager::update_version_locked(const std::string& id, const std::string& version) {
  // Other runs may record their sources at the same time: the lock file is
  // read, changed and written under a lock that holds across processes.
  if (auto ok = schemas_->mkdir_all(".", 0750); !ok) {
    return wrap(std::move(ok).error(), "failed to ensure schema directory exists");
  }
  auto across = fs::lock_file_in(*schemas_, std::string(kLockFile));
  if (!across) return std::unexpected(std::move(across).error());
  auto lock = read_lock(*schemas_);
  if (!lock) return std::unexpected(std::move(lock).error());
  (*lock)[id] = version;
  if (auto ok = schemas_->mkdir_all(".", 0750); !ok) {
    return wrap(std::move(ok).error(), "failed to ensure schema directory exists");
  }
  json::Object packages;
  for (const auto& [k, v] : *lock) packages.append(k, json::Value(v));
  auto text = json::encode(json::Value(json::Object{{"packages", json::Value(std::move(packages))}}));
  if (!text) return wrap(std::move(text).error(), "failed to serialize schema lock");
  if (auto ok = schemas_->write_file_atomic(std::string(kLockFile), *text, 0600); !ok) {
    return wrap(std::move(ok).error(), "failed to write schema lock file");
  }
  return {};
}

Result<void> build_index(fs::FileSystem& fs, const std::string& json_dir) {
  auto names = fs.read_dir(json_dir);
  if (!names) return std::unexpected(std::move(names).error());
  json::Array refs;
  for (const auto& name : *names) {
    auto matched = fs::match("*.schema.json", name);
    if (name == "index.schema.json" || !matched || !*matched) continue;
    refs.push_back(json::Value(json::Object{{"$ref", json::Value(name)}}));
  }
  json::Object doc;
  if (!refs.empty()) doc.append("anyOf", json::Value(std::move(refs)));
  auto text = json::encode(json::Value(std::move(doc)));
  if (!text) return std::unexpected(std::move(text).error());
  return fs.write_file_atomic(fs::join(json_dir, "index.schema.json"), *text, 0644);
}

}  // namespace velmora::internal::schemas::manager
