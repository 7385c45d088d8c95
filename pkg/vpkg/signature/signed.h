#pragma once

// The signatures and attestations of an image as the verifier sees them,
// whichever layout they were found in: a bundle attached to the image, or a
// layer of the image's signature or attestation tag with its annotations.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/vpkg/signature/crypto.h"
#include "pkg/vpkg/signature/tlog.h"
#include "platform/errors/error.h"

namespace velmora::vpkg::signature {

inline constexpr std::string_view kSimpleSigningMediaType =
    "application/vnd.dev.cosign.simplesigning.v1+json";
inline constexpr std::string_view kDsseMediaType = "application/vnd.dsse.envelope.v1+json";
inline constexpr std::string_view kBundleMediaTypePrefix = "application/vnd.dev.sigstore.bundle";
inline constexpr std::string_view kInTotoPayloadType = "application/vnd.in-toto+json";
inline constexpr std::string_view kSignatureAnnotation = "dev.cosignproject.cosign/signature";
inline constexpr std::string_view kCertificateAnnotation = "dev.sigstore.cosign/certificate";
inline constexpr std::string_view kChainAnnotation = "dev.sigstore.cosign/chain";
inline constexpr std::string_view kBundleAnnotation = "dev.sigstore.cosign/bundle";

struct SignedItem {
  enum class Kind {
    kSimpleSigning,  // a signature over a simple-signing payload
    kMessage,        // a signature over an artifact known by its digest
    kDsse,           // a DSSE envelope (an in-toto statement)
  };
  Kind kind = Kind::kSimpleSigning;
  // Where it was found, for messages: "bundle sha256:...", "sha256-<hex>.sig layer 1".
  std::string origin;
  std::string payload;       // kSimpleSigning, kDsse: the signed payload
  std::string payload_type;  // kDsse
  std::string message_digest;            // kMessage: raw digest bytes
  std::string message_digest_algorithm;  // kMessage: "sha256", "sha384", "sha512"
  // kMessage: the signed artifact itself when it is known (the image's
  // manifest), for keys that sign messages rather than digests (Ed25519).
  std::string artifact;
  std::string signature;                 // raw bytes
  std::vector<Certificate> certificates;  // the signing certificate first; empty: a key signed
  std::vector<TlogEntry> tlog_entries;
};

// A bundle (media types application/vnd.dev.sigstore.bundle+json;version=0.1
// to 0.3 and .v0.3+json) in its JSON form. kInvalidArgument naming the field
// that does not parse.
Result<SignedItem> parse_bundle(std::string_view json_text, std::string origin);

// A layer of a signature tag (simple-signing payload) or attestation tag (DSSE
// envelope), from its bytes and its descriptor's annotations.
Result<SignedItem> parse_tag_layer(std::string_view media_type, std::string_view blob,
                                   const std::map<std::string, std::string>& annotations,
                                   std::string origin);

// The bytes a DSSE signature signs: "DSSEv1", the type's length, the type, the
// payload's length and the payload, joined by blanks.
std::string dsse_pae(std::string_view payload_type, std::string_view payload);

}  // namespace velmora::vpkg::signature
