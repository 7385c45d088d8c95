// `resource validate` end to end: the built binary over manifests in a scratch
// directory, with the core image's schemas already in the cache so that no
// registry is reached.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "test/e2e/binary.h"
#include "test/tempdir/tempdir.h"

namespace velmora::cmd::validate {
namespace {

namespace stdfs = std::filesystem;

// `ofstream` does not create directories, so the parents are made first. A file already at `path`
// is replaced.
void write(const std::string& path, std::string_view text) {
  stdfs::create_directories(stdfs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Plays the part of the core image's package in the cache. `Thing` is defined nowhere else, so a
// `color` error on it shows that the cached schemas were loaded.
constexpr std::string_view kCoreCrds = R"(apiVersion: apiextensions.k8s.io/v1
kind: CustomResourceDefinition
metadata: {name: things.core.velmora.io}
spec:
  group: core.velmora.io
  scope: Cluster
  names: {kind: Thing, plural: things}
  versions:
  - name: v1
    served: true
    storage: true
    schema:
      openAPIV3Schema:
        type: object
        properties:
          spec: {type: object, properties: {color: {type: string}}}
---
)";

// One schema serves two kinds, the composite `XNet` and its claim `Net`. Its fields take the
// search for unknown fields through list items (`subnets`), map values (`tags`), an embedded
// object (`template`) and a part where unknown fields are allowed (`extra`). The default of
// `region` is in its enum, so a resource that omits it passes.
constexpr std::string_view kVrd = R"(apiVersion: apiextensions.velmora.io/v1
kind: CompositeResourceDefinition
metadata: {name: xnets.example.org}
spec:
  group: example.org
  names: {kind: XNet, plural: xnets}
  claimNames: {kind: Net, plural: nets}
  versions:
  - name: v1alpha1
    served: true
    referenceable: true
    schema:
      openAPIV3Schema:
        type: object
        properties:
          spec:
            type: object
            x-kubernetes-validations:
            - rule: self.cidr.startsWith('10.')
              message: cidr must be private
            properties:
              cidr: {type: string}
              region: {type: string, default: eu-west-1, enum: [eu-west-1, us-east-1]}
              subnets:
                type: array
                items:
                  type: object
                  properties:
                    zone: {type: string}
              tags:
                type: object
                additionalProperties: {type: object, properties: {value: {type: string}}}
              extra:
                type: object
                x-kubernetes-preserve-unknown-fields: true
              template:
                type: object
                x-kubernetes-embedded-resource: true
                properties:
                  spec: {type: object, properties: {image: {type: string}}}
            required: [cidr]
)";

// `good` holds the undeclared `anything` under `extra`, where that is allowed. `claim` gathers
// four unknown fields and a `cidr` that breaks the CEL rule. The `Thing` has no name, so its
// result line falls back on the annotation's `thing`. The fourth object fails on its `region`
// alone, and the last has a kind that no extension defines.
constexpr std::string_view kResources = R"(apiVersion: example.org/v1alpha1
kind: XNet
metadata: {name: good}
spec:
  cidr: 10.0.0.0/8
  extra: {anything: [1, 2]}
  template: {apiVersion: v1, kind: Pod, metadata: {name: p}, spec: {image: i}}
---
apiVersion: example.org/v1alpha1
kind: Net
metadata: {name: claim, namespace: default}
spec:
  cidr: 192.168.0.0/16
  subnets: [{zone: a}, {zone: b, typo: 1}]
  tags: {k: {value: v, junk: 2}}
  template: {apiVersion: v1, kind: Pod, spec: {image: i, bad: 1}}
  zzz: 1
---
apiVersion: core.velmora.io/v1
kind: Thing
metadata:
  annotations: {velmora.io/composition-resource-name: thing}
spec: {color: 5}
---
apiVersion: example.org/v1alpha1
kind: XNet
metadata: {name: defaulted-region-only}
spec: {cidr: 10.1.0.0/16, region: mars}
---
apiVersion: example.org/v1
kind: Unknown
metadata: {name: nobody}
)";

// googletest builds a new fixture for each test, so a test may move or add files without affecting
// the others.
class ValidateCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    // No test passes `--velmora-image`, so this path has to match the image that `run` derives
    // from the binary's version, here `v2.3.4`. With another version the entry would not be found
    // and the package would have to be fetched.
    write(dir.path + "/cache/vpkg.velmora.io/velmora/velmora@v2.3.4/package.yaml", kCoreCrds);
    write(dir.path + "/ext/vrd.yaml", kVrd);
    // Lies beside the VRD to show that a directory source takes only `.yml` and `.yaml` files.
    write(dir.path + "/ext/notes.txt", "not a manifest, and not read\n");
    write(dir.path + "/res.yaml", kResources);
  }
  // Puts the subcommand's words ahead of `args` and feeds `input` to standard input. `args` is a
  // copy, so a caller can use its own list again.
  e2e::Outcome validate(std::vector<std::string> args, const std::string& input = "") {
    args.insert(args.begin(), {"resource", "validate"});
    return bin.run(args, input);
  }

  test::TempDir dir{"validate-cmd"};
  e2e::Binary bin;
};

