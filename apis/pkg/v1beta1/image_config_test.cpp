/*
 * Pins down the written form of image configs and the independence of their copies. One test takes
 * a full object through YAML and JSON, one encodes nearly empty records to show which keys remain,
 * and one edits a copy and checks the source. The expected texts are exact, so a renamed key, a
 * changed field order or a changed omission rule in a fields() function fails here.
 */
#include "apis/pkg/v1beta1/image_config.h"

#include <gtest/gtest.h>

#include "platform/kube/codec.h"
#include "platform/kube/round_trip_for_test.h"

namespace velmora::apis::pkg::v1beta1 {
namespace {


// Both kinds of authority appear, one with a key and one keyless, and one match has a type while
// the other has none. That exercises optional parts in their present and absent states within a
// single object.
TEST(ImageConfig, RoundTripsRealisticRules) {
  // The YAML keys are in alphabetical order, while the JSON follows the order of fields(): a match
  // is prefix, type in YAML but type, prefix in JSON. insecureIgnoreSCT is false yet still
  // written, because its optional holds a value and only an absent one is left out.
  kube::testing::expect_round_trip<ImageConfig>(
      VELMORA_GOREF_YAMLREF,
      "apiVersion: pkg.velmora.io/v1beta1\n"
      "kind: ImageConfig\n"
      "metadata:\n"
      "  creationTimestamp: null\n"
      "  name: acme-signed\n"
      "spec:\n"
      "  matchImages:\n"
      "  - prefix: registry.example.org/acme\n"
      "    type: Prefix\n"
      "  - prefix: registry.example.org/velmora/provider-\n"
      "  registry:\n"
      "    authentication:\n"
      "      pullSecretRef:\n"
      "        name: acme-pull\n"
      "  rewriteImage:\n"
      "    prefix: mirror.example.org/acme\n"
      "  runtime:\n"
      "    configRef:\n"
      "      apiVersion: pkg.velmora.io/v1beta1\n"
      "      kind: DeploymentRuntimeConfig\n"
      "      name: hardened\n"
      "  verification:\n"
      "    cosign:\n"
      "      authorities:\n"
      "      - key:\n"
      "          hashAlgorithm: sha256\n"
      "          secretRef:\n"
      "            key: cosign.pub\n"
      "            name: acme-keys\n"
      "        name: release-key\n"
      "      - attestations:\n"
      "        - name: sbom\n"
      "          predicateType: https://spdx.dev/Document\n"
      "        keyless:\n"
      "          identities:\n"
      "          - issuer: https://token.actions.example.org\n"
      "            subjectRegExp: ^https://git.example.org/acme/.*$\n"
      "          insecureIgnoreSCT: false\n"
      "        name: ci\n"
      "    provider: Cosign\n",
      R"({"kind":"ImageConfig","apiVersion":"pkg.velmora.io/v1beta1","metadata":{)"
      R"("name":"acme-signed","creationTimestamp":null},"spec":{"matchImages":[)"
      R"({"type":"Prefix","prefix":"registry.example.org/acme"},)"
      R"({"prefix":"registry.example.org/velmora/provider-"}],)"
      R"("registry":{"authentication":{"pullSecretRef":{"name":"acme-pull"}}},)"
      R"("verification":{"provider":"Cosign","cosign":{"authorities":[)"
      R"({"name":"release-key","key":{"secretRef":{"name":"acme-keys","key":"cosign.pub"},)"
      R"("hashAlgorithm":"sha256"}},)"
      R"({"name":"ci","keyless":{"identities":[{"issuer":"https://token.actions.example.org",)"
      R"("subjectRegExp":"^https://git.example.org/acme/.*$"}],"insecureIgnoreSCT":false},)"
      R"("attestations":[{"name":"sbom","predicateType":"https://spdx.dev/Document"}]}]}},)"
      R"("rewriteImage":{"prefix":"mirror.example.org/acme"},)"
      R"("runtime":{"configRef":{"apiVersion":"pkg.velmora.io/v1beta1",)"
      R"("kind":"DeploymentRuntimeConfig","name":"hardened"}}}})");
}

// A field without kOmitEmpty is written even when it holds nothing, and a field with it
// disappears; each case encodes one record to show which of the two applies.
TEST(ImageConfig, RecordsWriteTheirAlwaysWrittenFields) {
  struct Case {
    std::string_view name;
    std::string got;
    std::string_view want;
  };
  // An absent list and a present, empty one differ: matchImages becomes null for the first and []
  // for the second.
  ImageConfigSpec empty_matches;
  empty_matches.match_images = kube::List<ImageMatch>::empty_list();
  // attestations carries kOmitEmpty, so unlike matchImages its empty list vanishes and only the
  // name is left.
  CosignAuthority no_attestations;
  no_attestations.attestations = kube::List<Attestation>::empty_list();
  RuntimeConfigReference only_name;
  only_name.name = "rc";
  // Two secret references behave differently when empty: pullSecretRef encodes as {}, while the
  // embedded secret of a key ref still writes its name as an empty string. ImageMatch is
  // initialised by position, type first and prefix second, so swapping its members would break
  // that case.
  const Case cases[] = {
      {"absent matches", *kube::encode_json(ImageConfigSpec{}), R"({"matchImages":null})"},
      {"empty matches", *kube::encode_json(empty_matches), R"({"matchImages":[]})"},
      {"match without type", *kube::encode_json(ImageMatch{"", "r/x"}), R"({"prefix":"r/x"})"},
      {"verification without provider or cosign", *kube::encode_json(ImageVerification{}),
       R"({"provider":""})"},
      {"cosign without authorities", *kube::encode_json(CosignVerificationConfig{}),
       R"({"authorities":null})"},
      {"keyless without identities", *kube::encode_json(KeylessRef{}), R"({"identities":null})"},
      {"empty attestations left out", *kube::encode_json(no_attestations), R"({"name":""})"},
      {"empty key ref", *kube::encode_json(KeyRef{}),
       R"({"secretRef":{"name":"","key":""},"hashAlgorithm":""})"},
      {"runtime reference by name", *kube::encode_json(only_name), R"({"name":"rc"})"},
      {"runtime reference with an empty name", *kube::encode_json(RuntimeConfigReference{}),
       R"({"name":""})"},
      {"authentication", *kube::encode_json(RegistryAuthentication{}), R"({"pullSecretRef":{}})"},
      {"empty kind", *kube::encode_json(ImageConfig{}),
       R"({"metadata":{"creationTimestamp":null},"spec":{"matchImages":null}})"},
  };
  // The trace puts the case name into a failure message, and EXPECT_EQ lets the remaining cases
  // run after a mismatch.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
}

// The edits below reach into optionals, lists and lists nested in optionals, since each of these
// holders has to copy its content deeply.
TEST(ImageConfig, CopiesShareNothing) {
  auto source = kube::decode_yaml<ImageConfig>(
      "spec:\n"
      "  matchImages: [{prefix: a}]\n"
      "  runtime: {configRef: {apiVersion: v, kind: K, name: rc}}\n"
      "  verification:\n"
      "    provider: Cosign\n"
      "    cosign: {authorities: [{name: ci, keyless: {identities: [{issuer: i}], "
      "insecureIgnoreSCT: true}, attestations: [{name: a, predicateType: p}]}]}\n");
  // Stops the test before the result is dereferenced if the YAML did not decode.
  ASSERT_TRUE(source.has_value()) << source.error().text();
  // The text is taken before any edit, so it can serve as the reference for the source's whole
  // content.
  const std::string before = *kube::encode_json(*source);
  ImageConfig copy = *source;
  // This refers into the copy's own list, so what is written through it belongs to the copy.
  auto& authority = copy.spec.verification->cosign->authorities[0];
  *authority.keyless->insecure_ignore_sct = false;
  authority.keyless->identities[0].issuer = "other";
  authority.attestations[0].name = "b";
  *copy.spec.runtime->config_ref->kind = "Other";
  copy.spec.match_images[0].prefix = "b";
  // If any edited part were shared, the source would now encode differently, for instance with
  // issuer "other" in place of "i".
  EXPECT_EQ(*kube::encode_json(*source), before);
  // Shows that the edits did reach the copy; without this, the check above would also pass if they
  // had been lost.
  EXPECT_FALSE(kube::equal(copy, *source));
}

}  // namespace
}  // namespace velmora::apis::pkg::v1beta1
