#pragma once

// The local certificate authority and the server certificates it signs, kept
// as Secrets in a cluster. Keys are RSA 2048 bits; certificates and keys travel
// as PEM text ("CERTIFICATE" over DER, "RSA PRIVATE KEY" over PKCS #1).
//
// Every certificate carries a subject key identifier, and one signed by a CA
// the CA's identifier as its authority key identifier: the CA and the server
// share one subject name, and without the identifiers a verifier that follows
// names alone takes the server certificate for a self-signed one.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <openssl/types.h>

#include "platform/ctx/ctx.h"
#include "platform/errors/error.h"
#include "platform/kubeclient/client.h"
#include "platform/log/logger.h"

namespace velmora::project::certs {

struct X509Free {
  void operator()(X509* x) const;
};
struct PKeyFree {
  void operator()(EVP_PKEY* k) const;
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PKeyPtr = std::unique_ptr<EVP_PKEY, PKeyFree>;

// Key usage bits, as X.509 numbers them.
enum KeyUsage : unsigned {
  kDigitalSignature = 1u << 0,
  kKeyEncipherment = 1u << 2,
  kDataEncipherment = 1u << 3,
  kCertSign = 1u << 5,
  kCRLSign = 1u << 6,
};

// The subject (and issuer) name: each part is left out when empty, and written
// in the order country, province, locality, organisation, common name.
struct Name {
  std::string country, province, locality, organization, common_name;
  friend bool operator==(const Name&, const Name&) = default;
};

// What a certificate is made from. The issuer is the signer's subject, or the
// template's own subject when it signs itself.
struct Template {
  std::int64_t serial = 0;
  Name subject;
  std::chrono::system_clock::time_point not_before, not_after;
  std::vector<std::string> dns_names;
  bool basic_constraints_valid = false;
  bool is_ca = false;
  unsigned key_usage = 0;  // KeyUsage bits
  bool server_auth = false;  // the one extended key usage
};

// The CA used to sign: its parsed certificate and key, and the certificate's
// PEM text exactly as stored.
struct CertificateSigner {
  X509Ptr certificate;
  PKeyPtr key;
  std::string certificate_pem;
};

struct KeyAndCertificate {
  std::string key_pem;
  std::string certificate_pem;
};

// The seam for making certificates.
class CertificateGenerator {
 public:
  virtual ~CertificateGenerator() = default;
  // A new RSA key and a certificate for it from `tmpl`, signed by `signer` or,
  // when null, by the new key itself. Failures: "cannot generate private key",
  // "cannot create certificate with key", "cannot encode cert into PEM",
  // "cannot encode private key into PEM", each around the cause.
  virtual Result<KeyAndCertificate> generate(const Template& tmpl,
                                             const CertificateSigner* signer) = 0;
};

// Keys from the system's cryptographic random source. Thread-safe.
class CertGenerator final : public CertificateGenerator {
 public:
  Result<KeyAndCertificate> generate(const Template& tmpl,
                                     const CertificateSigner* signer) override;
};

// The two templates, valid from `now` to the same moment ten calendar years on,
// serial 2022, subject C=Earth, ST=Earth, L=Earth, O=Velmora, CN=Velmora CLI.
Template ca_template(std::chrono::system_clock::time_point now);
Template server_template(std::chrono::system_clock::time_point now,
                         std::vector<std::string> dns_names);

// The signer of a key and certificate in PEM: the first PEM block of each (its
// type is not looked at), a PKCS #1 RSA key and an X.509 certificate. Failures:
// "cannot decode key", "cannot decode cert" (alone), "cannot parse CA key",
// "cannot parse CA certificate" around the cause.
Result<CertificateSigner> parse_certificate_signer(std::string_view key_pem,
                                                   std::string_view certificate_pem);

struct TLSCertificateGeneratorOptions {
  // The server certificate's secret; empty: no server certificate is wanted,
  // and run() does nothing.
  std::string server_secret_name;
  std::vector<std::string> server_dns_names;
  // Borrowed; null: a CertGenerator of the generator's own.
  CertificateGenerator* certificate = nullptr;
  // Null: nothing is logged.
  std::shared_ptr<log::Logger> logger;
};

// Keeps the CA secret (keys "tls.crt", "tls.key") and the server secret
// ("tls.crt", "tls.key", "ca.crt") in one namespace.
class TLSCertificateGenerator {
 public:
  TLSCertificateGenerator(std::string ns, std::string ca_secret_name,
                          TLSCertificateGeneratorOptions options = {});

  // Loads the CA from its secret when both its keys hold data, else makes a new
  // one and writes it (create or update); then leaves a server secret alone
  // when any of its three keys holds data, else signs a new certificate for the
  // DNS names and writes it, keeping the secret's other data. Failures:
  // "cannot load or generate certificate signer" or "could not generate server
  // certificate" around the step's error. What was written before a failure
  // stays written.
  Result<void> run(const Ctx& ctx, kubeclient::Client& client);

 private:
  Result<CertificateSigner> load_or_generate_ca(const Ctx& ctx, kubeclient::Client& client);
  Result<void> ensure_server_certificate(const Ctx& ctx, kubeclient::Client& client,
                                         const CertificateSigner& signer);

  std::string namespace_;
  std::string ca_secret_name_;
  TLSCertificateGeneratorOptions options_;
  CertGenerator own_generator_;
};

}  // namespace velmora::project::certs
