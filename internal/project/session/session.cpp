/*
 * Makes the parts needed to build one project, each on first use, and keeps them for the life of
 * the session. A getter locks mu_, returns the stored part if there is one, and otherwise asks the
 * other getters for what the part needs; builder() sits at the top of that chain. A failed getter
 * stores nothing for its own part, so a later call tries again, while the parts already made are
 * reused. The pointers handed out belong to the session and end with it.
 */
#include "internal/project/session/session.h"

#include <algorithm>
#include <utility>

#include "internal/dependency/cache_dir.h"
#include "internal/project/projectfile/projectfile.h"
#include "internal/schemas/runner/container.h"
#include "internal/vpkg/client.h"
#include "internal/vpkg/fetcher.h"
#include "platform/fs/base_path.h"

namespace velmora::internal::project::session {

// Makes none of the parts yet. The environment is kept by reference and must outlive the session.
Session::Session(runenv::Environment& env, OpenedProject project, Options options)
    : env_(env), opened_(std::move(project)), options_(std::move(options)) {}

// The parts go in the reverse order of their making: each borrows the ones
// made before it.
Session::~Session() {
  builder_.reset();
  identifier_.reset();
  dependencies_.reset();
  resolver_.reset();
  client_.reset();
  // schema_fs_ is not reset here: members are destroyed after this body, so it outlasts schemas_,
  // which was built on it.
  schemas_.reset();
  runner_.reset();
}

Result<std::shared_ptr<const ::velmora::vpkg::ConfigStore>> Session::image_configs() {
  // Other getters call this one while they hold mu_, so mu_ must allow the same thread to lock it
  // again; a plain std::mutex would not do.
  std::lock_guard lock(mu_);
  if (!images_) {
    auto store = env_.image_config_store(opened_.project.spec.image_configs.items());
    if (!store) return std::unexpected(std::move(store).error());
    images_ = std::move(*store);
  }
  return images_;
}

// An empty value in the match means that no rewrite applies, and the image is returned as given.
// mu_ is held only while the store is fetched, not during the lookup.
Result<std::string> Session::rewrite_image(const Ctx& ctx, const std::string& image) {
  auto images = image_configs();
  if (!images) return std::unexpected(std::move(images).error());
  auto match = (*images)->rewrite_path(ctx, image);
  if (!match) return std::unexpected(std::move(match).error());
  return match->value.empty() ? image : match->value;
}

Result<schemas::runner::SchemaRunner*> Session::schema_runner() {
  std::lock_guard lock(mu_);
  if (!runner_) {
    auto images = image_configs();
    if (!images) return std::unexpected(std::move(images).error());
    // Lets the lambda capture the environment rather than `this`. Docker is passed as a function,
    // so making the runner does not ask for a client; that happens when the function is called.
    runenv::Environment& env = env_;
    runner_ = std::make_unique<schemas::runner::RealSchemaRunner>(
        std::move(*images), [&env] { return env.docker(); }, env.runner());
  }
  return runner_.get();
}

Result<schemas::manager::Manager*> Session::schema_manager() {
  std::lock_guard lock(mu_);
  if (!schemas_) {
    auto runner = schema_runner();
    if (!runner) return std::unexpected(std::move(runner).error());
    const Project& project = opened_.project;
    // A project without a paths section uses "schemas"; with one, its schemas entry is taken as it
    // is.
    const std::string dir = project.spec.paths ? project.spec.paths->schemas : "schemas";
    // Kept as a member because the manager is handed a reference to it, which a local file system
    // would leave dangling.
    schema_fs_ = std::make_unique<fs::BasePathFileSystem>(*opened_.fs, dir);
    schemas_ = std::make_unique<schemas::manager::Manager>(*schema_fs_, dependency::all_languages(),
                                                           **runner);
  }
  return schemas_.get();
}

Result<const ::velmora::vpkg::Client*> Session::package_client() {
  std::lock_guard lock(mu_);
  if (!client_) {
    auto images = image_configs();
    if (!images) return std::unexpected(std::move(images).error());
    auto transport = env_.transport();
    if (!transport) return std::unexpected(std::move(transport).error());
    runenv::Environment& env = env_;
    // An empty option selects the default cache directory.
    const std::string cache =
        options_.cache_dir.empty() ? dependency::default_cache_dir() : options_.cache_dir;
    auto client = vpkg::new_client(
        std::shared_ptr<const ::velmora::vpkg::Fetcher>(
            // What the fetches read is noted for later pushes into other repositories.
            vpkg::new_remote_fetcher({.keychain = env.keychain(),
                                      .transport = **transport,
                                      .blob_record_dir = dependency::default_blob_record_dir()})),
        {.cache_dir = cache,
         .image_config_store = std::move(*images),
         .kube = [&env](const kubeclient::RestConfig& rest) { return env.kube_client(rest); }});
    if (!client) return std::unexpected(std::move(client).error());
    client_ = std::move(*client);
  }
  return client_.get();
}

Result<const vpkg::Resolver*> Session::resolver() {
  std::lock_guard lock(mu_);
  if (!resolver_) {
    auto client = package_client();
    if (!client) return std::unexpected(std::move(client).error());
    // The resolver is given a reference to the client, which is why the destructor resets
    // resolver_ before client_.
    resolver_ = std::make_unique<const vpkg::Resolver>(**client);
  }
  return resolver_.get();
}

Result<dependency::Manager*> Session::dependencies() {
  std::lock_guard lock(mu_);
  if (!dependencies_) {
    // Has to come before client_ is read below: a resolver exists only once package_client() has
    // filled client_, so the pointer given to the manager is not null.
    auto resolver = this->resolver();
    if (!resolver) return std::unexpected(std::move(resolver).error());
    auto schemas = schema_manager();
    if (!schemas) return std::unexpected(std::move(schemas).error());
    // URL and Kubernetes sources download through the registry transport.
    auto transport = env_.transport();
    if (!transport) return std::unexpected(std::move(transport).error());
    // The manager gets references and raw pointers into this session, to the project, its file
    // system, the client and the git authentication, so they must stay in place while it lives.
    dependencies_ = std::make_unique<dependency::Manager>(
        opened_.project, *opened_.fs, **schemas,
        dependency::ManagerOptions{.project_file = opened_.file_name,
                                   .vpkg_client = client_.get(),
                                   .resolver = *resolver,
                                   .http_transport = *transport,
                                   .git_auth = options_.git_auth.get()});
  }
  return dependencies_.get();
}

Result<const functions::Identifier*> Session::function_identifier() {
  std::lock_guard lock(mu_);
  if (!identifier_) {
    // The base images the builders pull are noted for later pushes into other repositories.
    auto identifier = functions::new_identifier(env_, dependency::default_blob_record_dir());
    if (!identifier) return std::unexpected(std::move(identifier).error());
    identifier_ = std::move(*identifier);
  }
  return identifier_.get();
}

Result<ProjectBuilder*> Session::builder() {
  std::lock_guard lock(mu_);
  if (!builder_) {
    // The first failure ends the call, but what was made before it stays stored: if the
    // dependencies fail, the next call finds the identifier, image configs and schema manager
    // ready.
    auto identifier = function_identifier();
    if (!identifier) return std::unexpected(std::move(identifier).error());
    auto images = image_configs();
    if (!images) return std::unexpected(std::move(images).error());
    auto schemas = schema_manager();
    if (!schemas) return std::unexpected(std::move(schemas).error());
    auto dependencies = this->dependencies();
    if (!dependencies) return std::unexpected(std::move(dependencies).error());
    // A limit of 0 is raised to 1. The references and pointers passed here are to parts the
    // session owns, so builder_ is the first to go in the destructor.
    builder_ = new_project_builder(**identifier,
                                   {.max_concurrency = std::max(options_.max_concurrency, 1U),
                                    .schema_manager = *schemas,
                                    .dependency_manager = *dependencies,
                                    .images = std::move(*images)});
  }
  return builder_.get();
}

// Only opening the project can fail here; errors in making the parts appear when they are first
// asked for. The session lives on the heap, so its address, and with it the references its parts
// hold, stays the same when the handle is moved.
Result<std::unique_ptr<Session>> open(runenv::Environment& env, const std::string& project_file,
                                      Options options) {
  auto opened = projectfile::open(project_file);
  if (!opened) return std::unexpected(std::move(opened).error());
  return std::make_unique<Session>(env, std::move(*opened), std::move(options));
}

}  // namespace velmora::internal::project::session
