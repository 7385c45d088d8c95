#pragma once

// The git cloner of the schema sources: one reference of a remote repository
// (a branch, a tag or a commit), optionally limited to one directory, fetched
// into a scratch repository and checked out into a filesystem. Credentials
// come from an AuthProvider and reach the server only through libgit2's
// credential callback, never inside a URL.

#include <optional>
#include <string>
#include <string_view>

#include "platform/ctx/ctx.h"
#include "platform/errors/error.h"
#include "platform/fs/filesystem.h"
#include "platform/git/git.h"

namespace velmora::internal::git {

// HTTP basic authentication.
struct BasicAuth {
  std::string username;
  std::string password;
};

class AuthProvider {
 public:
  virtual ~AuthProvider() = default;
  // The credentials to offer, or nullopt for anonymous access.
  virtual Result<std::optional<BasicAuth>> get_auth_method() const = 0;
};

// Basic authentication with fixed values; anonymous when both are empty.
struct HTTPSAuthProvider final : AuthProvider {
  std::string username;
  std::string password;
  HTTPSAuthProvider() = default;
  HTTPSAuthProvider(std::string user, std::string pass)
      : username(std::move(user)), password(std::move(pass)) {}
  Result<std::optional<BasicAuth>> get_auth_method() const override;
};

struct CloneOptions {
  std::string repo;  // the repository URL
  // "refs/heads/X", "refs/tags/X", another full reference name, a commit (40
  // hex digits), a bare branch name, or empty for the remote's default branch.
  std::string ref_name;
  // A directory of the repository to check out alone; empty: the whole tree.
  std::string path;
};

// HEAD after a clone: the reference it names and its commit.
struct Reference {
  std::string name;  // "refs/heads/main", or "HEAD" when detached
  std::string hash;  // 40 lower-case hex digits
};

class Cloner {
 public:
  virtual ~Cloner() = default;
  // Fetches options.repo into `storage` and writes the checked-out files into
  // `worktree` at their paths in the repository. Returns HEAD.
  virtual Result<Reference> clone_repository(const Ctx& ctx, ::velmora::git::Repository& storage,
                                             fs::FileSystem& worktree, const AuthProvider& auth,
                                             const CloneOptions& options) const = 0;
};

// The cloner over libgit2. A branch is fetched alone and checked out on a
// local branch of that name; a tag alone, checked out detached; a commit
// after every branch head was fetched, detached; another full reference
// alone, detached; an empty reference means the remote's default branch.
// Tags are never fetched beyond the one asked for, and the history is whole
// (libgit2 1.5 fetches no shallow history). Failures, each around the cause:
// "failed to get authentication method", "failed to clone repository from
// %q", "failed to checkout commit %s", "failed to sparse checkout commit %s
// with path %q", "failed to sparse checkout path %q", "failed to get
// repository's HEAD from %q"; repository URLs appear without user information.
// Stateless: safe to use from several threads with separate storages.
class DefaultCloner final : public Cloner {
 public:
  Result<Reference> clone_repository(const Ctx& ctx, ::velmora::git::Repository& storage,
                                     fs::FileSystem& worktree, const AuthProvider& auth,
                                     const CloneOptions& options) const override;
};

// `ref_name` without a leading "refs/heads/".
std::string extract_branch_name(std::string_view ref_name);
// Whether `s` is exactly 40 hexadecimal digits, in either case.
bool check_sha1_hash(std::string_view s);

}  // namespace velmora::internal::git
