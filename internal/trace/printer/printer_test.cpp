/*
 * Tests the printers through new_printer, by output name. The tree builders put resources together
 * from YAML and hand-made errors, and the golden tests print every one of these trees in every
 * format. Further tests compare the YAML output with a Go reference program, feed the DOT output
 * to Graphviz and check the parsed graph against a second breadth-first walk, and take single
 * table rows apart to check the status cells and the cutting of messages. The Go and Graphviz
 * tests are skipped where those programs are missing.
 */
#include "internal/trace/printer/printer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <deque>
#include <map>

#include "cmd/velmora/help/golden.h"
#include "internal/resource/tree_for_test.h"
#include "platform/dot/plain_for_test.h"
#include "platform/kube/round_trip_for_test.h"
#include "platform/kubeclient/status.h"

namespace velmora::internal::trace::printer {
namespace {

using cmd::help::testing::expect_golden;

using ::velmora::internal::resource::testing::object;

// Builds one resource with its subtree. A leaf that carries an error passes {} for the children,
// since the error comes third.
Resource node(std::string_view yaml, std::vector<Resource> children = {},
              std::optional<Error> error = std::nullopt) {
  return Resource{.unstructured = object(yaml), .error = std::move(error),
                  .children = std::move(children)};
}

// Gives a YAML block to append to an object that has no status yet. ready_message comes before
// synced_message, so a message for Synced alone needs an empty string in the fifth place. The
// fixed transition time keeps the golden text the same on each run.
std::string conditions(const char* synced, const char* synced_reason, const char* ready,
                       const char* ready_reason, std::string ready_message = "",
                       std::string synced_message = "") {
  auto c = [](const char* type, const char* status, const char* reason, const std::string& message) {
    // The status is quoted because a bare True would be read as a YAML boolean and not as a
    // string. The message stands in single quotes too, so it must not hold one itself.
    std::string s = std::string("  - {type: ") + type + ", status: '" + status +
                    "', lastTransitionTime: '2024-01-01T00:00:00Z', reason: " + reason;
    if (!message.empty()) s += ", message: '" + message + "'";
    return s + "}\n";
  };
  return "status:\n  conditions:\n" + c("Synced", synced, synced_reason, synced_message) +
         c("Ready", ready, ready_reason, ready_message);
}

// Builds an API server's 404 answer as raw JSON. A core resource has no group, so "secrets" stays
// bare, while "subnets" in group ec2.example.org becomes "subnets.ec2.example.org".
Error not_found(const std::string& resource, const std::string& group, const std::string& name) {
  const std::string qualified = group.empty() ? resource : resource + "." + group;
  return kubeclient::status_error(
      404, R"({"kind":"Status","apiVersion":"v1","metadata":{},"status":"Failure","message":")" +
               qualified + R"( \")" + name + R"(\" not found","reason":"NotFound","details":{"name":")" + name +
               R"(","group":")" + group + R"(","kind":")" + resource + R"("},"code":404})");
}

// A message of exactly 100 bytes.
const std::string kLongMessage = [] {
  // The text is 84 bytes long, so the loop adds 16 digits, 0 to 9 and then 0 to 5. With the limit
  // of 64 bytes, the kept tail starts at offset 36.
  std::string m = "cannot apply subnet: the CIDR block overlaps another one in the VPC: 10.0.1.0/24 at ";
  for (int i = 0; m.size() < 100; ++i) m += static_cast<char>('0' + i % 10);
  return m;
}();

