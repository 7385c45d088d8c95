/*
 * Checks a digest-pinned image against the configured authorities. validate() first turns each
 * authority into a Pending entry holding either a live check or a set-up error. A Lookup, sharing
 * those entries by reference, then walks the referrers, the .sig tag and the .att tag, parses what
 * it finds into signed items and offers them to the live checks. Registry failures travel up as
 * errors, while unreadable content and reached bounds become notes for the final message. Once the
 * look-up ends, validate() gathers the verdicts, and a single failing authority fails the image.
 */
#include "pkg/vpkg/signature/cosign.h"

#include <algorithm>
#include <map>
#include <mutex>

#include "pkg/vpkg/signature/signed.h"
#include "pkg/vpkg/signature/verify.h"
#include "platform/fs/filesystem.h"
#include "platform/gofmt/duration.h"
#include "platform/json/parse.h"

namespace velmora::vpkg::signature {
namespace {

using apis::pkg::v1beta1::CosignAuthority;
using apis::pkg::v1beta1::ImageVerification;

// One entry of a manifest's layer list. A size of -1 means that the manifest gave no integer size,
// so the checks in Lookup::blob() that go by the declared size let it through.
struct Layer {
  std::string media_type;
  oci::Digest digest;
  std::int64_t size = -1;
  std::map<std::string, std::string> annotations;
};

// A manifest without a layers array counts as having no layers, but a single layer without a
// usable digest rejects the whole manifest. Callers turn that error into a note and carry on.
Result<std::vector<Layer>> layers_of(std::string_view manifest) {
  auto doc = json::parse(manifest);
  if (!doc || !doc->is_object())
    return fail(Code::kInvalidArgument, "the manifest is not a JSON object");
  std::vector<Layer> out;
  const json::Value* layers = doc->find("layers");
  if (!layers || !layers->is_array()) return out;
  for (const json::Value& l : layers->as_array()) {
    Layer layer;
    if (const json::Value* m = l.find("mediaType"); m && m->is_string())
      layer.media_type = m->as_string();
    const json::Value* d = l.find("digest");
    if (!d || !d->is_string()) return fail(Code::kInvalidArgument, "a layer has no digest");
    auto digest = oci::Digest::parse(d->as_string());
    if (!digest) return std::unexpected(std::move(digest).error());
    layer.digest = *digest;
    if (const json::Value* s = l.find("size"); s && s->is_int()) layer.size = s->as_int();
    if (const json::Value* a = l.find("annotations"); a && a->is_object())
      for (const auto& [k, v] : a->as_object())
        if (v.is_string()) layer.annotations[k] = v.as_string();
    out.push_back(std::move(layer));
  }
  return out;
}

// Clears the digest of its own copy, so the caller's image reference stays pinned while another
// manifest of the same repository is named.
oci::Reference without_digest(oci::Reference ref) {
  ref.digest.reset();
  return ref;
}

// "a; b; c", or "N <what>, the first 3: a; b; c" when there are more.
std::string listed(const std::vector<std::string>& shown, std::size_t count,
                   std::string_view what) {
  std::string out;
  for (const auto& s : shown) out += (out.empty() ? "" : "; ") + s;
  // With three texts shown and a count of 5 the result is "5 items could not be read, the first 3:
  // a; b; c"; with a count of 3 it is just "a; b; c". Nothing shown gives an empty text, which
  // validate() leaves out.
  if (count <= shown.size()) return out;
  return std::to_string(count) + " " + std::string(what) + ", the first " +
         std::to_string(shown.size()) + ": " + out;
}

// One authority of the settings: its check, or why it could not be set up.
struct Pending {
  const CosignAuthority* authority;
  // Once validate() has filled an entry, exactly one of check and setup holds a value; an entry
  // with a set-up error is passed over by the look-up.
  std::optional<AuthorityCheck> check;
  std::optional<Error> setup;
};

// The look-up of one image's signatures and attestations: every item is
// offered to the authorities' checks as it is read and then dropped, and the
// reading stops once every check is satisfied or a bound is reached.
class Lookup {
 public:
  // Keeps references to its arguments, so they must outlive the object; the checks inside pending
  // are changed through one of them.
  Lookup(const Ctx& ctx, const SignatureSource& source, const oci::Reference& ref,
         const SignatureBounds& bounds, std::vector<Pending>& pending)
      : ctx_(ctx), source_(source), ref_(ref), bounds_(bounds), pending_(pending) {}

