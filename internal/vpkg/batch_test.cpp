// The parts of vpkg batch that need no peer: names, metadata variables, the
// package source of a smaller provider and the memoised base layers.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "internal/vpkg/batch.h"
#include "pkg/vpkg/names.h"
#include "platform/oci/fixtures/fixtures.h"
#include "platform/oci/layer.h"
#include "platform/oci/mutate/mutate.h"

namespace velmora::internal::vpkg {
namespace {

namespace sfs = std::filesystem;

// Its files live in memory, so paths such as /src/examples need not exist on the machine. Each
// call returns a fresh Batch, so a test can set overrides without affecting another.
Batch family() {
  Batch c;
  c.provider_name = "provider-aws";
  c.family_package_url_format = "registry.example:5000/org/%s:v1.2.0";
  c.examples_root = "/src/examples";
  c.fs = fs::new_memory_filesystem();
  return c;
}

// An ASSERT in a helper returns from the helper only: after a failure here the test is marked as
// failed, but its body goes on.
void put(fs::FileSystem& fs, const std::string& path, std::string_view data) {
  ASSERT_TRUE(fs.mkdir_all(sfs::path(path).parent_path().string(), 0755));
  ASSERT_TRUE(fs.write_file_atomic(path, data, 0644));
}

TEST(BatchNames, FollowOverridesAndTheSuffix) {
  struct Case {
    std::string name, service, url_format, suffix;
    std::map<std::string, std::string> repo, examples, crds;
    std::string want_url, want_version, want_examples, want_prefix;
  };
  // The suffix goes between provider and service: provider-aws, dev and ec2 give
  // provider-aws-dev-ec2. An override replaces provider and service together, so storage and dev
  // give storage-dev. An empty override counts as none without a suffix, yet with one it gives
  // just -dev. For the two group overrides, * widens the choice: the examples path becomes the
  // root itself, and the CRD prefix becomes empty, which every name starts with.
  const Case cases[] = {
      {"plain",
       "ec2",
       "registry.example:5000/org/%s:v1.2.0",
       "",
       {},
       {},
       {},
       "registry.example:5000/org/provider-aws-ec2:v1.2.0",
       "v1.2.0",
       "/src/examples/ec2",
       "ec2."},
      {"suffix",
       "ec2",
       "r.example/org/%s:v1",
       "dev",
       {},
       {},
       {},
       "r.example/org/provider-aws-dev-ec2:v1",
       "v1",
       "/src/examples/ec2",
       "ec2."},
      {"repository override and suffix",
       "s3",
       "r.example/org/%s:v1",
       "dev",
       {{"s3", "storage"}},
       {},
       {},
       "r.example/org/storage-dev:v1",
       "v1",
       "/src/examples/s3",
       "s3."},
      {"empty repository override: ignored, but not with a suffix",
       "s3",
       "r.example/%s:v1",
       "dev",
       {{"s3", ""}},
       {},
       {},
       "r.example/-dev:v1",
       "v1",
       "/src/examples/s3",
       "s3."},
      {"empty repository override without suffix",
       "s3",
       "r.example/%s:v1",
       "",
       {{"s3", ""}},
       {},
       {},
       "r.example/provider-aws-s3:v1",
       "v1",
       "/src/examples/s3",
       "s3."},
      {"group overrides",
       "rds",
       "r.example/%s",
       "",
       {},
       {{"rds", "database"}},
       {{"rds", "db"}},
       "r.example/provider-aws-rds",
       "latest",
       "/src/examples/database",
       "db."},
      {"whole examples root and every CRD",
       "rds",
       "r.example/%s",
       "",
       {},
       {{"rds", "*"}},
       {{"rds", "*"}},
       "r.example/provider-aws-rds",
       "latest",
       "/src/examples",
       ""},
      {"the only colon is a port's",
       "iam",
       "localhost:5000/%s",
       "",
       {},
       {},
       {},
       "localhost:5000/provider-aws-iam",
       "5000/%s",
       "/src/examples/iam",
       "iam."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Batch b = family();
    b.family_package_url_format = c.url_format;
    b.provider_name_suffix_for_push = c.suffix;
    b.package_repo_override = c.repo;
    b.examples_group_override = c.examples;
    b.crd_group_override = c.crds;
    EXPECT_EQ(b.get_package_url(c.service), c.want_url);
    // The version is the text after the last colon of the URL format, or latest when there is
    // none. registry.example:5000/org/%s:v1.2.0 has two colons and gives v1.2.0, while
    // localhost:5000/%s has just the port's and gives 5000/%s.
    EXPECT_EQ(b.get_package_version(), c.want_version);
    EXPECT_EQ(b.get_examples_group(c.service), c.want_examples);
    EXPECT_EQ(b.get_crd_prefix(c.service), c.want_prefix);
  }
  Batch b = family();
  b.provider_name_suffix_for_push = "dev";
  EXPECT_EQ(b.get_package_repo("ec2"), "provider-aws-ec2");  // metadata names carry no suffix
}

TEST(BatchMetadata, ValuesAreScalarsOrFlatListsOfThem) {
  const std::string nested_map = "value is a nested mapping or object";
  const std::string nested_list = "lists cannot contain nested lists";
  struct Case {
    std::string name;
    json::Value value;
    std::string error;  // empty: kept as it is
  };
  // The items of a list are held to the scalar rule themselves, and the error names the kind of
  // the offending item: an object inside a list reports a nested mapping, not a nested list. Null
  // counts as a scalar, alone or in a list.
  const Case cases[] = {
      {"null", nullptr, ""},
      {"text", "a", ""},
      {"bool", true, ""},
      {"int", 3, ""},
      {"float", 2.5, ""},
      {"flat list", json::Array{"a", 1, nullptr, false}, ""},
      {"empty list", json::Array{}, ""},
      {"map", json::Object{{"a", "b"}}, nested_map},
      {"list in a list", json::Array{"a", json::Array{"b"}}, nested_list},
      {"map in a list", json::Array{json::Object{{"a", 1}}}, nested_map},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = validate_template_metadata_value(c.value);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(*got, c.value);
    } else {
      ASSERT_FALSE(got);
      EXPECT_NE(got.error().text().find(c.error), std::string::npos) << got.error().text();
      auto vars = validate_template_metadata_vars(json::Object{{"ok", 1}, {"bad", c.value}});
      ASSERT_FALSE(vars);
      EXPECT_EQ(vars.error().text(), "variable \"bad\": " + got.error().text());
    }
  }
}

// The null under s3 leaves no entry at all, hence the size of 1. The integers 2 and 1 are held as
// doubles, even inside a list, so code that reads these variables must not expect an integer type.
TEST(BatchMetadata, ServiceFileNumbersArriveAsFloatsAndNullEntriesAreSkipped) {
  Batch b = family();
  b.service_metadata = "/src/metadata.yaml";
  put(*b.fs, b.service_metadata, "ec2:\n  count: 2\n  zones: [a, 1]\ns3: null\n");
  ASSERT_TRUE(b.load_service_metadata());
  ASSERT_EQ(b.per_service_template_vars.size(), 1u);
  const json::Object& ec2 = b.per_service_template_vars.at("ec2");
  EXPECT_TRUE(ec2.find("count")->is_double());
  EXPECT_EQ(*ec2.find("zones"), (json::Value(json::Array{"a", 1.0})));

  // A list at the top is valid YAML but no map of services. The failed load must also drop the ec2
  // entry of the load before it, so that no stale variables survive an error.
  put(*b.fs, b.service_metadata, "- ec2\n");
  auto list = b.load_service_metadata();
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().text(),
            "failed to load service metadata file; check the file path and YAML syntax: json: "
            "cannot unmarshal array into Go value of type map[string]map[string]interface {}");
  EXPECT_TRUE(b.per_service_template_vars.empty());
}

// Three sources meet in one map. Name and Service start as defaults; the service file turns
// Service from ec2 into compute and adds count and zones; the flag then wins over the file for
// Extra. The double 2.0 prints as 2.
TEST(BatchMetadata, TemplateDataTakesFlagsOverTheServiceFileOverTheDefaults) {
  Batch b = family();
  b.package_metadata_template = "/src/package/velmora.yaml.tmpl";
  put(*b.fs, b.package_metadata_template,
      "{{ .Name }} {{ .Service }} {{ .Extra }} {{ .count }} {{ .zones }} {{ dict \"k\" 1 | toYAML "
      "}}");
  b.per_service_template_vars["ec2"] = json::Object{
      {"Service", "compute"}, {"Extra", "file"}, {"count", 2.0}, {"zones", json::Array{"a", "b"}}};
  b.template_var = {{"Extra", "flag"}};
  auto text = b.get_package_metadata("ec2");
  ASSERT_TRUE(text) << text.error().text();
  EXPECT_EQ(*text, "provider-aws-ec2 compute flag 2 [a b] k: 1");

  // This template parses, but the name it calls is not defined, so it fails while it runs. The
  // message shows the merged data with its keys sorted, capitals before small letters, which keeps
  // the text the same from run to run.
  put(*b.fs, b.package_metadata_template, "{{ template \"missing\" }}");
  auto failed = b.get_package_metadata("ec2");
  ASSERT_FALSE(failed);
  const std::string want =
      "failed to execute the provider metadata template using: map[Extra:flag "
      "Name:provider-aws-ec2 Service:compute count:2 zones:[a b]]: template: ";
  EXPECT_EQ(failed.error().text().substr(0, want.size()), want) << failed.error().text();

  put(*b.fs, b.package_metadata_template, "{{ .Name ");
  auto invalid = b.get_package_metadata("ec2");
  ASSERT_FALSE(invalid);
  EXPECT_TRUE(invalid.error().text().starts_with(
      "smaller provider metadata template is not valid: template: velmora.yaml.tmpl:"))
      << invalid.error().text();
}

TEST(BatchParserBackend, ReadsTheWholeMetadataThenTheCrdStream) {
  auto fs = fs::new_memory_filesystem();
  put(*fs, "/crds/a.yaml", "kind: A\n");
  put(*fs, "/crds/b.yml", "kind: B\n");
  std::string metadata;
  while (metadata.size() < 10000) metadata += "# a long rendered metadata text\n";
  // The text is now 313 lines of 32 bytes and this 4-byte separator, 10020 bytes in all. Full
  // reads of 97 bytes would leave 29 bytes after the 103rd, so the change from metadata to CRDs
  // does not fall on the end of a buffer.
  metadata += "---\n";
  namespace parser = velmora::vpkg::parser;
  BatchParserBackend backend(
      metadata, "ec2", {parser::fs_dir("/crds"), parser::fs_filters({parser::skip_dirs()})}, *fs);
  for (int round = 0; round < 2; ++round) {  // every init gives a fresh stream
    auto stream = backend.init(Ctx{}, {});
    ASSERT_TRUE(stream) << stream.error().text();
    std::string got;
    char buf[97];
    while (true) {
      auto n = (*stream)->read(buf);
      ASSERT_TRUE(n) << n.error().text();
      if (*n == 0) break;
      got.append(buf, *n);
    }
    // The metadata comes through unchanged, with its own separator. Each CRD file is followed by a
    // line end, a document end mark and a separator, the last file included.
    EXPECT_EQ(got, metadata + "kind: A\n\n...\n\n---\nkind: B\n\n...\n\n---\n");
    EXPECT_EQ((*stream)->annotate(), std::nullopt);
    EXPECT_TRUE((*stream)->close());
  }
  // The absent directory has to show at init, before a caller has read metadata that no CRDs would
  // follow.
  BatchParserBackend missing(metadata, "ec2", {velmora::vpkg::parser::fs_dir("/none")}, *fs);
  auto failed = missing.init(Ctx{}, {});
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().text().starts_with("failed to initialize the CRD parser backend: "))
      << failed.error().text();
}

