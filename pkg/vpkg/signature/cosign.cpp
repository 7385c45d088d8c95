#include "pkg/vpkg/signature/cosign.h"

#include <map>
#include <mutex>

#include "pkg/vpkg/signature/signed.h"
#include "pkg/vpkg/signature/verify.h"
#include "platform/fs/filesystem.h"
#include "platform/json/parse.h"

namespace velmora::vpkg::signature {
namespace {

using apis::pkg::v1beta1::CosignAuthority;
using apis::pkg::v1beta1::ImageVerification;

constexpr std::size_t kMaxSignatureBlob = 4 << 20;
constexpr std::size_t kMaxReferrers = 64;

struct Found {
  std::vector<SignedItem> items;
  std::vector<std::string> unreadable;  // what could not be read, and why
};

struct Layer {
  std::string media_type;
  oci::Digest digest;
  std::int64_t size = -1;
  std::map<std::string, std::string> annotations;
};

Result<std::vector<Layer>> layers_of(std::string_view manifest) {
  auto doc = json::parse(manifest);
  if (!doc || !doc->is_object()) return fail(Code::kInvalidArgument, "the manifest is not a JSON object");
  std::vector<Layer> out;
  const json::Value* layers = doc->find("layers");
  if (!layers || !layers->is_array()) return out;
  for (const json::Value& l : layers->as_array()) {
    Layer layer;
    if (const json::Value* m = l.find("mediaType"); m && m->is_string()) layer.media_type = m->as_string();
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

class CosignValidator final : public Validator {
 public:
  explicit CosignValidator(CosignValidatorOptions o) : o_(std::move(o)) {}

  Result<void> validate(const Ctx& ctx, const oci::Reference& ref, const ImageVerification& config,
                        const std::vector<std::string>&) const override {
    if (!config.cosign) return fail(Code::kInvalidArgument, "cosign verification config is missing");
    const auto& authorities = config.cosign->authorities;
    if (authorities.empty_or_absent())
      return fail(Code::kInvalidArgument, "the verification settings name no authority");
    if (!ref.digest) return fail(Code::kInvalidArgument, "cannot verify " + ref.to_string() + ": not a digest reference");
    if (!o_.source) return fail(Code::kFailedPrecondition, "cannot read the signatures of " + ref.to_string() + ": no registry access");
    auto found = find(ctx, ref);
    if (!found) return wrap(std::move(found).error(), "cannot read the signatures of " + ref.to_string());
    // A signature over the image's manifest may need the manifest itself.
    bool messages = false;
    for (const SignedItem& item : found->items) messages = messages || item.kind == SignedItem::Kind::kMessage;
    if (messages) {
      auto manifest = o_.source->manifest(ctx, ref);
      if (!manifest) return wrap(std::move(manifest).error(), "cannot read the manifest of " + ref.to_string());
      if (*manifest && oci::sha256((*manifest)->bytes) == *ref.digest) {
        for (SignedItem& item : found->items)
          if (item.kind == SignedItem::Kind::kMessage) item.artifact = (*manifest)->bytes;
      }
    }
    if (found->items.empty()) {
      std::string text = "no signatures found for " + ref.to_string();
      for (const auto& u : found->unreadable) text += "; " + u;
      return fail(Code::kPermissionDenied, text);
    }
    std::vector<std::string> failures;
    Code code = Code::kPermissionDenied;
    for (const CosignAuthority& authority : authorities) {
      auto r = check(ctx, authority, found->items, *ref.digest);
      if (r) continue;
      if (r.error().code() != Code::kPermissionDenied) code = r.error().code();
      failures.push_back("authority \"" + authority.name + "\": " + r.error().text());
    }
    if (failures.empty()) return {};
    std::string text = ref.to_string() + " fails " + std::to_string(failures.size()) + " of " +
                       std::to_string(authorities.size()) + " authorities: ";
    for (std::size_t i = 0; i < failures.size(); ++i) text += (i ? "; " : "") + failures[i];
    return fail(code, text);
  }

 private:
  Result<void> check(const Ctx& ctx, const CosignAuthority& authority,
                     const std::vector<SignedItem>& items, const oci::Digest& digest) const {
    Signer signer;
    if (authority.key && authority.keyless)
      return fail(Code::kInvalidArgument, "names both a key and keyless identities");
    if (authority.key) {
      const auto& sel = authority.key->secret_ref;
      const std::string what = "cannot read the public key from key \"" + sel.key + "\" of secret \"" +
                               sel.secret.name + "\"";
      if (!o_.keys) return fail(Code::kFailedPrecondition, what + ": no cluster is configured");
      auto pem = o_.keys->public_key(ctx, sel.secret.name, sel.key);
      if (!pem) return wrap(std::move(pem).error(), what);
      auto key = parse_public_key_pem(*pem);
      if (!key) return wrap(std::move(key).error(), what);
      signer.key = std::move(*key);
      signer.hash_algorithm = authority.key->hash_algorithm;
    } else if (authority.keyless) {
      if (authority.keyless->identities.empty_or_absent())
        return fail(Code::kInvalidArgument, "keyless verification names no identity");
      auto root = trusted_root();
      if (!root) return std::unexpected(std::move(root).error());
      signer.keyless = &*authority.keyless;
      signer.trusted_root = *root;
    } else {
      return fail(Code::kInvalidArgument, "names neither a key nor keyless identities");
    }
    return verify_authority(authority, signer, items, digest);
  }

  Result<const TrustedRoot*> trusted_root() const {
    if (o_.trusted_root) return o_.trusted_root.get();
    std::call_once(root_once_, [&] {
      if (o_.trusted_root_file.empty()) {
        default_root_ = parse_trusted_root(default_trusted_root_json());
        if (!*default_root_) default_root_ = wrap(default_root_->error(), "the compiled-in trusted root");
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
    if (!*default_root_) return std::unexpected(default_root_->error());
    return &**default_root_;
  }

  Result<Found> find(const Ctx& ctx, const oci::Reference& ref) const {
    Found out;
    const std::string tag_base = ref.digest->algorithm + "-" + ref.digest->hex;

    // Bundles attached as referrers.
    auto index = o_.source->referrers(ctx, ref);
    if (!index) return std::unexpected(std::move(index).error());
    if (!*index) {
      auto m = o_.source->manifest(ctx, ref.with_tag(tag_base));
      if (!m) return std::unexpected(std::move(m).error());
      if (*m) *index = (*m)->bytes;
    }
    if (*index) {
      if (auto r = read_referrers(ctx, ref, **index, out); !r) return std::unexpected(std::move(r).error());
    }
    // Signature and attestation tags.
    for (const char* suffix : {".sig", ".att"}) {
      const std::string tag = tag_base + suffix;
      auto m = o_.source->manifest(ctx, without_digest(ref).with_tag(tag));
      if (!m) return std::unexpected(std::move(m).error());
      if (!*m) continue;
      auto layers = layers_of((*m)->bytes);
      if (!layers) {
        out.unreadable.push_back(tag + ": " + layers.error().text());
        continue;
      }
      for (std::size_t i = 0; i < layers->size(); ++i) {
        const Layer& l = (*layers)[i];
        const std::string origin = tag + " layer " + std::to_string(i);
        auto blob = o_.source->blob(ctx, ref, l.digest, l.size, kMaxSignatureBlob);
        if (!blob) return wrap(std::move(blob).error(), origin);
        auto item = parse_tag_layer(l.media_type, *blob, l.annotations, origin);
        if (!item) {
          out.unreadable.push_back(origin + ": " + item.error().text());
          continue;
        }
        out.items.push_back(std::move(*item));
      }
    }
    return out;
  }

  static oci::Reference without_digest(oci::Reference ref) {
    ref.digest.reset();
    return ref;
  }

  Result<void> read_referrers(const Ctx& ctx, const oci::Reference& ref, const std::string& index,
                              Found& out) const {
    auto doc = json::parse(index);
    if (!doc || !doc->is_object()) {
      out.unreadable.push_back("the referrers index is not a JSON object");
      return {};
    }
    const json::Value* manifests = doc->find("manifests");
    if (!manifests || !manifests->is_array()) return {};
    std::size_t n = 0;
    for (const json::Value& d : manifests->as_array()) {
      if (++n > kMaxReferrers) break;
      const json::Value* digest_text = d.find("digest");
      if (!digest_text || !digest_text->is_string()) continue;
      auto digest = oci::Digest::parse(digest_text->as_string());
      if (!digest) continue;
      std::string artifact_type;
      if (const json::Value* a = d.find("artifactType"); a && a->is_string()) artifact_type = a->as_string();
      if (!artifact_type.empty() && !artifact_type.starts_with(kBundleMediaTypePrefix)) continue;
      const std::string origin = "referrer " + digest->to_string();
      auto m = o_.source->manifest(ctx, without_digest(ref).with_digest(*digest));
      if (!m) return wrap(std::move(m).error(), origin);
      if (!*m) continue;
      auto layers = layers_of((*m)->bytes);
      if (!layers) {
        out.unreadable.push_back(origin + ": " + layers.error().text());
        continue;
      }
      for (const Layer& l : *layers) {
        if (!l.media_type.starts_with(kBundleMediaTypePrefix)) continue;
        auto blob = o_.source->blob(ctx, ref, l.digest, l.size, kMaxSignatureBlob);
        if (!blob) return wrap(std::move(blob).error(), origin);
        auto item = parse_bundle(*blob, origin);
        if (!item) {
          out.unreadable.push_back(origin + ": " + item.error().text());
          continue;
        }
        out.items.push_back(std::move(*item));
      }
    }
    return {};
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