// Compared as a whole, so the order counts: resources as they stand in the input and, within
// `claim`, schema errors before the CEL error. The summary counts resources, not lines: the five
// lines of `claim` are one failure, which with `thing` and `defaulted-region-only` makes 3; `good`
// is the one success and `Unknown` the one missing schema, 5 in total. A value of the wrong type
// is shown by its type, so `color: 5` appears as `integer`.
constexpr std::string_view kLines =
    "[\u2713] example.org/v1alpha1, Kind=XNet, good validated successfully\n"
    "[x] schema validation error example.org/v1alpha1, Kind=Net, claim : spec.subnets[1].typo: "
    "Invalid value: \"typo\": unknown field: \"typo\"\n"
    "[x] schema validation error example.org/v1alpha1, Kind=Net, claim : spec.tags.k.junk: "
    "Invalid value: \"junk\": unknown field: \"junk\"\n"
    "[x] schema validation error example.org/v1alpha1, Kind=Net, claim : spec.template.spec.bad: "
    "Invalid value: \"bad\": unknown field: \"bad\"\n"
    "[x] schema validation error example.org/v1alpha1, Kind=Net, claim : spec.zzz: Invalid "
    "value: \"zzz\": unknown field: \"zzz\"\n"
    "[x] CEL validation error example.org/v1alpha1, Kind=Net, claim : spec: Invalid value: "
    "\"object\": cidr must be private\n"
    "[x] schema validation error core.velmora.io/v1, Kind=Thing, thing : spec.color: Invalid "
    "value: \"integer\": spec.color in body must be of type string: \"integer\"\n"
    "[x] schema validation error example.org/v1alpha1, Kind=XNet, defaulted-region-only : "
    "spec.region: Unsupported value: \"mars\": supported values: \"eu-west-1\", \"us-east-1\"\n"
    "[!] could not find CRD/VRD for: example.org/v1, Kind=Unknown\n"
    "Total 5 resources: 1 missing schemas, 1 success cases, 3 failure cases\n";

// Status 1 comes from the three failing resources; the missing schema would not cause it without
// `--error-on-missing-schemas`.
TEST_F(ValidateCommand, ValidatesVrdsClaimsAndCoreKinds) {
  auto r = validate({dir.path + "/ext", dir.path + "/res.yaml", "--cache-dir", dir.path + "/cache"});
  EXPECT_EQ(r.out, kLines);
  // Reads from the outside in: the program's prefix, the text `run` wraps around the error, then
  // the validation's own message.
  EXPECT_EQ(r.err, "velmora: error: cannot validate resources: could not validate all resources\n");
  EXPECT_EQ(r.status, 1);

  // The same from standard input, with the cache under the home directory.
  stdfs::rename(dir.path + "/cache", bin.home() + "/schemas");
  std::ifstream in(dir.path + "/res.yaml");
  // The extra parentheses around the first argument keep this from being parsed as a function
  // declaration.
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The cache was moved, not copied, so the `Thing` line can only come out the same if `~/schemas`
  // is resolved against the binary's home. The extensions are now a single file instead of a
  // directory, which must make no difference either.
  r = validate({dir.path + "/ext/vrd.yaml", "-", "--cache-dir", "~/schemas"}, text);
  EXPECT_EQ(r.out, kLines);
  EXPECT_EQ(r.status, 1);
}