TEST(BatchBaseImages, MemoisedLayersKeepTheImageAndAreReadFromTheirFiles) {
  char tmpl[] = "/tmp/velmora-memo-XXXXXX";
  // mkdtemp writes the unique name over the X's, so the template has to be a writable array and is
  // copied into dir only afterwards.
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  // Layers compressed already, and one that is compressed when read (as a daemon saves them).
  oci::ImagePtr image = oci::fixtures::random_image(20000, 2, 3);
  auto raw = oci::fixtures::tar_of({{"etc/motd", "hello"}});
  image = *oci::mutate::append_layers(image,
                                      {{.layer = oci::uncompressed_layer(io::view_opener(raw))}});
  auto memo = memoize_layers(image, dir);
  ASSERT_TRUE(memo) << memo.error().text();
  EXPECT_EQ(*oci::manifest_digest(**memo), *oci::manifest_digest(*image));
  EXPECT_EQ(*(*memo)->raw_config(), *image->raw_config());
  ASSERT_TRUE(oci::fixtures::check_image(**memo));
  std::size_t files = 0;
  for (const auto& e : sfs::directory_iterator(dir)) files += e.is_regular_file();
  EXPECT_EQ(files, 3u);
  sfs::remove_all(dir);
  // Only the files hold the bytes now.
  auto layers = (*memo)->layers();
  auto blob = (*layers)[2]->compressed();
  // With the directory gone, either opening the blob or reading it may be what fails, and the
  // expression is false in both cases. A layer still held in memory would make it true.
  EXPECT_FALSE(blob && io::read_all(**blob, 1 << 20));
}

