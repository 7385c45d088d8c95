/*
 * Turns five kinds of schema origin into what the manager needs: an ID, a document type, a version
 * to compare with the lock and a filesystem of documents. The origins are a given filesystem, a
 * set of documents with a stated version, a git repository, a URL and the Kubernetes OpenAPI
 * documents. The last three fetch on the first resources() call and keep the tree in fetched_, so
 * later calls return the same documents; a failed fetch keeps nothing, and the next call tries
 * again. No lock guards that state, so a source object serves one caller at a time. Both
 * HTTP-based sources share download(), which bounds time, size and redirects.
 */
#include "internal/schemas/manager/source.h"

#include <array>
#include <utility>

#include "internal/filesystem/filesystem.h"
#include "platform/git/git.h"
#include "platform/gofmt/quote.h"
#include "platform/oci/digest.h"
#include "platform/semver/semver.h"
#include "platform/text/text.h"
#include "platform/url/url.h"

namespace velmora::internal::schemas::manager {
namespace {

namespace v1alpha1 = apis::dev::v1alpha1;

// Decides which files enter a source's version: YAML for CRDs, JSON for OpenAPI, either for
// another type. A file that does not count can change without changing the version.
bool counts_for(std::string_view type, std::string_view path) {
  const auto slash = path.rfind('/');
  // The extension is sought in the last path element alone; otherwise a dot in a directory name,
  // as in a.yaml/README, would be taken for the file's.
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  // Lower-cased with its dot, so CRD.YAML counts like crd.yaml.
  const std::string ext = text::ascii_lower(name.substr(dot));
  const bool yaml = ext == ".yaml" || ext == ".yml";
  const bool json = ext == ".json";
  if (type == kSourceTypeCRD) return yaml;
  if (type == kSourceTypeOpenAPI) return json;
  return yaml || json;
}

// A source can be built without a transport; the lack is reported when a fetch needs it. Callers
// check this before download(), which takes the transport by reference.
Result<void> need_transport(const std::shared_ptr<http::Transport>& transport) {
  if (!transport) return fail(Code::kFailedPrecondition, "no transport given");
  return {};
}

// The statuses download() follows. Another 3xx, such as 304, is handed back as a plain status.
bool is_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// A GET of `target` that follows redirects (at most 10, to http and https
// only) and reads at most kMaxDownloadBytes of the final answer's body. A
// status other than 200 comes back with an empty body.
struct Download {
  // Callers must look at this before using body: a non-200 answer is a successful Download, and
  // the caller words its own error.
  int status = 0;
  std::string body;
};

constexpr int kMaxRedirects = 10;

Result<Download> download(const Ctx& ctx, http::Transport& transport, std::string target) {
  // Made once, outside the loop, so the whole chain of redirects shares one time limit instead of
  // starting a new one at each hop.
  const Ctx bounded = ctx.with_timeout(kDownloadTimeout);
  // The request's state is declared inside the loop, so nothing of a redirect's answer carries
  // over into the next request.
  for (int redirects = 0;; ++redirects) {
    std::string body;
    // A declared length over the limit, as the server wrote it.
    std::optional<std::string> declared;
    bool over = false;
    http::Request request{.url = target};
    request.on_head = [&](int status, const http::Headers& headers) {
      // The body of a redirect or an error answer is not wanted, and its declared length is not
      // judged.
      if (status != 200) return false;
      std::string_view length = http::find_header(headers, "Content-Length");
      while (!length.empty() && length.front() == '0' && length.size() > 1) length.remove_prefix(1);
      // A missing or non-numeric length is ignored here; on_body still enforces the limit while
      // the body arrives.
      const bool digits = !length.empty() && length.find_first_not_of("0123456789") ==
                                                  std::string_view::npos;
      // No more digits than the limit has, and no greater: the text is compared, so
      // that no length is too long to read.
      const std::string max = std::to_string(kMaxDownloadBytes);
      // For digit strings without leading zeros a longer one is the greater number, and at equal
      // length text order is number order. Were the limit 500, "1000" would fail by its length,
      // "501" by comparison, and "99" would pass.
      if (digits && (length.size() > max.size() || (length.size() == max.size() && length > max))) {
        declared = std::string(length);
        return false;
      }
      return true;
    };
    request.on_body = [&](std::string_view piece) {
      // Tested before appending, so body never grows past the limit; a body of exactly
      // kMaxDownloadBytes is accepted.
      if (static_cast<std::int64_t>(body.size() + piece.size()) > kMaxDownloadBytes) {
        over = true;
        return false;
      }
      body.append(piece);
      return true;
    };
    auto response = transport.round_trip(bounded, request);
    if (!response) return std::unexpected(std::move(response).error());
    // The status is judged before declared and over, which can be set only for a 200 answer.
    if (is_redirect(response->status)) {
      const std::string_view location = response->header("Location");
      // With nowhere to go the redirect status itself is returned, and the caller reports it as an
      // unexpected status.
      if (location.empty()) return Download{.status = response->status};
      // The count starts at 0, so ten redirects are followed and the eleventh fails: at most 11
      // requests.
      if (redirects == kMaxRedirects) {
        return fail(Code::kFailedPrecondition, "stopped after 10 redirects");
      }
      auto base = url::parse(target);
      auto ref = url::parse(location);
      if (!base || !ref) {
        return fail(Code::kInvalidArgument,
                    "invalid redirect location " + gofmt::quote(location));
      }
      // Resolved against the URL just requested, not the first one, so a relative location works
      // at any hop.
      url::Url next = base->resolve_reference(*ref);
      // Checked after resolving, because a relative location has no scheme of its own and takes
      // the one of its base.
      if (next.scheme != "http" && next.scheme != "https") {
        return fail(Code::kInvalidArgument,
                    "refusing redirect to unsupported URL scheme: " + next.scheme);
      }
      target = next.to_string();
      continue;
    }
    if (response->status != 200) return Download{.status = response->status};
    if (declared) {
      return fail(Code::kFailedPrecondition, "content too large: " + *declared +
                                                 " bytes (max: " +
                                                 std::to_string(kMaxDownloadBytes) + ")");
    }
    if (over) {
      return fail(Code::kFailedPrecondition,
                  "content too large: more than " + std::to_string(kMaxDownloadBytes) + " bytes");
    }
    return Download{.status = 200, .body = std::move(body)};
  }
}

// Documents from a filesystem handed in by the caller. Nothing is cached: each call looks at the
// filesystem as it is then, so an edit between two version() calls gives a new version.
class FSSource final : public Source {
 public:
  FSSource(std::string id, std::shared_ptr<const fs::FileSystem> fs)
      : id_(std::move(id)), fs_(std::move(fs)) {}
  std::string id() const override { return "fs://" + id_; }
  Result<std::shared_ptr<const fs::FileSystem>> resources(const Ctx&) override {
    return contents();
  }
  SourceType type() const override { return std::string(kSourceTypeCRD); }
  Result<std::string> version(const Ctx&) override {
    auto files = contents();
    if (!files) return std::unexpected(std::move(files).error());
    return calculate_filesystem_hash(**files, kSourceTypeCRD);
  }