  // Fails on what the registry did not answer; what it answered that cannot
  // be read is noted instead.
  Result<void> run() {
    // A stop ends the walk early but still as a success, because the checks or the recorded cuts
    // then tell the outcome. For a digest sha256:ab12 the tags read are sha256-ab12.sig and
    // sha256-ab12.att.
    if (auto r = read_referrers(); !r || stop_) return r;
    for (const char* suffix : {".sig", ".att"}) {
      if (auto r = read_tag(tag_base() + suffix); !r || stop_) return r;
    }
    return {};
  }

  std::size_t found() const { return found_; }
  // What could not be read, and why; and where a bound cut the reading.
  std::string unreadable() const {
    return listed(unreadable_, unreadable_count_, "items could not be read");
  }
  const std::vector<std::string>& cuts() const { return cuts_; }

 private:
  std::string tag_base() const { return ref_.digest->algorithm + "-" + ref_.digest->hex; }

  void note_unreadable(std::string what) {
    ++unreadable_count_;
    if (unreadable_.size() < AuthorityCheck::kShownReasons) unreadable_.push_back(std::move(what));
  }
  // The reason is appended to a failing result and dropped when the authorities pass.
  void cut(std::string why) {
    cuts_.push_back(std::move(why));
    stop_ = true;
  }
  // Counts `n` bytes read; false (and the reading stops) past the bound.
  bool charge(std::size_t n) {
    // The count is raised before the test, so read_ may end above the bound. Reading exactly the
    // default 33554432 bytes is allowed; one more stops the look-up.
    read_ += n;
    if (read_ <= bounds_.max_bytes) return true;
    cut("the look-up stopped at its bound of " + std::to_string(bounds_.max_bytes) +
        " bytes read per verification");
    return false;
  }
  // An authority whose set-up failed counts as satisfied here, as nothing read from the registry
  // would change its outcome; validate() still reports its error.
  bool satisfied() const {
    return std::all_of(pending_.begin(), pending_.end(),
                       [](const Pending& p) { return !p.check || p.check->satisfied(); });
  }

  // Hands `item` to every check; a signature over the image's manifest may
  // need the manifest itself (Ed25519 signs it whole), read once.
  Result<void> offer(SignedItem item) {
    if (item.kind == SignedItem::Kind::kMessage) {
      if (!manifest_read_) {
        // Set before the read, so a missing or mismatching manifest is not asked for again;
        // manifest_ then stays empty, and later items of this kind carry an empty artifact.
        manifest_read_ = true;
        auto m = source_.manifest(ctx_, ref_);
        if (!m)
          return wrap(std::move(m).error(), "cannot read the manifest of " + ref_.to_string());
        // The bytes are kept only when their SHA-256 equals the image's digest, so an item cannot
        // carry another manifest.
        if (*m && charge((*m)->bytes.size()) && oci::sha256((*m)->bytes) == *ref_.digest)
          manifest_ = std::move((*m)->bytes);
        if (stop_) return {};
      }
      item.artifact = manifest_;
    }
    ++found_;
    for (Pending& p : pending_)
      if (p.check) p.check->offer(item);
    if (satisfied()) stop_ = true;
    return {};
  }

  // The blob of a layer, when it is within the bounds; none (noted) when not.
  Result<std::optional<std::string>> blob(const Layer& l, const std::string& origin) {
    // Goes by the declared size, so an oversized item is refused before anything is fetched. An
    // unknown size of -1 passes and is held back by the limit below.
    if (l.size > static_cast<std::int64_t>(bounds_.max_item)) {
      note_unreadable(origin + ": " + std::to_string(l.size) + " bytes, over the bound of " +
                      std::to_string(bounds_.max_item) + " bytes per item");
      return std::optional<std::string>();
    }
    // When the declared size alone would pass the total bound, charging it records the cut and
    // stops the look-up without a download.
    if (l.size > 0 && read_ + static_cast<std::uint64_t>(l.size) > bounds_.max_bytes) {
      charge(static_cast<std::size_t>(l.size));
      return std::optional<std::string>();
    }
    // The min keeps the unsigned subtraction from wrapping when read_ exceeds the bound. With the
    // defaults and 33000000 bytes read, 554432 are left; that is less than the 4194304 per item
    // and becomes the limit.
    const std::uint64_t left = bounds_.max_bytes - std::min(read_, bounds_.max_bytes);
    const std::size_t limit =
        static_cast<std::size_t>(std::min<std::uint64_t>(bounds_.max_item, left));
    auto b = source_.blob(ctx_, ref_, l.digest, l.size, limit);
    if (!b) {
      // A failed precondition is taken as a fault of this one item, so the look-up goes on; any
      // other code ends it.
      if (b.error().code() != Code::kFailedPrecondition) return wrap(std::move(b).error(), origin);
      note_unreadable(origin + ": " + b.error().text());
      return std::optional<std::string>();
    }
    if (!charge(b->size())) return std::optional<std::string>();
    return std::optional<std::string>(std::move(*b));
  }

