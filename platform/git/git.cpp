/*
 * Brings remote git repositories onto disk through libgit2, which is loaded at run time. clone()
 * makes a working tree in a directory; export_tree() clones bare into a scratch directory and
 * writes one commit's files through TreeWriter; Repository keeps a bare scratch repository that is
 * fetched into, asked for commits and written out through FsTreeWriter. libgit2 calls back during
 * network work, and the callbacks stop it when the Ctx ends and note the reason in a session
 * struct, from which the error code is chosen afterwards. A Repository must be fetched into before
 * its commits can be resolved or written.
 */
#include "platform/git/git.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

// Only the declarations, types and initialiser macros are used: every function is
// reached through the table loaded below, so the binary has no link-time tie to libgit2.
#include <git2.h>

#include "platform/dl/dl.h"
#include "platform/fs/scratch.h"
#include "platform/gofmt/quote.h"
#include "platform/text/text.h"
#include "platform/url/redact.h"

namespace velmora::git {
namespace {

// One pointer for each libgit2 function in use, typed from the header so that the compiler checks
// calls as if they were direct. A new function needs a member here and a matching bind in
// load_api; without the bind nothing would set the pointer.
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
  decltype(&::git_libgit2_opts) libgit2_opts;
  decltype(&::git_repository_head) repository_head;
  decltype(&::git_reference_name) reference_name;
  decltype(&::git_commit_tree) commit_tree;
  decltype(&::git_tree_free) tree_free;
  decltype(&::git_tree_lookup) tree_lookup;
  decltype(&::git_tree_entrycount) tree_entrycount;
  decltype(&::git_tree_entry_byindex) tree_entry_byindex;
  decltype(&::git_tree_entry_name) tree_entry_name;
  decltype(&::git_tree_entry_filemode) tree_entry_filemode;
  decltype(&::git_tree_entry_id) tree_entry_id;
  decltype(&::git_blob_lookup) blob_lookup;
  decltype(&::git_blob_free) blob_free;
  decltype(&::git_blob_rawcontent) blob_rawcontent;
  decltype(&::git_blob_rawsize) blob_rawsize;
  decltype(&::git_repository_init) repository_init;
  decltype(&::git_remote_create_anonymous) remote_create_anonymous;
  decltype(&::git_remote_connect_ext) remote_connect_ext;
  decltype(&::git_remote_ls) remote_ls;
  decltype(&::git_remote_download) remote_download;
  decltype(&::git_remote_update_tips) remote_update_tips;
  decltype(&::git_remote_disconnect) remote_disconnect;
  decltype(&::git_remote_free) remote_free;
  decltype(&::git_reference_create) reference_create;
  decltype(&::git_tree_entry_bypath) tree_entry_bypath;
  decltype(&::git_tree_entry_free) tree_entry_free;
  decltype(&::git_oid_fromstr) oid_fromstr;
};

// Loads libgit2 once per process; the library stays loaded until exit.
Result<const Api*> load_api() {
  // The callback's answer is the reason for a failure, empty for success. The option structs
  // passed later are laid out by git2.h, so the version in the file name has to match that header.
  return dl::load_once<Api>("libgit2.so.1.5", "libgit2", [](void* lib, Api& api) -> std::string {
    bool ok = dl::bind(lib, "git_libgit2_init", api.libgit2_init) &&
              dl::bind(lib, "git_clone", api.clone) &&
              dl::bind(lib, "git_repository_free", api.repository_free) &&
              dl::bind(lib, "git_error_last", api.error_last) &&
              dl::bind(lib, "git_credential_userpass_plaintext_new",
                       api.credential_userpass_plaintext_new) &&
              dl::bind(lib, "git_revparse_single", api.revparse_single) &&
              dl::bind(lib, "git_object_free", api.object_free) &&
              dl::bind(lib, "git_object_id", api.object_id) &&
              dl::bind(lib, "git_oid_tostr", api.oid_tostr) &&
              dl::bind(lib, "git_checkout_tree", api.checkout_tree) &&
              dl::bind(lib, "git_repository_set_head", api.repository_set_head) &&
              dl::bind(lib, "git_repository_set_head_detached", api.repository_set_head_detached) &&
              dl::bind(lib, "git_branch_create", api.branch_create) &&
              dl::bind(lib, "git_reference_free", api.reference_free) &&
              dl::bind(lib, "git_libgit2_opts", api.libgit2_opts) &&
              dl::bind(lib, "git_repository_head", api.repository_head) &&
              dl::bind(lib, "git_reference_name", api.reference_name) &&
              dl::bind(lib, "git_commit_tree", api.commit_tree) &&
              dl::bind(lib, "git_tree_free", api.tree_free) &&
              dl::bind(lib, "git_tree_lookup", api.tree_lookup) &&
              dl::bind(lib, "git_tree_entrycount", api.tree_entrycount) &&
              dl::bind(lib, "git_tree_entry_byindex", api.tree_entry_byindex) &&
              dl::bind(lib, "git_tree_entry_name", api.tree_entry_name) &&
              dl::bind(lib, "git_tree_entry_filemode", api.tree_entry_filemode) &&
              dl::bind(lib, "git_tree_entry_id", api.tree_entry_id) &&
              dl::bind(lib, "git_blob_lookup", api.blob_lookup) &&
              dl::bind(lib, "git_blob_free", api.blob_free) &&
              dl::bind(lib, "git_blob_rawcontent", api.blob_rawcontent) &&
              dl::bind(lib, "git_blob_rawsize", api.blob_rawsize) &&
              dl::bind(lib, "git_repository_init", api.repository_init) &&
              dl::bind(lib, "git_remote_create_anonymous", api.remote_create_anonymous) &&
              dl::bind(lib, "git_remote_connect_ext", api.remote_connect_ext) &&
              dl::bind(lib, "git_remote_ls", api.remote_ls) &&
              dl::bind(lib, "git_remote_download", api.remote_download) &&
              dl::bind(lib, "git_remote_update_tips", api.remote_update_tips) &&
              dl::bind(lib, "git_remote_disconnect", api.remote_disconnect) &&
              dl::bind(lib, "git_remote_free", api.remote_free) &&
              dl::bind(lib, "git_reference_create", api.reference_create) &&
              dl::bind(lib, "git_tree_entry_bypath", api.tree_entry_bypath) &&
              dl::bind(lib, "git_tree_entry_free", api.tree_entry_free) &&
              dl::bind(lib, "git_oid_fromstr", api.oid_fromstr);
    if (!ok) return "loading libgit2: a function is missing";
    // Must come before other libgit2 calls. It returns how many times the library was initialised,
    // so only a negative number is a failure.
    if (api.libgit2_init() < 0) return "initialising libgit2 failed";
    return "";
  });
}

// What the callbacks see during one clone.
struct Session {
  const Api* api = nullptr;
  const Ctx* ctx = nullptr;
  const CloneOptions* options = nullptr;
  // These three are set by the callbacks and read by Clone::failure. The callbacks answer
  // GIT_EUSER in each of these cases, so the return code alone does not tell what happened.
  int credential_calls = 0;
  bool credentials_missing = false;
  bool stopped = false;
};

// A non-zero answer from a callback makes libgit2 give up the running call with that code;
// `stopped` records that the Ctx was the cause.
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

// Owns the repository handle and the objects looked up in it, and frees the objects first because
// they belong to the repository.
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

// Names end up inside revision expressions such as "refs/tags/NAME^{commit}", so characters with a
// meaning there are rejected: "main~1" would otherwise select the parent of main. An empty name
// passes, so callers test for that themselves.
bool valid_ref_name(std::string_view ref) {
  if (ref.starts_with('-') || ref.starts_with('/') || ref.ends_with('/') ||
      ref.ends_with(".lock") || ref.find("..") != std::string_view::npos ||
      ref.find("@{") != std::string_view::npos || ref.find("//") != std::string_view::npos) {
    return false;
  }
  for (char c : ref) {
    // The cast keeps bytes of 0x80 and up, as in UTF-8 names, from counting as negative and so
    // below 0x20.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f || c == ' ' || c == '~' || c == '^' ||
        c == ':' || c == '?' || c == '*' || c == '[' || c == '\\') {
      return false;
    }
  }
  return true;
}