// A missing schema is reported on standard output but is no error by itself: the same two
// resources end with status 0 first, and with 1 once the flag asks for it.
TEST_F(ValidateCommand, SuccessMissingSchemasAndSkippedLines) {
  write(dir.path + "/ok.yaml",
        "apiVersion: example.org/v1alpha1\nkind: XNet\nmetadata: {name: a}\nspec: {cidr: 10.0.0.0/8}\n"
        "---\napiVersion: example.org/v1\nkind: Unknown\nmetadata: {name: b}\n");
  // Both runs start from these arguments, so what differs between them comes from the two added
  // flags alone.
  const std::vector<std::string> base = {dir.path + "/ext", dir.path + "/ok.yaml", "--cache-dir",
                                         dir.path + "/cache"};
  auto r = validate(base);
  EXPECT_EQ(r.out,
            "[\u2713] example.org/v1alpha1, Kind=XNet, a validated successfully\n"
            "[!] could not find CRD/VRD for: example.org/v1, Kind=Unknown\n"
            "Total 2 resources: 1 missing schemas, 1 success cases, 0 failure cases\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);

  auto args = base;
  args.insert(args.end(), {"--error-on-missing-schemas", "--skip-success-results"});
  r = validate(args);
  // The success line is left out, yet the resource is still counted: the total stays at 2 with 1
  // success.
  EXPECT_EQ(r.out,
            "[!] could not find CRD/VRD for: example.org/v1, Kind=Unknown\n"
            "Total 2 resources: 1 missing schemas, 1 success cases, 0 failure cases\n");
  // The error appears although the summary has 0 failure cases; its ending names the missing
  // schema as the reason.
  EXPECT_EQ(r.err,
            "velmora: error: cannot validate resources: could not validate all resources, "
            "schema(s) missing\n");
  EXPECT_EQ(r.status, 1);
}

// `protocol` is one of the map keys and has a default, so an entry that omits it still has a
// complete key. `since` has both a format and a CEL rule, so one bad text can bring out an error
// of each sort.
constexpr std::string_view kListsCrd = R"(apiVersion: apiextensions.k8s.io/v1
kind: CustomResourceDefinition
metadata: {name: routes.example.org}
spec:
  group: example.org
  scope: Cluster
  names: {kind: Route, plural: routes}
  versions:
  - name: v1
    served: true
    storage: true
    schema:
      openAPIV3Schema:
        type: object
        properties:
          spec:
            type: object
            x-kubernetes-validations:
            - rule: self.since.startsWith('2024')
              message: since must be in 2024
            properties:
              since: {type: string, format: datetime}
              hosts:
                type: array
                x-kubernetes-list-type: set
                items: {type: string}
              ports:
                type: array
                x-kubernetes-list-type: map
                x-kubernetes-list-map-keys: [name, protocol]
                items:
                  type: object
                  required: [name]
                  properties:
                    name: {type: string}
                    protocol: {type: string, default: TCP}
                    port: {type: integer}
)";

