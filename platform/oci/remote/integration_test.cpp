// Against docker-registry processes the tests start on 127.0.0.1 (test/peers),
// with skopeo as an independent client of what was pushed.

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "platform/http/curl.h"
#include "platform/io/io.h"
#include "platform/json/parse.h"
#include "platform/oci/fixtures/fixtures.h"
#include "platform/oci/layer.h"
#include "platform/oci/media_type.h"
#include "platform/oci/mutate/mutate.h"
#include "platform/oci/remote/locations.h"
#include "platform/oci/remote/remote.h"
#include "platform/oci/tarball/tarball.h"
#include "platform/proc/proc.h"
#include "test/peers/certs.h"
#include "test/peers/registry.h"
#include "test/tempdir/tempdir.h"

namespace velmora::oci::remote {
namespace {

using namespace std::chrono_literals;
using test::peers::Registry;

// The tests put the registry's host and port in front, which makes the first component a registry,
// so the lenient parsing does not send anything to the default one.
Reference ref_of(const std::string& text) {
  auto r = Reference::parse(text);
  EXPECT_TRUE(r.has_value()) << text;
  return *r;
}

// Reads in binary mode because the bytes are hashed and compared. A file that cannot be opened
// reads as an empty string, so callers see a mismatch and not an error.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::unique_ptr<http::Transport> transport(http::TLSConfig tls = {}) {
  auto t = http::new_curl_transport({.tls = std::move(tls), .connect_timeout = 5s});
  EXPECT_TRUE(t.has_value());
  // A failure is noted and gives a null pointer; callers that need the transport assert on it.
  return t ? std::move(*t) : nullptr;
}

// Needs the skopeo program to be found by the runner. The limit of 120 seconds keeps a hanging
// child from blocking the whole run.
Result<proc::Output> skopeo(std::vector<std::string> args) {
  auto runner = proc::new_os_runner();
  return runner->run(Ctx{}.with_timeout(120s), {.program = "skopeo", .args = std::move(args)});
}

using ::velmora::test::TempDir;

// Gives each test a registry and a transport of its own, so repositories and tags of one test
// cannot be seen by another. The transport is declared last and so destroyed first, while the
// registry still exists.
class PlainRegistry : public ::testing::Test {
 protected:
  void SetUp() override {
    auto r = Registry::start();
    // A fatal failure in SetUp keeps the test body from running, so the tests may use both members
    // without checking them.
    ASSERT_TRUE(r) << r.error().text();
    registry_ = std::move(*r);
    transport_ = transport();
    ASSERT_NE(transport_, nullptr);
  }
  // The options hold a plain pointer to the transport and do not own it; they must not be used
  // after the fixture is gone.
  Options options() { return {.transport = transport_.get()}; }
  std::string name(const std::string& repo_tag) { return registry_->host() + "/" + repo_tag; }

  std::unique_ptr<Registry> registry_;
  std::unique_ptr<http::Transport> transport_;
};

TEST_F(PlainRegistry, PushedImageComesBackWholeAndSkopeoAgrees) {
  struct Case {
    const char* name;
    std::int64_t chunk_size;
  };
  const Case cases[] = {{"monolithic", 0}, {"chunked", 3000}};
  // A new seed for each case gives new blobs. With the same image the second push would find them
  // in the registry and never send a chunk.
  std::uint32_t seed = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ImagePtr img = fixtures::random_image(20000, 3, seed++);
    const Reference ref = ref_of(name(std::string("velmora/") + c.name + ":1.0"));
    Options o = options();
    // Only the push gets the chunk size; the pull and the head request use the plain options.
    o.chunk_size = c.chunk_size;
    auto w = write(Ctx{}.with_timeout(60s), ref, *img, o);
    ASSERT_TRUE(w) << w.error().text();

    auto got = image(Ctx{}.with_timeout(60s), ref, options());
    ASSERT_TRUE(got) << got.error().text();
    auto check = fixtures::check_image(**got);
    ASSERT_TRUE(check) << check.error().text();
    // Equal manifest digests mean equal manifest bytes, and through the digests inside also the
    // same configuration and layers.
    EXPECT_EQ(*manifest_digest(**got), *manifest_digest(*img));

    auto d = head(Ctx{}.with_timeout(10s), ref, options());
    ASSERT_TRUE(d) << d.error().text();
    EXPECT_EQ(d->digest, *manifest_digest(*img));
    // The size is that of the manifest itself, not the sum of the layers.
    EXPECT_EQ(d->size, static_cast<std::int64_t>(img->raw_manifest()->size()));

    // Checks the result with a client that shares no code with ours, so a mistake made alike in
    // our push and pull would still show. Verification is switched off because this registry
    // speaks plain HTTP.
    auto inspect = skopeo({"inspect", "--tls-verify=false", "docker://" + ref.to_string()});
    ASSERT_TRUE(inspect) << inspect.error().text();
    auto j = json::parse(inspect->out);
    ASSERT_TRUE(j && j->is_object()) << inspect->out;
    ASSERT_NE(j->find("Digest"), nullptr);
    EXPECT_EQ(j->find("Digest")->as_string(), manifest_digest(*img)->to_string());

    TempDir out;
    auto copy = skopeo({"copy", "--src-tls-verify=false", "docker://" + ref.to_string(),
                        "dir:" + out.path + "/img"});
    ASSERT_TRUE(copy) << copy.error().text();
    // The "dir:" layout of skopeo keeps the manifest as manifest.json and each blob in a file
    // named by the hex part of its digest.
    EXPECT_EQ(read_file(out.path + "/img/manifest.json"), *img->raw_manifest());
    auto m = manifest(*img);
    // The configuration is a blob like the layers and has to be looked at with them.
    std::vector<Digest> blobs{m->config.digest};
    for (const auto& l : m->layers) blobs.push_back(l.digest);
    for (const Digest& b : blobs) {
      std::string bytes = read_file(out.path + "/img/" + b.hex);
      EXPECT_EQ(sha256(bytes), b) << b.to_string();
    }
  }
  auto tags = list_tags(Ctx{}.with_timeout(10s), ref_of(name("velmora/chunked")), options());
  ASSERT_TRUE(tags) << tags.error().text();
  // Each case pushed to a repository of its own, so this one has a single tag.
  EXPECT_EQ(*tags, std::vector<std::string>{"1.0"});
}

TEST_F(PlainRegistry, SecondPushSkipsBlobsAndMountsFromAnotherRepository) {
  ImagePtr img = fixtures::random_image(5000, 2, 7);
  ASSERT_TRUE(write(Ctx{}.with_timeout(60s), ref_of(name("velmora/src:1")), *img, options()));
  Options o = options();
  // The repository is named without the registry's host, since a mount works only within one
  // registry.
  o.mount_from = {"velmora/src"};
  auto w = write(Ctx{}.with_timeout(60s), ref_of(name("velmora/dst:1")), *img, o);
  ASSERT_TRUE(w) << w.error().text();
  // A mount copies nothing through the client, so reading the image from the new repository shows
  // that its blobs can really be reached there.
  auto got = image(Ctx{}.with_timeout(60s), ref_of(name("velmora/dst:1")), options());
  ASSERT_TRUE(got) << got.error().text();
  auto check = fixtures::check_image(**got);
  EXPECT_TRUE(check) << check.error().text();
  // Rewriting to the same repository uploads nothing again.
  ASSERT_TRUE(write(Ctx{}.with_timeout(60s), ref_of(name("velmora/dst:2")), *img, options()));
  auto tags = list_tags(Ctx{}.with_timeout(10s), ref_of(name("velmora/dst")), options());
  ASSERT_TRUE(tags);
  // Sorted first, so the test does not depend on the order in which the registry lists tags.
  std::sort(tags->begin(), tags->end());
  EXPECT_EQ(*tags, (std::vector<std::string>{"1", "2"}));
}