// "what: why", with `why` as the cause, so a caller can name the attempt in its own words.
std::unexpected<Error> failed(Code code, const std::string& what, std::string why) {
  return wrap(Error(code, std::move(why)), what);
}

// Points libgit2 at the certificate authorities SSL_CERT_FILE and SSL_CERT_DIR name, as
// OpenSSL-based tools do: the TLS library libgit2 is built with here reads neither. The
// setting is process-wide, so it is changed only when the variables change.
Result<void> apply_cert_locations(const Api& api) {
  static std::mutex mu;
  // The last value libgit2 accepted. The lock covers both the call and the record of it, so two
  // threads cannot leave the record different from the setting.
  static std::string applied;
  const char* file = std::getenv("SSL_CERT_FILE");
  const char* dir = std::getenv("SSL_CERT_DIR");
  // A variable set to nothing counts as unset. libgit2 takes a null for one of the two but not for
  // both, hence the early return below.
  if (file && !*file) file = nullptr;
  if (dir && !*dir) dir = nullptr;
  // The line break keeps the two apart: "x" as the file alone and "x" as the directory alone give
  // different texts.
  std::string want = std::string(file ? file : "") + '\n' + (dir ? dir : "");
  std::lock_guard lock(mu);
  if (want == applied || (!file && !dir)) return {};
  if (api.libgit2_opts(GIT_OPT_SET_SSL_CERT_LOCATIONS, file, dir) < 0) {
    const git_error* e = api.error_last();
    return fail(Code::kInvalidArgument,
                std::string("loading certificate authorities from SSL_CERT_FILE/SSL_CERT_DIR: ") +
                    (e && e->message ? e->message : "failed"));
  }
  applied = want;
  return {};
}

// One clone: the options, the callbacks' state and what libgit2 handed out.
class Clone {
 public:
  // Keeps references to all three arguments and passes pointers to them on through session_, so
  // they must outlive the Clone. The URL is redacted here once, since it goes into error messages.
  Clone(const Ctx& ctx, const CloneOptions& options, const Api& api)
      : ctx_(ctx), options_(options), api_(api), held_(api), shown_(redact_url(options.url)) {
    session_ = {.api = &api, .ctx = &ctx, .options = &options};
    what_ = "cloning " + shown_ + (options.ref.empty() ? "" : " at " + options.ref);
  }
  const std::string& what() const { return what_; }
  git_repository* repo() { return held_.repo(); }
  Cleanup& held() { return held_; }

  // The error of libgit2's call that returned `rc`, during `step` (may be empty).
  std::unexpected<Error> failure(int rc, const std::string& step) {
    const git_error* e = api_.error_last();
    std::string why = e && e->message ? e->message : "error " + std::to_string(rc);
    // The message may quote the URL with its login. The whole URL is replaced first: with the
    // password masked beforehand it would no longer match options.url, and the user name would
    // stay in the text.
    why = text::replace_all(why, options_.url, shown_);
    why = text::replace_all(why, options_.password, "xxxxx");
    Code code = Code::kUnavailable;
    // Reasons noted by the callbacks come before `rc`, since in those cases libgit2 only passes on
    // the GIT_EUSER it was given. A server that asks twice has credential_calls at 2 and is
    // reported as a failed authentication.
    if (session_.stopped) {
      code = ctx_.cancelled() ? Code::kCancelled : Code::kDeadlineExceeded;
      why = ctx_.cancelled() ? "context canceled" : "context deadline exceeded";
    } else if (session_.credentials_missing) {
      code = Code::kUnauthenticated;
      why = "the server asks for credentials and none were given";
    } else if (session_.credential_calls > 1 || rc == GIT_EAUTH) {
      code = Code::kUnauthenticated;
      why = "authentication failed";
    } else if (rc == GIT_ENOTFOUND) {
      code = Code::kNotFound;
    }
    return failed(code, what_, (step.empty() ? "" : step + ": ") + why);
  }

  // Fetches everything into `dir`; a bare repository has no working tree.
  Result<void> fetch(const std::string& dir, bool bare) {
    if (auto ok = apply_cert_locations(api_); !ok) return wrap(std::move(ok).error(), what_);
    git_clone_options opts = GIT_CLONE_OPTIONS_INIT;
    opts.bare = bare ? 1 : 0;
    opts.fetch_opts.callbacks.credentials = &on_credentials;
    opts.fetch_opts.callbacks.transfer_progress = &on_transfer;
    opts.fetch_opts.callbacks.sideband_progress = &on_sideband;
    opts.fetch_opts.callbacks.payload = &session_;
    // A named ref is checked out later, once it is known to be a branch or a tag.
    opts.checkout_opts.checkout_strategy =
        options_.ref.empty() && !bare ? GIT_CHECKOUT_SAFE : GIT_CHECKOUT_NONE;
    // The handle goes into held_ at once, so it is freed whatever fails later; after a failed
    // clone it stays null and there is nothing to free.
    if (int rc = api_.clone(&held_.repo(), options_.url.c_str(), dir.c_str(), &opts); rc < 0) {
      return failure(rc, "");
    }
    return {};
  }

