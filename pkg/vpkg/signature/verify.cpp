/*
 * Decides whether the signatures and attestations found for an image satisfy an authority.
 * AuthorityCheck::offer routes each item by kind, and both routes combine a check of what the
 * payload names with verify_signer, which tries the configured keys or else takes the keyless
 * path. That path first gets a point in time from a verified log entry, judges the certificate and
 * its identity against it, and checks the signature last. Failures are gathered per need, and
 * verdict turns the first unmet need into one error. Error codes carry meaning along the way:
 * kPermissionDenied is a check that failed, kInvalidArgument one that could not be made.
 */
#include "pkg/vpkg/signature/verify.h"

#include <openssl/evp.h>
#include <re2/re2.h>

#include "platform/io/base64.h"
#include "platform/json/parse.h"

namespace velmora::vpkg::signature {
namespace {

using apis::pkg::v1beta1::CosignAuthority;
using apis::pkg::v1beta1::Identity;

// The code matters to callers: verify_signer and AuthorityCheck treat kPermissionDenied
// differently from other failures.
std::unexpected<Error> denied(std::string message) {
  return fail(Code::kPermissionDenied, std::move(message));
}

// What a simple-signing payload of a container image signature says it is.
constexpr std::string_view kSimpleSigningType = "cosign container image signature";

// A text from a signed payload as a message quotes it: cut to a few hundred bytes.
std::string quoted_part(std::string_view text) {
  constexpr std::size_t kShown = 200;
  if (text.size() <= kShown) return std::string(text);
  return std::string(text.substr(0, kShown)) + "...";
}

// The null test comes before each step, so a null start or a missing level gives null and callers
// can chain keys without checking in between.
const json::Value* path(const json::Value* v, std::initializer_list<std::string_view> keys) {
  for (std::string_view k : keys) {
    if (!v) return nullptr;
    v = v->find(k);
  }
  return v;
}
std::string text_at(const json::Value* v, std::initializer_list<std::string_view> keys) {
  const json::Value* m = path(v, keys);
  return m && m->is_string() ? m->as_string() : std::string();
}

// What a log entry's body records of a signature.
struct Recorded {
  std::vector<std::string> signatures;  // raw
  std::vector<std::string> verifiers;   // PEM (certificate or key)
  std::string hash_hex;                 // of the signed artifact or payload; empty: not recorded
};

// Fields that are missing or do not decode are left out without an error; body_matches then
// refuses the entry because it finds no equal signature or verifier. Only a body that is no JSON
// object or an unknown kind fails here.
Result<Recorded> recorded(std::string_view body) {
  auto doc = json::parse(body);
  if (!doc || !doc->is_object()) return denied("the log entry's body is not a JSON object");
  const std::string kind = text_at(&*doc, {"kind"});
  const json::Value* spec = doc->find("spec");
  Recorded out;
  auto add_sig = [&](const std::string& b64, bool twice) {
    auto raw = io::base64_decode(b64);
    // Entries of kind "intoto" hold the signature encoded in base64 twice; the other kinds encode
    // it once.
    if (raw && twice) raw = io::base64_decode(*raw);
    if (raw) out.signatures.push_back(std::move(*raw));
  };
  auto add_verifier = [&](const std::string& b64) {
    if (auto pem = io::base64_decode(b64)) out.verifiers.push_back(std::move(*pem));
  };
  if (kind == "hashedrekord") {
    add_sig(text_at(spec, {"signature", "content"}), false);
    add_verifier(text_at(spec, {"signature", "publicKey", "content"}));
    out.hash_hex = text_at(spec, {"data", "hash", "value"});
  } else if (kind == "dsse") {
    // This kind comes in two shapes: one lists signatures with their verifiers and a payload hash,
    // the other holds the proposed envelope and a separate list of verifiers.
    if (const json::Value* sigs = path(spec, {"signatures"}); sigs && sigs->is_array()) {
      for (const json::Value& s : sigs->as_array()) {
        add_sig(text_at(&s, {"signature"}), false);
        add_verifier(text_at(&s, {"verifier"}));
      }
      out.hash_hex = text_at(spec, {"payloadHash", "value"});
    } else if (const json::Value* pc = path(spec, {"proposedContent"})) {
      // The envelope is JSON text inside a JSON string, so it needs a parse of its own.
      auto env = json::parse(text_at(pc, {"envelope"}));
      if (env && env->is_object()) {
        if (const json::Value* env_sigs = env->find("signatures"); env_sigs && env_sigs->is_array())
          for (const json::Value& s : env_sigs->as_array()) add_sig(text_at(&s, {"sig"}), false);
        // This shape is read without a stored hash, so the hash is computed from the envelope's
        // payload to be comparable with signed_hash_hex.
        if (auto payload = io::base64_decode(text_at(&*env, {"payload"})))
          out.hash_hex = to_hex(sha256_bytes(*payload));
      }
      if (const json::Value* vs = pc->find("verifiers"); vs && vs->is_array())
        for (const json::Value& v : vs->as_array())
          if (v.is_string()) add_verifier(v.as_string());
    }
  } else if (kind == "intoto") {
    if (const json::Value* sigs = path(spec, {"content", "envelope", "signatures"});
        sigs && sigs->is_array()) {
      for (const json::Value& s : sigs->as_array()) {
        add_sig(text_at(&s, {"sig"}), true);
        add_verifier(text_at(&s, {"publicKey"}));
      }
    }
    out.hash_hex = text_at(spec, {"content", "payloadHash", "value"});
  } else {
    return denied("the log entry is of an unsupported kind \"" + kind + "\"");
  }
  return out;
}

// The hex digest of what the signature signs, as a log entry records it.
std::string signed_hash_hex(const SignedItem& item) {
  // A message item already carries the digest; hashing it again would never equal the log's value.
  // For the other kinds the bare payload is hashed, without the type prefix that a DSSE signature
  // also covers.
  if (item.kind == SignedItem::Kind::kMessage) return to_hex(item.message_digest);
  return to_hex(sha256_bytes(item.payload));
}

// Ties a log entry to this very item. Without it, a genuine entry about some other signature could
// supply the time at which the certificate is judged.
Result<void> body_matches(const TlogEntry& e, const SignedItem& item, const Certificate& leaf) {
  auto rec = recorded(e.body);
  if (!rec) return std::unexpected(std::move(rec).error());
  bool sig_ok = false;
  for (const auto& s : rec->signatures) sig_ok = sig_ok || s == item.signature;
  if (!sig_ok) return denied("the log entry records another signature");
  // Keys and certificates are compared in DER form, so differences in PEM line breaks or headers
  // do not matter.
  const std::string leaf_key = public_key_der(certificate_key(leaf));
  bool key_ok = false;
  for (const auto& pem : rec->verifiers) {
    // The log may record the certificate or just a public key. A certificate must equal the leaf;
    // a bare key must equal the leaf's key.
    if (pem.find("CERTIFICATE") != std::string::npos) {
      auto certs = parse_certificates_pem(pem);
      if (certs && certificate_der(certs->front()) == certificate_der(leaf)) key_ok = true;
    } else if (auto k = parse_public_key_pem(pem); k && public_key_der(*k) == leaf_key) {
      key_ok = true;
    }
  }
  if (!key_ok) return denied("the log entry records another certificate");
  if (!rec->hash_hex.empty() && rec->hash_hex != signed_hash_hex(item))
    return denied("the log entry records another payload");
  // A missing hash is tolerated for DSSE items alone; a recorded one must match for each kind.
  if (rec->hash_hex.empty() && item.kind != SignedItem::Kind::kDsse)
    return denied("the log entry records no digest of the payload");
  return {};
}

// Picks the bytes the signature covers by the item's kind. `hash` applies to payload signatures; a
// message signature uses the digest algorithm named in the item.
Result<void> check_signature(const SignedItem& item, const PublicKey& key, std::string_view hash) {
  switch (item.kind) {
    case SignedItem::Kind::kSimpleSigning:
      return verify_signature(key, item.payload, item.signature, hash);
    case SignedItem::Kind::kMessage:
      if (EVP_PKEY_get_base_id(key.key.get()) == EVP_PKEY_ED25519) {
        // Ed25519 signs the artifact itself, which must be the one digested.
        auto digest = digest_bytes(item.artifact, item.message_digest_algorithm);
        // The code is kInvalidArgument, not a denial, because nothing was verified: verify_signer
        // then keeps this text as its reason instead of reporting a bad signature.
        if (item.artifact.empty() || !digest || *digest != item.message_digest)
          return fail(Code::kInvalidArgument,
                      "an Ed25519 key cannot check a signature over a digest");
        return verify_signature(key, item.artifact, item.signature);
      }
      return verify_digest_signature(key, item.message_digest, item.signature,
                                     item.message_digest_algorithm);
    case SignedItem::Kind::kDsse:
      // The signature covers the payload type together with the payload, so changing either one
      // breaks it.
      return verify_signature(key, dsse_pae(item.payload_type, item.payload), item.signature, hash);
  }
  return denied("unknown kind of signature");
}

// The result points into `candidates`, which must outlive its use; null means none fits.
// X509_check_issued takes the issuer first and the subject second.
const Certificate* find_issuer(const Certificate& leaf,
                               const std::vector<Certificate>& candidates) {
  for (const auto& c : candidates)
    if (X509_check_issued(c.cert.get(), leaf.cert.get()) == X509_V_OK) return &c;
  return nullptr;
}

// The order is fixed by what each step needs: the log time selects the authorities, these anchor
// the chain, and the chain supplies the issuer for the timestamp check. signer.keyless must not be
// null, which verify_signer ensures.
Result<void> verify_keyless(const SignedItem& item, const Signer& signer) {
  const auto& keyless = *signer.keyless;
  if (!signer.trusted_root) return fail(Code::kFailedPrecondition, "no trusted root");
  const TrustedRoot& root = *signer.trusted_root;
  if (item.certificates.empty()) return denied("the signature carries no certificate");
  const Certificate& leaf = item.certificates.front();

  // The time the log integrated the entry is the time the certificate must
  // have been valid at.
  if (item.tlog_entries.empty()) return denied("the signature has no transparency log entry");
  // Set by the first entry that passes both checks. When none does, log_reason holds the failure
  // of the last entry tried.
  std::optional<std::int64_t> at;
  std::string log_reason;
  for (const TlogEntry& e : item.tlog_entries) {
    if (auto r = verify_tlog_entry(e, root.tlogs); !r) {
      log_reason = r.error().text();
      continue;
    }
    if (auto r = body_matches(e, item, leaf); !r) {
      log_reason = r.error().text();
      continue;
    }
    at = e.integrated_time;
    break;
  }
  if (!at) return denied("no transparency log entry verifies: " + log_reason);

  // The leaf comes first in item.certificates and the rest are intermediates. The emptiness check
  // above is what makes begin() + 1 valid.
  std::vector<Certificate> anchors, intermediates(item.certificates.begin() + 1,
                                                  item.certificates.end());
  for (const auto& ca : root.authorities) {
    // Both ends are inclusive and 0 leaves a side open: with valid_from 100 and valid_until 0, a
    // time of 99 skips the authority and 100 keeps it.
    if ((ca.valid_from && *at < ca.valid_from) || (ca.valid_until && *at > ca.valid_until))
      continue;
    for (const auto& c : ca.chain) anchors.push_back(c);
  }
  if (anchors.empty()) return denied("no certificate authority of the trusted root was valid then");
  // The chain is judged at the logged time, not the current one, since a signing certificate may
  // have expired after it was used.
  if (auto r = verify_chain(leaf, intermediates, anchors, *at); !r) return r;
  // A certificate authority's certificate could issue any identity it likes.
  if (is_certificate_authority(leaf))
    return denied("the signing certificate is a certificate authority");
  if (!has_code_signing_usage(leaf)) return denied("the certificate may not sign code");
  // An unset option counts as false, so the timestamp check is on unless the settings turn it off.
  if (!keyless.insecure_ignore_sct.value_or(false)) {
    // The signature of an embedded timestamp covers a hash of the issuer's key, so the issuing
    // certificate has to be found first, either among those sent with the signature or among the
    // anchors.
    std::vector<Certificate> candidates = intermediates;
    candidates.insert(candidates.end(), anchors.begin(), anchors.end());
    const Certificate* issuer = find_issuer(leaf, candidates);
    if (!issuer) return denied("the certificate's issuer is not known");
    if (auto r = verify_embedded_scts(leaf, *issuer, root.ctlogs); !r) return r;
  }

  const std::string issuer = oidc_issuer(leaf);
  const std::vector<std::string> subjects = subject_alternative_names(leaf);
  bool matched = false;
  // One matching identity is enough. An expression that does not compile ends the search with its
  // error, even if a later identity would have matched.
  for (const Identity& id : keyless.identities) {
    auto m = identity_matches(id, issuer, subjects);
    if (!m) return std::unexpected(std::move(m).error());
    if (*m) {
      matched = true;
      break;
    }
  }
  if (!matched) {
    std::string subject = subjects.empty() ? std::string("none") : subjects.front();
    return denied("the certificate's identity (issuer \"" + issuer + "\", subject \"" + subject +
                  "\") matches no identity of the authority");
  }
  // Everything so far was about the certificate and the log; this step shows that the leaf's key
  // signed the item. Keyless payloads use sha256 here, whatever signer.hash_algorithm says.
  return check_signature(item, certificate_key(leaf), "sha256");
}

// Looks at content alone and says nothing about who signed; verify_image_signature calls it after
// the signer has passed.
Result<void> names_image(const SignedItem& item, const oci::Digest& image) {
  if (item.kind == SignedItem::Kind::kMessage) {
    // A message signature has no payload that names an image: the signed digest itself must be the
    // image's, in algorithm and in value.
    if (item.message_digest_algorithm != image.algorithm ||
        to_hex(item.message_digest) != image.hex)
      return denied("the signature is over another digest (" + item.message_digest_algorithm + ":" +
                    to_hex(item.message_digest) + ")");
    return {};
  }
  auto doc = json::parse(item.payload);
  if (!doc || !doc->is_object()) return denied("the signed payload is not a JSON object");
  if (const std::string type = text_at(&*doc, {"critical", "type"}); type != kSimpleSigningType) {
    return denied("the signed payload is of type \"" + quoted_part(type) + "\", not \"" +
                  std::string(kSimpleSigningType) + "\"");
  }
  const std::string named = text_at(&*doc, {"critical", "image", "docker-manifest-digest"});
  if (named.empty()) return denied("the signed payload names no image digest");
  if (named != image.to_string())
    return denied("the signed payload names another digest (" + named + ")");
  return {};
}

}  // namespace

Result<bool> identity_matches(const Identity& identity, const std::string& issuer,
                              const std::vector<std::string>& subjects) {
  // Without this test an identity with no conditions would pass each check below and accept
  // everyone.
  if (identity.issuer.empty() && identity.subject.empty() && identity.issuer_reg_exp.empty() &&
      identity.subject_reg_exp.empty())
    return false;
  // The pattern must cover the whole value: "a@b" does not match "xa@b". Quiet keeps RE2 from
  // logging a bad pattern, which is returned as an error instead.
  auto full_match = [](const std::string& pattern, const std::string& value) -> Result<bool> {
    RE2 re(pattern, RE2::Quiet);
    if (!re.ok())
      return fail(Code::kInvalidArgument,
                  "invalid regular expression \"" + pattern + "\": " + re.error());
    return RE2::FullMatch(value, re);
  };
  if (!identity.issuer.empty() && identity.issuer != issuer) return false;
  if (!identity.issuer_reg_exp.empty()) {
    auto m = full_match(identity.issuer_reg_exp, issuer);
    // Returning m passes on either the pattern's error or a plain false.
    if (!m || !*m) return m;
  }
  // With no condition on the subject the issuer alone decides, even when the certificate lists no
  // subjects.
  if (identity.subject.empty() && identity.subject_reg_exp.empty()) return true;
  // Text and expression must hold for the same subject. With subject "a@x", expression ".*@y" and
  // the subjects "a@x" and "b@y", each fails one condition and the result is false.
  for (const std::string& s : subjects) {
    if (!identity.subject.empty() && identity.subject != s) continue;
    if (!identity.subject_reg_exp.empty()) {
      auto m = full_match(identity.subject_reg_exp, s);
      if (!m) return m;
      if (!*m) continue;
    }
    return true;
  }
  return false;
}

// A key takes precedence: when both a key and keyless identities are set, the keyless branch is
// not reached.
Result<void> verify_signer(const SignedItem& item, const Signer& signer) {
  if (signer.key) {
    const std::size_t count = 1 + signer.more_keys.size();
    bool bad_signature = false;
    std::optional<Error> reason;  // why no key verified, when not a bad signature
    for (std::size_t i = 0; i < count; ++i) {
      // Index 0 is signer.key and the others are shifted by one: with two further keys, count is 3
      // and i = 2 reads more_keys[1].
      const PublicKey& key = i == 0 ? *signer.key : signer.more_keys[i - 1];
      // The authority's signers hash with its algorithm: a bundle that signs
      // a digest of another algorithm is not theirs (Ed25519 hashes nothing).
      if (item.kind == SignedItem::Kind::kMessage &&
          EVP_PKEY_get_base_id(key.key.get()) != EVP_PKEY_ED25519) {
        const std::string want = canonical_hash_name(signer.hash_algorithm);
        // An unknown algorithm is a fault of the settings, so it ends the check at once instead of
        // moving on to the next key.
        if (want.empty()) {
          return fail(Code::kInvalidArgument,
                      "unsupported hash algorithm \"" + signer.hash_algorithm + "\"");
        }
        if (item.message_digest_algorithm != want) {
          if (!reason) {
            reason = Error(Code::kPermissionDenied,
                           "the bundle signs a " + item.message_digest_algorithm +
                               " digest, and the authority's hash algorithm is " + want);
          }
          continue;
        }
      }
      auto r = check_signature(item, key, signer.hash_algorithm);
      if (r) return r;
      // A denial means the key could check the signature and it did not verify. Other codes mean
      // the key could not be applied, and the first such error is kept.
      if (r.error().code() == Code::kPermissionDenied) {
        bad_signature = true;
      } else if (!reason) {
        reason = r.error();
      }
    }
    // A failed verification outranks the stored reason, so one key of an unsuitable type does not
    // hide that another key rejected the signature.
    if (bad_signature) {
      if (count == 1) return denied("the signature does not verify with the authority's key");
      return denied("the signature verifies with none of the authority's " + std::to_string(count) +
                    " keys");
    }
    // The reason is set here: count is at least 1, and each pass that does not return sets either
    // bad_signature or reason.
    return std::unexpected(*reason);
  }
  if (signer.keyless) return verify_keyless(item, signer);
  return fail(Code::kInvalidArgument, "the authority names neither a key nor keyless identities");
}

// The signer is checked before the payload is parsed, so names_image reads content whose signature
// has already verified.
Result<void> verify_image_signature(const SignedItem& item, const oci::Digest& image,
                                    const Signer& signer) {
  if (item.kind == SignedItem::Kind::kDsse) return denied("an attestation, not a signature");
  if (auto r = verify_signer(item, signer); !r) return r;
  return names_image(item, image);
}

// Here the statement is read before the signer is checked, which spares the signature work for
// items of another type or image. Success still needs both.
Result<void> verify_attestation(const SignedItem& item, const oci::Digest& image,
                                const std::string& predicate_type, const Signer& signer) {
  if (item.kind != SignedItem::Kind::kDsse) return denied("a signature, not an attestation");
  if (item.payload_type != kInTotoPayloadType)
    return denied("the envelope's payload type is \"" + item.payload_type + "\"");
  auto statement = json::parse(item.payload);
  if (!statement || !statement->is_object()) return denied("the statement is not a JSON object");
  const std::string type = text_at(&*statement, {"predicateType"});
  if (type != predicate_type)
    return denied("the predicate type is \"" + type + "\", not \"" + predicate_type + "\"");
  bool subject = false;
  // One subject with the image's digest is enough, and it is looked up under the image's own
  // algorithm name; other subjects are ignored.
  if (const json::Value* subjects = statement->find("subject"); subjects && subjects->is_array())
    for (const json::Value& s : subjects->as_array())
      subject = subject || text_at(&s, {"digest", image.algorithm}) == image.hex;
  if (!subject) return denied("the statement's subjects do not include the image's digest");
  return verify_signer(item, signer);
}

void AuthorityCheck::Tried::note(const SignedItem& item, const Error& e) {
  // Keeps a code as long as the failures agree, and otherwise settles on kPermissionDenied for
  // good: two kInvalidArgument stay kInvalidArgument, and a kPermissionDenied after them changes
  // it. It must run before the increment, since count == 0 marks the first failure.
  code = count == 0 ? e.code() : (code == e.code() ? code : Code::kPermissionDenied);
  ++count;
  if (shown.size() < kShownReasons) shown.push_back(item.origin + ": " + e.text());
}

// With two failures the result is "a; b"; with five it is "5 signatures tried, the first 3: a; b;
// c", as note() stores no more than kShownReasons texts.
std::string AuthorityCheck::Tried::reasons(std::string_view what) const {
  std::string out;
  for (const auto& s : shown) out += (out.empty() ? "" : "; ") + s;
  if (count <= shown.size()) return out;
  return std::to_string(count) + " " + std::string(what) + " tried, the first " +
         std::to_string(shown.size()) + ": " + out;
}

// attestations_ gets one Tried per wanted attestation in the same order, so one index serves both
// lists. The authority's list must therefore not change during the check.
AuthorityCheck::AuthorityCheck(const CosignAuthority& authority, Signer signer,
                               const oci::Digest& image)
    : authority_(authority),
      signer_(std::move(signer)),
      image_(image),
      attestations_(authority.attestations.size()) {}

void AuthorityCheck::offer(const SignedItem& item) {
  // Every item is tried until its need is met; one that cannot be checked at
  // all (a key that cannot check its kind of signature) is one more reason.
  if (item.kind != SignedItem::Kind::kDsse) {
    // A met need takes no further items, so a later failure can neither undo it nor add reasons.
    if (signature_.ok) return;
    auto r = verify_image_signature(item, image_, signer_);
    if (r) {
      signature_.ok = true;
    } else {
      signature_.note(item, r.error());
    }
    return;
  }
  // An attestation is tried against each open need, so a single one can meet two needs with the
  // same predicate type. For needs of another type it counts as a failed try.
  for (std::size_t i = 0; i < attestations_.size(); ++i) {
    Tried& t = attestations_[i];
    if (t.ok) continue;
    auto r = verify_attestation(item, image_, authority_.attestations[i].predicate_type, signer_);
    if (r) {
      t.ok = true;
    } else {
      t.note(item, r.error());
    }
  }
}

// A signature is required even if the authority also lists attestations. Since ok is never reset,
// true stays true.
bool AuthorityCheck::satisfied() const {
  if (!signature_.ok) return false;
  for (const Tried& t : attestations_)
    if (!t.ok) return false;
  return true;
}

// Reports the first unmet need, the signature before the attestations. A count of 0 separates
// "none was found" from "none verifies".
Result<void> AuthorityCheck::verdict() const {
  // When no item could be checked for the same reason of the settings (a bad
  // expression), that is the error.
  auto verdict = [](const Tried& t, std::string message) {
    // Only kInvalidArgument passes through. A missing trusted root, for one, is noted as
    // kFailedPrecondition and comes out as kPermissionDenied, with its text kept in the message.
    return fail(t.code == Code::kInvalidArgument ? t.code : Code::kPermissionDenied,
                std::move(message));
  };
  if (!signature_.ok) {
    if (signature_.count == 0) return denied("no signature of the image was found");
    return verdict(signature_, "no signature verifies (" + signature_.reasons("signatures") + ")");
  }
  for (std::size_t i = 0; i < attestations_.size(); ++i) {
    const Tried& t = attestations_[i];
    if (t.ok) continue;
    const auto& want = authority_.attestations[i];
    const std::string what =
        "attestation \"" + want.name + "\" of predicate type \"" + want.predicate_type + "\"";
    if (t.count == 0) return denied("no " + what + " was found");
    return verdict(t, "no " + what + " verifies (" + t.reasons("attestations") + ")");
  }
  return {};
}

Result<void> verify_authority(const CosignAuthority& authority, const Signer& signer,
                              const std::vector<SignedItem>& items, const oci::Digest& image) {
  AuthorityCheck check(authority, signer, image);
  // No early exit is needed, because offer ignores items whose need is already met.
  for (const SignedItem& item : items) check.offer(item);
  return check.verdict();
}

}  // namespace velmora::vpkg::signature
