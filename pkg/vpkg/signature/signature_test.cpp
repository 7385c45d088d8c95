/*
 * Checks the verdicts of image signature verification against keys, certificates, log entries and
 * bundles that OpenSSL makes afresh in each run. The lower helpers build one signed artefact each,
 * and KeylessFixture and ValidatorSigners join them into sets that agree with each other: the same
 * leaf, signature and payload hash appear in the certificate, the payload and the log entry. Tests
 * then either hand one SignedItem to verify_image_signature, or put manifests and blobs into a
 * MemorySource and run the whole validator over it. A refusal case usually spoils one link of such
 * a set, and the expected error text shows which check caught it. Because of that, the expected
 * texts also fix the order in which the verifier makes its checks.
 */
#include <gtest/gtest.h>
#include <openssl/ct.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <fstream>
#include <map>
#include <thread>

#include "pkg/vpkg/signature/cosign.h"
#include "pkg/vpkg/signature/crypto.h"
#include "pkg/vpkg/signature/signed.h"
#include "pkg/vpkg/signature/tlog.h"
#include "pkg/vpkg/signature/trust_root.h"
#include "pkg/vpkg/signature/verify.h"
#include "platform/io/base64.h"
#include "platform/oci/digest.h"
#include "test/tempdir/tempdir.h"

namespace velmora::vpkg::signature {
namespace {

namespace v1beta1 = apis::pkg::v1beta1;

// Keys, certificates and signatures made here with OpenSSL directly, so that
// the code under test is checked against what the library itself produces.

std::shared_ptr<EVP_PKEY> make_key(const std::string& kind) {
  // A kind that matches none of the names leaves k null, and the returned pointer then holds null;
  // EVP_PKEY_free accepts that.
  EVP_PKEY* k = nullptr;
  if (kind == "P-256") k = EVP_EC_gen("P-256");
  else if (kind == "P-384") k = EVP_EC_gen("P-384");
  else if (kind == "RSA") k = EVP_RSA_gen(2048);
  else if (kind == "Ed25519") k = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  // The deleter has to be given here, since EVP_PKEY is an opaque type to this code and OpenSSL
  // counts references on it; a plain delete would not compile.
  return {k, EVP_PKEY_free};
}

std::string public_pem(EVP_PKEY* k) {
  // The memory BIO owns the bytes that BIO_get_mem_data points at, so they are copied into the
  // string before BIO_free. Freeing first would leave data dangling. The text is not
  // null-terminated, hence the explicit length.
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_PUBKEY(b, k);
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(b);
  return out;
}

std::string public_der(EVP_PKEY* k) {
  // buf must start out null: i2d_PUBKEY then allocates a buffer of the right size and stores it
  // there. With a non-null pointer it would write to that address and move the pointer past the
  // end. The buffer belongs to the caller and goes back through OPENSSL_free.
  unsigned char* buf = nullptr;
  int n = i2d_PUBKEY(k, &buf);
  std::string out(reinterpret_cast<char*>(buf), static_cast<std::size_t>(n));
  OPENSSL_free(buf);
  return out;
}

// Signs as the real signers do, so the verifier gets an independent input. RSA keys use OpenSSL's
// default padding, PKCS #1 v1.5, and EC keys give a DER-encoded signature. md is ignored for
// Ed25519, which hashes inside the algorithm.
std::string sign(EVP_PKEY* k, std::string_view data, const EVP_MD* md = EVP_sha256()) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  const bool ed = EVP_PKEY_get_base_id(k) == EVP_PKEY_ED25519;
  // Ed25519 accepts no separate digest, so OpenSSL needs a null md for it and would refuse the
  // initialisation otherwise.
  EVP_DigestSignInit(ctx, nullptr, ed ? nullptr : md, nullptr, k);
  std::size_t len = 0;
  // The call with a null output only asks for the largest possible signature length; nothing is
  // signed yet.
  EVP_DigestSign(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(data.data()), data.size());
  std::string sig(len, '\0');
  EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                 reinterpret_cast<const unsigned char*>(data.data()), data.size());
  // The second call stores the real length in len. A DER ECDSA signature varies in size: for P-256
  // the maximum is 72 bytes and many signatures take 70 or 71, so the unused tail must be cut off
  // or it would become part of the signature.
  sig.resize(len);
  EVP_MD_CTX_free(ctx);
  return sig;
}

std::string sha256_raw(std::string_view data) {
  unsigned char out[32];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), out);
  return std::string(reinterpret_cast<char*>(out), 32);
}

std::string hex(std::string_view raw) {
  static const char* d = "0123456789abcdef";
  std::string out;
  // Iterating as unsigned char matters: a byte such as 0xe2 in a signed char would be negative and
  // index before the digit table. Here 0xe2 gives d[14] and d[2], so "e2".
  for (unsigned char c : raw) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

std::string cert_pem(X509* x) {
  // As in public_pem, the BIO's buffer is copied out before the BIO is freed.
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, x);
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(b);
  return out;
}

std::string cert_der(X509* x) {
  // A null start pointer makes i2d_X509 allocate the buffer, as in public_der.
  unsigned char* buf = nullptr;
  int n = i2d_X509(x, &buf);
  std::string out(reinterpret_cast<char*>(buf), static_cast<std::size_t>(n));
  OPENSSL_free(buf);
  return out;
}

// A fixed present keeps verdicts independent of the day the tests run. Certificates made around it
// have long expired by the wall clock, so the passing keyless cases also show that the chain is
// checked at the log's integrated time and not at the current time.
constexpr std::int64_t kNow = 1'700'000'000;  // the "present" of these tests
constexpr char kIssuer[] = "https://issuer.example";
constexpr char kSubject[] = "signer@example.com";

// What make_cert puts into a certificate. The defaults describe a leaf that is valid for 600
// seconds on either side of kNow; empty strings, false and null leave the matching extension out.
// ct_log is a borrowed pointer, so the key's owner must live until make_cert has run.
struct CertSpec {
  std::string subject_cn;
  bool ca = false;
  std::int64_t not_before = kNow - 600;
  std::int64_t not_after = kNow + 600;
  std::string san_email;
  std::string oidc_issuer;
  bool code_signing = false;
  // A certificate transparency log that gives the certificate an embedded timestamp.
  EVP_PKEY* ct_log = nullptr;
};

void add_ext(X509* x, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  // The context tells OpenSSL which certificates to read when a value refers to them: "hash" takes
  // the key of x, and "keyid" takes the key identifier of issuer.
  X509V3_set_ctx(&ctx, issuer, x, nullptr, nullptr, 0);
  X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  // X509_add_ext stores a copy, so the extension made here is still ours to free. Position -1
  // appends it.
  X509_add_ext(x, e, -1);
  X509_EXTENSION_free(e);
}

