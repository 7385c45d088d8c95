#pragma once

// The tool's package client: the caching client of pkg/vpkg over a fetcher,
// with an on-disk cache, the package schemes and the project's image-config
// rules, and a signature validator that checks images whose rules ask for it.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "apis/pkg/v1beta1/image_config.h"
#include "pkg/vpkg/client.h"
#include "pkg/vpkg/imageconfig.h"
#include "pkg/vpkg/signature/cosign.h"
#include "pkg/vpkg/signature/validator.h"
#include "platform/errors/error.h"
#include "platform/kubeclient/connect.h"
#include "platform/log/logger.h"

namespace velmora::internal::vpkg {

struct ClientOptions {
  // Empty: nothing is cached.
  std::string cache_dir;
  // The image-config rules (a project session's store of its imageConfigs);
  // null: none.
  std::shared_ptr<const ::velmora::vpkg::ConfigStore> image_config_store;
  // Gets a debug line when a package could not be cached; null: none.
  std::shared_ptr<log::Logger> logger;
  // The trusted root of keyless signature checks (its JSON form), read at the
  // first keyless check; empty: $VELMORA_TRUSTED_ROOT, else the public one
  // compiled into the tool.
  std::string trusted_root_file;
  // Where key authorities' public keys come from; null: Secrets of the
  // cluster of the kubeconfig's current context, through a client of `kube`.
  std::shared_ptr<const ::velmora::vpkg::signature::KeySource> keys;
  // Makes that cluster client (the run's kube_client); empty: key lookups in
  // the cluster fail "no cluster client maker given for signature keys".
  kubeclient::ClientMaker kube;
};
// Creates the cache directory (mode 0755, with its parents): failure "cannot
// create vpkg cache directory <dir>"; fails also with "cannot build package
// meta scheme" and "cannot build package object scheme".
Result<std::unique_ptr<::velmora::vpkg::Client>> new_client(
    std::shared_ptr<const ::velmora::vpkg::Fetcher> fetcher, ClientOptions options = {});

// The validator new_client installs: the cosign checks of
// pkg/vpkg/signature/cosign.h, reading signatures through `fetcher` when it is
// the remote fetcher (any other fetcher gives a validator that refuses every
// image, saying it cannot read signatures), keys from `keys` (null: the
// cluster's Secrets, through a client of `kube`), keyless checks against `trusted_root` (null: the
// one in `trusted_root_file`, read at the first keyless check; neither: the compiled-in one).
std::unique_ptr<::velmora::vpkg::signature::Validator> new_signature_validator(
    std::shared_ptr<const ::velmora::vpkg::Fetcher> fetcher,
    std::shared_ptr<const ::velmora::vpkg::signature::KeySource> keys = nullptr,
    std::shared_ptr<const ::velmora::vpkg::signature::TrustedRoot> trusted_root = nullptr,
    std::string trusted_root_file = {}, kubeclient::ClientMaker kube = {});

}  // namespace velmora::internal::vpkg