// Passes requests on and notes each with the status it was answered with.
class Recording final : public http::Transport {
 public:
  struct Seen {
    std::string method, url;
    // The HTTP status, or 0 when the request got no response at all.
    int status;
  };
  explicit Recording(http::Transport& next) : next_(next) {}
  Result<http::Response> round_trip(const Ctx& ctx, const http::Request& req) override {
    auto r = next_.round_trip(ctx, req);
    // The lock is taken after the request has returned, so requests of several threads still run
    // side by side. Entries are therefore in the order of completion, not of sending.
    std::lock_guard lock(mu_);
    seen_.push_back({req.method, req.url, r ? r->status : 0});
    return r;
  }
  // How many requests to `repository` had `method`, a URL holding `part` and
  // an answer of `status` (0: any).
  int count(const std::string& repository, const std::string& method, const std::string& part,
            int status = 0) {
    std::lock_guard lock(mu_);
    return static_cast<int>(std::count_if(seen_.begin(), seen_.end(), [&](const Seen& s) {
      // The slashes on both sides make the repository match whole: "velmora/side-1" does not count
      // requests to "velmora/side-10". A repository named only in the query of a mount does not
      // count either.
      return s.method == method && s.url.find("/v2/" + repository + "/") != std::string::npos &&
             s.url.find(part) != std::string::npos && (status == 0 || s.status == status);
    }));
  }

 private:
  // A reference only: the wrapped transport must outlive the recorder.
  http::Transport& next_;
  std::mutex mu_;
  std::vector<Seen> seen_;
};

// Blob bytes go up in PUTs and PATCHes of an upload; a mount sends none.
int bytes_sent(Recording& r, const std::string& repository) {
  // The result is a number of requests, not of bytes. Without chunks a blob takes one PUT, so an
  // image with three layers and a configuration comes to 4.
  return r.count(repository, "PUT", "/blobs/uploads/") + r.count(repository, "PATCH", "/blobs/uploads/");
}

TEST_F(PlainRegistry, PushIntoANewRepositoryMountsWhatThisProcessPushedBefore) {
  ImagePtr img = fixtures::random_image(60000, 3, 101);
  // This push goes past the recorder, which is made afterwards, so the counts below belong to the
  // second push alone.
  ASSERT_TRUE(write(Ctx{}.with_timeout(60s), ref_of(name("velmora/mount-first:1")), *img, options()));
  Recording rec(*transport_);
  Options o = options();
  o.transport = &rec;
  // No mount source is set in the options: where the blobs are must be known from the push before.
  auto w = write(Ctx{}.with_timeout(60s), ref_of(name("velmora/mount-second:1")), *img, o);
  ASSERT_TRUE(w) << w.error().text();
  EXPECT_EQ(bytes_sent(rec, "velmora/mount-second"), 0);
  // The three layers and the configuration.
  EXPECT_EQ(rec.count("velmora/mount-second", "POST", "mount=", 201), 4);
  auto got = image(Ctx{}.with_timeout(60s), ref_of(name("velmora/mount-second:1")), options());
  ASSERT_TRUE(got) << got.error().text();
  auto check = fixtures::check_image(**got);
  EXPECT_TRUE(check) << check.error().text();
}

// Pushes of one image into several new repositories at once send each blob
// once: the others wait for that upload and have the registry mount it.
TEST_F(PlainRegistry, PushesSideBySideIntoNewRepositoriesUploadEachBlobOnce) {
  ImagePtr img = fixtures::random_image(80000, 3, 131);
  Recording rec(*transport_);
  Options o = options();
  o.transport = &rec;
  constexpr int kPushes = 4;
  // One slot for each push. Every thread writes its own slot and the vector never grows, so no
  // lock is needed.
  std::vector<Result<void>> results(kPushes);
  {
    // The threads are joined where the inner block ends, before any result is read. They refer to
    // the image, options and results, which therefore stand outside the block.
    std::vector<std::jthread> pushes;
    for (int i = 0; i < kPushes; ++i) {
      // The loop counter is captured by value, because it moves on while the thread runs.
      pushes.emplace_back([&, i] {
        results[static_cast<std::size_t>(i)] = write(
            Ctx{}.with_timeout(60s), ref_of(name("velmora/side-" + std::to_string(i) + ":1")), *img, o);
      });
    }
  }
  int uploads = 0, mounts = 0;
  for (int i = 0; i < kPushes; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(results[static_cast<std::size_t>(i)]) << results[static_cast<std::size_t>(i)].error().text();
    const std::string repo = "velmora/side-" + std::to_string(i);
    // Which push uploads a given blob depends on timing and may differ from blob to blob, so only
    // the sums over all repositories are fixed.
    uploads += bytes_sent(rec, repo);
    mounts += rec.count(repo, "POST", "mount=", 201);
    auto got = image(Ctx{}.with_timeout(60s), ref_of(name(repo + ":1")), options());
    ASSERT_TRUE(got) << got.error().text();
    auto check = fixtures::check_image(**got);
    EXPECT_TRUE(check) << check.error().text();
  }
  // The configuration and three layers, once; mounted into the other three.
  EXPECT_EQ(uploads, 4);
  // Four blobs, each mounted into the three repositories that did not upload it: 4 * 3 = 12.
  EXPECT_EQ(mounts, 4 * (kPushes - 1));
}

// The blobs and manifest of `img` put into `repository` with plain requests,
// as another program (or an earlier run) would, so that this process does not
// learn where they are.
void put_elsewhere(http::Transport& t, const std::string& host, const std::string& repository,
                   const Image& img) {
  // An assertion that fails in here leaves only this helper. The calling test goes on and fails
  // later, where the image is missing.
  auto m = manifest(img);
  ASSERT_TRUE(m);
  std::vector<std::pair<Digest, std::string>> blobs{{m->config.digest, *img.raw_config()}};
  auto layers = img.layers();
  ASSERT_TRUE(layers);
  for (const LayerPtr& l : *layers) {
    auto in = l->compressed();
    ASSERT_TRUE(in);
    // Reads the compressed form, since that is what the layer's digest names.
    auto bytes = io::read_all(**in, 64 << 20);
    ASSERT_TRUE(bytes);
    blobs.emplace_back(*l->digest(), std::move(*bytes));
  }
  const std::string base = "http://" + host + "/v2/" + repository;
  for (const auto& [digest, bytes] : blobs) {
    // Two steps for each blob: the POST opens an upload and answers 202 with its address, and the
    // PUT to that address sends the bytes with their digest.
    auto start = t.round_trip(Ctx{}.with_timeout(20s), {.method = "POST", .url = base + "/blobs/uploads/"});
    ASSERT_TRUE(start && start->status == 202);
    std::string location(start->header("Location"));
    // The registry may answer with a path alone, which needs the scheme and host put in front.
    if (location.starts_with("/")) location = "http://" + host + location;
    // The address often carries a query with the state of the upload, which must be kept. The
    // digest is then joined with '&', and with '?' when there is no query yet.
    location += (location.find('?') == std::string::npos ? "?" : "&") +
                std::string("digest=") + http::escape(digest.to_string());
    // (A form's content type would have the registry read the body as a form.)
    http::Request req{.method = "PUT", .url = location, .body = bytes};
    http::set_header(req.headers, "Content-Type", "application/octet-stream");
    auto put = t.round_trip(Ctx{}.with_timeout(20s), req);
    ASSERT_TRUE(put && put->status == 201) << (put ? put->body : put.error().text());
  }
  // The manifest goes last, because the registry refuses one that names blobs it does not hold.
  http::Request req{.method = "PUT", .url = base + "/manifests/1", .body = *img.raw_manifest()};
  auto mt = manifest_media_type(img);
  ASSERT_TRUE(mt);
  // An OCI manifest may leave its media type out, but the request needs one, so the OCI type
  // stands in for an empty value.
  http::set_header(req.headers, "Content-Type", mt->empty() ? std::string(media_type::kOciManifest) : *mt);
  auto put = t.round_trip(Ctx{}.with_timeout(20s), req);
  ASSERT_TRUE(put && put->status == 201) << (put ? put->body : put.error().text());
}

