#pragma once

// A client of container registries over the distribution API: images and
// indexes read by reference, written blobs first, tags listed page by page.
// Requests authenticate as the registry's WWW-Authenticate challenge asks
// (bearer tokens or basic), with credentials from a Keychain.
//
// Every error that quotes a URL has its user info and token-like query values
// removed, and no credential or token appears in any error text.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ctx/ctx.h"
#include "platform/errors/error.h"
#include "platform/http/curl.h"
#include "platform/http/http.h"
#include "platform/json/value.h"
#include "platform/oci/descriptor.h"
#include "platform/oci/image.h"
#include "platform/oci/reference.h"
#include "platform/proc/proc.h"

namespace velmora::oci::remote {

// What a registry is logged in with. All empty: anonymous.
struct Credential {
  std::string username;
  std::string password;
  std::string identity_token;  // an OAuth2 refresh token, sent to a token realm
  std::string registry_token;  // a bearer token sent as it is
  bool anonymous() const {
    return username.empty() && password.empty() && identity_token.empty() &&
           registry_token.empty();
  }
};

class Keychain {
 public:
  virtual ~Keychain() = default;
  // The credential for `registry` (a host with an optional port, as a reference
  // names it); an anonymous one when none is configured. Safe from several threads.
  virtual Result<Credential> resolve(const Ctx& ctx, std::string_view registry) const = 0;
};

struct DockerConfigOptions {
  // The directory holding config.json; empty: $DOCKER_CONFIG, else ~/.docker.
  std::string dir;
  // Runs credential helpers (docker-credential-NAME get, the server on standard
  // input); borrowed, required only when the configuration names a helper.
  proc::Runner* runner = nullptr;
};

// The user's Docker configuration (config.json), read once: credHelpers,
// credsStore and auths.
class DockerConfig {
 public:
  // The credential for `registry`: a helper named for it under credHelpers,
  // else the credsStore helper, else its entry of `auths` ("auth" is base64 of
  // "user:password"; keys may carry a scheme and a path, and docker.io matches
  // the index.docker.io/v1 key); an anonymous one when none is stored. Fails
  // with kInvalidArgument for an "auth" entry that is not base64 of
  // user:password, and with the helper's failure when it fails for any reason
  // other than not knowing the server. Safe from several threads.
  Result<Credential> credential(const Ctx& ctx, std::string_view registry) const;

