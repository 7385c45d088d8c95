/*
 * Wraps OpenSSL for signature checking: it parses PEM and DER input into shared key and
 * certificate handles, verifies signatures, certificate chains and embedded certificate
 * timestamps, and reads the certificate fields that identify a signer. Parsed keys pass through
 * describe(), which recognises the supported kinds and names them for messages. The two signature
 * functions share md_of() for hash names and differ in taking either the data or its digest.
 * verify_embedded_scts() rebuilds the bytes a log signed and hands them to verify_signature().
 * OpenSSL keeps an error queue per thread, which is why many failing paths clear it before they
 * return.
 */
#include "pkg/vpkg/signature/crypto.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/ct.h>
#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstring>

namespace velmora::vpkg::signature {
namespace {

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct PKeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};

// Takes over the caller's reference. A null pointer is accepted and gives a handle that tests
// false, which describe() reports as no public key.
std::shared_ptr<EVP_PKEY> own(EVP_PKEY* k) { return {k, EVP_PKEY_free}; }
std::shared_ptr<X509> own(X509* x) { return {x, X509_free}; }

// The BIO reads the caller's memory in place, so data must live at least as long as the result.
BioPtr memory_bio(std::string_view data) {
  return BioPtr(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
}

// OpenSSL's most recent error, and the queue cleared.
std::string openssl_reason() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

// Refuses kinds other than RSA, Ed25519 and ECDSA on three curves. The description, such as "ECDSA
// P-256", ends up in the message of bad_signature().
Result<PublicKey> describe(std::shared_ptr<EVP_PKEY> key) {
  PublicKey out{.key = std::move(key), .description = {}};
  if (!out.key) return fail(Code::kInvalidArgument, "no public key");
  switch (EVP_PKEY_get_base_id(out.key.get())) {
    case EVP_PKEY_EC: {
      char group[64] = {};
      std::size_t len = 0;
      EVP_PKEY_get_utf8_string_param(out.key.get(), OSSL_PKEY_PARAM_GROUP_NAME, group,
                                     sizeof group, &len);
      const std::string g(group, len);
      if (g == "prime256v1" || g == "P-256") out.description = "ECDSA P-256";
      else if (g == "secp384r1" || g == "P-384") out.description = "ECDSA P-384";
      else if (g == "secp521r1" || g == "P-521") out.description = "ECDSA P-521";
      else return fail(Code::kInvalidArgument, "unsupported elliptic curve " + g);
      return out;
    }
    case EVP_PKEY_RSA:
      out.description = "RSA " + std::to_string(EVP_PKEY_get_bits(out.key.get()));
      return out;
    case EVP_PKEY_ED25519:
      out.description = "Ed25519";
      return out;
    default:
      return fail(Code::kInvalidArgument,
                  "unsupported key type (ECDSA, RSA or Ed25519 keys are supported)");
  }
}

// Knows three spellings per hash, such as "sha384", "SHA384" and "SHA2_384"; others, even
// "Sha384", give null. An empty name stands for SHA-256, so callers may leave the hash out.
const EVP_MD* md_of(std::string_view hash) {
  if (hash.empty() || hash == "sha256" || hash == "SHA256" || hash == "SHA2_256")
    return EVP_sha256();
  if (hash == "sha384" || hash == "SHA384" || hash == "SHA2_384") return EVP_sha384();
  if (hash == "sha512" || hash == "SHA512" || hash == "SHA2_512") return EVP_sha512();
  return nullptr;
}

bool is_ed25519(const PublicKey& k) {
  return EVP_PKEY_get_base_id(k.key.get()) == EVP_PKEY_ED25519;
}
bool is_rsa(const PublicKey& k) { return EVP_PKEY_get_base_id(k.key.get()) == EVP_PKEY_RSA; }

// Clears what the failed attempts queued, so that a later openssl_reason() does not report it for
// something else.
std::unexpected<Error> bad_signature(const PublicKey& k) {
  ERR_clear_error();
  return fail(Code::kPermissionDenied, "the signature does not verify with the " + k.description +
                                           " key");
}

// Seconds since 1970; timegm reads the fields as UTC, where mktime would apply the local time
// zone. A time that cannot be converted gives 0.
std::int64_t to_epoch(const ASN1_TIME* t) {
  std::tm tm{};
  if (ASN1_TIME_to_tm(t, &tm) != 1) return 0;
  return static_cast<std::int64_t>(timegm(&tm));
}

// Returns the raw content of the extension's octet string. An absent extension and one without
// content both give an empty string.
std::string extension_bytes(const Certificate& c, const char* oid) {
  ASN1_OBJECT* obj = OBJ_txt2obj(oid, 1);
  if (!obj) return {};
  int idx = X509_get_ext_by_OBJ(c.cert.get(), obj, -1);
  ASN1_OBJECT_free(obj);
  if (idx < 0) return {};
  X509_EXTENSION* ext = X509_get_ext(c.cert.get(), idx);
  const ASN1_OCTET_STRING* data = X509_EXTENSION_get_data(ext);
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(data)),
                     static_cast<std::size_t>(ASN1_STRING_length(data)));
}

