#pragma once

// The validator that checks package images against the cosign part of an
// ImageConfig's verification settings, offline: the image's signatures and
// attestations are read from its repository (bundles attached as referrers,
// through the referrers API or its "sha256-<hex>" tag, and the layers of the
// "sha256-<hex>.sig" and "sha256-<hex>.att" tags), each checked as it is read
// and then dropped, and every authority of the settings must pass (verify.h
// says when one does). The look-up stops as soon as every authority passes,
// and at its bounds (SignatureBounds).

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "pkg/vpkg/signature/trust_root.h"
#include "pkg/vpkg/signature/validator.h"
#include "platform/ctx/ctx.h"
#include "platform/errors/error.h"
#include "platform/oci/digest.h"
#include "platform/oci/reference.h"

namespace velmora::vpkg::signature {

// Where signatures are read from: the image's registry.
class SignatureSource {
 public:
  struct Manifest {
    std::string bytes;
    std::string media_type;
  };
  virtual ~SignatureSource() = default;
  // The manifest `ref` names; none when the repository has no such manifest.
  virtual Result<std::optional<Manifest>> manifest(const Ctx& ctx,
                                                   const oci::Reference& ref) const = 0;
  // The referrers index of the digest reference `ref`; none when the registry
  // offers no referrers API.
  virtual Result<std::optional<std::string>> referrers(const Ctx& ctx,
                                                       const oci::Reference& ref) const = 0;
  // The blob of `ref`'s repository, checked against its digest and size; at
  // most `limit` bytes.
  virtual Result<std::string> blob(const Ctx& ctx, const oci::Reference& ref,
                                   const oci::Digest& digest, std::int64_t size,
                                   std::size_t limit) const = 0;
};

// Where the public keys of key authorities are read from: a data key of a
// secret, in the namespace the package manager keeps its secrets in.
class KeySource {
 public:
  virtual ~KeySource() = default;
  virtual Result<std::string> public_key(const Ctx& ctx, const std::string& secret,
                                         const std::string& key) const = 0;
};

// How much one verification reads of a registry, which may be hostile: a
// look-up that reaches a bound stops there, and a verdict it leaves failing
// names the bound.
struct SignatureBounds {
  // Bytes of one signature, attestation or bundle (a larger one is noted as
  // unreadable and passed over).
  std::size_t max_item = 4 << 20;
  // Layers read of one signature or attestation tag, and bundles of one referrer.
  std::size_t max_layers = 64;
  // Referrers read that may hold bundles (those of other artifact types are
  // passed over unread).
  std::size_t max_bundles = 64;
  // Bytes read in all: indexes, manifests and blobs.
  std::uint64_t max_bytes = 32 << 20;
  // Time the whole look-up may take.
  std::chrono::milliseconds timeout = std::chrono::minutes(5);
};

struct CosignValidatorOptions {
  // Null: every check fails, saying that the image's signatures cannot be read.
  std::shared_ptr<const SignatureSource> source;
  // Null: key authorities fail, saying that the key cannot be read without a cluster.
  std::shared_ptr<const KeySource> keys;
  // Null: the one `trusted_root_file` holds (its JSON form), read when a
  // keyless authority first needs it; with no file either, the public trusted
  // root compiled into the tool.
  std::shared_ptr<const TrustedRoot> trusted_root;
  std::string trusted_root_file;
  SignatureBounds bounds;
};

std::unique_ptr<Validator> new_cosign_validator(CosignValidatorOptions options);

}  // namespace velmora::vpkg::signature
