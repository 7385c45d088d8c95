/*
 * Checks that written archives are byte for byte repeatable, that they read back as the same
 * images, and that damaged or inconsistent archives fail with a definite error. Most tests write
 * fixture images into a string, then either unpack it entry by entry or open it again through
 * `read` and `image`. Layouts that `write` does not produce, such as daemon archives with plain or
 * linked layers and OCI layouts, are put together by hand, with names and digests worked out from
 * the very bytes stored. A loaded image is usually passed through check_image as well, since
 * loading alone need not read the layer contents.
 */
#include "platform/oci/tarball/tarball.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "platform/json/parse.h"
#include "platform/oci/fixtures/fixtures.h"
#include "platform/oci/layer.h"
#include "platform/oci/media_type.h"
#include "platform/oci/mutate/mutate.h"
#include "platform/tar/gzip.h"
#include "platform/tar/tar.h"

namespace velmora::oci::tarball {
namespace {

using fixtures::Files;

// A failed write is reported without stopping the caller, which then goes on with whatever bytes
// reached the string.
std::string archive_of(const std::vector<TaggedImage>& images) {
  std::string out;
  io::StringWriter sink(out);
  auto r = write(images, sink);
  EXPECT_TRUE(r.has_value()) << r.error().text();
  return out;
}

// The end of the archive and a header that cannot be read both end the loop, and the entries found
// so far are returned. A caller therefore has to compare the number or the names of the entries to
// notice a shortened archive.
std::vector<std::pair<tar::Header, std::string>> entries_of(const std::string& archive) {
  auto in = io::view_reader(archive);
  tar::Reader r(*in);
  std::vector<std::pair<tar::Header, std::string>> out;
  while (true) {
    auto h = r.next();
    if (!h || !*h) return out;
    // The body comes from the same tar reader as the headers, so it has to be read before the next
    // call of next() moves on to another entry.
    out.push_back({**h, *io::read_all(r, 1 << 26)});
  }
}

TEST(TarballWrite, PackageFileLayout) {
  auto img = fixtures::random_image(2000, 2, 4);
  const std::string archive = archive_of({{.image = img}});
  // A second write of the same image has to give identical bytes; a time or an unordered listing
  // in the output would show here.
  EXPECT_EQ(archive, archive_of({{.image = img}}));
  auto entries = entries_of(archive);
  ASSERT_EQ(entries.size(), 4u);
  const std::string config = *img->raw_config();
  const auto layers = *img->layers();
  // The configuration entry is named by the full digest text, algorithm included, while layer
  // entries use the bare hex digits plus ".tar.gz".
  const std::string names[] = {sha256(config).to_string(), (*layers[0]->digest()).hex + ".tar.gz",
                               (*layers[1]->digest()).hex + ".tar.gz", "manifest.json"};
  for (std::size_t i = 0; i < entries.size(); ++i) {
    SCOPED_TRACE(names[i]);
    // Only name and size are set, so comparing whole headers also requires mode, ids, time and
    // type to equal the defaults of tar::Header.
    const tar::Header want{.name = names[i],
                           .size = static_cast<std::int64_t>(entries[i].second.size())};
    EXPECT_EQ(entries[i].first, want);
  }
  EXPECT_EQ(entries[0].second, config);
  // A layer's digest covers its compressed bytes, so hashing the entry body shows that the blob
  // was copied unchanged.
  EXPECT_EQ(sha256(entries[1].second), *layers[0]->digest());
  // The manifest is compared as exact text, not as parsed JSON, because its spacing and key order
  // are part of the repeatable output.
  EXPECT_EQ(entries[3].second, R"([{"Config":")" + names[0] + R"(","RepoTags":null,"Layers":[")" +
                                   names[1] + R"(",")" + names[2] + R"("]}])");
}