// A certificate for `key` signed by `issuer_key` (self-signed when `issuer` is null).
std::shared_ptr<X509> make_cert(const CertSpec& spec, EVP_PKEY* key, X509* issuer,
                                EVP_PKEY* issuer_key) {
  // Counts up over the whole test run, so two certificates from one issuer do not share a serial
  // number.
  static long serial = 1;
  X509* x = X509_new();
  // X.509 numbers its versions from zero, so 2 means version 3, the one that allows extensions.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial++);
  X509_time_adj_ex(X509_getm_notBefore(x), 0, 0, nullptr);
  ASN1_TIME_set(X509_getm_notBefore(x), static_cast<time_t>(spec.not_before));
  ASN1_TIME_set(X509_getm_notAfter(x), static_cast<time_t>(spec.not_after));
  X509_NAME* name = X509_NAME_new();
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(spec.subject_cn.c_str()), -1, -1, 0);
  X509_set_subject_name(x, name);
  // With no issuer the certificate names itself as issuer, which together with signing by its own
  // key makes it self-signed. X509_set_issuer_name copies the name, so it can be freed afterwards.
  X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer) : name);
  X509_NAME_free(name);
  // The key has to be in place before the extensions, because the subject key identifier below is
  // a hash of it.
  X509_set_pubkey(x, key);
  X509* ext_issuer = issuer ? issuer : x;
  // An authority gets CA:TRUE and the right to sign certificates; anything else may make digital
  // signatures. A case that sets ca on the leaf therefore turns the signing certificate itself
  // into an authority.
  if (spec.ca) {
    add_ext(x, ext_issuer, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(x, ext_issuer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add_ext(x, ext_issuer, NID_key_usage, "critical,digitalSignature");
  }
  add_ext(x, ext_issuer, NID_subject_key_identifier, "hash");
  // Copies the issuer's subject key identifier, so the issuer must already carry one; make_cert
  // adds it to each certificate. Chain building uses the pair to tell apart authorities that share
  // a name but not a key.
  if (issuer) add_ext(x, ext_issuer, NID_authority_key_identifier, "keyid:always");
  if (spec.code_signing) add_ext(x, ext_issuer, NID_ext_key_usage, "codeSigning");
  if (!spec.san_email.empty())
    add_ext(x, ext_issuer, NID_subject_alt_name, ("email:" + spec.san_email).c_str());
  if (!spec.oidc_issuer.empty()) {
    // DER UTF8String of the issuer
    ASN1_UTF8STRING* s = ASN1_UTF8STRING_new();
    // The issuer is wrapped twice: the text becomes a DER UTF8String, and those DER bytes become
    // the content of the extension's OCTET STRING. A reader must undo both layers, or it would see
    // the tag and length bytes in front of the URL.
    ASN1_STRING_set(s, spec.oidc_issuer.data(), static_cast<int>(spec.oidc_issuer.size()));
    unsigned char* der = nullptr;
    int n = i2d_ASN1_UTF8STRING(s, &der);
    ASN1_OCTET_STRING* oct = ASN1_OCTET_STRING_new();
    ASN1_OCTET_STRING_set(oct, der, n);
    // The final 1 makes OpenSSL read the text as a dotted number and skip its table of names.
    ASN1_OBJECT* obj = OBJ_txt2obj("1.3.6.1.4.1.57264.1.8", 1);
    // The object and the octet string are copied into the extension, and X509_add_ext copies the
    // extension again, so each of the temporaries made here is freed below. The 0 marks the
    // extension as not critical.
    X509_EXTENSION* e = X509_EXTENSION_create_by_OBJ(nullptr, obj, 0, oct);
    X509_add_ext(x, e, -1);
    X509_EXTENSION_free(e);
    ASN1_OBJECT_free(obj);
    ASN1_OCTET_STRING_free(oct);
    OPENSSL_free(der);
    ASN1_UTF8STRING_free(s);
  }
  if (spec.ct_log) {
    // The timestamp signs the certificate's to-be-signed part as it is now,
    // before the timestamp extension is added (signed once, so that it names
    // its signature algorithm).
    X509_sign(x, issuer_key, EVP_sha256());
    unsigned char* tbs = nullptr;
    // Encodes the to-be-signed part anew from the current fields. A verifier rebuilds the same
    // bytes by removing the timestamp extension from the finished certificate, so nothing but that
    // extension may change after this point.
    int tbs_len = i2d_re_X509_tbs(x, &tbs);
    std::string data;
    // Appends the low bytes of v, most significant first, as the log's signed structure requires.
    // For example put(1, 2) appends 00 01, and a tbs_len of 500 in three bytes gives 00 01 f4.
    auto put = [&](std::uint64_t v, int bytes) {
      for (int i = bytes - 1; i >= 0; --i) data.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
    };
    // Log timestamps count milliseconds. One second after notBefore keeps the timestamp inside the
    // certificate's validity: with the default spec this is (1700000000 - 600 + 1) * 1000 =
    // 1699999401000.
    const std::uint64_t ts = static_cast<std::uint64_t>(spec.not_before + 1) * 1000;
    // The order and widths from here on must match the structure a certificate transparency log
    // signs: version 1 written as 0, the signature type, the timestamp, entry type 1 for a
    // precertificate, the issuer's key hash, the certificate part with a three-byte length, and an
    // empty extension list. One byte out of place and the timestamp would not verify.
    put(0, 1);
    put(0, 1);
    put(ts, 8);
    put(1, 2);
    // Ties the timestamp to the issuer's key. This is why checking an embedded timestamp takes the
    // issuer's certificate as well as the leaf.
    data += sha256_raw(public_der(issuer_key));
    put(static_cast<std::uint64_t>(tbs_len), 3);
    data.append(reinterpret_cast<char*>(tbs), static_cast<std::size_t>(tbs_len));
    put(0, 2);
    OPENSSL_free(tbs);
    const std::string sig = sign(spec.ct_log, data);
    // A log is identified by the SHA-256 of its DER public key, the same value that
    // Pki::trusted_root lists for it.
    const std::string log_id = sha256_raw(public_der(spec.ct_log));
    SCT* sct = SCT_new();
    SCT_set_version(sct, SCT_VERSION_V1);
    SCT_set_log_entry_type(sct, CT_LOG_ENTRY_TYPE_PRECERT);
    SCT_set1_log_id(sct, reinterpret_cast<const unsigned char*>(log_id.data()), log_id.size());
    SCT_set_timestamp(sct, ts);
    // The declared algorithm must agree with sign(), which uses SHA-256 by default, so ct_log has
    // to be an EC key.
    SCT_set_signature_nid(sct, NID_ecdsa_with_SHA256);
    SCT_set1_signature(sct, reinterpret_cast<const unsigned char*>(sig.data()), sig.size());
    STACK_OF(SCT)* list = sk_SCT_new_null();
    // The push hands the SCT over to the list, and SCT_LIST_free later frees both.
    // X509_add1_ext_i2d encodes the list into the certificate and does not keep it.
    sk_SCT_push(list, sct);
    X509_add1_ext_i2d(x, NID_ct_precert_scts, list, 0, 0);
    SCT_LIST_free(list);
  }
  // Signs at the very end, since each extension added changes the bytes that the signature covers.
  // When a timestamp was embedded this replaces the earlier signature, which no longer fits.
  X509_sign(x, issuer_key, EVP_sha256());
  return {x, X509_free};
}

// A certificate authority, a log and a certificate transparency log, with
// the trusted root that names them.
struct Pki {
  // Members are initialised in the order they are declared, and root is built from root_key, so
  // the key must stay above it.
  std::shared_ptr<EVP_PKEY> root_key = make_key("P-256");
  // The root is valid for a day on either side of kNow, far wider than a leaf. A case that moves
  // the leaf's validity by some minutes therefore fails because of the leaf and not the root.
  std::shared_ptr<X509> root = make_cert(
      {.subject_cn = "test root", .ca = true, .not_before = kNow - 86400, .not_after = kNow + 86400},
      root_key.get(), nullptr, root_key.get());
  std::shared_ptr<EVP_PKEY> log_key = make_key("P-256");
  std::shared_ptr<EVP_PKEY> ct_key = make_key("P-256");

  // Builds the trust anchors through the DER parsers of the code under test. The logs get no
  // validity bounds, so their zero defaults leave them open in time. Ids are raw 32-byte hashes
  // here, while the JSON forms further down carry them as hex or base64.
  TrustedRoot trusted_root() const {
    TrustedRoot out;
    auto log = parse_public_key_der(public_der(log_key.get()));
    out.tlogs.push_back({.log_id = sha256_raw(public_der(log_key.get())), .key = *log});
    auto ct = parse_public_key_der(public_der(ct_key.get()));
    out.ctlogs.push_back({.log_id = sha256_raw(public_der(ct_key.get())), .key = *ct});
    auto root_cert = parse_certificate_der(cert_der(root.get()));
    out.authorities.push_back({.chain = {*root_cert}});
    return out;
  }
};

// A hashedrekord body recording `signature` over content hashed to
// `hash_hex` by the certificate `pem`.
std::string hashedrekord(std::string_view signature, std::string_view pem, std::string_view hash_hex) {
  // The certificate goes in as base64 of its PEM text, armour included, and the signature as
  // base64 of its raw bytes. The verifier compares both with the item, so a caller must pass
  // exactly the values that the item holds.
  return std::string("{\"apiVersion\":\"0.0.1\",\"kind\":\"hashedrekord\",\"spec\":{\"data\":{\"hash\":"
                     "{\"algorithm\":\"sha256\",\"value\":\"") +
         std::string(hash_hex) + "\"}},\"signature\":{\"content\":\"" +
         io::base64_encode(signature) + "\",\"publicKey\":{\"content\":\"" + io::base64_encode(pem) +
         "\"}}}}";
}

// A log entry with the log's signed promise over it. The signature covers one exact JSON text:
// keys in alphabetical order, no blanks, the body in base64 and the log id in hex. The verifier
// has to rebuild those bytes from the entry's fields, so altering the time, the index, the id or
// the body breaks the signature.
TlogEntry logged(const Pki& pki, std::string body, std::int64_t integrated) {
  TlogEntry e;
  e.body = std::move(body);
  e.integrated_time = integrated;
  // The index appears again as a literal in the signed text below and in the bundle builders; all
  // of them must stay the same number.
  e.log_index = 7;
  e.log_id = sha256_raw(public_der(pki.log_key.get()));
  const std::string set = "{\"body\":\"" + io::base64_encode(e.body) +
                          "\",\"integratedTime\":" + std::to_string(integrated) + ",\"logID\":\"" +
                          hex(e.log_id) + "\",\"logIndex\":7}";
  e.signed_entry_timestamp = sign(pki.log_key.get(), set);
  return e;
}

// Tests that need a signature over the manifest itself sign this same text, so that its SHA-256
// equals kImage. Changing the text here means changing it in them too.
const oci::Digest kImage = oci::sha256("an image manifest");
const oci::Digest kOtherImage = oci::sha256("another image manifest");

// The payload that key and keyless signers sign in place of the manifest. The verdict rests on
// docker-manifest-digest and type. Several tests cut or replace the type text by its length of 32
// characters, so its wording must not change alone.
std::string simple_signing(const oci::Digest& d) {
  return "{\"critical\":{\"identity\":{\"docker-reference\":\"registry.example/p\"},\"image\":{"
         "\"docker-manifest-digest\":\"" +
         d.to_string() + "\"},\"type\":\"cosign container image signature\"},\"optional\":null}";
}

TEST(SignatureKeys, SignaturesVerifyWithTheirKeyOnly) {
  struct Case {
    const char* kind;
    const char* hash;
  };
  const Case cases[] = {{"P-256", "sha256"}, {"P-384", "sha384"}, {"RSA", "sha256"},
                        {"RSA", "sha512"},   {"Ed25519", ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + " " + c.hash);
    auto key = make_key(c.kind);
    auto other = make_key(c.kind);
    // The empty hash of the Ed25519 case ends up as SHA-256 here, which has no effect because
    // sign() drops the digest for such keys.
    const EVP_MD* md = std::string(c.hash) == "sha384"   ? EVP_sha384()
                       : std::string(c.hash) == "sha512" ? EVP_sha512()
                                                         : EVP_sha256();
    const std::string payload = simple_signing(kImage);
    SignedItem item{.kind = SignedItem::Kind::kSimpleSigning, .origin = "test", .payload = payload,
                    .signature = sign(key.get(), payload, md)};
    auto pub = parse_public_key_pem(public_pem(key.get()));
    ASSERT_TRUE(pub) << pub.error().text();
    Signer signer{.key = *pub, .hash_algorithm = c.hash};
    EXPECT_TRUE(verify_image_signature(item, kImage, signer));

    // The signature itself is good here; the refusal comes from comparing the digest named in the
    // payload with the image asked for.
    auto wrong = verify_image_signature(item, kOtherImage, signer);
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().text(), "the signed payload names another digest (" + kImage.to_string() + ")");

    SignedItem tampered = item;
    // The payload ends in null}, so the character two from the end is the last l and the text
    // becomes nulx}. That is no longer valid JSON, yet the expected error speaks of the signature:
    // the payload is not interpreted before its signature has verified.
    tampered.payload[tampered.payload.size() - 2] = 'x';
    auto t = verify_image_signature(tampered, kImage, signer);
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().text(), "the signature does not verify with the authority's key");

    // A fresh key of the same kind, so the refusal cannot come from a mismatch of key types.
    Signer other_signer{.key = *parse_public_key_pem(public_pem(other.get())), .hash_algorithm = c.hash};
    EXPECT_FALSE(verify_image_signature(item, kImage, other_signer));
  }
}