 private:
  // A directory that is not there holds no documents.
  Result<std::shared_ptr<const fs::FileSystem>> contents() const {
    auto root = fs_->stat(".");
    if (root) return fs_;
    // Not-found alone means no documents. Another error is passed on, so that an unreadable
    // directory is not recorded as an empty one.
    if (root.error().code() != Code::kNotFound) return std::unexpected(std::move(root).error());
    return std::shared_ptr<const fs::FileSystem>(fs::new_memory_filesystem());
  }

  std::string id_;
  std::shared_ptr<const fs::FileSystem> fs_;
};

// Documents whose version is stated by the caller. They are not hashed, so changed documents under
// the same version look unchanged to a comparison of versions.
class VpkgSource final : public Source {
 public:
  VpkgSource(std::string id, std::string version, std::shared_ptr<const fs::FileSystem> crds)
      : id_(std::move(id)), version_(std::move(version)), crds_(std::move(crds)) {}
  std::string id() const override { return "vpkg://" + id_; }
  Result<std::shared_ptr<const fs::FileSystem>> resources(const Ctx&) override { return crds_; }
  SourceType type() const override { return std::string(kSourceTypeCRD); }
  Result<std::string> version(const Ctx&) override { return version_; }

 private:
  std::string id_;
  std::string version_;
  std::shared_ptr<const fs::FileSystem> crds_;
};

// Documents from a git repository, versioned by the commit that was checked out. fetched_ and sha_
// are set together after a successful clone, so they describe the same commit.
class GitSource final : public Source {
 public:
  GitSource(v1alpha1::GitDependency dependency, std::shared_ptr<const git::Cloner> cloner,
            std::shared_ptr<const git::AuthProvider> auth, SourceType type)
      : dep_(std::move(dependency)),
        cloner_(std::move(cloner)),
        auth_(std::move(auth)),
        type_(std::move(type)) {}

