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
#include "internal/vpkg/imageconfig.h"
#include "internal/vpkg/test_packages.h"
#include "pkg/vpkg/names.h"
#include "pkg/vpkg/signature/cosign.h"
#include "pkg/vpkg/signature/trust_root.h"
#include "platform/http/curl.h"
#include "platform/io/base64.h"
#include "platform/json/encode.h"
#include "platform/json/parse.h"
#include "platform/kubeclient/connect.h"
#include "platform/oci/fixtures/fixtures.h"
#include "platform/oci/remote/remote.h"
#include "test/peers/registry.h"
#include "test/peers/registry_front.h"
#include "test/sigstore/sigstore.h"
#include "test/standin/apiserver/server.h"
#include "test/tempdir/env.h"
#include "test/tempdir/tempdir.h"

namespace velmora::internal::vpkg {
namespace {

using namespace std::chrono_literals;
namespace remote = oci::remote;
namespace v1beta1 = apis::pkg::v1beta1;
namespace sig = ::velmora::vpkg::signature;

// An in-memory key source. Lookup goes by secret name alone and ignores the context and the data
// key, so one PEM stands for a whole secret. A name that was never filled in gives kNotFound.
class Keys final : public sig::KeySource {
 public:
  std::map<std::string, std::string> pems;  // by secret name
  Result<std::string> public_key(const Ctx&, const std::string& secret, const std::string&) const override {
    auto it = pems.find(secret);
    if (it == pems.end()) return fail(Code::kNotFound, "secrets \"" + secret + "\" not found");
    return it->second;
  }
};

// Pushes `image` as REPO:v1 (`repo` names its registry) and returns its
// digest and manifest.
std::pair<oci::Digest, std::string> push(const remote::Options& options, const std::string& repo,
                                         const oci::Image& image) {
  auto ref = oci::Reference::parse(repo + ":v1");
  EXPECT_TRUE(ref);
  auto w = remote::write(Ctx{}.with_timeout(60s), *ref, image, options);
  EXPECT_TRUE(w) << w.error().text();
  // Digest and manifest come from the local image, not from the registry's answer. Callers sign
  // this digest and hand the manifest's exact bytes to the peer, and any re-encoding of them could
  // change the digest.
  return {*oci::manifest_digest(image), *image.raw_manifest()};
}

// Pushes a blob of `repo`'s repository.
void push_blob(const remote::Options& options, const std::string& repo, const std::string& bytes) {
  // The tag serves only to form a valid reference. A blob belongs to the repository, and nothing
  // is written under v1 here.
  auto ref = *oci::Reference::parse(repo + ":v1");
  // The upload takes a function that opens a reader, not a reader, so each call starts again from
  // the first byte. The function holds its own copy of the bytes.
  auto w = remote::write_blob(
      Ctx{}.with_timeout(60s), ref, oci::sha256(bytes), static_cast<std::int64_t>(bytes.size()),
      [bytes]() -> Result<std::unique_ptr<io::Reader>> { return io::string_reader(bytes); },
      options);
  ASSERT_TRUE(w) << w.error().text();
}

// Pushes the manifest `manifest` as `repo`'s tag `tag`.
void push_manifest(const remote::Options& options, const std::string& repo, const std::string& tag,
                   const json::Value& manifest, std::string_view media_type) {
  // The bytes sent are this encoding of `manifest`. A caller that lists the manifest by digest
  // must encode the same value the same way, as the crowded-referrers test does.
  auto bytes = json::encode(manifest);
  ASSERT_TRUE(bytes);
  auto put = remote::put_manifest(Ctx{}.with_timeout(60s), *oci::Reference::parse(repo + ":" + tag),
                                  *bytes, media_type, options);
  ASSERT_TRUE(put) << put.error().text();
}

// Pushes a signature tag of `digest` in the classic layout, from the pieces
// of `tag`: the payload, its signature, the certificate and the log entry
// bundle (the last two empty for a key's signature), as the peer writes them.
void push_signature_tag(const remote::Options& options, const std::string& repo,
                        const oci::Digest& digest, const json::Value& tag) {
  // The result of find is dereferenced unchecked, so all four pieces must be present. One that
  // doesn't apply is given as an empty string, not left out.
  auto text = [&](const char* k) { return tag.find(k)->as_string(); };
  const std::string payload = *io::base64_decode(text("payload"));
  // The digest is that of the decoded payload, which is what is uploaded and signed, not of its
  // base64 text.
  const oci::Digest layer = oci::sha256(payload);
  const std::string config = "{}";
  // The blobs go up before the manifest, because a registry may refuse a manifest that names blobs
  // it doesn't hold. The two bytes of `{}` are the size 2 stated for the configuration below.
  for (const std::string* blob : {&payload, &config}) push_blob(options, repo, *blob);
  json::Object annotations{{"dev.cosignproject.cosign/signature", text("signature")}};
  // Certificate and log bundle become annotations only when there is something in them, so a key's
  // signature carries just the signature annotation.
  if (!text("certificate").empty())
    annotations.set("dev.sigstore.cosign/certificate", text("certificate"));
  if (!text("bundle").empty()) annotations.set("dev.sigstore.cosign/bundle", text("bundle"));
  json::Value manifest = json::Object{
      {"schemaVersion", 2},
      {"mediaType", "application/vnd.oci.image.manifest.v1+json"},
      {"config", json::Object{{"mediaType", "application/vnd.oci.image.config.v1+json"},
                              {"digest", oci::sha256(config).to_string()},
                              {"size", 2}}},
      {"layers",
       json::Array{json::Object{{"mediaType", "application/vnd.dev.cosign.simplesigning.v1+json"},
                                {"digest", layer.to_string()},
                                {"size", static_cast<long>(payload.size())},
                                {"annotations", annotations}}}}};
  // The tag is derived from the signed image's digest: `sha256:ab12...` becomes
  // `sha256-ab12....sig`, because a tag can't contain a colon. This is how a verifier finds the
  // signatures of an image.
  push_manifest(options, repo, "sha256-" + digest.hex + ".sig", manifest,
                "application/vnd.oci.image.manifest.v1+json");
}

// The simple-signing payload of a signature of the image `digest`.
std::string simple_signing(const oci::Digest& digest,
                           std::string_view type = "cosign container image signature") {
  // The JSON is put together as text, so equal arguments give equal bytes. Tests rely on that when
  // they compute a payload's digest again to find its blob. The manifest digest inside ties the
  // signature to one image, and `type` can be replaced to make a payload that is correctly signed
  // but of the wrong kind.
  return R"({"critical":{"identity":{"docker-reference":"pkg"},"image":{)"
         R"("docker-manifest-digest":")" +
         digest.to_string() + R"("},"type":")" + std::string(type) + R"("},"optional":null})";
}

