/*
 * Finds the credential for a registry, from a Docker configuration file or from a fixed list. The
 * Docker path reads config.json anew for each resolve, asks the credential helper the file names,
 * and turns to the file's `auths` when there is no helper or the helper does not know the server.
 * On that path both the asked name and the file's keys go through registry_of_key before they are
 * compared, so the spellings of Docker Hub meet as docker.io. Finding no entry is not an error: it
 * gives an empty Credential. A helper that fails or a file that does not parse is one.
 */
#include <cstdlib>

#include "platform/io/base64.h"
#include "platform/io/io.h"
#include "platform/json/parse.h"
#include "platform/oci/remote/remote.h"

namespace velmora::oci::remote {
namespace {

// The registry a key of `auths` names: without scheme and path, with the
// Docker Hub's index names folded into docker.io.
std::string registry_of_key(std::string_view key) {
  if (auto p = key.find("://"); p != std::string_view::npos) key.remove_prefix(p + 3);
  // Without a '/' the search gives npos and the whole key stays. "reg:5000/v2/" becomes
  // "reg:5000": the port is part of the name and is kept.
  key = key.substr(0, key.find('/'));
  if (key == "index.docker.io" || key == "registry-1.docker.io") return "docker.io";
  return std::string(key);
}

// Turns the folded name back into the key under which Docker files its Hub login. Asked for plain
// docker.io, a helper would not find that login.
std::string server_for_helper(std::string_view registry) {
  return registry == "docker.io" ? "https://index.docker.io/v1/" : std::string(registry);
}

// A missing member and one that is not a string both read as empty, so callers have a single case
// to test.
std::string string_member(const json::Value& v, std::string_view key) {
  const json::Value* m = v.find(key);
  return m && m->is_string() ? m->as_string() : std::string();
}

// The helper's credential; nullopt when it does not know the server.
Result<std::optional<Credential>> from_helper(const Ctx& ctx, proc::Runner* runner,
                                              const std::string& name,
                                              const std::string& registry) {
  const std::string program = "docker-credential-" + name;
  if (!runner)
    return fail(Code::kFailedPrecondition, "the Docker configuration names the credential helper " +
                                               program + " but nothing may run it");
  // A credential helper takes the server's name on standard input and answers with a JSON object
  // on standard output.
  auto out =
      runner->run(ctx, {.program = program,
                        .args = {"get"},
                        .input = server_for_helper(registry),
                        .own_group = true});
  if (!out) {
    const Error& e = out.error();
    // Helpers say so on standard output and exit with 1 for an unknown server.
    const auto* said = errors::find_payload<proc::ChildOutput>(e);
    // nullopt rather than an error lets credential() go on to `auths`; other failures end the
    // lookup there.
    if (said && said->out.find("credentials not found") != std::string::npos) return std::nullopt;
    return fail(e.code(), "running " + program + " get for " + registry + ": " + e.message());
  }
  // The same words can come with a successful exit. They are not JSON, so this test has to stand
  // before the parse.
  if (out->out.find("credentials not found") != std::string::npos) return std::nullopt;
  auto v = json::parse(out->out);
  if (!v || !v->is_object())
    return fail(Code::kInvalidArgument, program + " get for " + registry + " did not answer JSON");
  Credential c;
  std::string user = string_member(*v, "Username");
  std::string secret = string_member(*v, "Secret");
  // The user name "<token>" is the helpers' mark for a Secret that is an identity token. It must
  // not end up as a password, since the two are sent to the token service in different ways.
  if (user == "<token>") {
    c.identity_token = secret;
  } else {
    c.username = user;
    c.password = secret;
  }
  return std::optional<Credential>(c);
}

class DockerKeychain final : public Keychain {
 public:
  explicit DockerKeychain(DockerConfigOptions o) : options_(std::move(o)) {}

  Result<Credential> resolve(const Ctx& ctx, std::string_view registry) const override {
    // Nothing is cached here, so a login made while the process runs is seen by the next resolve.
    auto config = load_docker_config(options_);
    if (!config) return std::unexpected(std::move(config).error());
    return config->credential(ctx, registry);
  }

