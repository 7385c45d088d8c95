#pragma once

// A git client for one job: clone one ref of a remote repository into a directory.
// libgit2 is loaded on first use, so commands that never clone pay nothing for it.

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
// Error texts never hold the password or the URL's user information.
Result<std::string> clone(const Ctx& ctx, const CloneOptions& options);

// `url` without its user information ("https://u:p@host/x" -> "https://host/x").
std::string redact_url(std::string_view url);

}  // namespace velmora::git