// A P-256 key of a key authority's signer.
class SigningKey {
 public:
  std::string public_pem() const {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PUBKEY(bio, key_.get());
    char* data = nullptr;
    const std::string pem(data, static_cast<std::size_t>(BIO_get_mem_data(bio, &data)));
    BIO_free(bio);
    return pem;
  }
  // The pieces of a signature tag (push_signature_tag) signing `payload`.
  json::Value tag(const std::string& payload) const {
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, key_.get());
    // The signing call is made twice. With a null output it only reports how much room a signature
    // may need, and the second call writes it.
    std::size_t len = 0;
    EVP_DigestSign(md, nullptr, &len, reinterpret_cast<const unsigned char*>(payload.data()),
                   payload.size());
    std::string sig(len, '\0');
    EVP_DigestSign(md, reinterpret_cast<unsigned char*>(sig.data()), &len,
                   reinterpret_cast<const unsigned char*>(payload.data()), payload.size());
    // An ECDSA signature is DER-encoded and varies in length, and the first call gave an upper
    // bound. Without the cut, unused zero bytes at the end would be encoded as part of the
    // signature.
    sig.resize(len);
    EVP_MD_CTX_free(md);
    // Certificate and bundle are present but empty, as push_signature_tag reads both without
    // checking that they exist.
    return json::Object{{"payload", io::base64_encode(payload)},
                        {"signature", io::base64_encode(sig)},
                        {"certificate", ""},
                        {"bundle", ""}};
  }

 private:
  // Each object generates a key of its own when it is constructed, so two SigningKey variables
  // never stand for the same signer unless one is bound to the other. The deleter frees the key
  // with the object.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_{EVP_EC_gen("P-256"), EVP_PKEY_free};
};

// Verification settings of one key authority "team" reading its key from the
// Secret `secret`, with `hash` as its hash algorithm.
v1beta1::ImageVerification key_settings(const std::string& secret,
                                        const std::string& hash = "sha256") {
  // The key part is optional and has to be created before its fields are set. The keyless part
  // stays unset, so the authority judges by key alone. With a single authority, error texts read
  // "fails 1 of 1 authorities".
  v1beta1::CosignAuthority authority;
  authority.name = "team";
  authority.key.emplace();
  authority.key->secret_ref.secret.name = secret;
  authority.key->secret_ref.key = "cosign.pub";
  authority.key->hash_algorithm = hash;
  v1beta1::ImageVerification out{.provider = "Cosign",
                                 .cosign = v1beta1::CosignVerificationConfig{}};
  out.cosign->authorities.push_back(authority);
  return out;
}

// The defaults describe a valid keyless signature attached as a bundle, so a table row names only
// what differs from that. Designated initializers must follow the order of declaration, which
// matters when a field is added or moved.
struct Case {
  const char* name;
  // The signing: keyless or keyed, through which authority, as whom.
  std::string signer = "keyless";
  // Which certificate authority issues the signer's certificate; the table also uses "expired" and
  // "untrusted".
  std::string ca = "good";
  // `iss` and `sub` are whom the signer signs as, while `identity` is what the policy accepts.
  // Mismatch rows change the policy and leave the signer alone.
  std::string iss = "https://ci.example";
  std::string sub = "https://ci.example/org/repo/release";
  // What the authority accepts.
  v1beta1::Identity identity{.issuer = "https://ci.example", .subject = "https://ci.example/org/repo/release"};
  std::string key_type = "ec";  // keyed: ec (P-256), rsa or ed25519
  bool wrong_key = false;
  // "self" signs the case's own image, "other" a different one, whose signature is then attached
  // to this image.
  std::string sign_over = "self";
  bool tamper = false;
  bool drop_tlog = false;
  bool attach = true;
  // "bundle" or "tag", the latter being the classic signature tag that the test pushes itself.
  std::string layout = "bundle";
  std::string attestation;     // predicate type of an attestation attached too
  std::string want_predicate;  // the authority's attestation
};

// Combines the signing peers, a registry and a fetcher. Tests push an image, have it signed, then
// validate it through the fetcher. The transport and keychain are declared before the fetcher that
// is built over them, and options() lends them out as raw pointers, so neither may be replaced
// while a test runs.
class SignatureVerification : public ::testing::Test {
 protected:
  void SetUp() override {
    peers_ = test::sigstore::install(VELMORA_SIGSTORE_PEERS);
    // Where the peers can't be installed the tests are skipped, not failed. The skip returns at
    // once, so no registry is started.
    if (!peers_.ready) GTEST_SKIP() << peers_.why;
    // Plain HTTP: the attaching library speaks nothing else to a loopback registry.
    auto r = test::peers::Registry::start();
    ASSERT_TRUE(r) << r.error().text();
    registry_ = std::move(*r);
    auto t = http::new_curl_transport({.connect_timeout = 5s});
    ASSERT_TRUE(t) << t.error().text();
    transport_ = std::move(*t);
    keychain_ = remote::static_keychain({});
    // The scheme is stated, so the fetcher needn't find out which one the registry speaks.
    fetcher_ = new_remote_fetcher({.keychain = *keychain_, .transport = *transport_, .scheme = remote::Scheme::kHttp});
  }
  remote::Options options() const {
    return {.transport = transport_.get(), .keychain = keychain_.get(), .scheme = remote::Scheme::kHttp};
  }
  // Pushes a random image as repo:v1 and returns its digest and manifest.
  std::pair<oci::Digest, std::string> push_image(const std::string& repo, std::uint32_t seed) {
    // The seed sets the image's random content. Tests use a different seed for each image, so that
    // their digests differ and a signature of one can't be valid for another.
    return push(options(), registry_->host() + "/" + repo,
                *oci::fixtures::random_image(256, 1, seed));
  }
  void push_signature_tag(const std::string& repo, const oci::Digest& digest, const json::Value& tag) {
    // The namespace is written out because the member of the same name hides the free function; an
    // unqualified call would look only at the member.
    vpkg::push_signature_tag(options(), registry_->host() + "/" + repo, digest, tag);
  }

  test::sigstore::Peers peers_;
  std::unique_ptr<test::peers::Registry> registry_;
  std::shared_ptr<http::Transport> transport_;
  std::shared_ptr<const remote::Keychain> keychain_;
  std::shared_ptr<const ::velmora::vpkg::Fetcher> fetcher_;
};