  struct Target {
    git_object* commit = nullptr;  // owned by held()
    bool branch = false;           // else a tag, or the default branch when no ref was asked
  };
  // The commit options.ref names, looked up as a branch of the remote and then as a tag;
  // "refs/heads/X" and "refs/tags/X" look in one place only.
  Result<Target> find_ref() {
    // "v1" is tried as "refs/remotes/origin/v1" and then as "refs/tags/v1"; "refs/tags/v1" loses
    // its ten-character prefix and is tried as a tag alone. A branch wins over a tag of the same
    // name.
    std::string name = options_.ref;
    bool try_branch = true, try_tag = true;
    if (name.starts_with("refs/heads/")) {
      name.erase(0, 11);
      try_tag = false;
    } else if (name.starts_with("refs/tags/")) {
      name.erase(0, 10);
      try_branch = false;
    }
    git_object* target = nullptr;
    // git_clone files the server's branches under refs/remotes/origin. "^{commit}" follows an
    // annotated tag to its commit, so that the callers may cast the result to a commit.
    const std::string branch = "refs/remotes/origin/" + name + "^{commit}";
    const std::string tag = "refs/tags/" + name + "^{commit}";
    if (try_branch && api_.revparse_single(&target, repo(), branch.c_str()) == 0) {
      return Target{held_.keep(target), true};
    }
    if (try_tag && api_.revparse_single(&target, repo(), tag.c_str()) == 0) {
      return Target{held_.keep(target), false};
    }
    return failed(Code::kNotFound, what_,
                  "no branch or tag named \"" + options_.ref + "\" in the repository");
  }
  // Meaningful only when find_ref found a branch: "refs/heads/main" and "main" both give "main",
  // the name the local branch gets.
  std::string branch_name() const {
    const std::string& r = options_.ref;
    return r.starts_with("refs/heads/") ? r.substr(11) : r;
  }

  Result<std::string> head_id() {
    git_object* head = nullptr;
    if (int rc = api_.revparse_single(&head, repo(), "HEAD^{commit}"); rc < 0) {
      return failure(rc, "reading HEAD");
    }
    return oid_hex(api_.object_id(held_.keep(head)));
  }
  std::string oid_hex(const git_oid* id) const {
    char hex[GIT_OID_HEXSZ + 1] = {0};
    api_.oid_tostr(hex, sizeof hex, id);
    return hex;
  }

 private:
  const Ctx& ctx_;
  const CloneOptions& options_;
  const Api& api_;
  Cleanup held_;
  Session session_;
  std::string shown_, what_;
};

// Why a tree entry's name cannot be written, or empty when it can.
std::string unsafe_name(std::string_view name) {
  // A name from a tree must be one plain path component. Anything else could place a file
  // somewhere other than in the directory being written.
  if (name.empty() || name == ".") return "it is not a file name";
  if (name == "..") return "it leaves the directory";
  if (name.find('/') != std::string_view::npos) {
    return name.starts_with('/') ? "it is an absolute path" : "its name holds a \"/\"";
  }
  if (name.find('\0') != std::string_view::npos) return "its name holds a NUL";
  // `| 0x20` turns ASCII capitals into small letters, so ".GIT" and ".Git" are caught too: on a
  // file system that ignores case they are the same entry. The length test lets ".gitignore"
  // through.
  if (name.size() == 4 && name[0] == '.' && (name[1] | 0x20) == 'g' && (name[2] | 0x20) == 'i' &&
      (name[3] | 0x20) == 't') {
    return "it names git metadata";
  }
  return {};
}

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// Walks a commit's tree twice: first to check every name, then to write it.
class TreeWriter {
 public:
  TreeWriter(const Api& api, const Ctx& ctx, std::string what)
      : api_(api), ctx_(ctx), what_(std::move(what)) {}

  // Goes down the whole tree before write() makes anything, so that a bad name deep inside is
  // refused while the target is still untouched. `prefix` ends in a slash, or is empty at the
  // root, and serves the messages only.
  Result<void> check(const git_tree* tree, const std::string& prefix) {
    std::set<std::string, std::less<>> seen;
    const std::size_t n = api_.tree_entrycount(tree);
    for (std::size_t i = 0; i < n; ++i) {
      const git_tree_entry* e = api_.tree_entry_byindex(tree, i);
      const std::string name = api_.tree_entry_name(e);
      const std::string path = prefix + name;
      std::string why = unsafe_name(name);
      if (why.empty() && !seen.insert(name).second) why = "the directory names it twice";
      if (!why.empty()) {
        return failed(Code::kInvalidArgument, what_,
                      "refusing the entry " + gofmt::quote(path) + ": " + why);
      }
      if (api_.tree_entry_filemode(e) == GIT_FILEMODE_TREE) {
        auto sub = lookup_tree(e, path);
        if (!sub) return std::unexpected(std::move(sub).error());
        auto ok = check(sub->get(), path + "/");
        if (!ok) return ok;
      }
    }
    return {};
  }

  // Each entry is made relative to the open `dirfd` and not by its full path, so a parent
  // directory that is swapped for a link meanwhile cannot lead the write elsewhere.
  Result<void> write(const git_tree* tree, int dirfd, const std::string& prefix) {
    const std::size_t n = api_.tree_entrycount(tree);
    for (std::size_t i = 0; i < n; ++i) {
      if (ctx_.cancelled()) return failed(Code::kCancelled, what_, "context canceled");
      if (ctx_.expired())
        return failed(Code::kDeadlineExceeded, what_, "context deadline exceeded");
      const git_tree_entry* e = api_.tree_entry_byindex(tree, i);
      const char* name = api_.tree_entry_name(e);
      const std::string path = prefix + name;
      auto ok = write_entry(e, dirfd, name, path);
      if (!ok) return ok;
    }
    return {};
  }

 private:
  struct TreeFree {
    const Api* api;
    void operator()(git_tree* t) const { api->tree_free(t); }
  };
  using TreePtr = std::unique_ptr<git_tree, TreeFree>;

  Result<TreePtr> lookup_tree(const git_tree_entry* e, const std::string& path) {
    git_tree* sub = nullptr;
    if (api_.tree_lookup(&sub, owner_, api_.tree_entry_id(e)) < 0) {
      return failed(Code::kDataLoss, what_, "reading the tree of " + gofmt::quote(path));
    }
    return TreePtr(sub, TreeFree{&api_});
  }

  // `err` is passed in as a value because building the message may change errno. ELOOP and ENOTDIR
  // mean that something of another kind stands in the way, so they share the code of EEXIST.
  std::unexpected<Error> io_failure(const std::string& step, const std::string& path, int err) {
    Code code = err == EEXIST                    ? Code::kAlreadyExists
                : err == ELOOP || err == ENOTDIR ? Code::kAlreadyExists
                : err == EACCES || err == EPERM  ? Code::kPermissionDenied
                                                 : Code::kInternal;
    std::string why = err == ELOOP ? "it exists as a link" : std::strerror(err);
    return failed(code, what_, step + " " + gofmt::quote(path) + ": " + why);
  }

