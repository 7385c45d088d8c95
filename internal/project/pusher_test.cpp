/*
 * Checks a pusher against a registry held in memory: which manifests are uploaded and in what
 * order, which error a failing step gives, and which progress events are sent. RecordingRegistry
 * takes the place of the HTTP transport and logs requests, and the tests read that log after
 * push() returns. Functions can be pushed in parallel, so the ordering test compares positions,
 * and a whole event list is compared only under a limit that counts as 1.
 */
#include "internal/project/pusher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <mutex>

#include "platform/json/parse.h"
#include "platform/json/value.h"
#include "platform/oci/fixtures/fixtures.h"
#include "platform/oci/mutate/mutate.h"

namespace velmora::internal::project {
namespace {

// Has a dot and a port, so a reference starting with it has its registry written out, as strict
// parsing demands; the bare "org/p" among the failure cases has not.
constexpr std::string_view kHost = "registry.example:5000";

// A registry in memory that accepts every upload, knows no blob beforehand and
// records each request as "METHOD path". A request whose path contains
// `fail_on` is answered with a server error.
class RecordingRegistry final : public http::Transport {
 public:
  // Parallel pushes call this from several threads, so the shared state is touched only under mu_.
  // The body is read to its end before the lock is taken, so a slow source holds up no other
  // request.
  Result<http::Response> round_trip(const Ctx& ctx, const http::Request& r) override {
    if (ctx.cancelled()) return fail(Code::kCancelled, r.method + " " + r.url + ": context canceled");
    if (r.body_source) {
      std::array<char, 4096> buf{};
      for (;;) {
        auto n = r.body_source(buf);
        if (!n) return std::unexpected(std::move(n).error());
        if (*n == 0) break;
      }
    }
    std::string path = r.url.substr(r.url.find("/v2/"));
    path = path.substr(0, path.find('?'));
    std::lock_guard lock(mu_);
    // Recorded before the answer is chosen, so a request refused because of fail_on still shows in
    // seen() and manifest_puts().
    seen_.push_back(r.method + " " + path);
    if (r.method == "PUT" && path.find("/manifests/") != std::string::npos) {
      manifests_[path] = r.body;
    }
    if (!fail_on.empty() && path.find(fail_on) != std::string::npos) {
      return http::Response{.status = 500};
    }
    // Nothing is ever reported as already present, so no upload is skipped on the registry's word.
    if (r.method == "HEAD") return http::Response{.status = 404};
    // A POST opens an upload and gets 202 with the location to send the data to; the counter keeps
    // locations apart, ending in "/u1", then "/u2". Any other method that gets this far is
    // answered 201.
    http::Response resp{.status = r.method == "POST" ? 202 : 201};
    if (r.method == "POST") {
      resp.headers.emplace_back("Location", path + "/u" + std::to_string(++uploads_));
    }
    return resp;
  }

  std::vector<std::string> seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }
  // The manifest PUTs alone, in order.
  std::vector<std::string> manifest_puts() const {
    std::vector<std::string> out;
    for (const auto& s : seen()) {
      if (s.starts_with("PUT ") && s.find("/manifests/") != std::string::npos) out.push_back(s);
    }
    return out;
  }
  std::string manifest(const std::string& path) const {
    std::lock_guard lock(mu_);
    auto it = manifests_.find(path);
    // Returned as a copy, because the map entry is unguarded once the lock is released. A path
    // that was never put gives an empty string.
    return it == manifests_.end() ? std::string() : it->second;
  }