  // None means either that the repository has no such manifest or that the byte bound was reached;
  // stop_ tells the two apart.
  Result<std::optional<SignatureSource::Manifest>> manifest(const oci::Reference& ref) {
    auto m = source_.manifest(ctx_, ref);
    if (!m || !*m) return m;
    if (!charge((*m)->bytes.size())) return std::optional<SignatureSource::Manifest>();
    return m;
  }

  // Bundles attached as referrers, through the referrers API or its tag:
  // entries of a bundle's artifact type first, then those that name no type,
  // at most max_bundles of them. Entries of other types (SBOMs, scans) are
  // passed over unread.
  Result<void> read_referrers() {
    auto index = source_.referrers(ctx_, ref_);
    if (!index) return std::unexpected(std::move(index).error());
    if (*index && !charge((*index)->size())) return {};
    if (!*index) {
      auto m = manifest(ref_.with_tag(tag_base()));
      if (!m) return std::unexpected(std::move(m).error());
      if (stop_) return {};
      if (*m) *index = std::move((*m)->bytes);
    }
    if (!*index) return {};
    auto doc = json::parse(**index);
    if (!doc || !doc->is_object()) {
      note_unreadable("the referrers index is not a JSON object");
      return {};
    }
    const json::Value* manifests = doc->find("manifests");
    if (!manifests || !manifests->is_array()) return {};
    std::vector<oci::Digest> typed, untyped;
    for (const json::Value& d : manifests->as_array()) {
      const json::Value* digest_text = d.find("digest");
      if (!digest_text || !digest_text->is_string()) continue;
      auto digest = oci::Digest::parse(digest_text->as_string());
      if (!digest) continue;
      std::string artifact_type;
      if (const json::Value* a = d.find("artifactType"); a && a->is_string())
        artifact_type = a->as_string();
      if (artifact_type.empty()) {
        untyped.push_back(*digest);
      } else if (artifact_type.starts_with(kBundleMediaTypePrefix)) {
        typed.push_back(*digest);
      }
    }
    // With 5 typed and 2 untyped entries, the untyped ones become numbers 6 and 7, so entries
    // known to be bundles use up the bound first.
    typed.insert(typed.end(), untyped.begin(), untyped.end());
    for (std::size_t i = 0; i < typed.size(); ++i) {
      // With a bound of 64 and 70 entries, indexes 0 to 63 are read and the cut comes at index 64;
      // exactly 64 entries cause no cut.
      if (i == bounds_.max_bundles) {
        cut("the referrers of " + ref_.to_string() + " list " + std::to_string(typed.size()) +
            " signature bundles, of which the first " + std::to_string(bounds_.max_bundles) +
            " were read");
        return {};
      }
      if (auto r = read_referrer(typed[i]); !r || stop_) return r;
    }
    return {};
  }

  Result<void> read_referrer(const oci::Digest& digest) {
    const std::string origin = "referrer " + digest.to_string();
    auto m = manifest(without_digest(ref_).with_digest(digest));
    if (!m) return wrap(std::move(m).error(), origin);
    if (!*m) return {};
    auto layers = layers_of((*m)->bytes);
    if (!layers) {
      note_unreadable(origin + ": " + layers.error().text());
      return {};
    }
    std::size_t read = 0;
    for (const Layer& l : *layers) {
      if (!l.media_type.starts_with(kBundleMediaTypePrefix)) continue;
      // The old value is compared, so with a bound of 64 the 65th bundle layer cuts; layers of
      // other types do not count.
      if (read++ == bounds_.max_layers) {
        cut(origin + " lists more than " + std::to_string(bounds_.max_layers) +
            " bundles, of which the first " + std::to_string(bounds_.max_layers) + " were read");
        return {};
      }
      auto blob = this->blob(l, origin);
      if (!blob) return std::unexpected(std::move(blob).error());
      // Tested before the empty blob, because a reached bound has to end the loop while an item
      // that was merely noted lets it continue.
      if (stop_) return {};
      if (!*blob) continue;
      auto item = parse_bundle(**blob, origin);
      if (!item) {
        note_unreadable(origin + ": " + item.error().text());
        continue;
      }
      if (auto r = offer(std::move(*item)); !r || stop_) return r;
    }
    return {};
  }

