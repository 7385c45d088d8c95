#include "platform/git/git.h"

#include <dlfcn.h>

#include <filesystem>
#include <mutex>
#include <vector>

// Only the declarations, types and initialiser macros are used: every function is
// reached through the table loaded below, so the binary has no link-time tie to libgit2.
#include <git2.h>

namespace velmora::git {
namespace {

struct Api {
  decltype(&::git_libgit2_init) libgit2_init;
  decltype(&::git_clone) clone;
  decltype(&::git_repository_free) repository_free;
  decltype(&::git_error_last) error_last;
  decltype(&::git_credential_userpass_plaintext_new) credential_userpass_plaintext_new;
  decltype(&::git_revparse_single) revparse_single;
  decltype(&::git_object_free) object_free;
  decltype(&::git_object_id) object_id;
  decltype(&::git_oid_tostr) oid_tostr;
  decltype(&::git_checkout_tree) checkout_tree;
  decltype(&::git_repository_set_head) repository_set_head;
  decltype(&::git_repository_set_head_detached) repository_set_head_detached;
  decltype(&::git_branch_create) branch_create;
  decltype(&::git_reference_free) reference_free;
};

template <class F>
bool bind(void* lib, const char* name, F& out) {
  out = reinterpret_cast<F>(::dlsym(lib, name));
  return out != nullptr;
}

// Loads libgit2 once per process; the library stays loaded until exit.
Result<const Api*> load_api() {
  static Api api;
  static std::string failure;
  static std::once_flag once;
  std::call_once(once, [] {
    void* lib = ::dlopen("libgit2.so.1.5", RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
      const char* why = ::dlerror();
      failure = std::string("loading libgit2: ") + (why ? why : "unknown error");
      return;
    }
    bool ok =
        bind(lib, "git_libgit2_init", api.libgit2_init) && bind(lib, "git_clone", api.clone) &&
        bind(lib, "git_repository_free", api.repository_free) &&
        bind(lib, "git_error_last", api.error_last) &&
        bind(lib, "git_credential_userpass_plaintext_new", api.credential_userpass_plaintext_new) &&
        bind(lib, "git_revparse_single", api.revparse_single) &&
        bind(lib, "git_object_free", api.object_free) &&
        bind(lib, "git_object_id", api.object_id) && bind(lib, "git_oid_tostr", api.oid_tostr) &&
        bind(lib, "git_checkout_tree", api.checkout_tree) &&
        bind(lib, "git_repository_set_head", api.repository_set_head) &&
        bind(lib, "git_repository_set_head_detached", api.repository_set_head_detached) &&
        bind(lib, "git_branch_create", api.branch_create) &&
        bind(lib, "git_reference_free", api.reference_free);
    if (!ok) {
      failure = "loading libgit2: a function is missing";
      return;
    }
    if (api.libgit2_init() < 0) failure = "initialising libgit2 failed";
  });
  if (!failure.empty()) return fail(Code::kUnavailable, failure);
  return &api;
}

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  for (auto at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
}

// What the callbacks see during one clone.
struct Session {
  const Api* api = nullptr;
  const Ctx* ctx = nullptr;
  const CloneOptions* options = nullptr;
  int credential_calls = 0;
  bool credentials_missing = false;
  bool stopped = false;
};

int check_ctx(Session& s) {
  if (s.ctx->cancelled() || s.ctx->expired()) {
    s.stopped = true;
    return GIT_EUSER;
  }
  return 0;
}

int on_credentials(git_credential** out, const char*, const char* username_from_url,
                   unsigned int allowed, void* payload) {
  auto& s = *static_cast<Session*>(payload);
  if (check_ctx(s) != 0) return GIT_EUSER;
  if (!(allowed & GIT_CREDENTIAL_USERPASS_PLAINTEXT)) return GIT_PASSTHROUGH;
  // A second request means the server refused what the first one gave.
  if (++s.credential_calls > 1) return GIT_EUSER;
  std::string user = s.options->username;
  if (user.empty() && username_from_url) user = username_from_url;
  if (user.empty() && s.options->password.empty()) {
    s.credentials_missing = true;
    return GIT_EUSER;
  }
  return s.api->credential_userpass_plaintext_new(out, user.c_str(), s.options->password.c_str());
}

int on_transfer(const git_indexer_progress*, void* payload) {
  return check_ctx(*static_cast<Session*>(payload));
}

int on_sideband(const char*, int, void* payload) {
  return check_ctx(*static_cast<Session*>(payload));
}

class Cleanup {
 public:
  Cleanup(const Api& api) : api_(api) {}
  ~Cleanup() {
    for (git_object* o : objects_) api_.object_free(o);
    if (repo_) api_.repository_free(repo_);
  }
  git_repository*& repo() { return repo_; }
  git_object* keep(git_object* o) {
    objects_.push_back(o);
    return o;
  }

