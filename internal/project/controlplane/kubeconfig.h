#pragma once
// Pointing the user's kubeconfig at a control plane.
#include <string>
#include <string_view>

#include "platform/errors/error.h"

namespace velmora::project::controlplane {

// The per-user kubeconfig file: HOME/.kube/config (KUBECONFIG does not
// change it). Fails when there is no home directory.
Result<std::string> user_kubeconfig_path();

// Merges the kubeconfig `config` (YAML text) into the file at `path`: each of
// its clusters, users and contexts replaces the entry of the same name or is
// appended; the file's other entries, preferences and extensions stay; its
// current context becomes `config`'s. A missing file starts empty and is made
// 0600 (its directory 0700 when missing); an existing one keeps its mode and is
// replaced whole through a file beside it. A file that cannot be read or is
// no valid kubeconfig fails the merge and is left as it is.
Result<void> write_kubeconfig(const std::string& path, std::string_view config);

}  // namespace velmora::project::controlplane