TEST(TarballWrite, SeveralImagesShareBlobsAndKeepTags) {
  auto shared = fixtures::random_layer(300, 9);
  auto one = *mutate::append_layers(empty_image(), {{.layer = shared}});
  // `two` extends `one`, so the images have three layers between them but only two distinct blobs.
  // Writing the shared blob twice would give six entries instead of five.
  auto two = *mutate::append_layers(one, {{.layer = fixtures::random_layer(300, 10)}});
  auto tag = *Reference::parse("registry.example/org/two:v1");
  const std::string archive = archive_of({{.image = one}, {.image = two, .tags = {tag}}});
  auto entries = entries_of(archive);
  // config 1, shared layer, config 2, second layer, manifest.json.
  ASSERT_EQ(entries.size(), 5u);
  EXPECT_EQ(entries[4].first.name, "manifest.json");
  auto loaded = read(io::view_opener(archive));
  ASSERT_TRUE(loaded.has_value()) << loaded.error().text();
  ASSERT_EQ(loaded->size(), 2u);
  EXPECT_TRUE((*loaded)[0].tags.empty());
  EXPECT_EQ((*loaded)[1].tags, std::vector<std::string>{"registry.example/org/two:v1"});
  for (const auto& l : *loaded) EXPECT_TRUE(fixtures::check_image(*l.image).has_value());
  // The manifest names the configuration and each layer by digest, so equal manifest digests cover
  // the image as a whole.
  EXPECT_EQ(*manifest_digest(*(*loaded)[1].image), *manifest_digest(*two));

  auto by_tag = image(io::view_opener(archive), tag);
  ASSERT_TRUE(by_tag.has_value());
  EXPECT_EQ(*manifest_digest(**by_tag), *manifest_digest(*two));
  // With two images and no tag the request is ambiguous, which is a different error from asking
  // for a tag that no image carries.
  EXPECT_EQ(image(io::view_opener(archive)).error().code(), Code::kInvalidArgument);
  EXPECT_EQ(
      image(io::view_opener(archive), *Reference::parse("registry.example/x:y")).error().code(),
      Code::kNotFound);
}

// A build's tag map: one image under two tags, another sharing its layer, the
// tags given out of order and one of them short.
TEST(TarballWrite, TaggedImagesGroupedAndSortedByTheirTags) {
  auto shared = fixtures::random_layer(400, 21);
  auto config = *mutate::append_layers(empty_image(), {{.layer = shared}});
  auto fn = *mutate::append_layers(config, {{.layer = fixtures::random_layer(200, 22)}});
  const std::vector<std::pair<Reference, ImagePtr>> tagged = {
      {*Reference::parse("registry.example/org/p_fn:arm64"), fn},
      {*Reference::parse("registry.example/org/p:configuration"), config},
      {*Reference::parse("org/p_fn:amd64"), fn},
  };
  std::string archive;
  io::StringWriter sink(archive);
  ASSERT_TRUE(write_tagged(tagged, sink).has_value());
  std::string again;
  io::StringWriter sink2(again);
  // Reversing the input changes both the order of the images and the order of the two tags of
  // `fn`, and neither may affect the bytes.
  auto reversed = tagged;
  std::reverse(reversed.begin(), reversed.end());
  ASSERT_TRUE(write_tagged(reversed, sink2).has_value());
  EXPECT_EQ(again, archive);

  auto entries = entries_of(archive);
  const std::string cfg_config = sha256(*config->raw_config()).to_string();
  const std::string fn_config = sha256(*fn->raw_config()).to_string();
  const std::string shared_name = (*shared->digest()).hex + ".tar.gz";
  // `fn` is built on `config`, so its layer 0 is the shared one and layer 1 is the one it adds.
  const std::string fn_layer = (*(*fn->layers())[1]->digest()).hex + ".tar.gz";
  // "docker.io/org/p_fn:amd64,..." sorts before "registry.example/org/p:configuration".
  std::vector<std::string> names;
  for (const auto& [h, body] : entries) {
    EXPECT_EQ(h.mode, 0644) << h.name;
    EXPECT_EQ(h.type, tar::kTypeRegular) << h.name;
    names.push_back(h.name);
  }
  // The group of `fn` comes first and brings the shared blob with it, so `config` adds nothing but
  // its configuration entry.
  EXPECT_EQ(names, (std::vector<std::string>{fn_config, shared_name, fn_layer, cfg_config,
                                             "manifest.json"}));
  // The tag given as "org/p_fn:amd64" appears in its full form, and the tags within one image are
  // sorted too: "docker.io/..." precedes "registry.example/..." although the input has them the
  // other way round.
  EXPECT_EQ(entries.back().second,
            R"([{"Config":")" + fn_config +
                R"(","RepoTags":["docker.io/org/p_fn:amd64","registry.example/org/p_fn:arm64"],)"
                R"("Layers":[")" + shared_name + R"(",")" + fn_layer + R"("]},{"Config":")" +
                cfg_config + R"(","RepoTags":["registry.example/org/p:configuration"],"Layers":[")" +
                shared_name + R"("]}])");

  auto loaded = read(io::view_opener(archive));
  ASSERT_TRUE(loaded.has_value()) << loaded.error().text();
  ASSERT_EQ(loaded->size(), 2u);
  // Reading keeps the order of manifest.json, so index 0 is `fn` here even though `config` is its
  // base.
  EXPECT_EQ(*manifest_digest(*(*loaded)[0].image), *manifest_digest(*fn));
  EXPECT_EQ(*manifest_digest(*(*loaded)[1].image), *manifest_digest(*config));
  for (const auto& l : *loaded) EXPECT_TRUE(fixtures::check_image(*l.image).has_value());
}