 private:
  const Api& api_;
  git_repository* repo_ = nullptr;
  std::vector<git_object*> objects_;
};

bool valid_ref_name(std::string_view ref) {
  if (ref.starts_with('-') || ref.starts_with('/') || ref.ends_with('/') ||
      ref.ends_with(".lock") || ref.find("..") != std::string_view::npos ||
      ref.find("@{") != std::string_view::npos || ref.find("//") != std::string_view::npos) {
    return false;
  }
  for (char c : ref) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f || c == ' ' || c == '~' || c == '^' ||
        c == ':' || c == '?' || c == '*' || c == '[' || c == '\\') {
      return false;
    }
  }
  return true;
}

}  // namespace

std::string redact_url(std::string_view url) {
  auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  auto host = scheme + 3;
  auto end = url.find_first_of("/?#", host);
  std::string_view authority =
      url.substr(host, end == std::string_view::npos ? url.npos : end - host);
  auto at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, host));
  out += url.substr(host + at + 1);
  return out;
}

Result<void> validate(const CloneOptions& options) {
  std::vector<std::string> problems;
  if (options.url.empty()) problems.push_back("url: must not be empty");
  if (options.dir.empty()) problems.push_back("dir: must not be empty");
  if (!options.ref.empty() && !valid_ref_name(options.ref)) {
    problems.push_back("ref: \"" + options.ref + "\" is not a valid branch or tag name");
  }
  if (options.depth < 0) problems.push_back("depth: must not be negative");
  if (!options.password.empty() && options.username.empty() &&
      redact_url(options.url) == options.url) {
    problems.push_back("password: given without a username");
  }
  if (problems.empty()) return {};
  std::string text = "invalid clone options: ";
  for (std::size_t i = 0; i < problems.size(); ++i) {
    if (i) text += "; ";
    text += problems[i];
  }
  return fail(Code::kInvalidArgument, text);
}

