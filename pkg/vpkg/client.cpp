/*
 * Resolves a package reference to a digest and returns the parsed package, from the cache when it
 * can and from the registry otherwise. CachedClient::get applies the configured rewrite, pull
 * secret and verification in that order, then looks in the cache, and on a miss fetches the image
 * by digest. The fetched stream is parsed and stored at the same time, with a pipe and a second
 * thread between the two. Package::of turns the parser's result into the Package that callers get,
 * and list_versions shares the rewrite and secret steps but touches no cache.
 */
#include "pkg/vpkg/client.h"

#include <algorithm>
#include <thread>

#include "pkg/vpkg/names.h"
#include "pkg/vpkg/scheme.h"
#include "platform/semver/semver.h"

namespace velmora::vpkg {
namespace meta = apis::pkg::meta::v1;

namespace {
// Capacity of the pipe between parse and store: 1 << 20 bytes is 1 MiB, or 256 reads of 4 KiB.
constexpr std::size_t kStoreBuffer = 1 << 20;
}  // namespace

// The option owns its copy of the policy and assigns from it without moving, so one option can be
// applied to several calls.
GetOption with_pull_policy(std::string policy) {
  return [policy = std::move(policy)](GetConfig& c) { c.pull_policy = policy; };
}

// A colon occurs in a digest but not in a tag, so it decides the separator: "r.io/org/p" with
// "v1.2.0" gives "r.io/org/p:v1.2.0", and with "sha256:ab" it gives "r.io/org/p@sha256:ab".
std::string build_package_ref(std::string_view source, std::string_view version) {
  const char sep = version.find(':') != std::string_view::npos ? '@' : ':';
  std::string out(source);
  out += sep;
  out += version;
  return out;
}

// Tries the three known kinds in turn. The pointer refers into the object that meta holds, so it
// must not outlive that object; null means no metadata or another kind.
const meta::Pkg* Package::get_meta() const {
  if (!meta) return nullptr;
  if (auto* p = kube::object_as<meta::Provider>(*meta)) return p;
  if (auto* c = kube::object_as<meta::Configuration>(*meta)) return c;
  if (auto* f = kube::object_as<meta::Function>(*meta)) return f;
  return nullptr;
}

// Returns copies, so the list stays valid after the package is gone. Without usable metadata it is
// empty, the same as for a package that depends on nothing.
std::vector<meta::Dependency> Package::get_dependencies() const {
  const meta::Pkg* p = get_meta();
  if (!p) return {};
  return {p->get_dependencies().begin(), p->get_dependencies().end()};
}

// Empty when the digest is unset or does not parse, so a caller must check before building a name
// from it.
std::string Package::digest_hex() const {
  auto d = oci::Digest::parse(digest);
  return d ? d->hex : std::string();
}

// Tags that are not semantic versions, such as "latest", are dropped without an error. The sort
// compares versions and not text, which would put 1.10.0 before 1.2.0, and the result keeps each
// tag's original spelling.
std::vector<std::string> filter_and_sort_versions(const std::vector<std::string>& tags) {
  std::vector<semver::Version> versions;
  for (const std::string& t : tags) {
    if (auto v = semver::Version::parse(t); v) versions.push_back(std::move(*v));
  }
  semver::sort(versions);
  std::vector<std::string> out;
  out.reserve(versions.size());
  for (const auto& v : versions) out.push_back(v.original);
  return out;
}

// Conversion is tried only when there is exactly one metadata object; with none or several, meta
// stays null and get_meta returns null. The parsed package itself is kept whole in either case.
Package Package::of(parser::Package parsed) {
  Package p;
  auto shared = std::make_shared<const parser::Package>(std::move(parsed));
  if (shared->meta.size() == 1) {
    std::vector<std::unique_ptr<kube::Object>> candidates;
    candidates.push_back(std::make_unique<kube::TypedObject<meta::Provider>>());
    candidates.push_back(std::make_unique<kube::TypedObject<meta::Configuration>>());
    candidates.push_back(std::make_unique<kube::TypedObject<meta::Function>>());
    auto [converted, ok] = try_convert(*shared->meta.front(), std::move(candidates));
    p.meta = std::shared_ptr<const kube::Object>(std::move(converted));
  }
  p.package = std::move(shared);
  return p;
}

namespace {

class CachedClient final : public Client {
 public:
  // A null logger is replaced by one that does nothing, so the methods use logger_ without a
  // check. The other dependencies are used unchecked too and must not be null.
  CachedClient(std::shared_ptr<const Fetcher> fetcher, std::shared_ptr<const parser::Parser> parser,
               std::shared_ptr<PackageCache> cache, std::shared_ptr<const ConfigStore> config,
               std::shared_ptr<const signature::Validator> validator,
               std::shared_ptr<log::Logger> logger)
      : fetcher_(std::move(fetcher)),
        parser_(std::move(parser)),
        cache_(std::move(cache)),
        config_(std::move(config)),
        validator_(std::move(validator)),
        logger_(logger ? std::move(logger) : log::new_nop_logger()) {}