  // The ID becomes a key in the lock file, so the repository URL goes through redact_url first.
  // The ref is left out: moving a dependency to another ref updates its entry instead of adding
  // one.
  std::string id() const override {
    std::string id = "git://" + ::velmora::git::redact_url(dep_.repository);
    if (!dep_.path.empty()) id += "/" + dep_.path;
    return id;
  }
  SourceType type() const override { return type_; }
  Result<std::string> version(const Ctx& ctx) override {
    // The commit is not known before cloning, so asking for the version first does the whole
    // fetch; resources() then answers from fetched_.
    if (sha_.empty()) {
      if (auto got = resources(ctx); !got) return std::unexpected(std::move(got).error());
    }
    return sha_;
  }

  Result<std::shared_ptr<const fs::FileSystem>> resources(const Ctx& ctx) override {
    if (fetched_) return fetched_;
    const git::CloneOptions options{
        .repo = dep_.repository, .ref_name = normalize_ref(dep_.ref), .path = dep_.path};
    // An empty path means the whole repository, so the check below lists the root.
    const std::string listed = dep_.path.empty() ? "." : dep_.path;
    constexpr int kAttempts = 3;
    std::optional<Error> last;
    std::unique_ptr<fs::FileSystem> worktree;
    std::string sha;
    for (int attempt = 1; attempt <= kAttempts; ++attempt) {
      // Storage and tree are new in each attempt, so files left by a failed clone cannot pass the
      // check of the next one.
      auto storage = ::velmora::git::Repository::create();
      if (!storage) {
        last = Error::wrap(std::move(storage).error(),
                           "clone attempt " + std::to_string(attempt) + " failed");
        continue;
      }
      auto tree = fs::new_memory_filesystem();
      auto head = cloner_->clone_repository(ctx, **storage, *tree, *auth_, options);
      if (!head) {
        last = Error::wrap(std::move(head).error(),
                           "clone attempt " + std::to_string(attempt) + " failed");
        continue;
      }
      sha = text::ascii_lower(head->hash);
      // A clone can succeed and still bring nothing under the wanted path. A missing path and an
      // empty one get the same error, and both count as a failed attempt.
      auto entries = tree->read_dir(listed);
      std::optional<Error> bad;
      if (!entries && entries.error().code() != Code::kNotFound) {
        bad = Error::wrap(std::move(entries).error(), "cannot read cloned path " + dep_.path);
      } else if (!entries || entries->empty()) {
        bad = Error(Code::kNotFound, "no files found in cloned path " + dep_.path);
      }
      if (bad) {
        last = Error::wrap(std::move(*bad),
                           "verification failed after attempt " + std::to_string(attempt));
        continue;
      }
      worktree = std::move(tree);
      break;
    }
    if (!worktree) {
      // Each continue above sets last first, so it holds an error whenever no worktree was kept.
      // Earlier attempts' errors are overwritten; the final one is reported.
      return wrap(std::move(*last), "failed to clone repository " +
                                        ::velmora::git::redact_url(dep_.repository) + " after " +
                                        std::to_string(kAttempts) + " attempts");
    }
    std::shared_ptr<fs::FileSystem> copy = fs::new_memory_filesystem();
    if (auto ok = filesystem::copy_files_between_fs(*worktree, *copy); !ok) {
      return wrap(std::move(ok).error(), "failed to copy files from git repository");
    }
    // Stored after the copy succeeded: a failure above leaves both members empty, and the next
    // call clones again.
    sha_ = std::move(sha);
    fetched_ = std::move(copy);
    return fetched_;
  }

