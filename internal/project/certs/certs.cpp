/*
 * Keeps a self-signed CA and a server certificate signed by it in two Kubernetes Secrets, creating
 * either one when its Secret lacks the data. The generator's run loads or makes the CA first,
 * because the signer it yields is needed to issue the server pair. Both paths go through a
 * template, which becomes a signed X.509 certificate with a fresh RSA key, then PEM text, then
 * base64 in the Secret's data. Data already in place is reused, so repeated runs leave finished
 * Secrets alone. OpenSSL failures become Error values carrying the library's own message.
 */
#include "internal/project/certs/certs.h"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>

#include "platform/kube/unstructured.h"
#include "platform/kubeclient/base64.h"
#include "platform/kubeclient/status.h"

namespace velmora::project::certs {

// X509_free drops one reference and accepts null, so an empty pointer needs no special case;
// EVP_PKEY_free below behaves the same way.
void X509Free::operator()(X509* x) const { X509_free(x); }
void PKeyFree::operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }

namespace {

// The empty group is the Kubernetes core API group, where Secret lives.
const kube::GroupVersionKind kSecret{"", "v1", "Secret"};

// The error OpenSSL queued last, as a cause; the queue is emptied.
Error openssl_error(std::string_view what) {
  // ERR_get_error takes the oldest entry in this thread's queue. The rest are dropped so that a
  // later failure does not report a stale cause.
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  // Some failures queue nothing, and then the caller's text stands alone.
  if (code == 0) return Error(Code::kInternal, std::string(what));
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return Error(Code::kInternal, std::string(what) + ": " + buf);
}

// Wraps DER bytes as PEM with 64 base64 characters to a line. A text of 100 characters gives a
// line of 64 and one of 36, because append stops at the end of the string. Empty input gives the
// two marker lines with nothing between them.
std::string pem_encode(std::string_view type, std::string_view der) {
  std::string b64 = kubeclient::base64_encode(der);
  std::string out = "-----BEGIN " + std::string(type) + "-----\n";
  for (std::size_t i = 0; i < b64.size(); i += 64) {
    out.append(b64, i, 64);
    out += '\n';
  }
  out += "-----END " + std::string(type) + "-----\n";
  return out;
}

// The bytes of the first PEM block, whatever its type; nullopt when there is none.
std::optional<std::string> pem_decode_first(std::string_view text) {
  // The offset 11 used below is the length of "-----BEGIN ", so the type runs from there to the
  // next five dashes.
  auto begin = text.find("-----BEGIN ");
  if (begin == std::string_view::npos) return std::nullopt;
  auto type_end = text.find("-----", begin + 11);
  if (type_end == std::string_view::npos) return std::nullopt;
  auto line_end = text.find('\n', type_end);
  if (line_end == std::string_view::npos) return std::nullopt;
  std::string_view type = text.substr(begin + 11, type_end - begin - 11);
  // The closing marker must name the same type as the opening one; a block closed under another
  // type counts as no block.
  auto end = text.find("-----END " + std::string(type) + "-----", line_end);
  if (end == std::string_view::npos) return std::nullopt;
  std::string_view body = text.substr(line_end + 1, end - line_end - 1);
  // Header lines ("Proc-Type: ...") come before a blank line.
  if (body.find(':') != std::string_view::npos) {
    auto blank = body.find("\n\n");
    if (blank == std::string_view::npos) return std::nullopt;
    body = body.substr(blank + 2);
  }
  auto bytes = kubeclient::base64_decode(body);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

// Tells whether the text fits ASN.1 PrintableString, whose alphabet is the letters, digits and
// punctuation tested here. Characters such as '@', '*' or any non-ASCII byte fail the test.
bool printable(std::string_view s) {
  for (char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              std::string_view(" '()+,-./:=?").find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

// Appends one attribute to the name, or nothing when the value is empty, so unset fields leave no
// blank entry. Text outside the PrintableString alphabet is stored as UTF-8 instead. The arguments
// -1 and 0 put the entry at the end as a new component of its own.
Result<void> add_name_part(X509_NAME* name, int nid, const std::string& value) {
  if (value.empty()) return {};
  int type = printable(value) ? V_ASN1_PRINTABLESTRING : V_ASN1_UTF8STRING;
  if (X509_NAME_add_entry_by_NID(name, nid, type,
                                 reinterpret_cast<const unsigned char*>(value.data()),
                                 static_cast<int>(value.size()), -1, 0) != 1) {
    return std::unexpected(openssl_error("setting the subject name"));
  }
  return {};
}

Result<void> set_name(X509_NAME* name, const Name& n) {
  // The order of this list is the order of the components in the encoded name. Names are compared
  // component by component, so reordering it changes the subject of new certificates. The pairs
  // hold pointers into n, so the strings are not copied.
  for (auto [nid, value] : {std::pair{NID_countryName, &n.country},
                            {NID_stateOrProvinceName, &n.province},
                            {NID_localityName, &n.locality},
                            {NID_organizationName, &n.organization},
                            {NID_commonName, &n.common_name}}) {
    if (auto r = add_name_part(name, nid, *value); !r) return r;
  }
  return {};
}

// Builds an extension from OpenSSL's configuration syntax, such as "critical,CA:TRUE", and adds it
// to the certificate. X509_add_ext stores a copy, which is why the local extension is freed
// whether or not the call succeeded.
Result<void> add_extension(X509* cert, X509V3_CTX* ctx, int nid, const std::string& value) {
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, ctx, nid, value.c_str());
  if (ext == nullptr) return std::unexpected(openssl_error("making extension " + value));
  int ok = X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
  if (ok != 1) return std::unexpected(openssl_error("adding extension " + value));
  return {};
}

// Adds the names as a subject alternative name extension, which is where TLS clients look for host
// names. It is built from objects rather than configuration text, so a comma or colon in a name is
// not read as syntax. With no names the extension is left out.
Result<void> add_dns_names(X509* cert, const std::vector<std::string>& names) {
  if (names.empty()) return {};
  GENERAL_NAMES* gens = sk_GENERAL_NAME_new_null();
  for (const auto& n : names) {
    ASN1_IA5STRING* ia5 = ASN1_IA5STRING_new();
    ASN1_STRING_set(ia5, n.data(), static_cast<int>(n.size()));
    GENERAL_NAME* g = GENERAL_NAME_new();
    // From here g owns ia5, and after the push the stack owns g, so the single GENERAL_NAMES_free
    // below releases everything.
    GENERAL_NAME_set0_value(g, GEN_DNS, ia5);
    sk_GENERAL_NAME_push(gens, g);
  }
  int ok = X509_add1_ext_i2d(cert, NID_subject_alt_name, gens, 0, X509V3_ADD_DEFAULT);
  GENERAL_NAMES_free(gens);
  if (ok != 1) return std::unexpected(openssl_error("adding the DNS names"));
  return {};
}

// Turns the usage bits into configuration text for add_extension. For kCertSign | kCRLSign the
// result is "critical,keyCertSign,cRLSign". With no bits set it would be a bare "critical", so the
// caller skips the extension in that case.
std::string key_usage_text(unsigned bits) {
  std::string out = "critical";
  for (auto [bit, name] : {std::pair{kDigitalSignature, "digitalSignature"},
                           {kKeyEncipherment, "keyEncipherment"},
                           {kDataEncipherment, "dataEncipherment"},
                           {kCertSign, "keyCertSign"},
                           {kCRLSign, "cRLSign"}}) {
    if (bits & bit) out += std::string(",") + name;
  }
  return out;
}

// Builds and signs a certificate for key. A null parent makes it self-issued, and signing_key must
// then be key itself; otherwise signing_key must be the private key belonging to parent. The steps
// depend on each other: the subject is set before the issuer that may copy it, the public key
// before the identifier hashed from it, and the signature comes last.
Result<X509Ptr> create_certificate(const Template& t, EVP_PKEY* key, X509* parent,
                                   EVP_PKEY* signing_key) {
  X509Ptr cert(X509_new());
  // Extensions are allowed only in version 3 certificates.
  if (!cert || X509_set_version(cert.get(), X509_VERSION_3) != 1 ||
      ASN1_INTEGER_set_int64(X509_get_serialNumber(cert.get()), t.serial) != 1) {
    return std::unexpected(openssl_error("making the certificate"));
  }
  if (auto r = set_name(X509_get_subject_name(cert.get()), t.subject); !r) {
    return std::unexpected(std::move(r).error());
  }
  if (X509_set_issuer_name(cert.get(), parent ? X509_get_subject_name(parent)
                                              : X509_get_subject_name(cert.get())) != 1 ||
      !ASN1_TIME_set(X509_getm_notBefore(cert.get()),
                     std::chrono::system_clock::to_time_t(t.not_before)) ||
      !ASN1_TIME_set(X509_getm_notAfter(cert.get()),
                     std::chrono::system_clock::to_time_t(t.not_after)) ||
      X509_set_pubkey(cert.get(), key) != 1) {
    return std::unexpected(openssl_error("filling the certificate"));
  }
  // The context starts uninitialised on the stack, so both calls are needed: one clears the
  // configuration database, the other tells the extension code which certificates act as issuer
  // and subject.
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, parent ? parent : cert.get(), cert.get(), nullptr, nullptr, 0);
  if (t.key_usage != 0) {
    if (auto r = add_extension(cert.get(), &ctx, NID_key_usage, key_usage_text(t.key_usage)); !r) {
      return std::unexpected(std::move(r).error());
    }
  }
  if (t.server_auth) {
    if (auto r = add_extension(cert.get(), &ctx, NID_ext_key_usage, "serverAuth"); !r) {
      return std::unexpected(std::move(r).error());
    }
  }
  if (t.basic_constraints_valid) {
    if (auto r = add_extension(cert.get(), &ctx, NID_basic_constraints,
                               t.is_ca ? "critical,CA:TRUE" : "critical,CA:FALSE");
        !r) {
      return std::unexpected(std::move(r).error());
    }
  }
  // "hash" derives the identifier from the subject's public key, which therefore has to be set
  // already.
  if (auto r = add_extension(cert.get(), &ctx, NID_subject_key_identifier, "hash"); !r) {
    return std::unexpected(std::move(r).error());
  }
  // The authority identifier is copied from the parent's subject key identifier, and
  // "keyid:always" makes this fail if the parent has none. Certificates built here carry one. A
  // self-issued certificate goes without this extension.
  if (parent != nullptr) {
    if (auto r = add_extension(cert.get(), &ctx, NID_authority_key_identifier, "keyid:always");
        !r) {
      return std::unexpected(std::move(r).error());
    }
  }
  if (auto r = add_dns_names(cert.get(), t.dns_names); !r)
    return std::unexpected(std::move(r).error());
  // The signature covers everything set above, so nothing may be changed after this. X509_sign
  // returns the signature's length on success, hence the test for zero or less.
  if (X509_sign(cert.get(), signing_key, EVP_sha256()) <= 0) {
    return std::unexpected(openssl_error("signing the certificate"));
  }
  return cert;
}

Name cli_subject() {
  return {.country = "Earth",
          .province = "Earth",
          .locality = "Earth",
          .organization = "Velmora",
          .common_name = "Velmora CLI"};
}

// The same wall-clock moment `years` calendar years later; 29 February moves
// on to 1 March in a year that has none.
std::chrono::system_clock::time_point add_years(std::chrono::system_clock::time_point t,
                                                int years) {
  // time_t holds whole seconds here, so the remainder is set aside and added back at the end.
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  auto frac = t - std::chrono::system_clock::from_time_t(secs);
  std::tm tm{};
  // gmtime_r and timegm both work in UTC, so the local time zone and daylight saving do not shift
  // the result. timegm also normalises impossible dates: 29 February 2024 plus 10 years becomes 1
  // March 2034.
  gmtime_r(&secs, &tm);
  tm.tm_year += years;
  return std::chrono::system_clock::from_time_t(timegm(&tm)) + frac;
}

// Whether the Secret data key holds data (its base64 text is not empty).
bool holds(const json::Value* data, std::string_view key) {
  // Null stands for a Secret that does not exist or has no data, so callers can pass the lookup
  // result straight in.
  if (data == nullptr || !data->is_object()) return false;
  const json::Value* v = data->find(key);
  return v != nullptr && v->is_string() && !v->as_string().empty();
}

// Decodes the value under key. A missing key and undecodable base64 both give an empty string,
// which the PEM parser then rejects as having no block.
std::string data_text(const json::Value* data, std::string_view key) {
  if (!holds(data, key)) return "";
  auto bytes = kubeclient::base64_decode(data->find(key)->as_string());
  return bytes ? *bytes : "";
}

// The secret as read, or nullopt when it does not exist.
Result<std::optional<kube::Unstructured>> get_secret(const Ctx& ctx, kubeclient::Client& client,
                                                     const std::string& ns,
                                                     const std::string& name) {
  // Absence is a normal outcome that leads to creation, so it is kept apart from real failures
  // such as a refused request.
  auto got = client.get(ctx, kSecret, {ns, name});
  if (got) return std::optional<kube::Unstructured>(std::move(*got));
  if (kubeclient::is_not_found(got.error())) return std::optional<kube::Unstructured>();
  return wrap(std::move(got).error(), "cannot get TLS secret: " + name);
}

// Writes the Secret with data as its whole data field. Keys missing from data are dropped, so a
// caller that wants to keep old entries must merge them in first. Other fields of an existing
// Secret go back as they were read.
Result<void> create_or_update(const Ctx& ctx, kubeclient::Client& client,
                              std::optional<kube::Unstructured> existing, const std::string& ns,
                              const std::string& name, json::Object data) {
  kube::Unstructured secret = existing ? std::move(*existing) : kube::Unstructured();
  secret.set_api_version("v1");
  secret.set_kind("Secret");
  secret.set_name(name);
  secret.set_namespace(ns);
  secret.value().as_object().set("data", std::move(data));
  // Moving out of *existing leaves the optional engaged, so it still tells an update from a
  // create.
  auto written = existing ? client.update(ctx, secret) : client.create(ctx, secret);
  if (!written) return wrap(std::move(written).error(), "cannot create or update secret: " + name);
  return {};
}

}  // namespace

// Describes a ten-year CA certificate that may sign certificates and revocation lists. It has no
// server_auth, so no extended key usage is written.
Template ca_template(std::chrono::system_clock::time_point now) {
  return {.serial = 2022,
          .subject = cli_subject(),
          .not_before = now,
          .not_after = add_years(now, 10),
          .dns_names = {"velmora-ca"},
          .basic_constraints_valid = true,
          .is_ca = true,
          .key_usage = kCertSign | kCRLSign};
}

// Describes a ten-year end-entity certificate for TLS servers. It is marked as not a CA, so it
// cannot issue further certificates.
Template server_template(std::chrono::system_clock::time_point now,
                         std::vector<std::string> dns_names) {
  return {.serial = 2022,
          .subject = cli_subject(),
          .not_before = now,
          .not_after = add_years(now, 10),
          .dns_names = std::move(dns_names),
          .basic_constraints_valid = true,
          .is_ca = false,
          .key_usage = kDigitalSignature | kKeyEncipherment | kDataEncipherment,
          .server_auth = true};
}

// Makes a new 2048-bit RSA key and a certificate for it, and returns both as PEM. With a null
// signer the certificate is signed by its own new key, which is how the CA is made; otherwise the
// signer's key and certificate are used.
Result<KeyAndCertificate> CertGenerator::generate(const Template& tmpl,
                                                  const CertificateSigner* signer) {
  PKeyPtr key(EVP_RSA_gen(2048));
  if (!key) return wrap(openssl_error("RSA key generation"), "cannot generate private key");
  X509* parent = signer ? signer->certificate.get() : nullptr;
  EVP_PKEY* signing_key = signer ? signer->key.get() : key.get();
  auto cert = create_certificate(tmpl, key.get(), parent, signing_key);
  if (!cert) return wrap(std::move(cert).error(), "cannot create certificate with key");

  // A null pointer makes i2d allocate the buffer, which the caller then has to free.
  unsigned char* der = nullptr;
  int n = i2d_X509(cert->get(), &der);
  if (n <= 0) return wrap(openssl_error("DER encoding"), "cannot encode cert into PEM");
  std::string cert_der(reinterpret_cast<char*>(der), static_cast<std::size_t>(n));
  OPENSSL_free(der);
  // The first call left der pointing at the freed buffer. Without this reset the next i2d would
  // write the key there instead of allocating.
  der = nullptr;
  // An RSA key's traditional form is PKCS #1.
  n = i2d_PrivateKey(key.get(), &der);
  if (n <= 0) return wrap(openssl_error("DER encoding"), "cannot encode private key into PEM");
  std::string key_der(reinterpret_cast<char*>(der), static_cast<std::size_t>(n));
  // The buffer is wiped before it is freed because it holds the private key. The copy in key_der
  // is wiped further down, once the PEM text has been built from it.
  OPENSSL_clear_free(der, static_cast<std::size_t>(n));
  KeyAndCertificate out{pem_encode("RSA PRIVATE KEY", key_der),
                        pem_encode("CERTIFICATE", cert_der)};
  OPENSSL_cleanse(key_der.data(), key_der.size());
  return out;
}

// Turns a PEM key and certificate into a signer. The first PEM block of each text is used and its
// label is not compared with an expected type; the DER parser decides whether the content fits.
// The certificate's PEM is kept unchanged, as it is later published as ca.crt.
Result<CertificateSigner> parse_certificate_signer(std::string_view key_pem,
                                                   std::string_view certificate_pem) {
  auto key_der = pem_decode_first(key_pem);
  if (!key_der) return fail(Code::kInvalidArgument, "cannot decode key");
  // d2i advances the pointer it is given, so it works on a separate variable and leaves the start
  // of the buffer available for wiping.
  const auto* kp = reinterpret_cast<const unsigned char*>(key_der->data());
  PKeyPtr key(d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &kp, static_cast<long>(key_der->size())));
  OPENSSL_cleanse(key_der->data(), key_der->size());
  if (!key) {
    return wrap(openssl_error("not a PKCS #1 RSA private key"), "cannot parse CA key");
  }
  auto cert_der = pem_decode_first(certificate_pem);
  if (!cert_der) return fail(Code::kInvalidArgument, "cannot decode cert");
  const auto* cp = reinterpret_cast<const unsigned char*>(cert_der->data());
  X509Ptr cert(d2i_X509(nullptr, &cp, static_cast<long>(cert_der->size())));
  if (!cert) {
    return wrap(openssl_error("not an X.509 certificate"), "cannot parse CA certificate");
  }
  return CertificateSigner{std::move(cert), std::move(key), std::string(certificate_pem)};
}

