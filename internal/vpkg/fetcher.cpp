/*
 * Answers registry requests of the package client and the signature validator by handing them to
 * oci::remote. Each call first builds its options from one shared set of transport, credentials,
 * platform and blob record, plus the scheme for the registry at hand. For loopback registries that
 * scheme may come from a probe, whose answer is remembered under a mutex; this map is the only
 * thing the object changes after construction, which lets its const methods run concurrently.
 */
#include "internal/vpkg/fetcher.h"

#include <map>
#include <mutex>

#include "pkg/vpkg/signature/cosign.h"
#include "platform/io/io.h"
#include "platform/oci/digest.h"

namespace velmora::internal::vpkg {
namespace remote = oci::remote;
namespace {

// Also the signature validator's view of registries, so that signatures are
// read with the same transport and credentials as the packages they sign.
class RemoteFetcher final : public ::velmora::vpkg::Fetcher,
                            public ::velmora::vpkg::signature::SignatureSource {
 public:
  explicit RemoteFetcher(RemoteFetcherOptions o) : o_(std::move(o)) {}

  Result<oci::ImagePtr> fetch(const Ctx& ctx, const oci::Reference& ref,
                              const std::vector<std::string>&) const override {
    return remote::image(ctx, ref, options(ctx, ref));
  }
  Result<oci::Descriptor> head(const Ctx& ctx, const oci::Reference& ref,
                               const std::vector<std::string>&) const override {
    auto h = remote::head(ctx, ref, options(ctx, ref));
    if (h) return h;
    auto m = remote::get_manifest(ctx, ref, options(ctx, ref));
    if (!m) return h;
    // Made from the manifest body itself: the size is its byte count and the digest its SHA-256,
    // so the caller gets the descriptor a HEAD would have given.
    return oci::Descriptor{.media_type = m->media_type,
                           .size = static_cast<std::int64_t>(m->bytes.size()),
                           .digest = oci::sha256(m->bytes)};
  }
  Result<std::vector<std::string>> tags(const Ctx& ctx, const oci::Reference& ref,
                                        const std::vector<std::string>&) const override {
    return remote::list_tags(ctx, ref, options(ctx, ref));
  }

  Result<std::optional<Manifest>> manifest(const Ctx& ctx,
                                           const oci::Reference& ref) const override {
    auto m = remote::get_manifest(ctx, ref, options(ctx, ref));
    if (!m) {
      // An absent manifest is an answer, not a failure: it gives an empty optional, while other
      // errors are passed on, so callers can tell absent from unreachable.
      if (m.error().code() == Code::kNotFound) return std::optional<Manifest>();
      return std::unexpected(std::move(m).error());
    }
    return std::optional<Manifest>(
        Manifest{.bytes = std::move(m->bytes), .media_type = std::move(m->media_type)});
  }
  Result<std::optional<std::string>> referrers(const Ctx& ctx,
                                               const oci::Reference& ref) const override {
    return remote::referrers(ctx, ref, options(ctx, ref));
  }
  Result<std::string> blob(const Ctx& ctx, const oci::Reference& ref, const oci::Digest& digest,
                           std::int64_t size, std::size_t limit) const override {
    auto in = remote::blob(ctx, ref, digest, size, options(ctx, ref));
    if (!in) return std::unexpected(std::move(in).error());
    // The read is bounded by the caller's limit, separately from the size it expects.
    return io::read_all(**in, limit);
  }

 private:
  remote::Options options(const Ctx& ctx, const oci::Reference& ref) const {
    // transport and keychain are references in o_, so these are the addresses of the borrowed
    // objects and not of members of the fetcher.
    return {.transport = &o_.transport,
            .keychain = &o_.keychain,
            .scheme = scheme(ctx, ref.registry),
            .platform = o_.platform,
            .blob_record_dir = o_.blob_record_dir};
  }
  // A loopback registry may serve TLS or plain HTTP: asked once per registry.
  remote::Scheme scheme(const Ctx& ctx, const std::string& registry) const {
    // A scheme set by the caller, and kAuto for a registry that is not loopback, go through
    // unchanged and without the lock.
    if (o_.scheme != remote::Scheme::kAuto || !remote::is_loopback(registry)) return o_.scheme;
    std::lock_guard lock(mu_);
    auto it = schemes_.find(registry);
    if (it == schemes_.end()) {
      // Probed with the lock held, so simultaneous calls for one registry make one probe. The
      // answer is kept as long as the fetcher lives.
      it = schemes_.emplace(registry, remote::probe_scheme(ctx, o_.transport, registry)).first;
    }
    return it->second;
  }
  RemoteFetcherOptions o_;
  mutable std::mutex mu_;
  mutable std::map<std::string, remote::Scheme> schemes_;
};

}  // namespace

std::unique_ptr<::velmora::vpkg::Fetcher> new_remote_fetcher(RemoteFetcherOptions options) {
  return std::make_unique<RemoteFetcher>(std::move(options));
}

}  // namespace velmora::internal::vpkg