TEST(SignatureKeys, RefusesWhatIsNotAKey) {
  // The armour is well formed but its content is no key, so the failure has to come from decoding
  // the key and be reported as an invalid argument.
  auto r = parse_public_key_pem("-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), Code::kInvalidArgument);
  auto key = make_key("P-256");
  auto pub = parse_public_key_pem(public_pem(key.get()));
  ASSERT_TRUE(pub);
  EXPECT_EQ(pub->description, "ECDSA P-256");
  // Neither payload nor signature means anything. The expected error is about the hash name, which
  // shows that an unsupported algorithm is refused before the signature is looked at.
  SignedItem item{.kind = SignedItem::Kind::kSimpleSigning, .payload = "x", .signature = "y"};
  auto h = verify_signer(item, Signer{.key = *pub, .hash_algorithm = "md5"});
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().text(), "unsupported hash algorithm \"md5\"");
}

// A key authority's signers hash with its algorithm: a bundle's signature
// over a digest of another algorithm is refused, whatever it verifies with.
TEST(SignatureKeys, ABundleMustSignADigestOfTheAuthoritysHashAlgorithm) {
  auto key = make_key("P-256");
  auto pub = parse_public_key_pem(public_pem(key.get()));
  ASSERT_TRUE(pub) << pub.error().text();
  const std::string manifest = "an image manifest";
  // A message item carries no payload, just the digest the signer claims and the signature. sign()
  // hashes the manifest with SHA-256 itself, so the signature fits the digest given here, and that
  // digest is kImage's.
  const SignedItem item{.kind = SignedItem::Kind::kMessage,
                        .origin = "test",
                        .message_digest = sha256_raw(manifest),
                        .message_digest_algorithm = "sha256",
                        .signature = sign(key.get(), manifest)};
  EXPECT_TRUE(
      verify_image_signature(item, kImage, Signer{.key = *pub, .hash_algorithm = "sha256"}));
  // Algorithm names are compared without regard to case, so an authority may be configured with
  // either spelling.
  EXPECT_TRUE(
      verify_image_signature(item, kImage, Signer{.key = *pub, .hash_algorithm = "SHA256"}));
  // Key, digest and signature are as in the passing calls above; the authority's algorithm is the
  // one difference. The bundle may not choose the hash for the authority.
  auto other =
      verify_image_signature(item, kImage, Signer{.key = *pub, .hash_algorithm = "sha512"});
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().code(), Code::kPermissionDenied);
  EXPECT_EQ(other.error().text(),
            "the bundle signs a sha256 digest, and the authority's hash algorithm is sha512");
}

// A simple-signing payload must say it is a container image signature.
TEST(SignatureKeys, ASignedPayloadOfAnotherTypeIsRefused) {
  auto key = make_key("P-256");
  auto pub = parse_public_key_pem(public_pem(key.get()));
  ASSERT_TRUE(pub) << pub.error().text();
  struct Case {
    const char* name;
    std::string payload;
    std::string error;  // empty: passes
  };
  // The old text is 32 characters long and the new one shorter; replace moves the rest up, so the
  // JSON stays valid and differs in the type value alone.
  std::string other_type = simple_signing(kImage);
  other_type.replace(other_type.find("cosign container image signature"), 32,
                     "atomic container signature");
  std::string no_type = simple_signing(kImage);
  // Removes the text from the comma before "type" up to the next closing brace, but keeps the
  // brace, since it closes the critical object. The result is valid JSON without a type, which the
  // verifier reports as the empty string.
  no_type.replace(no_type.find(",\"type\""),
                  no_type.find('}', no_type.find(",\"type\"")) - no_type.find(",\"type\""), "");
  const Case cases[] = {
      {"the container image signature type", simple_signing(kImage), ""},
      {"another type", other_type,
       "the signed payload is of type \"atomic container signature\", not \"cosign container "
       "image signature\""},
      {"no type", no_type,
       "the signed payload is of type \"\", not \"cosign container image signature\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each payload is signed as it stands with the authority's own key, so the signature verifies
    // in all the cases and the type is what decides.
    const SignedItem item{.kind = SignedItem::Kind::kSimpleSigning,
                          .origin = "test",
                          .payload = c.payload,
                          .signature = sign(key.get(), c.payload)};
    auto r = verify_image_signature(item, kImage, Signer{.key = *pub, .hash_algorithm = "sha256"});
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error().text();
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.error);
    EXPECT_EQ(r.error().code(), Code::kPermissionDenied);
  }
}

TEST(SignatureMerkle, ProofsLeadToTheRootOfTheTree) {
  // A tree of three leaves: root = H(1, H(1, l0, l1), l2), leaves H(0, body).
  auto leaf = [](std::string_view b) { return sha256_raw(std::string(1, '\0') + std::string(b)); };
  // Leaves are hashed behind a 0 byte and inner nodes behind a 1 byte, so an inner node cannot be
  // passed off as a leaf. The argument order matters too: left child first.
  auto node = [](std::string_view l, std::string_view r) {
    return sha256_raw(std::string(1, '\1') + std::string(l) + std::string(r));
  };
  const std::string l0 = leaf("a"), l1 = leaf("b"), l2 = leaf("c");
  const std::string root = node(node(l0, l1), l2);
  struct Case {
    const char* body;
    std::int64_t index;
    std::vector<std::string> hashes;
    bool ok;
  };
  // At index 1 the path for "b" is l0 and then l2: node(l0, l1) first, then node(that, l2). Leaf 2
  // has no sibling on the lowest level of a three-leaf tree, so its path is the single hash
  // node(l0, l1), joined on the left. The same single hash does not fit index 1, which needs two,
  // and {l1} is likewise one short for index 0.
  const Case cases[] = {
      {"a", 0, {l1, l2}, true},
      {"b", 1, {l0, l2}, true},
      {"c", 2, {node(l0, l1)}, true},
      {"c", 1, {node(l0, l1)}, false},  // wrong index
      {"x", 2, {node(l0, l1)}, false},  // another body
      {"a", 0, {l1}, false},            // too short
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.body) + " at " + std::to_string(c.index));
    InclusionProof p{.log_index = c.index, .tree_size = 3, .root_hash = root, .hashes = c.hashes};
    auto got = merkle_root_from_proof(c.body, p);
    // A path that cannot be computed and one that leads to another root both count as a failed
    // proof. The function returns the computed root and leaves the comparison with root_hash to
    // its caller.
    EXPECT_EQ(got && *got == root, c.ok);
  }
}

// Everything for one keyless signature, with handles for spoiling it. spec borrows the log key
// from pki, so pki must be declared first. ca and ca_key are kept apart from pki: a case can swap
// the issuing authority while pki.trusted_root() still names the old one.
struct KeylessFixture {
  Pki pki;
  std::shared_ptr<EVP_PKEY> leaf_key = make_key("P-256");
  CertSpec spec{.subject_cn = "",
                .san_email = kSubject,
                .oidc_issuer = kIssuer,
                .code_signing = true,
                .ct_log = pki.ct_key.get()};
  std::shared_ptr<EVP_PKEY> ca_key = pki.root_key;
  std::shared_ptr<X509> ca = pki.root;

  // Builds an item whose parts agree: the leaf's key signs the payload, and the log entry records
  // that signature, that leaf and the payload's hash. Each call issues a new leaf from spec, so
  // changes to spec have to come before the call. `names` is the digest the payload claims, and
  // `integrated` the time at which the chain will be judged.
  SignedItem item(const oci::Digest& names, std::int64_t integrated = kNow) {
    auto leaf = make_cert(spec, leaf_key.get(), ca.get(), ca_key.get());
    const std::string payload = simple_signing(names);
    SignedItem out{.kind = SignedItem::Kind::kSimpleSigning, .origin = "test", .payload = payload,
                   .signature = sign(leaf_key.get(), payload)};
    out.certificates.push_back(*parse_certificate_der(cert_der(leaf.get())));
    out.tlog_entries.push_back(
        logged(pki, hashedrekord(out.signature, cert_pem(leaf.get()), hex(sha256_raw(payload))), integrated));
    return out;
  }
};

v1beta1::KeylessRef identities(std::vector<v1beta1::Identity> ids, bool ignore_sct = false) {
  v1beta1::KeylessRef out;
  out.identities = kube::List<v1beta1::Identity>(std::move(ids));
  // The setting is written just when it is wanted, so the ordinary cases run with the field unset,
  // as an authority that does not mention it would have it.
  if (ignore_sct) out.insecure_ignore_sct = true;
  return out;
}

