#pragma once

// Public keys, signatures and X.509 certificates as signature checks of
// package images need them, over OpenSSL's libcrypto.

#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/types.h>

#include "platform/errors/error.h"

namespace velmora::vpkg::signature {

// A public key: ECDSA (P-256, P-384, P-521), RSA or Ed25519.
struct PublicKey {
  std::shared_ptr<EVP_PKEY> key;
  // "ECDSA P-256", "RSA 2048", "Ed25519": for messages.
  std::string description;
};

// A key from PEM text: a "PUBLIC KEY" (SubjectPublicKeyInfo), an "RSA PUBLIC
// KEY" (PKCS #1) or a "CERTIFICATE", whose key is taken. Fails with
// kInvalidArgument on anything else and on key types other than the ones above.
Result<PublicKey> parse_public_key_pem(std::string_view pem);
// Every key of PEM text that holds several blocks, in order (each as
// parse_public_key_pem takes it; text around the blocks is ignored). Fails
// with kInvalidArgument when there is none or a block is not a key.
Result<std::vector<PublicKey>> parse_public_keys_pem(std::string_view pem);
// A key from DER SubjectPublicKeyInfo bytes.
Result<PublicKey> parse_public_key_der(std::string_view der);
// The DER SubjectPublicKeyInfo of `key`.
std::string public_key_der(const PublicKey& key);

// Checks `signature` over `data`: ECDSA (DER-encoded) and RSA (PKCS #1 v1.5,
// else PSS) hash the data with `hash` ("sha256", "sha384", "sha512"; empty:
// sha256); Ed25519 signs the data itself and ignores the hash. Fails with
// kPermissionDenied when the signature does not verify, kInvalidArgument on an
// unknown hash.
Result<void> verify_signature(const PublicKey& key, std::string_view data,
                              std::string_view signature, std::string_view hash = {});
// The same over a digest already made with `hash`; Ed25519 keys cannot check a
// digest (kInvalidArgument).
Result<void> verify_digest_signature(const PublicKey& key, std::string_view digest,
                                     std::string_view signature, std::string_view hash = {});

// "sha256", "sha384" or "sha512" for the names verify_signature takes (empty:
// "sha256"); empty for any other name.
std::string canonical_hash_name(std::string_view hash);
// Raw digest bytes of `data` with `hash` ("sha256", "sha384", "sha512").
Result<std::string> digest_bytes(std::string_view data, std::string_view hash);
std::string sha256_bytes(std::string_view data);
std::string to_hex(std::string_view bytes);
// Lower- or upper-case hex; kInvalidArgument otherwise.
Result<std::string> from_hex(std::string_view hex);

struct Certificate {
  std::shared_ptr<X509> cert;
};

// The certificates of PEM text, in order; kInvalidArgument when there is none
// or a block does not parse.
Result<std::vector<Certificate>> parse_certificates_pem(std::string_view pem);
Result<Certificate> parse_certificate_der(std::string_view der);
std::string certificate_der(const Certificate& c);
PublicKey certificate_key(const Certificate& c);
// The e-mail addresses and URIs of the subject alternative name extension.
std::vector<std::string> subject_alternative_names(const Certificate& c);
// The OpenID Connect issuer that the signing certificate authority wrote into
// the certificate (its DER-encoded extension, else the older raw one); empty
// when there is none.
std::string oidc_issuer(const Certificate& c);
// Whether the certificate is a certificate authority's (basic constraints
// with CA:TRUE).
bool is_certificate_authority(const Certificate& c);
// Whether the certificate may sign code: an extended key usage extension with
// code signing.
bool has_code_signing_usage(const Certificate& c);
// notBefore and notAfter, in seconds since the epoch.
std::pair<std::int64_t, std::int64_t> validity(const Certificate& c);
bool self_signed(const Certificate& c);

// Checks that `leaf` chains through `intermediates` to one of `anchors` at the
// time `at` (seconds since the epoch): signatures, validity periods, CA
// constraints. Anchors need not be self-signed. kPermissionDenied with
// OpenSSL's reason when it does not.
Result<void> verify_chain(const Certificate& leaf, const std::vector<Certificate>& intermediates,
                          const std::vector<Certificate>& anchors, std::int64_t at);

// A certificate transparency log that signed certificate timestamps may come
// from: its id is the SHA-256 of its key's DER SubjectPublicKeyInfo.
struct CtLog {
  std::string log_id;
  PublicKey key;
  std::int64_t valid_from = 0;  // seconds; 0: always
  std::int64_t valid_until = 0;  // seconds; 0: open
};

// Checks the signed certificate timestamps embedded in `leaf` (issued by
// `issuer`) against `logs`: succeeds when at least one is signed by a known
// log; fails with kPermissionDenied naming why otherwise (none embedded, no
// known log, a bad signature).
Result<void> verify_embedded_scts(const Certificate& leaf, const Certificate& issuer,
                                  const std::vector<CtLog>& logs);

}  // namespace velmora::vpkg::signature