TEST(TarballRead, RoundTripGivesTheSameImage) {
  auto img = fixtures::random_image(5000, 3, 20);
  const std::string archive = archive_of({{.image = img}});
  auto back = image(io::view_opener(archive));
  ASSERT_TRUE(back.has_value()) << back.error().text();
  ASSERT_TRUE(fixtures::check_image(**back).has_value());
  // The archive stores no image manifest, only the configuration and the layers, so the loader has
  // to build one. Equal raw text means that its media types, sizes and digests all came out as in
  // the original.
  EXPECT_EQ(*(*back)->raw_manifest(), *img->raw_manifest());
  EXPECT_EQ(archive_of({{.image = *back}}), archive);
}

// What an older Docker daemon saves: plain layer.tar files in directories.
TEST(TarballRead, ReadsUncompressedDockerSaveLayout) {
  const std::string layer = fixtures::tar_of({{"etc/hostname", "box\n"}});
  ConfigFile c;
  c.architecture = "amd64";
  c.os = "linux";
  // A diff_id is the digest of the uncompressed tar, which in this layout is the stored file
  // itself.
  c.rootfs.diff_ids.push_back(sha256(layer));
  const std::string config = c.to_string();
  const std::string id = sha256(config).hex;
  auto open = fixtures::tar_opener(
      {{"abc/VERSION", "1.0"},
       {"abc/layer.tar", layer},
       {id + ".json", config},
       {"manifest.json", R"([{"Config":")" + id +
                             R"(.json","RepoTags":["box:latest"],"Layers":["abc/layer.tar"]}])"},
       {"repositories", R"({"box":{"latest":"abc"}})"}});
  // The request says "box" and RepoTags says "box:latest", so the default tag has to be filled in
  // before the two can match.
  auto img = image(open, *Reference::parse("box"));
  ASSERT_TRUE(img.has_value()) << img.error().text();
  ASSERT_TRUE(fixtures::check_image(**img).has_value())
      << fixtures::check_image(**img).error().text();
  auto layers = *(*img)->layers();
  ASSERT_EQ(layers.size(), 1u);
  EXPECT_EQ(*layers[0]->diff_id(), sha256(layer));
  // The layer is stored as a plain tar but is still presented under the ordinary Docker layer
  // type.
  EXPECT_EQ(*layers[0]->media_type(), media_type::kDockerLayer);
}

// An OCI image layout archive (what newer daemons save): blobs by digest and an
// index, here with the image behind a nested index.
struct Layout {
  Files files;
  // Kept so that a test can find the manifest's blob among `files` by its content and then damage
  // or remove it.
  std::string image_manifest;
};

// Each blob is named by the digest of its content, so the layout has to be built from the inside
// out: configuration and layers, the image manifest, an index naming that manifest, and last
// index.json naming that index. Changing an inner part afterwards would leave the outer digests
// pointing at the old bytes.
Layout layout_of(const ImagePtr& img, const std::string& ref_name) {
  Layout out;
  auto add_blob = [&out](const std::string& data) {
    Digest d = sha256(data);
    out.files.push_back({"blobs/sha256/" + d.hex, data});
    return d;
  };
  add_blob(*img->raw_config());
  const auto layers = *img->layers();
  for (const LayerPtr& l : layers) add_blob(*io::read_all(**l->compressed(), 1 << 24));
  out.image_manifest = *img->raw_manifest();
  const Digest m = add_blob(out.image_manifest);
  // The reference name is an annotation on this inner entry and is absent from index.json, so a
  // reader finds the tag only by descending into the nested index.
  const std::string inner = R"({"schemaVersion":2,"mediaType":")" +
                            std::string(media_type::kOciIndex) + R"(","manifests":[{"mediaType":")" +
                            *manifest_media_type(*img) + R"(","size":)" +
                            std::to_string(out.image_manifest.size()) + R"(,"digest":")" +
                            m.to_string() + R"(","annotations":{"org.opencontainers.image.ref.name":")" +
                            ref_name + R"("}}]})";
  const Digest i = add_blob(inner);
  out.files.push_back({"oci-layout", R"({"imageLayoutVersion":"1.0.0"})"});
  // No manifest.json is added, which leaves index.json as the way to the image.
  out.files.push_back({"index.json", R"({"schemaVersion":2,"manifests":[{"mediaType":")" +
                                         std::string(media_type::kOciIndex) + R"(","size":)" +
                                         std::to_string(inner.size()) + R"(,"digest":")" +
                                         i.to_string() + R"("}]})"});
  return out;
}