TEST(SignatureKeyless, VerdictsOnCertificatesIdentitiesAndLogEntries) {
  struct Case {
    const char* name;
    std::function<void(KeylessFixture&)> setup;     // before the item is made
    std::function<void(SignedItem&, KeylessFixture&)> change;  // after
    std::vector<v1beta1::Identity> ids;
    bool ignore_sct;
    std::string error;  // empty: passes
  };
  const v1beta1::Identity exact{.issuer = kIssuer, .subject = kSubject};
  const Case cases[] = {
      {"valid", {}, {}, {exact}, false, ""},
      {"valid by expressions",
       {},
       {},
       {{.issuer_reg_exp = "https://issuer\\.example", .subject_reg_exp = ".*@example\\.com"}},
       false,
       ""},
      {"second identity matches",
       {},
       {},
       {{.issuer = "https://other", .subject = kSubject}, exact},
       false,
       ""},
      {"issuer mismatch",
       {},
       {},
       {{.issuer = "https://other.example", .subject = kSubject}},
       false,
       "the certificate's identity (issuer \"https://issuer.example\", subject "
       "\"signer@example.com\") "
       "matches no identity of the authority"},
      {"subject mismatch",
       {},
       {},
       {{.issuer = kIssuer, .subject = "someone@example.com"}},
       false,
       "the certificate's identity (issuer \"https://issuer.example\", subject "
       "\"signer@example.com\") "
       "matches no identity of the authority"},
      {"expression matches only part of the subject",
       {},
       {},
       {{.issuer = kIssuer, .subject_reg_exp = "signer@example"}},
       false,
       "the certificate's identity (issuer \"https://issuer.example\", subject "
       "\"signer@example.com\") "
       "matches no identity of the authority"},
      {"issuer expression mismatch",
       {},
       {},
       {{.issuer_reg_exp = "https://other\\..*"}},
       false,
       "the certificate's identity (issuer \"https://issuer.example\", subject "
       "\"signer@example.com\") "
       "matches no identity of the authority"},
      {"an empty identity accepts no one",
       {},
       {},
       {{}},
       false,
       "the certificate's identity (issuer \"https://issuer.example\", subject "
       "\"signer@example.com\") "
       "matches no identity of the authority"},
      {"expired at the integrated time",
       [](KeylessFixture& f) {
         // The certificate ends 600 seconds before kNow, the time at which the log entry was
         // integrated, so it had expired when the signature was logged.
         f.spec.not_before = kNow - 1200;
         f.spec.not_after = kNow - 600;
       },
       {},
       {exact},
       false,
       "the certificate does not chain to a trusted root: certificate has expired"},
      {"untrusted authority",
       [](KeylessFixture& f) {
         // The new authority has the same subject name as the trusted one but another key. The
         // leaf's authority key identifier therefore does not match the trusted root's, and
         // OpenSSL reports that it finds no issuer instead of a failed signature.
         f.ca_key = make_key("P-256");
         f.ca = make_cert({.subject_cn = "test root", .ca = true, .not_before = kNow - 86400,
                           .not_after = kNow + 86400},
                          f.ca_key.get(), nullptr, f.ca_key.get());
       },
       {},
       {exact},
       false,
       "the certificate does not chain to a trusted root: unable to get local issuer certificate"},
      {"not for code signing",
       [](KeylessFixture& f) { f.spec.code_signing = false; },
       {},
       {exact},
       false,
       "the certificate may not sign code"},
      {"the signing certificate is itself a certificate authority",
       [](KeylessFixture& f) { f.spec.ca = true; },
       {},
       {exact},
       false,
       "the signing certificate is a certificate authority"},
      {"no certificate timestamp",
       [](KeylessFixture& f) { f.spec.ct_log = nullptr; },
       {},
       {exact},
       false,
       "the certificate has no signed certificate timestamp"},
      {"no certificate timestamp, ignored",
       [](KeylessFixture& f) { f.spec.ct_log = nullptr; },
       {},
       {exact},
       true,
       ""},
      {"timestamp from an unknown log",
       [](KeylessFixture& f) {
         // spec keeps a bare pointer and the certificate is made after this function has returned,
         // so the key is static to outlive it.
         static auto stranger = make_key("P-256");
         f.spec.ct_log = stranger.get();
       },
       {},
       {exact},
       false,
       "no signed certificate timestamp comes from a trusted log"},
      {"missing log entry",
       {},
       [](SignedItem& i, KeylessFixture&) { i.tlog_entries.clear(); },
       {exact},
       false,
       "the signature has no transparency log entry"},
      {"log entry timestamp tampered",
       {},
       [](SignedItem& i, KeylessFixture&) { i.tlog_entries[0].integrated_time += 1; },
       {exact},
       false,
       "no transparency log entry verifies: the signed entry timestamp does not verify"},
      {"log entry of another signature",
       {},
       [](SignedItem& i, KeylessFixture& f) {
         // The log's own signature on this entry is valid. The body records another signature, and
         // that comparison is what refuses it: a genuine entry for something else proves nothing
         // about this item.
         i.tlog_entries[0] = logged(f.pki, hashedrekord("other", "x", "00"), kNow);
       },
       {exact},
       false,
       "no transparency log entry verifies: the log entry records another signature"},
      {"log entry from an unknown log",
       {},
       [](SignedItem& i, KeylessFixture&) { i.tlog_entries[0].log_id = std::string(32, 'x'); },
       {exact},
       false,
       "no transparency log entry verifies: the transparency log "
       "7878787878787878787878787878787878787878787878787878787878787878 is not in the trusted "
       "root"},
      {"tampered payload",
       {},
       [](SignedItem& i, KeylessFixture&) {
         // The first "cosign" in the payload stands in the type text. The signature is left alone,
         // so the entry still matches it, but the payload's hash no longer does. The error names
         // the log entry, so the entry is checked before the signature over the payload.
         i.payload.replace(i.payload.find("cosign"), 6, "COSIGN");
       },
       {exact},
       false,
       "no transparency log entry verifies: the log entry records another payload"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fixture for each case keeps changes from leaking into the next. setup has to run
    // before item(), which issues the certificate from spec, and change after it, because it edits
    // the finished item.
    KeylessFixture f;
    if (c.setup) c.setup(f);
    SignedItem item = f.item(kImage);
    if (c.change) c.change(item, f);
    const TrustedRoot root = f.pki.trusted_root();
    // Signer holds the settings and the trusted root by pointer, so both are named locals that
    // outlive the call.
    const v1beta1::KeylessRef keyless = identities(c.ids, c.ignore_sct);
    auto r = verify_image_signature(item, kImage, Signer{.keyless = &keyless, .trusted_root = &root});
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error().text();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), c.error);
      EXPECT_EQ(r.error().code(), Code::kPermissionDenied);
    }
  }
}

TEST(SignatureKeyless, InclusionProofsAreCheckedButGiveNoTime) {
  KeylessFixture f;
  SignedItem item = f.item(kImage);
  // A reference and not a copy: the proof set below has to end up in item, which the first check
  // and all later cases use.
  TlogEntry& e = item.tlog_entries[0];
  // A tree of two leaves, ours second.
  const std::string other = sha256_raw(std::string(1, '\0') + "other");
  // The leaf is the entry's body in raw form, hashed behind the 0 byte. The entry is the second of
  // two leaves, so its proof is the first leaf's hash alone and the root is node(other, ours).
  const std::string ours = sha256_raw(std::string(1, '\0') + e.body);
  const std::string root = sha256_raw(std::string(1, '\1') + other + ours);
  // The signed text of a checkpoint: the log's name, the tree size and the root hash in base64,
  // each ending in a line feed. The last line feed is covered by the signature too.
  std::string note = "log.example\n2\n" + io::base64_encode(root) + "\n";
  const std::string sig = sign(f.pki.log_key.get(), note);
  // A checkpoint is the note, an empty line, and a signature line made of an em dash (the three
  // escaped bytes), the log's name and base64 data. That data starts with the first four bytes of
  // the log id as a key hint, followed by the signature itself.
  e.proof = InclusionProof{.log_index = 1, .tree_size = 2, .root_hash = root, .hashes = {other},
                           .checkpoint = note + "\n\xe2\x80\x94 log.example " +
                                         io::base64_encode(e.log_id.substr(0, 4) + sig) + "\n"};
  const TrustedRoot trust = f.pki.trusted_root();
  const auto keyless = identities({{.issuer = kIssuer, .subject = kSubject}});
  const Signer signer{.keyless = &keyless, .trusted_root = &trust};
  EXPECT_TRUE(verify_image_signature(item, kImage, signer));

  struct Case {
    const char* name;
    std::function<void(TlogEntry&)> change;
    std::string error;
  };
  // Each case spoils one part of the proof and leaves the signed entry timestamp good, except the
  // last, which does the reverse: a proof shows that an entry is in the log but not when, so it
  // cannot stand in for the timestamp. With tree_size 3 a leaf at index 1 needs two hashes and has
  // one, so the path length fails before the size is compared with the checkpoint.
  const Case cases[] = {
      {"checkpoint signed by another key",
       [&](TlogEntry& t) {
         t.proof->checkpoint = note + "\n\xe2\x80\x94 log.example " +
                               io::base64_encode("abcd" + sign(make_key("P-256").get(), note)) + "\n";
       },
       "the checkpoint is not signed by the log"},
      {"proof of another leaf", [&](TlogEntry& t) { t.proof->hashes = {ours}; },
       "the inclusion proof does not lead to the tree's root hash"},
      {"checkpoint of another tree size", [&](TlogEntry& t) { t.proof->tree_size = 3; },
       "the inclusion proof is too short"},
      {"a proof without a signed entry timestamp", [](TlogEntry& t) { t.signed_entry_timestamp.clear(); },
       "the log entry has no signed entry timestamp, so its integrated time is not signed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Works on a copy, so the good item stays as it was for the next case.
    SignedItem changed = item;
    c.change(changed.tlog_entries[0]);
    auto r = verify_image_signature(changed, kImage, signer);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "no transparency log entry verifies: " + c.error);
  }
}

// A bundle of a message signature over `digest`, in its JSON form.
std::string message_bundle(const KeylessFixture& f, X509* leaf, EVP_PKEY* key, const oci::Digest& digest,
                           std::int64_t integrated) {
  // Turns the hex digest back into raw bytes, two digits at a time: "0a" becomes the byte 10. An
  // odd or non-hex digit does not occur, as the digests come from oci::sha256.
  std::string digest_bytes;
  for (std::size_t i = 0; i < digest.hex.size(); i += 2)
    digest_bytes.push_back(static_cast<char>(std::stoi(digest.hex.substr(i, 2), nullptr, 16)));
  // ECDSA over a digest: sign the pre-hashed value.
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
  // EVP_PKEY_sign takes the digest as it is, unlike sign(), which would hash it a second time.
  // Naming SHA-256 tells OpenSSL which digest it is given, so an input of any other length than 32
  // bytes would be refused.
  EVP_PKEY_sign_init(ctx);
  EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha256());
  std::size_t len = 0;
  // As in sign(), the first call yields the largest length and the second the real one, to which
  // the string is cut.
  EVP_PKEY_sign(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(digest_bytes.data()), 32);
  std::string sig(len, '\0');
  EVP_PKEY_sign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                reinterpret_cast<const unsigned char*>(digest_bytes.data()), 32);
  sig.resize(len);
  EVP_PKEY_CTX_free(ctx);
  // The signature covers the manifest itself, so the record's hash is the image digest and not the
  // hash of a simple-signing payload.
  TlogEntry e = logged(f.pki, hashedrekord(sig, cert_pem(leaf), digest.hex), integrated);
  // The bundle writes the same facts in other encodings than the log's signed text: the
  // certificate as base64 DER and not PEM, the log id as base64 and not hex, and the 64-bit
  // numbers as strings. The index "7" has to agree with the one that logged() signs.
  return "{\"mediaType\":\"application/vnd.dev.sigstore.bundle.v0.3+json\",\"verificationMaterial\":{"
         "\"certificate\":{\"rawBytes\":\"" +
         io::base64_encode(cert_der(leaf)) +
         "\"},\"tlogEntries\":[{\"logIndex\":\"7\",\"logId\":{\"keyId\":\"" + io::base64_encode(e.log_id) +
         "\"},\"kindVersion\":{\"kind\":\"hashedrekord\",\"version\":\"0.0.1\"},\"integratedTime\":\"" +
         std::to_string(integrated) + "\",\"inclusionPromise\":{\"signedEntryTimestamp\":\"" +
         io::base64_encode(e.signed_entry_timestamp) + "\"},\"canonicalizedBody\":\"" +
         io::base64_encode(e.body) +
         "\"}]},\"messageSignature\":{\"messageDigest\":{\"algorithm\":\"SHA2_256\",\"digest\":\"" +
         io::base64_encode(digest_bytes) + "\"},\"signature\":\"" + io::base64_encode(sig) + "\"}}";
}

