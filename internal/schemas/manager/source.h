#pragma once

// Schema sources: where the documents that language bindings are generated
// from come from, with an identity (the key of the schema lock file) and a
// version that changes when the documents do. Five kinds: a filesystem (the
// project's own APIs), a fetched package, a git repository, a URL and the
// Kubernetes API of a version. Every kind hands its documents over as a
// filesystem; nothing is written to disk.
//
// A source value is used by one task at a time. The git, URL and Kubernetes
// sources fetch at most once per value and keep the result; a failed fetch
// keeps nothing, so a later call tries again.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "apis/dev/v1alpha1/project.h"
#include "internal/git/git.h"
#include "platform/ctx/ctx.h"
#include "platform/errors/error.h"
#include "platform/fs/filesystem.h"
#include "platform/http/http.h"

namespace velmora::internal::schemas::manager {

// What a source's documents are.
using SourceType = std::string;
inline constexpr std::string_view kSourceTypeCRD = "crd";          // CRD YAML files
inline constexpr std::string_view kSourceTypeOpenAPI = "openapi";  // OpenAPI v3 JSON documents

class Source {
 public:
  virtual ~Source() = default;
  // The source's identity, the key of the lock file.
  virtual std::string id() const = 0;
  // The documents; the filesystem stays valid while the caller holds it.
  virtual Result<std::shared_ptr<const fs::FileSystem>> resources(const Ctx& ctx) = 0;
  virtual SourceType type() const = 0;
  // A text that changes when the documents change.
  virtual Result<std::string> version(const Ctx& ctx) = 0;
};

// The largest document the URL and Kubernetes sources accept (100 MiB).
inline constexpr std::int64_t kMaxDownloadBytes = 104857600;
// Bounds each request of the URL and Kubernetes sources.
inline constexpr std::chrono::seconds kDownloadTimeout{60};
// Where the Kubernetes source reads the documents of a version by tag and path.
inline constexpr std::string_view kDefaultKubernetesRawBase = "https://raw.githubusercontent.com";

// The SHA-256, in lower-case hex, of the contents of every file of `fs` whose
// extension counts for `type` (".yaml" and ".yml" for "crd", ".json" for
// "openapi", all three otherwise; compared without case), fed in walk order
// (by bytes). Names do not count, so a renamed file keeps the hash. A failure
// of the walk or a read is returned as it is.
Result<std::string> calculate_filesystem_hash(const fs::FileSystem& fs, std::string_view type);

// The reference a git dependency's `ref` is cloned as: empty gives
// "refs/heads/main"; 40 hex digits (a commit) and a full "refs/..." name stay;
// a semantic version ("v1.2.3", "1.2") becomes "refs/tags/" + ref; any other
// name "refs/heads/" + ref.
std::string normalize_ref(std::string_view ref);

// ID "fs://" + id, type "crd", version the hash of `fs` at each call; the
// documents are `fs` itself, or none while `fs` has no root directory.
std::unique_ptr<Source> new_fs_source(std::string id, std::shared_ptr<const fs::FileSystem> fs);

// ID "vpkg://" + id, type "crd", the version given; the documents are `crds`.
std::unique_ptr<Source> new_vpkg_source(std::string id, std::string version,
                                        std::shared_ptr<const fs::FileSystem> crds);

// A git repository at one reference, limited to the dependency's path.
// ID "git://" + the repository (without user information) and "/" + path when
// there is one; the version is the cloned commit (cloning first). The clone
// is tried three times, each in a fresh scratch repository: a clone error or a
// path that holds no files fails an attempt ("clone attempt %d failed",
// "verification failed after attempt %d" around "cannot read cloned path %s"
// or "no files found in cloned path %s"), and three give "failed to clone
// repository %s after 3 attempts" around the last. The files keep their paths
// in the repository ("failed to copy files from git repository").
std::unique_ptr<Source> new_git_source(apis::dev::v1alpha1::GitDependency dependency,
                                       std::shared_ptr<const git::Cloner> cloner,
                                       std::shared_ptr<const git::AuthProvider> auth,
                                       SourceType type);

// One document downloaded from a URL (http or https only). ID "http://" + the
// URL as written; the version is the hash of the download for `type`. The
// request follows at most 10 redirects, to http and https URLs only, and
// must answer 200 ("unexpected status code: %d"). A body over
// kMaxDownloadBytes fails, declared ("content too large: %d bytes (max: %d)")
// or not ("content too large: more than %d bytes"), rather than being cut.
// The file is named after the last element of the URL's path; without one,
// "crd.yaml" when the URL mentions "yaml" or "yml", else "openapi.json" for
// type "openapi" and "crd" otherwise. Requests go through `transport` (the
// run's).
std::unique_ptr<Source> new_http_source(apis::dev::v1alpha1::HTTPDependency dependency,
                                        SourceType type,
                                        std::shared_ptr<http::Transport> transport);

// The OpenAPI documents of one Kubernetes version, read from `raw_base`
// (kDefaultKubernetesRawBase unless a test points it elsewhere): the core
// document must arrive ("failed to download Kubernetes OpenAPI spec: HTTP %d"),
// seven group documents are taken when they do. ID "k8s://" + the version as
// written, type "openapi", version the version as written. A version that is
// not digits and dots after one optional "v" is refused before any request.
// Requests go through `transport` (the run's).
std::unique_ptr<Source> new_k8s_source(
    apis::dev::v1alpha1::K8sDependency dependency, std::shared_ptr<http::Transport> transport,
    std::string raw_base = std::string(kDefaultKubernetesRawBase));

}  // namespace velmora::internal::schemas::manager
