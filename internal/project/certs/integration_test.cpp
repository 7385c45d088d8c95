// The certificates against the verifiers clients use: openssl's and Go's, and
// the secrets as the stand-in API server keeps them, read back by kubectl.

#include <gtest/gtest.h>

#include <fstream>

#include "internal/project/certs/certs.h"
#include "platform/kubeclient/base64.h"
#include "platform/kubeclient/connect.h"
#include "platform/proc/proc.h"
#include "test/standin/apiserver/server.h"
#include "test/tempdir/tempdir.h"

namespace velmora::project::certs {
namespace {

using namespace std::chrono_literals;

class Certificates : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = standin::start_with_client(dir_.path + "/kubeconfig");
    ASSERT_TRUE(s) << s.error().text();
    server_ = std::move(s->server);
    client_ = std::move(s->client);
  }

  struct Run {
    bool ok = false;
    std::string out;
  };
  // A program with its standard error folded into its output; never a shell.
  Run run(const std::string& program, std::vector<std::string> args) {
    auto r = runner_->run(Ctx{}.with_timeout(60s),
                          {.program = program, .args = std::move(args), .env = {{"HOME", dir_.path}}});
    if (!r) return {false, r.error().text()};
    return {true, r->out + r->err};
  }

  // The secret's data key as kubectl prints it, decoded.
  std::string kubectl_data(const std::string& secret, const std::string& key) {
    std::string escaped = key;
    for (std::size_t at = 0; (at = escaped.find('.', at)) != std::string::npos; at += 2) escaped.insert(at, "\\");
    auto r = run(VELMORA_KUBECTL, {"--kubeconfig", dir_.path + "/kubeconfig", "-n", "velmora-system", "get",
                                   "secret", secret, "-o", "jsonpath={.data." + escaped + "}"});
    EXPECT_TRUE(r.ok) << r.out;
    auto bytes = kubeclient::base64_decode(r.out);
    return bytes ? *bytes : "";
  }

  test::TempDir dir_{"velmora-certs"};
  std::unique_ptr<standin::Server> server_;
  std::unique_ptr<kubeclient::Client> client_;
  std::unique_ptr<proc::Runner> runner_ = proc::new_os_runner();
};

TEST_F(Certificates, VerifyWithOpenSSLAndGoAsTheStandInKeepsThem) {
  if (std::string(VELMORA_KUBECTL).empty() || std::string(VELMORA_OPENSSL).empty()) {
    GTEST_SKIP() << "kubectl or openssl is not installed";
  }
  TLSCertificateGenerator gen("velmora-system", "velmora-ca",
                              {.server_secret_name = "local-registry-tls",
                               .server_dns_names = {"velmora-registry"}});
  ASSERT_TRUE(gen.run(Ctx{}.with_timeout(60s), *client_));

  for (const char* key : {"ca.crt", "tls.crt", "tls.key"}) {
    std::ofstream(dir_.path + "/" + key) << kubectl_data("local-registry-tls", key);
  }
  EXPECT_EQ(kubectl_data("velmora-ca", "tls.crt"), kubectl_data("local-registry-tls", "ca.crt"));
  const std::string ca = dir_.path + "/ca.crt", crt = dir_.path + "/tls.crt", key = dir_.path + "/tls.key";

  auto ok = run(VELMORA_OPENSSL, {"verify", "-purpose", "sslserver", "-verify_hostname", "velmora-registry",
                                  "-CAfile", ca, crt});
  ASSERT_TRUE(ok.ok) << ok.out;
  EXPECT_EQ(ok.out, crt + ": OK\n");
  auto wrong = run(VELMORA_OPENSSL, {"verify", "-purpose", "sslserver", "-verify_hostname", "elsewhere",
                                     "-CAfile", ca, crt});
  EXPECT_FALSE(wrong.ok);
  auto as_ca = run(VELMORA_OPENSSL, {"verify", "-CAfile", ca, ca});
  EXPECT_TRUE(as_ca.ok) << as_ca.out;

  auto text = run(VELMORA_OPENSSL, {"x509", "-noout", "-text", "-in", crt});
  ASSERT_TRUE(text.ok) << text.out;
  for (const char* line : {
           "Serial Number: 2022 (0x7e6)",
           "Signature Algorithm: sha256WithRSAEncryption",
           "Issuer: C = Earth, ST = Earth, L = Earth, O = Velmora, CN = Velmora CLI",
           "Subject: C = Earth, ST = Earth, L = Earth, O = Velmora, CN = Velmora CLI",
           "Public-Key: (2048 bit)",
           "X509v3 Key Usage: critical\n                Digital Signature, Key Encipherment, Data Encipherment",
           "X509v3 Extended Key Usage: \n                TLS Web Server Authentication",
           "X509v3 Basic Constraints: critical\n                CA:FALSE",
           "X509v3 Subject Alternative Name: \n                DNS:velmora-registry",
       }) {
    EXPECT_NE(text.out.find(line), std::string::npos) << line << "\n" << text.out;
  }
  auto ca_text = run(VELMORA_OPENSSL, {"x509", "-noout", "-text", "-in", ca});
  EXPECT_NE(ca_text.out.find("X509v3 Key Usage: critical\n                Certificate Sign, CRL Sign"),
            std::string::npos) << ca_text.out;
  EXPECT_NE(ca_text.out.find("CA:TRUE"), std::string::npos);
  EXPECT_NE(ca_text.out.find("DNS:velmora-ca"), std::string::npos);
  auto key_text = run(VELMORA_OPENSSL, {"rsa", "-check", "-noout", "-in", key});
  EXPECT_TRUE(key_text.ok) << key_text.out;

  if (std::string(VELMORA_GOREF_X509REF).empty()) GTEST_SKIP() << "no Go toolchain";
  auto go = run(VELMORA_GOREF_X509REF, {ca, crt, key, "velmora-registry"});
  EXPECT_TRUE(go.ok) << go.out;
  EXPECT_EQ(go.out, "ok\n");
  auto go_wrong = run(VELMORA_GOREF_X509REF, {ca, crt, key, "elsewhere"});
  EXPECT_FALSE(go_wrong.ok);
}

TEST_F(Certificates, AReadTheServerRefusesEndsTheRun) {
  server_->inject({.verb = "get", .resource = "secrets", .code = 403, .reason = "Forbidden",
                   .message = "secrets \"velmora-ca\" is forbidden"});
  TLSCertificateGenerator gen("velmora-system", "velmora-ca",
                              {.server_secret_name = "tls", .server_dns_names = {"r"}});
  auto r = gen.run(Ctx{}.with_timeout(60s), *client_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "cannot load or generate certificate signer: cannot get TLS secret: "
                              "velmora-ca: secrets \"velmora-ca\" is forbidden");
}

TEST_F(Certificates, AFailedWriteNamesTheSecret) {
  server_->inject({.verb = "create", .resource = "secrets", .code = 500, .reason = "InternalError",
                   .message = "etcd is down"});
  TLSCertificateGenerator gen("velmora-system", "velmora-ca",
                              {.server_secret_name = "tls", .server_dns_names = {"r"}});
  auto r = gen.run(Ctx{}.with_timeout(60s), *client_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "cannot load or generate certificate signer: cannot create or update "
                              "secret: velmora-ca: etcd is down");
}

}  // namespace
}  // namespace velmora::project::certs
