/*
 * Speaks the registry protocol over HTTP: it reads and pushes manifests, images, indexes and
 * blobs, and lists tags and referrers. The public functions work through a Client for one
 * repository, whose send() adds the authorization, answers one challenge and strips secrets from
 * transport errors. A push goes bottom up: blobs first, then the manifest that names them, then
 * the index above it. Two objects are shared across the process: the known blob locations, which
 * supply repositories to mount from, and the blob writers, which make uploads of the same blob
 * wait for each other.
 */
#include "platform/oci/remote/remote.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <stop_token>
#include <thread>
#include <utility>

#include "platform/io/base64.h"
#include "platform/io/io.h"
#include "platform/json/parse.h"
#include "platform/oci/layer.h"
#include "platform/oci/media_type.h"
#include "platform/oci/remote/locations.h"
#include "platform/task/group.h"
#include "platform/text/text.h"
#include "platform/url/redact.h"

namespace velmora::oci::remote {
namespace {

using io::base64_encode;

// The host (with port) of an absolute URL, without user info.
std::string url_host(std::string_view url) {
  auto p = url.find("://");
  if (p == std::string_view::npos) return {};
  url.remove_prefix(p + 3);
  // The path and the query go first, because an '@' in them must not be taken for the end of the
  // user info. The last '@' before them counts, since a password may hold one:
  // "u:p@q@reg:5000/a@b" gives "reg:5000".
  url = url.substr(0, url.find_first_of("/?#"));
  if (auto at = url.rfind('@'); at != std::string_view::npos) url.remove_prefix(at + 1);
  return std::string(url);
}

// The host name alone: no port, no brackets around an IPv6 address.
std::string host_name(std::string_view registry) {
  if (registry.starts_with('[')) {
    // In "[::1]:5000" the bracket closes at index 4, so close - 1 takes the three characters
    // "::1". Without a closing bracket the rest of the text is taken.
    auto close = registry.find(']');
    return std::string(
        registry.substr(1, close == std::string_view::npos ? registry.npos : close - 1));
  }
  if (std::count(registry.begin(), registry.end(), ':') > 1)
    return std::string(registry);  // bare IPv6
  return std::string(registry.substr(0, registry.find(':')));
}

// Tells whether a password may be sent to `url`: over TLS, or in plain HTTP to this machine only.
bool secure_or_loopback(std::string_view url) {
  return url.starts_with("https://") || is_loopback(url_host(url));
}

std::string resolve_url(std::string_view base, std::string_view location) {
  if (location.find("://") != std::string_view::npos) return std::string(location);
  // The search starts behind "://", or the slashes of the scheme would pass for the start of the
  // path. `base` has to be an absolute URL. If it has no path, all of it is the origin.
  std::string origin(base.substr(0, base.find('/', base.find("://") + 3)));
  if (location.starts_with('/')) return origin + std::string(location);
  return origin + "/" + std::string(location);
}

// Upload locations often carry a query of their own: "up?state=x" with "digest=d" becomes
// "up?state=x&digest=d". `param` has to be escaped by the caller.
std::string with_query(std::string url, std::string_view param) {
  url += url.find('?') == std::string::npos ? '?' : '&';
  url += param;
  return url;
}

// A registry may choose the form of its answer by the Accept header, so the requests that read or
// check a manifest list the index and image types of both families.
std::string accept_manifests() {
  return std::string(media_type::kOciIndex) + ", " + std::string(media_type::kDockerManifestList) +
         ", " + std::string(media_type::kOciManifest) + ", " +
         std::string(media_type::kDockerManifest);
}

struct Challenge {
  std::string scheme;  // lower case
  std::vector<std::pair<std::string, std::string>> params;
  // parse_challenge puts the names in lower case, so `k` has to be in lower case too. The first
  // match wins; a missing parameter reads as empty.
  std::string param(std::string_view k) const {
    for (const auto& [key, v] : params)
      if (key == k) return v;
    return {};
  }
};

// `Bearer realm="...",service="...",scope="..."` or `Basic realm="..."`.
Challenge parse_challenge(std::string_view text) {
  Challenge c;
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  auto sp = text.find(' ');
  c.scheme = text::ascii_lower(text.substr(0, sp));
  // A scheme alone is a complete challenge without parameters.
  if (sp == std::string_view::npos) return c;
  text.remove_prefix(sp + 1);
  while (!text.empty()) {
    while (!text.empty() && (text.front() == ' ' || text.front() == ',')) text.remove_prefix(1);
    // Each round takes at least one '=' off the text, so the loop ends on malformed input as well.
    // Text without another '=' is dropped.
    auto eq = text.find('=');
    if (eq == std::string_view::npos) break;
    std::string key = text::ascii_lower(text.substr(0, eq));
    text.remove_prefix(eq + 1);
    std::string value;
    // A quoted value runs to its closing quote, so the comma in scope="repository:a:pull,push"
    // stays part of the value. An unquoted value ends at the next comma.
    if (!text.empty() && text.front() == '"') {
      text.remove_prefix(1);
      while (!text.empty() && text.front() != '"') {
        // A backslash stands for the character after it, so an escaped quote does not end the
        // value.
        if (text.front() == '\\' && text.size() > 1) text.remove_prefix(1);
        value += text.front();
        text.remove_prefix(1);
      }
      if (!text.empty()) text.remove_prefix(1);
    } else {
      auto end = text.find(',');
      value = std::string(text.substr(0, end));
      text.remove_prefix(end == std::string_view::npos ? text.size() : end);
    }
    c.params.emplace_back(std::move(key), std::move(value));
  }
  return c;
}

// kUnknown means that the table does not list the code. response_error then tries the next entry
// of the answer and at last the HTTP status.
Code code_of_registry_error(std::string_view code) {
  static const std::pair<std::string_view, Code> table[] = {
      {"BLOB_UNKNOWN", Code::kNotFound},
      {"BLOB_UPLOAD_UNKNOWN", Code::kNotFound},
      {"MANIFEST_UNKNOWN", Code::kNotFound},
      {"NAME_UNKNOWN", Code::kNotFound},
      {"UNAUTHORIZED", Code::kUnauthenticated},
      {"DENIED", Code::kPermissionDenied},
      {"UNSUPPORTED", Code::kUnimplemented},
      {"TOOMANYREQUESTS", Code::kUnavailable},
      {"BLOB_UPLOAD_INVALID", Code::kInvalidArgument},
      {"DIGEST_INVALID", Code::kInvalidArgument},
      {"MANIFEST_BLOB_UNKNOWN", Code::kInvalidArgument},
      {"MANIFEST_INVALID", Code::kInvalidArgument},
      {"MANIFEST_UNVERIFIED", Code::kInvalidArgument},
      {"NAME_INVALID", Code::kInvalidArgument},
      {"SIZE_INVALID", Code::kInvalidArgument},
      {"TAG_INVALID", Code::kInvalidArgument},
      {"PAGINATION_NUMBER_INVALID", Code::kInvalidArgument},
      {"RANGE_INVALID", Code::kInvalidArgument},
  };
  for (const auto& [k, c] : table)
    if (k == code) return c;
  return Code::kUnknown;
}

// Used when the body names no listed error code. Status 429 and those from 500 up become
// kUnavailable, the same code the table gives TOOMANYREQUESTS; an unexpected 302 becomes kUnknown.
Code code_of_status(int status) {
  switch (status) {
    case 400: return Code::kInvalidArgument;
    case 401: return Code::kUnauthenticated;
    case 403: return Code::kPermissionDenied;
    case 404: return Code::kNotFound;
    case 405: return Code::kUnimplemented;
    case 409: return Code::kAlreadyExists;
    case 416: return Code::kInvalidArgument;
    case 429: return Code::kUnavailable;
    default: return status >= 500 ? Code::kUnavailable : Code::kUnknown;
  }
}

std::string status_text(int status) {
  switch (status) {
    case 400: return "400 Bad Request";
    case 401: return "401 Unauthorized";
    case 403: return "403 Forbidden";
    case 404: return "404 Not Found";
    case 405: return "405 Method Not Allowed";
    case 409: return "409 Conflict";
    case 416: return "416 Requested Range Not Satisfiable";
    case 429: return "429 Too Many Requests";
    case 500: return "500 Internal Server Error";
    case 502: return "502 Bad Gateway";
    case 503: return "503 Service Unavailable";
    default: return std::to_string(status);
  }
}

}  // namespace

bool is_loopback(std::string_view registry) {
  std::string host = text::ascii_lower(host_name(registry));
  if (host == "localhost" || host == "::1") return true;
  if (!host.starts_with("127.")) return false;
  int parts = 0;
  std::string_view rest = host;
  while (true) {
    auto dot = rest.find('.');
    std::string_view part = rest.substr(0, dot);
    // The order matters: with at most three characters, all of them digits, stoi can neither throw
    // nor overflow.
    if (part.empty() || part.size() > 3 ||
        !std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
        std::stoi(std::string(part)) > 255)
      return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  // Shortened forms such as "127.1" have fewer parts and are refused.
  return parts == 4;
}

std::string scheme_for(std::string_view registry, Scheme scheme) {
  switch (scheme) {
    case Scheme::kHttps: return "https";
    case Scheme::kHttp: return "http";
    case Scheme::kAuto: break;
  }
  // Registries on the local machine are commonly run without TLS; elsewhere HTTPS is the default.
  return is_loopback(registry) ? "http" : "https";
}

// Finds out by asking whether a registry on this machine speaks TLS. For other names no request is
// made, and kAuto later turns into https in scheme_for. When neither request gets a usable answer
// the result is kHttps. The two requests share one context of ten seconds.
Scheme probe_scheme(const Ctx& ctx, http::Transport& transport, std::string_view registry) {
  if (!is_loopback(registry)) return Scheme::kAuto;
  const Ctx probe = ctx.with_timeout(std::chrono::seconds(10));
  const std::string host(registry);
  // Any HTTP answer will do here, whatever its status: it shows that the TLS connection came
  // about.
  if (transport.round_trip(probe, {.url = "https://" + host + "/v2/"})) return Scheme::kHttps;
  // A TLS server asked in plain HTTP answers 400; only a registry's own answer
  // (200, or 401 with a challenge) makes plain HTTP the scheme.
  auto plain = transport.round_trip(probe, {.url = "http://" + host + "/v2/"});
  if (plain && (plain->status == 200 || plain->status == 401)) return Scheme::kHttp;
  return Scheme::kHttps;
}

std::string redact_urls(std::string_view text) {
  // Knows secrets only by the place they stand in a URL. Secrets in running text are the business
  // of Client::clean, which knows their values.
  static constexpr std::array<std::string_view, 11> kSecretParams = {
      "token", "access_token", "refresh_token", "password", "secret", "sig", "signature",
      "x-amz-signature", "x-amz-credential", "x-amz-security-token", "x-goog-signature"};
  return url::redact_urls(text, {.user_info = "redacted@", .secret_params = kSecretParams});
}

namespace {

// Appends to `out` the certificates of `pem` that `seen` does not hold yet, so
// that a directory holding the same certificates as the bundle (as the system's
// usually does) does not make the TLS library parse each of them again. Text
// without certificate blocks goes as it is, for the TLS library to judge.
void add_certificates(std::string& out, std::set<std::string, std::less<>>& seen,
                      std::string_view pem) {
  constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
  constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
  if (pem.find(kBegin) == std::string_view::npos) {
    // The newline keeps the last line of one text from running into the first line of the next.
    if (!pem.empty()) out.append(pem).append("\n");
    return;
  }
  for (auto begin = pem.find(kBegin); begin != std::string_view::npos;
       begin = pem.find(kBegin, begin)) {
    auto end = pem.find(kEnd, begin);
    if (end == std::string_view::npos) {
      out.append(pem.substr(begin)).append("\n");  // unfinished: the TLS library says why
      return;
    }
    // Moves past the end marker, so that the block includes it and the next search starts behind
    // it. What stands between two blocks, such as a comment, is not copied.
    end += kEnd.size();
    std::string_view block = pem.substr(begin, end - begin);
    // insert tells whether the block is new. Blocks are compared as text, so the same certificate
    // with its lines broken differently counts as another one.
    if (seen.insert(std::string(block)).second) out.append(block).append("\n");
    begin = end;
  }
}

}  // namespace

namespace {

constexpr const char* kSystemBundle = "/etc/ssl/certs/ca-certificates.crt";

// The certificate file $SSL_CERT_FILE names and the directories of
// $SSL_CERT_DIR (a colon-separated list), none when unset.
struct TrustVariables {
  std::vector<std::string> files, dirs;
};
TrustVariables trust_variables() {
  TrustVariables out;
  if (const char* f = std::getenv("SSL_CERT_FILE"); f && *f) out.files.emplace_back(f);
  if (const char* d = std::getenv("SSL_CERT_DIR"); d && *d) {
    // "a:b" gives a and b. The last piece has no colon behind it, and that ends the loop.
    std::string_view dirs = d;
    while (true) {
      auto colon = dirs.find(':');
      out.dirs.emplace_back(dirs.substr(0, colon));
      if (colon == std::string_view::npos) break;
      dirs.remove_prefix(colon + 1);
    }
  }
  return out;
}

}  // namespace

// Reads all certificates into one PEM text, unlike registry_trust, which hands over paths. A file
// that cannot be read counts as empty and is not reported. When there is nothing to add, ca_pem
// stays empty, so the transport is not told to replace the system's store.
http::TLSConfig registry_tls(std::string extra_ca_pem, bool insecure_skip_verify) {
  http::TLSConfig tls{.insecure_skip_verify = insecure_skip_verify};
  auto read = [](const std::string& path) -> std::string {
    auto r = io::open_file(path);
    if (!r) return {};
    // Bounds each file at 64 MiB.
    auto text = io::read_all(**r, 64 << 20);
    return text ? std::move(*text) : std::string();
  };
  const TrustVariables vars = trust_variables();
  std::vector<std::string> extra;
  for (const std::string& f : vars.files) extra.push_back(read(f));
  for (const std::string& dir : vars.dirs) {
    // With an error code the iterator yields no entries for a directory that cannot be opened,
    // instead of throwing.
    std::error_code ec;
    std::vector<std::string> files;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
      auto ext = e.path().extension().string();
      if (ext == ".pem" || ext == ".crt") files.push_back(e.path().string());
    }
    // Directories list their files in no fixed order. Sorting makes the resulting text the same on
    // each run.
    std::sort(files.begin(), files.end());
    for (const auto& f : files) extra.push_back(read(f));
  }
  if (!extra_ca_pem.empty()) extra.push_back(std::move(extra_ca_pem));
  // Also true when `extra` has no elements at all, that is, when no variable is set and no PEM was
  // given.
  if (std::all_of(extra.begin(), extra.end(), [](const std::string& e) { return e.empty(); }))
    return tls;
  // A CA bundle given to the transport replaces the system's, so it is read
  // here and the additions go after it.
  std::set<std::string, std::less<>> seen;
  add_certificates(tls.ca_pem, seen, read(kSystemBundle));
  for (const std::string& e : extra) add_certificates(tls.ca_pem, seen, e);
  return tls;
}

// Names the certificate files and directories and leaves reading them to the transport; only the
// extra PEM text is passed on as it is. With no addition the settings for the store stay
// untouched.
http::TLSConfig registry_trust(std::string extra_ca_pem, bool insecure_skip_verify) {
  TrustVariables vars = trust_variables();
  http::TLSConfig tls{.ca_pem = std::move(extra_ca_pem),
                      .insecure_skip_verify = insecure_skip_verify};
  if (tls.ca_pem.empty() && vars.files.empty() && vars.dirs.empty()) return tls;
  // Files or directories given to the transport replace the system's store,
  // so its bundle comes first.
  tls.ca_files.emplace_back(kSystemBundle);
  for (std::string& f : vars.files) tls.ca_files.push_back(std::move(f));
  tls.ca_dirs = std::move(vars.dirs);
  return tls;
}

// The time limits concern silence and a low rate, not the total time, so a large blob may take
// long as long as it keeps moving.
http::CurlOptions registry_transport_options(bool insecure_skip_verify) {
  return {.tls = registry_trust({}, insecure_skip_verify),
          .response_idle_timeout = kRegistryIdleTimeout,
          .min_rate_bytes = kRegistryMinRateBytes,
          .min_rate_window = kRegistryMinRateWindow,
          .http2 = false};
}

// Turns an unexpected answer into an error. The first code in the body that the table knows
// decides, before the HTTP status. A 404 whose body names DENIED with the message "no" gives
// kPermissionDenied and a text that ends in "DENIED: no". Several entries are joined with "; ".
Error response_error(std::string_view method, std::string_view url, const http::Response& r) {
  Code code = Code::kUnknown;
  std::string details;
  if (auto body = json::parse(r.body); body && body->is_object()) {
    if (const json::Value* errs = body->find("errors"); errs && errs->is_array()) {
      for (const json::Value& e : errs->as_array()) {
        const json::Value* c = e.find("code");
        const json::Value* m = e.find("message");
        std::string cs = c && c->is_string() ? c->as_string() : "";
        if (code == Code::kUnknown) code = code_of_registry_error(cs);
        if (!details.empty()) details += "; ";
        details += cs;
        if (m && m->is_string() && !m->as_string().empty()) details += ": " + m->as_string();
      }
    }
  }
  if (code == Code::kUnknown) code = code_of_status(r.status);
  // The URL and the server's own words are both redacted, since a server may repeat the URL it was
  // asked for.
  std::string text = std::string(method) + " " + redact_urls(url) +
                     ": unexpected status code " + status_text(r.status);
  if (!details.empty()) {
    text += ": " + redact_urls(details);
  } else if (!r.body.empty() && r.body.size() < 512 && r.status != 401) {
    // Reached only when the body named no errors, is under 512 bytes and the status is not 401.
    // Longer bodies, such as an HTML page, are left out of the message.
    text += ": " + redact_urls(r.body);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  }
  return Error(code, std::move(text));
}

namespace {

// What this process learned of where blobs are held.
BlobLocations& known_blobs() {
  // Set up at the first call, once even when threads race for it. BlobLocations locks itself, so
  // callers need no lock of their own.
  static BlobLocations known;
  return known;
}

// Repositories whose blobs a push may ask to mount, for the token it asks
// for: the caller's, then those this process saw blobs in last.
std::vector<std::string> mount_sources(const Options& o, std::string_view registry) {
  // The caller's repositories stay in front, and one that is also known to the process is not
  // listed twice.
  std::vector<std::string> out = o.mount_from;
  for (std::string& r : known_blobs().recent_repositories(registry, 8))
    if (std::find(out.begin(), out.end(), r) == out.end()) out.push_back(std::move(r));
  return out;
}

// A repository of one registry, with what its requests authenticate with.
// Shared by the images and layers read through it; thread-safe.
class Client {
 public:
  Client(const Reference& ref, const Options& o, std::vector<std::string> actions)
      : options_(o), ref_(ref) {
    base_ = scheme_for(ref.registry, o.scheme) + "://" + ref.registry;
    std::string joined;
    for (const auto& a : actions) joined += (joined.empty() ? "" : ",") + a;
    // For a push to team/app this is "repository:team/app:pull,push".
    scopes_.push_back("repository:" + ref.repository + ":" + joined);
    // A mount needs the right to pull from the source repository. The scopes are asked for here in
    // advance, because one token then serves the client's requests, the mount attempts among them.
    if (std::find(actions.begin(), actions.end(), "push") != actions.end()) {
      for (const auto& from : mount_sources(o, ref.registry))
        if (from != ref.repository) scopes_.push_back("repository:" + from + ":pull");
    }
  }

