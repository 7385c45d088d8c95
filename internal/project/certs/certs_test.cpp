#include "internal/project/certs/certs.h"

#include <gtest/gtest.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "platform/json/encode.h"
#include "platform/json/parse.h"
#include "platform/kubeclient/base64.h"
#include "platform/kubeclient/memory.h"

namespace velmora::project::certs {
namespace {

const kube::GroupVersionKind kSecret{"", "v1", "Secret"};

std::unique_ptr<kubeclient::Client> client_with(const std::vector<std::string>& secrets_json) {
  std::vector<kube::Unstructured> objects;
  for (const auto& s : secrets_json) objects.push_back(*kube::Unstructured::from_value(*json::parse(s)));
  auto c = kubeclient::new_memory_client(objects);
  EXPECT_TRUE(c) << c.error().text();
  return std::move(*c);
}

std::string secret_json(const std::string& name, const std::map<std::string, std::string>& data) {
  json::Object d;
  for (const auto& [k, v] : data) d.set(k, kubeclient::base64_encode(v));
  return *json::encode(json::Object{{"apiVersion", "v1"},
                                    {"kind", "Secret"},
                                    {"metadata", json::Object{{"name", name}, {"namespace", "ns"}}},
                                    {"data", std::move(d)}});
}

struct Secret {
  std::map<std::string, std::string> data;
  std::string resource_version, uid;
};

std::optional<Secret> read(kubeclient::Client& c, const std::string& name) {
  auto got = c.get(Ctx{}, kSecret, {"ns", name});
  if (!got) return std::nullopt;
  Secret s{{}, got->get_resource_version(), got->get_uid()};
  if (const auto* d = kube::nested_field(got->value(), {"data"})) {
    for (const auto& [k, v] : d->as_object()) s.data[k] = *kubeclient::base64_decode(v.as_string());
  }
  return s;
}

X509Ptr parse_cert(const std::string& pem) {
  auto signer_cert = parse_certificate_signer(
      // any RSA key will do to reach the certificate parser
      CertGenerator().generate(ca_template(std::chrono::system_clock::now()), nullptr)->key_pem, pem);
  EXPECT_TRUE(signer_cert) << signer_cert.error().text();
  return std::move(signer_cert->certificate);
}

// Verifies `leaf` against `ca` as a TLS server for `host`; the error string, or empty.
std::string verify(const std::string& ca_pem, const std::string& leaf_pem, const std::string& host) {
  X509Ptr ca = parse_cert(ca_pem), leaf = parse_cert(leaf_pem);
  X509_STORE* store = X509_STORE_new();
  X509_STORE_add_cert(store, ca.get());
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  X509_STORE_CTX_init(ctx, store, leaf.get(), nullptr);
  X509_STORE_CTX_set_purpose(ctx, X509_PURPOSE_SSL_SERVER);
  X509_VERIFY_PARAM_set1_host(X509_STORE_CTX_get0_param(ctx), host.c_str(), host.size());
  std::string out;
  if (X509_verify_cert(ctx) != 1) out = X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx));
  X509_STORE_CTX_free(ctx);
  X509_STORE_free(store);
  return out;
}

std::vector<std::string> dns_names(X509* cert) {
  std::vector<std::string> out;
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; names && i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* g = sk_GENERAL_NAME_value(names, i);
    if (g->type == GEN_DNS) {
      out.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(g->d.dNSName)),
                       static_cast<std::size_t>(ASN1_STRING_length(g->d.dNSName)));
    }
  }
  GENERAL_NAMES_free(names);
  return out;
}

std::string oneline(const X509_NAME* name) {
  char buf[256];
  X509_NAME_oneline(name, buf, sizeof buf);
  return buf;
}

TLSCertificateGenerator registry_generator(std::vector<std::string> names = {"reg", "reg.local"}) {
  return TLSCertificateGenerator("ns", "ca", {.server_secret_name = "tls", .server_dns_names = std::move(names)});
}