  Result<void> write_entry(const git_tree_entry* e, int dirfd, const char* name,
                           const std::string& path) {
    const git_filemode_t mode = api_.tree_entry_filemode(e);
    if (mode == GIT_FILEMODE_TREE || mode == GIT_FILEMODE_COMMIT) {
      // mkdirat fails when the name exists, so a directory that was there before is never merged
      // with. A submodule becomes an empty directory.
      if (::mkdirat(dirfd, name, 0755) != 0) return io_failure("making", path, errno);
      if (mode == GIT_FILEMODE_COMMIT) return {};
      // O_NOFOLLOW covers the moment between making the directory and opening it. The descriptor
      // stays open while everything below is written, one for each level of depth.
      Fd sub(::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (sub.get() < 0) return io_failure("opening", path, errno);
      auto tree = lookup_tree(e, path);
      if (!tree) return std::unexpected(std::move(tree).error());
      return write(tree->get(), sub.get(), path + "/");
    }
    git_blob* blob = nullptr;
    if (api_.blob_lookup(&blob, owner_, api_.tree_entry_id(e)) < 0) {
      return failed(Code::kDataLoss, what_, "reading " + gofmt::quote(path));
    }
    // `data` below points into the blob, so the blob has to stay held until the last byte is
    // written.
    std::unique_ptr<git_blob, void (*)(git_blob*)> held(blob, api_.blob_free);
    const char* data = static_cast<const char*>(api_.blob_rawcontent(blob));
    const auto size = static_cast<std::size_t>(api_.blob_rawsize(blob));
    // Git stores a link's target as the content of its blob. symlinkat reads it as a C string, so
    // a NUL would silently cut it short.
    if (mode == GIT_FILEMODE_LINK) {
      const std::string target(data, size);
      if (target.find('\0') != std::string::npos) {
        return failed(Code::kInvalidArgument, what_,
                      "refusing the link " + gofmt::quote(path) + ": its target holds a NUL");
      }
      if (::symlinkat(target.c_str(), dirfd, name) != 0) return io_failure("linking", path, errno);
      return {};
    }
    const mode_t perm = mode == GIT_FILEMODE_BLOB_EXECUTABLE ? 0755 : 0644;
    // O_EXCL makes an existing entry of whatever kind a failure, so nothing is overwritten. The
    // permission is lowered by the umask.
    Fd fd(::openat(dirfd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, perm));
    if (fd.get() < 0) return io_failure("creating", path, errno);
    // write may take less than it is given: of 10 bytes it may take 6, and the next turn offers
    // the other 4. An empty blob skips the loop and leaves an empty file.
    for (std::size_t off = 0; off < size;) {
      ssize_t w = ::write(fd.get(), data + off, size - off);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        // Saved before unlinkat can change errno. A write of nothing is made an I/O error, since
        // repeating it could go on forever.
        int err = w < 0 ? errno : EIO;
        ::unlinkat(dirfd, name, 0);
        return io_failure("writing", path, err);
      }
      off += static_cast<std::size_t>(w);
    }
    return {};
  }

 public:
  git_repository* owner_ = nullptr;

 private:
  const Api& api_;
  const Ctx& ctx_;
  std::string what_;
};

}  // namespace

// Also gives the address Repository::fetch connects to, so the result must stay a working URL and
// not be merely for show.
std::string redact_url(std::string_view url) { return url::redact_urls(url, {}); }