  Result<Package> get(const Ctx& ctx, const std::string& ref,
                      const std::vector<GetOption>& options) const override {
    GetConfig cfg;
    for (const auto& o : options) o(cfg);
    std::vector<ImageConfig> applied;

    // The rewrite comes first because the pull secret, the verification rule and the fetch all go
    // by the rewritten reference. An empty value means that no rewrite applies.
    auto rewrite = config_->rewrite_path(ctx, ref);
    if (!rewrite) return wrap(std::move(rewrite).error(), "cannot get image rewrite config");
    std::string resolved_text = ref;
    if (!rewrite->value.empty()) {
      resolved_text = rewrite->value;
      applied.push_back({rewrite->name, std::string(kImageConfigReasonRewrite)});
    }

    auto requested = oci::Reference::parse(ref, {.default_registry = kDefaultRegistry});
    if (!requested)
      return wrap(std::move(requested).error(), "cannot parse package reference " + ref);
    auto resolved = oci::Reference::parse(resolved_text, {.default_registry = kDefaultRegistry});
    if (!resolved) {
      return wrap(std::move(resolved).error(),
                  "cannot parse resolved package reference " + resolved_text);
    }

    // Looked up for the reference that will be contacted, and added to the secrets the caller's
    // options gave instead of replacing them.
    auto secret = config_->pull_secret_for(ctx, resolved_text);
    if (!secret) return wrap(std::move(secret).error(), "cannot get image pull secret config");
    if (!secret->value.empty()) {
      cfg.pull_secrets.push_back(secret->value);
      applied.push_back({secret->name, std::string(kImageConfigReasonSetPullSecret)});
    }

    std::string digest;
    if (resolved->digest) {
      digest = resolved->digest->to_string();
    } else {
      // A tag has to be resolved first, since the cache id, the binding and the fetch all need a
      // digest. A reference that already carries one skips this request.
      auto d = fetcher_->head(ctx, *resolved, cfg.pull_secrets);
      if (!d)
        return wrap(std::move(d).error(), "cannot resolve " + resolved->original + " to digest");
      digest = d->digest.to_string();
    }

    // Taken from the reference as requested and not as rewritten, so adding or changing a rewrite
    // does not by itself change the cache id or the binding.
    const std::string source = parse_package_source_from_reference(*requested);
    // The id is short and shared by packages whose sources fold alike and
    // whose digests begin alike; the binding tells their entries apart.
    const std::string id = friendly_id(source, digest);
    const EntryBinding binding{.source = source, .digest = digest};
    // Captures by reference and copies applied only when called, so the verification entry added
    // further down is still included. It must therefore run after that step and before get
    // returns.
    auto make = [&](parser::Package parsed) {
      Package p = Package::of(std::move(parsed));
      p.digest = digest;
      p.version = requested->identifier();
      p.source = source;
      p.resolved_version = resolved->identifier();
      p.resolved_source = parse_package_source_from_reference(*resolved);
      p.applied_image_configs = applied;
      return p;
    };

    // The verification rule is applied before the cache is consulted, so a
    // copy cached before the rule existed is never handed out unverified.
    auto verification = config_->image_verification_config_for(ctx, resolved_text);
    if (!verification)
      return wrap(std::move(verification).error(), "cannot get image verification config");
    auto parsed_digest = oci::Digest::parse(digest);
    if (!parsed_digest) {
      return wrap(std::move(parsed_digest).error(),
                  "cannot resolve " + resolved->original + " to digest");
    }
    // Validation and fetch both use this pinned reference, so a tag that moves in the meantime
    // cannot make them see different images.
    const oci::Reference digest_ref = resolved->with_digest(*parsed_digest);
    // Without a matching rule the value is empty and the package goes on unverified. With a rule,
    // a failed validation ends the call before the cache is read or the image fetched.
    if (verification->value) {
      auto v = validator_->validate(ctx, digest_ref, *verification->value, cfg.pull_secrets);
      if (!v) {
        return wrap(Error::wrap(std::move(v).error(), "ImageConfig \"" + verification->name + "\""),
                    "signature verification failed");
      }
      applied.push_back({verification->name, std::string(kImageConfigReasonVerify)});
    }

    // Always skips only this look-up; the fetched package is still stored below. A failed look-up
    // of any sort counts as a miss, and an entry that does not parse is logged and passed over.
    if (cfg.pull_policy != kPullAlways) {
      // An entry stored for another package is a miss, and the fetch below
      // replaces it.
      if (auto cached = cache_->get(id, binding); cached) {
        auto parsed = parser_->parse(ctx, capped_read_closer(std::move(*cached), kMaxPackageSize));
        if (parsed) return make(std::move(*parsed));
        logger_->debug("cached package unusable, fetching again",
                       {{"id", id}, {"error", parsed.error().text()}});
      }
    }
    // Reached after a miss and also after a cached entry that did not parse, so under Never both
    // end in this error.
    if (cfg.pull_policy == kPullNever) {
      return fail(Code::kNotFound, "package not in cache and pull policy is Never");
    }

    auto image = fetcher_->fetch(ctx, digest_ref, cfg.pull_secrets);
    if (!image) return wrap(std::move(image).error(), "cannot fetch package " + resolved_text);
    auto yaml = extract_package_yaml(**image);
    if (!yaml)
      return wrap(std::move(yaml).error(), "cannot extract package content from " + resolved_text);

    auto parsed = parse_and_store(ctx, id, binding, std::move(*yaml));
    if (!parsed) return wrap(std::move(parsed).error(), "cannot parse package " + resolved_text);
    return make(std::move(*parsed));
  }