 private:
  v1alpha1::GitDependency dep_;
  std::shared_ptr<const git::Cloner> cloner_;
  std::shared_ptr<const git::AuthProvider> auth_;
  SourceType type_;
  std::shared_ptr<const fs::FileSystem> fetched_;
  std::string sha_;
};

// The name a downloaded document is stored under.
std::string file_name_for(const std::string& raw, const url::Url& u, std::string_view type) {
  // Works on the path alone, so a query does not get into the name: /crds/widgets.yaml/ with any
  // query gives widgets.yaml, trailing slash dropped.
  std::string_view path = u.path;
  while (path.ends_with('/')) path.remove_suffix(1);
  if (!path.empty()) {
    const auto slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
  }
  // Without a path the whole URL is searched, host and query included, so a query such as
  // format=yaml is enough to choose the YAML name.
  if (raw.find("yaml") != std::string::npos || raw.find("yml") != std::string::npos) {
    return "crd.yaml";
  }
  return type == kSourceTypeOpenAPI ? "openapi.json" : "crd";
}

// A single document behind a URL, versioned by the hash of its content, so a changed document at
// the same address gets a new version.
class HTTPSource final : public Source {
 public:
  HTTPSource(v1alpha1::HTTPDependency dependency, SourceType type,
             std::shared_ptr<http::Transport> transport)
      : dep_(std::move(dependency)), type_(std::move(type)), transport_(std::move(transport)) {}

  std::string id() const override { return "http://" + dep_.url; }
  SourceType type() const override { return type_; }
  Result<std::string> version(const Ctx& ctx) override {
    // Downloads unless already done. The body is kept, so the documents generated from later are
    // the ones hashed here.
    auto fs = resources(ctx);
    if (!fs) return std::unexpected(std::move(fs).error());
    return calculate_filesystem_hash(**fs, type_);
  }

  Result<std::shared_ptr<const fs::FileSystem>> resources(const Ctx& ctx) override {
    if (fetched_) return fetched_;
    auto u = url::parse(dep_.url);
    if (!u) return wrap(std::move(u).error(), "invalid URL");
    if (u->scheme != "http" && u->scheme != "https") {
      return fail(Code::kInvalidArgument, "unsupported URL scheme: " + u->scheme);
    }
    if (auto ok = need_transport(transport_); !ok)
      return wrap(std::move(ok).error(), "failed to create request");
    auto got = download(ctx, *transport_, dep_.url);
    if (!got) return wrap(std::move(got).error(), "failed to fetch URL");
    if (got->status != 200) {
      return fail(Code::kFailedPrecondition,
                  "unexpected status code: " + std::to_string(got->status));
    }
    std::shared_ptr<fs::FileSystem> out = fs::new_memory_filesystem();
    // Named after the URL as configured, not after a redirect's target, so the extension that
    // counts_for() reads does not depend on where the server sends the request.
    if (auto ok = out->write_file(file_name_for(dep_.url, *u, type_), got->body, 0644); !ok) {
      return wrap(std::move(ok).error(), "failed to write content to filesystem");
    }
    fetched_ = std::move(out);
    return fetched_;
  }