  std::string path;  // the file read; empty when there was none
  json::Value document;
  proc::Runner* runner = nullptr;  // borrowed, from the options
};

// Reads the configuration the options name. A missing file (or no home and no
// DOCKER_CONFIG) is an empty configuration; a file that is not a JSON object
// fails with kInvalidArgument, one that cannot be read with its read error.
Result<DockerConfig> load_docker_config(const DockerConfigOptions& options = {});

// The credentials of the user's Docker configuration, read again at every
// resolve(): load_docker_config, then DockerConfig::credential.
std::unique_ptr<Keychain> docker_keychain(DockerConfigOptions options = {});

// Credentials given by the caller, for one registry each (tests, pull secrets).
std::unique_ptr<Keychain> static_keychain(std::vector<std::pair<std::string, Credential>> entries);

enum class Scheme {
  kAuto,   // plain HTTP for a loopback registry, HTTPS elsewhere
  kHttps,  // HTTPS even on loopback (a registry serving TLS on 127.0.0.1)
  kHttp,   // plain HTTP, where the caller knows the registry serves no TLS
};

struct Options {
  http::Transport* transport = nullptr;  // borrowed, required
  const Keychain* keychain = nullptr;    // borrowed; null: anonymous
  Scheme scheme = Scheme::kAuto;
  // The entry image() picks from an index; unset: linux/amd64.
  std::optional<Platform> platform;
  // Blobs larger than this go up in PATCH requests of this size (or of the
  // registry's OCI-Chunk-Min-Length, when larger); smaller ones in one PUT.
  // <= 0: always one PUT. Either way the bytes stream from the source.
  std::int64_t chunk_size = 32 << 20;
  // Repositories of the same registry that may already hold the blobs being
  // written: write() asks the registry to mount from them before uploading,
  // after the repositories this process read, found or wrote the blob in, and
  // before those blob_record_dir names.
  std::vector<std::string> mount_from;
  // A directory that records, across processes, which repositories of which
  // registries blobs were read from, found in or written to, so that a later
  // push into a new repository mounts them too (see locations.h). Empty:
  // what this process learns is all it knows.
  std::string blob_record_dir;
  // Blobs uploaded at once by write() and write_index(); the first failure
  // cancels the others. < 1 counts as 1.
  int jobs = 4;
  // Largest manifest, token or other registry answer read into memory; a longer
  // one fails as soon as its decoded bytes pass this (kFailedPrecondition).
  std::size_t max_manifest_size = 4 << 20;
};

// True for localhost, 127.0.0.0/8 and ::1, with or without a port
// ("127.0.0.1:5000", "[::1]:5000").
bool is_loopback(std::string_view registry);
// "http" or "https" for `registry` under `scheme`.
std::string scheme_for(std::string_view registry, Scheme scheme);
// The scheme a registry on a loopback address is reached with, found by asking
// its /v2/ endpoint without credentials: HTTPS when it answers over TLS (or
// when neither scheme gives a registry's answer, so that the TLS failure is
// what the caller reports), plain HTTP when it answers there as a registry.
// Other registries: kAuto (HTTPS), without a request.
Scheme probe_scheme(const Ctx& ctx, http::Transport& transport, std::string_view registry);
// `text` with the user info of every URL in it replaced by "redacted" and the
// values of token-like query parameters (token, access_token, password,
// signatures...) replaced by "REDACTED".
std::string redact_urls(std::string_view text);

// TLS settings as registry clients use them: the system trust store extended
// with the certificates of the file named by $SSL_CERT_FILE and of the *.pem
// and *.crt files in $SSL_CERT_DIR, plus `extra_ca_pem`.
http::TLSConfig registry_tls(std::string extra_ca_pem = {}, bool insecure_skip_verify = false);
// The same trust, with the files and directories named rather than read: the
// transport reads them when it first checks a server's certificate, so that a
// client that never does (a registry over plain HTTP) never reads them.
http::TLSConfig registry_trust(std::string extra_ca_pem = {}, bool insecure_skip_verify = false);

// Time and rate bounds of registry transfers: an answer whose next bytes take
// longer than kRegistryIdleTimeout to come (the headers, or a body not
// streamed to its caller), and a transfer moving fewer than
// kRegistryMinRateBytes a second over kRegistryMinRateWindow, fail naming the
// request and the bound.
inline constexpr std::chrono::seconds kRegistryIdleTimeout{60};
inline constexpr std::size_t kRegistryMinRateBytes = 1024;
inline constexpr std::chrono::seconds kRegistryMinRateWindow{60};
// The transport settings registry clients use: registry_trust, the bounds
// above, and HTTP/1.1 (registry traffic is mostly blobs, which pushes side by
// side send for less processor time over it: see http::CurlOptions::http2).
http::CurlOptions registry_transport_options(bool insecure_skip_verify = false);

// The error of a registry response with a status other than the expected one:
// the code from the JSON error body's first known error code (MANIFEST_UNKNOWN
// and kin → kNotFound, UNAUTHORIZED → kUnauthenticated, DENIED →
// kPermissionDenied, ...), else from the status; the text names the method,
// the URL (redacted) and the status, then the registry's messages.
Error response_error(std::string_view method, std::string_view url, const http::Response& r);

// The image `ref` names; for an index, the entry for `options.platform`. A
// digest reference's manifest is checked against its digest. Layers are
// streamed from the registry when read, each checked against its digest as it
// streams (kDataLoss at the end naming both digests). Fails with kNotFound for
// an unknown repository or manifest. The image keeps `ctx` for its later reads
// and borrows options.transport and options.keychain, which must outlive it.
Result<ImagePtr> image(const Ctx& ctx, const Reference& ref, const Options& options);
// The index `ref` names; kInvalidArgument when it names an image.
Result<ImageIndexPtr> index(const Ctx& ctx, const Reference& ref, const Options& options);
// The descriptor of the manifest `ref` names (HEAD, with GET where the
// registry does not give the digest).
Result<Descriptor> head(const Ctx& ctx, const Reference& ref, const Options& options);
// The manifest's exact bytes and its media type.
struct RawManifest {
  std::string bytes;
  std::string media_type;
};
Result<RawManifest> get_manifest(const Ctx& ctx, const Reference& ref, const Options& options);
// Stores `bytes` as the manifest `ref` names (a tag, or a digest that must match).
Result<void> put_manifest(const Ctx& ctx, const Reference& ref, std::string_view bytes,
                          std::string_view media_type, const Options& options);

// The blob `digest` of `ref`'s repository, streamed and checked against the
// digest and `size` (negative: not checked) as it is read.
Result<std::unique_ptr<io::Reader>> blob(const Ctx& ctx, const Reference& ref,
                                         const Digest& digest, std::int64_t size,
                                         const Options& options);
// Whether the repository holds the blob, and its size when it does.
Result<std::optional<std::int64_t>> head_blob(const Ctx& ctx, const Reference& ref,
                                              const Digest& digest, const Options& options);
// Uploads the blob that `open` reads (with `digest` and `size`) unless the
// repository holds it already, in which case `open` is never called; mounts it
// from a repository the blob is known to be in, or from options.mount_from,
// when the registry allows (one that answers a mount with an upload gets the
// bytes). The bytes stream to the
// registry in bounded pieces, hashed on the way; ones that do not match `digest`
// and `size` fail with kDataLoss before the request that would complete the
// upload has sent its last byte.
Result<void> write_blob(const Ctx& ctx, const Reference& ref, const Digest& digest,
                        std::int64_t size, const io::Opener& open, const Options& options);

// Pushes the configuration and the layers that the repository lacks, up to
// options.jobs at once, then the manifest under `ref` (tag or digest), so that
// a push that fails leaves no tag behind.
Result<void> write(const Ctx& ctx, const Reference& ref, const Image& image,
                   const Options& options);
// Pushes every image and index of the index by digest, then the index under `ref`.
Result<void> write_index(const Ctx& ctx, const Reference& ref, const ImageIndex& index,
                         const Options& options);

// The referrers of the manifest `ref` names (a digest reference), as the
// registry's referrers API answers them: an image index's exact bytes. None
// when the registry offers no referrers API (it answers 404 there); callers
// then look for the referrers tag ("sha256-<hex>") instead.
Result<std::optional<std::string>> referrers(const Ctx& ctx, const Reference& ref,
                                             const Options& options);

// Every tag of `ref`'s repository, following the registry's Link pages.
Result<std::vector<std::string>> list_tags(const Ctx& ctx, const Reference& ref,
                                           const Options& options);

}  // namespace velmora::oci::remote