// Gathers several status cases in one tree: a sync failure with a message long enough to be cut, a
// subnet under deletion although both its conditions are True, a child that has only an error, and
// a VPC whose messages must not show because both conditions are True. The VPC is not the last
// child, so the bar has to run on past its own secret's row.
Resource legacy_composite() {
  return node(
      "apiVersion: example.org/v1alpha1\nkind: XNetwork\nmetadata: {name: net-x}\n"
      "spec:\n  claimRef: {apiVersion: example.org/v1alpha1, kind: Network, name: net, namespace: team}\n"
      "  resourceRefs:\n  - {apiVersion: ec2.example.org/v1beta1, kind: Subnet, name: subnet-a}\n"
      "  writeConnectionSecretToRef: {name: net-x-conn, namespace: ops}\n" +
          conditions("True", "ReconcileSuccess", "False", "Creating", "Unready resources: subnet-a"),
      {
          node("apiVersion: ec2.example.org/v1beta1\nkind: Subnet\nmetadata:\n  name: subnet-a\n"
               "  annotations: {velmora.io/composition-resource-name: subnet-a}\n" +
               conditions("False", "ReconcileError", "False", "Creating", "", kLongMessage)),
          node("apiVersion: ec2.example.org/v1beta1\nkind: Subnet\nmetadata:\n  name: subnet-b\n"
               "  deletionTimestamp: '2024-01-02T00:00:00Z'\n"
               "  annotations: {velmora.io/composition-resource-name: subnet-b}\n" +
               conditions("True", "ReconcileSuccess", "True", "Available")),
          node("apiVersion: ec2.example.org/v1beta1\nkind: Subnet\nmetadata: {name: subnet-gone}\n", {},
               not_found("subnets", "ec2.example.org", "subnet-gone")),
          node("apiVersion: ec2.example.org/v1beta1\nkind: VPC\nmetadata:\n  name: vpc\n"
               "  annotations: {velmora.io/composition-resource-name: vpc}\n" +
                   conditions("True", "ReconcileSuccess", "True", "Available", "all good", "synced fine"),
               {node("apiVersion: v1\nkind: Secret\nmetadata: {name: vpc-conn, namespace: ops}\n"
                     "type: connection.velmora.io/v1alpha1\n")}),
          node("apiVersion: v1\nkind: Secret\nmetadata: {name: net-x-conn, namespace: ops}\n"),
      });
}

// Nests the legacy composite one level down, which brings the tree to four levels: claim,
// composite, VPC and secret. The composite is not the last child, so the rows below it start with
// a bar. The missing secret belongs to the core group and so has a bare resource name in its
// error.
Resource claim() {
  return node("apiVersion: example.org/v1alpha1\nkind: Network\nmetadata: {name: net, namespace: team}\n"
              "spec:\n  resourceRef: {apiVersion: example.org/v1alpha1, kind: XNetwork, name: net-x}\n"
              "  writeConnectionSecretToRef: {name: net-conn}\n" +
                  conditions("True", "ReconcileSuccess", "False", "Waiting", "Claim is waiting for composite resource to become Ready"),
              {legacy_composite(),
               node("apiVersion: v1\nkind: Secret\nmetadata: {name: net-conn, namespace: team}\n", {},
                    not_found("secrets", "", "net-conn"))});
}

// The nested App has no conditions, so its cells are dashes, and being the last child it passes
// blanks instead of a bar to the row below it. That row's error is a plain connection failure, not
// an API status.
Resource composite() {
  return node(
      "apiVersion: example.org/v1\nkind: App\nmetadata: {name: shop, namespace: team}\n"
      "spec:\n  velmora:\n    resourceRefs:\n    - {apiVersion: sql.example.org/v1beta1, kind: Database, name: orders}\n"
      "    - {apiVersion: example.org/v1, kind: App, name: shop-cache}\n" +
          conditions("True", "ReconcileSuccess", "True", "Available"),
      {node("apiVersion: sql.example.org/v1beta1\nkind: Database\nmetadata:\n  name: orders\n  namespace: team\n"
            "  annotations: {velmora.io/composition-resource-name: orders-db}\n"
            "spec: {forProvider: {engine: postgres, size: 20}}\n" +
            conditions("True", "ReconcileSuccess", "True", "Available")),
       node("apiVersion: example.org/v1\nkind: App\nmetadata:\n  name: shop-cache\n  namespace: team\n"
            "  annotations: {velmora.io/composition-resource-name: cache}\n",
            {node("apiVersion: sql.example.org/v1beta1\nkind: Database\nmetadata: {name: cache, namespace: team}\n",
                  {}, Error(Code::kUnavailable, "Get \"https://127.0.0.1:6443/apis/sql.example.org/v1beta1/namespaces/team/databases/cache\": connection refused"))})});
}

// Only Healthy can carry a message here. As in conditions(), the status is quoted and the message
// must hold no single quote.
std::string package_conditions(const char* installed, const char* installed_reason, const char* healthy,
                               const char* healthy_reason, std::string healthy_message = "") {
  std::string s = std::string("status:\n  conditions:\n  - {type: Installed, status: '") + installed +
                  "', lastTransitionTime: '2024-01-01T00:00:00Z', reason: " + installed_reason + "}\n" +
                  "  - {type: Healthy, status: '" + healthy +
                  "', lastTransitionTime: '2024-01-01T00:00:00Z', reason: " + healthy_reason;
  if (!healthy_message.empty()) s += ", message: '" + healthy_message + "'";
  return s + "}\n";
}

