#pragma once

// Whether signatures and attestations found for an image satisfy an
// authority of an ImageConfig's verification settings.
//
// An item satisfies a key when its signature verifies with that key. It
// satisfies keyless identities when its certificate chains to a certificate
// authority of the trusted root at the time a transparency log of the trusted
// root integrated the entry (whose signed entry timestamp or inclusion proof
// verifies, and whose body records this very signature and certificate), may
// sign code, carries a signed certificate timestamp of a known log (unless
// told to ignore it), its issuer and a subject alternative name match one
// identity, and the signature verifies with its key. Either way its payload
// must name the image's digest.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apis/pkg/v1beta1/image_config.h"
#include "pkg/vpkg/signature/crypto.h"
#include "pkg/vpkg/signature/signed.h"
#include "pkg/vpkg/signature/trust_root.h"
#include "platform/errors/error.h"
#include "platform/oci/digest.h"

namespace velmora::vpkg::signature {

// How an authority's signer is recognised.
struct Signer {
  std::optional<PublicKey> key;
  // Further keys of the authority (a secret's data key holding several): a
  // signature passes when it verifies with `key` or with one of them.
  std::vector<PublicKey> more_keys;
  // For the keys: the hash their signatures are made with, and the only
  // digest algorithm a bundle's message signature may use (Ed25519 aside,
  // which hashes nothing); empty: sha256.
  std::string hash_algorithm;
  const apis::pkg::v1beta1::KeylessRef* keyless = nullptr;  // borrowed
  const TrustedRoot* trusted_root = nullptr;                // borrowed, for keyless
};

// Checks that `item` is a signature of `image` by `signer`: a simple-signing
// payload of the container image signature type whose critical image digest
// is the image's, or a signature over the image's manifest digest.
// kPermissionDenied with the reason otherwise.
Result<void> verify_image_signature(const SignedItem& item, const oci::Digest& image,
                                    const Signer& signer);
// Checks that `item` is an in-toto attestation about `image` (a subject with
// the image's digest) of `predicate_type`, signed by `signer`.
Result<void> verify_attestation(const SignedItem& item, const oci::Digest& image,
                                const std::string& predicate_type, const Signer& signer);

// Checks the signer alone (key or keyless identity, certificate chain to a
// leaf that is no certificate authority itself, log entry), not what the
// payload names.
Result<void> verify_signer(const SignedItem& item, const Signer& signer);

// Whether `identity` accepts the issuer and one of the subjects: each text
// given must equal, each expression (RE2 syntax) must match the whole value;
// an identity that gives nothing accepts no one. kInvalidArgument for an
// expression that does not compile.
Result<bool> identity_matches(const apis::pkg::v1beta1::Identity& identity,
                              const std::string& issuer, const std::vector<std::string>& subjects);

// An authority's verdict, over items offered one at a time as they are read,
// so that none need be kept: one signature passes, and for each of its
// attestations one attestation of that predicate type passes. The authority
// (borrowed) must outlive the check.
class AuthorityCheck {
 public:
  // Reasons shown in a verdict; the rest are counted.
  static constexpr std::size_t kShownReasons = 3;

  AuthorityCheck(const apis::pkg::v1beta1::CosignAuthority& authority, Signer signer,
                 const oci::Digest& image);
  void offer(const SignedItem& item);
  // Whether the verdict is in and passes: nothing offered later can change it.
  bool satisfied() const;
  // kPermissionDenied naming what is missing, with the number of items tried
  // and the reasons of the first kShownReasons.
  Result<void> verdict() const;

 private:
  // The items tried for one need and why they failed.
  struct Tried {
    std::size_t count = 0;
    std::vector<std::string> shown;
    Code code = Code::kPermissionDenied;
    bool ok = false;
    void note(const SignedItem& item, const Error& e);
    std::string reasons(std::string_view what) const;
  };
  const apis::pkg::v1beta1::CosignAuthority& authority_;
  Signer signer_;
  oci::Digest image_;
  Tried signature_;
  std::vector<Tried> attestations_;  // one per authority_.attestations
};

// The authority's verdict over everything found for the image (AuthorityCheck
// offered every item).
Result<void> verify_authority(const apis::pkg::v1beta1::CosignAuthority& authority,
                              const Signer& signer, const std::vector<SignedItem>& items,
                              const oci::Digest& image);

}  // namespace velmora::vpkg::signature
