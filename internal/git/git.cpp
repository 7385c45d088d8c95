/*
 * Clones one reference by turning its name into a Plan and running that against the storage:
 * fetch, resolve the target to a commit, write the tree, set HEAD, read HEAD back. Each step needs
 * the result of those before it, and the first failure returns at once with the words of its step.
 * Nothing is rolled back, so storage and worktree may be partly filled after an error.
 */
#include "internal/git/git.h"

#include <utility>
#include <vector>

#include "platform/gofmt/quote.h"
#include "platform/text/text.h"

namespace velmora::internal::git {
namespace {

namespace pg = ::velmora::git;

// What a clone of one reference fetches, which commit it then checks out, and
// the local branch HEAD ends on (none: detached).
struct Plan {
  // The leading "+" that plan_for gives each refspec lets a fetch replace a local reference even
  // when the move is no fast-forward.
  std::vector<std::string> refspecs;
  std::string target;
  std::string branch;
  bool commit = false;
};

// The cases are tried in order, the hash test first and on the name without "refs/heads/", so a
// branch whose name is 40 hex digits is taken for a commit. "release-1.11" and
// "refs/heads/release-1.11" give the same plan: fetch into "refs/remotes/origin/release-1.11",
// check that out, and end on the local branch "release-1.11".
Plan plan_for(const std::string& ref_name) {
  const std::string branch = extract_branch_name(ref_name);
  if (check_sha1_hash(branch)) {
    // A commit that is no branch tip is found once every branch head is here.
    return {{"+refs/heads/*:refs/remotes/origin/*"}, text::ascii_lower(branch), "", true};
  }
  if (ref_name.empty()) return {{"+HEAD:refs/remotes/origin/HEAD"}, "refs/remotes/origin/HEAD"};
  if (ref_name.starts_with("refs/tags/")) return {{"+" + ref_name + ":" + ref_name}, ref_name};
  if (ref_name.starts_with("refs/heads/") || !ref_name.starts_with("refs/")) {
    const std::string remote = "refs/remotes/origin/" + branch;
    return {{"+refs/heads/" + branch + ":" + remote}, remote, branch};
  }
  // Another full reference (a pull request's head, a note) is checked out as
  // itself, detached.
  return {{"+" + ref_name + ":" + ref_name}, ref_name};
}

}  // namespace

Result<std::optional<BasicAuth>> HTTPSAuthProvider::get_auth_method() const {
  if (username.empty() && password.empty()) return std::optional<BasicAuth>();
  return std::optional<BasicAuth>(BasicAuth{.username = username, .password = password});
}

std::string extract_branch_name(std::string_view ref_name) {
  if (ref_name.starts_with("refs/heads/")) ref_name.remove_prefix(11);
  return std::string(ref_name);
}

bool check_sha1_hash(std::string_view s) {
  if (s.size() != 40) return false;
  for (char c : s) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

Result<Reference> DefaultCloner::clone_repository(const Ctx& ctx, pg::Repository& storage,
                                                  fs::FileSystem& worktree,
                                                  const AuthProvider& auth,
                                                  const CloneOptions& options) const {
  auto method = auth.get_auth_method();
  if (!method) return wrap(std::move(method).error(), "failed to get authentication method");
  // Error messages carry this redacted form, while the fetch gets the URL as it was given.
  const std::string shown = gofmt::quote(pg::redact_url(options.repo));
  const std::string cloning = "failed to clone repository from " + shown;

  Plan plan = plan_for(options.ref_name);
  pg::FetchOptions fetch{.url = options.repo, .refspecs = plan.refspecs};
  if (*method) {
    fetch.username = (*method)->username;
    fetch.password = (*method)->password;
  }
  auto head_target = storage.fetch(ctx, fetch);
  if (!head_target) return wrap(std::move(head_target).error(), cloning);
  // With an empty name the branch is known only after the fetch: a remote HEAD at
  // "refs/heads/main" sets "main" here. If the answer is no branch, plan.branch stays empty and
  // HEAD is detached.
  if (options.ref_name.empty() && head_target->starts_with("refs/heads/")) {
    plan.branch = extract_branch_name(*head_target);
  }

  // The checkout: a commit and a path-limited reference have their own words.
  std::string checking_out = cloning;
  if (plan.commit) {
    checking_out = options.path.empty() ? "failed to checkout commit " + plan.target
                                        : "failed to sparse checkout commit " + plan.target +
                                              " with path " + gofmt::quote(options.path);
  } else if (!options.path.empty()) {
    checking_out = "failed to sparse checkout path " + gofmt::quote(options.path);
  }
  auto commit = storage.resolve_commit(plan.target);
  if (!commit) return wrap(std::move(commit).error(), checking_out);
  if (auto ok = storage.write_tree(ctx, *commit, options.path, worktree); !ok) {
    return wrap(std::move(ok).error(), checking_out);
  }
  if (auto ok = storage.set_head(plan.branch, *commit); !ok) {
    return wrap(std::move(ok).error(), checking_out);
  }
  auto head = storage.head();
  if (!head) return wrap(std::move(head).error(), "failed to get repository's HEAD from " + shown);
  return Reference{.name = head->name, .hash = head->commit};
}

}  // namespace velmora::internal::git