TLSCertificateGenerator::TLSCertificateGenerator(std::string ns,
                                                 std::string ca_secret_name,
                                                 TLSCertificateGeneratorOptions options)
    : namespace_(std::move(ns)),
      ca_secret_name_(std::move(ca_secret_name)),
      options_(std::move(options)) {
  if (!options_.logger) options_.logger = log::new_nop_logger();
  // The fallback points at a member of this same object, so it is valid only while the object
  // stays where it was constructed.
  if (options_.certificate == nullptr) options_.certificate = &own_generator_;
}

// Without a server Secret name there is nothing to do, and the CA Secret is not touched either.
// Otherwise the CA is loaded or created even when the server Secret turns out to be filled.
Result<void> TLSCertificateGenerator::run(const Ctx& ctx, kubeclient::Client& client) {
  if (options_.server_secret_name.empty()) return {};
  auto signer = load_or_generate_ca(ctx, client);
  if (!signer) return wrap(std::move(signer).error(), "cannot load or generate certificate signer");
  if (auto r = ensure_server_certificate(ctx, client, *signer); !r) {
    return wrap(std::move(r).error(), "could not generate server certificate");
  }
  return {};
}

Result<CertificateSigner> TLSCertificateGenerator::load_or_generate_ca(const Ctx& ctx,
                                                                       kubeclient::Client& client) {
  auto secret = get_secret(ctx, client, namespace_, ca_secret_name_);
  if (!secret) return std::unexpected(std::move(secret).error());
  // data points into the object held by secret, so it must not be used once that object has been
  // moved away.
  const json::Value* data =
      *secret ? kube::nested_field((*secret)->value(), {"data"}) : nullptr;
  // Both halves must be present, because a key without its certificate cannot sign. If they are
  // present but do not parse, the error is returned and the stored CA is not replaced.
  if (holds(data, "tls.key") && holds(data, "tls.crt")) {
    options_.logger->info("TLS CA secret is complete.");
    return parse_certificate_signer(data_text(data, "tls.key"), data_text(data, "tls.crt"));
  }
  options_.logger->info("TLS CA secret is empty or not complete, generating a new CA...");
  auto made =
      options_.certificate->generate(ca_template(std::chrono::system_clock::now()), nullptr);
  if (!made) return wrap(std::move(made).error(), "cannot generate CA certificate");
  // These two entries replace the Secret's whole data, including a leftover half of an earlier
  // pair.
  json::Object fresh{{"tls.crt", kubeclient::base64_encode(made->certificate_pem)},
                     {"tls.key", kubeclient::base64_encode(made->key_pem)}};
  if (auto r = create_or_update(ctx, client, std::move(*secret), namespace_, ca_secret_name_,
                                std::move(fresh));
      !r) {
    return std::unexpected(std::move(r).error());
  }
  // The generator returns PEM text, so the new CA goes through the same parser as a stored one.
  // This happens after the write, so a signer is returned only for a CA that has been saved.
  return parse_certificate_signer(made->key_pem, made->certificate_pem);
}