// A bundle of a DSSE envelope of an in-toto statement about `digest`.
std::string attestation_bundle(const KeylessFixture& f, X509* leaf, EVP_PKEY* key, const oci::Digest& digest,
                               const std::string& predicate_type) {
  // The subject's digest ties the statement to an image; the predicate type is what an authority's
  // attestation setting asks for. The predicate itself is empty.
  const std::string statement =
      "{\"_type\":\"https://in-toto.io/Statement/v1\",\"subject\":[{\"name\":\"registry.example/p\","
      "\"digest\":{\"sha256\":\"" +
      digest.hex + "\"}}],\"predicateType\":\"" + predicate_type + "\",\"predicate\":{}}";
  const std::string type = "application/vnd.in-toto+json";
  // DSSE signs this encoding and not the bare statement. Type and body each follow their length in
  // bytes, so neither can run into the other. The type has 28 characters, so the text begins with
  // "DSSEv1 28 application/vnd.in-toto+json ".
  const std::string pae = "DSSEv1 " + std::to_string(type.size()) + " " + type + " " +
                          std::to_string(statement.size()) + " " + statement;
  const std::string sig = sign(key, pae);
  // The record hashes the statement, not the encoding that was signed, and carries the certificate
  // as base64 of its PEM under the name verifier.
  const std::string body = "{\"apiVersion\":\"0.0.1\",\"kind\":\"dsse\",\"spec\":{\"payloadHash\":{"
                           "\"algorithm\":\"sha256\",\"value\":\"" +
                           hex(sha256_raw(statement)) + "\"},\"signatures\":[{\"signature\":\"" +
                           io::base64_encode(sig) + "\",\"verifier\":\"" +
                           io::base64_encode(cert_pem(leaf)) + "\"}]}}";
  TlogEntry e = logged(f.pki, body, kNow);
  return "{\"mediaType\":\"application/vnd.dev.sigstore.bundle.v0.3+json\",\"verificationMaterial\":{"
         "\"certificate\":{\"rawBytes\":\"" +
         io::base64_encode(cert_der(leaf)) +
         "\"},\"tlogEntries\":[{\"logIndex\":\"7\",\"logId\":{\"keyId\":\"" + io::base64_encode(e.log_id) +
         "\"},\"integratedTime\":\"" + std::to_string(kNow) +
         "\",\"inclusionPromise\":{\"signedEntryTimestamp\":\"" + io::base64_encode(e.signed_entry_timestamp) +
         "\"},\"canonicalizedBody\":\"" + io::base64_encode(e.body) +
         "\"}]},\"dsseEnvelope\":{\"payload\":\"" + io::base64_encode(statement) +
         "\",\"payloadType\":\"" + type + "\",\"signatures\":[{\"sig\":\"" + io::base64_encode(sig) +
         "\",\"keyid\":\"\"}]}}";
}

// A registry repository in memory: manifests by tag or digest, blobs by digest.
class MemorySource final : public SignatureSource {
 public:
  // While false, referrers() answers with an empty optional, which stands for a registry without
  // that API, and the look-up has to turn to the referrers tag.
  bool referrers_api = false;
  std::map<std::string, Manifest> manifests;  // by tag or digest text
  std::map<std::string, std::string> blobs;   // by digest text
  std::map<std::string, std::string> referrer_index;  // by digest text

  std::string put_blob(std::string bytes) {
    // The digest is taken before the bytes are moved into the map.
    const std::string d = oci::sha256(bytes).to_string();
    blobs[d] = std::move(bytes);
    return d;
  }
  std::string put_manifest(std::string bytes, const std::string& tag = {}) {
    const std::string d = oci::sha256(bytes).to_string();
    Manifest m{.bytes = bytes, .media_type = "application/vnd.oci.image.manifest.v1+json"};
    manifests[d] = m;
    // A tag is a second key for the same manifest; putting another manifest under a tag replaces
    // the old one there, while both stay reachable by digest.
    if (!tag.empty()) manifests[tag] = m;
    return d;
  }

  Result<std::optional<Manifest>> manifest(const Ctx&, const oci::Reference& ref) const override {
    auto it = manifests.find(ref.identifier());
    // A missing manifest is a successful answer without a value. An error would mean that the
    // registry could not be asked.
    if (it == manifests.end()) return std::optional<Manifest>();
    return std::optional<Manifest>(it->second);
  }
  Result<std::optional<std::string>> referrers(const Ctx&, const oci::Reference& ref) const override {
    if (!referrers_api) return std::optional<std::string>();
    // The reference has to carry a digest, as kRef does. With the API switched on, an image
    // without referrers gets an empty index, which differs from the empty optional for a missing
    // API.
    auto it = referrer_index.find(ref.digest->to_string());
    return std::optional<std::string>(it == referrer_index.end()
                                          ? std::string("{\"schemaVersion\":2,\"manifests\":[]}")
                                          : it->second);
  }
  Result<std::string> blob(const Ctx&, const oci::Reference&, const oci::Digest& d, std::int64_t,
                           std::size_t limit) const override {
    // Counted before anything can fail, so a read of a missing or oversized blob counts as well.
    // The bounds test compares this with the number of reads it allows.
    ++blob_reads;
    auto it = blobs.find(d.to_string());
    if (it == blobs.end()) return fail(Code::kNotFound, "no blob " + d.to_string());
    // As the registry's blob reader says it.
    if (it->second.size() > limit)
      return fail(Code::kFailedPrecondition,
                  "stream exceeds the limit of " + std::to_string(limit) + " bytes");
    return it->second;
  }
  // Mutable because the SignatureSource methods are const, yet reads have to be counted.
  mutable std::size_t blob_reads = 0;
};

std::string layer_json(const std::string& media_type, const std::string& digest, std::size_t size,
                       const std::map<std::string, std::string>& annotations = {}) {
  std::string out = "{\"mediaType\":\"" + media_type + "\",\"digest\":\"" + digest +
                    "\",\"size\":" + std::to_string(size);
  if (!annotations.empty()) {
    out += ",\"annotations\":{";
    bool first = true;
    for (const auto& [k, v] : annotations) {
      // Annotation values are put inside a JSON string, and two kinds of them need escaping:
      // certificates in PEM have line feeds, and the bundle annotation is itself JSON full of
      // quotes. Backslashes are not treated, so values must not contain one.
      std::string escaped;
      for (char c : v) {
        if (c == '\n') escaped += "\\n";
        else if (c == '"') escaped += "\\\"";
        else escaped += c;
      }
      out += (first ? "\"" : ",\"") + k + "\":\"" + escaped + "\"";
      first = false;
    }
    out += "}";
  }
  return out + "}";
}

std::string manifest_json(const std::vector<std::string>& layers, const std::string& subject = {}) {
  // The config is the empty JSON object {}, which is why its size is 2. Its blob is not stored in
  // the source.
  std::string out =
      "{\"schemaVersion\":2,\"mediaType\":\"application/vnd.oci.image.manifest.v1+json\",\"config\":{"
      "\"mediaType\":\"application/vnd.oci.empty.v1+json\",\"digest\":\"" +
      oci::sha256("{}").to_string() + "\",\"size\":2},\"layers\":[";
  for (std::size_t i = 0; i < layers.size(); ++i) out += (i ? "," : "") + layers[i];
  out += "]";
  // A subject marks the manifest as a referrer of that digest; signature and attestation tags go
  // without one.
  if (!subject.empty())
    out += ",\"subject\":{\"mediaType\":\"application/vnd.oci.image.manifest.v1+json\",\"digest\":\"" +
           subject + "\",\"size\":100}";
  return out + "}";
}

// Attaches a bundle as a referrer of kImage, listed in the referrers index
// and in its tag.
void attach_bundle(MemorySource& src, const std::string& bundle) {
  const std::string mt = "application/vnd.dev.sigstore.bundle.v0.3+json";
  const std::string d = src.put_blob(bundle);
  const std::string m = src.put_manifest(manifest_json({layer_json(mt, d, bundle.size())}, kImage.to_string()));
  // On the first call the map creates an empty string here. The reference stays valid while the
  // new index is put together from the old one.
  std::string& index = src.referrer_index[kImage.to_string()];
  std::string entries;
  // Takes the entries of the existing index as the text between its first [ and its last ], so a
  // second bundle is added after the first. This works because the entries hold no brackets of
  // their own.
  if (!index.empty()) entries = index.substr(index.find('[') + 1, index.rfind(']') - index.find('[') - 1);
  entries += (entries.empty() ? "" : ",") + std::string("{\"mediaType\":\"application/vnd.oci.image.manifest.v1+json\",\"digest\":\"") + m +
             "\",\"size\":10,\"artifactType\":\"" + mt + "\"}";
  index = "{\"schemaVersion\":2,\"mediaType\":\"application/vnd.oci.image.index.v1+json\",\"manifests\":[" +
          entries + "]}";
  // The tag gets the whole rewritten index each time, so the API and the tag list the same
  // bundles. Which one is used then depends on referrers_api alone.
  src.manifests["sha256-" + kImage.hex] = {.bytes = index, .media_type = "application/vnd.oci.image.index.v1+json"};
}