  // Set it before the push starts, since the tests write it without the lock. Empty means that no
  // request fails.
  std::string fail_on;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> seen_;
  std::map<std::string, std::string> manifests_;
  int uploads_ = 0;
};

oci::Reference tag_ref(const std::string& text) {
  auto r = oci::Reference::parse(text);
  EXPECT_TRUE(r.has_value()) << text;
  return *r;
}

// The OS follows the architecture: "amd64" gets "linux", while the configuration's empty
// architecture gets an empty OS as well.
oci::ImagePtr image_for(const std::string& arch, std::uint32_t seed) {
  return oci::fixtures::random_image_for(48, 1, seed, arch, arch.empty() ? "" : "linux");
}

apis::dev::v1alpha1::Project project_at(const std::string& repository) {
  apis::dev::v1alpha1::Project p;
  p.metadata.name = "p";
  p.spec.repository = repository;
  return p;
}

// The configuration and two functions of two architectures each.
ImageTagMap built_project(const std::string& repo) {
  return {{tag_ref(repo + ":configuration"), image_for("", 1)},
          {tag_ref(repo + "_a:amd64"), image_for("amd64", 2)},
          {tag_ref(repo + "_a:arm64"), image_for("arm64", 3)},
          {tag_ref(repo + "_b:amd64"), image_for("amd64", 4)},
          {tag_ref(repo + "_b:arm64"), image_for("arm64", 5)}};
}

// The channel is closed first, so that receive() gives nothing once the queued events are out and
// the loop ends instead of waiting for more.
std::vector<async::Event> drain(const async::EventChannel& ch) {
  ch.close();
  std::vector<async::Event> out;
  while (auto e = ch.receive()) out.push_back(*e);
  return out;
}

struct PusherTest : ::testing::Test {
  RecordingRegistry registry;
  std::unique_ptr<oci::remote::Keychain> anonymous = oci::remote::static_keychain({});
  const std::string repo = std::string(kHost) + "/org/p";

