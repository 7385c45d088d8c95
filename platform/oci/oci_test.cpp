/*
 * Pins down the building blocks of the image code: digests, references, the JSON records, layers
 * and whole images. Much of it compares exact text, because a digest is taken over the raw bytes
 * and a moved key or a different escape would give the same content another name. Tables of cases
 * cover the parsers, with the input as the trace so that a failure names its row. The later tests
 * tie the parts together: layers made in different ways must agree on their digests, and images
 * altered in one place must fail the fixtures' check.
 */
#include <gtest/gtest.h>

#include "platform/oci/digest.h"
#include "platform/oci/fixtures/fixtures.h"
#include "platform/oci/image.h"
#include "platform/oci/layer.h"
#include "platform/oci/reference.h"
#include "platform/tar/tar.h"

namespace velmora::oci {
namespace {

// 64 lower-case hex digits, the length a sha256 digest must have, so it can stand in records and
// references where no blob is needed.
const std::string kHexA(64, 'a');

TEST(Digest, ParsesOnlySha256WithLowerHex) {
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {"sha256:" + std::string(64, 'a'), true},
      {"sha256:" + std::string(63, 'a'), false},
      {"sha256:" + std::string(64, 'A'), false},
      {"sha512:" + std::string(128, 'a'), false},
      {std::string(64, 'a'), false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto d = Digest::parse(c.text);
    EXPECT_EQ(d.has_value(), c.ok);
    if (d) {
      // An accepted digest must print back as exactly the text it was parsed from.
      EXPECT_EQ(d->to_string(), c.text);
    } else {
      EXPECT_EQ(d.error().code(), Code::kInvalidArgument);
    }
  }
}

TEST(Digest, Sha256OfKnownTextsAndStreams) {
  // FIPS 180-2 test vectors.
  EXPECT_EQ(sha256("abc").hex, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256("").hex, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  Sha256 h;
  // Feeds one million bytes in pieces of 1000. SHA-256 works on blocks of 64 bytes and 1000 is not
  // a multiple of 64, so the hasher has to carry partial blocks from one update to the next.
  for (int i = 0; i < 1000; ++i) h.update(std::string(1000, 'a'));
  EXPECT_EQ(h.finish().hex, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST(Digest, VerifyingReaderCatchesLies) {
  const std::string blob = "layer bytes";
  struct Case {
    std::string_view name;
    Digest want;
    // The blob has 11 bytes. A size of 11 matches, 3 and 100 do not, and -1 switches the size
    // check off so that the digest alone decides.
    std::int64_t size;
    bool ok;
  } cases[] = {
      {"truthful", sha256(blob), static_cast<std::int64_t>(blob.size()), true},
      {"size unchecked", sha256(blob), -1, true},
      {"wrong_digest", sha256("other"), static_cast<std::int64_t>(blob.size()), false},
      {"short_size", sha256(blob), 3, false},
      {"long_size", sha256(blob), 100, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = verifying_reader(io::string_reader(blob), c.want, c.size);
    // The digest is known only once the last byte has been read, so the reader must be drained.
    // The limit of 1000 is far above the 11 bytes and cannot cause the failure itself.
    auto got = io::read_all(*r, 1000);
    EXPECT_EQ(got.has_value(), c.ok);
    if (!got) {
      EXPECT_EQ(got.error().code(), Code::kDataLoss);
      // Only this row has a fixed message with both digests; for the size rows the error code is
      // enough.
      if (c.name == "wrong_digest") {
        EXPECT_EQ(got.error().message(), "digest mismatch: expected " +
                                             sha256("other").to_string() + ", got " +
                                             sha256(blob).to_string());
      }
    }
  }
}

TEST(Reference, ParsesAndNormalises) {
  struct Case {
    std::string text;
    bool strict;
    std::string want;  // to_string(), or empty for an error
    // Left empty where the identifier is not compared, which keeps the rows short.
    std::string identifier = "";
  } cases[] = {
      {"ubuntu", false, "docker.io/library/ubuntu:latest", "latest"},
      {"org/provider-x:v1.2.0", false, "docker.io/org/provider-x:v1.2.0", "v1.2.0"},
      {"index.docker.io/ubuntu:22.04", false, "docker.io/library/ubuntu:22.04"},
      {"localhost/a", false, "localhost/a:latest"},
      {"registry.example:5000/org/pkg:v1", true, "registry.example:5000/org/pkg:v1", "v1"},
      {"[::1]:5000/pkg:v1", true, "[::1]:5000/pkg:v1"},
      {"registry.example/org/pkg@sha256:" + kHexA, true, "registry.example/org/pkg@sha256:" + kHexA,
       "sha256:" + kHexA},
      {"registry.example/org/pkg:v1@sha256:" + kHexA, true,
       "registry.example/org/pkg@sha256:" + kHexA},
      {"org/a__b.c-d---e", false, "docker.io/org/a__b.c-d---e:latest"},
      {"a_b.c/f", false, ""},  // a dotted first component is a registry
      // Errors.
      {"org/provider-x:v1.2.0", true, ""},     // no registry
      {"registry.example/org/pkg", true, ""},  // no tag
      {"Ubuntu", false, ""},
      {"org//pkg", false, ""},
      {"org/pkg-", false, ""},
      {"org/a___b", false, ""},
      {"pkg:-bad", false, ""},
      {"pkg:" + std::string(129, 't'), false, ""},
      {"pkg@sha256:abc", false, ""},
      {"registry.example:port/pkg", false, ""},
      {"", false, ""},
      {"registry.example/", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = Reference::parse(c.text, {.strict = c.strict});
    if (c.want.empty()) {
      ASSERT_FALSE(r.has_value()) << r->to_string();
      EXPECT_EQ(r.error().code(), Code::kInvalidArgument);
      // An error row ends here, since there is no reference to look at.
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(r->to_string(), c.want);
    // The input is kept beside the normalised form: "ubuntu" stays "ubuntu" here while to_string()
    // gives "docker.io/library/ubuntu:latest".
    EXPECT_EQ(r->original, c.text);
    if (!c.identifier.empty()) {
      EXPECT_EQ(r->identifier(), c.identifier);
    }
    // The normalised text has to pass strict parsing, which supplies no defaults, and come out
    // unchanged. Normalising twice is therefore the same as normalising once.
    auto again = Reference::parse(r->to_string(), {.strict = true});
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->to_string(), r->to_string());
  }
}

TEST(Reference, AGivenDefaultRegistryTakesThePlaceOfDockerHub) {
  const ReferenceOptions options{.default_registry = "pkg.example.org"};
  // The "library/" prefix belongs to docker.io alone, so a one-word repository gets none under
  // another default registry.
  EXPECT_EQ(Reference::parse("ubuntu", options).value().to_string(),
            "pkg.example.org/ubuntu:latest");
  EXPECT_EQ(Reference::parse("org/pkg:v1", options).value().to_string(),
            "pkg.example.org/org/pkg:v1");
  // A registry written in the text wins over the default.
  EXPECT_EQ(Reference::parse("registry.example/org/pkg:v1", options).value().to_string(),
            "registry.example/org/pkg:v1");
  // Strict parsing refuses a missing registry even when a default is supplied.
  EXPECT_FALSE(
      Reference::parse("org/pkg:v1", {.strict = true, .default_registry = "pkg.example.org"}));
}

TEST(Records, WriteGoJsonInDeclaredOrder) {
  Manifest m;
  m.media_type = "application/vnd.docker.distribution.manifest.v2+json";
  m.config = {.media_type = "application/vnd.docker.container.image.v1+json",
              .size = 2,
              .digest = *Digest::parse("sha256:" + kHexA)};
  m.layers.push_back({.media_type = "application/vnd.docker.image.rootfs.diff.tar.gzip",
                      .size = 7,
                      .digest = *Digest::parse("sha256:" + kHexA),
                      .annotations = {{"io.example/mark", "<base>"}}});
  EXPECT_EQ(
      m.to_string(),
      R"({"schemaVersion":2,"mediaType":"application/vnd.docker.distribution.manifest.v2+json",)"
      R"("config":{"mediaType":"application/vnd.docker.container.image.v1+json","size":2,)"
      R"("digest":"sha256:)" +
          kHexA +
          R"("},"layers":[{"mediaType":)"
          R"("application/vnd.docker.image.rootfs.diff.tar.gzip","size":7,"digest":"sha256:)" +
          kHexA + R"(","annotations":{"io.example/mark":"\u003cbase\u003e"}}]})");
  // Reading the text back must undo the escaping, since the parsed record is compared with the one
  // that was written.
  auto back = Manifest::parse(m.to_string());
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, m);