// A daemon saves a layer that two images share once and links the second
// image's layer entry to it.
TEST(TarballRead, FollowsLinkedLayersAndRefusesLinksThatLeadNowhere) {
  const std::string layer = fixtures::tar_of({{"etc/hostname", "box\n"}});
  ConfigFile c;
  c.architecture = "amd64";
  c.os = "linux";
  c.rootfs.diff_ids.push_back(sha256(layer));
  const std::string config = c.to_string();
  const std::string id = sha256(config).hex;
  struct Link {
    char type;
    std::string target;
  };
  // Writes the tar entry by entry because `Files` pairs names with contents and has no place for a
  // link. Both images use the same configuration, so the second loads only if its layer entry
  // leads to the same tar as the first.
  auto archive_with = [&](const Link& link) {
    std::string out;
    io::StringWriter sink(out);
    tar::Writer w(sink);
    auto file = [&](const std::string& name, const std::string& data) {
      // A tar header states the size ahead of the body, so it has to equal the number of bytes
      // written next.
      EXPECT_TRUE(w.write_header({.name = name, .size = static_cast<std::int64_t>(data.size())}));
      EXPECT_TRUE(w.write(data));
    };
    file("abc/layer.tar", layer);
    EXPECT_TRUE(w.write_header({.name = "def/layer.tar", .type = link.type, .linkname = link.target}));
    // The target "layer.tar" is relative to "loop/", so this entry links to itself, and a reader
    // that followed links without a stop would never finish.
    EXPECT_TRUE(w.write_header({.name = "loop/layer.tar", .type = tar::kTypeSymlink,
                                .linkname = "layer.tar"}));
    file(id + ".json", config);
    file("manifest.json", R"([{"Config":")" + id + R"(.json","RepoTags":["box:one"],)"
                              R"("Layers":["abc/layer.tar"]},{"Config":")" + id +
                              R"(.json","RepoTags":["box:two"],"Layers":["def/layer.tar"]}])");
    // Closing writes the end of the archive, so it has to happen before `out` is returned.
    EXPECT_TRUE(w.close());
    return out;
  };
  // A symlink target is relative to the directory of the link: from "def/", "../abc/layer.tar"
  // gives "abc/layer.tar". A hard link names its target from the root of the archive. The third
  // target climbs out of the archive, and the last one reaches the entry that links to itself.
  const std::pair<Link, bool> cases[] = {
      {{tar::kTypeSymlink, "../abc/layer.tar"}, true},
      {{tar::kTypeHardLink, "abc/layer.tar"}, true},
      {{tar::kTypeSymlink, "../../../etc/passwd"}, false},
      {{tar::kTypeSymlink, "../loop/layer.tar"}, false},
  };
  for (const auto& [link, ok] : cases) {
    SCOPED_TRACE(link.target);
    const std::string archive = archive_with(link);
    auto img = image(io::view_opener(archive), *Reference::parse("box:two"));
    ASSERT_EQ(img.has_value(), ok) << (img ? "" : img.error().text());
    if (!ok) continue;
    ASSERT_TRUE(fixtures::check_image(**img).has_value());
    EXPECT_EQ(*(*(*img)->layers())[0]->diff_id(), sha256(layer));
  }
}