// Mixes the kinds that package_row tells apart: packages, revisions and a runtime config, which
// gets no status. provider-net is installed but unhealthy, so the Healthy reason and message are
// shown; its revision names an image without a registry. provider-bare has no spec at all, and the
// function has an error, which the table looks at before the spec.
Resource package_tree() {
  return node(
      "apiVersion: pkg.velmora.io/v1\nkind: Configuration\nmetadata: {name: platform}\n"
      "spec: {package: 'registry.example/org/platform:v1.2.0', runtimeConfigRef: {apiVersion: pkg.velmora.io/v1beta1, kind: DeploymentRuntimeConfig, name: default}}\n" +
          package_conditions("True", "ActivePackageRevision", "True", "HealthyPackageRevision"),
      {
          node("apiVersion: pkg.velmora.io/v1beta1\nkind: DeploymentRuntimeConfig\nmetadata: {name: default}\n"),
          node("apiVersion: pkg.velmora.io/v1\nkind: ConfigurationRevision\nmetadata:\n  name: platform-0c9d\n"
               "  labels: {pkg.velmora.io/package: platform}\n"
               "spec: {image: 'registry.example/org/platform:v1.1.0', desiredState: Inactive}\n"
               "status:\n  conditions:\n  - {type: Healthy, status: 'Unknown', lastTransitionTime: '2024-01-01T00:00:00Z', reason: UnknownPackageRevisionHealth}\n"),
          node("apiVersion: pkg.velmora.io/v1\nkind: ConfigurationRevision\nmetadata:\n  name: platform-1a2b\n"
               "  labels: {pkg.velmora.io/package: platform}\n"
               "spec: {image: 'registry.example/org/platform:v1.2.0', desiredState: Active}\n"
               "status:\n  conditions:\n  - {type: Healthy, status: 'True', lastTransitionTime: '2024-01-01T00:00:00Z', reason: HealthyPackageRevision}\n"),
          node("apiVersion: pkg.velmora.io/v1\nkind: Provider\nmetadata: {name: provider-net}\n"
               "spec: {package: 'registry.example/org/provider-net:v0.9.0'}\n" +
                   package_conditions("True", "ActivePackageRevision", "False", "UnhealthyPackageRevision",
                                      "post establish hook: cannot establish control of object: "
                                      "subnets.ec2.example.org is already controlled by another package"),
               {node("apiVersion: pkg.velmora.io/v1\nkind: ProviderRevision\nmetadata: {name: provider-net-77e1}\n"
                     "spec: {image: 'org/provider-net:v0.9.0', desiredState: Active}\n"
                     "status:\n  conditions:\n  - {type: Healthy, status: 'False', lastTransitionTime: '2024-01-01T00:00:00Z', reason: UnhealthyPackageRevision, message: 'pods are crashing'}\n")}),
          node("apiVersion: pkg.velmora.io/v1\nkind: Provider\nmetadata: {name: provider-bare}\n"),
          node("apiVersion: pkg.velmora.io/v1\nkind: Function\nmetadata: {name: function-auto-ready}\n", {},
               not_found("functions", "pkg.velmora.io", "function-auto-ready")),
      });
}

// A tree whose root carries the error: one node with no conditions and a 403, so the table has a
// single row with dashes and the error's text.
Resource api_error() {
  return node("apiVersion: example.org/v1alpha1\nkind: XNetwork\nmetadata: {name: blocked}\n", {},
              kubeclient::status_error(
                  403, R"({"kind":"Status","apiVersion":"v1","metadata":{},"status":"Failure","message":"xnetworks.example.org \"blocked\" is forbidden: User \"someone\" cannot get resource \"xnetworks\" in API group \"example.org\" at the cluster scope","reason":"Forbidden","details":{"name":"blocked","group":"example.org","kind":"xnetworks"},"code":403})"));
}

// Prints one tree by output name and returns the text. EXPECT is used because ASSERT needs a
// function that returns void.
std::string printed(std::string_view output, const Resource& root) {
  auto p = new_printer(output);
  EXPECT_TRUE(p);
  std::string out;
  io::StringWriter w(out);
  auto r = (*p)->print(w, root);
  EXPECT_TRUE(r) << r.error().text();
  return out;
}