Result<std::string> clone(const Ctx& ctx, const CloneOptions& options) {
  const std::string shown = redact_url(options.url);
  const std::string what = "cloning " + shown + (options.ref.empty() ? "" : " at " + options.ref);
  if (auto ok = validate(options); !ok) return wrap(std::move(ok).error(), what);
  if (options.depth > 0) {
    // libgit2 1.5 negotiates full history only; shallow fetches came in a later release.
    return fail(Code::kUnimplemented, what + ": shallow clones are not supported");
  }
  if (ctx.cancelled()) return fail(Code::kCancelled, what + ": context canceled");
  if (ctx.expired()) return fail(Code::kDeadlineExceeded, what + ": context deadline exceeded");

  auto loaded = load_api();
  if (!loaded) return wrap(std::move(loaded).error(), what);
  const Api& api = **loaded;

  std::error_code ec;
  const std::filesystem::path dir(options.dir);
  const bool existed = std::filesystem::exists(dir, ec);
  if (existed && !std::filesystem::is_empty(dir, ec)) {
    return fail(Code::kAlreadyExists, what + ": " + options.dir + " exists and is not empty");
  }

  // Removes what this clone made, so a retry starts from the same place.
  auto discard = [&] {
    if (existed) {
      for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
        std::filesystem::remove_all(entry.path(), ec);
      }
    } else {
      std::filesystem::remove_all(dir, ec);
    }
  };
  Session session{.api = &api, .ctx = &ctx, .options = &options};
  auto failure = [&](int rc, std::string step) -> std::unexpected<Error> {
    const git_error* e = api.error_last();
    std::string why = e && e->message ? e->message : "error " + std::to_string(rc);
    replace_all(why, options.url, shown);
    replace_all(why, options.password, "xxxxx");
    Code code = Code::kUnavailable;
    if (session.stopped) {
      code = ctx.cancelled() ? Code::kCancelled : Code::kDeadlineExceeded;
      why = ctx.cancelled() ? "context canceled" : "context deadline exceeded";
    } else if (session.credentials_missing) {
      code = Code::kUnauthenticated;
      why = "the server asks for credentials and none were given";
    } else if (session.credential_calls > 1 || rc == GIT_EAUTH) {
      code = Code::kUnauthenticated;
      why = "authentication failed";
    } else if (rc == GIT_ENOTFOUND) {
      code = Code::kNotFound;
    }
    discard();
    return fail(code, what + ": " + (step.empty() ? "" : step + ": ") + why);
  };

  git_clone_options opts = GIT_CLONE_OPTIONS_INIT;
  opts.fetch_opts.callbacks.credentials = &on_credentials;
  opts.fetch_opts.callbacks.transfer_progress = &on_transfer;
  opts.fetch_opts.callbacks.sideband_progress = &on_sideband;
  opts.fetch_opts.callbacks.payload = &session;
  // A named ref is checked out below, once it is known to be a branch or a tag.
  opts.checkout_opts.checkout_strategy =
      options.ref.empty() ? GIT_CHECKOUT_SAFE : GIT_CHECKOUT_NONE;

  Cleanup held(api);
  if (int rc = api.clone(&held.repo(), options.url.c_str(), options.dir.c_str(), &opts); rc < 0) {
    return failure(rc, "");
  }
  git_repository* repo = held.repo();

  if (!options.ref.empty()) {
    git_checkout_options co = GIT_CHECKOUT_OPTIONS_INIT;
    co.checkout_strategy = GIT_CHECKOUT_FORCE;
    git_object* target = nullptr;
    const std::string branch = "refs/remotes/origin/" + options.ref + "^{commit}";
    const std::string tag = "refs/tags/" + options.ref + "^{commit}";
    if (api.revparse_single(&target, repo, branch.c_str()) == 0) {
      held.keep(target);
      git_reference* local = nullptr;
      int rc = api.branch_create(&local, repo, options.ref.c_str(),
                                 reinterpret_cast<const git_commit*>(target), 1);
      if (rc < 0) return failure(rc, "making the local branch");
      api.reference_free(local);
      if (int r = api.checkout_tree(repo, target, &co); r < 0) return failure(r, "checking out");
      if (int r = api.repository_set_head(repo, ("refs/heads/" + options.ref).c_str()); r < 0) {
        return failure(r, "setting HEAD");
      }
    } else if (api.revparse_single(&target, repo, tag.c_str()) == 0) {
      held.keep(target);
      if (int r = api.checkout_tree(repo, target, &co); r < 0) return failure(r, "checking out");
      if (int r = api.repository_set_head_detached(repo, api.object_id(target)); r < 0) {
        return failure(r, "setting HEAD");
      }
    } else {
      discard();
      return fail(Code::kNotFound,
                  what + ": no branch or tag named \"" + options.ref + "\" in the repository");
    }
  }

  git_object* head = nullptr;
  if (int rc = api.revparse_single(&head, repo, "HEAD^{commit}"); rc < 0) {
    return failure(rc, "reading HEAD");
  }
  held.keep(head);
  char hex[GIT_OID_HEXSZ + 1] = {0};
  api.oid_tostr(hex, sizeof hex, api.object_id(head));
  return std::string(hex);
}

}  // namespace velmora::git