Result<void> TLSCertificateGenerator::ensure_server_certificate(const Ctx& ctx,
                                                                kubeclient::Client& client,
                                                                const CertificateSigner& signer) {
  const std::string& name = options_.server_secret_name;
  auto secret = get_secret(ctx, client, namespace_, name);
  if (!secret) return std::unexpected(std::move(secret).error());
  const json::Value* data =
      *secret ? kube::nested_field((*secret)->value(), {"data"}) : nullptr;
  // One non-empty entry of the three is enough to leave the Secret as it is, unlike the CA check,
  // which needs both of its entries.
  if (holds(data, "tls.crt") || holds(data, "tls.key") || holds(data, "ca.crt")) {
    options_.logger->info("TLS secret contains server certificate.", {{"secret", name}});
    return {};
  }
  options_.logger->info("Server certificates are empty or not complete, generating a new pair...",
                        {{"secret", name}});
  // Checked only when a certificate has to be issued, so an empty list is no error for a Secret
  // that is already filled. The CA may have been created and stored by this point.
  if (options_.server_dns_names.empty()) {
    return fail(Code::kInvalidArgument,
                "server DNS names are empty, you must provide at least one DNS name");
  }
  auto made = options_.certificate->generate(
      server_template(std::chrono::system_clock::now(), options_.server_dns_names), &signer);
  if (!made) return wrap(std::move(made).error(), "cannot generate tls certificate");
  // Copies the existing entries so that unrelated keys survive the full replacement in
  // create_or_update. The copy has to be made before *secret is moved, because data points into
  // it.
  json::Object kept = data && data->is_object() ? data->as_object() : json::Object();
  kept.set("tls.crt", kubeclient::base64_encode(made->certificate_pem));
  kept.set("tls.key", kubeclient::base64_encode(made->key_pem));
  // The CA certificate is stored beside the pair so that clients can be given the root that
  // verifies it; the CA's private key stays in its own Secret.
  kept.set("ca.crt", kubeclient::base64_encode(signer.certificate_pem));
  return create_or_update(ctx, client, std::move(*secret), namespace_, name, std::move(kept));
}

}  // namespace velmora::project::certs
