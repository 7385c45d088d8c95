#pragma once

// The image config store: for one image text, which ImageConfig rule applies
// to rewrite it, to pull it with a secret, to verify its signature or to run
// it. Rules are matched by the longest prefix of their matchImages entries
// among the ImageConfigs that hold the rule asked for; between prefixes of
// equal length the ImageConfig listed first wins.

#include <memory>
#include <optional>
#include <string>

#include "apis/pkg/v1beta1/image_config.h"
#include "platform/ctx/ctx.h"
#include "platform/errors/error.h"
#include "platform/kubeclient/client.h"

namespace velmora::vpkg {

// What a lookup found: the matching ImageConfig's name (empty when none
// matched) and the looked-up value (empty or none then).
template <class T>
struct ImageConfigMatch {
  std::string name;
  T value{};
};

// Carried by the two configuration errors ("cosign verification config is
// missing", "rewrite prefix is missing"): the offending ImageConfig's name.
struct ImageConfigName final : errors::Payload {
  std::string name;
};
// The ImageConfig an error of a lookup names, or empty.
std::string image_config_name(const Error& e);

class ConfigStore {
 public:
  virtual ~ConfigStore() = default;
  virtual Result<ImageConfigMatch<std::optional<apis::pkg::v1beta1::ImageVerification>>>
  image_verification_config_for(const Ctx& ctx, const std::string& image) const = 0;
  virtual Result<ImageConfigMatch<std::string>> pull_secret_for(const Ctx& ctx,
                                                                const std::string& image) const = 0;
  // The image with the matched prefix replaced by the rule's rewrite prefix.
  virtual Result<ImageConfigMatch<std::string>> rewrite_path(const Ctx& ctx,
                                                             const std::string& image) const = 0;
  virtual Result<ImageConfigMatch<std::optional<apis::pkg::v1beta1::ImageRuntime>>>
  runtime_config_for(const Ctx& ctx, const std::string& image) const = 0;
};

// A store that lists ImageConfig objects through `reader` at each lookup. A listing failure fails
// every lookup with "cannot find best matching ImageConfig: cannot list ImageConfigs: <cause>".
// Thread-safe when `reader` is.
std::unique_ptr<ConfigStore> new_image_config_store(std::shared_ptr<kubeclient::Client> reader);

}  // namespace velmora::vpkg