 private:
  v1alpha1::HTTPDependency dep_;
  SourceType type_;
  std::shared_ptr<http::Transport> transport_;
  std::shared_ptr<const fs::FileSystem> fetched_;
};

// Stems of the API group files, completed with _openapi.json. These are optional; the core
// document is not listed because its absence is an error.
constexpr std::array<std::string_view, 7> kGroupDocuments = {
    "apis__apps__v1",
    "apis__autoscaling__v1",
    "apis__batch__v1",
    "apis__networking.k8s.io__v1",
    "apis__policy__v1",
    "apis__rbac.authorization.k8s.io__v1",
    "apis__storage.k8s.io__v1",
};

// Digits and dots, beginning and ending with a digit, without empty parts.
bool plain_version(std::string_view v) {
  // Rules out an empty string, ".1" and "1."; the loop rejects "1..2" and any other character.
  // What passes cannot add a slash or a query to the URL built from it.
  if (v.empty() || v.front() == '.' || v.back() == '.') return false;
  char prev = 0;
  for (char c : v) {
    if (c == '.' && prev == '.') return false;
    if (c != '.' && (c < '0' || c > '9')) return false;
    prev = c;
  }
  return true;
}

// The Kubernetes OpenAPI documents of one release. The version is the configured one, known
// without a download, so it can be compared with the lock before anything is fetched.
class K8sSource final : public Source {
 public:
  K8sSource(v1alpha1::K8sDependency dependency, std::string raw_base,
            std::shared_ptr<http::Transport> transport)
      : dep_(std::move(dependency)), base_(std::move(raw_base)), transport_(std::move(transport)) {
    while (base_.ends_with('/')) base_.pop_back();
  }

  // Kept as written, so v1.33.0 and 1.33.0 are separate lock entries although both lead to the
  // same URL.
  std::string id() const override { return "k8s://" + dep_.version; }
  SourceType type() const override { return std::string(kSourceTypeOpenAPI); }
  Result<std::string> version(const Ctx&) override { return dep_.version; }

  Result<std::shared_ptr<const fs::FileSystem>> resources(const Ctx& ctx) override {
    if (fetched_) return fetched_;
    std::string_view version = dep_.version;
    // The optional v is removed here and put back in the URL, so both spellings request the
    // directory v1.33.0.
    if (version.starts_with('v')) version.remove_prefix(1);
    if (!plain_version(version)) {
      return fail(Code::kInvalidArgument,
                  "invalid Kubernetes version " + gofmt::quote(dep_.version) +
                      ": want digits and dots with an optional leading v, such as v1.33.0");
    }
    const std::string dir =
        base_ + "/kubernetes/kubernetes/v" + std::string(version) + "/api/openapi-spec/v3/";
    if (auto ok = need_transport(transport_); !ok)
      return wrap(std::move(ok).error(), "failed to create request");

    const std::string core = "api__v1_openapi.json";
    // The core document comes first and must arrive: its failure ends the call before any group is
    // requested.
    auto got = download(ctx, *transport_, dir + core);
    if (!got) return wrap(std::move(got).error(), "failed to fetch Kubernetes OpenAPI spec");
    if (got->status != 200) {
      return fail(Code::kFailedPrecondition, "failed to download Kubernetes OpenAPI spec: HTTP " +
                                                 std::to_string(got->status));
    }
    std::shared_ptr<fs::FileSystem> out = fs::new_memory_filesystem();
    if (auto ok = out->write_file(core, got->body, 0644); !ok) {
      return wrap(std::move(ok).error(), "failed to write OpenAPI spec");
    }
    for (std::string_view group : kGroupDocuments) {
      const std::string name = std::string(group) + "_openapi.json";
      auto doc = download(ctx, *transport_, dir + name);
      // A group that cannot be fetched is left out without an error, and the result is cached
      // without it. Each download has its own time limit.
      if (!doc || doc->status != 200) continue;
      (void)out->write_file(name, doc->body, 0644);
    }
    fetched_ = std::move(out);
    return fetched_;
  }