TEST_F(PlainRegistry, RecordOfAnEarlierRunMountsAndStaleEntriesFallBack) {
  struct Case {
    const char* name;
    std::vector<std::string> recorded;  // the earliest first
    int mounted;                        // blobs mounted, of three
    // A registry that refuses a mount opens an ordinary upload instead. When another repository is
    // tried after that, the open upload is cancelled with a DELETE; when none is left, it takes
    // the bytes and is not given up.
    int given_up;                       // uploads opened by a refused mount and given up
  };
  // In the third row the stale entry was recorded last and is tried first. Each of the three blobs
  // is refused there once and then mounted from the holder, which gives 3 mounted and 3 given up.
  const Case cases[] = {
      {"holder recorded", {"velmora/holder-a"}, 3, 0},
      {"only a repository without the blobs", {"velmora/nothing-here"}, 0, 0},
      {"holder, then a stale entry", {"velmora/holder-c", "velmora/nothing-here"}, 3, 3},
      {"no record", {}, 0, 0},
  };
  // Names the holder and the target and picks the seed: a to d give 300, 310, 320 and 330. The
  // holders written in the table fit only while the rows keep their order, since "holder-c" has to
  // be the third.
  char letter = 'a';
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Layers of seeds apart from every other image's.
    ImagePtr img = fixtures::random_image(30000, 2, 300 + 10 * static_cast<std::uint32_t>(letter - 'a'));
    TempDir record;
    const std::string holder = std::string("velmora/holder-") + letter;
    // Puts the blobs into the registry without this process noting it, so the record on disk is
    // the only source of that knowledge.
    put_elsewhere(*transport_, registry_->host(), holder, *img);
    auto m = manifest(*img);
    ASSERT_TRUE(m);
    // Three digests in all: the configuration and two layers.
    std::vector<Digest> digests{m->config.digest};
    for (const auto& l : m->layers) digests.push_back(l.digest);
    for (const std::string& repo : c.recorded)
      for (const Digest& d : digests) add_to_blob_record(record.path, registry_->host(), repo, d);

    // Made after the preparation, so only requests of the push under test are counted.
    Recording rec(*transport_);
    Options o = options();
    o.transport = &rec;
    o.blob_record_dir = record.path;
    const std::string target = std::string("velmora/target-") + letter++;
    auto w = write(Ctx{}.with_timeout(60s), ref_of(name(target + ":1")), *img, o);
    ASSERT_TRUE(w) << w.error().text();
    EXPECT_EQ(rec.count(target, "POST", "mount=", 201), c.mounted);
    EXPECT_EQ(rec.count(target, "DELETE", "/blobs/uploads/"), c.given_up);
    // Either every blob was mounted and nothing was sent, or some bytes had to go up.
    EXPECT_EQ(bytes_sent(rec, target) > 0, c.mounted < 3);
    auto got = image(Ctx{}.with_timeout(60s), ref_of(name(target + ":1")), options());
    ASSERT_TRUE(got) << got.error().text();
    auto check = fixtures::check_image(**got);
    EXPECT_TRUE(check) << check.error().text();
    // What this push did is in the record for the next run: the target first.
    for (const Digest& d : digests) {
      // The record is read from its directory again, so this shows what a later process would
      // find.
      auto known = read_blob_record(record.path, registry_->host(), d);
      ASSERT_FALSE(known.empty());
      EXPECT_EQ(known.front(), target);
    }
  }
}

// A blob read or found by itself, without its manifest, is noted where it was
// found: a push of it into another repository of the registry then mounts it.
TEST_F(PlainRegistry, ABlobReadOrFoundAloneIsRecordedAndMountedByALaterPush) {
  struct Case {
    const char* name;
    bool read;  // read whole; else only asked for
  };
  const Case cases[] = {{"read", true}, {"found", false}};
  std::uint32_t seed = 500;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ImagePtr img = fixtures::random_image(20000, 1, seed++);
    const std::string holder = std::string("velmora/alone-holder-") + c.name;
    const std::string target = std::string("velmora/alone-target-") + c.name;
    // The holder is filled with plain requests, so this process does not yet know where the blob
    // is.
    put_elsewhere(*transport_, registry_->host(), holder, *img);
    auto layers = img->layers();
    ASSERT_TRUE(layers);
    const LayerPtr layer = layers->front();
    const Digest digest = *layer->digest();
    const std::int64_t size = *layer->size();
    TempDir record;
    Options o = options();
    o.blob_record_dir = record.path;
    // The tag serves only to name the repository; the blob itself is asked for by digest.
    const Reference at = ref_of(name(holder + ":1"));
    if (c.read) {
      auto in = blob(Ctx{}.with_timeout(20s), at, digest, size, o);
      ASSERT_TRUE(in) << in.error().text();
      auto bytes = io::read_all(**in, 1 << 20);
      ASSERT_TRUE(bytes) << bytes.error().text();
    } else {
      auto found = head_blob(Ctx{}.with_timeout(20s), at, digest, o);
      ASSERT_TRUE(found) << found.error().text();
      // Two levels: the outer result tells whether the request worked, the inner optional whether
      // the registry has the blob. A missing blob is not an error.
      ASSERT_TRUE(found->has_value());
    }
    // Exactly one repository, as nothing else has seen this blob.
    EXPECT_EQ(read_blob_record(record.path, registry_->host(), digest),
              std::vector<std::string>{holder});

    Recording rec(*transport_);
    // The record directory stays set in these options. That is how the push learns of the holder.
    o.transport = &rec;
    auto w = write_blob(Ctx{}.with_timeout(20s), ref_of(name(target + ":1")), digest, size,
                        [&] { return layer->compressed(); }, o);
    ASSERT_TRUE(w) << w.error().text();
    // The layer was offered with a working source, yet a single mount must do, with no byte sent.
    EXPECT_EQ(rec.count(target, "POST", "mount=", 201), 1);
    EXPECT_EQ(bytes_sent(rec, target), 0);
    // Asked with fresh options, without the record, so the answer is the registry's own.
    auto back = head_blob(Ctx{}.with_timeout(20s), ref_of(name(target + ":1")), digest, options());
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, std::optional<std::int64_t>(size));
  }
}

