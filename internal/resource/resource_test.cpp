/*
 * Exercises single lookups, listings, condition reads and the JSON form of resource nodes. The
 * fixture seeds an in-memory store with two namespaces, a cluster-scoped network and three
 * databases, and its tests read them back through a client wrapped around that same store. Lookup
 * and listing failures are expected as data inside the returned node or list, so the tests inspect
 * an error field beside the object. The condition test builds its nodes straight from YAML and
 * needs no store.
 */
#include "internal/resource/resource.h"

#include <gtest/gtest.h>

#include "internal/resource/tree_for_test.h"
#include "platform/json/encode.h"
#include "platform/kubeclient/memory.h"
#include "platform/kubeclient/status.h"
#include "test/standin/kinds/kinds.h"

namespace velmora::internal::resource {
namespace {

using testing::object;

std::string json_text(const json::Value& v) {
  auto t = json::encode(v, {.indent = "  "});
  EXPECT_TRUE(t);
  return *t;
}

class Cluster : public ::testing::Test {
 protected:
  void SetUp() override {
    // Runs ahead of the creates because the list below mixes custom kinds, XNetwork and Database,
    // with the built-in Namespace.
    ASSERT_TRUE(standin::kinds::install_crds(store_));
    // Namespaces come before the databases placed in them. The databases are created as team/db,
    // team/db2, other/db, which is not the order the listing test expects back, so that test also
    // covers ordering.
    for (const char* yaml : {
             "apiVersion: v1\nkind: Namespace\nmetadata: {name: team}\n",
             "apiVersion: v1\nkind: Namespace\nmetadata: {name: other}\n",
             "apiVersion: example.org/v1alpha1\nkind: XNetwork\nmetadata: {name: net}\n"
             "spec: {cidr: 10.0.0.0/16}\n",
             "apiVersion: sql.example.org/v1beta1\nkind: Database\nmetadata: {name: db, namespace: team}\n",
             "apiVersion: sql.example.org/v1beta1\nkind: Database\nmetadata: {name: db2, namespace: team}\n",
             "apiVersion: sql.example.org/v1beta1\nkind: Database\nmetadata: {name: db, namespace: other}\n",
         }) {
      auto made = kube_->create(Ctx{}, object(yaml));
      // A fatal failure in SetUp keeps the test body from running, so no test reads a half-seeded
      // store.
      ASSERT_TRUE(made) << made.error().text();
    }
  }

