#pragma once

// The project builder: a project directory becomes its packages, one
// Configuration package with the project's APIs and operations and, for every
// embedded function, one Function package per target architecture.
//
// A build collects the API and operation manifests of the allowed kinds,
// generates the bindings of the dependencies (dependency manager) and of the
// project's own APIs (schema manager), builds the functions, at most
// max_concurrency at once, and last the Configuration package, which depends
// on the project's runtime packages and on every function, pinned by the
// digest of its index (build_index of the function's images). Everything is
// assembled in memory; only the managers write to the project directory.
//
// Every failure ends the build, wrapped with the words of the failing step
// ("failed to collect API resources: ..."); nothing is retried or undone.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "apis/dev/v1alpha1/project.h"
#include "internal/async/event.h"
#include "internal/project/images.h"
#include "pkg/vpkg/imageconfig.h"
#include "platform/ctx/ctx.h"
#include "platform/errors/error.h"
#include "platform/fs/filesystem.h"
#include "platform/log/logger.h"

namespace velmora::internal::project {

namespace functions {
class Identifier;
}  // namespace functions

}  // namespace velmora::internal::project

namespace velmora::internal::schemas::manager {
class Manager;
}  // namespace velmora::internal::schemas::manager

namespace velmora::internal::dependency {
class Manager;
}  // namespace velmora::internal::dependency

namespace velmora::internal::project {

// The settings of one build call.
struct BuildOptions {
  std::shared_ptr<log::Logger> log;  // null: entries are dropped
  async::EventChannel events;        // absent: no events are sent
};
using BuildOption = std::function<void(BuildOptions&)>;
BuildOption build_with_logger(std::shared_ptr<log::Logger> logger);
BuildOption build_with_event_channel(async::EventChannel events);

class ProjectBuilder {
 public:
  virtual ~ProjectBuilder() = default;
  // The images of the project: "<repository>:configuration" and, for every
  // function directory and architecture, "<repository>_<function>:<arch>"
  // (annotated with annotate_image). `project` has its defaults applied;
  // `project_fs` is rooted at the project file's directory. The events and
  // debug lines are those of each step; see builder.cpp.
  virtual Result<ImageTagMap> build(const Ctx& ctx, const apis::dev::v1alpha1::Project& project,
                                    fs::FileSystem& project_fs,
                                    const std::vector<BuildOption>& options = {}) = 0;
};

// The settings a builder keeps between builds. The pointers are borrowed and
// must outlive the builder.
struct BuilderOptions {
  unsigned max_concurrency = 8;                         // below 1 counts as 1
  schemas::manager::Manager* schema_manager = nullptr;  // null: no project bindings
  dependency::Manager* dependency_manager = nullptr;    // null: no dependency bindings
  // The rewrites of the project's imageConfigs, which every image the function
  // builders read goes through; null: none.
  std::shared_ptr<const ::velmora::vpkg::ConfigStore> images;
};

// A builder whose functions are built by the builders `identifier` picks
// (borrowed; it outlives the builder).
std::unique_ptr<ProjectBuilder> new_project_builder(const functions::Identifier& identifier,
                                                    BuilderOptions options = {});

// The kinds a build takes into the Configuration package, by the type
// metadata of a manifest's first document.
bool is_api_kind(std::string_view api_version, std::string_view kind);
bool is_operation_kind(std::string_view api_version, std::string_view kind);

}  // namespace velmora::internal::project