// Works in three passes: push an image for each row and describe it in a plan, let the peer sign
// and judge all of them in one run, then validate each image here and compare. The table holds no
// expected verdict; the peer's answer is the expectation, and the count at the end guards against
// both sides failing alike.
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
  // The image whose signature the "other" rows attach. Seed 999 lies outside the range the rows
  // use, so its digest belongs to none of them.
  const auto other = push_image("sig/other", 999);
  std::uint32_t seed = 1;
  for (const Case& c : cases) {
    const std::string repo = "sig/case" + std::to_string(seed);
    // The repository name above was built from `seed` before it is advanced here, so the row at
    // index 0 is `sig/case1`.
    images.push_back(push_image(repo, seed++));
    // One row for the peer. The manifests travel as base64 so that their bytes, and with them the
    // digests, arrive unchanged.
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
  // The parser takes text, so the peer's trusted root is encoded again first. It describes the
  // mock authority and log, and without it no keyless signature made here could be verified.
  auto root = sig::parse_trusted_root(*json::encode(*out->find("trustedRoot")));
  ASSERT_TRUE(root) << root.error().text();
  auto trusted_root = std::make_shared<const sig::TrustedRoot>(std::move(*root));

  const json::Array& results = out->find("cases")->as_array();
  // Results are matched to rows by position, so a missing one must stop the test before the loop
  // reads past the end or pairs a verdict with the wrong row.
  ASSERT_EQ(results.size(), std::size(cases));
  int passed = 0;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const json::Value& r = results[i];
    const std::string repo = "sig/case" + std::to_string(i + 1);
    // A result with a "tag" leaves the attaching to this test. For the others there is nothing to
    // push here.
    if (const json::Value* tag = r.find("tag")) push_signature_tag(repo, images[i].first, *tag);

    // A new key source for each row, so the key of one row can't make the next one pass.
    auto keys = std::make_shared<Keys>();
    keys->pems["signing"] = r.find("key_pem")->as_string();
    v1beta1::CosignAuthority authority;
    authority.name = "release";
    // An authority gets either a key or a list of identities, following how the row was signed.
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
    // The reference names the digest, so the verdict concerns exactly the image the peer was told
    // to sign.
    auto ref = oci::Reference::parse(registry_->host() + "/" + repo + "@" + images[i].first.to_string());
    ASSERT_TRUE(ref);
    auto ours = validator->validate(Ctx{}.with_timeout(60s), *ref, settings, {});
    const std::string peer = r.find("peer_error")->as_string();
    // Only the verdicts have to agree, as the two verifiers word their reasons differently. On a
    // mismatch both reasons are printed.
    EXPECT_EQ(bool(ours), peer.empty()) << "ours: " << (ours ? "passes" : ours.error().text())
                                        << "\npeer: " << (peer.empty() ? "passes" : peer);
    if (!ours) {
      // A refusal must be kPermissionDenied. Otherwise a network failure or an unreadable key
      // could pass for a correct rejection.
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
  // The temporary stream closes at the end of the statement, so the file is complete before a
  // client reads it.
  std::ofstream(kubeconfig) << (*server)->kubeconfig(standin::Auth::kToken);

  // Three separate keys: `key` signs the image, while `other` and `third` sign nothing and serve
  // as keys that must not match.
  const SigningKey key, other, third;
  const std::string pem = key.public_pem();
  // Setup reaches the API server through this configuration directly. The validator must find the
  // same server by itself, through KUBECONFIG.
  auto rest = (*server)->rest_config(standin::Auth::kToken);
  ASSERT_TRUE(rest) << rest.error().text();
  auto kube = kubeclient::new_client(*rest);
  ASSERT_TRUE(kube) << kube.error().text();
  // The Namespace is created first, because the Secrets after it live in it. Secret data is base64
  // in JSON, so the PEM text is encoded once more.
  for (
      const std::string& doc :
      {std::string(
           R"({"apiVersion":"v1","kind":"Namespace","metadata":{"name":"velmora-system"}})"),
       R"({"apiVersion":"v1","kind":"Secret","metadata":{"name":"signing","namespace":"velmora-system"},)"
       R"("data":{"cosign.pub":")" +
           io::base64_encode(pem) + R"("}})",
       // A data key holding two keys: the signing key second, or neither.
       R"({"apiVersion":"v1","kind":"Secret","metadata":{"name":"pair","namespace":"velmora-system"},)"
       R"("data":{"cosign.pub":")" +
           io::base64_encode(other.public_pem() + pem) + R"("}})",
       R"({"apiVersion":"v1","kind":"Secret","metadata":{"name":"others","namespace":"velmora-system"},)"
       R"("data":{"cosign.pub":")" +
           io::base64_encode(other.public_pem() + third.public_pem()) + R"("}})"}) {
    auto object = kube::Unstructured::from_value(*json::parse(doc));
    ASSERT_TRUE(object);
    auto made = (*kube)->create(Ctx{}.with_timeout(10s), *object);
    ASSERT_TRUE(made) << made.error().text();
  }

  // A keyed signature of an image in the classic signature tag.
  const auto image = push_image("keyed/pkg", 4242);
  // The image is signed by `key` alone, so each verdict below depends on which keys the named
  // Secret holds.
  push_signature_tag("keyed/pkg", image.first, key.tag(simple_signing(image.first)));

  auto settings_for = [](const std::string& secret) { return key_settings(secret); };
  const auto ref = *oci::Reference::parse(registry_->host() + "/keyed/pkg@" + image.first.to_string());
  // The start shared by the errors in which the key can't be read. What follows is the secret's
  // name and the reason, which tells these cases apart.
  const std::string failed = ref.to_string() + " fails 1 of 1 authorities: authority \"team\": cannot read the "
                                               "public key from key \"cosign.pub\" of secret ";
  // The way to build a cluster client is handed to the validator, so the last block can leave it
  // out and check what happens then.
  const kubeclient::ClientMaker over_network = [](const kubeclient::RestConfig& config) {
    return kubeclient::new_client(config);
  };
  {
    test::ScopedEnv env("KUBECONFIG", kubeconfig);
    auto validator = new_signature_validator(fetcher_, nullptr, nullptr, {}, over_network);
    auto ok = validator->validate(Ctx{}.with_timeout(60s), ref, settings_for("signing"), {});
    EXPECT_TRUE(ok) << ok.error().text();
    // The signing key is the second in this Secret, so a validator that read just the first PEM
    // block would refuse the image.
    auto pair = validator->validate(Ctx{}.with_timeout(60s), ref, settings_for("pair"), {});
    EXPECT_TRUE(pair) << pair.error().text();
    auto others = validator->validate(Ctx{}.with_timeout(60s), ref, settings_for("others"), {});
    ASSERT_FALSE(others);
    // The whole text is compared because it shows how far the check came: the tag was found, its
    // layer 0 was read, and both keys were tried.
    EXPECT_EQ(others.error().text(),
              ref.to_string() +
                  " fails 1 of 1 authorities: authority \"team\": no signature verifies "
                  "(sha256-" +
                  image.first.hex +
                  ".sig layer 0: the signature verifies with none of the "
                  "authority's 2 keys)");
    auto missing = validator->validate(Ctx{}.with_timeout(60s), ref, settings_for("elsewhere"), {});
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().text().starts_with(failed + "\"elsewhere\": ")) << missing.error().text();
    // The lookup's own code comes through, so an absent Secret can be told from a signature that
    // was refused.
    EXPECT_EQ(missing.error().code(), Code::kNotFound) << missing.error().text();
  }
  {
    test::ScopedEnv env("KUBECONFIG", tmp.path + "/no-such-kubeconfig");
    // Inside a pod this variable is set and a client could fall back to the in-cluster
    // configuration. Unsetting it leaves no cluster to find.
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
    // The other arguments are left at their defaults, so there is no client maker. Even with a
    // usable kubeconfig this must be an error that says so, not a verdict on the signature.
    auto unreachable = new_signature_validator(fetcher_)->validate(Ctx{}.with_timeout(60s), ref,
                                                                    settings_for("signing"), {});
    ASSERT_FALSE(unreachable);
    EXPECT_EQ(unreachable.error().text(), failed + "\"signing\": no cluster client maker given for signature keys");
    EXPECT_EQ(unreachable.error().code(), Code::kFailedPrecondition);
  }
}