// Standard input first, then a directory: the sets and maps of the schema
// refused as the API server refuses them, and a datetime text read as one.
TEST_F(ValidateCommand, StandardInputThenADirectoryAgainstListTypes) {
  write(dir.path + "/lists/crd.yaml", kListsCrd);
  // Valid although both ports have the same name and number: the first entry's key is `http` with
  // the default `TCP`, the second's is `http` with `UDP`, and `port` is not part of the key.
  write(dir.path + "/routes/b.yaml",
        "apiVersion: example.org/v1\nkind: Route\nmetadata: {name: b}\n"
        "spec: {since: '2024-05-01T00:00:00Z', hosts: [a, b],\n"
        "  ports: [{name: http, port: 80}, {name: http, protocol: UDP, port: 80}]}\n");
  // `hosts[2]` repeats the `a` of `hosts[0]`. `ports[1]` spells out `TCP` and so collides with
  // `ports[0]`, which gets it by default; `dns` has a key of its own. `yesterday` is no datetime
  // and does not start with `2024`.
  const std::string from_stdin =
      "apiVersion: example.org/v1\nkind: Route\nmetadata: {name: a}\n"
      "spec: {since: yesterday, hosts: [a, b, a],\n"
      "  ports: [{name: http, port: 80}, {name: http, protocol: TCP, port: 8080}, {name: dns}]}\n";
  // One argument lists two sources, and their order sets the order of the results: `a` from
  // standard input, then `b` from the directory.
  auto r = validate(
      {dir.path + "/lists", "-," + dir.path + "/routes", "--cache-dir", dir.path + "/cache"},
      from_stdin);
  // A duplicate is reported at the later index. The set shows the repeated value, the map list
  // only the key fields, so the port 8080 does not appear. The CEL rule is still evaluated after
  // the schema errors, and the four lines for `a` count as one failure.
  EXPECT_EQ(r.out,
            "[x] schema validation error example.org/v1, Kind=Route, a : spec.since: Invalid "
            "value: \"yesterday\": spec.since in body must be of type datetime: \"yesterday\"\n"
            "[x] schema validation error example.org/v1, Kind=Route, a : spec.hosts[2]: Duplicate "
            "value: \"a\"\n"
            "[x] schema validation error example.org/v1, Kind=Route, a : spec.ports[1]: Duplicate "
            "value: map[string]interface {}{\"name\":\"http\", \"protocol\":\"TCP\"}\n"
            "[x] CEL validation error example.org/v1, Kind=Route, a : spec: Invalid value: "
            "\"object\": since must be in 2024\n"
            "[\u2713] example.org/v1, Kind=Route, b validated successfully\n"
            "Total 2 resources: 0 missing schemas, 1 success cases, 1 failure cases\n");
  EXPECT_EQ(r.err, "velmora: error: cannot validate resources: could not validate all resources\n");
  EXPECT_EQ(r.status, 1);
}

TEST_F(ValidateCommand, BadInputFailsWithTheMessages) {
  // The unclosed bracket makes this invalid YAML, so it can serve as a bad source for either
  // argument.
  write(dir.path + "/bad.yaml", "a: [b\n");
  // Well-formed YAML that loads without trouble, but `spec` has no type, which a structural schema
  // requires. The failure therefore comes only when the validators are built.
  write(dir.path + "/nonstructural/crd.yaml",
        "apiVersion: apiextensions.k8s.io/v1\nkind: CustomResourceDefinition\n"
        "metadata: {name: ws.example.org}\nspec:\n  group: example.org\n  scope: Cluster\n"
        "  names: {kind: W, plural: ws}\n  versions:\n  - name: v1\n    served: true\n"
        "    storage: true\n    schema:\n      openAPIV3Schema:\n        type: object\n"
        "        properties: {spec: {description: untyped}}\n");
  const std::string cache = dir.path + "/cache";
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // The cases follow the steps of `run`: the check on standard input, loading the extensions,
  // loading the resources and, last, the validation. Texts that end in a colon and a space leave
  // the underlying reason open.
  const std::vector<Case> cases = {
      {{"-", "-"}, "velmora: error: cannot use stdin for both extensions and resources\n"},
      {{dir.path + "/bad.yaml", dir.path + "/res.yaml", "--cache-dir", cache},
       "velmora: error: cannot load extensions from \"" + dir.path + "/bad.yaml\": "},
      {{dir.path + "/ext", dir.path + "/bad.yaml", "--cache-dir", cache},
       "velmora: error: cannot load resources from \"" + dir.path + "/bad.yaml\": "},
      {{dir.path + "/ext", dir.path + "/missing.yaml", "--cache-dir", cache},
       "velmora: error: cannot load resources from \"" + dir.path + "/missing.yaml\": "},
      {{dir.path + "/nonstructural", dir.path + "/res.yaml", "--cache-dir", cache},
       "velmora: error: cannot validate resources: cannot create schema validators: "
       "properties[spec].type: Required value: must not be empty for specified object fields\n"},
  };
  for (const Case& c : cases) {
    auto r = validate(c.args);
    EXPECT_EQ(r.status, 1) << c.err;
    // Holds for the last case too, where both inputs load: the validators are created before a
    // result line is written.
    EXPECT_EQ(r.out, "") << c.err;
    // Compares only the expected beginning. `substr` stops at the end of a shorter message, so
    // that case fails the comparison instead of throwing.
    EXPECT_EQ(r.err.substr(0, c.err.size()), c.err);
  }
}

}  // namespace
}  // namespace velmora::cmd::validate