  const Reference& ref() const { return ref_; }
  const Options& options() const { return options_; }
  std::string url(std::string_view path) const {
    return base_ + "/v2/" + ref_.repository + "/" + std::string(path);
  }
  std::string origin() const { return base_; }

  // Sends `req`, answering one authentication challenge on the way when
  // `retry` allows (a streamed body cannot be sent twice).
  Result<http::Response> send(const Ctx& ctx, http::Request req, bool retry = true) {
    if (!options_.transport)
      return fail(Code::kInvalidArgument, "no transport given for the registry");
    // A streamed body is gone once sent: its request cannot be answered again.
    if (req.body_source) retry = false;
    // Every answer kept whole is a small document: the limit holds while it is read.
    if (!req.on_body && req.max_body == 0) req.max_body = options_.max_manifest_size;
    // Two rounds at most: the first may meet a 401 and fetch an authorization, and the second
    // returns whatever comes back, another 401 included.
    for (int attempt = 0;; ++attempt) {
      // What an earlier challenge brought is sent from the start. Requests with a streamed body
      // depend on this: they are not repeated, so a request before them, such as the POST that
      // opens an upload, has to have obtained the token.
      std::string auth = authorization();
      // The registry's authorization goes to the registry alone. A redirect may lead to a storage
      // host, which must not see it. The port belongs to the comparison: reg:5001 is not reg:5000.
      if (!auth.empty() && url_host(req.url) == ref_.registry)
        http::set_header(req.headers, "Authorization", auth);
      auto r = options_.transport->round_trip(ctx, req);
      if (!r) return std::unexpected(clean(r.error()));
      if (r->status != 401 || attempt > 0 || !retry) return r;
      std::string_view header = r->header("WWW-Authenticate");
      if (header.empty()) return r;
      auto again = authorize(ctx, parse_challenge(header));
      if (!again) return std::unexpected(clean(again.error()));
      // There is nothing to authenticate with, so the caller gets the 401 itself and can report
      // what the registry said.
      if (!*again) return r;
    }
  }