// Attachments of other artifact types (SBOMs, scans) listed before a
// signature bundle in the referrers tag do not push the bundle out of the
// referrers read.
TEST_F(SignatureVerification, OtherReferrersListedFirstDoNotPushASignatureOut) {
  const auto image = push_image("sig/crowded", 77);
  const std::string repo = registry_->host() + "/sig/crowded";
  json::Array entries;
  const std::string config = "{}";
  // The configuration blob is the same for all the SBOM manifests, so one upload is enough.
  push_blob(options(), repo, config);
  // With 64 SBOMs listed, the bundle becomes the 65th entry. A reader that took the first 64
  // entries of whatever type would never see it.
  for (int i = 0; i < 64; ++i) {
    // The number in the name makes each SBOM different, and so each manifest's digest. Otherwise
    // the index would list one manifest 64 times.
    const std::string sbom =
        R"({"spdxVersion":"SPDX-2.3","name":"sbom )" + std::to_string(i) + "\"}";
    push_blob(options(), repo, sbom);
    json::Value manifest = json::Object{
        {"schemaVersion", 2},
        {"mediaType", "application/vnd.oci.image.manifest.v1+json"},
        {"artifactType", "application/spdx+json"},
        {"config", json::Object{{"mediaType", "application/vnd.oci.empty.v1+json"},
                                {"digest", oci::sha256(config).to_string()},
                                {"size", 2}}},
        {"layers", json::Array{json::Object{{"mediaType", "application/spdx+json"},
                                            {"digest", oci::sha256(sbom).to_string()},
                                            {"size", static_cast<long>(sbom.size())}}}},
        {"subject", json::Object{{"mediaType", "application/vnd.oci.image.manifest.v1+json"},
                                 {"digest", image.first.to_string()},
                                 {"size", static_cast<long>(image.second.size())}}}};
    // Encoded here to learn digest and size for the index entry. push_manifest encodes the same
    // value again, and the two must agree byte for byte or the entry would point to nothing.
    const std::string bytes = *json::encode(manifest);
    push_manifest(options(), repo, "sbom-" + std::to_string(i), manifest,
                  "application/vnd.oci.image.manifest.v1+json");
    // The entry repeats the artifact type, which lets a reader of the index pass over SBOMs
    // without fetching their manifests.
    entries.push_back(json::Object{{"mediaType", "application/vnd.oci.image.manifest.v1+json"},
                                   {"digest", oci::sha256(bytes).to_string()},
                                   {"size", static_cast<long>(bytes.size())},
                                   {"artifactType", "application/spdx+json"}});
  }
  // The registry has no referrers API: the referrers tag lists the SBOMs, and
  // the attaching library adds the bundle after them.
  push_manifest(options(), repo, "sha256-" + image.first.hex,
                json::Object{{"schemaVersion", 2},
                             {"mediaType", "application/vnd.oci.image.index.v1+json"},
                             {"manifests", std::move(entries)}},
                "application/vnd.oci.image.index.v1+json");
  test::TempDir tmp("velmora-sigstore");
  json::Array cases{
      test::sigstore::keyless_case("crowded", repo, image.first.to_string(), image.second, false)};
  // Signing has to follow the push of the referrers tag, because the bundle is added to the index
  // found there. In the other order the push would overwrite the bundle's entry.
  auto out = test::sigstore::sign(
      peers_, json::Object{{"username", ""}, {"password", ""}, {"cases", std::move(cases)}},
      tmp.path);
  ASSERT_TRUE(out) << out.error().text();
  // The peer accepts the signature, so a refusal further down can't be blamed on a bad one.
  ASSERT_EQ(out->find("cases")->as_array()[0].find("peer_error")->as_string(), "");
  // Reads the index back to confirm what the test rests on: 64 SBOMs and one bundle. If the bundle
  // had gone elsewhere, the validation at the end would prove nothing about crowding.
  auto index =
      remote::get_manifest(Ctx{}.with_timeout(60s),
                           *oci::Reference::parse(repo + ":sha256-" + image.first.hex), options());
  ASSERT_TRUE(index) << index.error().text();
  auto listed = json::parse(index->bytes);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->find("manifests")->as_array().size(), 65u) << "the bundle is listed 65th";

  auto root = sig::parse_trusted_root(*json::encode(*out->find("trustedRoot")));
  ASSERT_TRUE(root) << root.error().text();
  v1beta1::CosignAuthority authority;
  authority.name = "release";
  authority.keyless.emplace();
  authority.keyless->identities = kube::List<v1beta1::Identity>(
      {{.issuer = test::sigstore::kIssuer, .subject = test::sigstore::kSubject}});
  v1beta1::ImageVerification settings{.provider = "Cosign",
                                      .cosign = v1beta1::CosignVerificationConfig{}};
  settings.cosign->authorities.push_back(authority);
  // No key source is given, as the one authority is keyless and needs only the trusted root.
  auto validator = new_signature_validator(
      fetcher_, nullptr, std::make_shared<const sig::TrustedRoot>(std::move(*root)));
  auto ok = validator->validate(Ctx{}.with_timeout(60s),
                                *oci::Reference::parse(repo + "@" + image.first.to_string()),
                                settings, {});
  EXPECT_TRUE(ok) << ok.error().text();
}

