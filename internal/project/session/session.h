#pragma once

// The project session: what a project command reaches its project with. A
// command opens one from the run environment, once per run; the session holds
// the parsed project file and makes, each once and only when first asked for,
// the machinery the project commands share:
//
// - the image-config store of the project's imageConfigs, through which every
//   image the project's machinery pulls or runs is rewritten;
// - the schemas directory, its generators (every language), the container
//   runner and the one schema manager over them;
// - the package client (caching in the command's cache directory) and the
//   resolver over it;
// - the dependency manager over all of these;
// - the function identifier and the project builder.
//
// It hands out references that live as long as the session; the modules below
// take those and make none of their own. A part that cannot be made says why
// each time it is asked for. Parts may be asked for from any thread; the session
// makes them one at a time. What they are then used from is up to their own
// contracts.

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "apis/dev/v1alpha1/project.h"
#include "internal/dependency/manager.h"
#include "internal/git/git.h"
#include "internal/project/builder.h"
#include "internal/project/functions/functions.h"
#include "internal/project/projectfile/projectfile.h"
#include "internal/runenv/environment.h"
#include "internal/schemas/manager/manager.h"
#include "internal/schemas/runner/runner.h"
#include "internal/vpkg/resolver.h"
#include "pkg/vpkg/client.h"
#include "pkg/vpkg/imageconfig.h"
#include "platform/errors/error.h"
#include "platform/fs/filesystem.h"

namespace velmora::internal::project::session {

using apis::dev::v1alpha1::Project;

// The project file of a session, opened (projectfile::open).
using OpenedProject = projectfile::Opened;

// What a command adds to its project.
struct Options {
  std::string cache_dir;         // of packages; empty: dependency::default_cache_dir()
  unsigned max_concurrency = 8;  // functions built at once; below 1 counts as 1
  // Of git sources; null: anonymous.
  std::shared_ptr<const ::velmora::internal::git::AuthProvider> git_auth;
};

class Session {
 public:
  // `env` is borrowed and outlives the session.
  Session(runenv::Environment& env, OpenedProject project, Options options = {});
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  const Project& project() const { return opened_.project; }
  // Rooted at the project file's directory.
  fs::FileSystem& project_fs() const { return *opened_.fs; }
  // The project file's base name in project_fs().
  const std::string& project_file_name() const { return opened_.file_name; }
  runenv::Environment& environment() const { return env_; }

  // Fails as the static image-config store does: an ImageConfig without a
  // name, or two with one name.
  Result<std::shared_ptr<const ::velmora::vpkg::ConfigStore>> image_configs();
  // `image` as the rewrite rule of image_configs() that matches it says, or
  // unchanged when none does; the store's failures as they are.
  Result<std::string> rewrite_image(const Ctx& ctx, const std::string& image);
  // Containers of the run's Docker client, asked for at the first container.
  Result<schemas::runner::SchemaRunner*> schema_runner();
  Result<schemas::manager::Manager*> schema_manager();
  // Fails as the package client does (its cache directory cannot be made).
  Result<const ::velmora::vpkg::Client*> package_client();
  Result<const vpkg::Resolver*> resolver();
  Result<dependency::Manager*> dependencies();
  // Fails as the run environment's registry transport does. Base images
  // pulled are noted in dependency::default_blob_record_dir().
  Result<const functions::Identifier*> function_identifier();
  Result<ProjectBuilder*> builder();

 private:
  runenv::Environment& env_;
  OpenedProject opened_;
  Options options_;
  std::recursive_mutex mu_;

  std::shared_ptr<const ::velmora::vpkg::ConfigStore> images_;
  std::unique_ptr<fs::FileSystem> schema_fs_;
  std::unique_ptr<schemas::runner::SchemaRunner> runner_;
  std::unique_ptr<schemas::manager::Manager> schemas_;
  std::unique_ptr<const ::velmora::vpkg::Client> client_;
  std::unique_ptr<const vpkg::Resolver> resolver_;
  std::unique_ptr<dependency::Manager> dependencies_;
  std::unique_ptr<functions::Identifier> identifier_;
  std::unique_ptr<ProjectBuilder> builder_;
};

// projectfile::open(), then a session over the project.
Result<std::unique_ptr<Session>> open(runenv::Environment& env, const std::string& project_file,
                                      Options options = {});

}  // namespace velmora::internal::project::session