TEST(TLSCertificateGenerator, EmptyNamespaceGetsACAAndAServerCertificateItSigned) {
  auto c = client_with({});
  auto gen = registry_generator();
  ASSERT_TRUE(gen.run(Ctx{}, *c));
  auto ca = read(*c, "ca");
  auto tls = read(*c, "tls");
  ASSERT_TRUE(ca && tls);
  EXPECT_EQ(ca->data.size(), 2u);
  EXPECT_EQ(tls->data.size(), 3u);
  EXPECT_EQ(tls->data["ca.crt"], ca->data["tls.crt"]);
  EXPECT_TRUE(tls->data["tls.key"].starts_with("-----BEGIN RSA PRIVATE KEY-----\n"));
  EXPECT_TRUE(tls->data["tls.crt"].starts_with("-----BEGIN CERTIFICATE-----\n"));

  EXPECT_EQ(verify(tls->data["ca.crt"], tls->data["tls.crt"], "reg.local"), "");
  EXPECT_NE(verify(tls->data["ca.crt"], tls->data["tls.crt"], "other"), "");

  X509Ptr server = parse_cert(tls->data["tls.crt"]);
  X509Ptr cacert = parse_cert(ca->data["tls.crt"]);
  EXPECT_EQ(dns_names(server.get()), (std::vector<std::string>{"reg", "reg.local"}));
  EXPECT_EQ(dns_names(cacert.get()), (std::vector<std::string>{"velmora-ca"}));
  const std::string subject = "/C=Earth/ST=Earth/L=Earth/O=Velmora/CN=Velmora CLI";
  EXPECT_EQ(oneline(X509_get_subject_name(server.get())), subject);
  EXPECT_EQ(oneline(X509_get_issuer_name(server.get())), subject);
  EXPECT_EQ(oneline(X509_get_subject_name(cacert.get())), subject);
  EXPECT_EQ(ASN1_INTEGER_get(X509_get0_serialNumber(server.get())), 2022);
  EXPECT_EQ(ASN1_INTEGER_get(X509_get0_serialNumber(cacert.get())), 2022);

  // Usages: the CA signs certificates and lists; the server serves TLS.
  EXPECT_EQ(X509_check_ca(cacert.get()), 1);
  EXPECT_EQ(X509_check_ca(server.get()), 0);
  EXPECT_EQ(X509_get_key_usage(cacert.get()), static_cast<uint32_t>(KU_KEY_CERT_SIGN | KU_CRL_SIGN));
  EXPECT_EQ(X509_get_key_usage(server.get()),
            static_cast<uint32_t>(KU_DIGITAL_SIGNATURE | KU_KEY_ENCIPHERMENT | KU_DATA_ENCIPHERMENT));
  EXPECT_EQ(X509_get_extended_key_usage(server.get()), static_cast<uint32_t>(XKU_SSL_SERVER));
  // The server names the CA's key as its authority.
  const ASN1_OCTET_STRING* ca_ski = X509_get0_subject_key_id(cacert.get());
  const ASN1_OCTET_STRING* server_aki = X509_get0_authority_key_id(server.get());
  ASSERT_TRUE(ca_ski && server_aki);
  EXPECT_EQ(ASN1_OCTET_STRING_cmp(ca_ski, server_aki), 0);
  EXPECT_EQ(X509_get_signature_nid(server.get()), NID_sha256WithRSAEncryption);

  // Ten calendar years.
  int days = 0, secs = 0;
  ASSERT_EQ(ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(server.get()), X509_get0_notAfter(server.get())), 1);
  EXPECT_TRUE(days == 3652 || days == 3653) << days;
  EXPECT_EQ(secs, 0);
}

TEST(TLSCertificateGenerator, CompleteSecretsAreReusedAndPartialOnesFollowTheirRules) {
  CertGenerator g;
  auto ca = g.generate(ca_template(std::chrono::system_clock::now()), nullptr);
  ASSERT_TRUE(ca);

  {
    SCOPED_TRACE("a complete CA signs the new server certificate");
    auto c = client_with({secret_json("ca", {{"tls.crt", ca->certificate_pem}, {"tls.key", ca->key_pem}})});
    auto before = read(*c, "ca");
    ASSERT_TRUE(registry_generator().run(Ctx{}, *c));
    auto after = read(*c, "ca");
    EXPECT_EQ(after->resource_version, before->resource_version);
    EXPECT_EQ(read(*c, "tls")->data["ca.crt"], ca->certificate_pem);
    EXPECT_EQ(verify(ca->certificate_pem, read(*c, "tls")->data["tls.crt"], "reg"), "");
  }
  {
    SCOPED_TRACE("a CA without its key is made again in place, its other data dropped");
    auto c = client_with({secret_json("ca", {{"tls.crt", ca->certificate_pem}, {"extra", "x"}})});
    auto before = read(*c, "ca");
    ASSERT_TRUE(registry_generator().run(Ctx{}, *c));
    auto after = read(*c, "ca");
    EXPECT_EQ(after->uid, before->uid);
    EXPECT_NE(after->resource_version, before->resource_version);
    EXPECT_EQ(after->data.size(), 2u);
    EXPECT_NE(after->data["tls.crt"], ca->certificate_pem);
    EXPECT_EQ(read(*c, "tls")->data["ca.crt"], after->data["tls.crt"]);
  }
  {
    SCOPED_TRACE("a server secret holding only ca.crt counts as complete");
    auto c = client_with({secret_json("tls", {{"ca.crt", "anything"}})});
    auto before = read(*c, "tls");
    ASSERT_TRUE(registry_generator().run(Ctx{}, *c));
    auto after = read(*c, "tls");
    EXPECT_EQ(after->resource_version, before->resource_version);
    EXPECT_EQ(after->data, before->data);
    EXPECT_TRUE(read(*c, "ca"));
  }
  {
    SCOPED_TRACE("an empty server secret is filled, keeping its other data");
    auto c = client_with({secret_json("tls", {{"note", "kept"}, {"tls.crt", ""}})});
    ASSERT_TRUE(registry_generator().run(Ctx{}, *c));
    auto after = read(*c, "tls");
    EXPECT_EQ(after->data["note"], "kept");
    EXPECT_EQ(after->data.size(), 4u);
  }
}

