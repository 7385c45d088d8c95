/*
 * Checks naming, package lookup and the package builder, the last by building whole packages from
 * YAML held in an in-memory filesystem. The builder tests hand a list of path and content pairs to
 * one helper, which filters and parses it, builds an image and returns the result together with
 * the filesystem. The tests then open the image's layers and compare bytes, labels and digests.
 * The expected values are texts written out here, pinned hashes, or the stream made by parsing and
 * encoding the same package as a whole, which the builder must match byte for byte.
 */
#include <gtest/gtest.h>
#include <sched.h>

#include "pkg/vpkg/builder.h"
#include "pkg/vpkg/names.h"
#include "pkg/vpkg/parser/yaml/yaml.h"
#include "pkg/vpkg/scheme.h"
#include "platform/oci/fixtures/fixtures.h"
#include "platform/oci/tarball/tarball.h"
#include "platform/tar/gzip.h"
#include "platform/tar/tar.h"

namespace velmora::vpkg {
namespace {

TEST(ToDnsLabel, KeepsLowerCaseAndDigitsAndTurnsSeparatorsIntoDashes) {
  // Characters are kept, turned into a dash or dropped. In Provider_AWS.s3:v1 the capitals and the
  // underscore vanish while the dot and the colon become dashes, which leaves rovider-s3-v1.
  // Dashes in a row are not merged, as a..b shows, but those at either end are trimmed, so an
  // input of dashes alone comes out empty.
  const struct {
    std::string in, want;
  } cases[] = {
      {"org/provider-x:v1.2.0", "org-provider-x-v1-2-0"},
      {"Provider_AWS.s3:v1", "rovider-s3-v1"},
      {"-a.b-", "a-b"},
      {"a..b", "a--b"},
      {std::string(70, 'x'), std::string(63, 'x')},
      {"", ""},
      {"ABC", ""},
      {"---", ""},
      {std::string(62, 'a') + ".b", std::string(62, 'a')},
      {std::string(61, 'a') + "\xc3\xa9" + "b", std::string(61, 'a')},
  };
  // The long cases fix how cutting and trimming work together. 62 letters and .b give 62 letters:
  // the dot is character 63, b falls beyond the limit, and the dash left at the end is trimmed.
  // With 61 letters, a two-byte é and b, the b is byte 64 of the input and is missing from the
  // result, although only 61 characters were kept.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(to_dns_label(c.in), c.want);
  }
}

TEST(Names, FriendlyIdPathsAndSources) {
  // Twelve characters of the hash are used, and a digest's prefix counts among them: sha256:4f9a1
  // is 7 + 5 characters, so the next case keeps only five hex digits.
  EXPECT_EQ(friendly_id("provider-family-aws", "4f9a1c2e7b3d5a60"), "provider-family-aws-4f9a1c2e7b3d");
  EXPECT_EQ(friendly_id("provider-family-aws", "sha256:4f9a1c2e7b3d"), "provider-family-aws-sha256-4f9a1");
  // The name is cut so that the whole fits 63 characters: 50 of the name, one dash and 12 of the
  // hash.
  EXPECT_EQ(friendly_id(std::string(60, 'n'), "0123456789abcdef"),
            std::string(50, 'n') + "-0123456789ab");
  EXPECT_EQ(build_path("cache", "pkg-abc", ".gz"), "cache/pkg-abc.gz");
  // The directory is normalised before joining: the single dot goes away, b/.. cancels out and the
  // trailing slash is not doubled.
  EXPECT_EQ(build_path("/a/./b/../c/", "p", ".vpkg"), "/a/c/p.vpkg");
  EXPECT_EQ(replace_ext("out/pkg.tar", ".gz"), "out/pkg.gz");
  // A dot in a directory name does not start an extension, whether the separator is a slash or, as
  // in the next case, a backslash.
  EXPECT_EQ(replace_ext("out.d/pkg", ".gz"), "out.d/pkg.gz");
  EXPECT_EQ(replace_ext("out.d\\pkg", ".gz"), "out.d\\pkg.gz");
  EXPECT_EQ(replace_ext("out", ".gz"), "out.gz");
  EXPECT_EQ(label("sha256:ab"), "io.velmora.vpkg:sha256:ab");
  // Only a tag or a digest is taken off. A repository whose own name ends in latest stays whole.
  const struct {
    std::string ref, want;
  } sources[] = {
      {"org/provider-x:v1.2.0", "org/provider-x"},
      {"org/provider-x@sha256:" + std::string(64, 'a'), "org/provider-x"},
      {"org/provider-x", "org/provider-x"},
      {"org/provider-latest", "org/provider-latest"},
  };
  for (const auto& c : sources) {
    SCOPED_TRACE(c.ref);
    auto ref = oci::Reference::parse(c.ref);
    ASSERT_TRUE(ref) << ref.error().text();
    EXPECT_EQ(parse_package_source_from_reference(*ref), c.want);
  }
}

TEST(FindVpkgInDir, FindsExactlyOnePackageFile) {
  auto fs = fs::new_memory_filesystem();
  // This is a directory, yet the first lookup returns it, so the match goes by name and not by
  // file type. A.VPKG and a.vpkg.bak do not count: the case of the ending matters, and it must
  // come last.
  ASSERT_TRUE(fs->mkdir_all("/d/b.vpkg", 0755));
  ASSERT_TRUE(fs->write_file_atomic("/d/A.VPKG", "", 0644));
  ASSERT_TRUE(fs->write_file_atomic("/d/a.vpkg.bak", "", 0644));
  EXPECT_EQ(*find_vpkg_in_dir(*fs, "/d"), "b.vpkg");
  // A second match turns the lookup into an error instead of a choice between the two.
  ASSERT_TRUE(fs->write_file_atomic("/d/a.vpkg", "", 0644));
  EXPECT_EQ(find_vpkg_in_dir(*fs, "/d").error().text(),
            "directory contains multiple compiled velmora packages");
  ASSERT_TRUE(fs->mkdir_all("/e", 0755));
  EXPECT_EQ(find_vpkg_in_dir(*fs, "/e").error().text(),
            "directory does not contain a compiled velmora package");
}

using Files = std::vector<std::pair<std::string, std::string>>;

// The filesystem travels with the result, since the backends of build() read it through a
// reference. Members are destroyed in reverse order, so result goes before fs.
struct Built {
  std::unique_ptr<fs::FileSystem> fs;
  Result<BuiltPackage> result;
};

// Builds `files` as a package rooted at /pkg. The package backend leaves out /pkg/examples, which
// a second backend reads with only directories skipped, so no example is dropped for its name or
// for being empty. Steps are checked with EXPECT because ASSERT needs a function that returns
// void.
Built build(const Files& files, std::vector<BuildOpt> opts = {}) {
  auto fs = fs::new_memory_filesystem();
  EXPECT_TRUE(fs->mkdir_all("/pkg", 0755));
  for (const auto& [path, data] : files) {
    EXPECT_TRUE(fs->mkdir_all(fs::dir(path), 0755));
    EXPECT_TRUE(fs->write_file_atomic(path, data, 0644));
  }
  const std::vector<parser::FilterFn> filters{parser::skip_dirs(), parser::skip_not_yaml(),
                                              parser::skip_empty(), skip_contains("/pkg/examples")};
  auto pkg = std::make_unique<parser::FsBackend>(
      *fs, std::vector<parser::BackendOption>{parser::fs_dir("/pkg"), parser::fs_filters(filters)});
  auto ex = std::make_unique<parser::FsBackend>(
      *fs, std::vector<parser::BackendOption>{parser::fs_dir("/pkg/examples"),
                                              parser::fs_filters({parser::skip_dirs()})});
  auto p = parser::yaml::new_parser();
  EXPECT_TRUE(p);
  auto b = new_package_builder(std::move(pkg), std::move(ex), std::move(*p), {});
  auto r = b->build(Ctx{}, opts);
  // Moving the pointer leaves the filesystem itself in place, so the backends' references stay
  // valid until the builder is destroyed on return.
  return {std::move(fs), std::move(r)};
}

// Sets only group under spec, so its encoded form shows which empty members a record adds.
constexpr std::string_view kCrd =
    "apiVersion: apiextensions.k8s.io/v1\nkind: CustomResourceDefinition\nmetadata:\n  name: a.b\n"
    "spec:\n  group: b\n";
constexpr std::string_view kVrd =
    "apiVersion: apiextensions.velmora.io/v2\nkind: CompositeResourceDefinition\nmetadata:\n  name: x.y\n";
constexpr std::string_view kComposition =
    "apiVersion: apiextensions.velmora.io/v1\nkind: Composition\nmetadata:\n  name: c\n";
// A kind that a configuration refuses, although it shares its API group with kVrd and
// kComposition.
constexpr std::string_view kUsage =
    "apiVersion: apiextensions.velmora.io/v1alpha1\nkind: Usage\nmetadata:\n  name: u\n";

// `extra` is put in as it is after the metadata, so it must start at column 0 with a top-level key
// and end with a newline.
std::string meta(std::string_view kind, std::string_view version = "v1", std::string_view extra = "") {
  return "apiVersion: meta.pkg.velmora.io/" + std::string(version) + "\nkind: " + std::string(kind) +
         "\nmetadata:\n  name: pkg-" + std::string(kind) + "\n" + std::string(extra);
}

TEST(Builder, RefusesBrokenPackagesWithTheirRule) {
  struct Case {
    std::string_view name;
    Files files;
    std::string want;  // "" = builds
  };
  // Both refused configurations expect this same text, since it lists the kinds that were tried
  // and not the kind that was found.
  const std::string config_or =
      "failed to lint package: object did not pass any of the linters with following errors: "
      "object is not an VRD, object is not an ManagedResourceActivationPolicy, object is not a "
      "Composition, object is not an Operation, object is not a CronOperation, object is not a "
      "WatchOperation";
  // A function expects one plain linter message, while a provider and a configuration expect a
  // list with an entry for each kind tried. In the last case the broken document stands between
  // two others, and the message must name /pkg/b.yaml and not one of the files that parse.
  const Case cases[] = {
      {"provider with a CRD", {{"/pkg/velmora.yaml", meta("Provider")}, {"/pkg/crd.yaml", std::string(kCrd)}}, ""},
      {"older configuration converts",
       {{"/pkg/velmora.yaml", meta("Configuration", "v1alpha1")}, {"/pkg/x.yaml", std::string(kVrd)}}, ""},
      {"no metadata", {{"/pkg/crd.yaml", std::string(kCrd)}}, "not exactly one package meta type"},
      {"two metadata objects",
       {{"/pkg/a.yaml", meta("Provider")}, {"/pkg/b.yaml", meta("Provider")}},
       "not exactly one package meta type"},
      {"function carrying a VRD",
       {{"/pkg/velmora.yaml", meta("Function")}, {"/pkg/x.yaml", std::string(kVrd)}},
       "failed to lint package: object is not a CRD"},
      {"configuration carrying a CRD",
       {{"/pkg/velmora.yaml", meta("Configuration")}, {"/pkg/crd.yaml", std::string(kCrd)}}, config_or},
      {"configuration carrying a Usage",
       {{"/pkg/velmora.yaml", meta("Configuration")}, {"/pkg/u.yaml", std::string(kUsage)}}, config_or},
      {"provider carrying a composition",
       {{"/pkg/velmora.yaml", meta("Provider")}, {"/pkg/c.yaml", std::string(kComposition)}},
       "failed to lint package: object did not pass any of the linters with following errors: "
       "object is not a CRD, object is not an MRD, object is not an "
       "ValidatingWebhookConfiguration, object is not a MutatingWebhookConfiguration"},
      {"constraint that parses",
       {{"/pkg/velmora.yaml", meta("Provider", "v1", "spec:\n  velmora:\n    version: \">=v1.14.0\"\n")}}, ""},
      {"bad dependency constraint",
       {{"/pkg/velmora.yaml", meta("Provider", "v1", "spec:\n  velmora:\n    version: latest\n")}},
       "failed to lint package: package version constraints are poorly formatted: "},
      {"malformed YAML in one file of many",
       {{"/pkg/velmora.yaml", meta("Provider")}, {"/pkg/a.yaml", std::string(kCrd)},
        {"/pkg/b.yaml", "a: 1\n---\nb: [\n---\n" + std::string(kCrd)}},
       "failed to parse package: {path:/pkg/b.yaml position:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = build(c.files);
    if (c.want.empty()) {
      EXPECT_TRUE(got.result) << got.result.error().text();
    } else {
      ASSERT_FALSE(got.result);
      // Only the start is compared, because some messages go on with details the test does not
      // fix, such as the position in the malformed file or the reason a constraint was refused.
      EXPECT_TRUE(got.result.error().text().starts_with(c.want)) << got.result.error().text();
    }
  }
}

// The single entry of a layer: its header and content.
std::pair<tar::Header, std::string> only_entry(const oci::Layer& layer) {
  auto blob = layer.compressed();
  EXPECT_TRUE(blob);
  auto gz = tar::new_gzip_reader(std::move(*blob));
  EXPECT_TRUE(gz);
  // tr reads through the gzip reader by reference, so gz has to live until the last read.
  tar::Reader tr(**gz);
  auto h = tr.next();
  // Two questions in one: the outer value says whether reading worked, the inner one whether there
  // was an entry at all.
  EXPECT_TRUE(h && *h);
  // The cap is 1 << 24 bytes, or 16 MiB. The largest stream in these tests exceeds 9 MiB, so a
  // test package that grows much further needs a higher cap here.
  auto content = io::read_all(tr, 1 << 24);
  EXPECT_TRUE(content);
  auto end = tr.next();
  EXPECT_TRUE(end && !*end) << "more than one entry";
  return {**h, *content};
}

TEST(Builder, MakesOneMarkedLayerPerPartWithFixedHeaders) {
  // The provider file carries a comment that must not reach the layer, and the example is no
  // complete Kubernetes object: package files are parsed and written anew, while the example is
  // carried as text.
  const Files files{{"/pkg/velmora.yaml", "# comment\n" + meta("Provider")},
                    {"/pkg/crds/a.yaml", std::string(kCrd)},
                    {"/pkg/examples/e.yaml", "kind: Thing\n"}};
  auto got = build(files);
  ASSERT_TRUE(got.result) << got.result.error().text();
  const oci::Image& image = *got.result->image;
  ASSERT_TRUE(oci::fixtures::check_image(image));  // recomputes every digest
  auto layers = image.layers();
  ASSERT_TRUE(layers);
  ASSERT_EQ(layers->size(), 2u);
  auto [pkg_header, pkg_stream] = only_entry(*(*layers)[0]);
  EXPECT_EQ(pkg_header, (tar::Header{.name = "package.yaml", .mode = 0644,
                                     .size = static_cast<std::int64_t>(pkg_stream.size())}));
  EXPECT_EQ(pkg_stream,
            // Re-encoded from the records: the comment is gone, the records' own
            // empty members are written.
            "---\napiVersion: meta.pkg.velmora.io/v1\nkind: Provider\nmetadata:\n"
            "  creationTimestamp: null\n  name: pkg-Provider\nspec: {}\n---\n"
            "apiVersion: apiextensions.k8s.io/v1\nkind: CustomResourceDefinition\nmetadata:\n"
            "  creationTimestamp: null\n  name: a.b\nspec:\n  group: b\n  names:\n    kind: \"\"\n"
            "    plural: \"\"\n  scope: \"\"\n  versions: null\nstatus:\n  acceptedNames:\n"
            "    kind: \"\"\n    plural: \"\"\n  conditions: null\n  storedVersions: null\n---\n");
  auto [ex_header, ex_stream] = only_entry(*(*layers)[1]);
  EXPECT_EQ(ex_header.name, ".tw/examples.yaml");
  // The example's own bytes come first, with their final newline. After them stand a blank line,
  // the document end marker, another blank line and the separator.
  EXPECT_EQ(ex_stream, "kind: Thing\n\n...\n\n---\n");
  auto cfg = oci::config_file(image);
  ASSERT_TRUE(cfg);
  const auto& labels = cfg->config.labels.entries();
  EXPECT_EQ(labels.size(), 2u);
  // A label ties a mark to a layer by digest: the key is the prefix followed by sha256 and the hex
  // digits, the value tells which part the layer holds. The keys can therefore only be right if
  // they are taken from the finished layers.
  EXPECT_EQ(labels.at(label((*layers)[0]->digest()->to_string())), "base");
  EXPECT_EQ(labels.at(label((*layers)[1]->digest()->to_string())), "tarnwick");
  auto m = oci::manifest(image);
  ASSERT_TRUE(m);
  EXPECT_EQ(*oci::manifest_media_type(image), "application/vnd.docker.distribution.manifest.v2+json");
  for (const auto& l : m->layers) {
    EXPECT_EQ(l.media_type, "application/vnd.docker.image.rootfs.diff.tar.gzip");
    // A fresh build marks its layers in the config labels alone; the manifest carries no marks
    // until annotate_layers adds them.
    EXPECT_TRUE(l.annotations.empty_or_absent());
  }

  // The same tree gives the same image; no examples directory gives no second layer.
  auto again = build(files);
  // The manifest names the config and the layers by digest, so equality here rules out anything
  // that differs from run to run, such as a clock time in a header.
  EXPECT_EQ(*oci::manifest_digest(*again.result->image), *oci::manifest_digest(image));
  // Leaves out files[2], the only example.
  auto no_examples = build({files[0], files[1]});
  ASSERT_TRUE(no_examples.result);
  EXPECT_EQ(no_examples.result->image->layers()->size(), 1u);

  // annotate_layers marks exactly the package layers.
  auto annotated = annotate_layers(got.result->image);
  ASSERT_TRUE(annotated) << annotated.error().text();
  auto am = oci::manifest(**annotated);
  ASSERT_TRUE(am);
  // The values repeat those of the config labels checked above, now attached to each layer in the
  // manifest.
  EXPECT_EQ(am->layers[0].annotations.entries().at("io.velmora.vpkg"), "base");
  EXPECT_EQ(am->layers[1].annotations.entries().at("io.velmora.vpkg"), "tarnwick");
}

TEST(Builder, AppendsToARuntimeBaseAndKeepsItsConfiguration) {
  // A package image serves as the runtime base, which gives a base with one layer and one label of
  // its own.
  auto base = build({{"/pkg/velmora.yaml", meta("Function")}});
  ASSERT_TRUE(base.result);
  // The added CRD makes the new layer differ from the base's. Labels are keyed by layer digest, so
  // two equal layers would share one key, and the count of two labels below could not be reached.
  auto on_base = build({{"/pkg/velmora.yaml", meta("Function")}, {"/pkg/crd.yaml", std::string(kCrd)}},
                       {with_base(base.result->image)});
  ASSERT_TRUE(on_base.result) << on_base.result.error().text();
  auto layers = on_base.result->image->layers();
  ASSERT_EQ(layers->size(), 2u);
  // The base's layer stays first and unchanged, and the package layer follows it.
  EXPECT_EQ(*(*layers)[0]->digest(), *(*base.result->image->layers())[0]->digest());
  EXPECT_EQ(oci::config_file(*on_base.result->image)->config.labels.size(), 2u);
  ASSERT_TRUE(oci::fixtures::check_image(*on_base.result->image));
}

TEST(Layer, RefusesContentOfAnotherSize) {
  oci::ContainerConfig cfg;
  auto in = io::string_reader("abc");
  // Declares 5 bytes for a stream of 3. A tar header states the size ahead of the content, so a
  // stream that ends early cannot be made good afterwards and has to fail the call.
  auto l = layer(*in, "f", "base", 5, 0644, cfg);
  ASSERT_FALSE(l);
  EXPECT_TRUE(l.error().text().starts_with("failed to build tarball from stream: ")) << l.error().text();
  // The label belongs to a finished layer, so a failed call must leave the configuration without
  // one.
  EXPECT_TRUE(cfg.labels.empty_or_absent());
}


// A package of every shape the stream encoder meets (folded and literal texts,
// quoted look-alikes, numbers, nested schemas, several documents per file,
// comments, unknown fields), whose package file must keep its exact bytes.
Files pinned_package() {
  // The two documents hold their schemas in different places: v1 has one under each version, the
  // v1beta1 document a single validation for the whole CRD. Look-alikes stand close together, such
  // as the quoted yes in the enum of mode and the bare yes of flag, where a quote lost or added in
  // writing would change the type of the value.
  std::string crds =
      "# two documents in one file\n"
      "apiVersion: apiextensions.k8s.io/v1\nkind: CustomResourceDefinition\nmetadata:\n"
      "  name: widgets.example.org\n  labels: {app: w, \"n\": \"1\"}\n  annotations:\n"
      "    note: 'single ''quoted'' text'\nspec:\n  group: example.org\n  names:\n"
      "    kind: Widget\n    plural: widgets\n    shortNames: [wd, w]\n  scope: Namespaced\n"
      "  versions:\n  - name: v1\n    served: true\n    storage: true\n    schema:\n"
      "      openAPIV3Schema:\n        type: object\n        required: [spec]\n"
      "        properties:\n          spec:\n            type: object\n"
      "            description: A long description that goes on and on well past the eighty "
      "column mark so that the writer has to fold it over several lines of output.\n"
      "            properties:\n              a10: {type: integer, minimum: 0, maximum: 100}\n"
      "              a2: {type: number, multipleOf: 1.5, default: 1e3}\n"
      "              flag: {type: boolean, default: yes}\n"
      "              mode:\n                type: string\n                enum: [\"yes\", \"no\", "
      "\"1.0\", \"\", \": x\", \"#c\", \"~\", null, héllo]\n"
      "                pattern: '^[a-z]+(-[a-z]+)*$'\n"
      "              text:\n                type: string\n                description: |\n"
      "                  First line.\n                    indented second line\n"
      "                  third: with colon\n"
      "              free:\n                type: object\n"
      "                x-kubernetes-preserve-unknown-fields: true\n"
      "              list:\n                type: array\n                items:\n"
      "                  type: string\n                  maxLength: 0x10\n"
      "    additionalPrinterColumns:\n    - name: Age\n      type: date\n"
      "      jsonPath: .metadata.creationTimestamp\n    unknownField: dropped\n"
      "---\n"
      "apiVersion: apiextensions.k8s.io/v1beta1\nkind: CustomResourceDefinition\nmetadata:\n"
      "  name: olds.example.org\nspec:\n  group: example.org\n  version: v1alpha1\n"
      "  names: {kind: Old, plural: olds}\n  validation:\n    openAPIV3Schema:\n"
      "      type: object\n      description: \"tab\\there, quote \\\" and unicode \\u00e9\"\n";
  // The star in apiVersions is quoted because a bare one starts an alias in YAML; the encoder has
  // to quote it again for the same reason.
  std::string webhook =
      "apiVersion: admissionregistration.k8s.io/v1\nkind: ValidatingWebhookConfiguration\n"
      "metadata:\n  name: check\nwebhooks:\n- name: check.example.org\n"
      "  admissionReviewVersions: [v1]\n  sideEffects: None\n  clientConfig:\n"
      "    service: {name: svc, namespace: ns, path: /validate, port: 443}\n"
      "  rules:\n  - operations: [CREATE, UPDATE]\n    apiGroups: [example.org]\n"
      "    apiVersions: ['*']\n    resources: [widgets]\n";
  // One file has the .yml ending, and one example lies a directory deeper. That example holds a
  // comment and a separator of its own, both of which must survive, since examples are not decoded
  // and encoded again.
  return {{"/pkg/velmora.yaml",
           "apiVersion: meta.pkg.velmora.io/v1\nkind: Provider\nmetadata:\n  name: provider-pinned\n"
           "  annotations:\n    meta.velmora.io/source: github.com/example/provider\nspec:\n"
           "  velmora:\n    version: \">=v1.14.0-0\"\n  dependsOn:\n"
           "  - provider: example.org/provider-other\n    version: \">=v0.1.0\"\n"},
          {"/pkg/crds/widgets.yaml", crds},
          {"/pkg/webhooks/check.yml", webhook},
          {"/pkg/examples/a.yaml", "apiVersion: example.org/v1\nkind: Widget\nmetadata:\n  name: a\n"},
          {"/pkg/examples/b/c.yaml", "# kept byte for byte\nkind: Widget\n---\nkind: Widget\n"}};
}

TEST(Builder, PackageFileKeepsItsBytes) {
  auto got = build(pinned_package());
  ASSERT_TRUE(got.result) << got.result.error().text();
  // The whole image is written as a tarball into this string, so its hash covers the manifest, the
  // config, the compression and the archive headers as well as the content.
  std::string file;
  io::StringWriter out(file);
  ASSERT_TRUE(oci::tarball::write({{.image = got.result->image}}, out));
  auto layers = got.result->image->layers();
  ASSERT_TRUE(layers);
  ASSERT_EQ(layers->size(), 2u);
  // The narrower of the two hashes comes first. If only the file hash below changes, the package
  // stream is still the same and the difference lies in the examples, the compression or the
  // packaging. The stream is printed on failure because a hash tells nothing of what changed.
  EXPECT_EQ(oci::sha256(only_entry(*(*layers)[0]).second).hex, "1a3b2ff7d8118ae9fcb7c805b3b19b95edf2e4d17954e8e8312067a92d68697e")
      << only_entry(*(*layers)[0]).second;
  EXPECT_EQ(oci::sha256(file).hex, "3a04ba327ea1b594d9c8cd8033de2b623dd61342655b7c2e4aad05f2c78d1a86");
  EXPECT_EQ(file.size(), 6656u);
}

// CRD number `i` with `fields` string properties (none: no properties at all),
// each described with `note` at the end; a schema description when given.
std::string numbered_crd(int i, int fields, std::string_view note, std::string_view description = "") {
  // The schema comes last and its members stand at eight spaces, so a caller can add more of them
  // by appending lines with that indent.
  std::string crd = "apiVersion: apiextensions.k8s.io/v1\nkind: CustomResourceDefinition\n"
                    "metadata:\n  name: k" + std::to_string(i) + ".example.org\nspec:\n"
                    "  group: example.org\n  names: {kind: K, plural: ks}\n  scope: Cluster\n"
                    "  versions:\n  - name: v1\n    served: true\n    storage: true\n"
                    "    schema:\n      openAPIV3Schema:\n        type: object\n";
  // Written as a plain YAML scalar, so the text must hold nothing that YAML takes for syntax, such
  // as a colon followed by a space.
  if (!description.empty()) crd += "        description: " + std::string(description) + "\n";
  if (fields > 0) crd += "        properties:\n";
  for (int f = 0; f < fields; ++f) {
    // With i = 3 and an empty note the first property is f0, described as field 0 of kind 3. The
    // note lands inside single quotes and so must not contain one.
    crd += "          f" + std::to_string(f) + ": {type: string, description: 'field " +
           std::to_string(f) + " of kind " + std::to_string(i) + std::string(note) + "'}\n";
  }
  return crd;
}

// The stream of `files` as the whole-package encoder writes it, on one thread.
std::string whole_package_stream(const Files& files) {
  auto fs = fs::new_memory_filesystem();
  for (const auto& [path, data] : files) {
    EXPECT_TRUE(fs->mkdir_all(fs::dir(path), 0755));
    EXPECT_TRUE(fs->write_file_atomic(path, data, 0644));
  }
  // Only directories are filtered here. An example or a file that is not YAML would enter this
  // stream but not the builder's package layer, so `files` must hold package YAML alone.
  auto stream_in = parser::new_fs_read_closer(*fs, "/pkg", {parser::skip_dirs()});
  EXPECT_TRUE(stream_in);
  // ASSERT cannot be used in a function that returns a string, so the failure is recorded and an
  // empty stream is returned, which makes the caller's comparison fail as well.
  if (!stream_in) return {};
  auto p = parser::yaml::new_parser();
  EXPECT_TRUE(p);
  if (!p) return {};
  auto pkg = (*p)->parse(Ctx{}, std::move(*stream_in));
  EXPECT_TRUE(pkg) << pkg.error().text();
  if (!pkg) return {};
  // All objects are held as records before the first one is encoded, and this is what makes the
  // result an independent check on a builder that writes objects without keeping their records.
  auto want = encode(*pkg);
  EXPECT_TRUE(want);
  return want ? *want : std::string();
}

// A package large enough to be decoded on worker threads and hashed beside
// its compression: its stream is the one the whole-package encoder writes,
// and every digest holds.
TEST(Builder, LargePackageStreamMatchesTheWholePackageEncoder) {
  Files files{{"/pkg/velmora.yaml", meta("Provider")}};
  // 200 files with 60 properties each make 12000 properties in all. The number in each name and
  // description keeps the files distinct, so pieces put in the wrong order would change the
  // stream.
  for (int i = 0; i < 200; ++i) {
    files.emplace_back("/pkg/crds/k" + std::to_string(i) + ".yaml",
                       numbered_crd(i, 60, ", set by the provider"));
  }
  auto got = build(files);
  ASSERT_TRUE(got.result) << got.result.error().text();
  ASSERT_TRUE(oci::fixtures::check_image(*got.result->image));
  auto layers = got.result->image->layers();
  ASSERT_TRUE(layers);
  ASSERT_EQ(layers->size(), 1u);
  const std::string stream = only_entry(*(*layers)[0]).second;
  // Holds the test to its premise: with a small stream it could pass without taking the paths
  // meant for large packages.
  EXPECT_GT(stream.size(), std::size_t{1} << 20);

  // Compared inside EXPECT_TRUE, since EXPECT_EQ would print both streams, each over a megabyte,
  // on a mismatch.
  EXPECT_TRUE(stream == whole_package_stream(files));
}

// Objects the builder writes without keeping their records, of every shape
// a record meets (lists of schemas or one schema, schemas or booleans, keys
// that find their field only ignoring case, unknown keys, nulls, empty and
// whole numbers where the field holds any number, schemas nested deeper than
// such objects are read member by member), give the stream the
// whole-package encoder writes from records; a wrong type fails the build
// with the message a record's decoding gives.
TEST(Builder, StreamOfEveryShapeMatchesTheWholePackageEncoder) {
  std::string deep = "{type: string}";
  // Each turn wraps the schema so far in one more object, so the string schema ends up below 300
  // objects.
  for (int i = 0; i < 300; ++i) deep = "{type: object, properties: {p: " + deep + "}}";
  // Many members come in forms that are easily confused: Labels beside labels, items as one schema
  // and as a list, additionalProperties as a boolean and as a schema, null beside an empty list or
  // an empty string. Taking one form for the other changes the stream.
  const std::string crd =
      "apiVersion: apiextensions.k8s.io/v1\nkind: CustomResourceDefinition\nmetadata:\n"
      "  name: shapes.example.org\n  Labels: {a: b}\n  labels: {c: d}\n  generation: 3\n"
      "spec:\n  group: example.org\n  names: {kind: Shape, plural: shapes, Singular: shape}\n"
      "  scope: Namespaced\n  preserveUnknownFields: false\n  versions:\n"
      "  - name: v1\n    served: true\n    storage: true\n    deprecated: null\n"
      "    subresources: {status: {}, scale: {specReplicasPath: .spec.r, "
      "statusReplicasPath: .status.r}}\n"
      "    schema:\n      openAPIV3Schema:\n        type: object\n"
      "        Description: found ignoring case\n        required: []\n        enum: null\n"
      "        properties:\n"
      "          one: {type: array, items: {type: string, format: ''}}\n"
      "          many: {type: array, items: [{type: string}, {type: integer}]}\n"
      "          open: {type: object, additionalProperties: true}\n"
      "          typed: {type: object, additionalProperties: {type: integer, minimum: 2}}\n"
      "          dependent: {type: object, dependencies: {a: [b, c], d: {type: object}}}\n"
      "          numbers: {type: number, maximum: 10, minimum: -2.5, multipleOf: 0.5, "
      "exclusiveMaximum: false, default: 3}\n"
      "          nulls: {type: string, description: null, pattern: null, maxLength: null, "
      "properties: null, not: null, default: null, example: null}\n"
      "          any: {default: {a: [1, {b: null}]}, example: [x, 1.5], enum: [1, \"1\", null]}\n"
      "          listmap: {type: array, x-kubernetes-list-type: map, "
      "x-kubernetes-list-map-keys: [name], items: {type: object, "
      "x-kubernetes-embedded-resource: true, x-kubernetes-int-or-string: false}}\n"
      "          ruled: {type: string, x-kubernetes-validations: [{rule: self != '', "
      "message: empty, reason: FieldValueInvalid, fieldPath: .x, optionalOldSelf: true}]}\n"
      "          refs: {$ref: '#/x', $schema: s, id: i, title: t, externalDocs: {url: u}, "
      "allOf: [{type: string}], oneOf: [], anyOf: null, not: {type: integer}}\n"
      "          patterns: {patternProperties: {'^a': {type: string}}, definitions: {d: {}}, "
      "additionalItems: false, x-kubernetes-preserve-unknown-fields: null}\n"
      "          deep: " +
      deep +
      "\n"
      "          unknown: {type: string, x-unknown: 1, Type: integer}\n"
      "    additionalPrinterColumns: [{name: A, type: string, jsonPath: .a, priority: 0}]\n"
      "  conversion: {strategy: Webhook, webhook: {conversionReviewVersions: [v1], "
      "clientConfig: {url: 'https://x', caBundle: Y2E=}}}\n"
      "status: {storedVersions: [v1], acceptedNames: {kind: Shape, plural: shapes}}\n";
  // Both packages put their metadata first and the objects after it. The trace below names
  // files[1], and the failing case appends to that same entry, so the order matters.
  const Files provider{{"/pkg/velmora.yaml", meta("Provider")}, {"/pkg/crds/shapes.yaml", crd}};
  const Files configuration{
      {"/pkg/velmora.yaml", meta("Configuration")},
      {"/pkg/apis/definition.yaml",
       "apiVersion: apiextensions.velmora.io/v2\nkind: CompositeResourceDefinition\n"
       "metadata: {name: xshapes.example.org}\nspec:\n  group: example.org\n"
       "  names: {kind: XShape, plural: xshapes}\n  scope: Cluster\n  versions:\n"
       "  - name: v1\n    served: true\n    referenceable: true\n    schema:\n"
       "      openAPIV3Schema: {type: object, properties: {spec: {type: object}}}\n"},
      {"/pkg/apis/composition.yaml",
       "apiVersion: apiextensions.velmora.io/v1\nkind: Composition\nmetadata: {name: c}\n"
       "spec:\n  compositeTypeRef: {apiVersion: example.org/v1, kind: XShape}\n"
       "  mode: Pipeline\n  pipeline:\n  - step: s\n    functionRef: {name: f}\n"
       "    input: {apiVersion: x/v1, kind: In, any: [thing, 1, null]}\n"
       "    credentials: [{name: c, source: Secret, secretRef: {namespace: ns, name: s}}]\n"}};
  for (const Files& files : {provider, configuration}) {
    SCOPED_TRACE(files[1].first);
    auto got = build(files);
    ASSERT_TRUE(got.result) << got.result.error().text();
    auto layers = got.result->image->layers();
    ASSERT_TRUE(layers);
    const std::string stream = only_entry(*(*layers)[0]).second;
    EXPECT_EQ(stream, whole_package_stream(files));
  }

  Files wrong = provider;
  // Appends a second document to a file whose first one is valid. The last line carries on the
  // schema where numbered_crd stops and gives a word to a member that holds an integer.
  wrong[1].second += "---\n" + numbered_crd(1, 2, "") + "        maxProperties: many\n";
  auto failed = build(wrong);
  ASSERT_FALSE(failed.result);
  // The position equals the full size of the file, because the faulty document is the last one and
  // runs to the end. The long name in the message leads from spec down to the member that has the
  // wrong type.
  EXPECT_EQ(failed.result.error().text(),
            "failed to parse package: {path:/pkg/crds/shapes.yaml position:" +
                std::to_string(wrong[1].second.size()) +
                "}: json: cannot unmarshal string into Go struct field "
                "JSONSchemaProps.spec.versions.schema.openAPIV3Schema.maxProperties of type "
                "int64");
}

// Runs `f` with the calling thread (and so the build's workers) held to one
// processor, and gives the thread its processors back.
template <typename F>
auto on_one_processor(F f) {
  cpu_set_t all;
  EXPECT_EQ(sched_getaffinity(0, sizeof(all), &all), 0);
  cpu_set_t one;
  CPU_ZERO(&one);
  // Takes the first processor the thread may already use. Processor 0 can lie outside that set,
  // for instance in a container, and a mask without any permitted processor is refused by the
  // kernel.
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (CPU_ISSET(c, &all)) {
      CPU_SET(c, &one);
      break;
    }
  }
  EXPECT_EQ(sched_setaffinity(0, sizeof(one), &one), 0);
  // Threads started inside `f` inherit this thread's mask, which is how the limit reaches the
  // workers. The result is held until the mask is restored, so `f` has to return a value.
  auto result = f();
  EXPECT_EQ(sched_setaffinity(0, sizeof(all), &all), 0);
  return result;
}

// Pieces of very different sizes, one larger than any block the builder
// keeps texts in, come out in stream order and whole whether one thread or
// several encode them: the same stream as the whole-package encoder, the same
// digests.
TEST(Builder, PackageBytesAreTheSameOnOneThreadAndOnSeveral) {
  Files files{{"/pkg/velmora.yaml", meta("Provider")}};
  // Grows to at least 9 << 20 = 9437184 bytes. The numbers come from the length so far, modulo 97,
  // so the text varies but is the same on every run: word0, word6, word12 and so on.
  std::string words;
  while (words.size() < (9u << 20)) words += "word" + std::to_string(words.size() % 97) + " ";
  // The property counts jump about: 0, 37, 74, 111, 148, then 35 for i = 5. With several threads a
  // small later piece can be ready before a large earlier one, which puts the stream order to the
  // test. File k7 also carries the long text beside its 109 properties.
  for (int i = 0; i < 120; ++i) {
    files.emplace_back("/pkg/crds/k" + std::to_string(i) + ".yaml",
                       numbered_crd(i, (i * 37) % 150, "", i == 7 ? words : ""));
  }
  // Runs on whatever processors the thread has, so on a host with a single one it does not differ
  // from the build that follows.
  auto several = build(files);
  ASSERT_TRUE(several.result) << several.result.error().text();
  auto one = on_one_processor([&] { return build(files); });
  ASSERT_TRUE(one.result) << one.result.error().text();
  ASSERT_TRUE(oci::fixtures::check_image(*several.result->image));
  ASSERT_TRUE(oci::fixtures::check_image(*one.result->image));
  // The manifest names its layers by digest, so this one comparison covers the content of both
  // images.
  EXPECT_EQ(*oci::manifest_digest(*several.result->image), *oci::manifest_digest(*one.result->image));

  auto layers = several.result->image->layers();
  ASSERT_TRUE(layers);
  ASSERT_EQ(layers->size(), 1u);
  const std::string stream = only_entry(*(*layers)[0]).second;
  // The long description alone makes up these 9 MiB, so a stream that lost or shortened it would
  // fall below the mark.
  EXPECT_GT(stream.size(), std::size_t{9} << 20);
  EXPECT_TRUE(stream == whole_package_stream(files));
}

}  // namespace
}  // namespace velmora::vpkg