class KeysFromMap final : public KeySource {
 public:
  std::map<std::string, std::string> keys;  // "secret/key" -> PEM
  Result<std::string> public_key(const Ctx&, const std::string& secret, const std::string& key) const override {
    auto it = keys.find(secret + "/" + key);
    // The text imitates a cluster's answer for a missing secret. The validator passes it on, and
    // the test expects it word for word.
    if (it == keys.end()) return fail(Code::kNotFound, "secrets \"" + secret + "\" not found");
    return it->second;
  }
};

v1beta1::ImageVerification settings(std::vector<v1beta1::CosignAuthority> authorities) {
  v1beta1::ImageVerification out;
  out.provider = "Cosign";
  out.cosign.emplace();
  out.cosign->authorities = kube::List<v1beta1::CosignAuthority>(std::move(authorities));
  return out;
}

v1beta1::CosignAuthority key_authority(const std::string& name, const std::string& secret) {
  v1beta1::CosignAuthority a;
  a.name = name;
  // The key is found under "<secret>/cosign.pub" in KeysFromMap, so a test has to store its PEM
  // under that name.
  a.key.emplace();
  a.key->secret_ref.secret.name = secret;
  a.key->secret_ref.key = "cosign.pub";
  a.key->hash_algorithm = "sha256";
  return a;
}

// Uses kImage, which is defined earlier in this file and so is initialised first.
const oci::Reference kRef = *oci::Reference::parse("registry.example/p@" + kImage.to_string());

// What the validator's tests sign with: a certificate for kIssuer and
// kSubject with the trusted root that names its authority, the keyless
// authority "release" accepting them, and a key in the secret "signing".
struct ValidatorSigners {
  // The declaration order carries meaning: leaf and trust are built from f, and the function
  // behind keys reads key. Moving one of them above what it reads would use a member that does not
  // exist yet.
  KeylessFixture f;
  std::shared_ptr<X509> leaf =
      make_cert(f.spec, f.leaf_key.get(), f.pki.root.get(), f.pki.root_key.get());
  std::shared_ptr<const TrustedRoot> trust =
      std::make_shared<const TrustedRoot>(f.pki.trusted_root());
  v1beta1::CosignAuthority keyless = [] {
    v1beta1::CosignAuthority a;
    a.name = "release";
    a.keyless = identities({{.issuer = kIssuer, .subject = kSubject}});
    return a;
  }();
  std::shared_ptr<EVP_PKEY> key = make_key("P-256");
  // The map is shared and stays changeable, so a test can add secrets before it runs the
  // validator.
  std::shared_ptr<KeysFromMap> keys = [this] {
    auto k = std::make_shared<KeysFromMap>();
    k->keys["signing/cosign.pub"] = public_pem(key.get());
    return k;
  }();
};

// The validator's verdict on kRef under `authorities`, over a repository
// `fill` makes, with the keys and trusted root of `signers`.
std::pair<std::shared_ptr<MemorySource>, Result<void>> validate_in(
    const std::function<void(MemorySource&)>& fill,
    const std::vector<v1beta1::CosignAuthority>& authorities, const ValidatorSigners& signers) {
  // Each call gets its own repository, so cases do not see each other's tags or read counts. The
  // source is returned with the verdict so that a caller can look at blob_reads.
  auto src = std::make_shared<MemorySource>();
  fill(*src);
  auto v =
      new_cosign_validator({.source = src, .keys = signers.keys, .trusted_root = signers.trust});
  return {src, v->validate(Ctx{}, kRef, settings(authorities), {})};
}

// `text` with the 64 hex digits after every "referrer sha256:" turned into
// "REF": the digests of referrers signed afresh at every run.
std::string mask_referrers(std::string text) {
  const std::string marker = "referrer sha256:";
  // The marker itself stays in the text, so the search goes on one character past its start;
  // starting at p again would find the same one forever. Each marker has to be followed by at
  // least 64 hex digits. ECDSA signatures are random, so the digests they lead to differ at each
  // run.
  for (auto p = text.find(marker); p != std::string::npos; p = text.find(marker, p + 1))
    text.replace(p + marker.size(), 64, "REF");
  return text;
}

TEST(SignatureValidator, FindsSignaturesInTagsAndReferrers) {
  ValidatorSigners signers;
  // These names are references into signers, so additions to the key map reach the validator
  // through it.
  auto& [f, leaf, trust, keyless, key, keys] = signers;
  // This key comes first in the secret "pair" and the signing key second, so the case that passes
  // shows that the validator does not stop after the first key.
  auto second = make_key("P-256");
  // A data key holding two keys.
  keys->keys["pair/cosign.pub"] = public_pem(second.get()) + public_pem(key.get());

  struct Case {
    const char* name;
    std::function<void(MemorySource&)> fill;
    std::vector<v1beta1::CosignAuthority> authorities;
    std::string error;  // empty: passes
  };
  // Publishes one simple-signing layer under the image's signature tag. with_cert adds what a
  // keyless check needs, the certificate and the log entry, as annotations; without it just a key
  // authority can accept the signature. An empty payload stands for the ordinary one about
  // `names`.
  auto sig_tag = [&](MemorySource& src, const oci::Digest& names, EVP_PKEY* k, bool with_cert,
                     std::string payload = {}) {
    if (payload.empty()) payload = simple_signing(names);
    const std::string sig = sign(k, payload);
    std::map<std::string, std::string> ann{{"dev.cosignproject.cosign/signature", io::base64_encode(sig)}};
    if (with_cert) {
      ann["dev.sigstore.cosign/certificate"] = cert_pem(leaf.get());
      TlogEntry e = logged(f.pki, hashedrekord(sig, cert_pem(leaf.get()), hex(sha256_raw(payload))), kNow);
      // This annotation has its own JSON form: integratedTime and logIndex are numbers and the log
      // id is hex, where the bundle of message_bundle has strings and base64.
      ann["dev.sigstore.cosign/bundle"] =
          "{\"SignedEntryTimestamp\":\"" + io::base64_encode(e.signed_entry_timestamp) +
          "\",\"Payload\":{\"body\":\"" + io::base64_encode(e.body) + "\",\"integratedTime\":" +
          std::to_string(kNow) + ",\"logIndex\":7,\"logID\":\"" + hex(e.log_id) + "\"}}";
    }
    const std::string d = src.put_blob(payload);
    // Tags cannot contain a colon, so the digest sha256:<hex> is written as sha256-<hex>, with
    // .sig behind it for signatures and .att for attestations.
    src.put_manifest(manifest_json({layer_json("application/vnd.dev.cosign.simplesigning.v1+json", d,
                                               payload.size(), ann)}),
                     "sha256-" + kImage.hex + ".sig");
  };
  // An in-toto statement about kImage in a DSSE envelope signed by `k`, as the
  // one layer of the attestation tag.
  auto att_tag = [&](MemorySource& src, EVP_PKEY* k, const std::string& predicate_type) {
    const std::string statement = "{\"_type\":\"https://in-toto.io/Statement/v1\",\"subject\":[{\"name\":"
                                  "\"p\",\"digest\":{\"sha256\":\"" + kImage.hex + "\"}}],\"predicateType\":\"" +
                                  predicate_type + "\",\"predicate\":{}}";
    const std::string type = "application/vnd.in-toto+json";
    const std::string sig = sign(k, "DSSEv1 " + std::to_string(type.size()) + " " + type + " " +
                                        std::to_string(statement.size()) + " " + statement);
    const std::string envelope = "{\"payloadType\":\"" + type + "\",\"payload\":\"" +
                                 io::base64_encode(statement) + "\",\"signatures\":[{\"keyid\":\"\",\"sig\":\"" +
                                 io::base64_encode(sig) + "\"}]}";
    const std::string d = src.put_blob(envelope);
    src.put_manifest(manifest_json({layer_json("application/vnd.dsse.envelope.v1+json", d, envelope.size(),
                                               {{"predicateType", predicate_type}})}),
                     "sha256-" + kImage.hex + ".att");
  };
  v1beta1::CosignAuthority keyed_with_attestation = key_authority("team", "signing");
  // From here on the authority asks for an attestation too. The cases that use it also publish a
  // good plain signature, so a refusal has to come from the attestation.
  keyed_with_attestation.attestations.push_back({.name = "sbom", .predicate_type = "https://spdx.dev/Document"});
  v1beta1::CosignAuthority with_attestation = keyless;
  with_attestation.attestations.push_back({.name = "provenance", .predicate_type = "https://slsa.dev/provenance/v1"});

  const Case cases[] = {
      {"keyed signature tag",
       [&](MemorySource& s) { sig_tag(s, kImage, key.get(), false); },
       {key_authority("team", "signing")},
       ""},
      {"keyless signature tag",
       [&](MemorySource& s) { sig_tag(s, kImage, f.leaf_key.get(), true); },
       {keyless},
       ""},
      {"keyless bundle through the referrers API",
       [&](MemorySource& s) {
         // attach_bundle fills the index of the API as well as the tag; the switch makes the
         // source answer through the API. The next case leaves it off and so tests the tag.
         s.referrers_api = true;
         attach_bundle(s, message_bundle(f, leaf.get(), f.leaf_key.get(), kImage, kNow));
       },
       {keyless},
       ""},
      {"keyless bundle through the referrers tag",
       [&](MemorySource& s) {
         attach_bundle(s, message_bundle(f, leaf.get(), f.leaf_key.get(), kImage, kNow));
       },
       {keyless},
       ""},
      {"bundle over another digest",
       [&](MemorySource& s) {
         // Certificate, signature and log entry all agree with each other here. They are about
         // another image, and the comparison of digests is what refuses them.
         attach_bundle(s, message_bundle(f, leaf.get(), f.leaf_key.get(), kOtherImage, kNow));
       },
       {keyless},
       "registry.example/p@" + kImage.to_string() +
           " fails 1 of 1 authorities: authority \"release\": "
           "no signature verifies (referrer sha256:REF: the signature is over another digest "
           "(sha256:" +
           kOtherImage.hex + "))"},
      {"keyed attestation in the attestation tag",
       [&](MemorySource& s) {
         sig_tag(s, kImage, key.get(), false);
         att_tag(s, key.get(), "https://spdx.dev/Document");
       },
       {keyed_with_attestation},
       ""},
      {"attestation in the attestation tag signed by another key",
       [&](MemorySource& s) {
         sig_tag(s, kImage, key.get(), false);
         // A key made for this one call, which no authority knows. The plain signature beside it
         // is good.
         att_tag(s, make_key("P-256").get(), "https://spdx.dev/Document");
       },
       {keyed_with_attestation},
       "registry.example/p@" + kImage.to_string() +
           " fails 1 of 1 authorities: authority \"team\": no attestation \"sbom\" of predicate "
           "type "
           "\"https://spdx.dev/Document\" verifies (sha256-" +
           kImage.hex + ".att layer 0: the signature does not verify with the authority's key)"},
      {"no signatures",
       [](MemorySource&) {},
       {keyless},
       "no signatures found for registry.example/p@" + kImage.to_string()},
      {"every authority must pass",
       [&](MemorySource& s) { sig_tag(s, kImage, key.get(), false); },
       {key_authority("team", "signing"), keyless},
       "registry.example/p@" + kImage.to_string() +
           " fails 1 of 2 authorities: authority \"release\": no signature verifies (sha256-" +
           kImage.hex + ".sig layer 0: the signature carries no certificate)"},
      {"signed by the second of two keys of the secret",
       [&](MemorySource& s) { sig_tag(s, kImage, key.get(), false); },
       {key_authority("team", "pair")},
       ""},
      {"signed by neither of two keys of the secret",
       [&](MemorySource& s) { sig_tag(s, kImage, make_key("P-256").get(), false); },
       {key_authority("team", "pair")},
       "registry.example/p@" + kImage.to_string() +
           " fails 1 of 1 authorities: authority \"team\": no signature verifies (sha256-" +
           kImage.hex +
           ".sig layer 0: the signature verifies with none of the authority's 2 keys)"},
      {"a signed payload of another type",
       [&](MemorySource& s) {
         std::string payload = simple_signing(kImage);
         // The shortened type is signed along with the rest of the payload, so the signature
         // verifies and the type is refused.
         payload.replace(payload.find("cosign container image signature"), 32, "something else");
         sig_tag(s, kImage, key.get(), false, payload);
       },
       {key_authority("team", "signing")},
       "registry.example/p@" + kImage.to_string() +
           " fails 1 of 1 authorities: authority \"team\": no signature verifies (sha256-" +
           kImage.hex +
           ".sig layer 0: the signed payload is of type \"something else\", not "
           "\"cosign container image signature\")"},
      {"key secret missing",
       [&](MemorySource& s) { sig_tag(s, kImage, key.get(), false); },
       {key_authority("team", "elsewhere")},
       "registry.example/p@" + kImage.to_string() +
           " fails 1 of 1 authorities: authority \"team\": cannot read the public key from key "
           "\"cosign.pub\" of secret \"elsewhere\": secrets \"elsewhere\" not found"},
      {"attestation of the named predicate type",
       [&](MemorySource& s) {
         attach_bundle(s, message_bundle(f, leaf.get(), f.leaf_key.get(), kImage, kNow));
         // The second call has to keep the first bundle in the index; if it replaced it, the image
         // would be left with no plain signature.
         attach_bundle(s, attestation_bundle(f, leaf.get(), f.leaf_key.get(), kImage,
                                             "https://slsa.dev/provenance/v1"));
       },
       {with_attestation},
       ""},
      {"attestation of another predicate type",
       [&](MemorySource& s) {
         attach_bundle(s, message_bundle(f, leaf.get(), f.leaf_key.get(), kImage, kNow));
         attach_bundle(s, attestation_bundle(f, leaf.get(), f.leaf_key.get(), kImage,
                                             "https://spdx.dev/Document"));
       },
       {with_attestation},
       "registry.example/p@" + kImage.to_string() +
           " fails 1 of 1 authorities: authority \"release\": no attestation \"provenance\" of "
           "predicate "
           "type \"https://slsa.dev/provenance/v1\" verifies (referrer sha256:REF: the predicate "
           "type is "
           "\"https://spdx.dev/Document\", not \"https://slsa.dev/provenance/v1\")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [src, r] = validate_in(c.fill, c.authorities, signers);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error().text();
      continue;
    }
    ASSERT_FALSE(r);
    // Keyless failures name a referrer's digest that changes with each run, hence the masking.
    // Texts without a referrer pass through unchanged.
    EXPECT_EQ(mask_referrers(r.error().text()), c.error);
  }
}