// Appends the low bytes of v, most significant first: 1000 in 3 bytes becomes 00 03 e8. Higher
// bits that do not fit are dropped, so the width must suit the value.
void put_uint(std::string& out, std::uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

}  // namespace

Result<PublicKey> parse_public_key_pem(std::string_view pem) {
  if (pem.find("-----BEGIN CERTIFICATE-----") != std::string_view::npos) {
    auto certs = parse_certificates_pem(pem);
    if (!certs) return std::unexpected(std::move(certs).error());
    return certificate_key(certs->front());
  }
  // SubjectPublicKeyInfo and PKCS #1 alike.
  EVP_PKEY* k = nullptr;
  OSSL_DECODER_CTX* dctx = OSSL_DECODER_CTX_new_for_pkey(&k, "PEM", nullptr, nullptr,
                                                         EVP_PKEY_PUBLIC_KEY, nullptr, nullptr);
  if (dctx) {
    const auto* data = reinterpret_cast<const unsigned char*>(pem.data());
    std::size_t len = pem.size();
    // A failed decode may still have set k, so it is freed and nulled for the test below to see no
    // key.
    if (OSSL_DECODER_from_data(dctx, &data, &len) != 1 && k) {
      EVP_PKEY_free(k);
      k = nullptr;
    }
    OSSL_DECODER_CTX_free(dctx);
  }
  if (!k) {
    ERR_clear_error();
    return fail(Code::kInvalidArgument, "not a PEM public key");
  }
  return describe(own(k));
}

// Cuts the text into blocks and parses each alone, ignoring what stands between them. One bad or
// unfinished block fails the whole call, and success means at least one key.
Result<std::vector<PublicKey>> parse_public_keys_pem(std::string_view pem) {
  constexpr std::string_view kBegin = "-----BEGIN ";
  constexpr std::string_view kEndLine = "-----END ";
  std::vector<PublicKey> out;
  for (auto begin = pem.find(kBegin); begin != std::string_view::npos;
       begin = pem.find(kBegin, begin)) {
    // The first search finds the END marker, the second the five dashes that close its line;
    // adding 5 then takes those dashes into the block.
    auto end = pem.find(kEndLine, begin);
    if (end != std::string_view::npos) end = pem.find("-----", end + kEndLine.size());
    if (end == std::string_view::npos)
      return fail(Code::kInvalidArgument, "an unfinished PEM block");
    end += 5;
    auto key = parse_public_key_pem(pem.substr(begin, end - begin));
    if (!key) {
      // The size is the number of keys already parsed, so a bad second block is named "PEM block
      // 2".
      return wrap(std::move(key).error(), "PEM block " + std::to_string(out.size() + 1));
    }
    out.push_back(std::move(*key));
    begin = end;
  }
  if (out.empty()) return fail(Code::kInvalidArgument, "not a PEM public key");
  return out;
}