// Gathers the problems before failing, so that one message names them together: an empty url and a
// depth of -1 give "url: must not be empty; depth: must not be negative" after the introduction.
Result<void> validate(const CloneOptions& options) {
  std::vector<std::string> problems;
  if (options.url.empty()) problems.push_back("url: must not be empty");
  if (options.dir.empty()) problems.push_back("dir: must not be empty");
  if (!options.ref.empty() && !valid_ref_name(options.ref)) {
    problems.push_back("ref: \"" + options.ref + "\" is not a valid branch or tag name");
  }
  if (options.depth < 0) problems.push_back("depth: must not be negative");
  // Redacting leaves the URL as it was when there is no login in it. A user name in the URL is
  // enough, since on_credentials falls back on it.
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

namespace {

// The checks every clone makes before it starts, and libgit2; `what` names the attempt.
Result<const Api*> start(const Ctx& ctx, const CloneOptions& options, const std::string& what) {
  // Loading libgit2 comes last, so bad options and an ended Ctx are reported even on a machine
  // without the library.
  if (auto ok = validate(options); !ok) return wrap(std::move(ok).error(), what);
  if (options.depth > 0) {
    // libgit2 1.5 negotiates full history only; shallow fetches came in a later release.
    return failed(Code::kUnimplemented, what, "shallow clones are not supported");
  }
  if (ctx.cancelled()) return failed(Code::kCancelled, what, "context canceled");
  if (ctx.expired()) return failed(Code::kDeadlineExceeded, what, "context deadline exceeded");
  auto loaded = load_api();
  if (!loaded) return wrap(std::move(loaded).error(), what);
  return *loaded;
}

std::string attempt(const CloneOptions& options) {
  return "cloning " + redact_url(options.url) + (options.ref.empty() ? "" : " at " + options.ref);
}

}  // namespace

Result<std::string> clone(const Ctx& ctx, const CloneOptions& options) {
  const std::string what = attempt(options);
  auto started = start(ctx, options, what);
  if (!started) return std::unexpected(std::move(started).error());
  const Api& api = **started;

  std::error_code ec;
  const std::filesystem::path dir(options.dir);
  const bool existed = std::filesystem::exists(dir, ec);
  if (existed && !std::filesystem::is_empty(dir, ec)) {
    return failed(Code::kAlreadyExists, what, options.dir + " exists and is not empty");
  }
  // What this clone makes goes again on failure or interrupt, so that a retry starts
  // from the same place.
  auto made = existed ? fs::Scratch::new_entries_of(options.dir) : fs::make_dirs(options.dir, 0777);
  if (!made) return failed(Code::kInternal, what, made.error().text());
  // Runs in a lambda so that each failure comes back to the one test below it. The Clone inside is
  // gone by then, so the repository is closed before `made` removes its files.
  auto result = [&]() -> Result<std::string> {
    Clone c(ctx, options, api);
    if (auto ok = c.fetch(options.dir, false); !ok) return std::unexpected(std::move(ok).error());
    if (!options.ref.empty()) {
      auto target = c.find_ref();
      if (!target) return std::unexpected(std::move(target).error());
      git_checkout_options co = GIT_CHECKOUT_OPTIONS_INIT;
      // fetch checked nothing out when a ref was asked for, so there are no local changes that
      // forcing could lose.
      co.checkout_strategy = GIT_CHECKOUT_FORCE;
      if (target->branch) {
        const std::string branch = c.branch_name();
        git_reference* local = nullptr;
        int rc = api.branch_create(&local, c.repo(), branch.c_str(),
                                   reinterpret_cast<const git_commit*>(target->commit), 1);
        if (rc < 0) return c.failure(rc, "making the local branch");
        api.reference_free(local);
        if (int r = api.checkout_tree(c.repo(), target->commit, &co); r < 0) {
          return c.failure(r, "checking out");
        }
        if (int r = api.repository_set_head(c.repo(), ("refs/heads/" + branch).c_str()); r < 0) {
          return c.failure(r, "setting HEAD");
        }
      } else {
        if (int r = api.checkout_tree(c.repo(), target->commit, &co); r < 0) {
          return c.failure(r, "checking out");
        }
        if (int r = api.repository_set_head_detached(c.repo(), api.object_id(target->commit));
            r < 0) {
          return c.failure(r, "setting HEAD");
        }
      }
    }
    return c.head_id();
  }();
  if (result) made->keep();
  return result;
}

// Unlike clone(), needs options.dir to exist and puts no repository in it: that lives in a scratch
// directory, and only the files of one commit are copied out.
Result<Exported> export_tree(const Ctx& ctx, const CloneOptions& options) {
  const std::string what = attempt(options);
  auto started = start(ctx, options, what);
  if (!started) return std::unexpected(std::move(started).error());
  const Api& api = **started;
  // Opened before the network is used, so a missing directory fails early; the writing then starts
  // from this descriptor.
  Fd root(::open(options.dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (root.get() < 0) {
    const int err = errno;
    return failed(err == ENOENT ? Code::kNotFound : Code::kInvalidArgument, what,
                  "opening " + options.dir + ": " + std::strerror(err));
  }

  // Declared before the Clone and so destroyed after it: the repository is closed before its files
  // are removed.
  auto scratch = fs::make_scratch_dir("velmora-git-");
  if (!scratch) return failed(Code::kInternal, what, scratch.error().text());

  Clone c(ctx, options, api);
  if (auto ok = c.fetch(scratch->path() + "/repo.git", true); !ok) {
    return std::unexpected(std::move(ok).error());
  }
  Exported out;
  git_object* commit = nullptr;
  if (options.ref.empty()) {
    git_reference* head = nullptr;
    if (int rc = api.repository_head(&head, c.repo()); rc < 0) return c.failure(rc, "reading HEAD");
    out.head = api.reference_name(head);
    api.reference_free(head);
    if (int rc = api.revparse_single(&commit, c.repo(), "HEAD^{commit}"); rc < 0) {
      return c.failure(rc, "reading HEAD");
    }
    c.held().keep(commit);
  } else {
    auto target = c.find_ref();
    if (!target) return std::unexpected(std::move(target).error());
    commit = target->commit;
    // A tag has no branch to report, so it is shown as a detached HEAD.
    out.head = target->branch ? "refs/heads/" + c.branch_name() : "HEAD";
  }
  out.commit = c.oid_hex(api.object_id(commit));

  git_tree* tree = nullptr;
  if (int rc = api.commit_tree(&tree, reinterpret_cast<const git_commit*>(commit)); rc < 0) {
    return c.failure(rc, "reading the commit's tree");
  }
  std::unique_ptr<git_tree, void (*)(git_tree*)> held_tree(tree, api.tree_free);
  TreeWriter writer(api, ctx, what);
  // Both passes look objects up in this repository, so it is set before either. check() must
  // finish before write() starts; what write() made before a failure stays in options.dir.
  writer.owner_ = c.repo();
  if (auto ok = writer.check(tree, ""); !ok) return std::unexpected(std::move(ok).error());
  if (auto ok = writer.write(tree, root.get(), ""); !ok) {
    return std::unexpected(std::move(ok).error());
  }
  return out;
}

// "refs/heads/main" gives "main" and "refs/remotes/origin/main" gives "origin/main". A prefix with
// nothing after it, and a name with none of them such as "HEAD", come back whole.
std::string short_ref_name(std::string_view name) {
  for (std::string_view prefix : {"refs/heads/", "refs/tags/", "refs/remotes/"}) {
    if (name.starts_with(prefix) && name.size() > prefix.size()) {
      return std::string(name.substr(prefix.size()));
    }
  }
  return std::string(name);
}

namespace {

// Expects the host as origin_of gives it: lower case, no port, brackets kept. Only digits and
// exactly three dots are accepted, so a domain name such as "127.example.com" does not pass, and
// neither does the short form "127.1".
bool is_loopback(std::string_view host) {
  if (host == "localhost" || host == "[::1]") return true;
  if (!host.starts_with("127.")) return false;
  int dots = 0;
  for (char c : host) {
    if (c == '.') {
      ++dots;
    } else if (c < '0' || c > '9') {
      return false;
    }
  }
  return dots == 3;
}

// The scheme and the authority without user information, both in lower case;
// the host without its port beside.
struct Origin {
  std::string scheme, authority, host;
};
Origin origin_of(std::string_view url) {
  Origin o;
  const auto sep = url.find("://");
  if (sep == std::string_view::npos) return o;
  o.scheme = text::ascii_lower(url.substr(0, sep));
  std::string_view rest = url.substr(sep + 3);
  // The path is cut off first, so that an "@" in it is not taken for the end of the user
  // information. The last "@" counts, since a password may hold one.
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (const auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  o.authority = text::ascii_lower(rest);
  o.host = o.authority;
  // An IPv6 address has colons of its own, so the host ends at the bracket: "[::1]:80" gives
  // "[::1]".
  if (o.host.starts_with('[')) {
    o.host = o.host.substr(0, o.host.find(']') + 1);
  } else if (const auto colon = o.host.rfind(':'); colon != std::string::npos) {
    o.host.erase(colon);
  }
  return o;
}

// The effective port of an origin, so that "https://h" and "https://h:443" agree.
std::string with_port(const Origin& o) {
  const bool has_port = o.authority.size() > o.host.size();
  if (has_port) return o.authority;
  if (o.scheme == "https") return o.authority + ":443";
  if (o.scheme == "http") return o.authority + ":80";
  return o.authority;
}

int from_hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decoded(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // "a%40b" becomes "a@b" by 4 * 16 + 0 = 64. A percent sign without two hex digits after it
    // stays as it is.
    if (s[i] == '%' && i + 2 < s.size() && from_hex(s[i + 1]) >= 0 && from_hex(s[i + 2]) >= 0) {
      out += static_cast<char>(from_hex(s[i + 1]) * 16 + from_hex(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The user name and password written into `url`, if any.
std::pair<std::string, std::string> url_credentials(std::string_view url) {
  const auto sep = url.find("://");
  if (sep == std::string_view::npos) return {};
  std::string_view rest = url.substr(sep + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  const auto at = rest.rfind('@');
  if (at == std::string_view::npos) return {};
  const std::string_view info = rest.substr(0, at);
  // Split at the first colon, so a password may hold more of them, and before decoding, so an
  // encoded colon in the user name is not a separator: "u%3Av:p" gives "u:v" and "p".
  const auto colon = info.find(':');
  if (colon == std::string_view::npos) return {percent_decoded(info), ""};
  return {percent_decoded(info.substr(0, colon)), percent_decoded(info.substr(colon + 1))};
}

// What the callbacks of one fetch see.
struct FetchSession {
  const Api* api = nullptr;
  const Ctx* ctx = nullptr;
  std::string url;  // without user information
  std::string username, password;
  int credential_calls = 0;
  bool credentials_missing = false;
  bool stopped = false;
  std::string refused;  // why credentials were withheld
};

int fetch_check_ctx(FetchSession& s) {
  if (s.ctx->cancelled() || s.ctx->expired()) {
    s.stopped = true;
    return GIT_EUSER;
  }
  return 0;
}

int on_fetch_credentials(git_credential** out, const char* url, const char*, unsigned int allowed,
                         void* payload) {
  auto& s = *static_cast<FetchSession*>(payload);
  if (fetch_check_ctx(s) != 0) return GIT_EUSER;
  if (!(allowed & GIT_CREDENTIAL_USERPASS_PLAINTEXT)) return GIT_PASSTHROUGH;
  if (s.username.empty() && s.password.empty()) {
    s.credentials_missing = true;
    return GIT_EUSER;
  }
  // `url` is the address that asks now, which a redirect may have changed. The test comes before
  // the count, so a refusal is not reported as a failed login. A null address is passed on as
  // empty, which credential_refusal takes to be the repository itself.
  if (std::string why = credential_refusal(s.url, url ? url : ""); !why.empty()) {
    s.refused = std::move(why);
    return GIT_EUSER;
  }
  if (++s.credential_calls > 1) return GIT_EUSER;
  return s.api->credential_userpass_plaintext_new(out, s.username.c_str(), s.password.c_str());
}

int on_fetch_transfer(const git_indexer_progress*, void* payload) {
  return fetch_check_ctx(*static_cast<FetchSession*>(payload));
}

int on_fetch_sideband(const char*, int, void* payload) {
  return fetch_check_ctx(*static_cast<FetchSession*>(payload));
}

// The source of a "+SRC:DST" refspec.
std::string_view refspec_source(std::string_view spec) {
  // "+refs/heads/a:refs/b/a" gives "refs/heads/a"; without a colon the whole text is the source.
  if (spec.starts_with('+')) spec.remove_prefix(1);
  return spec.substr(0, spec.find(':'));
}

bool is_hex_id(std::string_view s) {
  // git_oid_fromstr is told no length, so only a full-length id may reach it.
  if (s.size() != GIT_OID_HEXSZ) return false;
  for (char c : s) {
    if (from_hex(c) < 0) return false;
  }
  return true;
}

}  // namespace

std::string credential_refusal(std::string_view repository, std::string_view asking) {
  const Origin want = origin_of(repository);
  const Origin got = origin_of(asking.empty() ? repository : asking);
  if (with_port(want) != with_port(got) || (want.scheme == "https" && got.scheme != "https")) {
    return "the server at " + got.scheme + "://" + got.authority + " asks for the credentials of " +
           want.scheme + "://" + want.authority;
  }
  // A login over plain HTTP can be read on the way, so it is allowed within this machine only.
  if (got.scheme == "http" && !is_loopback(got.host)) {
    return "refusing to send credentials over plain HTTP to " + got.authority;
  }
  return {};
}

struct Repository::State {
  const Api* api = nullptr;
  std::optional<fs::Scratch> dir;
  git_repository* repo = nullptr;
  // Runs before the members are destroyed, so the repository is closed while its directory is
  // still there; then `dir` removes the files.
  ~State() {
    if (repo) api->repository_free(repo);
  }

  std::string oid_hex(const git_oid* id) const {
    char hex[GIT_OID_HEXSZ + 1] = {0};
    api->oid_tostr(hex, sizeof hex, id);
    return hex;
  }
  // For the call that has just failed: the next libgit2 call on this thread may replace the
  // message.
  std::string last_error(int rc) const {
    const git_error* e = api->error_last();
    return e && e->message ? e->message : "error " + std::to_string(rc);
  }
};

Repository::Repository(std::unique_ptr<State> state) : s_(std::move(state)) {}
// Defined here, where State is complete: unique_ptr needs the full type to delete it.
Repository::~Repository() = default;

Result<std::unique_ptr<Repository>> Repository::create() {
  const std::string what = "making a scratch repository";
  auto loaded = load_api();
  if (!loaded) return wrap(std::move(loaded).error(), what);
  auto state = std::make_unique<State>();
  state->api = *loaded;
  auto scratch = fs::make_scratch_dir("velmora-git-");
  if (!scratch) return failed(Code::kInternal, what, scratch.error().text());
  const std::string dir = scratch->path();
  // Handed to the state before the repository is made in it, so a failed init removes the
  // directory as well.
  state->dir.emplace(std::move(*scratch));
  if (int rc = state->api->repository_init(&state->repo, (dir + "/repo.git").c_str(), 1); rc < 0) {
    return failed(Code::kInternal, what, state->last_error(rc));
  }
  return std::unique_ptr<Repository>(new Repository(std::move(state)));
}

// Brings the refspecs of one URL into the scratch repository and returns the reference the
// server's HEAD points at, empty when the server does not say. It may be called again; nothing
// from earlier calls is cleared first.
Result<std::string> Repository::fetch(const Ctx& ctx, const FetchOptions& options) {
  const Api& api = *s_->api;
  FetchSession session{.api = &api, .ctx = &ctx, .url = redact_url(options.url)};
  const std::string what = "fetching " + session.url;
  session.username = options.username;
  session.password = options.password;
  // The two sources are never mixed: a username in the options alone is enough to ignore the login
  // in the URL.
  if (session.username.empty() && session.password.empty()) {
    std::tie(session.username, session.password) = url_credentials(options.url);
  }
  if (options.url.empty()) return failed(Code::kInvalidArgument, what, "no URL given");
  if (ctx.cancelled()) return failed(Code::kCancelled, what, "context canceled");
  if (ctx.expired()) return failed(Code::kDeadlineExceeded, what, "context deadline exceeded");
  if (auto ok = apply_cert_locations(api); !ok) return wrap(std::move(ok).error(), what);

  // Must be called right after the failing libgit2 call. A refusal is looked at before the count
  // and `rc`, so its own reason reaches the caller.
  auto failure = [&](int rc, const std::string& step) -> std::unexpected<Error> {
    std::string why = s_->last_error(rc);
    why = text::replace_all(why, options.url, session.url);
    why = text::replace_all(why, session.password, "xxxxx");
    Code code = Code::kUnavailable;
    if (session.stopped) {
      code = ctx.cancelled() ? Code::kCancelled : Code::kDeadlineExceeded;
      why = ctx.cancelled() ? "context canceled" : "context deadline exceeded";
    } else if (!session.refused.empty()) {
      code = Code::kPermissionDenied;
      why = session.refused;
    } else if (session.credentials_missing) {
      code = Code::kUnauthenticated;
      why = "the server asks for credentials and none were given";
    } else if (session.credential_calls > 1 || rc == GIT_EAUTH) {
      code = Code::kUnauthenticated;
      why = "authentication failed";
    } else if (rc == GIT_ENOTFOUND) {
      code = Code::kNotFound;
    }
    return failed(code, what, (step.empty() ? "" : step + ": ") + why);
  };

  git_remote* remote = nullptr;
  // The remote gets the URL without its login, so the credentials are sent only through the
  // callback, where the asking server is checked.
  if (int rc = api.remote_create_anonymous(&remote, s_->repo, session.url.c_str()); rc < 0) {
    return failure(rc, "");
  }
  std::unique_ptr<git_remote, void (*)(git_remote*)> held(remote, api.remote_free);
  git_remote_callbacks callbacks = GIT_REMOTE_CALLBACKS_INIT;
  callbacks.credentials = &on_fetch_credentials;
  callbacks.transfer_progress = &on_fetch_transfer;
  callbacks.sideband_progress = &on_fetch_sideband;
  callbacks.payload = &session;

  git_remote_connect_options connect = GIT_REMOTE_CONNECT_OPTIONS_INIT;
  connect.callbacks = callbacks;
  connect.follow_redirects = GIT_REMOTE_REDIRECT_INITIAL;
  if (int rc = api.remote_connect_ext(remote, GIT_DIRECTION_FETCH, &connect); rc < 0) {
    return failure(rc, "");
  }
  // Declared after `held`, so it disconnects before the remote is freed, whichever way the
  // function returns.
  struct Disconnect {
    const Api& api;
    git_remote* remote;
    ~Disconnect() { api.remote_disconnect(remote); }
  } disconnect{api, remote};

  const git_remote_head** heads = nullptr;
  std::size_t count = 0;
  if (int rc = api.remote_ls(&heads, &count, remote); rc < 0) {
    return failure(rc, "listing references");
  }
  std::string head_target;
  std::set<std::string, std::less<>> advertised;
  for (std::size_t i = 0; i < count; ++i) {
    advertised.insert(heads[i]->name);
    if (std::string_view(heads[i]->name) == "HEAD" && heads[i]->symref_target) {
      head_target = heads[i]->symref_target;
    }
  }
  for (const std::string& spec : options.refspecs) {
    const std::string_view source = refspec_source(spec);
    // A plain name that was not listed fails here, before the download. One with a "*" is let
    // through, as a pattern may match nothing.
    if (source.find('*') == std::string_view::npos && !advertised.contains(source)) {
      return failed(Code::kNotFound, what, "couldn't find remote ref " + std::string(source));
    }
  }

  std::vector<char*> specs;
  for (const std::string& spec : options.refspecs) specs.push_back(const_cast<char*>(spec.c_str()));
  git_strarray array{specs.data(), specs.size()};
  git_fetch_options fetch = GIT_FETCH_OPTIONS_INIT;
  fetch.callbacks = callbacks;
  // Only what the refspecs name is wanted, not tags that happen to point at fetched commits.
  fetch.download_tags = GIT_REMOTE_DOWNLOAD_TAGS_NONE;
  fetch.update_fetchhead = 0;
  fetch.follow_redirects = GIT_REMOTE_REDIRECT_INITIAL;
  // Brings the objects but moves no reference; update_tips then writes the right-hand sides of the
  // refspecs.
  if (int rc = api.remote_download(remote, &array, &fetch); rc < 0) return failure(rc, "");
  if (int rc =
          api.remote_update_tips(remote, &callbacks, 0, GIT_REMOTE_DOWNLOAD_TAGS_NONE, "fetch");
      rc < 0) {
    return failure(rc, "updating references");
  }
  return head_target;
}

Result<std::string> Repository::resolve_commit(std::string_view rev) const {
  const Api& api = *s_->api;
  const std::string spec = std::string(rev) + "^{commit}";
  git_object* commit = nullptr;
  if (int rc = api.revparse_single(&commit, s_->repo, spec.c_str()); rc < 0) {
    return fail(rc == GIT_ENOTFOUND || rc == GIT_EAMBIGUOUS || rc == GIT_EINVALIDSPEC
                    ? Code::kNotFound
                    : Code::kInternal,
                "resolving " + std::string(rev) + ": " + s_->last_error(rc));
  }
  // The id is part of the object, so it is turned into text before the object is freed.
  std::string id = s_->oid_hex(api.object_id(commit));
  api.object_free(commit);
  return id;
}

// An empty `branch` detaches HEAD at the commit; otherwise the branch is made, or moved if it
// exists, and HEAD is set to it.
Result<void> Repository::set_head(std::string_view branch, std::string_view commit) {
  const Api& api = *s_->api;
  git_oid id;
  const std::string hex(commit);
  if (!is_hex_id(hex) || api.oid_fromstr(&id, hex.c_str()) < 0) {
    return fail(Code::kInvalidArgument, "setting HEAD: " + gofmt::quote(hex) + " is no commit id");
  }
  if (branch.empty()) {
    if (int rc = api.repository_set_head_detached(s_->repo, &id); rc < 0) {
      return fail(Code::kInternal, "setting HEAD: " + s_->last_error(rc));
    }
    return {};
  }
  const std::string name = "refs/heads/" + std::string(branch);
  git_reference* ref = nullptr;
  if (int rc = api.reference_create(&ref, s_->repo, name.c_str(), &id, 1, "clone"); rc < 0) {
    return fail(Code::kInvalidArgument, "making " + name + ": " + s_->last_error(rc));
  }
  api.reference_free(ref);
  if (int rc = api.repository_set_head(s_->repo, name.c_str()); rc < 0) {
    return fail(Code::kInternal, "setting HEAD: " + s_->last_error(rc));
  }
  return {};
}

Result<Head> Repository::head() const {
  const Api& api = *s_->api;
  git_reference* ref = nullptr;
  // In a new repository HEAD names a branch that has no commit yet; libgit2 answers
  // GIT_EUNBORNBRANCH, which is reported as not found.
  if (int rc = api.repository_head(&ref, s_->repo); rc < 0) {
    return fail(rc == GIT_EUNBORNBRANCH || rc == GIT_ENOTFOUND ? Code::kNotFound : Code::kInternal,
                "reading HEAD: " + s_->last_error(rc));
  }
  Head out{.name = api.reference_name(ref)};
  api.reference_free(ref);
  auto id = resolve_commit("HEAD");
  if (!id) return std::unexpected(std::move(id).error());
  out.commit = std::move(*id);
  return out;
}

namespace {

// Writes trees of one repository into a filesystem.
class FsTreeWriter {
 public:
  FsTreeWriter(const Api& api, git_repository* repo, const Ctx& ctx, fs::FileSystem& out)
      : api_(api), repo_(repo), ctx_(ctx), out_(out) {}

  // Checks each name just before writing it, so entries ahead of a refused one are already in
  // `out_`. `prefix` has no closing slash: "a" and "b" give "a/b", and at the root the name stands
  // alone.
  Result<void> write(const git_tree* tree, const std::string& prefix) {
    const std::size_t n = api_.tree_entrycount(tree);
    for (std::size_t i = 0; i < n; ++i) {
      if (ctx_.cancelled()) return fail(Code::kCancelled, "context canceled");
      if (ctx_.expired()) return fail(Code::kDeadlineExceeded, "context deadline exceeded");
      const git_tree_entry* e = api_.tree_entry_byindex(tree, i);
      const std::string name = api_.tree_entry_name(e);
      const std::string path = prefix.empty() ? name : prefix + "/" + name;
      if (std::string why = unsafe_name(name); !why.empty()) {
        return fail(Code::kInvalidArgument,
                    "refusing the entry " + gofmt::quote(path) + ": " + why);
      }
      auto ok = entry(e, path);
      if (!ok) return ok;
    }
    return {};
  }

  // Does not check `path`; write_tree does so for each component before it calls.
  Result<void> write_at(const git_tree_entry* e, const std::string& path) { return entry(e, path); }

 private:
  Result<void> entry(const git_tree_entry* e, const std::string& path) {
    const git_filemode_t mode = api_.tree_entry_filemode(e);
    // Links are left out without an error, so this writer makes files and directories only.
    if (mode == GIT_FILEMODE_LINK) return {};
    if (mode == GIT_FILEMODE_TREE || mode == GIT_FILEMODE_COMMIT) {
      if (auto ok = out_.mkdir_all(path, 0755); !ok) return ok;
      if (mode == GIT_FILEMODE_COMMIT) return {};
      git_tree* sub = nullptr;
      if (api_.tree_lookup(&sub, repo_, api_.tree_entry_id(e)) < 0) {
        return fail(Code::kDataLoss, "reading the tree of " + gofmt::quote(path));
      }
      std::unique_ptr<git_tree, void (*)(git_tree*)> held(sub, api_.tree_free);
      return write(sub, path);
    }
    git_blob* blob = nullptr;
    if (api_.blob_lookup(&blob, repo_, api_.tree_entry_id(e)) < 0) {
      return fail(Code::kDataLoss, "reading " + gofmt::quote(path));
    }
    std::unique_ptr<git_blob, void (*)(git_blob*)> held(blob, api_.blob_free);
    const std::string_view data(static_cast<const char*>(api_.blob_rawcontent(blob)),
                                static_cast<std::size_t>(api_.blob_rawsize(blob)));
    return out_.write_file(path, data, mode == GIT_FILEMODE_BLOB_EXECUTABLE ? 0755 : 0644);
  }

  const Api& api_;
  git_repository* repo_;
  const Ctx& ctx_;
  fs::FileSystem& out_;
};

// `path` as a clean relative path inside a repository ("" for its root), or
// nullopt when it climbs out.
std::optional<std::string> tree_path(std::string_view path) {
  // "a/./b//../c" collects a and b, drops b at ".." and ends as "a/c". A leading slash makes an
  // empty part and vanishes, so "/a" is "a".
  std::vector<std::string> parts;
  std::size_t at = 0;
  while (at <= path.size()) {
    const auto slash = path.find('/', at);
    const std::string_view part =
        path.substr(at, slash == std::string_view::npos ? std::string_view::npos : slash - at);
    if (part == "..") {
      // Climbing above the root fails at that point, even if later parts would come back down:
      // "../a" gives nullopt.
      if (parts.empty()) return std::nullopt;
      parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.emplace_back(part);
    }
    if (slash == std::string_view::npos) break;
    at = slash + 1;
  }
  std::string out;
  for (const std::string& p : parts) out += (out.empty() ? "" : "/") + p;
  return out;
}

}  // namespace

Result<void> Repository::write_tree(const Ctx& ctx, std::string_view commit, std::string_view path,
                                    fs::FileSystem& out) const {
  const Api& api = *s_->api;
  const std::string what = "writing the tree of " + std::string(commit);
  const auto inside = tree_path(path);
  if (!inside) {
    return failed(Code::kInvalidArgument, what,
                  "the path " + gofmt::quote(path) + " leaves the repository");
  }
  // "^{tree}" goes from a commit or tag to its tree, which makes the cast below valid.
  const std::string spec = std::string(commit) + "^{tree}";
  git_object* object = nullptr;
  if (int rc = api.revparse_single(&object, s_->repo, spec.c_str()); rc < 0) {
    return failed(rc == GIT_ENOTFOUND ? Code::kNotFound : Code::kInternal, what,
                  s_->last_error(rc));
  }
  std::unique_ptr<git_object, void (*)(git_object*)> held(object, api.object_free);
  const auto* tree = reinterpret_cast<const git_tree*>(object);
  FsTreeWriter writer(api, s_->repo, ctx, out);
  if (inside->empty()) {
    if (auto ok = writer.write(tree, ""); !ok) return wrap(std::move(ok).error(), what);
    return {};
  }
  git_tree_entry* entry = nullptr;
  if (int rc = api.tree_entry_bypath(&entry, tree, inside->c_str()); rc < 0) {
    // A path the commit does not have, or one that is no directory, writes nothing and is still a
    // success.
    if (rc == GIT_ENOTFOUND) return {};
    return failed(Code::kInternal, what, s_->last_error(rc));
  }
  std::unique_ptr<git_tree_entry, void (*)(git_tree_entry*)> held_entry(entry, api.tree_entry_free);
  if (api.tree_entry_filemode(entry) != GIT_FILEMODE_TREE) return {};
  // write_at does not check the path it is given, so its components are checked here one by one.
  // For "a/b" the turns see [0, 1) and [2, 3), and `at` = 4 ends the loop. tree_path has resolved
  // ".." already, but ".git" is still caught here.
  for (std::size_t at = 0; at <= inside->size();) {
    const auto slash = std::min(inside->find('/', at), inside->size());
    if (std::string why = unsafe_name(std::string_view(*inside).substr(at, slash - at));
        !why.empty()) {
      return failed(Code::kInvalidArgument, what,
                    "refusing the path " + gofmt::quote(*inside) + ": " + why);
    }
    at = slash + 1;
  }
  if (auto ok = writer.write_at(entry, *inside); !ok) return wrap(std::move(ok).error(), what);
  return {};
}

}  // namespace velmora::git