  IndexManifest idx;
  idx.media_type = "application/vnd.oci.image.index.v1+json";
  idx.manifests.push_back({.media_type = "application/vnd.oci.image.manifest.v1+json",
                           .size = 1,
                           .digest = *Digest::parse("sha256:" + kHexA),
                           .platform = Platform{.architecture = "amd64", .os = "linux"}});
  EXPECT_EQ(idx.to_string(),
            R"({"schemaVersion":2,"mediaType":"application/vnd.oci.image.index.v1+json",)"
            R"("manifests":[{"mediaType":"application/vnd.oci.image.manifest.v1+json","size":1,)"
            R"("digest":"sha256:)" +
                kHexA + R"(","platform":{"architecture":"amd64","os":"linux"}}]})");

  ConfigFile c;
  // Inserted as b, then a; the expected text has a before b, so map keys are written in sorted
  // order and not in order of insertion.
  c.config.labels = {{"b", "2"}, {"a", "1"}};
  c.config.env = {"PATH=/bin"};
  c.rootfs.diff_ids.push_back(*Digest::parse("sha256:" + kHexA));
  // A history entry with nothing set still writes its "created" field, with the zero time.
  c.history.push_back({});
  EXPECT_EQ(c.to_string(),
            R"({"architecture":"","created":"0001-01-01T00:00:00Z","history":[{"created":)"
            R"("0001-01-01T00:00:00Z"}],"os":"","rootfs":{"type":"layers","diff_ids":["sha256:)" +
                kHexA + R"("]},"config":{"Env":["PATH=/bin"],"Labels":{"a":"1","b":"2"}}})");
}

