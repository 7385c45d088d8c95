// The package client's signature validator against images signed by the npm
// signing library (its mock certificate authority and transparency log on
// loopback), attached to images of a docker-registry the test starts, and
// checked beside an independent verifier: both must reach the same verdict on
// every case (test/sigstore/peer.mjs signs and gives that verifier's verdicts).

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <chrono>
#include <fstream>

#include "internal/vpkg/client.h"
#include "internal/vpkg/fetcher.h"
#include "pkg/vpkg/signature/cosign.h"
#include "pkg/vpkg/signature/trust_root.h"
#include "platform/http/curl.h"
#include "platform/io/base64.h"
#include "platform/json/encode.h"
#include "platform/json/parse.h"
#include "platform/oci/fixtures/fixtures.h"
#include "platform/oci/remote/remote.h"
#include "platform/kubeclient/connect.h"
#include "test/peers/registry.h"
#include "test/standin/apiserver/server.h"
#include "test/tempdir/env.h"
#include "test/sigstore/sigstore.h"
#include "test/tempdir/tempdir.h"

namespace velmora::internal::vpkg {
namespace {

using namespace std::chrono_literals;
namespace remote = oci::remote;
namespace v1beta1 = apis::pkg::v1beta1;
namespace sig = ::velmora::vpkg::signature;

class Keys final : public sig::KeySource {
 public:
  std::map<std::string, std::string> pems;  // by secret name
  Result<std::string> public_key(const Ctx&, const std::string& secret, const std::string&) const override {
    auto it = pems.find(secret);
    if (it == pems.end()) return fail(Code::kNotFound, "secrets \"" + secret + "\" not found");
    return it->second;
  }
};

struct Case {
  const char* name;
  // The signing: keyless or keyed, through which authority, as whom.
  std::string signer = "keyless";
  std::string ca = "good";
  std::string iss = "https://ci.example";
  std::string sub = "https://ci.example/org/repo/release";
  // What the authority accepts.
  v1beta1::Identity identity{.issuer = "https://ci.example", .subject = "https://ci.example/org/repo/release"};
  std::string key_type = "ec";  // keyed: ec (P-256), rsa or ed25519
  bool wrong_key = false;
  std::string sign_over = "self";
  bool tamper = false;
  bool drop_tlog = false;
  bool attach = true;
  std::string layout = "bundle";
  std::string attestation;     // predicate type of an attestation attached too
  std::string want_predicate;  // the authority's attestation
};

class SignatureVerification : public ::testing::Test {
 protected:
  void SetUp() override {
    peers_ = test::sigstore::install(VELMORA_SIGSTORE_PEERS);
    if (!peers_.ready) GTEST_SKIP() << peers_.why;
    // Plain HTTP: the attaching library speaks nothing else to a loopback registry.
    auto r = test::peers::Registry::start();
    ASSERT_TRUE(r) << r.error().text();
    registry_ = std::move(*r);
    auto t = http::new_curl_transport({.connect_timeout = 5s});
    ASSERT_TRUE(t) << t.error().text();
    transport_ = std::move(*t);
    keychain_ = remote::static_keychain({});
    fetcher_ = new_remote_fetcher({.keychain = *keychain_, .transport = *transport_, .scheme = remote::Scheme::kHttp});
  }
  remote::Options options() const {
    return {.transport = transport_.get(), .keychain = keychain_.get(), .scheme = remote::Scheme::kHttp};
  }
  // Pushes a random image as repo:tag and returns its digest and manifest.
  std::pair<oci::Digest, std::string> push_image(const std::string& repo, std::uint32_t seed) {
    auto image = oci::fixtures::random_image(256, 1, seed);
    auto ref = oci::Reference::parse(registry_->host() + "/" + repo + ":v1");
    EXPECT_TRUE(ref);
    auto w = remote::write(Ctx{}.with_timeout(60s), *ref, *image, options());
    EXPECT_TRUE(w) << w.error().text();
    return {*oci::manifest_digest(*image), *image->raw_manifest()};
  }
  // Pushes a signature tag in the classic layout from the peer's pieces.
  void push_signature_tag(const std::string& repo, const oci::Digest& digest, const json::Value& tag) {
    auto text = [&](const char* k) { return tag.find(k)->as_string(); };
    const std::string payload = *io::base64_decode(text("payload"));
    const oci::Digest layer = oci::sha256(payload);
    const std::string config = "{}";
    auto ref = *oci::Reference::parse(registry_->host() + "/" + repo + ":v1");
    const Ctx ctx = Ctx{}.with_timeout(60s);
    for (const std::string* blob : {&payload, &config}) {
      const std::string bytes = *blob;
      auto w = remote::write_blob(ctx, ref, oci::sha256(bytes), static_cast<std::int64_t>(bytes.size()),
                                  [bytes]() -> Result<std::unique_ptr<io::Reader>> {
                                    return io::string_reader(bytes);
                                  },
                                  options());
      ASSERT_TRUE(w) << w.error().text();
    }
    json::Object annotations{{"dev.cosignproject.cosign/signature", text("signature")}};
    if (!text("certificate").empty()) annotations.set("dev.sigstore.cosign/certificate", text("certificate"));
    if (!text("bundle").empty()) annotations.set("dev.sigstore.cosign/bundle", text("bundle"));
    json::Value manifest = json::Object{
        {"schemaVersion", 2},
        {"mediaType", "application/vnd.oci.image.manifest.v1+json"},
        {"config", json::Object{{"mediaType", "application/vnd.oci.image.config.v1+json"},
                                {"digest", oci::sha256(config).to_string()},
                                {"size", 2}}},
        {"layers", json::Array{json::Object{{"mediaType", "application/vnd.dev.cosign.simplesigning.v1+json"},
                                            {"digest", layer.to_string()},
                                            {"size", static_cast<long>(payload.size())},
                                            {"annotations", annotations}}}}};
    auto bytes = json::encode(manifest);
    ASSERT_TRUE(bytes);
    auto put = remote::put_manifest(ctx, ref.with_tag("sha256-" + digest.hex + ".sig"), *bytes,
                                    "application/vnd.oci.image.manifest.v1+json", options());
    ASSERT_TRUE(put) << put.error().text();
  }