TEST_F(PlainRegistry, IndexOfSeveralImagesRoundTrips) {
  std::vector<mutate::IndexAddendum> adds;
  const char* arches[] = {"amd64", "arm64", "s390x"};
  // Three seeds, 20 to 22, so every platform gets a different image and a mix-up would show in the
  // digests.
  std::uint32_t seed = 20;
  for (const char* arch : arches) {
    adds.push_back({.image = fixtures::random_image(4000, 2, seed++),
                    .descriptor = {.media_type = std::string(media_type::kDockerManifest),
                                   .platform = Platform{.architecture = arch, .os = "linux"}}});
  }
  auto idx = mutate::append_manifests(empty_index(), adds);
  ASSERT_TRUE(idx) << idx.error().text();
  const Reference ref = ref_of(name("velmora/multi:2.0"));
  // Writes the images of the index as well; the check further down reads them back through the
  // registry.
  auto w = write_index(Ctx{}.with_timeout(60s), ref, **idx, options());
  ASSERT_TRUE(w) << w.error().text();

  auto got = index(Ctx{}.with_timeout(60s), ref, options());
  ASSERT_TRUE(got) << got.error().text();
  // Compares raw bytes, because the index's digest depends on them.
  EXPECT_EQ(*(*got)->raw_manifest(), *(*idx)->raw_manifest());
  auto check = fixtures::check_index(**got);
  ASSERT_TRUE(check) << check.error().text();

  Options arm = options();
  // With a platform set, reading an image from a reference that names an index picks the matching
  // entry. The second addendum is the arm64 one.
  arm.platform = Platform{.architecture = "arm64", .os = "linux"};
  auto one = image(Ctx{}.with_timeout(60s), ref, arm);
  ASSERT_TRUE(one) << one.error().text();
  EXPECT_EQ(*manifest_digest(**one), *manifest_digest(*adds[1].image));
  // A platform the index does not have must give an error, not some other entry.
  arm.platform = Platform{.architecture = "riscv64", .os = "linux"};
  auto none = image(Ctx{}.with_timeout(60s), ref, arm);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().code(), Code::kNotFound);

  // With --raw skopeo prints the stored bytes unchanged, so they can be compared directly.
  auto raw = skopeo({"inspect", "--raw", "--tls-verify=false", "docker://" + ref.to_string()});
  ASSERT_TRUE(raw) << raw.error().text();
  EXPECT_EQ(raw->out, *(*idx)->raw_manifest());
  TempDir out;
  // Without --all skopeo would copy the image of one platform only.
  auto copy = skopeo({"copy", "--all", "--src-tls-verify=false", "docker://" + ref.to_string(),
                      "dir:" + out.path + "/idx"});
  ASSERT_TRUE(copy) << copy.error().text();
  for (const auto& a : adds) {
    Digest d = *manifest_digest(*a.image);
    // The manifest of each platform is stored under its digest with the ending ".manifest.json",
    // so its hash must equal its own name.
    EXPECT_EQ(sha256(read_file(out.path + "/idx/" + d.hex + ".manifest.json")), d) << d.to_string();
  }
}

TEST_F(PlainRegistry, FlippedByteOnDiskFailsThePullNamingBothDigests) {
  ImagePtr img = fixtures::random_image(30000, 1, 99);
  const Reference ref = ref_of(name("velmora/flip:1"));
  ASSERT_TRUE(write(Ctx{}.with_timeout(60s), ref, *img, options()));
  const Digest layer = manifest(*img)->layers[0].digest;
  const std::string path = registry_->blob_path(layer.hex);
  std::string bytes = read_file(path);
  // An empty string would mean a wrong path, as read_file reports a missing file that way.
  ASSERT_FALSE(bytes.empty()) << path;
  // Flips one bit in the middle. The length stays the same, so only the digest can give the change
  // away.
  bytes[bytes.size() / 2] ^= 0x01;
  // Written straight into the registry's storage, behind its back.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  const Digest actual = sha256(bytes);

  auto got = image(Ctx{}.with_timeout(60s), ref, options());
  // The pull itself succeeds, because the manifest is intact and layers are read only when asked
  // for.
  ASSERT_TRUE(got) << got.error().text();
  auto layers = (*got)->layers();
  ASSERT_TRUE(layers);
  auto in = (*layers)[0]->compressed();
  // Opening succeeds too. The error can come only at the end of the stream, when the whole content
  // has been hashed, so a consumer must not rely on the bytes before the copy has finished without
  // error.
  ASSERT_TRUE(in) << in.error().text();
  std::string sink;
  io::StringWriter w(sink);
  auto copied = io::copy(**in, w);
  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error().code(), Code::kDataLoss);
  // Both the expected and the actual digest have to be in the text, so that the damaged blob can
  // be found.
  EXPECT_NE(copied.error().text().find(layer.to_string()), std::string::npos) << copied.error().text();
  EXPECT_NE(copied.error().text().find(actual.to_string()), std::string::npos) << copied.error().text();
  EXPECT_FALSE(fixtures::check_image(**got));
}

TEST_F(PlainRegistry, UnknownNamesAreNotFound) {
  struct Case {
    const char* ref;
  };
  // One name by tag and one by digest. Nothing was pushed in this test, so both must miss.
  const Case cases[] = {{"velmora/none:1"}, {"velmora/none@sha256:0000000000000000000000000000000000000000000000000000000000000000"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ref);
    auto got = image(Ctx{}.with_timeout(10s), ref_of(name(c.ref)), options());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().code(), Code::kNotFound) << got.error().text();
  }
}

// The bytes of the uploads in progress under the registry's storage.
std::uintmax_t uploaded_bytes(const Registry& r) {
  // Errors are collected and not thrown, since files come and go while the registry works. Before
  // the first upload the directory does not exist yet; the walk then ends at once and the total is
  // 0.
  std::error_code ec;
  std::uintmax_t total = 0;
  const std::filesystem::path root = r.storage() + "/docker/registry/v2/repositories";
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // Matches paths that end in "_uploads", one directory for the upload, and "data". Finished
    // blobs lie elsewhere and are not counted.
    if (it->path().parent_path().parent_path().filename() == "_uploads" &&
        it->path().filename() == "data")
      total += it->file_size(ec);
  }
  return total;
}