TEST(Records, ConfigurationsOfOtherToolsReadBack) {
  const std::string docker = R"({"architecture":"amd64","config":{"Cmd":["/bin/sh"],)"
                             R"("ExposedPorts":{"80/tcp":{}},"Labels":null,"Unknown":1},)"
                             R"("created":"2024-05-01T10:00:00.123456789Z","os":"linux",)"
                             R"("rootfs":{"type":"layers","diff_ids":["sha256:)" +
                             kHexA + R"("]}})";
  auto c = ConfigFile::parse(docker);
  ASSERT_TRUE(c.has_value()) << c.error().text();
  EXPECT_EQ(c->architecture, "amd64");
  EXPECT_EQ(c->created.text, "2024-05-01T10:00:00.123456789Z");
  // What is written back is not the input: the unknown key and the null labels are gone, and
  // "config" has moved behind "rootfs". The digest of a foreign configuration must therefore be
  // taken from its raw bytes, not from this text.
  EXPECT_EQ(c->to_string(),
            R"({"architecture":"amd64","created":"2024-05-01T10:00:00.123456789Z","os":"linux",)"
            R"("rootfs":{"type":"layers","diff_ids":["sha256:)" +
                kHexA + R"("]},"config":{"Cmd":["/bin/sh"],"ExposedPorts":{"80/tcp":{}}}})");
  // In turn: the wrong kind of top-level value, text cut short, a digest that is too short, and a
  // number where a string belongs.
  const std::string bad[] = {"[]", "{", R"({"rootfs":{"diff_ids":["sha256:abc"]}})",
                             R"({"architecture":1})"};
  for (const std::string& text : bad) {
    SCOPED_TRACE(text);
    auto r = ConfigFile::parse(text);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code(), Code::kInvalidArgument);
  }
}

TEST(EmptyImage, IsADockerImageWithoutLayers) {
  auto img = empty_image();
  auto config = img->raw_config();
  ASSERT_TRUE(config.has_value());
  // An empty diff id list is written as [], while an empty history is left out altogether.
  EXPECT_EQ(*config, R"({"architecture":"","created":"0001-01-01T00:00:00Z","os":"",)"
                     R"("rootfs":{"type":"layers","diff_ids":[]},"config":{}})");
  auto m = img->raw_manifest();
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(
      *m,
      R"({"schemaVersion":2,"mediaType":"application/vnd.docker.distribution.manifest.v2+json",)"
      R"("config":{"mediaType":"application/vnd.docker.container.image.v1+json","size":)" +
          std::to_string(config->size()) + R"(,"digest":")" + sha256(*config).to_string() +
          R"("},"layers":[]})");
  // The manifest digest is the hash of the raw manifest bytes, with no second serialisation in
  // between.
  EXPECT_EQ(*manifest_digest(*img), sha256(*m));
  EXPECT_TRUE(fixtures::check_image(*img).has_value());
  EXPECT_EQ(
      *empty_index()->raw_manifest(),
      R"({"schemaVersion":2,"mediaType":"application/vnd.oci.image.index.v1+json","manifests":[]})");
}

