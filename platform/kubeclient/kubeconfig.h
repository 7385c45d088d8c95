#pragma once

// Kubeconfig files: their records, the loading rules (the files named in
// KUBECONFIG merged in order, else the user's default file, else the pod's
// in-cluster settings) and the connection settings of one context.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "platform/errors/error.h"
#include "platform/fs/filesystem.h"
#include "platform/http/curl.h"
#include "platform/kube/field.h"

namespace velmora::kubeclient {

struct NamedValue {
  std::string name, value;
  template <class V>
  static void fields(V& v) {
    v("name", &NamedValue::name);
    v("value", &NamedValue::value);
  }
};

// A credential plugin: a program that prints an ExecCredential with a token or
// a client certificate.
struct ExecConfig {
  std::string command;
  kube::List<std::string> args;
  kube::List<NamedValue> env;
  std::string api_version;
  std::string install_hint;
  bool provide_cluster_info = false;
  std::string interactive_mode;
  template <class V>
  static void fields(V& v) {
    v("command", &ExecConfig::command);
    v("args", &ExecConfig::args, kube::kOmitEmpty);
    v("env", &ExecConfig::env, kube::kOmitEmpty);
    v("apiVersion", &ExecConfig::api_version, kube::kOmitEmpty);
    v("installHint", &ExecConfig::install_hint, kube::kOmitEmpty);
    v("provideClusterInfo", &ExecConfig::provide_cluster_info, kube::kOmitEmpty);
    v("interactiveMode", &ExecConfig::interactive_mode, kube::kOmitEmpty);
  }
};

struct Cluster {
  std::string server;
  std::string tls_server_name;
  bool insecure_skip_tls_verify = false;
  std::string certificate_authority;       // a file
  std::string certificate_authority_data;  // base64 of PEM
  std::string proxy_url;
  template <class V>
  static void fields(V& v) {
    v("server", &Cluster::server);
    v("tls-server-name", &Cluster::tls_server_name, kube::kOmitEmpty);
    v("insecure-skip-tls-verify", &Cluster::insecure_skip_tls_verify, kube::kOmitEmpty);
    v("certificate-authority", &Cluster::certificate_authority, kube::kOmitEmpty);
    v("certificate-authority-data", &Cluster::certificate_authority_data, kube::kOmitEmpty);
    v("proxy-url", &Cluster::proxy_url, kube::kOmitEmpty);
  }
};

struct AuthInfo {
  std::string client_certificate, client_certificate_data;
  std::string client_key, client_key_data;
  std::string token, token_file;
  std::string username, password;
  std::optional<ExecConfig> exec;
  template <class V>
  static void fields(V& v) {
    v("client-certificate", &AuthInfo::client_certificate, kube::kOmitEmpty);
    v("client-certificate-data", &AuthInfo::client_certificate_data, kube::kOmitEmpty);
    v("client-key", &AuthInfo::client_key, kube::kOmitEmpty);
    v("client-key-data", &AuthInfo::client_key_data, kube::kOmitEmpty);
    v("token", &AuthInfo::token, kube::kOmitEmpty);
    v("tokenFile", &AuthInfo::token_file, kube::kOmitEmpty);
    v("username", &AuthInfo::username, kube::kOmitEmpty);
    v("password", &AuthInfo::password, kube::kOmitEmpty);
    v("exec", &AuthInfo::exec, kube::kOmitEmpty);
  }
};

struct Context {
  std::string cluster, user, namespace_;
  template <class V>
  static void fields(V& v) {
    v("cluster", &Context::cluster);
    v("user", &Context::user);
    v("namespace", &Context::namespace_, kube::kOmitEmpty);
  }
};

struct NamedCluster {
  std::string name;
  Cluster cluster;
  template <class V>
  static void fields(V& v) {
    v("name", &NamedCluster::name);
    v("cluster", &NamedCluster::cluster);
  }
};
struct NamedAuthInfo {
  std::string name;
  AuthInfo user;
  template <class V>
  static void fields(V& v) {
    v("name", &NamedAuthInfo::name);
    v("user", &NamedAuthInfo::user);
  }
};
struct NamedContext {
  std::string name;
  Context context;
  template <class V>
  static void fields(V& v) {
    v("name", &NamedContext::name);
    v("context", &NamedContext::context);
  }
};

// One kubeconfig, or several merged. Relative file names inside are already
// made absolute against the directory of the file that held them.
struct Config {
  std::string kind = "Config";
  std::string api_version = "v1";
  kube::List<NamedCluster> clusters;
  kube::List<NamedAuthInfo> users;
  kube::List<NamedContext> contexts;
  std::string current_context;
  template <class V>
  static void fields(V& v) {
    v("kind", &Config::kind, kube::kOmitEmpty);
    v("apiVersion", &Config::api_version, kube::kOmitEmpty);
    v("clusters", &Config::clusters);
    v("users", &Config::users);
    v("contexts", &Config::contexts);
    v("current-context", &Config::current_context);
  }