TEST_F(PlainRegistry, RegistryKilledMidPushFailsNamingItAndLeavesNoTag) {
  // Layers of 30 MiB take long enough to send that the registry can be killed in the middle of
  // one.
  ImagePtr img = fixtures::random_image(30 << 20, 3, 42);
  const Reference ref = ref_of(name("velmora/big:1.0"));
  Options o = options();
  // With chunks of 1 MiB the upload is split over many requests, so the registry has part of a
  // layer on disk well before its end.
  o.chunk_size = 1 << 20;

  // Empty until the push has returned, so "not finished" cannot be taken for a success. The thread
  // writes it and it is read only after the join.
  std::optional<Result<void>> pushed;
  std::jthread push([&] { pushed.emplace(write(Ctx{}.with_timeout(120s), ref, *img, o)); });
  // Waits (bounded) until part of a layer is in the registry, then kills it.
  const auto until = std::chrono::steady_clock::now() + 60s;
  // Looks every 5 ms for 2 MiB of unfinished uploads, for at most 60 seconds.
  while (uploaded_bytes(*registry_) < (2u << 20) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(5ms);
  // Tells a push that never got going apart from the time limit, which also ends the loop.
  ASSERT_GE(uploaded_bytes(*registry_), 2u << 20) << "no upload reached the registry";
  registry_->kill();
  push.join();

  ASSERT_TRUE(pushed.has_value());
  ASSERT_FALSE(*pushed) << "the push went through a killed registry";
  const std::string text = pushed->error().text();
  // A refused or broken connection, not the context's time-out.
  EXPECT_NE(pushed->error().code(), Code::kDeadlineExceeded) << text;
  // The message must name the registry, since the status code alone would not tell a user which
  // one failed.
  EXPECT_NE(text.find(registry_->host()), std::string::npos) << text;
  auto m = manifest(*img);
  ASSERT_TRUE(m);
  // Blobs go up several at a time, so the failed one may be any blob of the image,
  // its configuration included.
  bool names_a_blob = text.find(m->config.digest.to_string()) != std::string::npos;
  for (const auto& l : m->layers)
    names_a_blob = names_a_blob || text.find(l.digest.to_string()) != std::string::npos;
  EXPECT_TRUE(names_a_blob) << text;

  // Brings the registry back so that it can be asked what the broken push left. The old reference
  // still works, so the address must stay the same.
  auto again = registry_->restart();
  ASSERT_TRUE(again) << again.error().text();
  auto got = head(Ctx{}.with_timeout(10s), ref, options());
  // A tag comes into being with the manifest, which must follow all blobs. A push that failed in a
  // blob therefore leaves none.
  ASSERT_FALSE(got) << "a tag was left behind";
  EXPECT_EQ(got.error().code(), Code::kNotFound) << got.error().text();
  auto tags = list_tags(Ctx{}.with_timeout(10s), ref_of(name("velmora/big")), options());
  // Either answer shows that no tag exists: an empty list, or a repository the registry does not
  // know.
  if (tags) EXPECT_TRUE(tags->empty());
  else EXPECT_EQ(tags.error().code(), Code::kNotFound) << tags.error().text();

  // The same push to the restarted registry goes through.
  auto w = write(Ctx{}.with_timeout(120s), ref, *img, o);
  ASSERT_TRUE(w) << w.error().text();
  auto d = head(Ctx{}.with_timeout(10s), ref, options());
  ASSERT_TRUE(d) << d.error().text();
  // The digest shows that the second attempt stored the complete image, not a mix with remains of
  // the first.
  EXPECT_EQ(d->digest, *manifest_digest(*img));
}

// An image archive whose layer bytes were changed under the name they are stored
// by: a cold push fails naming that blob and tags nothing, and the registry holds
// no blob under the name. Where the registry already holds the blob the name
// gives, a push reads nothing of it and goes through with the registry's bytes.
TEST_F(PlainRegistry, ArchiveLayerChangedUnderItsNameFailsAColdPushAndTagsNothing) {
  ImagePtr img = fixtures::random_image(3 << 20, 2, 77);
  const TempDir dir;
  const std::string path = dir.path + "/image.tar";
  {
    auto out = io::create_output_file(path, 0644);
    ASSERT_TRUE(out) << out.error().text();
    // The archive must be written and closed before it is read back, so the writer lives in a
    // block of its own.
    ASSERT_TRUE(tarball::write({{.image = img}}, **out));
    ASSERT_TRUE((*out)->close());
  }
  std::string archive = read_file(path);
  const auto layers = *img->layers();
  const Digest changed_layer = *layers[1]->digest();
  const std::string blob = *io::read_all(**layers[1]->compressed(), 8 << 20);
  // The archive stores the layer's compressed bytes as they are, so the blob can be found by plain
  // search.
  const std::size_t at = archive.find(blob);
  ASSERT_NE(at, std::string::npos);
  // Changes one bit a third of the way into the blob, away from the tar headers, so the archive
  // still reads and the name still gives the old digest.
  archive[at + blob.size() / 3] ^= 0x01;
  std::ofstream(path, std::ios::binary | std::ios::trunc) << archive;
  auto changed = tarball::image(io::file_opener(path));
  // Opening the archive succeeds, since the layers' content is not compared with their names at
  // this point.
  ASSERT_TRUE(changed) << changed.error().text();

  struct Case {
    const char* name;
    std::int64_t chunk_size;
  };
  // Both ways of uploading are tried, because the bytes pass through different requests: whole in
  // one, or in chunks of 1 MiB.
  const Case cases[] = {{"one-put", 0}, {"chunked", 1 << 20}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Reference ref = ref_of(name(std::string("velmora/changed-") + c.name + ":1"));
    Options o = options();
    o.chunk_size = c.chunk_size;
    auto w = write(Ctx{}.with_timeout(60s), ref, **changed, o);
    ASSERT_FALSE(w) << "a changed layer was pushed";
    // The loss is found while sending, and the error keeps the code of the data and not one of the
    // connection.
    EXPECT_EQ(w.error().code(), Code::kDataLoss) << w.error().text();
    EXPECT_NE(w.error().text().find("uploading blob " + changed_layer.to_string()),
              std::string::npos)
        << w.error().text();
    auto got = head(Ctx{}.with_timeout(10s), ref, options());
    ASSERT_FALSE(got) << "a tag was written";
    EXPECT_EQ(got.error().code(), Code::kNotFound) << got.error().text();
    auto held = head_blob(Ctx{}.with_timeout(10s), ref, changed_layer, options());
    ASSERT_TRUE(held) << held.error().text();
    // The first layer may have been stored, but nothing may be held under the changed layer's
    // digest.
    EXPECT_FALSE(held->has_value());
  }

  const Reference warm = ref_of(name("velmora/warm:1"));
  // Puts the honest image into the repository first, so that it already has every blob the archive
  // names.
  ASSERT_TRUE(write(Ctx{}.with_timeout(60s), warm, *img, options()));
  // Succeeds although the archive is damaged: the blobs are known by digest and skipped, so the
  // changed bytes are never read.
  auto w = write(Ctx{}.with_timeout(60s), ref_of(name("velmora/warm:2")), **changed, options());
  ASSERT_TRUE(w) << w.error().text();
  auto back = image(Ctx{}.with_timeout(60s), ref_of(name("velmora/warm:2")), options());
  ASSERT_TRUE(back) << back.error().text();
  auto check = fixtures::check_image(**back);
  EXPECT_TRUE(check) << check.error().text();
  // The manifest was not touched, so the image under the new tag is the honest one.
  EXPECT_EQ(*manifest_digest(**back), *manifest_digest(*img));
}

TEST(TlsRegistryOtherName, CertificateForAnotherHostIsRefused) {
  // The certificate is signed by the CA the client trusts, but names a host other than the address
  // it connects to.
  auto r = Registry::start({.tls = true, .certificate_names = "DNS:registry.invalid"});
  ASSERT_TRUE(r) << r.error().text();
  auto t = transport(registry_tls((*r)->ca_pem()));
  ASSERT_NE(t, nullptr);
  // The keychain is keyed by host with port, the form in which the registry stands in a reference.
  auto k = static_keychain({{(*r)->host(), {.username = (*r)->options().username,
                                             .password = (*r)->options().password}}});
  Options o{.transport = t.get(), .keychain = k.get(), .scheme = Scheme::kHttps};
  ImagePtr img = fixtures::random_image(2000, 1, 5);
  const Reference ref = ref_of((*r)->host() + "/velmora/othername:1");
  auto w = write(Ctx{}.with_timeout(30s), ref, *img, o);
  ASSERT_FALSE(w) << "pushed over a certificate for another host";
  // The error has to name the registry that was refused.
  EXPECT_NE(w.error().text().find((*r)->host()), std::string::npos) << w.error().text();
  // The refusal must come from the handshake and not from waiting until the time is up.
  EXPECT_NE(w.error().code(), Code::kDeadlineExceeded) << w.error().text();
  auto got = image(Ctx{}.with_timeout(30s), ref, o);
  ASSERT_FALSE(got) << "pulled over a certificate for another host";

  // The same registry is reachable once verification is switched off, so the
  // refusal above is the name check and nothing else.
  auto loose = transport(registry_tls((*r)->ca_pem(), true));
  ASSERT_NE(loose, nullptr);
  Options lo = o;
  // Reference, login and image stay the same; only the transport differs.
  lo.transport = loose.get();
  auto ok = write(Ctx{}.with_timeout(30s), ref, *img, lo);
  EXPECT_TRUE(ok) << ok.error().text();
}

// One TLS registry serves the whole suite, since starting one and making its certificates for
// every test would be slow. Its content is therefore shared, and a test that pushes should use a
// repository name of its own.
class TlsRegistry : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto r = Registry::start({.tls = true});
    ASSERT_TRUE(r) << r.error().text();
    // Ownership passes to the static pointer, which TearDownTestSuite deletes, so the process is
    // stopped when the last test is done.
    registry_ = std::move(*r).release();
  }
  static void TearDownTestSuite() {
    delete registry_;
    registry_ = nullptr;
  }
  // Fails a test with a clear message when the registry did not start, before anything uses the
  // null pointer.
  void SetUp() override { ASSERT_NE(registry_, nullptr); }
  std::string name(const std::string& repo_tag) { return registry_->host() + "/" + repo_tag; }
  // The password is a parameter so that a test can also try a wrong one with the right user name.
  std::unique_ptr<Keychain> keys(const std::string& password) {
    return static_keychain({{registry_->host(),
                             {.username = registry_->options().username, .password = password}}});
  }
  // The codes of eight tag listings through `t` at once, each on a connection
  // of its own; none for a listing that passed.
  std::vector<std::optional<Code>> list_at_once(http::Transport& t) {
    auto k = keys(registry_->options().password);
    const Options o{.transport = &t, .keychain = k.get(), .scheme = Scheme::kHttps};
    // One slot for each of the eight workers, so they need no lock. A slot left empty means that
    // the listing passed.
    std::vector<std::optional<Code>> codes(8);
    std::vector<std::jthread> workers;
    for (std::size_t i = 0; i < codes.size(); ++i) {
      workers.emplace_back([&, i] {
        auto tags = list_tags(Ctx{}.with_timeout(20s),
                              ref_of(name("velmora/none-" + std::to_string(i))), o);
        if (!tags) codes[i] = tags.error().code();
      });
    }
    // Must happen before the return: the workers still use the keychain, the options and the codes
    // of this function.
    workers.clear();  // joins them
    return codes;
  }
  static Registry* registry_;
};
Registry* TlsRegistry::registry_ = nullptr;