Result<PublicKey> parse_public_key_der(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  EVP_PKEY* k = d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size()));
  if (!k) {
    ERR_clear_error();
    return fail(Code::kInvalidArgument, "not a DER public key");
  }
  return describe(own(k));
}

// The key as a DER SubjectPublicKeyInfo, the form verify_embedded_scts() hashes; empty when it
// cannot be encoded.
std::string public_key_der(const PublicKey& key) {
  unsigned char* buf = nullptr;
  int n = i2d_PUBKEY(key.key.get(), &buf);
  if (n <= 0) return {};
  std::string out(reinterpret_cast<char*>(buf), static_cast<std::size_t>(n));
  OPENSSL_free(buf);
  return out;
}

Result<void> verify_signature(const PublicKey& key, std::string_view data,
                              std::string_view signature, std::string_view hash) {
  // Ed25519 has its hash built in and OpenSSL wants a null digest for it, so the hash argument is
  // ignored for such keys.
  const EVP_MD* md = nullptr;
  if (!is_ed25519(key)) {
    md = md_of(hash);
    if (!md)
      return fail(Code::kInvalidArgument,
                  "unsupported hash algorithm \"" + std::string(hash) + "\"");
  }
  const int paddings[] = {RSA_PKCS1_PADDING, RSA_PKCS1_PSS_PADDING};
  // The caller does not say which padding an RSA signature uses, so PKCS #1 v1.5 is tried first
  // and PSS second, each with a fresh context. Other key kinds take one pass, and the paddings go
  // unused.
  const int tries = is_rsa(key) ? 2 : 1;
  for (int i = 0; i < tries; ++i) {
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    EVP_PKEY_CTX* pctx = nullptr;
    if (EVP_DigestVerifyInit(ctx.get(), &pctx, md, nullptr, key.key.get()) != 1) {
      return fail(Code::kInvalidArgument, "cannot check a signature: " + openssl_reason());
    }
    if (is_rsa(key)) {
      EVP_PKEY_CTX_set_rsa_padding(pctx, paddings[i]);
      // Lets OpenSSL recover the salt length from the signature, so the signer's choice need not
      // be known.
      if (paddings[i] == RSA_PKCS1_PSS_PADDING)
        EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_AUTO);
    }
    if (EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                         signature.size(), reinterpret_cast<const unsigned char*>(data.data()),
                         data.size()) == 1) {
      return {};
    }
  }
  return bad_signature(key);
}

Result<void> verify_digest_signature(const PublicKey& key, std::string_view digest,
                                     std::string_view signature, std::string_view hash) {
  // Ed25519 signs the message itself, so a caller with such a key has to use verify_signature()
  // and the full data.
  if (is_ed25519(key))
    return fail(Code::kInvalidArgument, "an Ed25519 key cannot check a signature over a digest");
  const EVP_MD* md = md_of(hash);
  if (!md)
    return fail(Code::kInvalidArgument, "unsupported hash algorithm \"" + std::string(hash) + "\"");
  const int paddings[] = {RSA_PKCS1_PADDING, RSA_PKCS1_PSS_PADDING};
  const int tries = is_rsa(key) ? 2 : 1;
  for (int i = 0; i < tries; ++i) {
    std::unique_ptr<EVP_PKEY_CTX, PKeyCtxFree> ctx(EVP_PKEY_CTX_new(key.key.get(), nullptr));
    // The hash is named although the digest is ready, because RSA padding depends on it.
    if (!ctx || EVP_PKEY_verify_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_signature_md(ctx.get(), md) != 1) {
      return fail(Code::kInvalidArgument, "cannot check a signature: " + openssl_reason());
    }
    if (is_rsa(key)) {
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), paddings[i]);
      if (paddings[i] == RSA_PKCS1_PSS_PADDING)
        EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx.get(), RSA_PSS_SALTLEN_AUTO);
    }
    if (EVP_PKEY_verify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                        signature.size(), reinterpret_cast<const unsigned char*>(digest.data()),
                        digest.size()) == 1) {
      return {};
    }
  }
  return bad_signature(key);
}