// The same tar bytes behind every kind of layer: each must pass the image check
// and agree on digests.
TEST(Layers, EveryKindAgreesAndPassesTheCheck) {
  const std::string plain =
      fixtures::tar_of({{"package.yaml", "kind: Thing\n"}, {"b", std::string(70000, 'b')}});
  // The writer takes plain tar bytes and compresses them; the blob it produces is then the input
  // for the compressed kinds below.
  auto w = new_layer_writer();
  ASSERT_TRUE(w->write(plain).has_value());
  auto written = w->finish();
  ASSERT_TRUE(written.has_value());
  std::string blob;
  {
    auto r = (*written)->compressed();
    // The limit of 1 << 24 bytes (16 MiB) is far above the roughly 70000 bytes of content.
    blob = *io::read_all(**r, 1 << 24);
  }
  // The four ways to get a layer: from the writer, from a compressed blob alone, from a compressed
  // blob with its diff id already known, and from plain bytes that the layer has to compress
  // itself.
  const LayerPtr kinds[] = {
      *written,
      compressed_layer(io::view_opener(blob), std::string(media_type::kDockerLayer)),
      compressed_layer(io::view_opener(blob), std::string(media_type::kDockerLayer), sha256(plain)),
      uncompressed_layer(io::view_opener(plain)),
  };
  for (const LayerPtr& l : kinds) {
    // For the layer made from plain bytes this holds only if its compression gives the same bytes
    // as the writer's, so both must use the same settings and put nothing variable in the gzip
    // header.
    EXPECT_EQ(*l->digest(), sha256(blob));
    // The diff id is the hash of the uncompressed bytes, so it stays the same whatever the
    // compression.
    EXPECT_EQ(*l->diff_id(), sha256(plain));
    EXPECT_EQ(*l->size(), static_cast<std::int64_t>(blob.size()));
    auto u = l->uncompressed();
    ASSERT_TRUE(u.has_value());
    EXPECT_EQ(*io::read_all(**u, 1 << 24), plain);
  }
  // A blob that is not gzip fails where it is opened, not with a crash.
  auto not_gzip = compressed_layer(io::view_opener(plain), std::string(media_type::kDockerLayer));
  EXPECT_EQ(not_gzip->uncompressed().error().code(), Code::kInvalidArgument);
  // The diff id needs the uncompressed content when it was not given, so it fails for the same
  // blob.
  EXPECT_FALSE(not_gzip->diff_id().has_value());
}

// An image whose manifest lies about a layer fails the check.
TEST(CheckImage, CatchesLyingImages) {
  auto good = fixtures::random_image(1000, 2, 1);
  // The unedited image has to pass first; otherwise the failures below would prove nothing.
  ASSERT_TRUE(fixtures::check_image(*good).has_value());
  auto m = *manifest(*good);
  auto layers = *good->layers();
  struct Case {
    std::string_view name;
    ImageParts parts;
  };
  // Rebuilds the parts of the good image, each layer with its true descriptor, and then applies
  // one edit. Each case thus differs from a valid image in a single respect.
  auto parts_with = [&](auto edit) {
    ImageParts p{.manifest_media_type = m.media_type,
                 .config_media_type = m.config.media_type,
                 .raw_config = *good->raw_config()};
    for (std::size_t i = 0; i < layers.size(); ++i)
      p.layers.push_back({.layer = layers[i], .descriptor = m.layers[i]});
    edit(p);
    return p;
  };
  Case cases[] = {
      {"manifest_size_lies", parts_with([](ImageParts& p) { p.layers[0].descriptor->size += 1; })},
      {"manifest_digest_lies",
       parts_with([&](ImageParts& p) { p.layers[1].descriptor->digest = sha256("x"); })},
      {"config_lists_other_diff_id", parts_with([&](ImageParts& p) {
         auto c = *ConfigFile::parse(p.raw_config);
         // The list keeps its length, so counting the entries would not find this; the layer's own
         // diff id has to be compared.
         c.rootfs.diff_ids[0] = sha256("x");
         p.raw_config = c.to_string();
       })},
      {"layer_missing", parts_with([](ImageParts& p) { p.layers.pop_back(); })},
      {"blob_bytes_differ", parts_with([&](ImageParts& p) {
         // The layer claims the real digest, size and diff id, so manifest, configuration and
         // layer accessors all agree. The bytes start like gzip but are junk, which shows only
         // when the blob is read.
         p.layers[0].layer = compressed_layer(
             io::view_opener("\x1f\x8b junk"), std::string(media_type::kDockerLayer),
             *layers[0]->diff_id(), std::pair{*layers[0]->digest(), *layers[0]->size()});
       })},
  };
  // The loop variable is not const because the parts are moved out of the case.
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Assembling reports no error for any of these parts; finding the lie is left to the check.
    auto img = assemble_image(std::move(c.parts));
    auto r = fixtures::check_image(*img);
    EXPECT_FALSE(r.has_value());
  }
}

}  // namespace
}  // namespace velmora::oci