// A key authority's hash algorithm is the only digest algorithm its bundles
// may sign with: the signing library's bundle over a sha256 digest passes an
// authority of sha256 and no other.
TEST_F(SignatureVerification, AKeyAuthoritysBundlesSignWithItsHashAlgorithm) {
  const auto image = push_image("sig/hashed", 78);
  const std::string repo = registry_->host() + "/sig/hashed";
  // Starts from the helper's keyless case and turns it into one signed with an EC key by
  // overriding two fields.
  json::Value c =
      test::sigstore::keyless_case("keyed", repo, image.first.to_string(), image.second, false);
  c.as_object().set("signer", "keyed");
  c.as_object().set("key_type", "ec");
  test::TempDir tmp("velmora-sigstore");
  auto out = test::sigstore::sign(
      peers_,
      json::Object{{"username", ""}, {"password", ""}, {"cases", json::Array{std::move(c)}}},
      tmp.path);
  ASSERT_TRUE(out) << out.error().text();
  const json::Value& result = out->find("cases")->as_array()[0];
  ASSERT_EQ(result.find("peer_error")->as_string(), "");
  auto keys = std::make_shared<Keys>();
  keys->pems["signing"] = result.find("key_pem")->as_string();
  // No trusted root is passed: the authority judges by its key, which comes from `keys`.
  auto validator = new_signature_validator(fetcher_, keys);
  const auto ref = *oci::Reference::parse(repo + "@" + image.first.to_string());
  auto ok =
      validator->validate(Ctx{}.with_timeout(60s), ref, key_settings("signing", "sha256"), {});
  EXPECT_TRUE(ok) << ok.error().text();
  // Signature, key and image stay the same and only the hash algorithm changes, so the refusal can
  // have no other cause.
  auto other =
      validator->validate(Ctx{}.with_timeout(60s), ref, key_settings("signing", "sha512"), {});
  ASSERT_FALSE(other);
  // The referrer's digest isn't known to the test beforehand, so it is masked as REF before the
  // whole text is compared.
  EXPECT_EQ(test::sigstore::mask_referrers(other.error().text()),
            ref.to_string() +
                " fails 1 of 1 authorities: authority \"team\": no signature verifies "
                "(referrer sha256:REF: the bundle signs a sha256 digest, and the authority's hash "
                "algorithm "
                "is sha512)");
}

// The manifest of a package as the registry's client describes its layers.
oci::ImageParts parts_of(const oci::Image& image) {
  auto m = oci::manifest(image);
  auto layers = image.layers();
  EXPECT_TRUE(m && layers);
  // Takes an image apart so that it can be put together with a chosen digest. Configuration bytes,
  // media types and annotations are carried over, since the rebuilt image must still read as a
  // package.
  oci::ImageParts parts{.manifest_media_type = m->media_type,
                        .config_media_type = m->config.media_type,
                        .raw_config = *image.raw_config(),
                        .layers = {},
                        .annotations = m->annotations};
  // Layers and manifest entries run in the same order, so index i pairs each layer with its
  // annotations. They include the mark by which the package layer is found.
  for (std::size_t i = 0; i < layers->size(); ++i)
    parts.layers.push_back(
        {.layer = (*layers)[i], .annotations = m->layers[i].annotations, .descriptor = {}});
  return parts;
}

// A package id keeps five digits of the digest and folds the source to a DNS
// label, so a package of REG/c-x added without verification can share its id
// with a signed package of REG/c/x: over a TLS registry, as the tool reaches
// one, neither is ever served from the cache for the other.
TEST(TlsRegistryPackageCache, APackageSharingTheIdOfAVerifiedOneIsNeverServedForIt) {
  auto r = test::peers::Registry::start({.tls = true});
  ASSERT_TRUE(r) << r.error().text();
  const auto& registry = **r;
  http::CurlOptions o = remote::registry_transport_options();
  // Only this registry's CA is named, so TLS verification is exercised, not switched off.
  o.tls = {.ca_files = {registry.ca_file()}};
  auto t = http::new_curl_transport(o);
  ASSERT_TRUE(t) << t.error().text();
  std::shared_ptr<http::Transport> transport = std::move(*t);
  std::shared_ptr<const remote::Keychain> keychain = remote::static_keychain(
      {{registry.host(),
        {.username = registry.options().username, .password = registry.options().password}}});
  const remote::Options options{
      .transport = transport.get(), .keychain = keychain.get(), .scheme = remote::Scheme::kHttps};
  const std::string signed_repo = registry.host() + "/c/x", other_repo = registry.host() + "/c-x";
  const auto signed_image =
      push(options, signed_repo, *build_package("getting-started", "s3.example.org"));
  // Builds another package whose digest begins with the same five hex digits as the signed one.
  // Five digits are what an id keeps of a digest, so this half of the id now collides.
  const auto impostor = push(options, other_repo,
                             *oci::fixtures::image_with_digest_prefix(
                                 parts_of(*build_package("impostor", "s3.example.org")),
                                 signed_image.first.hex.substr(0, 5)));
  // These two checks state the premise: different images with one id. `c/x` and `c-x` fold to the
  // same label. Should the id scheme change, the test stops here and doesn't pass for the wrong
  // reason.
  ASSERT_NE(impostor.first, signed_image.first);
  ASSERT_EQ(::velmora::vpkg::friendly_id(other_repo, impostor.first.to_string()),
            ::velmora::vpkg::friendly_id(signed_repo, signed_image.first.to_string()));
  const SigningKey key;
  push_signature_tag(options, signed_repo, signed_image.first,
                     key.tag(simple_signing(signed_image.first)));

  v1beta1::ImageConfig rule;
  rule.metadata.name = "signed";
  // The slash at the end matters: the prefix covers `c/x` but not `c-x`, so just one of the two
  // repositories requires verification.
  rule.spec.match_images.push_back({.type = "Prefix", .prefix = registry.host() + "/c/"});
  rule.spec.verification = key_settings("signing");
  auto keys = std::make_shared<Keys>();
  keys->pems["signing"] = key.public_pem();
  test::TempDir cache("velmora-cache");
  std::shared_ptr<const ::velmora::vpkg::Fetcher> fetcher = new_remote_fetcher(
      {.keychain = *keychain, .transport = *transport, .scheme = remote::Scheme::kHttps});
  auto store = new_static_image_config_store({rule});
  ASSERT_TRUE(store) << store.error().text();
  auto made = new_client(
      fetcher, {.cache_dir = cache.path, .image_config_store = std::move(*store), .keys = keys});
  ASSERT_TRUE(made) << made.error().text();
  auto& c = **made;
  auto name_of = [](const ::velmora::vpkg::Package& p) {
    return p.get_meta()->get_object_meta().name;
  };
  const Ctx ctx = Ctx{}.with_timeout(60s);

  // The package without verification is fetched first, so its entry holds the shared id when the
  // signed one is asked for.
  auto unverified = c.get(ctx, other_repo + ":v1");
  ASSERT_TRUE(unverified) << unverified.error().text();
  EXPECT_EQ(name_of(*unverified), "impostor");
  EXPECT_TRUE(unverified->applied_image_configs.empty());
  ASSERT_EQ(cache.entries().size(), 1u);
  // The first round meets the impostor's entry and must not serve it. The second meets the entry
  // the first one left, and has to report the same package, digest and applied rule.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto verified = c.get(ctx, signed_repo + ":v1");
    ASSERT_TRUE(verified) << verified.error().text();
    EXPECT_EQ(name_of(*verified), "getting-started");
    EXPECT_EQ(verified->digest, signed_image.first.to_string());
    EXPECT_EQ(verified->applied_image_configs,
              (std::vector<::velmora::vpkg::ImageConfig>{{"signed", "VerifyImage"}}));
  }
  EXPECT_EQ(cache.entries().size(), 1u) << "the entry was replaced";
  // The opposite direction: the signed package's entry now holds the id and must not be served for
  // the other repository.
  auto again = c.get(ctx, other_repo + ":v1");
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(name_of(*again), "impostor");
}