TEST_F(TlsRegistry, PushAndPullWithBasicAuthOverVerifiedTls) {
  auto t = transport(registry_tls(registry_->ca_pem()));
  auto k = keys(registry_->options().password);
  Options o{.transport = t.get(), .keychain = k.get(), .scheme = Scheme::kHttps};
  ImagePtr img = fixtures::random_image(10000, 2, 5);
  const Reference ref = ref_of(name("velmora/secure:1"));
  auto w = write(Ctx{}.with_timeout(60s), ref, *img, o);
  ASSERT_TRUE(w) << w.error().text();
  auto got = image(Ctx{}.with_timeout(60s), ref, o);
  ASSERT_TRUE(got) << got.error().text();
  auto check = fixtures::check_image(**got);
  ASSERT_TRUE(check) << check.error().text();

  TempDir certs;
  // skopeo takes the files in this directory that end in .crt as authorities, so the name of the
  // copy matters.
  std::filesystem::copy_file(registry_->ca_file(), certs.path + "/ca.crt");
  auto inspect = skopeo({"inspect", "--cert-dir", certs.path, "--creds",
                         registry_->options().username + ":" + registry_->options().password,
                         "docker://" + ref.to_string()});
  ASSERT_TRUE(inspect) << inspect.error().text();
  auto j = json::parse(inspect->out);
  ASSERT_TRUE(j && j->find("Digest"));
  // Both clients agree on the digest over TLS with a login as well.
  EXPECT_EQ(j->find("Digest")->as_string(), manifest_digest(*img)->to_string());
}

TEST_F(TlsRegistry, CertFileVariableExtendsTheTrustStore) {
  ::setenv("SSL_CERT_FILE", registry_->ca_file().c_str(), 1);
  // The variable is set only while the transport is made and is gone before the first connection.
  // The request below works, so its value must have been taken here.
  auto t = transport(registry_tls());
  ::unsetenv("SSL_CERT_FILE");
  auto k = keys(registry_->options().password);
  auto tags = list_tags(Ctx{}.with_timeout(20s), ref_of(name("velmora/none")),
                        {.transport = t.get(), .keychain = k.get(), .scheme = Scheme::kHttps});
  ASSERT_FALSE(tags);
  // Past TLS and authentication: the registry says the repository is unknown.
  EXPECT_EQ(tags.error().code(), Code::kNotFound) << tags.error().text();
}

TEST_F(TlsRegistry, CertDirVariableExtendsTheTrustReadWhenACertificateIsChecked) {
  TempDir empty, certs;
  std::filesystem::copy_file(registry_->ca_file(), certs.path + "/registry.crt");
  // A list of two directories separated by a colon. The first one is empty and must not stop the
  // search of the second.
  const std::string dirs = empty.path + ":" + certs.path;
  ::setenv("SSL_CERT_DIR", dirs.c_str(), 1);
  // Only the names of the directories have to be picked up here; the variable is unset again
  // before the request is made.
  auto t = http::new_curl_transport(registry_transport_options());
  ::unsetenv("SSL_CERT_DIR");
  ASSERT_TRUE(t) << t.error().text();
  auto k = keys(registry_->options().password);
  auto tags = list_tags(Ctx{}.with_timeout(20s), ref_of(name("velmora/none")),
                        {.transport = t->get(), .keychain = k.get(), .scheme = Scheme::kHttps});
  ASSERT_FALSE(tags);
  // Past TLS and authentication: the registry says the repository is unknown.
  EXPECT_EQ(tags.error().code(), Code::kNotFound) << tags.error().text();
}

