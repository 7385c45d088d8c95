#pragma once

// What the builders of this module share among themselves: the environment,
// the fetched base images of one identifier, and the image rewrites.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/project/functions/functions.h"
#include "pkg/vpkg/imageconfig.h"

namespace velmora::internal::project::functions {

// Base images and indexes fetched by this identifier's builders, one fetch per
// reference and architecture. A failed fetch is kept too: the run does not
// retry it. Safe from several threads; one fetch of a key runs at a time.
class BaseCache {
 public:
  Result<oci::ImagePtr> image(const std::string& key,
                              const std::function<Result<oci::ImagePtr>()>& fetch);
  Result<oci::ImageIndexPtr> index(const std::string& key,
                                   const std::function<Result<oci::ImageIndexPtr>()>& fetch);

 private:
  template <class T>
  struct Slot {
    std::mutex mu;
    std::optional<Result<T>> value;
  };
  template <class T>
  static Result<T> get(std::mutex& mu, std::map<std::string, std::shared_ptr<Slot<T>>>& slots,
                       const std::string& key, const std::function<Result<T>()>& fetch);
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Slot<oci::ImagePtr>>> images_;
  std::map<std::string, std::shared_ptr<Slot<oci::ImageIndexPtr>>> indexes_;
};

struct Shared {
  explicit Shared(Environment e) : env(std::move(e)) {}
  Environment env;
  BaseCache bases;

  // The options of a request to `registry`, with its scheme.
  oci::remote::Options remote(const Ctx& ctx, std::string_view registry,
                              std::optional<oci::Platform> platform = {});

 private:
  std::mutex schemes_mu_;
  std::map<std::string, oci::remote::Scheme, std::less<>> schemes_;

 public:
  // linux/`architecture` of `reference` through the cache.
  Result<oci::ImagePtr> base_for_arch(const Ctx& ctx, const oci::Reference& reference,
                                      const std::string& architecture);
};

// The image-config rules of a project; null: none.
using Store = std::shared_ptr<const ::velmora::vpkg::ConfigStore>;

// `image` rewritten by the store, or as it is when there is no store or no
// rule matches.
Result<std::string> rewrite(const Ctx& ctx, const Store& store, const std::string& image);

// The host directory of the project root, from the function directory's host
// path and its path in the project; the function directory itself when the
// two do not line up.
std::string project_root_on_host(const BuildContext& bctx);

// Runs `task(i)` for every i < n on threads of their own, waits for all, and
// gives the first failure in index order.
Result<void> run_all(std::size_t n, const std::function<Result<void>(std::size_t)>& task);

std::unique_ptr<FunctionBuilder> new_kcl_builder(std::shared_ptr<Shared> shared, Store store);
std::unique_ptr<FunctionBuilder> new_go_templating_builder(std::shared_ptr<Shared> shared,
                                                           Store store);
std::unique_ptr<FunctionBuilder> new_go_builder(std::shared_ptr<Shared> shared, Store store);
std::unique_ptr<FunctionBuilder> new_python_builder(std::shared_ptr<Shared> shared, Store store);

// The "exists" answer of the match rules: true when `path` can be looked up
// (following links), false when it is not found, the failure otherwise.
Result<bool> exists(const fs::FileSystem& fs, const std::string& path);
// The Go-template rule: the walk in name order meets template files
// (".gotmpl", ".tmpl") before anything else that is not a directory.
Result<bool> match_go_templates(const fs::FileSystem& fs);

}  // namespace velmora::internal::project::functions
