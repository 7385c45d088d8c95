/*
 * Registers a table of custom resource kinds in a store and builds a resource tree of a chosen
 * size from three of them. Each table row is turned into a CRD, and the CRDs are installed before
 * any object of those kinds is created. The tree starts with a namespaced claim that points at
 * object 0; the remaining objects are cluster scoped and numbered from the top down, so parent and
 * children follow from the index alone. Parents are stored before their children because a child's
 * owner reference needs the uid the store returned for its parent.
 */
#include "test/standin/kinds/kinds.h"

#include <cstdio>

#include "platform/kube/unstructured.h"
#include "platform/kubeclient/status.h"

namespace velmora::standin::kinds {
namespace {

// One row of the table in all_kinds(), from which crd() derives everything else. The pointers are
// not owned and must stay valid as long as the table, as string literals do.
struct Kind {
  const char* group;
  const char* version;
  const char* kind;
  const char* plural;
  bool namespaced;
  std::vector<std::string> short_names;
  std::vector<std::string> categories;
};

json::Array texts(const std::vector<std::string>& in) {
  json::Array out;
  for (const auto& s : in) out.emplace_back(s);
  return out;
}

// Changes ASCII letters only and ignores the locale: "VPC" becomes "vpc".
std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return s;
}

// Kubernetes requires a CRD to be named plural.group, as in "vpcs.ec2.example.org", and to have
// exactly one storage version, which the single version here meets. The schema keeps unknown
// fields, so objects of these kinds can have any spec without a schema of their own.
json::Value crd(const Kind& k) {
  json::Object names{{"plural", k.plural}, {"singular", lower(k.kind)}, {"kind", k.kind},
                     {"listKind", std::string(k.kind) + "List"}};
  // Empty lists leave the key out altogether; Lock, for example, gets neither shortNames nor
  // categories.
  if (!k.short_names.empty()) names.set("shortNames", texts(k.short_names));
  if (!k.categories.empty()) names.set("categories", texts(k.categories));
  json::Object version{
      {"name", k.version},
      {"served", true},
      {"storage", true},
      {"subresources", json::Object{{"status", json::Object{}}}},
      {"schema", json::Object{{"openAPIV3Schema",
                               json::Object{{"type", "object"},
                                            {"x-kubernetes-preserve-unknown-fields", true}}}}}};
  return json::Object{
      {"apiVersion", "apiextensions.k8s.io/v1"},
      {"kind", "CustomResourceDefinition"},
      {"metadata", json::Object{{"name", std::string(k.plural) + "." + k.group}}},
      {"spec", json::Object{{"group", k.group},
                            {"names", std::move(names)},
                            {"scope", k.namespaced ? "Namespaced" : "Cluster"},
                            {"versions", json::Array{std::move(version)}}}}};
}

// Built on the first call and kept for the rest of the program, so the returned reference stays
// valid. The categories "composite" and "managed" each span both scopes: XNetwork is cluster
// scoped and App namespaced, Subnet is cluster scoped and Database namespaced.
const std::vector<Kind>& all_kinds() {
  static const std::vector<Kind> kinds = {
      {"pkg.velmora.io", "v1", "Provider", "providers", false, {}, {"velmora", "pkg"}},
      {"pkg.velmora.io", "v1", "Configuration", "configurations", false, {}, {"velmora", "pkg"}},
      {"pkg.velmora.io", "v1", "Function", "functions", false, {}, {"velmora", "pkg"}},
      {"pkg.velmora.io", "v1", "ProviderRevision", "providerrevisions", false, {}, {"velmora", "pkgrev"}},
      {"pkg.velmora.io", "v1", "ConfigurationRevision", "configurationrevisions", false, {}, {"velmora", "pkgrev"}},
      {"pkg.velmora.io", "v1", "FunctionRevision", "functionrevisions", false, {}, {"velmora", "pkgrev"}},
      {"pkg.velmora.io", "v1beta1", "Lock", "locks", false, {}, {}},
      {"pkg.velmora.io", "v1beta1", "DeploymentRuntimeConfig", "deploymentruntimeconfigs", false, {}, {"velmora"}},
      {"apiextensions.velmora.io", "v1alpha1", "Usage", "usages", false, {}, {"velmora"}},
      {"apiextensions.velmora.io", "v1beta1", "EnvironmentConfig", "environmentconfigs", false, {"envcfg"}, {"velmora"}},
      {kExampleGroup, "v1alpha1", "XNetwork", "xnetworks", false, {"xnet"}, {"composite"}},
      {kExampleGroup, "v1alpha1", "Network", "networks", true, {"net"}, {"claim"}},
      {kExampleGroup, "v1", "App", "apps", true, {}, {"composite"}},
      {"ec2.example.org", "v1beta1", "VPC", "vpcs", false, {}, {"managed"}},
      {"ec2.example.org", "v1beta1", "Subnet", "subnets", false, {}, {"managed"}},
      {"sql.example.org", "v1beta1", "Database", "databases", true, {"db"}, {"managed"}},
  };
  return kinds;
}

// Both conditions are True with a fixed time, so every object of the tree looks synced and ready
// and the output doesn't depend on the clock.
json::Value conditions() {
  auto condition = [](const char* type, const char* reason) {
    return json::Object{{"type", type},
                        {"status", "True"},
                        {"lastTransitionTime", "2024-01-01T00:00:00Z"},
                        {"reason", reason}};
  };
  return json::Object{{"conditions", json::Array{condition("Synced", "ReconcileSuccess"),
                                                 condition("Ready", "Available")}}};
}

// Zero padding makes names sort in index order up to tree-9999; index 7 gives tree-0007, and 10000
// simply grows a digit.
std::string numbered(int i) {
  char name[32];
  std::snprintf(name, sizeof name, "tree-%04d", i);
  return name;
}

// Looks the resource up on every call, so a kind can be used as soon as its CRD is installed. Pass
// an empty ns for cluster scoped objects.
Result<json::Value> create(kubeclient::Store& store, const kubeclient::GroupVersionResource& gvr,
                           const std::string& ns, json::Value object) {
  auto r = store.resource(gvr);
  if (!r) return std::unexpected(std::move(r).error());
  return store.create(*r, ns, std::move(object));
}

}  // namespace

