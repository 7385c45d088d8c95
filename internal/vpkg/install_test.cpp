// The parts of vpkg install and update that need no server: names, the
// out-of-date hint, and update's retries when the object changes between its
// read and its write (a real change in an in-memory store).

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "apis/pkg/v1/register.h"
#include "internal/vpkg/install.h"
#include "platform/json/parse.h"
#include "platform/kubeclient/memory.h"
#include "platform/kubeclient/status.h"
#include "platform/kubeclient/store.h"

namespace velmora::internal::vpkg {
namespace {

TEST(PackageName, GivenOrDerivedFromTheRepositoryPath) {
  auto logger = log::new_nop_logger();
  struct Case {
    std::string name, package, want;
    bool fails = false;
  };
  const Case cases[] = {
      {"", "xpkg.example.io/velmora-contrib/provider-nop:v0.2.1", "velmora-contrib-provider-nop"},
      {"", "127.0.0.1:5000/a.b/c_d@sha256:" + std::string(64, 'f'), "a-b-cd"},
      {"given", "not a reference at all", "given"},
      {"", "velmora-contrib/provider-nop:v1", "", true},  // no registry
      {"", "xpkg.example.io/velmora-contrib/provider-nop", "", true},  // no tag
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.package);
    auto got = package_name(c.name, c.package, *logger);
    if (c.fails) {
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().text().starts_with("invalid package image identifier: "));
    } else {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(WarnIfNotFound, WrapsOnlyWhatSaysTheServerHasNoSuchThing) {
  const std::string hint = "velmora CLI (version v2.3.4) might be out of date: ";
  const Error not_found = kubeclient::status_error(
      kubeclient::make_status(404, kubeclient::reason::kNotFound, "providers \"x\" not found"));
  const Error exists = kubeclient::status_error(
      kubeclient::make_status(409, kubeclient::reason::kAlreadyExists, "providers \"x\" already exists"));
  struct Case {
    Error in;
    std::string want;
  };
  const Case cases[] = {
      {not_found, hint + "providers \"x\" not found"},
      {Error::wrap(not_found, "deep"), hint + "deep: providers \"x\" not found"},
      {exists, "providers \"x\" already exists"},
      {Error(Code::kNotFound, "no such file"), "no such file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(warn_if_not_found(c.in).text(), c.want);
  }
}

TEST(NewPackageObject, KindsAndTheirRuntimes) {
  auto scheme = package_scheme();
  ASSERT_TRUE(scheme);
  auto provider = new_package_object(**scheme, "provider");
  ASSERT_TRUE(provider);
  EXPECT_EQ(provider->to_unstructured().get_kind(), "Provider");
  EXPECT_EQ(provider->to_unstructured().get_api_version(), "pkg.velmora.io/v1");
  EXPECT_NE(provider->runtime, nullptr);
  auto configuration = new_package_object(**scheme, "configuration");
  ASSERT_TRUE(configuration);
  EXPECT_EQ(configuration->runtime, nullptr);
  EXPECT_EQ(configuration->type_name, "*v1.Configuration");
  auto other = new_package_object(**scheme, "Provider");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().text(), "unsupported package kind \"Provider\"");
}

// Forwards to a client over `store`, and changes the object in the store
// behind the caller's back after each of the first `changes` reads, so that
// the write that follows the read conflicts.
class ChangingClient final : public kubeclient::Client {
 public:
  ChangingClient(kubeclient::Store& store, int changes)
      : store_(store), inner_(kubeclient::new_store_client(store)), changes_(changes) {}
  int gets = 0;

  Result<kube::Unstructured> get(const Ctx& ctx, const kube::GroupVersionKind& gvk,
                                 const kubeclient::ObjectKey& key) override {
    auto got = inner_->get(ctx, gvk, key);
    if (got && gets++ < changes_) {
      auto r = store_.patch(*store_.resource({"pkg.velmora.io", "v1", "providers"}), "", key.name,
                            {.data = R"({"metadata":{"labels":{"touched":")" +
                                     std::to_string(gets) + R"("}}})"},
                            "");
      EXPECT_TRUE(r) << r.error().text();
    }
    return got;
  }
  Result<kubeclient::UnstructuredList> list(const Ctx& ctx, const kube::GroupVersionKind& gvk,
                                            const kubeclient::ListOptions& o) override {
    return inner_->list(ctx, gvk, o);
  }
  Result<kube::Unstructured> create(const Ctx& ctx, const kube::Unstructured& object,
                                    const kubeclient::WriteOptions& o) override {
    return inner_->create(ctx, object, o);
  }
  Result<kube::Unstructured> update(const Ctx& ctx, const kube::Unstructured& object,
                                    const kubeclient::WriteOptions& o) override {
    return inner_->update(ctx, object, o);
  }
  Result<kube::Unstructured> patch(const Ctx& ctx, const kube::GroupVersionKind& gvk,
                                   const kubeclient::ObjectKey& key, const kubeclient::Patch& p,
                                   const kubeclient::WriteOptions& o) override {
    return inner_->patch(ctx, gvk, key, p, o);
  }
  Result<kube::Unstructured> apply(const Ctx& ctx, const kube::Unstructured& object,
                                   const kubeclient::ApplyOptions& o) override {
    return inner_->apply(ctx, object, o);
  }
  Result<void> remove(const Ctx& ctx, const kube::GroupVersionKind& gvk,
                      const kubeclient::ObjectKey& key, const kubeclient::DeleteOptions& o) override {
    return inner_->remove(ctx, gvk, key, o);
  }
  Result<void> remove_all_of(const Ctx& ctx, const kube::GroupVersionKind& gvk,
                             const kubeclient::ListOptions& o) override {
    return inner_->remove_all_of(ctx, gvk, o);
  }
  Result<std::string> watch(const Ctx& ctx, const kube::GroupVersionKind& gvk,
                            const kubeclient::ListOptions& o,
                            const kubeclient::WatchHandler& h) override {
    return inner_->watch(ctx, gvk, o, h);
  }
  kubeclient::RESTMapper& rest_mapper() override { return inner_->rest_mapper(); }
  kubeclient::Discovery& discovery() override { return inner_->discovery(); }

 private:
  kubeclient::Store& store_;
  std::unique_ptr<kubeclient::Client> inner_;
  int changes_;
};