TEST(TarballRead, ReadsOciLayoutArchives) {
  auto img = fixtures::random_image(3000, 2, 7);
  Layout layout = layout_of(img, "registry.example/box:1.0");
  auto all = read(fixtures::tar_opener(layout.files));
  ASSERT_TRUE(all.has_value()) << all.error().text();
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ(all->front().tags, std::vector<std::string>{"registry.example/box:1.0"});
  const ImagePtr& back = all->front().image;
  ASSERT_TRUE(fixtures::check_image(*back).has_value()) << fixtures::check_image(*back).error().text();
  EXPECT_EQ(*back->raw_config(), *img->raw_config());
  auto want = *img->layers();
  auto got = *back->layers();
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(*got[i]->digest(), *want[i]->digest());

  // A blob that does not match its digest, or is missing, is refused.
  Layout flipped = layout_of(img, "box");
  for (auto& [name, data] : flipped.files) {
    // Flips one bit in the middle of the manifest blob and keeps its name and length, so a size
    // check would not notice it but the digest does.
    if (data == flipped.image_manifest) data[data.size() / 2] ^= 1;
  }
  auto bad = read(fixtures::tar_opener(flipped.files));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().code(), Code::kDataLoss);
  Layout missing = layout_of(img, "box");
  // The nested index still names the manifest by digest, so the reader looks for an entry that is
  // no longer there.
  std::erase_if(missing.files, [&](const auto& f) { return f.second == missing.image_manifest; });
  auto gone = read(fixtures::tar_opener(missing.files));
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().code(), Code::kNotFound);
}

// Joins loading and checking into one result, so a case passes through the same code whether its
// damage shows on opening or only once the layers are read.
Result<void> load_and_check(const Files& files) {
  auto img = image(fixtures::tar_opener(files));
  if (!img) return std::unexpected(std::move(img).error());
  return fixtures::check_image(**img);
}

TEST(TarballRead, LoadsOrSaysWhy) {
  const std::string layer_tar = fixtures::tar_of({{"f", "x"}});
  std::string gz;
  {
    auto w = new_layer_writer();
    (void)w->write(layer_tar);
    auto l = *w->finish();
    gz = *io::read_all(**l->compressed(), 1 << 20);
  }
  auto config_with = [](std::vector<Digest> diff_ids) {
    ConfigFile c;
    for (auto& d : diff_ids) c.rootfs.diff_ids.push_back(d);
    return c.to_string();
  };
  const std::string config = config_with({sha256(layer_tar)});
  const std::string no_layers_config = config_with({});
  // The layer's name is not a digest, so it says nothing about the content. RepoTags is left out
  // altogether, which has to be accepted.
  const std::string one_layer = R"([{"Config":"c.json","Layers":["l.tar.gz"]}])";
  // Some cases differ by a single detail. "dot_slash_names" needs "./c.json" to match the "c.json"
  // in the manifest. A configuration with no diff_ids beside one layer is a wrong count,
  // kInvalidArgument, while one wrong diff_id has the right count and fails as kDataLoss against
  // the content. The truncated layer loses 5 bytes, part of the 8-byte gzip trailer, so its
  // compressed data is whole and the loss shows only at the end of the stream.
  struct Case {
    std::string_view name;
    Files files;
    // Unset means that the archive has to load and pass the check.
    std::optional<Code> want = {};
  } cases[] = {
      {"one_layer.tar", {{"c.json", config}, {"l.tar.gz", gz}, {"manifest.json", one_layer}}},
      {"no_layers.tar",
       {{"manifest.json", R"([{"Config":"c.json","Layers":[]}])"}, {"c.json", no_layers_config}}},
      {"dot_slash_names.tar",
       {{"./c.json", config}, {"./l.tar.gz", gz}, {"./manifest.json", one_layer}}},
      {"no_manifest.tar", {{"c.json", config}}, Code::kInvalidArgument},
      {"manifest_is_null.tar", {{"manifest.json", "null"}}, Code::kInvalidArgument},
      {"manifest_not_json.tar", {{"manifest.json", "[{"}}, Code::kInvalidArgument},
      {"manifest_entry_not_object.tar", {{"manifest.json", "[1]"}}, Code::kInvalidArgument},
      {"two_images_no_tag.tar",
       {{"c.json", no_layers_config},
        {"manifest.json", R"([{"Config":"c.json","Layers":[]},{"Config":"c.json","Layers":[]}])"}},
       Code::kInvalidArgument},
      {"config_missing.tar", {{"manifest.json", one_layer}}, Code::kNotFound},
      {"layer_missing.tar", {{"c.json", config}, {"manifest.json", one_layer}}, Code::kNotFound},
      {"diff_ids_count_differs.tar",
       {{"c.json", no_layers_config}, {"l.tar.gz", gz}, {"manifest.json", one_layer}},
       Code::kInvalidArgument},
      {"config_lies_about_diff_id.tar",
       {{"c.json", config_with({sha256("other")})}, {"l.tar.gz", gz}, {"manifest.json", one_layer}},
       Code::kDataLoss},
      {"truncated_layer.tar",
       {{"c.json", config},
        {"l.tar.gz", gz.substr(0, gz.size() - 5)},
        {"manifest.json", one_layer}},
       Code::kDataLoss},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = load_and_check(c.files);
    if (!c.want) {
      EXPECT_TRUE(got.has_value()) << got.error().text();
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().code(), *c.want) << got.error().text();
    }
  }
}