  // `e` with URLs redacted and every secret this client knows removed.
  Error clean(const Error& e) const {
    std::string text = redact_urls(e.text());
    // mu_ is not recursive: clean() must not be called with it held.
    std::lock_guard lock(mu_);
    for (const auto& s : secrets_) {
      // Strings of one or two characters occur in ordinary words, and replacing them would make
      // the message unreadable.
      if (s.size() < 3) continue;
      for (auto p = text.find(s); p != std::string::npos; p = text.find(s, p))
        text.replace(p, s.size(), "REDACTED");
    }
    return Error(e.code(), std::move(text));
  }
  Error response_error(std::string_view method, std::string_view url,
                       const http::Response& r) const {
    return clean(remote::response_error(method, url, r));
  }

 private:
  std::string authorization() const {
    std::lock_guard lock(mu_);
    return authorization_;
  }

  Result<Credential> credential(const Ctx& ctx) {
    {
      // The lock is given up before the keychain is asked, since that may read files and run a
      // program. Two threads may therefore both ask, and the later answer stays. A failure is not
      // remembered: the next challenge asks again.
      std::lock_guard lock(mu_);
      if (credential_) return *credential_;
    }
    Credential c;
    if (options_.keychain) {
      auto r = options_.keychain->resolve(ctx, ref_.registry);
      if (!r) return wrap(std::move(r).error(), "getting credentials for " + ref_.registry);
      c = *r;
    }
    std::lock_guard lock(mu_);
    for (const std::string* s : {&c.password, &c.identity_token, &c.registry_token})
      if (!s->empty()) secrets_.push_back(*s);
    // The form that goes into a Basic header is a secret as well, because it decodes straight back
    // to the password.
    if (!c.username.empty() && !c.password.empty())
      secrets_.push_back(base64_encode(c.username + ":" + c.password));
    credential_ = c;
    return c;
  }

  // Sets the authorization for the challenge; false when there is nothing to
  // retry with.
  Result<bool> authorize(const Ctx& ctx, const Challenge& ch) {
    auto cred = credential(ctx);
    if (!cred) return std::unexpected(std::move(cred).error());
    // One of the two is enough; some registries take a token as the password and no particular
    // user name.
    const bool basic_ok = !cred->username.empty() || !cred->password.empty();
    if (ch.scheme == "basic") {
      if (!basic_ok) return false;
      // Basic credentials are only encoded, not encrypted, so over plain HTTP anyone on the way
      // could read them.
      if (!secure_or_loopback(base_))
        return fail(Code::kFailedPrecondition, "refusing to send basic credentials for " +
                                                   ref_.registry + " over plain HTTP");
      set_authorization("Basic " + base64_encode(cred->username + ":" + cred->password));
      return true;
    }
    if (ch.scheme != "bearer") return false;
    // A registry token is already what the registry wants to see, so no token service is asked.
    if (!cred->registry_token.empty()) {
      set_authorization("Bearer " + cred->registry_token);
      return true;
    }
    std::string realm = ch.param("realm");
    if (realm.empty())
      return fail(Code::kUnauthenticated, "the registry's bearer challenge names no realm");
    // A copy, so that the scope named by this challenge is added to this request only and scopes_
    // stays as the constructor left it. No lock is needed to read it for the same reason.
    std::vector<std::string> scopes = scopes_;
    if (std::string s = ch.param("scope");
        !s.empty() && std::find(scopes.begin(), scopes.end(), s) == scopes.end())
      scopes.push_back(s);
    std::string service = ch.param("service");
    http::Request req;
    // With an identity token the exchange is an OAuth2 refresh, a form sent by POST. Without one
    // it is a GET with the scopes as repeated query parameters, and it carries Basic credentials
    // only if there are any. The anonymous GET matters: public repositories commonly require a
    // token too and give it to anyone.
    if (!cred->identity_token.empty()) {
      req.method = "POST";
      req.url = realm;
      req.body = "grant_type=refresh_token&client_id=velmora&refresh_token=" +
                 http::escape(cred->identity_token) + "&service=" + http::escape(service);
      for (const auto& s : scopes) req.body += "&scope=" + http::escape(s);
      http::set_header(req.headers, "Content-Type", "application/x-www-form-urlencoded");
      // The request is built by now but not sent. The check has to stay ahead of round_trip.
      if (!realm.starts_with("https://") && !is_loopback(url_host(realm)))
        return fail(Code::kFailedPrecondition, "refusing to send a token to " + redact_urls(realm) +
                                                   " over plain HTTP");
    } else {
      req.url = realm;
      if (!service.empty()) req.url = with_query(req.url, "service=" + http::escape(service));
      for (const auto& s : scopes) req.url = with_query(req.url, "scope=" + http::escape(s));
      if (basic_ok) {
        if (!secure_or_loopback(realm))
          return fail(Code::kFailedPrecondition, "refusing to send basic credentials to " +
                                                     redact_urls(realm) + " over plain HTTP");
        http::set_header(req.headers, "Authorization",
                         "Basic " + base64_encode(cred->username + ":" + cred->password));
      }
    }
    req.max_body = options_.max_manifest_size;
    // Goes to the transport directly and not through send(): a 401 from the token service must end
    // here instead of starting another round of authorize().
    auto r = options_.transport->round_trip(ctx, req);
    if (!r) return wrap(clean(r.error()), "getting a token for " + ref_.registry);
    if (r->status != 200)
      return wrap(response_error(req.method, req.url, *r), "getting a token for " + ref_.registry);
    auto body = json::parse(r->body);
    std::string token;
    if (body && body->is_object()) {
      // Token services use either name. The first that holds a string with something in it is
      // taken.
      for (const char* k : {"token", "access_token"}) {
        const json::Value* t = body->find(k);
        if (t && t->is_string() && !t->as_string().empty()) {
          token = t->as_string();
          break;
        }
      }
    }
    if (token.empty())
      return fail(Code::kUnauthenticated,
                  "getting a token for " + ref_.registry + ": the answer holds no token");
    {
      std::lock_guard lock(mu_);
      secrets_.push_back(token);
    }
    set_authorization("Bearer " + token);
    return true;
  }