  // The layers of a signature or attestation tag, at most max_layers of them.
  Result<void> read_tag(const std::string& tag) {
    auto m = manifest(without_digest(ref_).with_tag(tag));
    if (!m) return std::unexpected(std::move(m).error());
    if (!*m) return {};
    auto layers = layers_of((*m)->bytes);
    if (!layers) {
      note_unreadable(tag + ": " + layers.error().text());
      return {};
    }
    for (std::size_t i = 0; i < layers->size(); ++i) {
      // Every layer counts towards this bound, whatever its media type, since parse_tag_layer
      // decides what it can use.
      if (i == bounds_.max_layers) {
        cut(tag + " lists " + std::to_string(layers->size()) + " layers, of which the first " +
            std::to_string(bounds_.max_layers) + " were read");
        return {};
      }
      const Layer& l = (*layers)[i];
      const std::string origin = tag + " layer " + std::to_string(i);
      auto blob = this->blob(l, origin);
      if (!blob) return std::unexpected(std::move(blob).error());
      if (stop_) return {};
      if (!*blob) continue;
      auto item = parse_tag_layer(l.media_type, **blob, l.annotations, origin);
      if (!item) {
        note_unreadable(origin + ": " + item.error().text());
        continue;
      }
      if (auto r = offer(std::move(*item)); !r || stop_) return r;
    }
    return {};
  }

  const Ctx& ctx_;
  const SignatureSource& source_;
  const oci::Reference& ref_;
  const SignatureBounds& bounds_;
  std::vector<Pending>& pending_;
  std::uint64_t read_ = 0;
  std::size_t found_ = 0;
  // Set by satisfied checks as well as by cuts, so callers must test it even after a call that
  // succeeded.
  bool stop_ = false;
  bool manifest_read_ = false;
  std::string manifest_;
  std::vector<std::string> unreadable_;
  std::size_t unreadable_count_ = 0;
  std::vector<std::string> cuts_;
};

class CosignValidator final : public Validator {
 public:
  explicit CosignValidator(CosignValidatorOptions o) : o_(std::move(o)) {}

  Result<void> validate(const Ctx& parent, const oci::Reference& ref,
                        const ImageVerification& config,
                        const std::vector<std::string>&) const override {
    if (!config.cosign)
      return fail(Code::kInvalidArgument, "cosign verification config is missing");
    const auto& authorities = config.cosign->authorities;
    if (authorities.empty_or_absent())
      return fail(Code::kInvalidArgument, "the verification settings name no authority");
    if (!ref.digest)
      return fail(Code::kInvalidArgument,
                  "cannot verify " + ref.to_string() + ": not a digest reference");
    if (!o_.source)
      return fail(Code::kFailedPrecondition,
                  "cannot read the signatures of " + ref.to_string() + ": no registry access");
    // The time bound starts here and covers the reading of keys as well as of the registry, since
    // both use this context.
    const Ctx ctx = parent.with_timeout(o_.bounds.timeout);

    std::vector<Pending> pending;
    for (const CosignAuthority& authority : authorities) {
      Pending p{.authority = &authority, .check = {}, .setup = {}};
      auto signer = signer_for(ctx, authority);
      // An authority that cannot be set up does not end the validation; its error is kept and
      // reported beside the verdicts of the others.
      if (signer) {
        p.check.emplace(authority, std::move(*signer), *ref.digest);
      } else {
        p.setup = std::move(signer).error();
      }
      pending.push_back(std::move(p));
    }
    // When no authority could be set up, the registry is not read at all and the loop over pending
    // reports the set-up errors.
    const bool any = std::any_of(pending.begin(), pending.end(),
                                 [](const Pending& p) { return p.check.has_value(); });
    Lookup lookup(ctx, *o_.source, ref, o_.bounds, pending);
    if (any) {
      if (auto r = lookup.run(); !r) {
        std::string what = "cannot read the signatures of " + ref.to_string();
        // The look-up's own bound, not the caller's deadline, ended it.
        if (r.error().code() == Code::kDeadlineExceeded && ctx.expired() &&
            (!parent.deadline || *ctx.deadline < *parent.deadline)) {
          what += " within the bound of " + gofmt::format_duration(o_.bounds.timeout) +
                  " per verification";
        }
        return wrap(std::move(r).error(), what);
      }
    }
    std::string cuts;
    for (const std::string& c : lookup.cuts()) cuts += "; " + c;
    if (any && lookup.found() == 0) {
      std::string text = "no signatures found for " + ref.to_string();
      if (const std::string u = lookup.unreadable(); !u.empty()) text += "; " + u;
      return fail(Code::kPermissionDenied, text + cuts);
    }
    std::vector<std::string> failures;
    // Stays at permission denied when the checks merely refused the image; a failure with another
    // code replaces it, and the last such code wins.
    Code code = Code::kPermissionDenied;
    for (const Pending& p : pending) {
      auto r = p.check ? p.check->verdict() : Result<void>(std::unexpected(*p.setup));
      if (r) continue;
      if (r.error().code() != Code::kPermissionDenied) code = r.error().code();
      failures.push_back("authority \"" + p.authority->name + "\": " + r.error().text());
    }
    if (failures.empty()) return {};
    std::string text = ref.to_string() + " fails " + std::to_string(failures.size()) + " of " +
                       std::to_string(authorities.size()) + " authorities: ";
    for (std::size_t i = 0; i < failures.size(); ++i) text += (i ? "; " : "") + failures[i];
    return fail(code, text + cuts);
  }