 private:
  v1alpha1::K8sDependency dep_;
  std::string base_;
  std::shared_ptr<http::Transport> transport_;
  std::shared_ptr<const fs::FileSystem> fetched_;
};

}  // namespace

// One SHA-256 over the contents of the counted files, joined in walk order, as hex. Any read error
// fails the whole hash, so a partial digest is never returned. With no counted file the result is
// still a digest, not an empty version.
Result<std::string> calculate_filesystem_hash(const fs::FileSystem& fs, std::string_view type) {
  oci::Sha256 hash;
  auto walked = filesystem::walk(
      fs, ".",
      [&](const std::string& path, const fs::FileInfo* info, const Error* err) -> Result<void> {
        if (err) return std::unexpected(*err);
        if (info->is_dir || !counts_for(type, path)) return {};
        auto data = fs.read_file(path);
        if (!data) return std::unexpected(std::move(data).error());
        hash.update(*data);
        return {};
      });
  if (!walked) return std::unexpected(std::move(walked).error());
  return hash.finish().hex;
}

// Expands a short ref to a full name. The order matters: a commit hash and a full refs/ name pass
// unchanged before the rest is sorted into tags and branches. So 1.2.0 gives refs/tags/1.2.0,
// develop gives refs/heads/develop, and an empty ref means main.
std::string normalize_ref(std::string_view ref) {
  if (ref.empty()) return "refs/heads/main";
  if (git::check_sha1_hash(ref)) return std::string(ref);
  // The length test asks for something after the prefix.
  if (ref.size() > 5 && ref.starts_with("refs/")) return std::string(ref);
  if (semver::Version::parse(ref)) return "refs/tags/" + std::string(ref);
  return "refs/heads/" + std::string(ref);
}

// The filesystem is shared, not copied, so later changes to it show in the source.
std::unique_ptr<Source> new_fs_source(std::string id, std::shared_ptr<const fs::FileSystem> fs) {
  return std::make_unique<FSSource>(std::move(id), std::move(fs));
}

std::unique_ptr<Source> new_vpkg_source(std::string id, std::string version,
                                        std::shared_ptr<const fs::FileSystem> crds) {
  return std::make_unique<VpkgSource>(std::move(id), std::move(version), std::move(crds));
}

// Contacts nothing: the clone happens on the first resources() or version() call, through the
// cloner and auth provider kept here.
std::unique_ptr<Source> new_git_source(v1alpha1::GitDependency dependency,
                                       std::shared_ptr<const git::Cloner> cloner,
                                       std::shared_ptr<const git::AuthProvider> auth,
                                       SourceType type) {
  return std::make_unique<GitSource>(std::move(dependency), std::move(cloner), std::move(auth),
                                     std::move(type));
}

// The URL is not checked here; a malformed one or one with another scheme is reported by the first
// resources() or version() call.
std::unique_ptr<Source> new_http_source(v1alpha1::HTTPDependency dependency, SourceType type,
                                        std::shared_ptr<http::Transport> transport) {
  return std::make_unique<HTTPSource>(std::move(dependency), std::move(type),
                                      std::move(transport));
}

// The constructor takes the base before the transport, the reverse of this signature. It also
// drops trailing slashes from the base, since the path appended later begins with one.
std::unique_ptr<Source> new_k8s_source(v1alpha1::K8sDependency dependency,
                                       std::shared_ptr<http::Transport> transport,
                                       std::string raw_base) {
  return std::make_unique<K8sSource>(std::move(dependency), std::move(raw_base),
                                     std::move(transport));
}

}  // namespace velmora::internal::schemas::manager
