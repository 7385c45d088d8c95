#pragma once

// The validation manager: gathers the CRDs that resource validation checks
// resources against. Extension objects are sorted into CRDs (given, or derived
// from VRDs) and packages whose schemas live in registries; the dependencies
// of configuration packages are followed transitively; every package whose
// schemas the cache lacks is downloaded, then the cached schemas of all of
// them are loaded and sorted in too. Packages and dependencies are handled in
// byte order of their references, so the download lines and the result never
// vary between runs. A configuration package whose schemas are cached is
// followed through the metadata cached with them, so that a run whose schemas
// are all cached reads no registry (unless the cache is being updated). One
// manager serves one run, on one thread.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "apis/k8s/apiextensions/v1/crd.h"
#include "apis/pkg/meta/v1/meta.h"
#include "internal/validate/cache.h"
#include "internal/validate/fetcher.h"
#include "internal/runenv/environment.h"
#include "platform/ctx/ctx.h"
#include "platform/errors/error.h"
#include "platform/fs/filesystem.h"
#include "platform/io/io.h"
#include "platform/kube/unstructured.h"

namespace velmora::internal::validate {

class Manager;
using ManagerOption = std::function<void(Manager&)>;

// Fetches the schemas of `image` (the core engine's image, for the built-in
// kinds) like those of any package; nothing when `image` is empty.
ManagerOption with_velmora_image(std::string image);
// Downloads again what the cache already holds.
ManagerOption with_update_cache(bool update);
// The fetcher to use instead of the registries with the user's credentials.
ManagerOption with_fetcher(std::shared_ptr<const ImageFetcher> fetcher);
// The run environment (borrowed) whose registry transport and credentials the
// registry fetcher is made with; without it or with_fetcher, downloads fail.
ManagerOption with_environment(runenv::Environment& env);
// The home directory the cache's flush never removes; unset: $HOME.
ManagerOption with_home_dir(std::string home);
// The record of blob locations the registry fetcher notes what it reads in
// (oci::remote::Options::blob_record_dir), so that later pushes into other
// repositories of a registry mount those blobs; unset: none.
ManagerOption with_blob_record_dir(std::string dir);

class Manager {
 public:
  // A manager over the cache at `cache_dir` on `fs` (borrowed), printing its
  // download lines to `writer` (borrowed), with the options applied in order.
  // The registry fetcher is made when the first download needs it, so a run
  // that downloads nothing never loads the network libraries.
  Manager(std::string cache_dir, fs::FileSystem& fs, io::Writer& writer,
          const std::vector<ManagerOption>& options = {});

  // Sorts extension objects in by group and kind: CRDs and the CRDs derived
  // from VRDs (composite, then claim) join crds(); the packages of Provider and
  // Function objects join deps(); Configuration objects and configuration
  // metadata join confs(). Other objects are ignored. The first failure ends
  // the call, keeping what was sorted in before it.
  Result<void> prep_extensions(const std::vector<kube::Unstructured>& objects);

  // Empties the cache first with `clean_cache`, follows the configurations'
  // dependencies, downloads what the cache lacks (a line per image on the
  // writer), loads the cached schemas of every needed image and sorts them in.
  Result<void> cache_and_load(const Ctx& ctx, bool clean_cache);

  // The CRDs gathered: those given first, then those of the cache.
  const std::vector<apis::k8s::apiextensions::v1::CustomResourceDefinition>& crds() const {
    return crds_;
  }
  // The package images whose schemas are needed.
  const std::set<std::string>& deps() const { return deps_; }
  // Configuration packages by reference, and configuration metadata given
  // directly by name; a package not fetched yet has no metadata.
  const std::map<std::string, std::optional<apis::pkg::meta::v1::Configuration>>& confs() const {
    return confs_;
  }

 private:
  friend ManagerOption with_velmora_image(std::string image);
  friend ManagerOption with_update_cache(bool update);
  friend ManagerOption with_fetcher(std::shared_ptr<const ImageFetcher> fetcher);
  friend ManagerOption with_environment(runenv::Environment& env);
  friend ManagerOption with_home_dir(std::string home);
  friend ManagerOption with_blob_record_dir(std::string dir);

  // A base layer's content fetched while following dependencies, kept so that
  // the same package is not fetched twice in one run.
  struct Fetched {
    std::string ref;
    std::vector<std::string> objects;
    std::string meta;
  };

  Result<void> add_dependencies(const Ctx& ctx, std::set<std::string> level);
  Result<void> cache_dependencies(const Ctx& ctx);
  Result<std::vector<kube::Unstructured>> load_dependencies();
  Result<const ImageFetcher*> fetcher();
  Result<void> print(std::string_view what, const std::string& image);

  std::shared_ptr<const ImageFetcher> fetcher_;
  runenv::Environment* env_ = nullptr;
  std::string cache_dir_;
  fs::FileSystem& fs_;
  std::string home_;
  std::string blob_record_dir_;
  std::unique_ptr<Cache> cache_;
  io::Writer& writer_;
  bool update_cache_ = false;
  std::vector<apis::k8s::apiextensions::v1::CustomResourceDefinition> crds_;
  std::set<std::string> deps_;
  std::map<std::string, std::optional<apis::pkg::meta::v1::Configuration>> confs_;
  std::map<std::string, Fetched> fetched_;
};

// The manager as the constructor makes it.
std::unique_ptr<Manager> new_manager(std::string cache_dir, fs::FileSystem& fs, io::Writer& writer,
                                     const std::vector<ManagerOption>& options = {});

}  // namespace velmora::internal::validate