 private:
  // How the authority's signer is recognised; its key is read here.
  Result<Signer> signer_for(const Ctx& ctx, const CosignAuthority& authority) const {
    Signer signer;
    // Naming both forms, or neither, is an error; no form takes precedence over the other.
    if (authority.key && authority.keyless)
      return fail(Code::kInvalidArgument, "names both a key and keyless identities");
    if (authority.key) {
      const auto& sel = authority.key->secret_ref;
      const std::string what = "cannot read the public key from key \"" + sel.key +
                               "\" of secret \"" + sel.secret.name + "\"";
      if (!o_.keys) return fail(Code::kFailedPrecondition, what + ": no cluster is configured");
      auto pem = o_.keys->public_key(ctx, sel.secret.name, sel.key);
      if (!pem) return wrap(std::move(pem).error(), what);
      // A data key may hold several keys: a signature by any of them passes.
      auto keys = parse_public_keys_pem(*pem);
      if (!keys) return wrap(std::move(keys).error(), what);
      // A successful parse returns at least one key, so front() and begin() + 1 are valid; with a
      // single key more_keys becomes empty.
      signer.key = std::move(keys->front());
      signer.more_keys.assign(std::make_move_iterator(keys->begin() + 1),
                              std::make_move_iterator(keys->end()));
      signer.hash_algorithm = authority.key->hash_algorithm;
    } else if (authority.keyless) {
      if (authority.keyless->identities.empty_or_absent())
        return fail(Code::kInvalidArgument, "keyless verification names no identity");
      auto root = trusted_root();
      if (!root) return std::unexpected(std::move(root).error());
      // This points into the settings, and the root into the validator or its options, so the
      // signer must not outlive them.
      signer.keyless = &*authority.keyless;
      signer.trusted_root = *root;
    } else {
      return fail(Code::kInvalidArgument, "names neither a key nor keyless identities");
    }
    return signer;
  }

  // A root given in the options wins over the file, and the file over the compiled-in root. The
  // latter two are loaded at most once per validator; call_once makes concurrent first callers
  // wait for that load.
  Result<const TrustedRoot*> trusted_root() const {
    if (o_.trusted_root) return o_.trusted_root.get();
    std::call_once(root_once_, [&] {
      if (o_.trusted_root_file.empty()) {
        default_root_ = parse_trusted_root(default_trusted_root_json());
        if (!*default_root_)
          default_root_ = wrap(default_root_->error(), "the compiled-in trusted root");
        return;
      }
      const std::string what = "cannot read the trusted root " + o_.trusted_root_file;
      auto text = fs::new_os_filesystem()->read_file(o_.trusted_root_file);
      if (!text) {
        default_root_ = wrap(std::move(text).error(), what);
        return;
      }
      default_root_ = parse_trusted_root(*text);
      if (!*default_root_) default_root_ = wrap(default_root_->error(), what);
    });
    // A failed load is remembered too, so later calls return the same error without trying again.
    if (!*default_root_) return std::unexpected(default_root_->error());
    return &**default_root_;
  }

  CosignValidatorOptions o_;
  mutable std::once_flag root_once_;
  mutable std::optional<Result<TrustedRoot>> default_root_;
};

}  // namespace

std::unique_ptr<Validator> new_cosign_validator(CosignValidatorOptions options) {
  return std::make_unique<CosignValidator>(std::move(options));
}

}  // namespace velmora::vpkg::signature