// make is a function and not a built tree, so each use gets a fresh tree and no tree is built
// during static initialization.
struct Tree {
  const char* name;
  Resource (*make)();
};
const Tree kTrees[] = {
    {"claim", claim},
    {"composite-legacy", legacy_composite},
    {"composite", composite},
    {"package", package_tree},
    {"api-error", api_error},
};
const char* const kOutputs[] = {"default", "wide", "json", "yaml", "dot"};

TEST(Printers, EveryFormatOfEveryTree) {
  for (const Tree& t : kTrees) {
    for (const char* output : kOutputs) {
      SCOPED_TRACE(std::string(t.name) + " " + output);
      expect_golden(std::string(t.name) + "." + output, printed(output, t.make()));
    }
  }
}

// The YAML output is what Go's JSON-to-YAML conversion makes of the JSON output.
TEST(Printers, YAMLIsTheJSONReadBackAsYAML) {
  const std::string program = VELMORA_GOREF_YAMLREF;
  if (program.empty()) GTEST_SKIP() << "the Go reference program was not built";
  for (const Tree& t : kTrees) {
    SCOPED_TRACE(t.name);
    // The reference program gets the JSON printer's own output, so this test ties the two formats
    // together, while the golden files pin the content.
    auto want = kube::testing::yamlref(program, "json", "yaml", printed("json", t.make()));
    ASSERT_TRUE(want);
    EXPECT_EQ(printed("yaml", t.make()), *want + "\n");
  }
}

// The list starts with an App, so all rows use the resource table. The second root follows the
// first tree's rows without a glyph, and in the DOT graph the two roots are nodes 0 and 1, ahead
// of the first tree's descendants 2, 3 and 4.
TEST(Printers, ListsPrintEveryTreeUnderOneHeader) {
  ResourceList list;
  list.items.push_back(composite());
  list.items.push_back(api_error());
  for (const char* output : kOutputs) {
    SCOPED_TRACE(output);
    auto p = new_printer(output);
    ASSERT_TRUE(p);
    std::string out;
    io::StringWriter w(out);
    ASSERT_TRUE((*p)->print_list(w, list));
    expect_golden(std::string("list.") + output, out);
  }
}

// Tables and the DOT graph refuse an empty list, while JSON and YAML have a form for it and
// succeed. The table error carries the printer's wrapping text, the DOT error does not.
TEST(Printers, EmptyLists) {
  struct Case {
    const char* output;
    std::optional<std::string> want_error;
    std::string want_out;
  } cases[] = {
      {"default", "cannot print resource tree: resource list is empty", ""},
      {"wide", "cannot print resource tree: resource list is empty", ""},
      {"dot", "resource list is empty", ""},
      {"json", std::nullopt, "{\n  \"items\": []\n}\n"},
      {"yaml", std::nullopt, "items: []\n\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    auto p = new_printer(c.output);
    ASSERT_TRUE(p);
    std::string out;
    io::StringWriter w(out);
    auto r = (*p)->print_list(w, ResourceList{});
    EXPECT_EQ(r.has_value(), !c.want_error);
    if (c.want_error) {
      EXPECT_EQ(r.error().text(), *c.want_error);
    }
    // Checked after failures too: a refused list must leave the writer empty.
    EXPECT_EQ(out, c.want_out);
  }
}

// The names include near misses: matching is case-sensitive and does not trim the blank at the end
// of "default ".
TEST(Printers, UnknownOutputName) {
  for (const char* name : {"table", "", "JSON", "default "}) {
    auto p = new_printer(name);
    ASSERT_FALSE(p) << name;
    EXPECT_EQ(p.error().text(), std::string("unknown printer output type: ") + name);
  }
}

// The cells of a table line: the texts between runs of at least 3 blanks.
std::vector<std::string> cells(std::string_view line) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < line.size()) {
    std::size_t gap = line.find("   ", at);
    if (gap == std::string_view::npos) gap = line.size();
    out.emplace_back(line.substr(at, gap - at));
    at = line.find_first_not_of(' ', gap);
    if (at == std::string_view::npos) break;
  }
  return out;
}