// Platforms are taken in order, each parsed and then fetched: the first one that fails
// is reported, whether its name or its image is at fault.
TEST(BatchBaseImages, TheFirstPlatformThatFailsIsReported) {
  char tmpl[] = "/tmp/velmora-bases-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  // DOCKER_HOST belongs to the whole process, so its value is kept and put back at the end. It is
  // copied into a string because setenv may invalidate the pointer from getenv. The new address
  // names a socket no one listens on, so even a well-formed platform ends in an error.
  const char* saved = std::getenv("DOCKER_HOST");
  const std::string old = saved ? saved : "";
  ::setenv("DOCKER_HOST", ("unix://" + dir + "/nobody.sock").c_str(), 1);
  const std::string parse = "failed to parse platform name. Expected syntax is <OS>_<arch>: ";
  const std::string fetch = "reading image velmora.test/none-zz:latest from the Docker daemon: ";
  struct Case {
    std::vector<std::string> platforms;
    std::string err;  // its start
  };
  // linux_zz is well formed and gets as far as the fetch, for image none-zz. linux-amd64 lacks the
  // underscore and linux_arm64_v8 has a part too many, so both fail at parsing. In the first case
  // the malformed second name must go unreported.
  const Case cases[] = {
      {{"linux_zz", "linux-amd64"}, fetch},
      {{"linux-amd64", "linux_zz"}, parse + "linux-amd64"},
      {{"linux_zz", "linux_zz_v8"}, fetch},
      {{"linux_arm64_v8"}, parse + "linux_arm64_v8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.platforms.front() + "," + c.platforms.back());
    // The source hands out a plain pointer, so the client is owned out here, where it outlives the
    // call that uses it.
    std::unique_ptr<::velmora::docker::Client> client;
    const DockerSource daemon = [&]() -> Result<::velmora::docker::Client*> {
      auto made = ::velmora::docker::new_client();
      if (!made) return std::unexpected(std::move(made).error());
      client = std::move(*made);
      return client.get();
    };
    auto bases = make_base_img_map(Ctx{}.with_timeout(std::chrono::seconds(20)), daemon,
                                   c.platforms, "velmora.test/none", dir);
    ASSERT_FALSE(bases);
    EXPECT_TRUE(bases.error().text().starts_with(c.err)) << bases.error().text();
  }
  if (old.empty()) {
    ::unsetenv("DOCKER_HOST");
  } else {
    ::setenv("DOCKER_HOST", old.c_str(), 1);
  }
  sfs::remove_all(dir);
}

// Of the five layers, the base's two at the front and the binary at the back are left out. A label
// is found by the digest of its layer: pkg has the value base, while examples has none and is
// still listed with an empty value, so labels and layers stay in step.
TEST(BatchBaseImages, AddendumLayersAreThoseBetweenTheBaseAndTheLastLayer) {
  oci::ImagePtr base = oci::fixtures::random_image(100, 2, 1);
  oci::LayerPtr pkg = oci::fixtures::random_layer(100, 2);
  oci::LayerPtr examples = oci::fixtures::random_layer(100, 3);
  oci::LayerPtr binary = oci::fixtures::random_layer(100, 4);
  oci::ImagePtr built =
      *oci::mutate::append_layers(base, {{.layer = pkg}, {.layer = examples}, {.layer = binary}});
  auto config = *oci::config_file(*built);
  config.config.labels[velmora::vpkg::label(pkg->digest()->to_string())] = "base";
  built = *oci::mutate::config_file(built, config);
  auto got = get_addendum_layers(base, built, "linux_amd64", "ec2");
  ASSERT_TRUE(got) << got.error().text();
  ASSERT_EQ(got->layers.size(), 2u);
  EXPECT_EQ(*got->layers[0]->digest(), *pkg->digest());
  EXPECT_EQ(*got->layers[1]->digest(), *examples->digest());
  EXPECT_EQ(got->labels, (std::vector<std::pair<std::string, std::string>>{
                             {velmora::vpkg::label(pkg->digest()->to_string()), "base"},
                             {velmora::vpkg::label(examples->digest()->to_string()), ""}}));
}

}  // namespace
}  // namespace velmora::internal::vpkg
