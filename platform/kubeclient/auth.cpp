/*
 * Wraps an HTTP transport so that requests go out with an Authorization header made from the
 * connection's config. round_trip() asks authorization() for the header value, sends a copy of the
 * request carrying it, and after a 401 runs a credential plugin once more. Tokens from a file or a
 * plugin are cached in the object under one mutex, so one transport can serve several threads. If
 * no credentials are configured, the request passes through unchanged.
 */
#include <chrono>
#include <mutex>
#include <optional>

#include "platform/json/encode.h"
#include "platform/json/parse.h"
#include "platform/kube/time.h"
#include "platform/kubeclient/base64.h"
#include "platform/kubeclient/connect.h"

namespace velmora::kubeclient {
namespace {

using Clock = std::chrono::steady_clock;

// Strips trailing line ends and spaces, since a line end cannot stand in a header value:
// "file-token\n" becomes "file-token". Leading space stays.
std::string chomp(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

class AuthTransport final : public http::Transport {
 public:
  AuthTransport(std::unique_ptr<http::Transport> next, const RestConfig& config,
                const ClientOptions& options)
      : next_(std::move(next)),
        token_(config.bearer_token),
        token_file_(config.bearer_token_file),
        username_(config.username),
        password_(config.password),
        exec_(config.exec),
        runner_(options.runner),
        fs_(options.fs) {
    // Made only when a token file must be read and the caller gave no filesystem; own_fs_ keeps it
    // alive behind the raw pointer.
    if (!fs_ && !token_file_.empty()) {
      own_fs_ = fs::new_os_filesystem();
      fs_ = own_fs_.get();
    }
  }

  Result<http::Response> round_trip(const Ctx& ctx, const http::Request& request) override {
    auto header = authorization(ctx, false);
    if (!header) return std::unexpected(std::move(header).error());
    if (header->empty()) return next_->round_trip(ctx, request);
    // The caller's request is const, so the header goes on a copy, which the retry below uses
    // again.
    http::Request authed = request;
    http::set_header(authed.headers, "Authorization", *header);
    auto r = next_->round_trip(ctx, authed);
    // A plugin's token may have been revoked before it expired: ask once more.
    if (r && r->status == 401 && exec_) {
      header = authorization(ctx, true);
      if (!header) return std::unexpected(std::move(header).error());
      http::set_header(authed.headers, "Authorization", *header);
      // This answer is returned whatever its status, so a lasting 401 reaches the caller instead
      // of looping.
      return next_->round_trip(ctx, authed);
    }
    return r;
  }

 private:
  // Returns the whole header value, or an empty string for no credentials. The order of the checks
  // is the precedence: with both a plugin and a fixed token configured, the plugin wins.
  // exec_token() locks mu_ itself, so it must be called without the lock held.
  Result<std::string> authorization(const Ctx& ctx, bool refresh) {
    if (exec_) {
      auto t = exec_token(ctx, refresh);
      if (!t) return std::unexpected(std::move(t).error());
      return "Bearer " + *t;
    }
    if (!token_.empty()) return "Bearer " + token_;
    if (!token_file_.empty()) {
      std::lock_guard lock(mu_);
      // A token read 30 seconds ago is reused; after 61 seconds the file is read again, which
      // picks up a rotated token. A failed read leaves the old time in place, so the next call
      // tries again.
      if (!file_token_ || Clock::now() - file_read_at_ > std::chrono::minutes(1)) {
        auto text = fs_->read_file(token_file_);
        if (!text) return wrap(std::move(text).error(), "reading the bearer token file");
        file_token_ = chomp(*text);
        file_read_at_ = Clock::now();
      }
      return "Bearer " + *file_token_;
    }
    if (!username_.empty() || !password_.empty()) {
      return "Basic " + base64_encode(username_ + ":" + password_);
    }
    return std::string();
  }

  Result<std::string> exec_token(const Ctx& ctx, bool refresh) {
    // Held while the plugin runs, so other callers wait and can then use the token it gave instead
    // of starting their own run.
    std::lock_guard lock(mu_);
    if (!refresh && exec_token_ &&
        (!exec_expiry_ || std::chrono::time_point_cast<std::chrono::microseconds>(
                               std::chrono::system_clock::now()) < *exec_expiry_)) {
      return *exec_token_;
    }
    const ExecConfig& c = exec_->config;
    std::string api_version =
        c.api_version.empty() ? "client.authentication.k8s.io/v1" : c.api_version;
    json::Object spec{{"interactive", false}};
    if (c.provide_cluster_info) spec.set("cluster", json::Object{{"server", exec_->server}});
    auto info = json::encode(json::Object{
        {"kind", "ExecCredential"}, {"apiVersion", api_version}, {"spec", std::move(spec)}});
    proc::Command cmd{.program = c.command,
                      .args = c.args.items(),
                      .err = proc::Stream::kDiscard,
                      .own_group = true};
    for (const auto& e : c.env) cmd.env[e.name] = e.value;
    // Set after the configured variables, so an entry of the same name cannot replace it.
    cmd.env["KUBERNETES_EXEC_INFO"] = info ? *info : "";
    if (!runner_) {
      return fail(Code::kFailedPrecondition,
                  "getting credentials: exec: executable " + c.command +
                      ": no process runner given for credential plugins");
    }
    auto out = runner_->run(ctx, cmd);
    if (!out) {
      std::string hint = c.install_hint.empty() ? "" : "\n\n" + c.install_hint;
      return wrap(std::move(out).error(), "getting credentials: exec: executable " + c.command +
                                              " failed" + hint);
    }
    auto v = json::parse(out->out);
    // A null is handed down the chain, so unparsable output, a missing status and a missing token
    // all end in the one check below.
    const json::Value* status = v ? v->find("status") : nullptr;
    const json::Value* token = status ? status->find("token") : nullptr;
    if (!token || !token->is_string() || token->as_string().empty()) {
      // The plugin's output is not shown: it may hold credentials.
      return fail(Code::kUnauthenticated,
                  "getting credentials: exec plugin " + c.command + " gave no token");
    }
    exec_token_ = token->as_string();
    // Cleared first, or a token without an expiry would inherit that of the token before it.
    exec_expiry_.reset();
    if (const json::Value* exp = status->find("expirationTimestamp"); exp && exp->is_string()) {
      if (auto t = kube::parse_rfc3339(exp->as_string()); t && t->instant) {
        exec_expiry_ = *t->instant;
      }
    }
    return *exec_token_;
  }

  std::unique_ptr<http::Transport> next_;
  std::string token_, token_file_, username_, password_;
  std::optional<ExecPlugin> exec_;
  proc::Runner* runner_;
  const fs::FileSystem* fs_;
  std::unique_ptr<fs::FileSystem> own_fs_;
  // Guards the cached tokens and their times below; the members above are set in the constructor
  // and read without it.
  std::mutex mu_;
  std::optional<std::string> file_token_;
  Clock::time_point file_read_at_;
  std::optional<std::string> exec_token_;
  // Microseconds, not the clock's nanoseconds: far expiry times stay in range.
  std::optional<kube::Microseconds> exec_expiry_;
};

}  // namespace

// Takes ownership of `next`. The runner and filesystem in `options` are kept as plain pointers and
// must outlive the transport.
std::unique_ptr<http::Transport> new_auth_transport(std::unique_ptr<http::Transport> next,
                                                    const RestConfig& config,
                                                    const ClientOptions& options) {
  return std::make_unique<AuthTransport>(std::move(next), config, options);
}

}  // namespace velmora::kubeclient