// Gives one spelling per hash: "SHA2_256" and an empty name both become "sha256", and an
// unsupported name becomes empty. Comparing pointers works because OpenSSL returns the same object
// on each call.
std::string canonical_hash_name(std::string_view hash) {
  const EVP_MD* md = md_of(hash);
  if (md == EVP_sha256()) return "sha256";
  if (md == EVP_sha384()) return "sha384";
  if (md == EVP_sha512()) return "sha512";
  return {};
}

Result<std::string> digest_bytes(std::string_view data, std::string_view hash) {
  const EVP_MD* md = md_of(hash);
  if (!md)
    return fail(Code::kInvalidArgument, "unsupported hash algorithm \"" + std::string(hash) + "\"");
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), out, &n, md, nullptr);
  return std::string(reinterpret_cast<char*>(out), n);
}

std::string sha256_bytes(std::string_view data) { return *digest_bytes(data, "sha256"); }

std::string to_hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // The type must be unsigned, or a byte from 0x80 up could shift to a negative index. The byte
  // 0xaf picks digits 10 and 15, giving "af".
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

// Accepts both letter cases, and an empty text gives an empty result. "2F" becomes 2 * 16 + 15,
// the byte 47.
Result<std::string> from_hex(std::string_view hex) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  if (hex.size() % 2 != 0) return fail(Code::kInvalidArgument, "odd length of hex text");
  std::string out;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    int hi = nibble(hex[i]), lo = nibble(hex[i + 1]);
    if (hi < 0 || lo < 0) return fail(Code::kInvalidArgument, "not hex text");
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  return out;
}

Result<std::vector<Certificate>> parse_certificates_pem(std::string_view pem) {
  auto bio = memory_bio(pem);
  std::vector<Certificate> out;
  while (X509* x = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) out.push_back({own(x)});
  // The loop ends when OpenSSL finds no further certificate, which queues an error even after a
  // good read.
  ERR_clear_error();
  if (out.empty()) return fail(Code::kInvalidArgument, "no PEM certificate");
  return out;
}

Result<Certificate> parse_certificate_der(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (!x) {
    ERR_clear_error();
    return fail(Code::kInvalidArgument, "not a DER certificate");
  }
  return Certificate{own(x)};
}

std::string certificate_der(const Certificate& c) {
  unsigned char* buf = nullptr;
  int n = i2d_X509(c.cert.get(), &buf);
  if (n <= 0) return {};
  std::string out(reinterpret_cast<char*>(buf), static_cast<std::size_t>(n));
  OPENSSL_free(buf);
  return out;
}

// Reports no error: a key that describe() refuses comes back with the description "unsupported".
PublicKey certificate_key(const Certificate& c) {
  auto key = own(X509_get_pubkey(c.cert.get()));
  ERR_clear_error();
  if (auto d = describe(key)) return *d;
  return PublicKey{.key = key, .description = "unsupported"};
}

std::vector<std::string> subject_alternative_names(const Certificate& c) {
  std::vector<std::string> out;
  auto* names = static_cast<GENERAL_NAMES*>(
      X509_get_ext_d2i(c.cert.get(), NID_subject_alt_name, nullptr, nullptr));
  if (!names) return out;
  for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* n = sk_GENERAL_NAME_value(names, i);
    if (n->type == GEN_EMAIL || n->type == GEN_URI) {
      const ASN1_IA5STRING* s =
          n->type == GEN_EMAIL ? n->d.rfc822Name : n->d.uniformResourceIdentifier;
      out.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                       static_cast<std::size_t>(ASN1_STRING_length(s)));
    }
  }
  GENERAL_NAMES_free(names);
  return out;
}