std::vector<kubeclient::APIGroupResources> with_providers() {
  auto resources = kubeclient::builtin_resources();
  resources.push_back({.name = "pkg.velmora.io",
                       .versions = {{.version = "v1",
                                     .resources = {{.name = "providers",
                                                    .singular_name = "provider",
                                                    .group = "pkg.velmora.io",
                                                    .version = "v1",
                                                    .kind = "Provider",
                                                    .verbs = {"get", "update", "patch", "create"},
                                                    .subresources = {"status"}}}}}});
  return resources;
}

TEST(UpdatePackage, ReadsAndWritesAgainOnAConflictFiveTimesAtMost) {
  struct Case {
    int changes;
    int want_gets;
    bool conflicts;
  };
  const Case cases[] = {{0, 1, false}, {2, 3, false}, {4, 5, false}, {9, 5, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.changes);
    kubeclient::Store store(with_providers());
    ASSERT_TRUE(store.create(*store.resource({"pkg.velmora.io", "v1", "providers"}), "",
                             *json::parse(R"({"apiVersion":"pkg.velmora.io/v1","kind":"Provider",
                               "metadata":{"name":"p"},"spec":{"package":"r.example/p:v1"}})")));
    ChangingClient client(store, c.changes);
    auto scheme = package_scheme();
    auto pkg = new_package_object(**scheme, "provider");
    auto r = update_package(Ctx{}, client, *pkg, "p", "r.example/p:v2", *log::new_nop_logger());
    EXPECT_EQ(client.gets, c.want_gets);
    auto stored = store.get(*store.resource({"pkg.velmora.io", "v1", "providers"}), "", "p");
    ASSERT_TRUE(stored);
    const std::string package = stored->as_object().find("spec")->as_object().find("package")->as_string();
    if (c.conflicts) {
      ASSERT_FALSE(r);
      EXPECT_TRUE(kubeclient::is_conflict(r.error())) << r.error().text();
      EXPECT_EQ(package, "r.example/p:v1");
    } else {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(package, "r.example/p:v2");
    }
  }
}

TEST(CreatePackage, WaitsUntilAPollSeesThePackageHealthyOrTheTimeRunsOut) {
  using namespace std::chrono_literals;
  for (const bool becomes_healthy : {true, false}) {
    SCOPED_TRACE(becomes_healthy);
    kubeclient::Store store(with_providers());
    auto client = kubeclient::new_store_client(store);
    auto scheme = package_scheme();
    auto pkg = new_package_object(**scheme, "provider");
    ASSERT_TRUE(prepare_install(*pkg, "p", "r.example/p:v1", {}));
    // Flips the package healthy once it exists and has been seen unhealthy.
    std::atomic<bool> stop = false;
    std::jthread flipper([&] {
      const auto providers = *store.resource({"pkg.velmora.io", "v1", "providers"});
      while (!stop && !store.get(providers, "", "p")) std::this_thread::sleep_for(1ms);
      std::this_thread::sleep_for(50ms);
      if (!becomes_healthy || stop) return;
      auto r = store.patch(providers, "", "p",
                           {.data = R"({"status":{"conditions":[{"type":"Healthy","status":"True",)"
                                    R"("reason":"Test","lastTransitionTime":"2024-01-01T00:00:00Z"}]}})"},
                           "status");
      EXPECT_TRUE(r) << r.error().text();
    });
    const auto r = create_package(Ctx{}, *client, *pkg, becomes_healthy ? 1min : 300ms, 10ms,
                                  *log::new_nop_logger());
    stop = true;
    if (becomes_healthy) {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(pkg->package->get_condition("Healthy").status, "True");
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().code(), Code::kDeadlineExceeded);
      EXPECT_EQ(r.error().text(), "Package did not become ready: context deadline exceeded");
    }
  }
}

}  // namespace
}  // namespace velmora::internal::vpkg