  // The part behind the scheme word is the secret: for "Bearer abc" it is "abc". It is listed
  // before the header can be used, under the same lock, so that clean() knows every value
  // authorization() hands out.
  void set_authorization(std::string value) {
    std::lock_guard lock(mu_);
    secrets_.push_back(value.substr(value.find(' ') + 1));
    authorization_ = std::move(value);
  }

  Options options_;
  Reference ref_;
  std::string base_;
  std::vector<std::string> scopes_;
  // Guards the three members below it. Those above are set in the constructor and only read
  // afterwards.
  mutable std::mutex mu_;
  std::string authorization_;
  std::optional<Credential> credential_;
  std::vector<std::string> secrets_;
};

using ClientPtr = std::shared_ptr<Client>;

ClientPtr pull_client(const Reference& ref, const Options& o) {
  return std::make_shared<Client>(ref, o, std::vector<std::string>{"pull"});
}
// Pushing needs pull as well: blobs and manifests are looked up with HEAD before they are sent.
ClientPtr push_client(const Reference& ref, const Options& o) {
  return std::make_shared<Client>(ref, o, std::vector<std::string>{"pull", "push"});
}

// Notes that the client's repository holds `digest`, for later mounts.
void note_blob(const Client& c, const Digest& digest) {
  // The list in memory is kept in any case, the files only when a directory was configured.
  known_blobs().remember(c.ref().registry, c.ref().repository, digest);
  if (!c.options().blob_record_dir.empty())
    add_to_blob_record(c.options().blob_record_dir, c.ref().registry, c.ref().repository, digest);
}

// A reader over a GET whose body the transport pushes into a bounded buffer
// from a thread of its own. Destroying the reader ends the transfer.
class StreamReader final : public io::Reader {
 public:
  StreamReader(const Ctx& ctx, ClientPtr client, std::string url) : client_(std::move(client)) {
    // The worker can outlive the call that made the reader, so it works on copies of the context
    // and the URL.
    const Ctx outer = ctx;
    worker_ = std::jthread([this, outer, url = std::move(url)] { run(outer, url); });
  }
  // closing_ frees a worker that waits for room in the buffer, and the stop request ends one that
  // waits for the network. closing_ is set under the lock so that the wake-up cannot fall between
  // the worker's test and its wait. The join comes after this body, when worker_ is destroyed, so
  // the destructor returns only when the transfer is over.
  ~StreamReader() override {
    {
      std::lock_guard lock(mu_);
      closing_ = true;
    }
    stop_.request_stop();
    cv_.notify_all();
  }

  Result<std::size_t> read(std::span<char> buf) override {
    if (buf.empty()) return std::size_t{0};
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !buffer_.empty() || done_; });
    // A failure takes precedence over bytes still in the buffer, so a transfer that broke off is
    // not mistaken for one that ended.
    if (done_ && failure_) return std::unexpected(*failure_);
    // The wait is over and the buffer is empty, so done_ is set: this is the end of the body.
    if (buffer_.empty()) return std::size_t{0};
    // offset_ marks what was already read, so small reads need not move the rest of the buffer.
    // The buffer is emptied only once all of it was read. Its size, which the worker tests,
    // includes the part already consumed until then.
    std::size_t n = std::min(buf.size(), buffer_.size() - offset_);
    std::copy_n(buffer_.data() + offset_, n, buf.data());
    offset_ += n;
    if (offset_ == buffer_.size()) {
      buffer_.clear();
      offset_ = 0;
    }
    cv_.notify_all();
    return n;
  }

 private:
  // The limit at which the worker stops taking more. A piece is appended whole as long as the
  // buffer is below 4 MiB, so it can go over by less than one piece.
  static constexpr std::size_t kMaxBuffered = 4 << 20;

  void run(const Ctx& outer, const std::string& url) {
    // Joins two reasons to stop into one token: the caller's context and the reader's destructor.
    // The deadline is taken over as it is.
    std::stop_callback link(outer.stop, [this] { stop_.request_stop(); });
    Ctx ctx{.deadline = outer.deadline, .stop = stop_.get_token()};
    std::string error_body;
    http::Request req{.url = url};
    req.on_body = [&](std::string_view piece) {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return buffer_.size() < kMaxBuffered || closing_; });
      if (closing_) return false;
      // The status is looked at only after the transfer, so the start of each body is kept in case
      // it turns out to be an error document. At most 4095 bytes held plus 4096 more make 8191.
      if (error_body.size() < 4096) error_body.append(piece.substr(0, 4096));
      buffer_.append(piece);
      cv_.notify_all();
      return true;
    };
    // Not repeated, since pieces of the body may already be in the buffer. open_blob sends a HEAD
    // first, and a challenge is answered there.
    auto r = client_->send(ctx, req, /*retry=*/false);
    std::lock_guard lock(mu_);
    done_ = true;
    if (!r) {
      failure_ = r.error();
    } else if (r->status != 200) {
      http::Response shown = *r;
      // With on_body set the pieces went to the callback, so the kept start of the body is put in
      // for the message.
      shown.body = error_body;
      failure_ = client_->response_error("GET", url, shown);
    }
    if (failure_) buffer_.clear();
    cv_.notify_all();
  }

  ClientPtr client_;
  std::stop_source stop_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string buffer_;
  std::size_t offset_ = 0;
  bool done_ = false, closing_ = false;
  std::optional<Error> failure_;
  std::jthread worker_;  // last: joined before the members it uses go
};

// Follows redirects of a HEAD on a blob; the final URL and the response.
Result<std::pair<std::string, http::Response>> head_blob_url(const Ctx& ctx, Client& c,
                                                             const Digest& digest) {
  // Redirects are followed by hand because the caller needs the last URL: the GET then goes
  // straight to it. send() leaves the authorization out when the host changes. Six requests are
  // made at most, which ends a loop of redirects.
  std::string url = c.url("blobs/" + digest.to_string());
  for (int hop = 0; hop < 6; ++hop) {
    auto r = c.send(ctx, {.method = "HEAD", .url = url});
    if (!r) return std::unexpected(std::move(r).error());
    if (r->status >= 300 && r->status < 400 && !r->header("Location").empty()) {
      url = resolve_url(url, r->header("Location"));
      continue;
    }
    return std::pair{url, std::move(*r)};
  }
  return fail(Code::kUnavailable, "too many redirects for blob " + digest.to_string());
}

Result<std::unique_ptr<io::Reader>> open_blob(const Ctx& ctx, const ClientPtr& c,
                                              const Digest& digest, std::int64_t size) {
  const std::string what =
      "fetching blob " + digest.to_string() + " from " + c->ref().repository_name();
  // The HEAD settles redirects, authorization and a missing blob before a thread is started, so
  // such failures come back from this call and not from the first read.
  auto h = head_blob_url(ctx, *c, digest);
  if (!h) return wrap(std::move(h).error(), what);
  if (h->second.status != 200) return wrap(c->response_error("HEAD", h->first, h->second), what);
  std::unique_ptr<io::Reader> in = std::make_unique<StreamReader>(ctx, c, h->first);
  return verifying_reader(std::move(in), digest, size);
}

std::string media_type_of(const http::Response& r, std::string_view body) {
  std::string ct(r.header("Content-Type"));
  // "application/json; charset=utf-8" becomes "application/json". That is no manifest type, so the
  // body decides below.
  ct = ct.substr(0, ct.find(';'));
  if (media_type::is_index(ct) || media_type::is_image(ct)) return ct;
  if (auto v = json::parse(body); v && v->is_object()) {
    // The document's own mediaType comes next, and after it its shape: an index has "manifests",
    // an image manifest has "config". If none of them helps, the header's value is returned for
    // the caller to refuse.
    if (const json::Value* m = v->find("mediaType"); m && m->is_string()) return m->as_string();
    if (v->find("manifests")) return std::string(media_type::kOciIndex);
    if (v->find("config")) return std::string(media_type::kOciManifest);
  }
  return ct;
}