  // The source passes through the same rewrite and secret rules as in get. Of the options, only
  // the pull secrets matter here, and no signature is checked because only tag names are read.
  Result<std::vector<std::string>> list_versions(
      const Ctx& ctx, const std::string& source,
      const std::vector<GetOption>& options) const override {
    GetConfig cfg;
    for (const auto& o : options) o(cfg);
    auto rewrite = config_->rewrite_path(ctx, source);
    if (!rewrite) return wrap(std::move(rewrite).error(), "cannot get image rewrite config");
    const std::string src = rewrite->value.empty() ? source : rewrite->value;
    auto ref = oci::Reference::parse(src, {.default_registry = kDefaultRegistry});
    if (!ref) return wrap(std::move(ref).error(), "cannot parse package source " + src);
    auto secret = config_->pull_secret_for(ctx, src);
    if (!secret) return wrap(std::move(secret).error(), "cannot get image pull secret config");
    if (!secret->value.empty()) cfg.pull_secrets.push_back(secret->value);
    auto tags = fetcher_->tags(ctx, *ref, cfg.pull_secrets);
    if (!tags) return wrap(std::move(tags).error(), "cannot list tags for " + src);
    return filter_and_sort_versions(*tags);
  }

 private:
  // Parses `yaml` while a task stores the same bytes in the cache. The task
  // is joined before this returns. A cache that cannot store does not fail
  // the parse: the task then reads the rest of the stream and drops it.
  Result<parser::Package> parse_and_store(const Ctx& ctx, const std::string& id,
                                          const EntryBinding& binding,
                                          std::unique_ptr<ReadCloser> yaml) const {
    // A buffer between the parse and the store lets each run at its own pace
    // instead of handing over every 4 KiB read.
    Pipe pipe = new_pipe(kStoreBuffer);
    // id and binding are captured by reference, which holds because the thread is joined before
    // this method returns. The drain matters when store stops early, as the NopCache does without
    // reading at all: the parser's side keeps writing into the pipe and needs someone to empty it.
    std::thread store([this, &id, &binding, reader = std::move(pipe.reader)] {
      if (auto s = cache_->store(id, binding, *reader); !s) {
        logger_->debug("cannot store package in cache", {{"id", id}, {"error", s.error().text()}});
      }
      (void)drain(*reader);
      (void)reader->close();
    });
    auto tee = tee_read_closer(std::move(yaml), std::move(pipe.writer));
    // The parser closes the stream, which ends the pipe and so the task.
    auto parsed = parser_->parse(ctx, capped_read_closer(std::move(tee), kMaxPackageSize));
    // Joining has to come after the parse: the task ends only when the pipe does, and the pipe is
    // ended by the parser's close.
    store.join();
    return parsed;
  }

  std::shared_ptr<const Fetcher> fetcher_;
  std::shared_ptr<const parser::Parser> parser_;
  std::shared_ptr<PackageCache> cache_;
  std::shared_ptr<const ConfigStore> config_;
  std::shared_ptr<const signature::Validator> validator_;
  std::shared_ptr<log::Logger> logger_;
};

}  // namespace

std::unique_ptr<Client> new_cached_client(std::shared_ptr<const Fetcher> fetcher,
                                          std::shared_ptr<const parser::Parser> parser,
                                          std::shared_ptr<PackageCache> cache,
                                          std::shared_ptr<const ConfigStore> config,
                                          std::shared_ptr<const signature::Validator> validator,
                                          std::shared_ptr<log::Logger> logger) {
  return std::make_unique<CachedClient>(std::move(fetcher), std::move(parser), std::move(cache),
                                        std::move(config), std::move(validator), std::move(logger));
}

}  // namespace velmora::vpkg