  // Members initialize in declaration order: the client is built from the store and the wrapper
  // from the client, so this order has to stay.
  kubeclient::Store store_{kubeclient::builtin_resources()};
  std::unique_ptr<kubeclient::Client> kube_ = kubeclient::new_store_client(store_);
  Client client_{*kube_};
};

// The lookup returns a node in each case, found or not. A failed one must still say what was asked
// for: apiVersion, kind, name and, if the reference had one, the namespace.
TEST_F(Cluster, GetResourceKeepsTheObjectOrTheErrorWithTheIdentity) {
  struct Case {
    const char* name;
    ObjectReference ref;
    std::string want_object;  // the node's object as JSON, without server-set metadata
    std::optional<std::string> want_error;
  };
  const Case cases[] = {
      {"found, cluster-scoped",
       {.kind = "XNetwork", .name = "net", .api_version = "example.org/v1alpha1"},
       R"({"apiVersion":"example.org/v1alpha1","kind":"XNetwork","metadata":{"name":"net"},"spec":{"cidr":"10.0.0.0/16"}})"},
      {"found, namespaced",
       {.kind = "Database", .namespace_ = "team", .name = "db", .api_version = "sql.example.org/v1beta1"},
       R"({"apiVersion":"sql.example.org/v1beta1","kind":"Database","metadata":{"name":"db","namespace":"team"}})"},
      {"missing, namespaced: the reference's namespace is kept",
       {.kind = "Database", .namespace_ = "team", .name = "gone", .api_version = "sql.example.org/v1beta1"},
       R"({"apiVersion":"sql.example.org/v1beta1","kind":"Database","metadata":{"name":"gone","namespace":"team"}})",
       R"(databases.sql.example.org "gone" not found)"},
      {"missing, cluster-scoped: no namespace field",
       {.kind = "XNetwork", .name = "gone", .api_version = "example.org/v1alpha1"},
       R"({"apiVersion":"example.org/v1alpha1","kind":"XNetwork","metadata":{"name":"gone"}})",
       R"(xnetworks.example.org "gone" not found)"},
      {"a kind the server does not serve",
       {.kind = "Bucket", .name = "b", .api_version = "s3.example.org/v1"},
       R"({"apiVersion":"s3.example.org/v1","kind":"Bucket","metadata":{"name":"b"}})",
       R"(no matches for kind "Bucket" in version "s3.example.org/v1")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Resource node = get_resource(Ctx{}, client_, c.ref);
    EXPECT_TRUE(node.children.empty());
    // Works on a copy, so erasing fields leaves the node as it was returned.
    json::Value got = node.unstructured.value();
    if (json::Value* meta = got.as_object().find("metadata")) {
      // The server sets these, and values such as the uid and the creation time differ between
      // runs, so they must go before comparing with a fixed string. Name and namespace stay in and
      // are compared.
      for (const char* k : {"uid", "resourceVersion", "creationTimestamp", "generation"}) {
        meta->as_object().erase(k);
      }
    }
    EXPECT_EQ(*json::encode(got), c.want_object);
    // Fatal on purpose: the block below dereferences the node's error whenever one is wanted.
    ASSERT_EQ(node.error.has_value(), c.want_error.has_value());
    if (c.want_error) {
      EXPECT_EQ(node.error->text(), *c.want_error);
    }
  }
}

TEST_F(Cluster, ListResourcesInOneNamespaceOrAll) {
  // Joins namespace and name, since two databases are both called db and only the namespace tells
  // them apart.
  auto names = [](const ResourceList& l) {
    std::vector<std::string> out;
    for (const auto& r : l.items) out.push_back(r.unstructured.get_namespace() + "/" + r.unstructured.get_name());
    return out;
  };
  // With no namespace in the reference the listing spans all of them, giving three databases;
  // setting it to team narrows that to two.
  ObjectReference dbs{.kind = "Database", .api_version = "sql.example.org/v1beta1"};
  auto all = list_resources(Ctx{}, client_, dbs);
  EXPECT_FALSE(all.error);
  EXPECT_EQ(names(all), (std::vector<std::string>{"other/db", "team/db", "team/db2"}));
  dbs.namespace_ = "team";
  EXPECT_EQ(names(list_resources(Ctx{}, client_, dbs)), (std::vector<std::string>{"team/db", "team/db2"}));
  // No such namespace was created, yet the listing succeeds with zero items. Only a kind that is
  // not served, as below, gives an error.
  dbs.namespace_ = "empty";
  auto none = list_resources(Ctx{}, client_, dbs);
  EXPECT_FALSE(none.error);
  EXPECT_TRUE(none.items.empty());

  auto unserved = list_resources(Ctx{}, client_, {.kind = "Bucket", .api_version = "s3.example.org/v1"});
  ASSERT_TRUE(unserved.error);
  EXPECT_EQ(unserved.error->code(), Code::kNotFound);
  EXPECT_TRUE(unserved.items.empty());
}

// A lookup that finds nothing returns a condition with empty fields rather than an error. If a
// type occurs twice the first entry wins: Ready False/A followed by Ready True/B reads as False/A.
TEST(Resource, GetConditionGivesTheZeroConditionWhenMissing) {
  struct Case {
    const char* name;
    const char* yaml;
    const char* type;
    std::string want_status, want_reason;
  };
  const Case cases[] = {
      {"present", "status: {conditions: [{type: Synced, status: 'False', reason: Bad}, {type: Ready, status: 'True', reason: Available}]}",
       "Ready", "True", "Available"},
      {"the first of a type", "status: {conditions: [{type: Ready, status: 'False', reason: A}, {type: Ready, status: 'True', reason: B}]}",
       "Ready", "False", "A"},
      {"missing type: empty status, not Unknown", "status: {conditions: [{type: Synced, status: 'True'}]}", "Ready", "", ""},
      {"no status", "metadata: {name: x}", "Ready", "", ""},
      {"status that does not read", "status: {conditions: 7}", "Ready", "", ""},
      {"status not an object", "status: weird", "Ready", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each snippet holds only the top-level keys under test; the prefix supplies the apiVersion
    // and kind the object needs.
    Resource r{.unstructured = object(std::string("apiVersion: v1\nkind: X\n") + c.yaml)};
    auto got = r.get_condition(c.type);
    EXPECT_EQ(got.status, c.want_status);
    EXPECT_EQ(got.reason, c.want_reason);
    // An empty wanted status marks the cases where nothing is found. The type must then be empty
    // too, not an echo of the type asked for.
    if (c.want_status.empty()) {
      EXPECT_EQ(got.type, "");
    }
  }
}

TEST_F(Cluster, JSONFormOfNodesAndLists) {
  // Comes from a real lookup so that its error carries a Status, unlike the hand-made error on the
  // Secret below.
  Resource missing = get_resource(Ctx{}, client_, {.kind = "Database", .namespace_ = "team", .name = "gone", .api_version = "sql.example.org/v1beta1"});
  // Keys are written out of order (kind before apiVersion, z before a) because the output must
  // sort them. The annotation value checks that <, & and > are written as unicode escapes.
  Resource root{.unstructured = object("kind: XNetwork\napiVersion: example.org/v1alpha1\n"
                                       "metadata: {name: net, annotations: {z: '1', a: '<&>'}}\n"
                                       "spec: {b: 1, a: [{w: 2, x: 1.5}]}\n")};
  root.children.push_back(std::move(missing));
  root.children.push_back(Resource{.unstructured = object("apiVersion: v1\nkind: Secret\nmetadata: {name: s}\n"),
                                   .error = Error(Code::kUnavailable, "connection refused")});
  // Absent parts are left out: the root has no error key and the leaves have no children key. An
  // error with a Status is written in full under ErrStatus, while the plain connection error
  // becomes an empty object and its text does not appear.
  EXPECT_EQ(json_text(to_json(root)), R"({
  "object": {
    "apiVersion": "example.org/v1alpha1",
    "kind": "XNetwork",
    "metadata": {
      "annotations": {
        "a": "\u003c\u0026\u003e",
        "z": "1"
      },
      "name": "net"
    },
    "spec": {
      "a": [
        {
          "w": 2,
          "x": 1.5
        }
      ],
      "b": 1
    }
  },
  "children": [
    {
      "object": {
        "apiVersion": "sql.example.org/v1beta1",
        "kind": "Database",
        "metadata": {
          "name": "gone",
          "namespace": "team"
        }
      },
      "error": {
        "ErrStatus": {
          "kind": "Status",
          "apiVersion": "v1",
          "metadata": {},
          "status": "Failure",
          "message": "databases.sql.example.org \"gone\" not found",
          "reason": "NotFound",
          "details": {
            "name": "gone",
            "group": "sql.example.org",
            "kind": "databases"
          },
          "code": 404
        }
      }
    },
    {
      "object": {
        "apiVersion": "v1",
        "kind": "Secret",
        "metadata": {
          "name": "s"
        }
      },
      "error": {}
    }
  ]
})");

  // An empty list still writes its items as an empty array, so readers can rely on the key.
  ResourceList empty;
  EXPECT_EQ(json_text(to_json(empty)), "{\n  \"items\": []\n}");
  ResourceList failed{.error = kubeclient::status_error(403, R"({"kind":"Status","apiVersion":"v1","metadata":{},"status":"Failure","message":"forbidden","reason":"Forbidden","code":403})")};
  EXPECT_EQ(*json::encode(to_json(failed)),
            R"({"items":[],"error":{"ErrStatus":{"kind":"Status","apiVersion":"v1","metadata":{},"status":"Failure","message":"forbidden","reason":"Forbidden","code":403}}})");
}

}  // namespace
}  // namespace velmora::internal::resource
