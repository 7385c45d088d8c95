#pragma once

// A git client for two jobs: clone one ref of a remote repository into a directory,
// or write the files of one ref into a directory without any git metadata.
// libgit2 is loaded on first use, so commands that never clone pay nothing for it.
// HTTPS servers are checked against the system's certificate authorities, or those of
// the files SSL_CERT_FILE and SSL_CERT_DIR name when they are set (read at each clone).

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ctx/ctx.h"
#include "platform/errors/error.h"
#include "platform/fs/filesystem.h"

namespace velmora::git {

struct CloneOptions {
  std::string url;       // git://, https://, http:// or a local path
  std::string ref;       // a branch or a tag; empty: the remote's default branch
  std::string dir;       // created by the clone; must not exist or be empty
  int depth = 0;         // 0: full history; shallow clones (> 0) are kUnimplemented
  std::string username;  // HTTPS basic authentication, given only when the server asks
  std::string password;
};

// Every problem with `options`, as one kInvalidArgument error listing them all.
Result<void> validate(const CloneOptions& options);

// Clones options.url into options.dir and checks out options.ref (a branch stays
// attached; a tag leaves HEAD detached at its commit). Returns the checked-out commit
// id (40 hex digits). Fails kInvalidArgument (options), kUnimplemented (depth > 0),
// kNotFound (no such ref or repository), kUnauthenticated, kCancelled,
// kDeadlineExceeded, kUnavailable (libgit2 cannot be loaded or the transfer fails).
// Error texts never hold the password or the URL's user information. Failures after the
// options are checked wrap their reason under "cloning URL[ at REF]".
Result<std::string> clone(const Ctx& ctx, const CloneOptions& options);

// What export_tree() wrote.
struct Exported {
  std::string commit;  // the commit whose tree was written (40 hex digits)
  std::string head;    // the reference HEAD resolves to ("refs/heads/main"), "HEAD" when detached
};

// Clones options.url into a private temporary directory, removed before returning, and
// writes the tree of options.ref (a branch; a tag leaves HEAD detached) into options.dir,
// which must exist; no .git is written. The whole tree is checked before the first file
// is written: an entry named "", ".", ".." or ".git" (in any letter case), or one whose
// name holds a "/" or NUL, or a name twice in one directory, fails kInvalidArgument with
// nothing written. Symbolic links are made as links, never followed; nothing already in
// options.dir is replaced (kAlreadyExists). Files get 0644 or, when executable, 0755,
// directories 0755 (less the umask); submodules become empty directories. A file whose
// write fails is removed; what was written before it stays. options.depth must be 0.
// Fails as clone() does otherwise.
Result<Exported> export_tree(const Ctx& ctx, const CloneOptions& options);

// Git's short form of a reference name: "refs/heads/main" -> "main", "refs/tags/v1" ->
// "v1", "refs/remotes/origin/x" -> "origin/x"; any other name is returned unchanged.
std::string short_ref_name(std::string_view name);

// `url` without its user information ("https://u:p@host/x" -> "https://host/x").
std::string redact_url(std::string_view url);

// Why credentials meant for the repository at `repository` must not be handed
// to the server at `asking` (the URL a server asks for them on, after any
// redirect), or empty when they may: another host or port than the
// repository's, or plain HTTP to a host other than a loopback one ("localhost",
// 127.0.0.0/8, [::1]).
std::string credential_refusal(std::string_view repository, std::string_view asking);

// What one fetch asks of a remote.
struct FetchOptions {
  // git://, https:// or http://. User information in it is never sent as part
  // of the URL: it stands in for `username` and `password` when those are empty.
  std::string url;
  // "+SRC:DST" refspecs. A SRC without "*" that the remote does not advertise
  // fails the fetch with kNotFound before anything is downloaded.
  std::vector<std::string> refspecs;
  // HTTP basic authentication, given through libgit2's credential callback only
  // when the server asks, once (a second request means it refused them), and
  // never where credential_refusal() objects.
  std::string username;
  std::string password;
};

// HEAD of a repository: the reference it names ("refs/heads/main"; "HEAD" when
// detached) and the commit (40 lower-case hex digits).
struct Head {
  std::string name;
  std::string commit;
};

// A bare repository in a private scratch directory, removed with the value, for
// fetching chosen references without tags and reading trees out of them into a
// filesystem: no working tree and no .git metadata is ever written anywhere
// else. Fetches take the whole history of what they ask for (libgit2 1.5 has no
// shallow fetches). One thread at a time.
class Repository {
 public:
  // Fails kUnavailable when libgit2 cannot be loaded, kInternal when the
  // scratch directory cannot be made.
  static Result<std::unique_ptr<Repository>> create();
  ~Repository();
  Repository(const Repository&) = delete;
  Repository& operator=(const Repository&) = delete;

  // Fetches `options.refspecs`, and returns the branch the remote's HEAD points
  // at ("refs/heads/main"), or empty when the remote does not say. Fails as
  // clone() does, under "fetching URL" with the URL's user information left out.
  Result<std::string> fetch(const Ctx& ctx, const FetchOptions& options);
  // The commit that `rev` names (a reference name such as "refs/remotes/origin/x"
  // or "refs/tags/v1", or 40 hex digits): kNotFound when there is none here.
  Result<std::string> resolve_commit(std::string_view rev) const;
  // Points HEAD at the local branch "refs/heads/BRANCH", made or moved to
  // `commit`; with an empty branch, detaches HEAD at `commit`.
  Result<void> set_head(std::string_view branch, std::string_view commit);
  Result<Head> head() const;
  // Writes the regular files of `commit`'s tree into `out` at their paths in
  // the repository (0644, or 0755 when executable; directories 0755), limited
  // to the directory `path` when it is not empty. A `path` that names no
  // directory of the tree writes nothing and is no error; one that climbs out
  // of the repository fails kInvalidArgument. Symbolic links are passed over,
  // never followed; submodules become empty directories. An entry named "",
  // ".", "..", ".git" (any case) or holding "/" or NUL fails kInvalidArgument.
  Result<void> write_tree(const Ctx& ctx, std::string_view commit, std::string_view path,
                          fs::FileSystem& out) const;

 private:
  struct State;
  explicit Repository(std::unique_ptr<State> state);
  std::unique_ptr<State> s_;
};

}  // namespace velmora::git