// The certificate files a transport is given are read when a server's
// certificate is first checked, not when the transport is made.
TEST_F(TlsRegistry, CertificateFilesAreReadWhenACertificateIsFirstChecked) {
  TempDir dir;
  const std::string file = dir.path + "/written-later.pem";
  // The file does not exist yet, and making the transport must succeed all the same.
  auto t = transport({.ca_files = {file}});
  ASSERT_NE(t, nullptr);
  // Appears between the making of the transport and its first connection. Had the file been read
  // at creation, the handshake below would fail.
  std::filesystem::copy_file(registry_->ca_file(), file);
  auto k = keys(registry_->options().password);
  auto tags = list_tags(Ctx{}.with_timeout(20s), ref_of(name("velmora/none")),
                        {.transport = t.get(), .keychain = k.get(), .scheme = Scheme::kHttps});
  ASSERT_FALSE(tags);
  EXPECT_EQ(tags.error().code(), Code::kNotFound) << tags.error().text();
}

// Transports of certificate files and directories trust what those hold and
// nothing else, each set read once however many connections check against it,
// also when several are set up at once.
TEST_F(TlsRegistry, EachSetOfCertificateFilesKeepsItsOwnAuthorities) {
  TempDir other, dir, listed, unlisted;
  // Makes a second authority whose certificate is for the same address, so that a refusal can only
  // be due to the authority and not to the name.
  ASSERT_TRUE(test::peers::make_certificates(other.path, "IP:127.0.0.1"));
  const std::string registry_ca = registry_->ca_file();
  const std::string other_ca = other.path + "/ca.crt";
  std::filesystem::copy_file(registry_ca, listed.path + "/registry.crt");
  std::filesystem::copy_file(other_ca, listed.path + "/other.pem");
  // Only the *.pem and *.crt files of a directory are read.
  std::filesystem::copy_file(registry_ca, unlisted.path + "/registry.txt");
  // Has the right ending but holds no certificate: it must add no trust.
  std::ofstream(dir.path + "/junk.pem") << "not a certificate\n";
  struct Case {
    const char* name;
    http::TLSConfig tls;
    // What the listings end with: kNotFound once TLS and login were passed, kUnavailable when the
    // certificate was refused.
    Code code;
  };
  // The first set comes back as the last row. By then sets with another authority have been in
  // use, so a mix-up between remembered sets would show.
  const Case cases[] = {
      {"the registry's CA file", {.ca_files = {registry_ca}}, Code::kNotFound},
      {"another CA's file", {.ca_files = {other_ca}}, Code::kUnavailable},
      {"a directory with both", {.ca_dirs = {listed.path}}, Code::kNotFound},
      {"a directory with it under another name", {.ca_dirs = {unlisted.path}}, Code::kUnavailable},
      {"a file of no certificate", {.ca_files = {dir.path + "/junk.pem"}}, Code::kUnavailable},
      {"a missing file, another CA, then the directory",
       {.ca_files = {dir.path + "/missing.pem", other_ca}, .ca_dirs = {listed.path}},
       Code::kNotFound},
      {"another CA's file with the registry's CA as text",
       {.ca_pem = registry_->ca_pem(), .ca_files = {other_ca}},
       Code::kNotFound},
      {"the registry's CA file again", {.ca_files = {registry_ca}}, Code::kNotFound},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new transport for each row, while what was read from the files may be shared within the
    // process.
    auto t = transport(c.tls);
    ASSERT_NE(t, nullptr);
    for (const std::optional<Code>& got : list_at_once(*t))
      EXPECT_EQ(got, std::optional<Code>(c.code));
  }
}

TEST_F(TlsRegistry, RefusalsNeverShowThePassword) {
  // A marked text that would hardly turn up in a message by chance, so finding it means the
  // password leaked.
  const std::string wrong = "not-the-right-pa55";
  auto trusted = transport(registry_tls(registry_->ca_pem()));
  // Has no authority added, so it does not know the one that signed the registry's certificate.
  auto untrusted = transport();
  auto good = keys(registry_->options().password);
  auto bad = keys(wrong);
  struct Case {
    const char* name;
    http::Transport* transport;
    // Null means that no login is sent.
    const Keychain* keychain;
    Code code;
  };
  const Case cases[] = {
      {"unknown authority", untrusted.get(), good.get(), Code::kUnavailable},
      {"wrong password", trusted.get(), bad.get(), Code::kUnauthenticated},
      {"anonymous", trusted.get(), nullptr, Code::kUnauthenticated},
  };
  ImagePtr img = fixtures::random_image(1000, 1, 3);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Options o{.transport = c.transport, .keychain = c.keychain, .scheme = Scheme::kHttps};
    auto start = std::chrono::steady_clock::now();
    auto w = write(Ctx{}.with_timeout(20s), ref_of(name("velmora/refused:1")), *img, o);
    ASSERT_FALSE(w);
    // A refusal has to come at once and must not use up the time allowed by the context.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
    EXPECT_EQ(w.error().code(), c.code) << w.error().text();
    // Both the real and the wrong password are searched for in every row, whichever of them was
    // used.
    EXPECT_EQ(w.error().text().find(registry_->options().password), std::string::npos);
    EXPECT_EQ(w.error().text().find(wrong), std::string::npos);
    // Without this an empty message would pass the two checks above.
    EXPECT_NE(w.error().text().find(registry_->host()), std::string::npos) << w.error().text();
  }
}

// Every connection verifies against the authorities its transport trusts,
// although the process parses each CA text only once: transports of other CA
// texts, made before and after, keep their own trust, also when several
// connections are set up at once.
TEST_F(TlsRegistry, EachTransportKeepsItsOwnAuthorities) {
  TempDir other;
  ASSERT_TRUE(test::peers::make_certificates(other.path, "IP:127.0.0.1"));
  // Passed as text and not as a file name, so the case goes through the parsing of CA texts.
  const std::string other_ca = read_file(other.path + "/ca.crt");
  ASSERT_FALSE(other_ca.empty());
  struct Case {
    const char* name;
    std::string ca_pem;
    Code code;
  };
  // Good and bad texts take turns, and two of them come back. A parsed text handed to the wrong
  // transport would turn a kNotFound into kUnavailable or the other way round.
  const Case cases[] = {
      {"the registry's CA", registry_->ca_pem(), Code::kNotFound},
      {"another CA", other_ca, Code::kUnavailable},
      {"the system's bundle and the registry's CA", registry_tls(registry_->ca_pem()).ca_pem,
       Code::kNotFound},
      {"another CA again", other_ca, Code::kUnavailable},
      {"no certificate at all", "not a certificate\n", Code::kUnavailable},
      {"the registry's CA again", registry_->ca_pem(), Code::kNotFound},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only this text is given, so the trust of the transport is exactly what the row says.
    auto t = transport({.ca_pem = c.ca_pem});
    ASSERT_NE(t, nullptr);
    // Past TLS (and authentication) the registry says the repository is unknown.
    for (const std::optional<Code>& got : list_at_once(*t))
      EXPECT_EQ(got, std::optional<Code>(c.code));
  }
}