// A signature tag of `count` layers, all the one simple-signing payload of
// kImage signed by `k`, in a blob of `size` bytes at least (padded with
// blanks after the JSON, which the signature covers).
void many_layer_sig_tag(MemorySource& src, EVP_PKEY* k, std::size_t count, std::size_t size = 0) {
  std::string payload = simple_signing(kImage);
  // Trailing blanks after the JSON leave it valid, so the payload grows to the wanted size and
  // still parses. The padding comes before signing, as the signature covers each byte.
  if (payload.size() < size) payload.append(size - payload.size(), ' ');
  const std::string d = src.put_blob(payload);
  // Signed once and repeated: all layers point at the same blob, so even 25,000 of them take
  // little to build, while the validator still reads the blob once for each layer.
  const std::string layer =
      layer_json("application/vnd.dev.cosign.simplesigning.v1+json", d, payload.size(),
                 {{"dev.cosignproject.cosign/signature", io::base64_encode(sign(k, payload))}});
  src.put_manifest(manifest_json(std::vector<std::string>(count, layer)),
                   "sha256-" + kImage.hex + ".sig");
}

// Referrers of kImage through the referrers API: `sboms` of another artifact
// type listed first, then `bundles` (each its own manifest).
void attach_referrers(MemorySource& src, std::size_t sboms,
                      const std::vector<std::string>& bundles) {
  // Fills the API's index alone and writes no referrers tag. The index is set in one go and
  // replaces an earlier one, unlike in attach_bundle.
  src.referrers_api = true;
  std::string entries;
  auto add = [&](const std::string& artifact_type, const std::string& layer_type,
                 const std::string& bytes) {
    const std::string d = src.put_blob(bytes);
    const std::string m = src.put_manifest(
        manifest_json({layer_json(layer_type, d, bytes.size())}, kImage.to_string()));
    entries +=
        (entries.empty() ? "" : ",") +
        std::string("{\"mediaType\":\"application/vnd.oci.image.manifest.v1+json\",\"digest\":\"") +
        m + "\",\"size\":10,\"artifactType\":\"" + artifact_type + "\"}";
  };
  // The running number makes each document differ, so the manifests get digests of their own and
  // do not fall together into one.
  for (std::size_t i = 0; i < sboms; ++i)
    add("application/spdx+json", "application/spdx+json", "{\"sbom\":" + std::to_string(i) + "}");
  const std::string bundle_type = "application/vnd.dev.sigstore.bundle.v0.3+json";
  for (const std::string& b : bundles) add(bundle_type, bundle_type, b);
  src.referrer_index[kImage.to_string()] =
      "{\"schemaVersion\":2,\"mediaType\":\"application/vnd.oci.image.index.v1+json\","
      "\"manifests\":[" +
      entries + "]}";
}

// A registry may list more than any verification should read: the look-up
// reads items one at a time, stops once every authority passes, and stops at
// its bounds (layers per tag, bundles, bytes per item and in all, time),
// saying which bound cut it.
TEST(SignatureValidator, TheLookUpIsBoundedAndSaysWhereItWasCut) {
  ValidatorSigners signers;
  auto& [f, leaf, trust, keyless, key, keys] = signers;
  auto stranger = make_key("P-256");
  const std::string ref = "registry.example/p@" + kImage.to_string();
  const std::string sig_tag = "sha256-" + kImage.hex + ".sig";
  const std::string fails = ref + " fails 1 of 1 authorities: ";

  struct Case {
    const char* name;
    std::function<void(MemorySource&)> fill;
    std::vector<v1beta1::CosignAuthority> authorities;
    std::string error;  // empty: passes
    std::size_t blob_reads;
  };
  // Just the first three reasons are spelled out in the message, however many signatures were
  // tried, which keeps its length bounded.
  const std::string bad_key =
      sig_tag + " layer 0: the signature does not verify with the authority's key; " + sig_tag +
      " layer 1: the signature does not verify with the authority's key; " + sig_tag +
      " layer 2: the signature does not verify with the authority's key";
  // The expected reads follow from the bounds. Seven payloads of 4194304 bytes make 29360128; an
  // eighth would bring payloads alone to the bound of 33554432, and it is not read. A layer of
  // 4194305 bytes is refused by its declared size, with no read. The 64 documents of another
  // artifact type cost no blob read and do not use up the bound of 64 bundles, so the good bundle
  // behind them is found with one read.
  const Case cases[] = {
      {"a signature tag of 25,000 layers",
       [&](MemorySource& s) { many_layer_sig_tag(s, stranger.get(), 25000); },
       {key_authority("team", "signing")},
       fails + "authority \"team\": no signature verifies (64 signatures tried, the first 3: " +
           bad_key + "); " + sig_tag + " lists 25000 layers, of which the first 64 were read",
       64},
      {"250 layers of 4 MiB",
       [&](MemorySource& s) { many_layer_sig_tag(s, stranger.get(), 250, 4 << 20); },
       {key_authority("team", "signing")},
       fails + "authority \"team\": no signature verifies (7 signatures tried, the first 3: " +
           bad_key + "); the look-up stopped at its bound of 33554432 bytes read per verification",
       7},
      {"a good signature first of 10,000 layers",
       [&](MemorySource& s) { many_layer_sig_tag(s, key.get(), 10000); },
       {key_authority("team", "signing")},
       "",
       1},
      {"one layer over the bound of an item",
       [&](MemorySource& s) { many_layer_sig_tag(s, key.get(), 1, (4 << 20) + 1); },
       {key_authority("team", "signing")},
       "no signatures found for " + ref + "; " + sig_tag +
           " layer 0: 4194305 bytes, over the bound of "
           "4194304 bytes per item",
       0},
      {"64 other referrers before a good bundle",
       [&](MemorySource& s) {
         attach_referrers(s, 64, {message_bundle(f, leaf.get(), f.leaf_key.get(), kImage, kNow)});
       },
       {keyless},
       "",
       1},
      {"65 bundles over another digest",
       [&](MemorySource& s) {
         std::vector<std::string> bundles;
         // One bundle more than the bound. Integrated times run from kNow to kNow + 64, well
         // inside the certificate's 600 seconds, so the digest remains the reason for refusal.
         for (int i = 0; i < 65; ++i)
           bundles.push_back(
               message_bundle(f, leaf.get(), f.leaf_key.get(), kOtherImage, kNow + i));
         attach_referrers(s, 3, bundles);
       },
       {keyless},
       fails +
           "authority \"release\": no signature verifies (64 signatures tried, the first 3: "
           "referrer sha256:REF: the signature is over another digest (sha256:" +
           kOtherImage.hex +
           "); referrer sha256:REF: the signature is over another digest (sha256:" +
           kOtherImage.hex +
           "); referrer sha256:REF: the signature is over another digest (sha256:" +
           kOtherImage.hex + ")); the referrers of " + ref +
           " list 65 signature bundles, of which the first 64 were read",
       64},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [src, r] = validate_in(c.fill, c.authorities, signers);
    // Checked before the verdict, so it holds for passing cases too: a good first signature among
    // 10,000 has to end the look-up after one read.
    EXPECT_EQ(src->blob_reads, c.blob_reads);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error().text();
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), Code::kPermissionDenied);
    EXPECT_EQ(mask_referrers(r.error().text()), c.error);
  }
}