// Looks at two extensions. The first holds the issuer as a DER string that has to be decoded; the
// second holds plain text, returned as it stands, and is used when the first is absent, empty or
// cannot be decoded.
std::string oidc_issuer(const Certificate& c) {
  std::string v2 = extension_bytes(c, "1.3.6.1.4.1.57264.1.8");
  if (!v2.empty()) {
    const auto* p = reinterpret_cast<const unsigned char*>(v2.data());
    ASN1_UTF8STRING* s = d2i_ASN1_UTF8STRING(nullptr, &p, static_cast<long>(v2.size()));
    if (s) {
      std::string out(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                      static_cast<std::size_t>(ASN1_STRING_length(s)));
      ASN1_UTF8STRING_free(s);
      return out;
    }
    ERR_clear_error();
  }
  return extension_bytes(c, "1.3.6.1.4.1.57264.1.1");
}

bool is_certificate_authority(const Certificate& c) {
  return (X509_get_extension_flags(c.cert.get()) & EXFLAG_CA) != 0;
}

bool has_code_signing_usage(const Certificate& c) {
  // Without an extended key usage extension OpenSSL reports every usage bit as set, so the second
  // test is needed to require the extension itself.
  return (X509_get_extended_key_usage(c.cert.get()) & XKU_CODE_SIGN) != 0 &&
         (X509_get_extension_flags(c.cert.get()) & EXFLAG_XKUSAGE) != 0;
}

std::pair<std::int64_t, std::int64_t> validity(const Certificate& c) {
  return {to_epoch(X509_get0_notBefore(c.cert.get())), to_epoch(X509_get0_notAfter(c.cert.get()))};
}

bool self_signed(const Certificate& c) { return X509_self_signed(c.cert.get(), 0) == 1; }

// Looks for a path from leaf to one of the anchors. The intermediates only help to find it; trust
// comes from the anchors alone.
Result<void> verify_chain(const Certificate& leaf, const std::vector<Certificate>& intermediates,
                          const std::vector<Certificate>& anchors, std::int64_t at) {
  std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(), X509_STORE_free);
  for (const auto& a : anchors) X509_STORE_add_cert(store.get(), a.cert.get());
  // Frees the stack but not the certificates in it, since pushing takes no reference and the
  // caller's vector still owns them.
  auto free_stack = [](STACK_OF(X509) * s) { sk_X509_free(s); };
  std::unique_ptr<STACK_OF(X509), decltype(free_stack)> chain(sk_X509_new_null(), free_stack);
  for (const auto& i : intermediates) sk_X509_push(chain.get(), i.cert.get());
  std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> ctx(X509_STORE_CTX_new(),
                                                                     X509_STORE_CTX_free);
  if (X509_STORE_CTX_init(ctx.get(), store.get(), leaf.cert.get(), chain.get()) != 1)
    return fail(Code::kInternal, "cannot check a certificate chain: " + openssl_reason());
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
  // Lets the chain end at any certificate in the store, so an anchor need not be self-signed.
  X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_PARTIAL_CHAIN);
  // Validity is judged at the caller's time, in epoch seconds, and not now; a short-lived signing
  // certificate may have expired since it was used.
  X509_VERIFY_PARAM_set_time(param, static_cast<time_t>(at));
  if (X509_verify_cert(ctx.get()) == 1) return {};
  const int err = X509_STORE_CTX_get_error(ctx.get());
  ERR_clear_error();
  return fail(Code::kPermissionDenied,
              std::string("the certificate does not chain to a trusted root: ") +
                  X509_verify_cert_error_string(err));
}