// A registry that misbehaves behind a front of the test's own
// (test/peers/registry_front.h), reached with the tool's registry transport
// with its idle bound and the window of its minimum rate shortened from a
// minute to kBound, so that no test waits a minute for each.
constexpr auto kBound = 2s;

// Tests use two routes to one registry. What they set up goes straight to it through direct() and
// upstream(), while validate() and get() go through the front, where a test adds rules that spoil
// chosen answers. Digests don't depend on the host, so an image pushed by one route is found by
// the other.
class HostileRegistry : public ::testing::Test {
 protected:
  void SetUp() override {
    auto r = test::peers::Registry::start();
    ASSERT_TRUE(r) << r.error().text();
    registry_ = std::move(*r);
    front_ = std::make_unique<test::peers::RegistryFront>(registry_->host());
    http::CurlOptions o = remote::registry_transport_options();
    // Shortened where the tool's transport has them, and only there.
    if (o.response_idle_timeout.count() > 0) o.response_idle_timeout = kBound;
    // The bounds are shortened, never added. If the tool's transport lost one, setting it here
    // would hide that, and the tests would no longer say anything about the tool.
    if (o.min_rate_bytes > 0) o.min_rate_window = kBound;
    o.connect_timeout = 5s;
    auto t = http::new_curl_transport(o);
    ASSERT_TRUE(t) << t.error().text();
    transport_ = std::move(*t);
    keychain_ = remote::static_keychain({});
    fetcher_ = new_remote_fetcher(
        {.keychain = *keychain_, .transport = *transport_, .scheme = remote::Scheme::kHttp});
    // The key and the key source are set up by their member initializers, before SetUp runs. Each
    // signature made by signed_package can therefore be checked by validate().
    keys_->pems["signing"] = key_.public_pem();
    // A registry takes its time over a manifest of many layers.
    auto setup = http::new_curl_transport({.connect_timeout = 5s});
    ASSERT_TRUE(setup) << setup.error().text();
    setup_transport_ = std::move(*setup);
  }
  // Straight to the registry, for what the tests set up.
  remote::Options direct() const {
    // Uses the second transport, which was built without the shortened bounds, so a slow answer
    // during setup isn't mistaken for the behavior under test.
    return {.transport = setup_transport_.get(),
            .keychain = keychain_.get(),
            .scheme = remote::Scheme::kHttp};
  }
  std::string upstream(const std::string& repo) const { return registry_->host() + "/" + repo; }
  std::string front(const std::string& repo) const { return front_->host() + "/" + repo; }
  // A package pushed as REPO:v1 and signed by key_ in its signature tag.
  std::pair<oci::Digest, std::string> signed_package(const std::string& repo,
                                                     std::string payload_type = {}) {
    auto image = push(direct(), upstream(repo), *build_package("hostile", "hostile.example.org"));
    // An empty type stands for the default of simple_signing. Another type still gets a valid
    // signature by key_, so only the type is wrong.
    const std::string payload = payload_type.empty() ? simple_signing(image.first)
                                                     : simple_signing(image.first, payload_type);
    push_signature_tag(direct(), upstream(repo), image.first, key_.tag(payload));
    return image;
  }
  Result<void> validate(const std::string& repo, const oci::Digest& digest) const {
    // The context allows 120 seconds against a bound of two. A kDeadlineExceeded that arrives
    // after about two seconds is the transport's, not the context's.
    return new_signature_validator(fetcher_, keys_)
        ->validate(Ctx{}.with_timeout(120s),
                   *oci::Reference::parse(front(repo) + "@" + digest.to_string()),
                   key_settings("signing"), {});
  }
  Result<void> get(const std::string& repo) const {
    // A new cache directory for each call, so a package fetched earlier can't answer in place of
    // the front.
    test::TempDir cache("velmora-cache");
    auto c = new_client(fetcher_, {.cache_dir = cache.path});
    if (!c) return std::unexpected(std::move(c).error());
    auto got = (*c)->get(Ctx{}.with_timeout(120s), front(repo) + ":v1");
    if (!got) return std::unexpected(std::move(got).error());
    return {};
  }
  // The package layer of `manifest`.
  static std::string package_layer(const std::string& manifest) {
    const auto parsed = json::parse(manifest);
    for (const json::Value& l : parsed->find("layers")->as_array()) {
      // Layers may have no annotations at all, or none with this key. Both give null, and such a
      // layer is passed over.
      const json::Value* a = l.find("annotations");
      const json::Value* mark = a ? a->find(::velmora::vpkg::kAnnotationKey) : nullptr;
      if (mark && mark->as_string() == ::velmora::vpkg::kPackageAnnotation)
        return l.find("digest")->as_string();
    }
    ADD_FAILURE() << "no package layer";
    return {};
  }