  const Cluster* cluster(std::string_view name) const;
  const AuthInfo* user(std::string_view name) const;
  const Context* context(std::string_view name) const;
};

// Parses one kubeconfig text; `dir` resolves relative file names. Fails with
// kInvalidArgument naming the fault.
Result<Config> parse_config(std::string_view text, const std::string& dir);

struct LoadingRules {
  // Files in order of precedence; empty: $KUBECONFIG split at ':', else
  // $HOME/.kube/config. Files that do not exist are skipped.
  std::vector<std::string> precedence;
  // Read /var/run/secrets/kubernetes.io/serviceaccount when no file exists and
  // KUBERNETES_SERVICE_HOST and KUBERNETES_SERVICE_PORT are set.
  bool in_cluster_fallback = true;
  // Where `precedence` came from, which the error of a load that finds no
  // configuration names: the caller, KUBECONFIG, or the default file of HOME.
  enum class Source { kCaller, kKubeconfigVariable, kDefaultFile };
  Source source = Source::kCaller;
};

// The default rules from the environment.
LoadingRules default_loading_rules();

// Merges the files: a cluster, user or context takes its entry from the first
// file that names it, current-context from the first file that sets it. A
// missing file is skipped; an unreadable or malformed one fails, naming it.
Result<Config> load(const fs::FileSystem& fs, const LoadingRules& rules);

struct Overrides {
  std::string context;  // replaces current-context when set
  std::string namespace_;
};

// A credential plugin as a connection runs it.
struct ExecPlugin {
  ExecConfig config;
  std::string server;  // for provideClusterInfo
};

// What a connection needs: where the server is, how to trust it and who we are.
struct RestConfig {
  std::string host;  // "https://host:port", no trailing slash
  http::TLSConfig tls;
  std::string bearer_token;
  std::string bearer_token_file;  // read again on each connection set-up
  std::string username, password;
  std::optional<ExecPlugin> exec;
  // The client-side request rate and burst. 0: the client's defaults,
  // kDefaultQPS and kDefaultBurst; a negative rate: no limit.
  float qps = 0;
  int burst = 0;
  std::string user_agent = "velmora";
  // Network time-outs, as cluster clients usually have them (0: none): making
  // the connection, its TLS handshake, TCP keep-alive probes on idle
  // connections, and the silence after which a request whose answer has not
  // come fails (the API server itself ends ordinary requests after a minute; a
  // watch may idle once it started).
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};
  std::chrono::milliseconds tls_handshake_timeout{std::chrono::seconds(10)};
  std::chrono::seconds keep_alive{30};
  std::chrono::milliseconds response_idle_timeout{std::chrono::seconds(60)};
};
inline constexpr float kDefaultQPS = 5;
inline constexpr int kDefaultBurst = 10;

// The context's connection settings and namespace ("default" when the context
// names none). Unknown contexts, clusters without a server and unreadable
// certificate files fail with kInvalidArgument.
struct ClientConfig {
  RestConfig rest;
  std::string namespace_;
  std::string context;  // the context used
};
Result<ClientConfig> client_config(const fs::FileSystem& fs, const Config& config,
                                   const Overrides& overrides);

// Loading and resolving in one step, with the in-cluster fallback of `rules`.
// When there is nothing to connect with (no file, no pod's settings, or no
// current context), fails with "invalid configuration: no configuration has
// been provided: " and what was looked at: the files and the variables.
Result<ClientConfig> load_client_config(const fs::FileSystem& fs, const LoadingRules& rules,
                                        const Overrides& overrides);

}  // namespace velmora::kubeclient
