/*
 * Turns kubeconfig text into the settings of one connection. load_files reads the listed files in
 * order, has parse_config make each one's relative paths absolute, and merges them into one Config
 * in which the earlier file wins. client_config then follows names from context to cluster and
 * user and reads the PEM texts they point to. load_client_config joins both steps and uses the
 * pod's environment and mounted files only when no listed file was found. Nothing is cached: files
 * and environment variables are read again on each call.
 */
#include "platform/kubeclient/kubeconfig.h"

#include <cstdlib>

#include "platform/kube/codec.h"
#include "platform/kubeclient/base64.h"
#include "platform/yaml/reader.h"

namespace velmora::kubeclient {
namespace {

// in_cluster appends "/token", "/ca.crt" and "/namespace" to this, so it has no trailing slash.
constexpr const char* kServiceAccountDir = "/var/run/secrets/kubernetes.io/serviceaccount";

// getenv returns null for an unset variable, and a std::string must not be built from null.
// Callers therefore see an unset variable and an empty one as the same thing.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Rewrites `path` in place. An empty path means "not given" and must stay empty, or the directory
// itself would later be read as a file. With dir "/home/a", "ca.pem" becomes "/home/a/ca.pem",
// while "/etc/ca.pem" is left alone.
void resolve(std::string& path, const std::string& dir) {
  if (!path.empty() && path.front() != '/' && !dir.empty()) path = dir + "/" + path;
}

// Adds the entries of `from` whose names `into` does not have yet.
template <class T>
void merge_named(kube::List<T>& into, const kube::List<T>& from) {
  // Entries are taken whole or not at all; the fields of two entries with one name are never
  // mixed. Because the search runs over the growing `into`, a name repeated within `from` also
  // keeps just its first entry.
  for (const T& entry : from) {
    bool have = false;
    for (const T& mine : into) have = have || mine.name == entry.name;
    if (!have) into.items().push_back(entry);
  }
}

// Shared start of the errors from nothing_found and client_config, so both report the lack of a
// configuration in the same words.
constexpr const char* kNoConfiguration =
    "invalid configuration: no configuration has been provided";

// The merged config alone can't tell "no file exists" from "the files are empty", and
// load_client_config treats the two differently, so the paths are kept beside it.
struct Loaded {
  Config config;
  std::vector<std::string> read;  // the files that exist, in order
};

std::string quoted_list(const std::vector<std::string>& paths) {
  std::string out;
  for (const std::string& p : paths) {
    if (!out.empty()) out += ", ";
    out += "\"" + p + "\"";
  }
  return out;
}

// The error of a load that found nothing to connect with: which files and
// variables were looked at.
Error nothing_found(const LoadingRules& rules, const Loaded& loaded) {
  // Some file was read, so what is missing is a current-context. The message lists `read` rather
  // than `precedence`, which leaves out files that do not exist.
  if (!loaded.read.empty()) {
    const std::string which =
        loaded.read.size() == 1 ? quoted_list(loaded.read) + " sets no current-context"
                                : "none of " + quoted_list(loaded.read) + " sets a current-context";
    return Error(Code::kInvalidArgument,
                 std::string(kNoConfiguration) + ": " + which + ", and none was chosen");
  }
  std::string files;
  // From here on no file was read, so the message names the paths that were tried, worded by where
  // the list came from.
  const std::string listed = quoted_list(rules.precedence);
  switch (rules.source) {
    case LoadingRules::Source::kKubeconfigVariable:
      files = rules.precedence.size() == 1
                  ? "the file KUBECONFIG names, " + listed + ", does not exist"
                  : "none of the files KUBECONFIG names (" + listed + ") exists";
      break;
    case LoadingRules::Source::kDefaultFile:
      files = rules.precedence.empty()
                  ? "neither KUBECONFIG nor HOME, whose .kube/config is the default file, is set"
                  : "KUBECONFIG is not set and the default file " + listed + " does not exist";
      break;
    case LoadingRules::Source::kCaller:
      files = rules.precedence.empty()       ? "no kubeconfig file was named"
              : rules.precedence.size() == 1 ? "the file " + listed + " does not exist"
                                             : "none of the files " + listed + " exists";
      break;
  }
  // load_client_config gets here with the fallback on only if at least one of the two variables is
  // empty. That is why a set host is enough to conclude that the port is the missing one.
  if (rules.in_cluster_fallback) {
    const bool host = !env("KUBERNETES_SERVICE_HOST").empty();
    const bool port = !env("KUBERNETES_SERVICE_PORT").empty();
    files += host   ? "; KUBERNETES_SERVICE_PORT, set in a cluster's pods, is not set"
             : port ? "; KUBERNETES_SERVICE_HOST, set in a cluster's pods, is not set"
                    : "; KUBERNETES_SERVICE_HOST and KUBERNETES_SERVICE_PORT, set in a "
                      "cluster's pods, are not set";
  }
  return Error(Code::kInvalidArgument, std::string(kNoConfiguration) + ": " + files);
}

Result<Loaded> load_files(const fs::FileSystem& fs, const LoadingRules& rules) {
  Loaded out;
  for (const std::string& path : rules.precedence) {
    if (path.empty()) continue;
    auto text = fs.read_file(path);
    if (!text) {
      // Only a missing file is passed over. Another read error ends the load, since skipping that
      // file could let a later one supply a different cluster or user under the same name.
      if (text.error().code() == Code::kNotFound) continue;
      return wrap(std::move(text).error(), "error loading config file \"" + path + "\"");
    }
    // Paths must be resolved before the merge, because a merged entry no longer tells which file
    // it came from.
    auto one = parse_config(*text, fs::dir(path));
    if (!one) return wrap(std::move(one).error(), "error loading config file \"" + path + "\"");
    // Recorded even when the file turns out to be empty, so an empty kubeconfig still counts as
    // found and keeps the in-cluster fallback from being used.
    out.read.push_back(path);
    merge_named(out.config.clusters, one->clusters);
    merge_named(out.config.users, one->users);
    merge_named(out.config.contexts, one->contexts);
    if (out.config.current_context.empty()) out.config.current_context = one->current_context;
  }
  return out;
}

// A PEM text given inline (base64) or as a file.
Result<std::string> pem(const fs::FileSystem& fs, const std::string& data, const std::string& file,
                        std::string_view what) {
  // Inline data wins: when both are given, the file is not even opened.
  if (!data.empty()) {
    auto decoded = base64_decode(data);
    if (!decoded)
      return wrap(std::move(decoded).error(), std::string("decoding ") + std::string(what));
    return decoded;
  }
  // Having neither is no error. The empty text tells client_config that the item was not
  // configured.
  if (file.empty()) return std::string();
  auto text = fs.read_file(file);
  if (!text) return wrap(std::move(text).error(), std::string("reading ") + std::string(what));
  return text;
}

// Builds the settings from the pod's surroundings instead of a kubeconfig. The caller must have
// checked that both variables are non-empty, as the URL is put together without a test.
Result<ClientConfig> in_cluster(const fs::FileSystem& fs) {
  std::string host = env("KUBERNETES_SERVICE_HOST"), port = env("KUBERNETES_SERVICE_PORT");
  ClientConfig out;
  out.rest.host = "https://" + (host.find(':') != std::string::npos ? "[" + host + "]" : host) +
                  ":" + port;
  // Just the path is stored here; the token itself is not read at this point.
  out.rest.bearer_token_file = std::string(kServiceAccountDir) + "/token";
  auto ca = fs.read_file(std::string(kServiceAccountDir) + "/ca.crt");
  if (ca) out.rest.tls.ca_pem = *ca;
  auto ns = fs.read_file(std::string(kServiceAccountDir) + "/namespace");
  out.namespace_ = ns && !ns->empty() ? *ns : "default";
  // A line break at the end of the file would otherwise become part of the name: "team\n" is cut
  // to "team".
  while (!out.namespace_.empty() &&
         (out.namespace_.back() == '\n' || out.namespace_.back() == ' ')) {
    out.namespace_.pop_back();
  }
  return out;
}

}  // namespace

// Returns a pointer into this Config's own list, or nullptr when no entry matches. It is valid
// only while the Config lives and the list is unchanged. user() and context() work the same way.
const Cluster* Config::cluster(std::string_view name) const {
  for (const auto& c : clusters) {
    if (c.name == name) return &c.cluster;
  }
  return nullptr;
}
const AuthInfo* Config::user(std::string_view name) const {
  for (const auto& u : users) {
    if (u.name == name) return &u.user;
  }
  return nullptr;
}
const Context* Config::context(std::string_view name) const {
  for (const auto& c : contexts) {
    if (c.name == name) return &c.context;
  }
  return nullptr;
}

Result<Config> parse_config(std::string_view text, const std::string& dir) {
  auto value = yaml::parse(text);
  if (!value) return std::unexpected(std::move(value).error());
  Config config;
  // An empty text gives a Config with its defaults rather than an error, so an empty file can take
  // part in a merge.
  if (value->is_null()) return config;
  if (!value->is_object()) {
    return fail(Code::kInvalidArgument, "a kubeconfig must be a mapping");
  }
  // The error does not name the file, which is unknown here; load_files adds the path.
  if (auto r = kube::decode(*value, config); !r) return std::unexpected(std::move(r).error());
  for (auto& c : config.clusters) resolve(c.cluster.certificate_authority, dir);
  for (auto& u : config.users) {
    resolve(u.user.client_certificate, dir);
    resolve(u.user.client_key, dir);
    resolve(u.user.token_file, dir);
    // Only a command containing a slash is a path. With dir "/home/a", "bin/login" becomes
    // "/home/a/bin/login", while a bare "login" stays as written.
    if (u.user.exec && u.user.exec->command.find('/') != std::string::npos) {
      resolve(u.user.exec->command, dir);
    }
  }
  return config;
}

LoadingRules default_loading_rules() {
  LoadingRules rules;
  std::string list = env("KUBECONFIG");
  if (!list.empty()) {
    std::size_t start = 0;
    while (true) {
      auto colon = list.find(':', start);
      // On the last piece `colon` is npos, which as a length means the rest of the string.
      std::string one = list.substr(start, colon == std::string::npos ? colon : colon - start);
      bool seen = false;
      for (const auto& p : rules.precedence) seen = seen || p == one;
      // Empty pieces and repeats are dropped, keeping first positions: "/x::/y:/x" gives "/x",
      // "/y".
      if (!one.empty() && !seen) rules.precedence.push_back(one);
      if (colon == std::string::npos) break;
      start = colon + 1;
    }
    rules.source = LoadingRules::Source::kKubeconfigVariable;
  } else {
    rules.source = LoadingRules::Source::kDefaultFile;
    // Without HOME the list stays empty, and nothing_found has its own wording for that case.
    if (std::string home = env("HOME"); !home.empty()) {
      rules.precedence.push_back(home + "/.kube/config");
    }
  }
  return rules;
}

// Has no in-cluster fallback and does not ask for a current-context. If none of the files exist,
// it succeeds with an empty Config.
Result<Config> load(const fs::FileSystem& fs, const LoadingRules& rules) {
  auto loaded = load_files(fs, rules);
  if (!loaded) return std::unexpected(std::move(loaded).error());
  return std::move(loaded->config);
}

Result<ClientConfig> client_config(const fs::FileSystem& fs, const Config& config,
                                   const Overrides& overrides) {
  const std::string name =
      overrides.context.empty() ? config.current_context : overrides.context;
  // Reached by callers that pass a Config of their own; load_client_config catches this case
  // earlier with a more detailed error.
  if (name.empty()) {
    return fail(Code::kInvalidArgument,
                std::string(kNoConfiguration) + ": no current-context is set, and none was chosen");
  }
  const Context* context = config.context(name);
  if (!context) return fail(Code::kInvalidArgument, "context \"" + name + "\" does not exist");
  const Cluster* cluster = config.cluster(context->cluster);
  if (!cluster) {
    return fail(Code::kInvalidArgument, "invalid configuration: cluster \"" + context->cluster +
                                            "\" of context \"" + name + "\" does not exist");
  }
  if (cluster->server.empty()) {
    return fail(Code::kInvalidArgument,
                "invalid configuration: no server found for cluster \"" + context->cluster + "\"");
  }
  ClientConfig out;
  out.context = name;
  out.rest.host = cluster->server;
  while (out.rest.host.ends_with('/')) out.rest.host.pop_back();
  out.rest.tls.insecure_skip_verify = cluster->insecure_skip_tls_verify;
  auto ca = pem(fs, cluster->certificate_authority_data, cluster->certificate_authority,
                "certificate authority");
  if (!ca) return std::unexpected(std::move(ca).error());
  out.rest.tls.ca_pem = std::move(*ca);
  // Tested on the loaded text, so a CA from inline data and one from a file both conflict with the
  // insecure flag.
  if (out.rest.tls.insecure_skip_verify && !out.rest.tls.ca_pem.empty()) {
    return fail(Code::kInvalidArgument,
                "specifying a root certificates file with the insecure flag is not allowed");
  }
  // When the context's user has no entry, the credentials keep their empty defaults.
  if (const AuthInfo* user = config.user(context->user)) {
    auto cert = pem(fs, user->client_certificate_data, user->client_certificate,
                    "client certificate");
    if (!cert) return std::unexpected(std::move(cert).error());
    auto key = pem(fs, user->client_key_data, user->client_key, "client key");
    if (!key) return std::unexpected(std::move(key).error());
    // True when exactly one of the two is empty. Both empty means no client certificate and
    // passes.
    if (cert->empty() != key->empty()) {
      return fail(Code::kInvalidArgument,
                  "invalid configuration: a client certificate needs its key and a key its "
                  "certificate");
    }
    out.rest.tls.cert_pem = std::move(*cert);
    out.rest.tls.key_pem = std::move(*key);
    // Every kind of credential present is copied; no choice between them is made here.
    out.rest.bearer_token = user->token;
    out.rest.bearer_token_file = user->token_file;
    out.rest.username = user->username;
    out.rest.password = user->password;
    if (user->exec) out.rest.exec = ExecPlugin{.config = *user->exec, .server = cluster->server};
  }
  // First non-empty wins: the override, then the context's namespace, then "default".
  out.namespace_ = !overrides.namespace_.empty() ? overrides.namespace_
                   : !context->namespace_.empty() ? context->namespace_
                                                  : "default";
  return out;
}

Result<ClientConfig> load_client_config(const fs::FileSystem& fs, const LoadingRules& rules,
                                        const Overrides& overrides) {
  auto loaded = load_files(fs, rules);
  if (!loaded) return std::unexpected(std::move(loaded).error());
  // Needs all of these: no file read, the fallback allowed and both variables set. A file that
  // exists but fails to load has already returned its error above.
  if (loaded->read.empty() && rules.in_cluster_fallback &&
      !env("KUBERNETES_SERVICE_HOST").empty() && !env("KUBERNETES_SERVICE_PORT").empty()) {
    auto out = in_cluster(fs);
    if (out && !overrides.namespace_.empty()) out->namespace_ = overrides.namespace_;
    return out;
  }
  // Checked before client_config because the rules and the list of files read are at hand here, so
  // the error can name them.
  if (overrides.context.empty() && loaded->config.current_context.empty()) {
    return std::unexpected(nothing_found(rules, *loaded));
  }
  return client_config(fs, loaded->config, overrides);
}

}  // namespace velmora::kubeclient