  std::unique_ptr<test::peers::Registry> registry_;
  std::unique_ptr<test::peers::RegistryFront> front_;
  std::shared_ptr<http::Transport> transport_, setup_transport_;
  std::shared_ptr<const remote::Keychain> keychain_;
  std::shared_ptr<const ::velmora::vpkg::Fetcher> fetcher_;
  const SigningKey key_;
  std::shared_ptr<Keys> keys_ = std::make_shared<Keys>();
};

// A request the registry accepts and never answers fails at the idle bound,
// naming the request and the bound, for a signature check and a package fetch.
TEST_F(HostileRegistry, ARequestNeverAnsweredEndsAtTheIdleBound) {
  // The package is pushed and signed before the front has any rule, and by the direct route, so
  // the silence below affects nothing but the reads.
  const auto image = signed_package("hostile/silent");
  {
    SCOPED_TRACE("the referrers of a signed image");
    front_->add({.method = "GET",
                 .path = "/referrers/",
                 .kind = test::peers::RegistryFront::Kind::kSilent});
    auto r = validate("hostile/silent", image.first);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), Code::kDeadlineExceeded) << r.error().text();
    const std::string ref = front("hostile/silent") + "@" + image.first.to_string();
    // The exact text pins down which step stalled. Reading the referrers comes to an error that
    // names the request, and isn't taken to mean that there are no signatures.
    EXPECT_EQ(r.error().text(), "cannot read the signatures of " + ref + ": listing referrers of " +
                                    ref + ": GET http://" + front_->host() +
                                    "/v2/hostile/silent/referrers/" + image.first.to_string() +
                                    ": timeout awaiting response headers (nothing for 2s)");
  }
  {
    SCOPED_TRACE("the manifest of a package");
    front_->add(
        {.method = "", .path = "/manifests/", .kind = test::peers::RegistryFront::Kind::kSilent});
    auto r = get("hostile/silent");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), Code::kDeadlineExceeded) << r.error().text();
    // The rule names no method, so the expected text starts after it and fits whichever request
    // for the manifest stalls first.
    EXPECT_NE(r.error().text().find(" http://" + front_->host() +
                                    "/v2/hostile/silent/manifests/v1: timeout "
                                    "awaiting response headers (nothing for 2s)"),
              std::string::npos)
        << r.error().text();
  }
}

// An answer that trickles in below the minimum rate is cut once a window has
// gone by, naming the request and the bound: a package layer, streamed to
// the package reader, and a signature's payload.
TEST_F(HostileRegistry, AnAnswerBelowTheMinimumRateIsCut) {
  const auto image = signed_package("hostile/drip");
  // Building the payload again gives the same bytes that signed_package signed, so this is the
  // digest of the blob in the signature tag.
  const std::string payload = oci::sha256(simple_signing(image.first)).to_string();
  const std::string layer = package_layer(image.second);
  // The number of bytes that trickled through varies from run to run, so the checks match the text
  // before and after it.
  const std::string below = " bytes in 2s, below the minimum of 1024 bytes a second";
  {
    SCOPED_TRACE("a package layer");
    front_->add({.method = "GET",
                 .path = "/blobs/" + layer,
                 .kind = test::peers::RegistryFront::Kind::kDrip});
    auto r = get("hostile/drip");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), Code::kDeadlineExceeded) << r.error().text();
    // The layer is read while the package is being parsed, so other steps may be named in front.
    // The request is therefore looked for anywhere in the text.
    EXPECT_NE(r.error().text().find("GET http://" + front_->host() + "/v2/hostile/drip/blobs/" +
                                    layer + ": the transfer moved "),
              std::string::npos)
        << r.error().text();
    EXPECT_TRUE(r.error().text().ends_with(below)) << r.error().text();
  }
  {
    SCOPED_TRACE("a signature's payload");
    front_->add({.method = "GET",
                 .path = "/blobs/" + payload,
                 .kind = test::peers::RegistryFront::Kind::kDrip});
    auto r = validate("hostile/drip", image.first);
    // The image's manifest and the signature tag arrive normally here, and only the payload blob
    // drips. The error has to name layer 0 of the tag, and a cut transfer must not count as a
    // missing signature.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), Code::kDeadlineExceeded) << r.error().text();
    EXPECT_TRUE(r.error().text().starts_with(
        "cannot read the signatures of " + front("hostile/drip") + "@" + image.first.to_string() +
        ": sha256-" + image.first.hex + ".sig layer 0: GET http://" + front_->host() +
        "/v2/hostile/drip/blobs/" + payload + ": the transfer moved "))
        << r.error().text();
    EXPECT_TRUE(r.error().text().ends_with(below)) << r.error().text();
  }
}

