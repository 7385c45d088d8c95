#pragma once

// The registry fetcher of the package client: images, manifest descriptors
// and tags from OCI registries, authenticated with the user's Docker
// credentials.

#include <memory>
#include <optional>
#include <string>

#include "pkg/vpkg/client.h"
#include "platform/errors/error.h"
#include "platform/http/http.h"
#include "platform/oci/descriptor.h"
#include "platform/oci/remote/remote.h"
#include "platform/proc/proc.h"

namespace velmora::internal::vpkg {

// The keychain and transport are borrowed (the run environment's, in the
// tool) and must outlive the fetcher.
struct RemoteFetcherOptions {
  const oci::remote::Keychain& keychain;
  http::Transport& transport;
  // The entry an image index yields on fetch; unset: linux/amd64.
  std::optional<oci::Platform> platform;
  // kAuto: HTTPS, or for a loopback registry what oci::remote::probe_scheme finds.
  oci::remote::Scheme scheme = oci::remote::Scheme::kAuto;
  // Where the record of blob locations is kept (oci::remote::Options): what
  // the fetcher reads from a repository is noted there for later pushes to
  // mount. Empty: none.
  std::string blob_record_dir;
};

// Pull-secret names are accepted and not used: the fetcher authenticates with
// its keychain only. head() falls back to a GET of the manifest when the HEAD
// fails; when both fail, the HEAD's error is returned. Images it returns
// borrow its transport and keychain, so they must not outlive it.
// Thread-safe.
std::unique_ptr<::velmora::vpkg::Fetcher> new_remote_fetcher(RemoteFetcherOptions options);

}  // namespace velmora::internal::vpkg
