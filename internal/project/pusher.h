#pragma once

// Uploads a built project to a registry: every embedded function as one
// multi-architecture index under the push tag, then the configuration package
// under the same tag. Every image of a function is stored under its digest
// before its index is tagged, and the configuration is pushed only once every
// function index is in place, so a failed push tags no configuration.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "apis/dev/v1alpha1/project.h"
#include "internal/async/event.h"
#include "internal/project/images.h"
#include "platform/ctx/ctx.h"
#include "platform/http/http.h"
#include "platform/oci/remote/remote.h"

namespace velmora::internal::project {

// The settings of one push call.
struct PushOptions {
  // Progress events, one step per function repository and one for the
  // configuration; an absent channel gets none.
  async::EventChannel events;
  // The tag of every pushed package; unset: "v0.0.0-<seconds since the epoch>",
  // read when push() is called.
  std::optional<std::string> tag;
};

class Pusher {
 public:
  virtual ~Pusher() = default;
  // Pushes `images` (a build's map) under "<spec.repository>:<tag>" and returns
  // that tag. Fails with "failed to construct image tag" when the repository
  // and tag do not parse strictly (the registry must be written out), with
  // sort_images' errors, with "failed to push function %q" (the function
  // repository) for the first failing function, and with "failed to push
  // configuration package". Registry errors pass through as causes.
  virtual Result<oci::Reference> push(const Ctx& ctx, const apis::dev::v1alpha1::Project& project,
                                      const ImageTagMap& images,
                                      const PushOptions& options = {}) = 0;
};

// The pusher's lasting settings. References are borrowed and must outlive the
// pusher.
struct PusherSettings {
  // Every registry request goes through it.
  http::Transport& transport;
  // Registry credentials.
  const oci::remote::Keychain& keychain;
  // Function repositories pushed at the same time; < 1 counts as 1.
  unsigned max_concurrency = 8;
  // Unset: found once per push by asking the tag's registry
  // (oci::remote::probe_scheme).
  std::optional<oci::remote::Scheme> scheme;
  // Where the record of blob locations is kept (oci::remote::Options); empty: none.
  std::string blob_record_dir;
};

std::unique_ptr<Pusher> new_pusher(PusherSettings settings);

// The default push tag for `seconds` since the Unix epoch: "v0.0.0-<seconds>".
std::string default_push_tag(std::int64_t seconds);

}  // namespace velmora::internal::project