// Garbage where the signature tag's manifest should be ends the check with
// an error that names the request or what could not be read, never a pass.
TEST_F(HostileRegistry, GarbageAnswersFailTheCheckClearly) {
  const auto image = signed_package("hostile/garbage");
  const std::string ref = front("hostile/garbage") + "@" + image.first.to_string();
  // This and `ref` are built with the host of the first front. The loop starts a new front for
  // each case and swaps the names in the expected text.
  const std::string url = "http://" + front_->host() + "/v2/hostile/garbage/manifests/sha256-" +
                          image.first.hex + ".sig";
  struct Garbage {
    const char* name;
    std::string answer;
    Code code;
    std::string text;  // a part of the error
  };
  const std::string json_type = "Content-Type: application/vnd.oci.image.manifest.v1+json\r\n";
  // The second answer is complete HTTP: `not json!` has the nine bytes it announces. It is read in
  // full, can't be parsed, and counts as no signature. The third announces 1000 bytes and sends
  // eight, so it is a failed transfer and gives kUnavailable.
  const Garbage cases[] = {
      {"bytes that are not HTTP", "SSH-2.0-OpenSSH_9.6\r\n", Code::kUnavailable,
       "GET " + url + ": "},
      {"a manifest that is not JSON",
       "HTTP/1.1 200 OK\r\n" + json_type +
           "Content-Length: 9\r\nConnection: close\r\n\r\nnot json!",
       Code::kPermissionDenied,
       "no signatures found for " + ref + "; sha256-" + image.first.hex +
           ".sig: the manifest is not a JSON object"},
      {"an answer cut short",
       "HTTP/1.1 200 OK\r\n" + json_type +
           "Content-Length: 1000\r\nConnection: close\r\n\r\n{\"schema",
       Code::kUnavailable, "GET " + url + ": "},
  };
  for (const Garbage& c : cases) {
    SCOPED_TRACE(c.name);
    // A new front starts without rules, so the answer of the previous case can't be served again.
    front_ = std::make_unique<test::peers::RegistryFront>(registry_->host());
    front_->add({.method = "GET",
                 .path = "/manifests/sha256-" + image.first.hex + ".sig",
                 .kind = test::peers::RegistryFront::Kind::kRaw,
                 .answer = c.answer});
    const std::string url_now = "http://" + front_->host() +
                                "/v2/hostile/garbage/manifests/sha256-" + image.first.hex + ".sig";
    std::string want = c.text;
    // Searching on from `at + 1` ends the loop even when the old and new names are equal; starting
    // again from `at` would find the same place forever.
    for (auto at = want.find(url); at != std::string::npos; at = want.find(url, at + 1))
      want.replace(at, url.size(), url_now);
    const std::string ref_now = front("hostile/garbage") + "@" + image.first.to_string();
    for (auto at = want.find(ref); at != std::string::npos; at = want.find(ref, at + 1))
      want.replace(at, ref.size(), ref_now);
    auto r = validate("hostile/garbage", image.first);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), c.code) << r.error().text();
    EXPECT_NE(r.error().text().find(want), std::string::npos) << r.error().text();
  }
}

// An answer without end (no length, bytes until the client stops) is read no
// further than the bound of a manifest or an index.
TEST_F(HostileRegistry, AnEndlessAnswerIsReadNoFurtherThanItsBound) {
  // The signature is a valid one, so the failure can come only from the endless answer.
  const auto image = signed_package("hostile/endless");
  for (const std::string& path :
       {std::string("/referrers/"), "/manifests/sha256-" + image.first.hex + ".sig"}) {
    SCOPED_TRACE(path);
    // A new front for each path leaves the other path undisturbed and starts the count of bytes
    // sent from zero.
    front_ = std::make_unique<test::peers::RegistryFront>(registry_->host());
    front_->add(
        {.method = "GET",
         .path = path,
         .kind = test::peers::RegistryFront::Kind::kEndless,
         .answer =
             "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n\r\n"});
    auto r = validate("hostile/endless", image.first);
    ASSERT_FALSE(r);
    // 4194304 is 4 * 1024 * 1024. The error must come from the size bound: a check that waited for
    // the end of the answer would never see one.
    EXPECT_TRUE(r.error().text().ends_with(": the response body is larger than 4194304 bytes"))
        << r.error().text();
    // The client stops at 4 MiB; what the sockets held besides is all that went.
    EXPECT_LT(front_->bytes_sent(), 32u << 20);
  }
}

// A signature tag whose manifest lists 25,000 layers (3.4 MB, within the
// registry's bound of a manifest) is read for its first 64 layers, and the
// verdict says so.
TEST_F(HostileRegistry, ASignatureTagOfManyLayersIsReadNoFurtherThanItsBound) {
  const auto image =
      push(direct(), upstream("hostile/layers"), *build_package("hostile", "hostile.example.org"));
  const std::string payload = simple_signing(image.first);
  const std::string config = "{}";
  // One upload of the payload is enough, because all the layers listed below name the same blob.
  push_blob(direct(), upstream("hostile/layers"), payload);
  push_blob(direct(), upstream("hostile/layers"), config);
  // Layers without a signature annotation: the smallest a layer can be listed.
  json::Array layers;
  for (int i = 0; i < 25000; ++i)
    layers.push_back(json::Object{{"mediaType", "application/vnd.dev.cosign.simplesigning.v1+json"},
                                  {"digest", oci::sha256(payload).to_string()},
                                  {"size", static_cast<long>(payload.size())}});
  push_manifest(
      direct(), upstream("hostile/layers"), "sha256-" + image.first.hex + ".sig",
      json::Object{
          {"schemaVersion", 2},
          {"mediaType", "application/vnd.oci.image.manifest.v1+json"},
          {"config", json::Object{{"mediaType", "application/vnd.oci.image.config.v1+json"},
                                  {"digest", oci::sha256(config).to_string()},
                                  {"size", 2}}},
          {"layers", std::move(layers)}},
      "application/vnd.oci.image.manifest.v1+json");
  // The image has no usable signature, so a refusal is certain. What is tested is how much was
  // read and how the verdict reports it.
  auto r = validate("hostile/layers", image.first);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), Code::kPermissionDenied);
  const std::string tag = "sha256-" + image.first.hex + ".sig";
  const std::string none = ": the layer has no signature annotation";
  // Each of the 64 layers read counts as an item that could not be used, but only the first three
  // are spelled out, which keeps the message short. The last part tells the user that the list was
  // cut at 64 of 25000.
  EXPECT_EQ(r.error().text(),
            "no signatures found for " + front("hostile/layers") + "@" + image.first.to_string() +
                "; 64 items could not be read, the first 3: " + tag + " layer 0" + none + "; " +
                tag + " layer 1" + none + "; " + tag + " layer 2" + none + "; " + tag +
                " lists 25000 layers, of which the first 64 were read");
  // One download for each layer read, though all of them name the same blob. The count shows that
  // the remaining 24936 layers caused no request.
  EXPECT_EQ(front_->requests("/blobs/", "GET"), 64u);
}

// A signed payload that is not of the container image signature type is
// refused, whoever signed it.
TEST_F(HostileRegistry, ASignedPayloadOfAnotherTypeIsRefused) {
  // The payload is signed with the authority's own key and names the right digest, so its type is
  // the one thing wrong with it.
  const auto image = signed_package("hostile/typed", "atomic container signature");
  auto r = validate("hostile/typed", image.first);
  ASSERT_FALSE(r);
  // The text names the type and not a failed signature, so a valid signature isn't reported as a
  // forged one.
  EXPECT_EQ(r.error().text(),
            front("hostile/typed") + "@" + image.first.to_string() +
                " fails 1 of 1 authorities: authority \"team\": no signature verifies (sha256-" +
                image.first.hex +
                ".sig layer 0: the signed payload is of type \"atomic "
                "container signature\", not \"cosign container image signature\")");
}

}  // namespace
}  // namespace velmora::internal::vpkg