  test::sigstore::Peers peers_;
  std::unique_ptr<test::peers::Registry> registry_;
  std::shared_ptr<http::Transport> transport_;
  std::shared_ptr<const remote::Keychain> keychain_;
  std::shared_ptr<const ::velmora::vpkg::Fetcher> fetcher_;
};

TEST_F(SignatureVerification, VerdictsMatchAnIndependentVerifier) {
  const std::string release = "https://ci.example/org/repo/release";
  const Case cases[] = {
      {.name = "valid keyless"},
      {.name = "valid keyless, subject by expression",
       .identity = {.issuer = "https://ci.example", .subject_reg_exp = "https://ci\\.example/org/.*"}},
      {.name = "valid keyless, issuer by expression",
       .identity = {.subject = release, .issuer_reg_exp = "https://ci\\.(example|test)"}},
      {.name = "valid keyless in the signature tag", .layout = "tag"},
      {.name = "valid keyed", .signer = "keyed"},
      {.name = "valid keyed in the signature tag", .signer = "keyed", .layout = "tag"},
      {.name = "valid keyed, RSA", .signer = "keyed", .key_type = "rsa"},
      {.name = "valid keyed, Ed25519", .signer = "keyed", .key_type = "ed25519"},
      {.name = "valid keyed, Ed25519 in the signature tag", .signer = "keyed", .key_type = "ed25519",
       .layout = "tag"},
      {.name = "tampered signature", .tamper = true},
      {.name = "tampered signature in the signature tag", .tamper = true, .layout = "tag"},
      {.name = "signature of another digest", .sign_over = "other"},
      {.name = "signature tag of another digest", .sign_over = "other", .layout = "tag"},
      {.name = "wrong key", .signer = "keyed", .wrong_key = true},
      {.name = "wrong key, Ed25519", .signer = "keyed", .key_type = "ed25519", .wrong_key = true},
      {.name = "certificate expired when logged", .ca = "expired"},
      {.name = "untrusted certificate authority", .ca = "untrusted"},
      {.name = "issuer mismatch", .identity = {.issuer = "https://other.example", .subject = release}},
      {.name = "subject mismatch", .identity = {.issuer = "https://ci.example", .subject = release + "-x"}},
      {.name = "subject expression mismatch",
       .identity = {.issuer = "https://ci.example", .subject_reg_exp = "https://ci\\.example/other/.*"}},
      {.name = "missing log entry", .drop_tlog = true},
      {.name = "missing signature", .attach = false},
      {.name = "attestation of the wanted predicate type", .attestation = "https://slsa.dev/provenance/v1",
       .want_predicate = "https://slsa.dev/provenance/v1"},
      {.name = "attestation of another predicate type", .attestation = "https://spdx.dev/Document",
       .want_predicate = "https://slsa.dev/provenance/v1"},
      {.name = "attestation missing", .want_predicate = "https://slsa.dev/provenance/v1"},
  };

  // Every case signs an image of its own.
  json::Array plan_cases;
  std::vector<std::pair<oci::Digest, std::string>> images;
  const auto other = push_image("sig/other", 999);
  std::uint32_t seed = 1;
  for (const Case& c : cases) {
    const std::string repo = "sig/case" + std::to_string(seed);
    images.push_back(push_image(repo, seed++));
    json::Object p{{"name", c.name},
                   {"repo", registry_->host() + "/" + repo},
                   {"digest", images.back().first.to_string()},
                   {"manifest", io::base64_encode(images.back().second)},
                   {"other_digest", other.first.to_string()},
                   {"other_manifest", io::base64_encode(other.second)},
                   {"signer", c.signer},
                   {"ca", c.ca},
                   {"iss", c.iss},
                   {"sub", c.sub},
                   {"key_type", c.key_type},
                   {"wrong_key", c.wrong_key},
                   {"sign_over", c.sign_over},
                   {"tamper", c.tamper},
                   {"drop_tlog", c.drop_tlog},
                   {"attach", c.attach},
                   {"layout", c.layout},
                   {"attestation", c.attestation},
                   {"want_predicate", c.want_predicate},
                   {"policy", json::Object{{"issuer", c.identity.issuer},
                                           {"subject", c.identity.subject},
                                           {"issuerRegExp", c.identity.issuer_reg_exp},
                                           {"subjectRegExp", c.identity.subject_reg_exp}}}};
    plan_cases.push_back(std::move(p));
  }
  test::TempDir tmp("velmora-sigstore");
  ASSERT_FALSE(tmp.path.empty());
  // The registry asks for no credentials.
  auto out = test::sigstore::sign(
      peers_, json::Object{{"username", ""}, {"password", ""}, {"cases", std::move(plan_cases)}}, tmp.path);
  ASSERT_TRUE(out) << out.error().text();
  auto root = sig::parse_trusted_root(*json::encode(*out->find("trustedRoot")));
  ASSERT_TRUE(root) << root.error().text();
  auto trusted_root = std::make_shared<const sig::TrustedRoot>(std::move(*root));

  const json::Array& results = out->find("cases")->as_array();
  ASSERT_EQ(results.size(), std::size(cases));
  int passed = 0;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const json::Value& r = results[i];
    const std::string repo = "sig/case" + std::to_string(i + 1);
    if (const json::Value* tag = r.find("tag")) push_signature_tag(repo, images[i].first, *tag);

    auto keys = std::make_shared<Keys>();
    keys->pems["signing"] = r.find("key_pem")->as_string();
    v1beta1::CosignAuthority authority;
    authority.name = "release";
    if (c.signer == "keyed") {
      authority.key.emplace();
      authority.key->secret_ref.secret.name = "signing";
      authority.key->secret_ref.key = "cosign.pub";
      authority.key->hash_algorithm = "sha256";
    } else {
      authority.keyless.emplace();
      authority.keyless->identities = kube::List<v1beta1::Identity>({c.identity});
    }
    if (!c.want_predicate.empty())
      authority.attestations.push_back({.name = "provenance", .predicate_type = c.want_predicate});
    v1beta1::ImageVerification settings{.provider = "Cosign", .cosign = v1beta1::CosignVerificationConfig{}};
    settings.cosign->authorities.push_back(authority);

    auto validator = new_signature_validator(fetcher_, keys, trusted_root);
    auto ref = oci::Reference::parse(registry_->host() + "/" + repo + "@" + images[i].first.to_string());
    ASSERT_TRUE(ref);
    auto ours = validator->validate(Ctx{}.with_timeout(60s), *ref, settings, {});
    const std::string peer = r.find("peer_error")->as_string();
    EXPECT_EQ(bool(ours), peer.empty()) << "ours: " << (ours ? "passes" : ours.error().text())
                                        << "\npeer: " << (peer.empty() ? "passes" : peer);
    if (!ours) {
      EXPECT_EQ(ours.error().code(), Code::kPermissionDenied) << ours.error().text();
    }
    passed += ours ? 1 : 0;
  }
  // The table holds passing and failing cases alike.
  EXPECT_EQ(passed, 10);
}

// A key authority's public key is read from a Secret of the package manager's
// namespace in the cluster of the kubeconfig's current context (the stand-in
// API server); without a cluster the authority fails, saying so.
TEST_F(SignatureVerification, KeyAuthoritiesReadTheirKeyFromTheCurrentCluster) {
  auto server = standin::Server::start();
  ASSERT_TRUE(server) << server.error().text();
  test::TempDir tmp("velmora-sigkeys");
  const std::string kubeconfig = tmp.path + "/kubeconfig";
  std::ofstream(kubeconfig) << (*server)->kubeconfig(standin::Auth::kToken);

  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PUBKEY(bio, key.get());
  char* pem_data = nullptr;
  const std::string pem(pem_data, static_cast<std::size_t>(BIO_get_mem_data(bio, &pem_data)));
  BIO_free(bio);
  auto rest = (*server)->rest_config(standin::Auth::kToken);
  ASSERT_TRUE(rest) << rest.error().text();
  auto kube = kubeclient::new_client(*rest);
  ASSERT_TRUE(kube) << kube.error().text();
  for (const std::string& doc :
       {std::string(R"({"apiVersion":"v1","kind":"Namespace","metadata":{"name":"velmora-system"}})"),
        R"({"apiVersion":"v1","kind":"Secret","metadata":{"name":"signing","namespace":"velmora-system"},)"
        R"("data":{"cosign.pub":")" + io::base64_encode(pem) + R"("}})"}) {
    auto object = kube::Unstructured::from_value(*json::parse(doc));
    ASSERT_TRUE(object);
    auto made = (*kube)->create(Ctx{}.with_timeout(10s), *object);
    ASSERT_TRUE(made) << made.error().text();
  }

  // A keyed signature of an image in the classic signature tag.
  const auto image = push_image("keyed/pkg", 4242);
  const std::string payload = R"({"critical":{"identity":{"docker-reference":"keyed/pkg"},"image":{)"
                              R"("docker-manifest-digest":")" + image.first.to_string() +
                              R"("},"type":"cosign container image signature"},"optional":null})";
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, key.get());
  std::size_t len = 0;
  EVP_DigestSign(md, nullptr, &len, reinterpret_cast<const unsigned char*>(payload.data()), payload.size());
  std::string sig(len, '\0');
  EVP_DigestSign(md, reinterpret_cast<unsigned char*>(sig.data()), &len,
                 reinterpret_cast<const unsigned char*>(payload.data()), payload.size());
  sig.resize(len);
  EVP_MD_CTX_free(md);
  push_signature_tag("keyed/pkg", image.first,
                     json::Object{{"payload", io::base64_encode(payload)}, {"signature", io::base64_encode(sig)},
                                  {"certificate", ""}, {"bundle", ""}});

  auto settings_for = [](const std::string& secret) {
    v1beta1::CosignAuthority authority;
    authority.name = "team";
    authority.key.emplace();
    authority.key->secret_ref.secret.name = secret;
    authority.key->secret_ref.key = "cosign.pub";
    authority.key->hash_algorithm = "sha256";
    v1beta1::ImageVerification out{.provider = "Cosign", .cosign = v1beta1::CosignVerificationConfig{}};
    out.cosign->authorities.push_back(authority);
    return out;
  };
  const auto ref = *oci::Reference::parse(registry_->host() + "/keyed/pkg@" + image.first.to_string());
  const std::string failed = ref.to_string() + " fails 1 of 1 authorities: authority \"team\": cannot read the "
                                               "public key from key \"cosign.pub\" of secret ";
  const kubeclient::ClientMaker over_network = [](const kubeclient::RestConfig& config) {
    return kubeclient::new_client(config);
  };
  {
    test::ScopedEnv env("KUBECONFIG", kubeconfig);
    auto validator = new_signature_validator(fetcher_, nullptr, nullptr, {}, over_network);
    auto ok = validator->validate(Ctx{}.with_timeout(60s), ref, settings_for("signing"), {});
    EXPECT_TRUE(ok) << ok.error().text();
    auto missing = validator->validate(Ctx{}.with_timeout(60s), ref, settings_for("elsewhere"), {});
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().text().starts_with(failed + "\"elsewhere\": ")) << missing.error().text();
    EXPECT_EQ(missing.error().code(), Code::kNotFound) << missing.error().text();
  }
  {
    test::ScopedEnv env("KUBECONFIG", tmp.path + "/no-such-kubeconfig");
    test::ScopedEnv in_cluster("KUBERNETES_SERVICE_HOST", std::nullopt);
    auto none = new_signature_validator(fetcher_, nullptr, nullptr, {}, over_network)
                    ->validate(Ctx{}.with_timeout(60s), ref, settings_for("signing"), {});
    ASSERT_FALSE(none);
    EXPECT_TRUE(none.error().text().starts_with(failed + "\"signing\": no cluster is configured: "))
        << none.error().text();
    EXPECT_EQ(none.error().code(), Code::kFailedPrecondition);
  }
  {
    // The cluster is configured, but the validator was given nothing to reach it with.
    test::ScopedEnv env("KUBECONFIG", kubeconfig);
    auto unreachable = new_signature_validator(fetcher_)->validate(Ctx{}.with_timeout(60s), ref,
                                                                    settings_for("signing"), {});
    ASSERT_FALSE(unreachable);
    EXPECT_EQ(unreachable.error().text(), failed + "\"signing\": no cluster client maker given for signature keys");
    EXPECT_EQ(unreachable.error().code(), Code::kFailedPrecondition);
  }
}

}  // namespace
}  // namespace velmora::internal::vpkg