// Passes when at least one embedded timestamp comes from a listed log, lies within that log's
// validity and verifies with its key. The issuer must be the certificate that signed leaf, since
// its key is part of the signed bytes.
Result<void> verify_embedded_scts(const Certificate& leaf, const Certificate& issuer,
                                  const std::vector<CtLog>& logs) {
  auto* scts = static_cast<STACK_OF(SCT)*>(
      X509_get_ext_d2i(leaf.cert.get(), NID_ct_precert_scts, nullptr, nullptr));
  if (!scts) {
    ERR_clear_error();
    return fail(Code::kPermissionDenied, "the certificate has no signed certificate timestamp");
  }
  std::unique_ptr<STACK_OF(SCT), decltype(&SCT_LIST_free)> guard(scts, SCT_LIST_free);

  // The pre-certificate the log signed: the certificate without this extension.
  std::unique_ptr<X509, decltype(&X509_free)> pre(X509_dup(leaf.cert.get()), X509_free);
  const int idx = X509_get_ext_by_NID(pre.get(), NID_ct_precert_scts, -1);
  if (idx >= 0) X509_EXTENSION_free(X509_delete_ext(pre.get(), idx));
  unsigned char* tbs = nullptr;
  // Encodes the changed copy afresh; a cached encoding would still hold the removed extension, and
  // no log signature would match.
  const int tbs_len = i2d_re_X509_tbs(pre.get(), &tbs);
  if (tbs_len <= 0) return fail(Code::kInternal, "cannot encode the pre-certificate");
  const std::string tbs_bytes(reinterpret_cast<char*>(tbs), static_cast<std::size_t>(tbs_len));
  OPENSSL_free(tbs);
  // The signed bytes hold the SHA-256 of the issuer's DER public key, 32 bytes with no length in
  // front.
  const std::string issuer_key_hash = sha256_bytes(public_key_der(certificate_key(issuer)));

  // The reason reported if no timestamp passes. Later failures replace it, while timestamps from
  // unknown logs or of another version leave it alone.
  std::string last = "no signed certificate timestamp comes from a trusted log";
  for (int i = 0; i < sk_SCT_num(scts); ++i) {
    SCT* sct = sk_SCT_value(scts, i);
    // The get0 calls return pointers into sct, so nothing is freed here and guard has to live
    // through the loop.
    unsigned char* id = nullptr;
    const std::size_t id_len = SCT_get0_log_id(sct, &id);
    const std::string log_id(reinterpret_cast<char*>(id), id_len);
    const CtLog* log = nullptr;
    for (const auto& l : logs)
      if (l.log_id == log_id) log = &l;
    if (!log || SCT_get_version(sct) != SCT_VERSION_V1) continue;
    const std::uint64_t ts = SCT_get_timestamp(sct);
    // Timestamps count milliseconds, log validity seconds: 1700000000999 becomes 1700000000.
    const auto secs = static_cast<std::int64_t>(ts / 1000);
    // Both ends are inclusive, and an unset end leaves that side open.
    if ((log->valid_from && secs < log->valid_from) ||
        (log->valid_until && secs > log->valid_until)) {
      last = "the signed certificate timestamp lies outside its log's validity";
      continue;
    }
    unsigned char* ext = nullptr;
    const std::size_t ext_len = SCT_get0_extensions(sct, &ext);
    unsigned char* sig = nullptr;
    const std::size_t sig_len = SCT_get0_signature(sct, &sig);
    // Rebuilds the structure the log signed; any change of order or width would make good
    // signatures fail.
    std::string signed_data;
    signed_data.push_back(0);  // version v1
    signed_data.push_back(0);  // certificate timestamp
    put_uint(signed_data, ts, 8);
    put_uint(signed_data, 1, 2);  // pre-certificate entry
    signed_data += issuer_key_hash;
    put_uint(signed_data, tbs_bytes.size(), 3);
    signed_data += tbs_bytes;
    // The length is written even when there are no extensions, as two zero bytes.
    put_uint(signed_data, ext_len, 2);
    signed_data.append(reinterpret_cast<char*>(ext), ext_len);
    if (verify_signature(log->key, signed_data,
                         std::string_view(reinterpret_cast<char*>(sig), sig_len), "sha256")) {
      return {};
    }
    last = "the signed certificate timestamp does not verify with its log's key";
  }
  return fail(Code::kPermissionDenied, last);
}

}  // namespace velmora::vpkg::signature
