/*
 * Builds a small certificate hierarchy in memory with OpenSSL and returns it as PEM text.
 * make_certs generates three P-256 keys, issues a self-signed CA certificate, then has that CA
 * sign one certificate for a server and one for a client. The CA has to be issued first, because
 * its name and key go into the other two. Unique pointers free the keys and certificates, so only
 * the strings outlive the call.
 */
#include "test/standin/apiserver/certs.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

namespace velmora::standin {
namespace {

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Cert = std::unique_ptr<X509, decltype(&X509_free)>;

std::string pem_of(X509* x) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, x);
  char* data = nullptr;
  // The BIO still owns this memory, so the text is copied out by length before BIO_free.
  long n = BIO_get_mem_data(b, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(b);
  return out;
}

std::string pem_of(EVP_PKEY* k) {
  BIO* b = BIO_new(BIO_s_mem());
  // With no cipher given, the key is written unencrypted and a reader needs no passphrase.
  PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(b);
  return out;
}

void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext) {
    // Position -1 appends. The certificate takes a copy, so the extension is freed here.
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  }
}

Cert issue(EVP_PKEY* key, const char* cn, const char* org, X509* issuer, EVP_PKEY* issuer_key,
           long serial, bool ca, const char* san, const char* usage) {
  Cert cert(X509_new(), &X509_free);
  // Versions count from zero: 2 means X.509 v3, which extensions require.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  if (org) {
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(org), -1, -1, 0);
  }
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                             -1, -1, 0);
  // Without an issuer the certificate names itself, so its subject must be filled in by now.
  X509* signer = issuer ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  add_ext(cert.get(), signer, NID_basic_constraints, ca ? "critical,CA:TRUE" : "critical,CA:FALSE");
  add_ext(cert.get(), signer, NID_key_usage,
          ca ? "critical,keyCertSign,cRLSign,digitalSignature" : "critical,digitalSignature");
  if (usage) add_ext(cert.get(), signer, NID_ext_key_usage, usage);
  if (san) add_ext(cert.get(), signer, NID_subject_alt_name, san);
  // The hash is taken from the certificate's public key, so X509_set_pubkey has to come earlier.
  add_ext(cert.get(), signer, NID_subject_key_identifier, "hash");
  // The signature covers everything set above; a later change would break it.
  X509_sign(cert.get(), issuer_key ? issuer_key : key, EVP_sha256());
  return cert;
}

}  // namespace

Result<Certs> make_certs() {
  Key ca_key(EVP_EC_gen("P-256"), &EVP_PKEY_free);
  Key server_key(EVP_EC_gen("P-256"), &EVP_PKEY_free);
  Key client_key(EVP_EC_gen("P-256"), &EVP_PKEY_free);
  if (!ca_key || !server_key || !client_key) return fail(Code::kInternal, "generating keys failed");
  Cert ca = issue(ca_key.get(), "standin-ca", nullptr, nullptr, nullptr, 1, true, nullptr, nullptr);
  Cert server = issue(server_key.get(), "standin-apiserver", nullptr, ca.get(), ca_key.get(), 2,
                      false, "IP:127.0.0.1,DNS:localhost", "serverAuth");
  Cert client = issue(client_key.get(), "admin", "system:masters", ca.get(), ca_key.get(), 3,
                      false, nullptr, "clientAuth");
  return Certs{.ca_cert = pem_of(ca.get()),
               .ca_key = pem_of(ca_key.get()),
               .server_cert = pem_of(server.get()),
               .server_key = pem_of(server_key.get()),
               .client_cert = pem_of(client.get()),
               .client_key = pem_of(client_key.get())};
}

}  // namespace velmora::standin