TEST(TLSCertificateGenerator, WithoutAServerSecretNameNothingIsTouched) {
  auto c = client_with({});
  TLSCertificateGenerator gen("ns", "ca");
  ASSERT_TRUE(gen.run(Ctx{}, *c));
  auto all = c->list(Ctx{}, kSecret, {});
  ASSERT_TRUE(all);
  EXPECT_TRUE(all->items.empty());
}

TEST(TLSCertificateGenerator, FailuresNameTheStep) {
  CertGenerator g;
  auto ca = g.generate(ca_template(std::chrono::system_clock::now()), nullptr);
  struct Case {
    std::string name;
    std::vector<std::string> secrets;
    std::vector<std::string> dns;
    std::string want;
  };
  const Case cases[] = {
      {"key without a PEM block", {secret_json("ca", {{"tls.crt", ca->certificate_pem}, {"tls.key", "garbage"}})},
       {"reg"}, "cannot load or generate certificate signer: cannot decode key"},
      {"certificate without a PEM block", {secret_json("ca", {{"tls.crt", "garbage"}, {"tls.key", ca->key_pem}})},
       {"reg"}, "cannot load or generate certificate signer: cannot decode cert"},
      {"no DNS names", {}, {},
       "could not generate server certificate: server DNS names are empty, you must provide at least one DNS name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = client_with(c.secrets);
    auto r = registry_generator(c.dns).run(Ctx{}, *client);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.want);
  }
  // A key that is PEM but not a PKCS #1 RSA key.
  auto client = client_with({secret_json(
      "ca", {{"tls.crt", ca->certificate_pem}, {"tls.key", "-----BEGIN RSA PRIVATE KEY-----\nAAAA\n-----END RSA PRIVATE KEY-----\n"}})});
  auto r = registry_generator().run(Ctx{}, *client);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("cannot load or generate certificate signer: cannot parse CA key: "))
      << r.error().text();
}

TEST(CertGenerator, PEMBlocksRoundTripThroughTheSignerParser) {
  CertGenerator g;
  auto made = g.generate(ca_template(std::chrono::system_clock::now()), nullptr);
  ASSERT_TRUE(made);
  for (const std::string& pem : {made->key_pem, made->certificate_pem}) {
    std::size_t nl = pem.find('\n');
    std::size_t line = pem.find('\n', nl + 1) - nl - 1;
    EXPECT_EQ(line, 64u);  // lines of 64 characters between the markers
  }
  auto signer = parse_certificate_signer(made->key_pem, made->certificate_pem);
  ASSERT_TRUE(signer) << signer.error().text();
  EXPECT_EQ(signer->certificate_pem, made->certificate_pem);
  EXPECT_EQ(EVP_PKEY_get_bits(signer->key.get()), 2048);
  EXPECT_EQ(X509_check_private_key(signer->certificate.get(), signer->key.get()), 1);
}

TEST(Templates, TenCalendarYearsMoveALeapDayToTheFirstOfMarch) {
  std::tm tm{};
  tm.tm_year = 2024 - 1900;
  tm.tm_mon = 1;
  tm.tm_mday = 29;
  tm.tm_hour = 12;
  auto leap = std::chrono::system_clock::from_time_t(timegm(&tm));
  std::time_t after = std::chrono::system_clock::to_time_t(ca_template(leap).not_after);
  std::tm out{};
  gmtime_r(&after, &out);
  EXPECT_EQ(out.tm_year, 2034 - 1900);
  EXPECT_EQ(out.tm_mon, 2);
  EXPECT_EQ(out.tm_mday, 1);
  EXPECT_EQ(out.tm_hour, 12);
}

}  // namespace
}  // namespace velmora::project::certs