Result<RawManifest> fetch_manifest(const Ctx& ctx, Client& c, const Reference& ref) {
  const std::string url = c.url("manifests/" + ref.identifier());
  const std::string what = "fetching manifest " + ref.to_string();
  http::Request req{.url = url};
  http::set_header(req.headers, "Accept", accept_manifests());
  auto r = c.send(ctx, req);
  if (!r) return wrap(std::move(r).error(), what);
  if (r->status != 200) return wrap(c.response_error("GET", url, *r), what);
  // The hash is taken over the bytes exactly as received; parsing and writing them again could
  // change it.
  Digest got = sha256(r->body);
  // A digest in the reference is what the caller asked for and takes precedence. The registry's
  // header is used only for a tag, and a header that does not parse is ignored. With neither there
  // is nothing to compare with.
  std::optional<Digest> want = ref.digest;
  if (!want) {
    if (auto h = r->header("Docker-Content-Digest"); !h.empty()) {
      if (auto d = Digest::parse(h); d) want = *d;
    }
  }
  if (want && *want != got)
    return fail(Code::kDataLoss, what + ": manifest digest mismatch: expected " +
                                     want->to_string() + ", got " + got.to_string());
  return RawManifest{.bytes = std::move(r->body), .media_type = media_type_of(*r, r->body)};
}

// Holds the manifest and the configuration as fetched, so its methods make no requests. The bytes
// of a layer are requested only when the layer is opened.
class RemoteImage final : public Image {
 public:
  RemoteImage(std::string manifest, std::string config, std::vector<LayerPtr> layers)
      : manifest_(std::move(manifest)), config_(std::move(config)), layers_(std::move(layers)) {}
  Result<std::string> raw_manifest() const override { return manifest_; }
  Result<std::string> raw_config() const override { return config_; }
  Result<std::vector<LayerPtr>> layers() const override { return layers_; }

 private:
  std::string manifest_, config_;
  std::vector<LayerPtr> layers_;
};

// Fetches the configuration at once and prepares the layers without reading them. `raw` has to be
// an image manifest, not an index; the callers check the media type first.
Result<ImagePtr> image_from(const Ctx& ctx, const ClientPtr& c, const Reference& ref,
                            RawManifest raw) {
  const std::string what = "reading image " + ref.to_string();
  auto m = Manifest::parse(raw.bytes);
  if (!m) return wrap(std::move(m).error(), what);
  auto cfg_in = open_blob(ctx, c, m->config.digest, m->config.size);
  if (!cfg_in) return wrap(std::move(cfg_in).error(), what);
  auto cfg = io::read_all(**cfg_in, c->options().max_manifest_size);
  if (!cfg) return wrap(std::move(cfg).error(), what + ": reading the configuration");
  std::vector<Digest> diff_ids;
  // A configuration that does not parse is not a failure here. The layers are then made without
  // their uncompressed digests.
  if (auto parsed = ConfigFile::parse(*cfg); parsed) {
    diff_ids.assign(parsed->rootfs.diff_ids.begin(), parsed->rootfs.diff_ids.end());
  }
  // A repository that serves a manifest holds the blobs it names.
  note_blob(*c, m->config.digest);
  for (const Descriptor& d : m->layers) note_blob(*c, d.digest);
  std::vector<LayerPtr> layers;
  for (std::size_t i = 0; i < m->layers.size(); ++i) {
    const Descriptor& d = m->layers[i];
    // Each opening of a layer makes its own requests. The context and the client are captured by
    // value, so a layer can be read after this call and shares the client's token, but the
    // context's deadline and cancellation still apply then.
    io::Opener open = [ctx, c, digest = d.digest, size = d.size] {
      return open_blob(ctx, c, digest, size);
    };
    std::optional<Digest> diff;
    // The two lists go by position. Layers beyond the end of diff_ids get no uncompressed digest.
    if (i < diff_ids.size()) diff = diff_ids[i];
    layers.push_back(compressed_layer(std::move(open), d.media_type, diff,
                                      std::pair{d.digest, d.size}));
  }
  return ImagePtr(std::make_shared<RemoteImage>(std::move(raw.bytes), std::move(*cfg),
                                                std::move(layers)));
}

// An index whose children are fetched when asked for, under the context that index() was called
// with. Its deadline therefore covers those later calls too, and children share the client and its
// token.
class RemoteIndex final : public ImageIndex {
 public:
  RemoteIndex(Ctx ctx, ClientPtr c, Reference ref, std::string raw)
      : ctx_(std::move(ctx)), client_(std::move(c)), ref_(std::move(ref)), raw_(std::move(raw)) {}
  Result<std::string> raw_manifest() const override { return raw_; }
  Result<ImagePtr> image(const Digest& digest) const override {
    auto raw = child(digest);
    if (!raw) return std::unexpected(std::move(raw).error());
    if (!media_type::is_image(raw->media_type))
      return fail(Code::kInvalidArgument,
                  digest.to_string() + " is not an image but " + raw->media_type);
    return image_from(ctx_, client_, ref_.with_digest(digest), std::move(*raw));
  }
  Result<ImageIndexPtr> image_index(const Digest& digest) const override {
    auto raw = child(digest);
    if (!raw) return std::unexpected(std::move(raw).error());
    if (!media_type::is_index(raw->media_type))
      return fail(Code::kInvalidArgument,
                  digest.to_string() + " is not an index but " + raw->media_type);
    return ImageIndexPtr(std::make_shared<RemoteIndex>(ctx_, client_, ref_.with_digest(digest),
                                                       std::move(raw->bytes)));
  }

 private:
  // Only digests that this index lists are fetched; others fail without a request. with_digest
  // makes fetch_manifest compare the bytes with the digest that was asked for.
  Result<RawManifest> child(const Digest& digest) const {
    auto m = IndexManifest::parse(raw_);
    if (!m) return std::unexpected(std::move(m).error());
    bool held = std::any_of(m->manifests.begin(), m->manifests.end(),
                            [&](const Descriptor& d) { return d.digest == digest; });
    if (!held)
      return fail(Code::kNotFound, "index " + ref_.to_string() + " holds no " + digest.to_string());
    return fetch_manifest(ctx_, *client_, ref_.with_digest(digest));
  }

  Ctx ctx_;
  ClientPtr client_;
  Reference ref_;
  std::string raw_;
};

// The variant counts only when one is wanted: arm without a variant accepts an entry for v7, but
// v7 does not accept an entry that names none. An entry without a platform matches nothing.
bool platform_matches(const Platform& want, const std::optional<Platform>& have) {
  if (!have) return false;
  if (have->os != want.os || have->architecture != want.architecture) return false;
  return want.variant.empty() || want.variant == have->variant;
}

}  // namespace

Result<RawManifest> get_manifest(const Ctx& ctx, const Reference& ref, const Options& options) {
  return fetch_manifest(ctx, *pull_client(ref, options), ref);
}

Result<ImagePtr> image(const Ctx& ctx, const Reference& ref, const Options& options) {
  auto c = pull_client(ref, options);
  auto raw = fetch_manifest(ctx, *c, ref);
  if (!raw) return std::unexpected(std::move(raw).error());
  if (media_type::is_index(raw->media_type)) {
    auto idx = IndexManifest::parse(raw->bytes);
    if (!idx) return wrap(std::move(idx).error(), "reading index " + ref.to_string());
    // linux/amd64 is used when the caller names no platform, whatever machine this runs on.
    Platform want = options.platform.value_or(Platform{.architecture = "amd64", .os = "linux"});
    for (const Descriptor& d : idx->manifests) {
      // The first match in the order of the index wins. Indexes nested in this one are passed
      // over, since is_image does not hold for them.
      if (!media_type::is_image(d.media_type) || !platform_matches(want, d.platform)) continue;
      // Going by digest ties the child to what the index says, and using the same client saves
      // another round of authorization.
      Reference child = ref.with_digest(d.digest);
      auto child_raw = fetch_manifest(ctx, *c, child);
      if (!child_raw) return std::unexpected(std::move(child_raw).error());
      return image_from(ctx, c, child, std::move(*child_raw));
    }
    std::string name =
        want.os + "/" + want.architecture + (want.variant.empty() ? "" : "/" + want.variant);
    return fail(Code::kNotFound, "index " + ref.to_string() + " has no image for " + name);
  }
  if (!media_type::is_image(raw->media_type))
    return fail(Code::kInvalidArgument,
                ref.to_string() + ": unsupported manifest media type \"" + raw->media_type + "\"");
  return image_from(ctx, c, ref, std::move(*raw));
}