// The SYNCED, READY and STATUS cells for single resources.
TEST(DefaultPrinter, StatusCells) {
  // 105 bytes: the last 64 begin inside the first "é".
  const std::string utf8_message = std::string(40, 'x') + "ééééééééééééé" + std::string(39, 'y');
  // The last 64 bytes begin on the first "é": nothing to move.
  const std::string on_a_start = std::string(41, 'x') + "ééééééééééééé" + std::string(38, 'y');
  // 100 bytes whose last 64 begin on the third byte of a four-byte character.
  const std::string emoji = std::string(34, 'x') + "\xF0\x9F\x9A\x80" + std::string(62, 'y');
  // Bytes that are no text: stray continuation bytes, and a three-byte lead
  // whose sequence breaks off just before the cut.
  const std::string stray = std::string(100, '\x80');
  // Byte 36, where the last 64 begin, is a plain "y" here, so the cut does not look back at the
  // broken bytes.
  const std::string broken = std::string(34, 'x') + "\xE2\x82" + std::string(64, 'y');
  // Here the cut at 36 falls on the continuation byte after the lead at 35. The "z" breaks the
  // sequence, so the lead does not decode to more than the one byte stepped back, and the cut
  // stays.
  const std::string broken_across = std::string(35, 'x') + "\xE2\x82" + "z" + std::string(62, 'y');
  using Cells = std::vector<std::string>;
  struct Case {
    const char* name;
    std::string yaml;
    std::optional<Error> error;
    Cells want, want_wide;  // SYNCED, READY, STATUS (absent when empty)
  };
  const std::string base = "apiVersion: ec2.example.org/v1beta1\nkind: VPC\nmetadata: {name: v}\n";
  // Offsets in the wanted texts follow from the lengths: with 100 bytes the tail starts at 36,
  // with 105 at 41. The cut moves to 40 for utf8_message and to 34 for emoji, so 65 and 66 bytes
  // are kept. The error with "E" in front is 101 bytes long, so its tail starts at 37, which is
  // offset 36 in kLongMessage.
  const Case cases[] = {
      {"no conditions", base, std::nullopt, {"-", "-"}, {"-", "-"}},
      {"both true: the ready reason alone, whatever the messages",
       base + conditions("True", "ReconcileSuccess", "True", "Available", "m1", "m2"), std::nullopt,
       {"True", "True", "Available"}, {"True", "True", "Available"}},
      {"synced false: its reason and its message cut to the last 64 bytes",
       base + conditions("False", "ReconcileError", "True", "Available", "", kLongMessage), std::nullopt,
       {"False", "True", "ReconcileError: ..." + kLongMessage.substr(36)},
       {"False", "True", "ReconcileError: " + kLongMessage}},
      {"synced unknown without reason or message: the ready condition",
       base + "status:\n  conditions:\n  - {type: Synced, status: Unknown, reason: ''}\n"
              "  - {type: Ready, status: 'False', reason: Creating, message: waiting}\n",
       std::nullopt, {"Unknown", "False", "Creating: waiting"}, {"Unknown", "False", "Creating: waiting"}},
      {"a cut inside a character keeps the whole character and all 64 bytes",
       base + conditions("False", "Bad", "True", "Available", "", utf8_message), std::nullopt,
       {"False", "True", "Bad: ..." + utf8_message.substr(40)}, {"False", "True", "Bad: " + utf8_message}},
      {"a cut at the start of a character keeps 64 bytes",
       base + conditions("False", "Bad", "True", "Available", "", on_a_start), std::nullopt,
       {"False", "True", "Bad: ..." + on_a_start.substr(41)}, {"False", "True", "Bad: " + on_a_start}},
      {"a cut into a four-byte character goes back two bytes",
       base + conditions("False", "Bad", "True", "Available", "", emoji), std::nullopt,
       {"False", "True", "Bad: ..." + emoji.substr(34)}, {"False", "True", "Bad: " + emoji}},
      // Conditions are read from YAML, which is text: bytes that are not come in
      // errors' texts.
      {"bytes that are no text are cut at 64", base, Error(Code::kUnavailable, stray),
       {"-", "-", "Error: ..." + stray.substr(36)}, {"-", "-", "Error: " + stray}},
      {"a broken sequence before the cut does not move it", base, Error(Code::kUnavailable, broken),
       {"-", "-", "Error: ..." + broken.substr(36)}, {"-", "-", "Error: " + broken}},
      {"a broken sequence across the cut does not move it", base,
       Error(Code::kUnavailable, broken_across), {"-", "-", "Error: ..." + broken_across.substr(36)},
       {"-", "-", "Error: " + broken_across}},
      {"deleting wins over conditions and errors",
       "apiVersion: v1\nkind: X\nmetadata: {name: v, deletionTimestamp: '2024-01-01T00:00:00Z'}\n" +
           conditions("False", "ReconcileError", "False", "Creating"),
       Error(Code::kUnavailable, "down"), {"False", "False", "Deleting"}, {"False", "False", "Deleting"}},
      {"an error's text, cut", base, Error(Code::kUnavailable, "E" + kLongMessage),
       {"-", "-", "Error: ..." + kLongMessage.substr(36)}, {"-", "-", "Error: E" + kLongMessage}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Resource r = node(c.yaml, {}, c.error);
    for (bool wide : {false, true}) {
      const std::string out = printed(wide ? "wide" : "default", r);
      // Drops the header line; the tree is a single node, so what remains is one row.
      const std::string row = out.substr(out.find('\n') + 1);
      ASSERT_TRUE(row.ends_with("\n")) << out;
      Cells got = cells(std::string_view(row).substr(0, row.size() - 1));
      ASSERT_GE(got.size(), 1u) << out;
      got.erase(got.begin());  // NAME; RESOURCE is empty here
      EXPECT_EQ(got, wide ? c.want_wide : c.want) << out;
    }
  }
}

// graphviz reads the graphs back with the nodes, edges and labels we wrote.
TEST(DotPrinter, ParsesWithGraphviz) {
  if (::access("/usr/bin/dot", X_OK) != 0) GTEST_SKIP() << "graphviz is not installed";
  for (const Tree& t : kTrees) {
    SCOPED_TRACE(t.name);
    // Kept in a local because the queue and by_id hold pointers into it.
    Resource root = t.make();
    const std::string text = printed("dot", root);
    auto plain = dot::testing::read_with_dot(text);
    ASSERT_TRUE(plain) << plain.error().text() << "\n" << text;
    // The nodes breadth first, each with its parent's number.
    std::vector<std::pair<std::string, std::string>> want_edges;
    // A walk separate from the printer's gives the expected numbering; -1 stands for the root's
    // missing parent.
    std::deque<std::pair<const Resource*, int>> queue{{&root, -1}};
    int id = 0;
    std::map<std::string, const Resource*> by_id;
    for (; !queue.empty(); ++id) {
      auto [r, parent] = queue.front();
      queue.pop_front();
      by_id[std::to_string(id)] = r;
      if (parent >= 0) want_edges.emplace_back(std::to_string(parent), std::to_string(id));
      for (const auto& c : r->children) queue.emplace_back(&c, id);
    }
    EXPECT_EQ(plain->labels.size(), static_cast<std::size_t>(id));
    // Edges are compared as sorted copies, so the order in which Graphviz lists them does not
    // matter.
    auto sorted = [](auto v) {
      std::sort(v.begin(), v.end());
      return v;
    };
    EXPECT_EQ(sorted(plain->edges), sorted(want_edges));
    // Each label as we wrote it, unescaped, in node order.
    std::vector<std::string> written;
    // Scans the DOT text by hand. The 7 skips the searched text itself, and the inner loop leaves
    // at on the closing quote, from which the next search goes on.
    for (std::size_t at = 0; (at = text.find("label=\"", at)) != std::string::npos;) {
      std::string l;
      for (at += 7; text[at] != '"'; ++at) {
        if (text[at] == '\\') {
          // A backslash makes the next byte literal, except that n stands for a line break.
          ++at;
          l.push_back(text[at] == 'n' ? '\n' : text[at]);
        } else {
          l.push_back(text[at]);
        }
      }
      written.push_back(std::move(l));
    }
    ASSERT_EQ(written.size(), static_cast<std::size_t>(id));
    for (const auto& [name, r] : by_id) {
      const std::string& l = plain->labels[name];
      // by_id is ordered as text, with "10" before "2", so the label is looked up by the node's
      // number and not by the position in this loop.
      EXPECT_EQ(l, written[std::stoul(name)]);
      EXPECT_TRUE(l.starts_with("Name: ")) << l;
      // Both label layouts end the Name line with the resource's name, one of them after the kind
      // and a slash, so this holds for packages and other resources alike.
      EXPECT_NE(l.find(r->unstructured.get_name() + "\n"), std::string::npos) << l;
    }
  }
}

}  // namespace
}  // namespace velmora::internal::trace::printer