 private:
  DockerConfigOptions options_;
};

// The first entry with exactly the asked name wins. Names are not folded here, so an entry has to
// spell the registry as the caller does.
class StaticKeychain final : public Keychain {
 public:
  explicit StaticKeychain(std::vector<std::pair<std::string, Credential>> e)
      : entries_(std::move(e)) {}
  Result<Credential> resolve(const Ctx&, std::string_view registry) const override {
    for (const auto& [r, c] : entries_)
      if (r == registry) return c;
    return Credential{};
  }

 private:
  std::vector<std::pair<std::string, Credential>> entries_;
};

}  // namespace

Result<DockerConfig> load_docker_config(const DockerConfigOptions& options) {
  DockerConfig config{.runner = options.runner};
  std::string dir = options.dir;
  if (dir.empty()) {
    // options.dir comes first, then DOCKER_CONFIG, then .docker under HOME. A variable set to the
    // empty string counts as unset.
    if (const char* d = std::getenv("DOCKER_CONFIG"); d && *d) {
      dir = d;
    } else if (const char* home = std::getenv("HOME"); home && *home) {
      dir = std::string(home) + "/.docker";
    } else {
      return config;
    }
  }
  const std::string path = dir + "/config.json";
  auto in = io::open_file(path);
  if (!in) {
    // No file means that nobody has logged in, which is an ordinary state. Other failures to open
    // it are reported, so that a login the user does have is not passed over silently.
    if (in.error().code() == Code::kNotFound) return config;
    return wrap(std::move(in).error(), "reading the Docker configuration");
  }
  // Bounds the read at 16 MiB (16 << 20 bytes).
  auto text = io::read_all(**in, 16 << 20);
  if (!text) return wrap(std::move(text).error(), "reading " + path);
  auto document = json::parse(*text);
  if (!document || !document->is_object())
    return fail(Code::kInvalidArgument, path + " is not a JSON object");
  config.path = path;
  config.document = std::move(*document);
  return config;
}

Result<Credential> DockerConfig::credential(const Ctx& ctx, std::string_view registry) const {
  if (!document.is_object()) return Credential{};
  const std::string want = registry_of_key(registry);
  std::string helper;
  if (const json::Value* helpers = document.find("credHelpers"); helpers && helpers->is_object()) {
    // The loop does not stop at a match: of several keys that fold to the same registry, the last
    // one visited decides. A match here takes precedence over the general `credsStore` below.
    for (const auto& [k, v] : helpers->as_object())
      if (registry_of_key(k) == want && v.is_string()) helper = v.as_string();
  }
  if (helper.empty()) helper = string_member(document, "credsStore");
  if (!helper.empty()) {
    auto c = from_helper(ctx, runner, helper, want);
    if (!c) return std::unexpected(std::move(c).error());
    if (*c) return **c;
  }
  if (const json::Value* auths = document.find("auths"); auths && auths->is_object()) {
    for (const auto& [k, v] : auths->as_object()) {
      if (registry_of_key(k) != want || !v.is_object()) continue;
      // The first matching object decides, even when it holds nothing usable; later keys for the
      // same registry are not looked at.
      Credential c{.username = string_member(v, "username"),
                   .password = string_member(v, "password"),
                   .identity_token = string_member(v, "identitytoken"),
                   .registry_token = string_member(v, "registrytoken")};
      if (std::string auth = string_member(v, "auth"); !auth.empty()) {
        auto plain = io::base64_decode(auth);
        // A failed decode and a text without a colon both end as npos and so share one error.
        auto colon = plain ? plain->find(':') : std::string::npos;
        if (colon == std::string::npos)
          return fail(Code::kInvalidArgument,
                      path + ": the \"auth\" entry for " + k + " is not base64 of user:password");
        // Replaces the plain members read above and leaves the tokens as they are. The split is at
        // the first colon, so a password may hold colons: "bob:a:b" gives the user bob and the
        // password a:b.
        c.username = plain->substr(0, colon);
        c.password = plain->substr(colon + 1);
      }
      return c;
    }
  }
  return Credential{};
}

std::unique_ptr<Keychain> docker_keychain(DockerConfigOptions options) {
  return std::make_unique<DockerKeychain>(std::move(options));
}

std::unique_ptr<Keychain> static_keychain(std::vector<std::pair<std::string, Credential>> entries) {
  return std::make_unique<StaticKeychain>(std::move(entries));
}

}  // namespace velmora::oci::remote