Result<ImageIndexPtr> index(const Ctx& ctx, const Reference& ref, const Options& options) {
  auto c = pull_client(ref, options);
  auto raw = fetch_manifest(ctx, *c, ref);
  if (!raw) return std::unexpected(std::move(raw).error());
  if (!media_type::is_index(raw->media_type))
    return fail(Code::kInvalidArgument,
                ref.to_string() + " is not an index but \"" + raw->media_type + "\"");
  return ImageIndexPtr(std::make_shared<RemoteIndex>(ctx, c, ref, std::move(raw->bytes)));
}

Result<Descriptor> head(const Ctx& ctx, const Reference& ref, const Options& options) {
  auto c = pull_client(ref, options);
  const std::string url = c->url("manifests/" + ref.identifier());
  http::Request req{.method = "HEAD", .url = url};
  http::set_header(req.headers, "Accept", accept_manifests());
  auto r = c->send(ctx, req);
  if (!r) return wrap(std::move(r).error(), "checking manifest " + ref.to_string());
  if (r->status != 200)
    return wrap(c->response_error("HEAD", url, *r), "checking manifest " + ref.to_string());
  auto d = Digest::parse(r->header("Docker-Content-Digest"));
  std::string mt(r->header("Content-Type"));
  mt = mt.substr(0, mt.find(';'));
  std::string len(r->header("Content-Length"));
  // The headers are enough only if all three are usable; the digits are checked before stoll reads
  // them.
  if (d && !mt.empty() && !len.empty() &&
      std::all_of(len.begin(), len.end(), [](char ch) { return ch >= '0' && ch <= '9'; })) {
    return Descriptor{.media_type = mt, .size = std::stoll(len), .digest = *d};
  }
  // A registry that leaves one of them out costs a full GET, from which the three values are
  // worked out.
  auto raw = fetch_manifest(ctx, *c, ref);
  if (!raw) return std::unexpected(std::move(raw).error());
  return Descriptor{.media_type = raw->media_type,
                    .size = static_cast<std::int64_t>(raw->bytes.size()),
                    .digest = sha256(raw->bytes)};
}

namespace {

Result<void> put_manifest_with(const Ctx& ctx, Client& c, const Reference& ref,
                               std::string_view bytes, std::string_view media_type) {
  const std::string what = "pushing manifest " + ref.to_string();
  // Caught before anything is sent: bytes cannot be stored under a digest that is not theirs. A
  // reference without a digest skips this.
  if (ref.digest && sha256(bytes) != *ref.digest)
    return fail(Code::kInvalidArgument,
                what + ": the manifest's digest is " + sha256(bytes).to_string());
  const std::string url = c.url("manifests/" + ref.identifier());
  http::Request req{.method = "PUT", .url = url, .body = std::string(bytes)};
  http::set_header(req.headers, "Content-Type", std::string(media_type));
  auto r = c.send(ctx, req);
  if (!r) return wrap(std::move(r).error(), what);
  if (r->status != 201 && r->status != 200) return wrap(c.response_error("PUT", url, *r), what);
  return {};
}

}  // namespace

Result<void> put_manifest(const Ctx& ctx, const Reference& ref, std::string_view bytes,
                          std::string_view media_type, const Options& options) {
  return put_manifest_with(ctx, *push_client(ref, options), ref, bytes, media_type);
}

Result<std::unique_ptr<io::Reader>> blob(const Ctx& ctx, const Reference& ref,
                                         const Digest& digest, std::int64_t size,
                                         const Options& options) {
  auto c = pull_client(ref, options);
  auto in = open_blob(ctx, c, digest, size);
  // The repository answered for the blob: it holds it.
  if (in) note_blob(*c, digest);
  return in;
}

namespace {

// Has three kinds of result: nullopt for a blob that is not there (404), -1 for one that is there
// but whose length was not told, and otherwise the size. Callers that only ask for presence test
// the optional, not the number.
Result<std::optional<std::int64_t>> blob_size(const Ctx& ctx, Client& c, const Digest& digest) {
  auto h = head_blob_url(ctx, c, digest);
  if (!h) return std::unexpected(std::move(h).error());
  if (h->second.status == 404) return std::optional<std::int64_t>();
  if (h->second.status != 200)
    return std::unexpected(c.response_error("HEAD", h->first, h->second));
  std::string len(h->second.header("Content-Length"));
  std::int64_t n = -1;
  if (!len.empty() &&
      std::all_of(len.begin(), len.end(), [](char ch) { return ch >= '0' && ch <= '9'; }))
    n = std::stoll(len);
  return std::optional<std::int64_t>(n);
}

// A blob read for upload and hashed on the way. It checks what it read against
// the digest and size the blob is named by before it hands over the last bytes
// (or, when the size is not known, before it reports the end), so a failed
// check ends the request before the registry holds the whole blob.
class CheckedBlob {
 public:
  CheckedBlob(std::unique_ptr<io::Reader> in, Digest want, std::int64_t size)
      : in_(std::move(in)), want_(std::move(want)), size_(size) {}

  // Up to `buf.size()` bytes of the blob; 0 at its end.
  Result<std::size_t> read(std::span<char> buf) {
    if (done_ || buf.empty()) return std::size_t{0};
    // Keeps the read within the named size, so that the last bytes are recognised when they
    // arrive: with size 10 and 8 seen, a buffer of 4096 is cut to 2.
    if (size_ >= 0 && seen_ < size_)
      buf =
          buf.first(std::min<std::uint64_t>(buf.size(), static_cast<std::uint64_t>(size_ - seen_)));
    auto n = in_->read(buf);
    if (!n) return wrap(std::move(n).error(), "reading the blob");
    if (*n == 0) {
      // The source ended before the named size, or the size is unknown. Here the digest is checked
      // before the end is reported.
      if (auto ok = check(); !ok) return std::unexpected(std::move(ok).error());
      return std::size_t{0};
    }
    hash_.update(std::string_view(buf.data(), *n));
    seen_ += static_cast<std::int64_t>(*n);
    if (size_ >= 0 && seen_ >= size_) {
      // The named size is reached: the source must end here.
      char extra = 0;
      // One more byte is asked for. If it comes, seen_ is 11 for a size of 10 and check() fails,
      // and the bytes just read are not handed over. The extra byte does not go into the hash.
      auto more = in_->read(std::span<char>(&extra, 1));
      if (!more) return wrap(std::move(more).error(), "reading the blob");
      seen_ += static_cast<std::int64_t>(*more);
      if (auto ok = check(); !ok) return std::unexpected(std::move(ok).error());
    }
    return *n;
  }

 private:
  Result<void> check() {
    // The hash can be finished only once. done_ makes later reads return 0 without coming here
    // again.
    done_ = true;
    Digest got = hash_.finish();
    if (seen_ > size_ && size_ >= 0)
      return fail(Code::kDataLoss, "its source holds more than the " + std::to_string(size_) +
                                       " bytes it is named with");
    if (got != want_ || (size_ >= 0 && seen_ != size_))
      return fail(Code::kDataLoss, "its bytes hash to " + got.to_string() + " (" +
                                       std::to_string(seen_) +
                                       " bytes), not to the digest it is named by");
    return {};
  }