// The archive itself failing to open is its own failure, not an archive
// without a manifest.
TEST(TarballRead, AnArchiveThatDoesNotOpenSaysSo) {
  struct Case {
    std::string name;
    io::Opener open;
    // The full error text, so an opener's own message has to come through without anything added.
    // The empty archive does open, and only then turns out to have no manifest.
    std::string want;
  };
  const std::string missing = ::testing::TempDir() + "/absent-package.vpkg";
  const Case cases[] = {
      {"a missing file", io::file_opener(missing),
       "open " + missing + ": no such file or directory"},
      {"an opener that fails",
       [] { return std::unexpected(Error(Code::kPermissionDenied, "open p: permission denied")); },
       "open p: permission denied"},
      {"an empty archive", io::view_opener(""), "image archive has no manifest.json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = read(c.open);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().text(), c.want);
  }
}

TEST(TarballRead, TruncatedArchiveIsAnError) {
  const std::string archive = archive_of({{.image = fixtures::random_image(4000, 1, 2)}});
  // manifest.json is the last entry, so half an archive cannot contain it. The test asks for an
  // error but not for a particular code.
  auto cut = image(io::view_opener(std::string_view(archive).substr(0, archive.size() / 2)));
  ASSERT_FALSE(cut.has_value());
}

// A layer blob named by its digest is taken at its word: finding the image's
// digest reads none of it. A blob whose bytes were changed under that name keeps
// the name's digest, and a writer that copies it refuses it.
TEST(TarballRead, LayersNamedByTheirDigestAreNotReadForIt) {
  auto img = fixtures::random_image(300000, 2, 31);
  std::string archive = archive_of({{.image = img}});
  int opens = 0;
  // Counts how often the archive is opened. Since it is opened again for each blob read, an
  // unchanged count means that no further blob was read.
  io::Opener counting = [&] {
    ++opens;
    return Result<std::unique_ptr<io::Reader>>(io::view_reader(archive));
  };
  auto back = image(counting);
  ASSERT_TRUE(back.has_value()) << back.error().text();
  // Loading needs some opens of its own, so only the difference from this point matters.
  const int after_load = opens;
  EXPECT_EQ(*manifest_digest(**back), *manifest_digest(*img));
  EXPECT_EQ(opens, after_load);

  const LayerPtr first = (*img->layers())[0];
  const std::string blob = *io::read_all(**first->compressed(), 1 << 24);
  // A tar stores a file's bytes in one piece, so the compressed blob can be found in the archive
  // by a plain search.
  const std::size_t at = archive.find(blob);
  ASSERT_NE(at, std::string::npos);
  // The length stays the same, so the tar structure remains intact. `back` reads from this same
  // string and is not used after the change.
  archive[at + blob.size() / 2] ^= 0x55;
  auto changed = image(io::view_opener(archive));
  ASSERT_TRUE(changed.has_value()) << changed.error().text();
  EXPECT_EQ(*(*(*changed)->layers())[0]->digest(), *first->digest());
  std::string copy;
  io::StringWriter sink(copy);
  auto w = write({{.image = *changed}}, sink);
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().code(), Code::kDataLoss);
  // The message has to contain the digest, so that the user can tell which layer was refused.
  EXPECT_NE(w.error().text().find(first->digest()->to_string()), std::string::npos)
      << w.error().text();
}

TEST(TarballWrite, RefusesALayerWhoseBytesLie) {
  auto real = fixtures::random_layer(100, 1);
  // The diff_id and size are the real ones and only the digest is false, so the refusal has to
  // come from hashing the bytes as they are copied.
  auto lying =
      compressed_layer([real] { return real->compressed(); }, std::string(media_type::kDockerLayer),
                       *real->diff_id(), std::pair{sha256("not these bytes"), *real->size()});
  auto img = *mutate::append_layers(empty_image(), {{.layer = lying}});
  std::string out;
  io::StringWriter sink(out);
  auto r = write({{.image = img}}, sink);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), Code::kDataLoss);
}

}  // namespace
}  // namespace velmora::oci::tarball