// Over HTTP/1.1 every request has a connection to itself; pushes side by side
// pass connections on through the transport's pool. A connection on which an
// upload was broken off mid-body (its source lied about its bytes) must not
// be handed on: the next request on it would be read as the rest of that body.
TEST_F(TlsRegistry, PushesSideBySideOverHttp1NeverReuseAConnectionLeftMidBody) {
  // HTTP/2 is switched off, since it would carry several requests over one connection and the pool
  // would hardly be tested.
  auto made = http::new_curl_transport(
      {.tls = registry_tls(registry_->ca_pem()), .connect_timeout = 5s, .http2 = false});
  ASSERT_TRUE(made) << made.error().text();
  auto k = keys(registry_->options().password);
  const Options o{.transport = made->get(), .keychain = k.get(), .scheme = Scheme::kHttps};
  // A 2 MiB layer whose bytes are not those its digest names.
  LayerPtr real = fixtures::random_layer(2 << 20, 401);
  // Held by a shared pointer that the layer's opener copies, so the bytes live as long as the
  // layer can be opened.
  auto bytes = std::make_shared<std::string>(*io::read_all(**real->compressed(), 8 << 20));
  // The size is true and the digest is not. The upload therefore begins as usual, and the lie
  // shows only once the bytes have been hashed.
  LayerPtr liar = compressed_layer(
      [bytes]() -> Result<std::unique_ptr<io::Reader>> { return io::view_reader(*bytes); },
      std::string(media_type::kDockerLayer), *real->diff_id(),
      std::pair{sha256("other bytes"), static_cast<std::int64_t>(bytes->size())});
  // The manifest of this image takes over the false digest, so the push asks the registry for a
  // blob it cannot have and has to upload it.
  auto lying = mutate::append_layers(fixtures::random_image(1000, 1, 402), {{.layer = liar}});
  ASSERT_TRUE(lying) << lying.error().text();
  // The second round starts with the connections the first one left in the pool, which is where a
  // broken one would do harm.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    constexpr std::size_t kPushes = 8;
    // Images and results are declared outside the block of the threads, so they are still there
    // when the last push ends.
    std::vector<ImagePtr> images(kPushes);
    std::vector<Result<void>> results(kPushes);
    {
      std::vector<std::jthread> pushes;
      for (std::size_t i = 0; i < kPushes; ++i) {
        // Every other push breaks off in its lying layer's body.
        const bool lies = i % 2 == 1;
        // The honest images get seeds of their own: 410, 412, 414 and 416 in the first round and
        // 420 to 426 in the second. No blob is in the registry already, so each of them really
        // sends bodies.
        images[i] = lies ? *lying
                         : fixtures::random_image(300000, 2, 410 + 10 * static_cast<std::uint32_t>(round) +
                                                                 static_cast<std::uint32_t>(i));
        // The index is copied into the thread; the repository name is built from round and index,
        // so no two pushes share one.
        pushes.emplace_back([&, i] {
          results[i] = write(Ctx{}.with_timeout(60s),
                             ref_of(name("velmora/h1-" + std::to_string(round) + "-" + std::to_string(i) + ":1")),
                             *images[i], o);
        });
      }
    }
    for (std::size_t i = 0; i < kPushes; ++i) {
      SCOPED_TRACE(i);
      if (i % 2 == 1) {
        ASSERT_FALSE(results[i]) << "a lying layer was pushed";
        // The code has to be that of the lying data. An error of the connection here would hide
        // the real cause.
        EXPECT_EQ(results[i].error().code(), Code::kDataLoss) << results[i].error().text();
        continue;
      }
      // The honest pushes ran beside the broken ones and through the same pool, so any damage to a
      // reused connection would show here.
      ASSERT_TRUE(results[i]) << results[i].error().text();
      auto got = image(Ctx{}.with_timeout(60s),
                       ref_of(name("velmora/h1-" + std::to_string(round) + "-" + std::to_string(i) + ":1")), o);
      ASSERT_TRUE(got) << got.error().text();
      auto check = fixtures::check_image(**got);
      EXPECT_TRUE(check) << check.error().text();
      // Compared with the image that was sent, so bytes mixed in from another push would be
      // noticed.
      EXPECT_EQ(*manifest_digest(**got), *manifest_digest(*images[i]));
    }
  }
}

// A TCP server on 127.0.0.1 that answers every request with `answer`, or
// never answers when it is empty.
class TinyServer {
 public:
  explicit TinyServer(std::string answer) : answer_(std::move(answer)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The address is set to zero first, which leaves the port 0: the system then picks a free one,
    // and getsockname tells which.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Started last, because the thread uses the listening socket at once.
    thread_ = std::jthread([this](std::stop_token stop) { serve(stop); });
  }
  // The order matters. The thread usually waits in accept4, which a stop request alone does not
  // wake, so the socket is shut down first. The descriptors are closed after the join, when nobody
  // uses them any more.
  ~TinyServer() {
    thread_.request_stop();
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
    // What is left here are connections that were held open without an answer. After the join this
    // thread is the only one to touch the list.
    for (int c : clients_) ::close(c);
  }
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  void serve(std::stop_token stop) {
    while (!stop.stop_requested()) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      // Shutting the listening socket down makes accept4 fail, which ends the thread.
      if (c < 0) return;
      clients_.push_back(c);
      if (answer_.empty()) continue;  // holds the connection open, silent
      std::string request;
      char buf[4096];
      // Reads up to the blank line that ends the headers, which may take several reads. A body is
      // not waited for.
      while (request.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        request.append(buf, static_cast<std::size_t>(n));
      }
      (void)!::send(c, answer_.data(), answer_.size(), MSG_NOSIGNAL);
      ::close(c);
      // Takes out the connection just closed, so the destructor does not close its number a second
      // time. It is the last entry, since a server that answers keeps no others.
      clients_.pop_back();
    }
  }
  std::string answer_;
  int fd_ = -1;
  int port_ = 0;
  std::vector<int> clients_;
  std::jthread thread_;
};

// Each line in `headers` must bring its own line end. The length lets the client know where the
// body stops, and "Connection: close" fits a server that closes after one answer.
std::string answer(const std::string& status, const std::string& headers, const std::string& body) {
  return "HTTP/1.1 " + status + "\r\n" + headers + "Content-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

TEST(FaultyRegistry, ErrorsComeWithinTheTimeoutWithoutThePassword) {
  // Sent as the login in every case and then searched for in the error text.
  const std::string password = "faulty-pa55-word";
  struct Case {
    const char* name;
    std::string answer;
    Code code;
  };
  const Case cases[] = {
      {"401", answer("401 Unauthorized", "WWW-Authenticate: Basic realm=\"x\"\r\n",
                     R"({"errors":[{"code":"UNAUTHORIZED","message":"go away"}]})"),
       Code::kUnauthenticated},
      {"500", answer("500 Internal Server Error", "", "oops\n"), Code::kUnavailable},
      {"silent", "", Code::kDeadlineExceeded},
  };
  auto t = transport();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Lives for one row only, so each case has its own port and its own answer.
    TinyServer server(c.answer);
    auto k = static_keychain({{server.host(), {.username = "u", .password = password}}});
    Options o{.transport = t.get(), .keychain = k.get()};
    auto start = std::chrono::steady_clock::now();
    // The silent server accepts the connection, so the transport's 5 second connect limit does not
    // apply; the 2 seconds of the context have to end the wait.
    auto got = image(Ctx{}.with_timeout(2s), ref_of(server.host() + "/velmora/x:1"), o);
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().code(), c.code) << got.error().text();
    // Leaves 3 seconds above the context's limit for a slow machine, while a request that ignored
    // the context would still be caught.
    EXPECT_LT(took, 5s);
    EXPECT_EQ(got.error().text().find(password), std::string::npos) << got.error().text();
    EXPECT_NE(got.error().text().find(server.host()), std::string::npos) << got.error().text();
  }
}

}  // namespace
}  // namespace velmora::oci::remote