  std::unique_ptr<io::Reader> in_;
  Digest want_;
  std::int64_t size_;
  std::int64_t seen_ = 0;
  Sha256 hash_;
  bool done_ = false;
};

// The smallest chunk the registry takes, when its answer to the upload's start
// names one (OCI-Chunk-Min-Length).
std::int64_t min_chunk(const http::Response& r) {
  std::string_view v = r.header("OCI-Chunk-Min-Length");
  std::int64_t n = 0;
  // Zero stands for no minimum and also covers a value that is not a plain number. At most 15
  // digits are taken, so the sum below cannot overflow.
  if (v.empty() || v.size() > 15 ||
      !std::all_of(v.begin(), v.end(), [](char ch) { return ch >= '0' && ch <= '9'; }))
    return 0;
  for (char ch : v) n = n * 10 + (ch - '0');
  return n;
}

// The repositories to ask for a mount of `digest` from, in order: where this
// process saw it (it was there), then the caller's (which may hold it), then
// the record's; at most kMountTries, the client's own repository left out.
// A refused mount costs a request and the cancelling of the upload it opened.
constexpr std::size_t kMountTries = 3;
std::vector<std::string> mount_candidates(const Client& c, const Digest& digest) {
  const Options& o = c.options();
  std::vector<std::string> out;
  auto add = [&](const std::vector<std::string>& repos) {
    for (const std::string& r : repos) {
      // The limit counts across the sources: a and b known to the process and b, c and d from the
      // caller give a, b and c.
      if (out.size() == kMountTries) return;
      if (r != c.ref().repository && std::find(out.begin(), out.end(), r) == out.end())
        out.push_back(r);
    }
  };
  add(known_blobs().repositories(c.ref().registry, digest));
  add(o.mount_from);
  if (!o.blob_record_dir.empty())
    add(read_blob_record(o.blob_record_dir, c.ref().registry, digest));
  return out;
}

// Makes the blob present in the client's repository. It asks for mounts first, then opens an
// upload unless a refused mount left one, sends the bytes in PATCH chunks or not at all, and
// closes with a PUT. The caller has checked that the blob is missing and holds its turn in
// blob_writers().
Result<void> upload_blob(const Ctx& ctx, Client& c, const Digest& digest, std::int64_t size,
                         const io::Opener& open) {
  const Options& o = c.options();
  std::string location;
  std::int64_t chunk = o.chunk_size;
  const std::vector<std::string> from = mount_candidates(c, digest);
  for (std::size_t i = 0; i < from.size(); ++i) {
    const std::string url = c.url("blobs/uploads/?mount=" + http::escape(digest.to_string()) +
                                  "&from=" + http::escape(from[i]));
    auto r = c.send(ctx, {.method = "POST", .url = url});
    if (!r) return std::unexpected(std::move(r).error());
    // Mounted: the registry holds the blob here now, and `open` was not even called.
    if (r->status == 201) return {};
    // Any other answer is no error: the next candidate is tried, and after the last one a plain
    // upload is opened below.
    if (r->status == 202 && !r->header("Location").empty()) {
      // Not mounted: the registry opened an upload instead. The last
      // candidate's upload takes the bytes; the others are given up.
      const std::string opened = resolve_url(url, r->header("Location"));
      if (i + 1 < from.size()) {
        (void)c.send(ctx, {.method = "DELETE", .url = opened});
        continue;
      }
      location = opened;
      chunk = std::max(chunk, min_chunk(*r));
      break;
    }
  }
  if (location.empty()) {
    const std::string url = c.url("blobs/uploads/");
    auto r = c.send(ctx, {.method = "POST", .url = url});
    if (!r) return std::unexpected(std::move(r).error());
    if (r->status != 202 || r->header("Location").empty())
      return std::unexpected(c.response_error("POST", url, *r));
    location = resolve_url(url, r->header("Location"));
    if (chunk > 0) chunk = std::max(chunk, min_chunk(*r));
  }
  // Opened only now, so a blob that could be mounted does not cost reading its source.
  auto in = open();
  if (!in) return wrap(std::move(in).error(), "reading the blob");
  CheckedBlob blob(std::move(*in), digest, size);
  // Sends `n` bytes of the blob (-1: the rest, length unknown) in one request.
  auto send_part = [&](const std::string& method, const std::string& url, std::int64_t n,
                       http::Headers headers) -> Result<http::Response> {
    http::Request req{.method = method, .url = url, .headers = std::move(headers)};
    http::set_header(req.headers, "Content-Type", "application/octet-stream");
    // Counts what this request may still send. At 0 the source reports its end though the blob may
    // have more, which is how one blob is cut into chunks; -1 stays as it is and lets the request
    // run to the blob's end. It is captured by reference, so it has to live until send() returns.
    std::int64_t left = n;
    req.body_size = n;
    req.body_source = [&blob, &left](std::span<char> buf) -> Result<std::size_t> {
      if (left == 0) return std::size_t{0};
      if (left > 0)
        buf = buf.first(std::min<std::uint64_t>(buf.size(), static_cast<std::uint64_t>(left)));
      auto got = blob.read(buf);
      if (got && left > 0) left -= static_cast<std::int64_t>(*got);
      return got;
    };
    // A body that comes from a source is not sent twice, so a 401 ends the upload here. The POST
    // before it has already obtained the authorization.
    return c.send(ctx, std::move(req));
  };
  std::int64_t offset = 0;
  // Taken only for a blob larger than one chunk. An unknown size is negative and so goes up in a
  // single PUT.
  if (chunk > 0 && size > chunk) {
    while (offset < size) {
      // Both ends of a range are included: size 10 in chunks of 4 gives 0-3, 4-7 and 8-9.
      const std::int64_t n = std::min(chunk, size - offset);
      auto r = send_part(
          "PATCH", location, n,
          {{"Content-Range", std::to_string(offset) + "-" + std::to_string(offset + n - 1)}});
      if (!r) return std::unexpected(std::move(r).error());
      if (r->status != 202) return std::unexpected(c.response_error("PATCH", location, *r));
      // A registry may name a new location after each chunk, often with its state in the query.
      // The next request has to go to the latest one.
      if (auto l = r->header("Location"); !l.empty()) location = resolve_url(location, l);
      offset += n;
    }
  }
  std::string url = with_query(location, "digest=" + http::escape(digest.to_string()));
  // After chunks nothing is left and the PUT has an empty body; without them it carries the whole
  // blob. The digest in the URL is what the registry files the blob under.
  auto r = send_part("PUT", url, size < 0 ? -1 : size - offset, {});
  if (!r) return std::unexpected(std::move(r).error());
  if (r->status != 201) return std::unexpected(c.response_error("PUT", url, *r));
  return {};
}

// Writers of a blob to a registry, in this process, take turns where two at
// once would do harm or waste. The images of an index go up side by side and
// often share layers; two uploads of one blob to one repository at once have
// been seen to make docker-registry refuse the manifest of the image whose
// upload finished first, as naming a blob it does not hold (DIGEST_INVALID,
// MANIFEST_BLOB_UNKNOWN): writers into one repository go one at a time. Across
// the repositories of a registry, writers wait while one of them makes the
// blob present and no repository is known to hold it, so that packages pushed
// side by side on one base send its layers once; once it is known to be held
// somewhere, the others go on together and have the registry mount it.
class BlobWriters {
 public:
  // Holds a key until it is destroyed. Moving empties the source, so the key is released once;
  // assignment is deleted, so a turn that is held cannot be overwritten. A default turn releases
  // nothing.
  class Turn {
   public:
    Turn() = default;
    Turn(BlobWriters* w, std::string key) : w_(w), key_(std::move(key)) {}
    Turn(Turn&& o) noexcept : w_(std::exchange(o.w_, nullptr)), key_(std::move(o.key_)) {}
    Turn& operator=(Turn&&) = delete;
    ~Turn() {
      if (w_) w_->end(key_);
    }

   private:
    BlobWriters* w_ = nullptr;
    std::string key_;
  };

  // Waits until no other writer holds `key` (or `ctx` ends) and holds it
  // until the turn goes; a turn that holds nothing as soon as `enough` is
  // true, before or while waiting.
  Result<Turn> take(const Ctx& ctx, std::string key,
                    const std::function<bool()>& enough = nullptr) {
    std::unique_lock lock(mu_);
    // `enough` runs with mu_ held, so it must not call back into BlobWriters. It is asked again
    // only when the condition variable is notified, which end() does.
    auto go = [&] { return !held_.contains(key) || (enough && enough()); };
    // Both waits return the value of `go`, so false means that the context was cancelled or its
    // deadline passed while the key was still taken.
    const bool got = ctx.deadline ? cv_.wait_until(lock, ctx.stop, *ctx.deadline, go)
                                  : cv_.wait(lock, ctx.stop, go);
    if (!got) {
      if (ctx.cancelled()) return fail(Code::kCancelled, "context canceled");
      return fail(Code::kDeadlineExceeded, "context deadline exceeded");
    }
    // The key is still taken, so it was `enough` that ended the wait, and the caller goes on
    // without holding anything. If the key is free it is held, even when `enough` is true.
    if (held_.contains(key)) return Turn();
    held_.insert(key);
    return Turn(this, std::move(key));
  }