  std::unique_ptr<Pusher> pusher(unsigned limit) {
    // With the scheme given, push() does not probe the registry, so the log holds only the
    // requests of the push itself.
    return new_pusher({.transport = registry,
                       .keychain = *anonymous,
                       .max_concurrency = limit,
                       .scheme = oci::remote::Scheme::kHttp});
  }
};

TEST_F(PusherTest, FunctionImagesByDigestThenIndexesThenConfiguration) {
  auto tag = pusher(8)->push({}, project_at(repo), built_project(repo), {.tag = "v1.2.3"});
  ASSERT_TRUE(tag.has_value()) << tag.error().text();
  EXPECT_EQ(tag->to_string(), repo + ":v1.2.3");

  const auto puts = registry.manifest_puts();
  ASSERT_EQ(puts.size(), 7U);  // 4 images, 2 indexes, 1 configuration
  EXPECT_EQ(puts.back(), "PUT /v2/org/p/manifests/v1.2.3");
  // Uploads of the two functions may mix, so the order is checked within each function: both image
  // manifests must come before the index that names them.
  for (const std::string fn : {"org/p_a", "org/p_b"}) {
    SCOPED_TRACE(fn);
    const std::string index_put = "PUT /v2/" + fn + "/manifests/v1.2.3";
    auto at = std::find(puts.begin(), puts.end(), index_put);
    ASSERT_NE(at, puts.end());
    // The index names exactly the two manifests pushed before it, in digest order.
    auto index = json::parse(registry.manifest("/v2/" + fn + "/manifests/v1.2.3"));
    ASSERT_TRUE(index.has_value());
    EXPECT_EQ(index->find("mediaType")->as_string(), "application/vnd.oci.image.index.v1+json");
    const auto& entries = index->find("manifests")->as_array();
    ASSERT_EQ(entries.size(), 2U);
    EXPECT_LT(entries[0].find("digest")->as_string(), entries[1].find("digest")->as_string());
    for (const auto& e : entries) {
      const std::string by_digest = "PUT /v2/" + fn + "/manifests/" + e.find("digest")->as_string();
      auto image_at = std::find(puts.begin(), puts.end(), by_digest);
      ASSERT_NE(image_at, puts.end()) << by_digest;
      EXPECT_LT(image_at, at);
    }
  }
}

TEST_F(PusherTest, ConfigurationAloneAndDefaultTag) {
  ImageTagMap only{{tag_ref(repo + ":configuration"), image_for("", 1)}};
  // push() reads the clock itself and the second may change meanwhile, so the tag is compared with
  // a reading from either side of the call.
  const auto before = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  auto tag = pusher(8)->push({}, project_at(repo), only);
  const auto after = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  ASSERT_TRUE(tag.has_value()) << tag.error().text();
  EXPECT_EQ(tag->repository_name(), repo);
  EXPECT_TRUE(tag->tag == default_push_tag(before) || tag->tag == default_push_tag(after))
      << tag->tag;
  // Without functions there is no index to upload, which leaves the configuration as the one
  // manifest.
  EXPECT_EQ(registry.manifest_puts(),
            (std::vector<std::string>{"PUT /v2/org/p/manifests/" + tag->tag}));
  EXPECT_EQ(default_push_tag(1700000000), "v0.0.0-1700000000");
}

TEST_F(PusherTest, Failures) {
  struct Case {
    std::string name;
    std::string repository;
    bool with_configuration;
    std::string fail_on;
    std::string want_prefix;
    // False where the push must fail before it sends anything: a repository that does not parse,
    // or a map without a configuration.
    bool any_request;
  };
  // Each fail_on text hits one package only: "/v2/org/p/manifests/v1" does not occur in
  // "/v2/org/p_b/manifests/v1", where "_" and not "/" follows the "p".
  const std::vector<Case> cases = {
      {"repository without a registry", "org/p", true, "", "failed to construct image tag: ",
       false},
      {"no configuration image", repo, false, "", "failed to find configuration image", false},
      {"a function manifest fails", repo, true, "/v2/org/p_b/manifests/",
       "failed to push function \"" + repo + "_b\": ", true},
      {"a function blob fails", repo, true, "/v2/org/p_a/blobs/uploads",
       "failed to push function \"" + repo + "_a\": ", true},
      {"the configuration fails", repo, true, "/v2/org/p/manifests/v1",
       "failed to push configuration package: ", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingRegistry fresh;
    fresh.fail_on = c.fail_on;
    ImageTagMap images = built_project(repo);
    if (!c.with_configuration) images.erase(tag_ref(repo + ":configuration"));
    auto p = new_pusher({.transport = fresh,
                         .keychain = *anonymous,
                         .max_concurrency = 1,
                         .scheme = oci::remote::Scheme::kHttp});
    auto tag = p->push({}, project_at(c.repository), images, {.tag = "v1"});
    ASSERT_FALSE(tag.has_value());
    EXPECT_TRUE(tag.error().text().starts_with(c.want_prefix)) << tag.error().text();
    EXPECT_EQ(!fresh.seen().empty(), c.any_request);
    // A failed function leaves the configuration untagged.
    if (c.fail_on.find("p_") != std::string::npos) {
      // The case in which the configuration itself fails must stay out of this check: its PUT is
      // refused but still recorded.
      for (const auto& put : fresh.manifest_puts()) {
        EXPECT_NE(put, "PUT /v2/org/p/manifests/v1");
      }
    }
  }
}

// A limit of 0 counts as 1, so function a is finished before b starts and the full list of six
// events is predictable.
TEST_F(PusherTest, OneAtATimeKeepsEachFunctionsEventsTogether) {
  async::EventChannel events(64);
  auto tag = pusher(0)->push({}, project_at(repo), built_project(repo),
                             {.events = events, .tag = "v2"});
  ASSERT_TRUE(tag.has_value()) << tag.error().text();
  const std::string a = "Pushing function package " + repo + "_a";
  const std::string b = "Pushing function package " + repo + "_b";
  const std::string cfg = "Pushing configuration image " + repo + ":v2";
  EXPECT_EQ(drain(events), (std::vector<async::Event>{{a, async::kEventStatusStarted},
                                                      {a, async::kEventStatusSuccess},
                                                      {b, async::kEventStatusStarted},
                                                      {b, async::kEventStatusSuccess},
                                                      {cfg, async::kEventStatusStarted},
                                                      {cfg, async::kEventStatusSuccess}}));
}

TEST_F(PusherTest, FailureEventsNameTheStep) {
  // The slash after "p" confines the failure to the configuration. The functions succeed first and
  // send their own events, so only the last event is compared.
  registry.fail_on = "/v2/org/p/manifests/";
  async::EventChannel events(64);
  auto tag = pusher(1)->push({}, project_at(repo), built_project(repo),
                             {.events = events, .tag = "v3"});
  ASSERT_FALSE(tag.has_value());
  auto got = drain(events);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back(), (async::Event{"Pushing configuration image " + repo + ":v3",
                                      async::kEventStatusFailure}));
}

}  // namespace
}  // namespace velmora::internal::project