// A registry that never answers holds a verification no longer than its bound.
TEST(SignatureValidator, ALookUpEndsAtItsBoundOfTime) {
  // Both look-ups wait until the Ctx they are handed has expired. The validator therefore has to
  // pass down one with a deadline of its own; with the caller's plain Ctx{} nothing else here
  // would end the wait.
  class Silent final : public SignatureSource {
   public:
    Result<std::optional<Manifest>> manifest(const Ctx& ctx,
                                             const oci::Reference& ref) const override {
      while (!ctx.expired()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      return fail(Code::kDeadlineExceeded, "GET " + ref.to_string() + ": deadline exceeded");
    }
    Result<std::optional<std::string>> referrers(const Ctx& ctx,
                                                 const oci::Reference& ref) const override {
      while (!ctx.expired()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      return fail(Code::kDeadlineExceeded,
                  "GET " + ref.to_string() + " referrers: deadline exceeded");
    }
    Result<std::string> blob(const Ctx&, const oci::Reference&, const oci::Digest&, std::int64_t,
                             std::size_t) const override {
      // No manifest is ever delivered, so a blob read would be an error in the look-up; this
      // answer would then show up in place of the expected text.
      return fail(Code::kInternal, "no blob was asked for");
    }
  };
  auto key = make_key("P-256");
  auto keys = std::make_shared<KeysFromMap>();
  keys->keys["signing/cosign.pub"] = public_pem(key.get());
  auto v = new_cosign_validator({.source = std::make_shared<Silent>(),
                                 .keys = keys,
                                 .bounds = {.timeout = std::chrono::milliseconds(50)}});
  auto r = v->validate(Ctx{}, kRef, settings({key_authority("team", "signing")}), {});
  ASSERT_FALSE(r);
  // Running out of time has its own code, not kPermissionDenied: it says that the signatures could
  // not be read, not that they were judged and refused.
  EXPECT_EQ(r.error().code(), Code::kDeadlineExceeded);
  EXPECT_EQ(r.error().text(), "cannot read the signatures of " + kRef.to_string() +
                                  " within the bound of 50ms per verification: GET " +
                                  kRef.to_string() + " referrers: deadline exceeded");
}

TEST(SignatureValidator, KeyAuthoritiesNeedACluster) {
  auto src = std::make_shared<MemorySource>();
  auto key = make_key("P-256");
  const std::string payload = simple_signing(kImage);
  const std::string d = src->put_blob(payload);
  src->put_manifest(manifest_json({layer_json("application/vnd.dev.cosign.simplesigning.v1+json", d,
                                              payload.size(),
                                              {{"dev.cosignproject.cosign/signature",
                                                io::base64_encode(sign(key.get(), payload))}})}),
                    "sha256-" + kImage.hex + ".sig");
  // No key source is given, as when running without a cluster. The signature on the tag is good,
  // so the missing source is what stops the check.
  auto v = new_cosign_validator({.source = src});
  auto r = v->validate(Ctx{}, kRef, settings({key_authority("team", "signing")}), {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "registry.example/p@" + kImage.to_string() +
                                  " fails 1 of 1 authorities: authority \"team\": cannot read the public "
                                  "key from key \"cosign.pub\" of secret \"signing\": no cluster is "
                                  "configured");
  // The code tells a missing setup apart from a refused signature, which gives kPermissionDenied.
  EXPECT_EQ(r.error().code(), Code::kFailedPrecondition);
}

TEST(SignatureTrustedRoot, AFileReplacesTheCompiledInRootWhenAKeylessCheckNeedsIt) {
  KeylessFixture f;
  auto src = std::make_shared<MemorySource>();
  // The certificate is a temporary that lives until the end of this whole statement, so the
  // pointer taken from it stays valid while the bundle is built.
  attach_bundle(*src, message_bundle(f, make_cert(f.spec, f.leaf_key.get(), f.pki.root.get(),
                                                  f.pki.root_key.get()).get(),
                                     f.leaf_key.get(), kImage, kNow));
  v1beta1::CosignAuthority keyless;
  keyless.name = "release";
  keyless.keyless = identities({{.issuer = kIssuer, .subject = kSubject}});
  test::TempDir dir("velmora-trustroot");
  ASSERT_FALSE(dir.path.empty());
  const std::string prefix = "registry.example/p@" + kImage.to_string() +
                             " fails 1 of 1 authorities: authority \"release\": ";
  // The compiled-in root knows neither this test's authority nor its log.
  auto compiled_in = new_cosign_validator({.source = src})->validate(Ctx{}, kRef, settings({keyless}), {});
  ASSERT_FALSE(compiled_in);
  // The text between the fixed start and end holds digests and a log id that change with each run,
  // so just the two ends are compared.
  EXPECT_TRUE(compiled_in.error().text().starts_with(prefix + "no signature verifies (referrer sha256:"))
      << compiled_in.error().text();
  EXPECT_TRUE(compiled_in.error().text().ends_with(" is not in the trusted root)")) << compiled_in.error().text();

  auto missing = new_cosign_validator({.source = src, .trusted_root_file = dir.path + "/missing.json"})
                     ->validate(Ctx{}, kRef, settings({keyless}), {});
  ASSERT_FALSE(missing);
  // The validator was created without complaint; the unreadable file shows up at validate, as the
  // failure of the keyless authority that needed it.
  EXPECT_TRUE(missing.error().text().starts_with(prefix + "cannot read the trusted root " + dir.path +
                                                 "/missing.json: "))
      << missing.error().text();

  // The test's own authority and logs, in the file's JSON form.
  auto key_entry = [](EVP_PKEY* k) {
    // One log in the trusted root's JSON form. The id must be the SHA-256 of the same key, in
    // base64, for log entries to find it. The validity starts before kNow and has no end, so it
    // covers the entry.
    return "{\"publicKey\":{\"rawBytes\":\"" + io::base64_encode(public_der(k)) +
           "\",\"keyDetails\":\"PKIX_ECDSA_P256_SHA_256\",\"validFor\":{\"start\":\"2020-01-01T00:00:00Z\"}},"
           "\"logId\":{\"keyId\":\"" + io::base64_encode(sha256_raw(public_der(k))) + "\"}}";
  };
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before the validator below opens it.
  std::ofstream(dir.path + "/root.json")
      << "{\"mediaType\":\"application/vnd.dev.sigstore.trustedroot+json;version=0.1\",\"tlogs\":[" +
             key_entry(f.pki.log_key.get()) + "],\"ctlogs\":[" + key_entry(f.pki.ct_key.get()) +
             "],\"certificateAuthorities\":[{\"certChain\":{\"certificates\":[{\"rawBytes\":\"" +
             io::base64_encode(cert_der(f.pki.root.get())) + "\"}]},\"validFor\":{\"start\":\"2020-01-01T00:00:00Z\"}}]}";
  auto from_file = new_cosign_validator({.source = src, .trusted_root_file = dir.path + "/root.json"})
                       ->validate(Ctx{}, kRef, settings({keyless}), {});
  // The bundle is the one that the compiled-in root refused above; the file is the sole difference
  // between the two runs.
  EXPECT_TRUE(from_file) << from_file.error().text();

  // Well-formed JSON of the wrong shape, so the failure comes from reading the trusted root's
  // fields, and the message names the field at fault.
  std::ofstream(dir.path + "/bad.json") << "{\"tlogs\": 3}";
  auto bad = new_cosign_validator({.source = src, .trusted_root_file = dir.path + "/bad.json"})
                 ->validate(Ctx{}, kRef, settings({keyless}), {});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), prefix + "cannot read the trusted root " + dir.path +
                                    "/bad.json: trusted root: tlogs is not a list");
}

TEST(SignatureTrustedRoot, CompiledInRootParses) {
  auto root = parse_trusted_root(default_trusted_root_json());
  ASSERT_TRUE(root) << root.error().text();
  // These counts describe the compiled-in document itself, so replacing that document may mean
  // changing them.
  EXPECT_EQ(root->tlogs.size(), 2u);
  EXPECT_EQ(root->authorities.size(), 2u);
  EXPECT_EQ(root->ctlogs.size(), 2u);
  // The first log's id is the SHA-256 of its key.
  EXPECT_EQ(root->tlogs[0].log_id, sha256_raw(public_key_der(root->tlogs[0].key)));
  EXPECT_EQ(*parse_rfc3339("2021-01-12T11:53:27Z"), 1610452407);
  // The fraction of a second is dropped, and an offset of +01:00 means that the local time is an
  // hour ahead of UTC, so 3600 seconds come off: 1610452407 becomes 1610448807.
  EXPECT_EQ(*parse_rfc3339("2021-01-12T11:53:27.500+01:00"), 1610452407 - 3600);
  EXPECT_FALSE(parse_rfc3339("yesterday"));
}

}  // namespace
}  // namespace velmora::vpkg::signature