 private:
  void end(const std::string& key) {
    {
      std::lock_guard lock(mu_);
      held_.erase(key);
    }
    // Waiters for different keys share one condition variable, so all are woken and each tests its
    // own key.
    cv_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::set<std::string, std::less<>> held_;
};

BlobWriters& blob_writers() {
  static BlobWriters w;
  return w;
}

// Uploads the blob unless the repository already has it. The two turns are locals and last until
// the function returns, on failure too, so a writer that fails lets the next one try. Taking the
// turns in one fixed order keeps two writers from waiting for each other.
Result<void> write_blob_with(const Ctx& ctx, Client& c, const Digest& digest, std::int64_t size,
                             const io::Opener& open) {
  const std::string what =
      "uploading blob " + digest.to_string() + " to " + c.ref().repository_name();
  const std::string& registry = c.ref().registry;
  // Always in this order: the repository's turn, then the registry's.
  auto in_repository =
      blob_writers().take(ctx, c.ref().repository_name() + "@" + digest.to_string());
  if (!in_repository) return wrap(std::move(in_repository).error(), what);
  auto in_registry = blob_writers().take(ctx, registry + "@" + digest.to_string(), [&] {
    return !known_blobs().repositories(registry, digest).empty();
  });
  if (!in_registry) return wrap(std::move(in_registry).error(), what);
  // Asked only after the waiting: the writer before this one may have just uploaded the blob to
  // the same repository.
  auto have = blob_size(ctx, c, digest);
  if (!have) return wrap(std::move(have).error(), what);
  // Tests for presence only; a blob of unknown length (-1) counts as held.
  if (!*have) {
    if (auto r = upload_blob(ctx, c, digest, size, open); !r)
      return wrap(std::move(r).error(), what);
  }
  // Has to happen before the turns end. Their end wakes the waiting writers, which then find the
  // blob listed and can ask for a mount instead of uploading it.
  note_blob(c, digest);
  return {};
}

// Only 200 and 404 are answers. Any other status is an error, so that a refusal is not taken for a
// missing manifest.
Result<bool> manifest_exists(const Ctx& ctx, Client& c, const Digest& digest) {
  const std::string url = c.url("manifests/" + digest.to_string());
  http::Request req{.method = "HEAD", .url = url};
  http::set_header(req.headers, "Accept", accept_manifests());
  auto r = c.send(ctx, req);
  if (!r) return std::unexpected(std::move(r).error());
  if (r->status == 200) return true;
  if (r->status == 404) return false;
  return std::unexpected(c.response_error("HEAD", url, *r));
}

Result<void> write_image_with(const Ctx& ctx, Client& c, const Reference& ref, const Image& image) {
  const std::string what = "pushing " + ref.to_string();
  auto m = manifest(image);
  if (!m) return wrap(std::move(m).error(), what);
  auto cfg = image.raw_config();
  if (!cfg) return wrap(std::move(cfg).error(), what);
  // Declared ahead of the group, so that it is destroyed after it: the configuration's task reads
  // from this string and does not copy it.
  std::string config = std::move(*cfg);
  auto layers = image.layers();
  if (!layers) return wrap(std::move(layers).error(), what);
  // Each blob goes up in a task of its own; the first failure cancels the rest.
  task::Group group(ctx, c.options().jobs);
  for (const LayerPtr& layer : *layers) {
    auto d = layer->digest();
    if (!d) return wrap(std::move(d).error(), what);
    auto size = layer->size();
    if (!size) return wrap(std::move(size).error(), what);
    // The layer is captured by value and stays alive while its task runs. It is opened only if
    // upload_blob gets as far as sending bytes.
    group.go([&c, layer, digest = *d, n = *size](const Ctx& task_ctx) -> Result<void> {
      io::Opener open = [layer] { return layer->compressed(); };
      return write_blob_with(task_ctx, c, digest, n, open);
    });
  }
  group.go([&c, &config, digest = m->config.digest](const Ctx& task_ctx) -> Result<void> {
    return write_blob_with(task_ctx, c, digest, static_cast<std::int64_t>(config.size()),
                           io::view_opener(config));
  });
  // The manifest must not go up before all blobs are in, because registries refuse one that names
  // a blob they do not hold.
  if (auto r = group.wait(); !r) return wrap(std::move(r).error(), what);
  auto raw = image.raw_manifest();
  if (!raw) return wrap(std::move(raw).error(), what);
  auto mt = manifest_media_type(image);
  if (!mt) return wrap(std::move(mt).error(), what);
  // The raw bytes are sent and not a newly written manifest, which might hash to another digest.
  return put_manifest_with(ctx, c, ref, *raw, mt->empty() ? media_type::kOciManifest : *mt);
}

// Pushes the children that are missing, nested indexes by recursion, and the index itself last.
// The registry thus holds each child before a manifest names it. Children go up one after another
// here, while the blobs of one image go side by side.
Result<void> write_index_with(const Ctx& ctx, Client& c, const Reference& ref,
                              const ImageIndex& index) {
  const std::string what = "pushing index " + ref.to_string();
  auto m = index_manifest(index);
  if (!m) return wrap(std::move(m).error(), what);
  for (const Descriptor& d : m->manifests) {
    auto exists = manifest_exists(ctx, c, d.digest);
    if (!exists) return wrap(std::move(exists).error(), what);
    // A manifest that is there was accepted together with what it names, so its blobs are not
    // looked at again.
    if (*exists) continue;
    const Reference child = ref.with_digest(d.digest);
    if (media_type::is_index(d.media_type)) {
      auto sub = index.image_index(d.digest);
      if (!sub) return wrap(std::move(sub).error(), what);
      if (auto r = write_index_with(ctx, c, child, **sub); !r) return r;
    } else {
      auto img = index.image(d.digest);
      if (!img) return wrap(std::move(img).error(), what);
      if (auto r = write_image_with(ctx, c, child, **img); !r)
        return wrap(std::move(r).error(), what);
    }
  }
  auto raw = index.raw_manifest();
  if (!raw) return wrap(std::move(raw).error(), what);
  std::string mt = m->media_type.empty() ? std::string(media_type::kOciIndex) : m->media_type;
  return put_manifest_with(ctx, c, ref, *raw, mt);
}

}  // namespace

Result<std::optional<std::int64_t>> head_blob(const Ctx& ctx, const Reference& ref,
                                              const Digest& digest, const Options& options) {
  auto c = pull_client(ref, options);
  auto r = blob_size(ctx, *c, digest);
  if (!r) return wrap(std::move(r).error(), "checking blob " + digest.to_string());
  // Only a blob that was found is noted. The result is passed on unchanged, including -1 for an
  // unknown length.
  if (*r) note_blob(*c, digest);
  return r;
}

Result<void> write_blob(const Ctx& ctx, const Reference& ref, const Digest& digest,
                        std::int64_t size, const io::Opener& open, const Options& options) {
  return write_blob_with(ctx, *push_client(ref, options), digest, size, open);
}

Result<void> write(const Ctx& ctx, const Reference& ref, const Image& image,
                   const Options& options) {
  return write_image_with(ctx, *push_client(ref, options), ref, image);
}

Result<void> write_index(const Ctx& ctx, const Reference& ref, const ImageIndex& index,
                         const Options& options) {
  return write_index_with(ctx, *push_client(ref, options), ref, index);
}

Result<std::optional<std::string>> referrers(const Ctx& ctx, const Reference& ref,
                                             const Options& options) {
  if (!ref.digest)
    return fail(Code::kInvalidArgument,
                "listing referrers needs a digest reference, not " + ref.to_string());
  auto c = pull_client(ref, options);
  const std::string url = c->url("referrers/" + ref.digest->to_string());
  const std::string what = "listing referrers of " + ref.to_string();
  http::Request req{.url = url};
  http::set_header(req.headers, "Accept", std::string(media_type::kOciIndex));
  auto r = c->send(ctx, req);
  if (!r) return wrap(std::move(r).error(), what);
  // Without a value the caller learns that this registry does not answer the referrers request.
  // That differs from an index that lists none.
  if (r->status == 404) return std::optional<std::string>();
  if (r->status != 200) return wrap(c->response_error("GET", url, *r), what);
  std::string ct(r->header("Content-Type"));
  ct = ct.substr(0, ct.find(';'));
  // Some servers answer an unknown path with 200 and a page of their own. Only an OCI index counts
  // as an answer.
  if (ct != media_type::kOciIndex) return std::optional<std::string>();
  return std::optional<std::string>(std::move(r->body));
}

Result<std::vector<std::string>> list_tags(const Ctx& ctx, const Reference& ref,
                                           const Options& options) {
  auto c = pull_client(ref, options);
  const std::string what = "listing tags of " + ref.repository_name();
  std::vector<std::string> tags;
  std::string url = c->url("tags/list");
  // The bound ends a listing whose next links lead in a circle.
  for (int page = 0; page < 10000; ++page) {
    auto r = c->send(ctx, {.url = url});
    if (!r) return wrap(std::move(r).error(), what);
    if (r->status != 200) return wrap(c->response_error("GET", url, *r), what);
    auto body = json::parse(r->body);
    if (!body || !body->is_object())
      return fail(Code::kInvalidArgument, what + ": the answer is not a JSON object");
    // A repository without tags may answer null here, which adds nothing and is no error.
    if (const json::Value* t = body->find("tags"); t && t->is_array()) {
      for (const json::Value& v : t->as_array())
        if (v.is_string()) tags.push_back(v.as_string());
    }
    // Link: </v2/name/tags/list?last=x&n=y>; rel="next"
    std::string_view link = r->header("Link");
    auto open = link.find('<');
    auto close = link.find('>');
    // rel="next" is looked for behind the '>', so the same words inside the URL do not count.
    // Without it this was the last page.
    if (open == std::string_view::npos || close == std::string_view::npos || close < open ||
        link.find("rel=\"next\"", close) == std::string_view::npos)
      return tags;
    // The link may be only a path, so it is resolved against the page it came from.
    url = resolve_url(url, link.substr(open + 1, close - open - 1));
  }
  return fail(Code::kFailedPrecondition, what + ": too many pages");
}

}  // namespace velmora::oci::remote
