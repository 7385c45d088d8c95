/*
 * Puts together the client that fetches, caches, parses and verifies packages. new_client builds
 * the parts that its options leave open, then hands them all to the cached client. The fetcher is
 * shared: the validator reads signatures through the same object that the client fetches packages
 * with. Public keys come from the caller's key source or, without one, from Secrets in a cluster,
 * which is contacted at the first key lookup and not while the client is being built.
 */
#include "internal/vpkg/client.h"

#include <cstdlib>
#include <mutex>

#include "internal/vpkg/imageconfig.h"
#include "pkg/vpkg/signature/cosign.h"
#include "platform/io/base64.h"
#include "platform/kube/unstructured.h"
#include "platform/kubeclient/client.h"
#include "platform/kubeclient/connect.h"
#include "platform/kubeclient/kubeconfig.h"
#include "pkg/vpkg/cache.h"
#include "pkg/vpkg/scheme.h"
#include "platform/fs/filesystem.h"

namespace velmora::internal::vpkg {
namespace v = ::velmora::vpkg;

namespace {

// Public keys from Secrets of the cluster of the kubeconfig's current
// context, in the namespace the package manager runs in. The cluster client is
// made at the first lookup, so that commands whose packages ask for no key
// never read a kubeconfig.
class ClusterKeySource final : public v::signature::KeySource {
 public:
  explicit ClusterKeySource(kubeclient::ClientMaker make) : make_(std::move(make)) {}

  Result<std::string> public_key(const Ctx& ctx, const std::string& secret,
                                 const std::string& key) const override {
    // The lock is held through the whole lookup, so concurrent callers make one cluster client
    // between them and their requests run one after another. A failed attempt leaves client_ null,
    // and the next lookup starts again from the kubeconfig.
    std::lock_guard lock(mu_);
    if (!client_) {
      auto fs = fs::new_os_filesystem();
      auto config = kubeclient::load_client_config(*fs, kubeclient::default_loading_rules(), {});
      if (!config)
        return fail(Code::kFailedPrecondition,
                    "no cluster is configured: " + config.error().text());
      // An empty maker is noticed only here, after the kubeconfig has loaded, so a missing cluster
      // configuration is reported first.
      if (!make_)
        return fail(Code::kFailedPrecondition, "no cluster client maker given for signature keys");
      auto client = make_(config->rest);
      if (!client) return wrap(std::move(client).error(), "cannot create the cluster client");
      client_ = std::move(*client);
    }
    auto object = client_->get(ctx, {"", "v1", "Secret"}, {std::string(kSecretNamespace), secret});
    if (!object) return std::unexpected(std::move(object).error());
    const json::Value* data = kube::nested_field(object->value(), {"data", key});
    if (!data || !data->is_string())
      return fail(Code::kNotFound, "secret " + std::string(kSecretNamespace) + "/" + secret +
                                       " has no key \"" + key + "\"");
    // Kubernetes keeps the values under data in base64, so the key has to be decoded before it is
    // a usable PEM text.
    auto pem = io::base64_decode(data->as_string());
    if (!pem) return wrap(std::move(pem).error(), "key \"" + key + "\" of secret " + secret);
    return pem;
  }

 private:
  static constexpr std::string_view kSecretNamespace = "velmora-system";
  kubeclient::ClientMaker make_;
  // Both are mutable because public_key is const but fills in the client at its first call.
  mutable std::mutex mu_;
  mutable std::unique_ptr<kubeclient::Client> client_;
};

}  // namespace

// A fetcher that is not also a SignatureSource makes the cast give null, and the validator is then
// built with a null source. The kube maker matters only when keys is null, since it goes to the
// cluster key source alone.
std::unique_ptr<v::signature::Validator> new_signature_validator(
    std::shared_ptr<const v::Fetcher> fetcher, std::shared_ptr<const v::signature::KeySource> keys,
    std::shared_ptr<const v::signature::TrustedRoot> trusted_root, std::string trusted_root_file,
    kubeclient::ClientMaker kube) {
  // The remote fetcher reads signatures with the transport and credentials it
  // fetches packages with.
  auto source = std::dynamic_pointer_cast<const v::signature::SignatureSource>(fetcher);
  if (!keys) keys = std::make_shared<ClusterKeySource>(std::move(kube));
  return v::signature::new_cosign_validator(
      {.source = std::move(source),
       .keys = std::move(keys),
       .trusted_root = std::move(trusted_root),
       .trusted_root_file = std::move(trusted_root_file)});
}

Result<std::unique_ptr<v::Client>> new_client(std::shared_ptr<const v::Fetcher> fetcher,
                                              ClientOptions o) {
  auto meta_scheme = v::build_meta_scheme();
  if (!meta_scheme) return wrap(std::move(meta_scheme).error(), "cannot build package meta scheme");
  auto obj_scheme = v::build_object_scheme();
  if (!obj_scheme) return wrap(std::move(obj_scheme).error(), "cannot build package object scheme");

  std::shared_ptr<v::PackageCache> cache;
  if (!o.cache_dir.empty()) {
    if (auto r = fs::new_os_filesystem()->mkdir_all(o.cache_dir, 0755); !r) {
      return wrap(std::move(r).error(), "cannot create vpkg cache directory " + o.cache_dir);
    }
    cache = v::new_fs_package_cache(o.cache_dir);
  } else {
    cache = v::new_nop_cache();
  }
  // The option wins over the environment variable, which is read only when the option is empty. If
  // both are empty or unset, the validator gets an empty path.
  if (o.trusted_root_file.empty()) {
    if (const char* env = std::getenv("VELMORA_TRUSTED_ROOT")) o.trusted_root_file = env;
  }
  std::shared_ptr<const v::ConfigStore> store = std::move(o.image_config_store);
  if (!store) {
    auto made = new_static_image_config_store({});
    if (!made) return std::unexpected(std::move(made).error());
    store = std::move(*made);
  }
  std::shared_ptr<const v::parser::Parser> parser =
      v::parser::new_parser(std::move(*meta_scheme), std::move(*obj_scheme));
  // The fetcher is copied here and moved in the call below, so this step must come first: after
  // the move the pointer would be null and the validator would have no signature source.
  auto validator = new_signature_validator(fetcher, std::move(o.keys), nullptr, o.trusted_root_file,
                                           std::move(o.kube));
  return v::new_cached_client(std::move(fetcher), std::move(parser), std::move(cache),
                              std::move(store), std::move(validator), std::move(o.logger));
}

}  // namespace velmora::internal::vpkg
