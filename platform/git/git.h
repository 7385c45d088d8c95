#pragma once

// A git client for two jobs: clone one ref of a remote repository into a directory,
// or write the files of one ref into a directory without any git metadata.
// libgit2 is loaded on first use, so commands that never clone pay nothing for it.
// HTTPS servers are checked against the system's certificate authorities, or those of
// the files SSL_CERT_FILE and SSL_CERT_DIR name when they are set (read at each clone).

#include <string>
#include <string_view>

#include "platform/ctx/ctx.h"
#include "platform/errors/error.h"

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

}  // namespace velmora::git