std::vector<json::Value> crds() {
  std::vector<json::Value> out;
  for (const Kind& k : all_kinds()) out.push_back(crd(k));
  return out;
}

// CRDs that already exist are skipped, so this can run again on the same store. Any other error
// stops it, with the earlier CRDs left installed.
Result<void> install_crds(kubeclient::Store& store) {
  for (json::Value& c : crds()) {
    auto made = create(store, {"apiextensions.k8s.io", "v1", "customresourcedefinitions"}, "",
                       std::move(c));
    if (!made && !kubeclient::is_already_exists(made.error())) {
      return std::unexpected(std::move(made).error());
    }
  }
  return {};
}

// The count includes the claim. Names of the numbered objects don't depend on ns, so a second tree
// in the same store would reuse them even under another namespace.
Result<Tree> seed_resource_tree(kubeclient::Store& store, const std::string& ns, int objects) {
  if (objects < 2) return fail(Code::kInvalidArgument, "a tree needs at least 2 objects");
  // Has to come first: the creates below look up networks, xnetworks and subnets in the store.
  if (auto r = install_crds(store); !r) return std::unexpected(std::move(r).error());
  if (auto made = create(store, {"", "v1", "namespaces"}, "",
                         json::Object{{"metadata", json::Object{{"name", ns}}}});
      !made && !kubeclient::is_already_exists(made.error())) {
    return std::unexpected(std::move(made).error());
  }
  constexpr int kFanOut = 10;
  const int composed = objects - 1;  // the claim is not part of the numbered tree
  // The children of i are 10i+1 to 10i+10, cut off at composed. With objects = 25, composed is 24:
  // objects 0, 1 and 2 have children, since 1, 11 and 21 are below 24, while 3 to 23 are leaves.
  auto has_children = [&](int i) { return kFanOut * i + 1 < composed; };

  // The apiVersion spells the group out while the resource uses kExampleGroup, so the two must be
  // changed together.
  auto made = create(
      store, {kExampleGroup, "v1alpha1", "networks"}, ns,
      json::Object{{"apiVersion", "example.org/v1alpha1"},
                   {"kind", "Network"},
                   {"metadata", json::Object{{"name", "tree"}, {"namespace", ns}}},
                   {"spec", json::Object{{"cidrBlock", "10.0.0.0/16"},
                                         {"resourceRef",
                                          json::Object{{"apiVersion", "example.org/v1alpha1"},
                                                       {"kind", "XNetwork"},
                                                       {"name", numbered(0)}}}}},
                   {"status", conditions()}});
  if (!made) return std::unexpected(std::move(made).error());
  // Indexed by object number and filled as objects are stored. A parent's index is always lower
  // than its child's, so its slot has been handled by the time the child reads it.
  std::vector<std::string> uids(static_cast<std::size_t>(composed));
  for (int i = 0; i < composed; ++i) {
    const bool composite = has_children(i);
    json::Object metadata{{"name", numbered(i)},
                          {"labels", json::Object{{"velmora.io/claim-name", "tree"},
                                                  {"velmora.io/claim-namespace", ns}}}};
    if (i > 0) {
      // Inverts the child numbering: object 23 gives 22 / 10 = 2 as its parent and 22 % 10 = 2 as
      // its place, hence "part-2".
      const int parent = (i - 1) / kFanOut;
      metadata.set("annotations",
                   json::Object{{"velmora.io/composition-resource-name",
                                 "part-" + std::to_string((i - 1) % kFanOut)}});
      // The kind can be fixed as XNetwork because a parent by definition has a child below
      // composed, which is what makes it a composite.
      metadata.set("ownerReferences",
                   json::Array{json::Object{{"apiVersion", "example.org/v1alpha1"},
                                            {"kind", "XNetwork"},
                                            {"name", numbered(parent)},
                                            {"uid", uids[static_cast<std::size_t>(parent)]},
                                            {"controller", true},
                                            {"blockOwnerDeletion", true}}});
    }
    json::Value object;
    if (composite) {
      json::Array refs;
      // These references name objects that later rounds create. Asking has_children(c) gives the
      // same kind that c will get in its own round; the last composite may have fewer than ten.
      for (int c = kFanOut * i + 1; c <= kFanOut * i + kFanOut && c < composed; ++c) {
        refs.emplace_back(has_children(c)
                              ? json::Object{{"apiVersion", "example.org/v1alpha1"},
                                             {"kind", "XNetwork"},
                                             {"name", numbered(c)}}
                              : json::Object{{"apiVersion", "ec2.example.org/v1beta1"},
                                             {"kind", "Subnet"},
                                             {"name", numbered(c)}});
      }
      json::Object spec{{"cidrBlock", "10.0.0.0/16"}, {"resourceRefs", std::move(refs)}};
      // Only the top object points back at the claim, mirroring the claim's resourceRef; those
      // below it are tied to the claim by labels.
      if (i == 0) {
        spec.set("claimRef", json::Object{{"apiVersion", "example.org/v1alpha1"},
                                          {"kind", "Network"},
                                          {"name", "tree"},
                                          {"namespace", ns}});
      }
      object = json::Object{{"apiVersion", "example.org/v1alpha1"},
                            {"kind", "XNetwork"},
                            {"metadata", std::move(metadata)},
                            {"spec", std::move(spec)},
                            {"status", conditions()}};
    } else {
      object = json::Object{
          {"apiVersion", "ec2.example.org/v1beta1"},
          {"kind", "Subnet"},
          {"metadata", std::move(metadata)},
          {"spec", json::Object{{"forProvider",
                                 json::Object{{"region", "eu-west-1"},
                                              {"cidrBlock", "10.0." + std::to_string(i % 256) + ".0/24"},
                                              {"mapPublicIpOnLaunch", false}}},
                                {"providerConfigRef", json::Object{{"name", "default"}}}}},
          {"status", conditions()}};
    }
    // The resource must match the kind chosen above, so both depend on the same flag.
    auto stored = create(store,
                         composite ? kubeclient::GroupVersionResource{kExampleGroup, "v1alpha1", "xnetworks"}
                                   : kubeclient::GroupVersionResource{"ec2.example.org", "v1beta1", "subnets"},
                         "", std::move(object));
    if (!stored) return std::unexpected(std::move(stored).error());
    // Read from the stored copy, since the object sent has no uid.
    const json::Value* uid = kube::nested_field(*stored, {"metadata", "uid"});
    if (uid && uid->is_string()) uids[static_cast<std::size_t>(i)] = uid->as_string();
  }
  return Tree{.claim = "tree", .namespace_ = ns, .objects = objects};
}

}  // namespace velmora::standin::kinds
