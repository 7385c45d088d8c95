// The installed version as the deployments of the in-memory client tell it.

#include <gtest/gtest.h>

#include "cmd/velmora/version/cmd.h"
#include "platform/json/parse.h"
#include "platform/kubeclient/memory.h"

namespace velmora::cmd::version {
namespace {

// A deployment in `ns` with the given labels and first container image ("" for none).
kube::Unstructured deployment(const std::string& name, const std::string& labels,
                              const std::string& image, const std::string& ns = "velmora-system") {
  // An empty `image` gives an empty containers array, not a container without an image. `labels`
  // is pasted in as it stands, so callers pass a whole JSON object.
  std::string containers = image.empty() ? "[]" : R"([{"name":"core","image":")" + image + R"("}])";
  auto v = json::parse(R"({"apiVersion":"apps/v1","kind":"Deployment","metadata":{"name":")" +
                       name + R"(","namespace":")" + ns + R"(","labels":)" + labels +
                       R"(},"spec":{"template":{"spec":{"containers":)" + containers + "}}}}");
  // EXPECT and not ASSERT, because a fatal assertion returns without a value and so does not
  // compile in a function that returns one.
  EXPECT_TRUE(v) << v.error().text();
  return *kube::Unstructured::from_value(std::move(*v));
}

// Each case loads its deployments into a fresh in-memory client, so no case sees the objects of
// another. The second deployment of a pair is in namespace "z", which makes the search cross
// namespaces.
TEST(VelmoraVersionIn, TheFirstDeploymentThatTellsDecides) {
  const std::string app = R"({"app":"velmora"})";
  struct Case {
    std::string name;
    std::vector<kube::Unstructured> objects;
    std::string want;   // the version, or
    std::string error;  // the error's text
  };
  // A sha256 digest is written as 64 hex digits, so this reference parses and the case reaches the
  // digest check instead of ending as a parse error.
  const std::string digest = "@sha256:" + std::string(64, 'a');
  // In the first case the label 1.20.0 beats the image tag v9 and gains its "v". An image without
  // a tag parses with the tag "latest", which with_v turns into "vlatest". The port 5000 in a
  // registry name must not be taken for the tag: the text after the last colon, 1.20.0, is the one
  // that counts.
  const Case cases[] = {
      {"version label", {deployment("velmora", R"({"app":"velmora","app.kubernetes.io/version":"1.20.0"})", "x/core:v9")}, "v1.20.0", ""},
      {"version label with v", {deployment("velmora", R"({"app":"velmora","app.kubernetes.io/version":"v1.20.0"})", "")}, "v1.20.0", ""},
      {"empty version label", {deployment("velmora", R"({"app":"velmora","app.kubernetes.io/version":""})", "x/core:v9")}, "v", ""},
      {"image tag", {deployment("velmora", app, "xpkg.velmora.io/velmora/core:v1.20.0")}, "v1.20.0", ""},
      {"image tag without v", {deployment("velmora", app, "registry.example:5000/core:1.20.0")}, "v1.20.0", ""},
      {"image without tag", {deployment("velmora", app, "xpkg.velmora.io/velmora/core")}, "vlatest", ""},
      {"digest tells nothing, the next one does",
       {deployment("a", app, "x/core" + digest), deployment("b", app, "x/core:v2.0.0", "z")},
       "v2.0.0", ""},
      {"no containers, then a label",
       {deployment("a", app, ""), deployment("b", R"({"app":"velmora","app.kubernetes.io/version":"3.1.0"})", "", "z")},
       "v3.1.0", ""},
      {"other apps are not asked",
       {deployment("web", R"({"app":"web","app.kubernetes.io/version":"1.0.0"})", "nginx:1")}, "",
       "Velmora version or image tag not found"},
      {"only a digest", {deployment("velmora", app, "x/core" + digest)}, "",
       "Velmora version or image tag not found"},
      {"bad image", {deployment("velmora", app, "Not An Image")}, "",
       "error parsing image reference: "},
      {"none", {}, "", "Velmora version or image tag not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto kube = kubeclient::new_memory_client(c.objects);
    ASSERT_TRUE(kube) << kube.error().text();
    auto got = velmora_version_in(Ctx{}, **kube);
    // An empty `error` marks a case that must succeed. Errors are compared by their start only,
    // since "error parsing image reference: " is followed by the parser's own text.
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got) << *got;
      EXPECT_TRUE(got.error().text().starts_with(c.error)) << got.error().text();
    }
  }
}

}  // namespace
}  // namespace velmora::cmd::version
