/*
 * Turns one VRD document into the CRDs derived from it and writes them to a directory, a file or
 * standard output. The parser fills the fields, after_apply sets the file system and adjusts the
 * paths, and run then reads, decodes, checks the kind, converts and writes. Conversion is finished
 * before anything is written, so bad input leaves no output behind. fs is used unchecked in run
 * and therefore depends on after_apply having run first.
 */
#include "cmd/velmora/vrd/convert.h"

#include "internal/convert/convert.h"
#include "internal/filesystem/filesystem.h"
#include "internal/vrdgen/vrd.h"
#include "platform/gofmt/quote.h"
#include "platform/kube/codec.h"
#include "platform/kube/gvk.h"

namespace velmora::cmd::vrd {
namespace {

namespace crd = apis::k8s::apiextensions::v1;

constexpr std::string_view kHelp =
    R"(The `convert` command converts a CompositeResourceDefinition (VRD) into the
CustomResourceDefinitions (CRDs) the system derives from it: to inspect their
shape, to feed tooling that only understands CRDs, or to debug a VRD.

The output depends on the VRD:

- A namespaced or cluster-scoped VRD gives one CRD, for the composite
  resource (VR).
- A legacy VRD without `claimNames` gives one CRD, for the VR.
- A legacy VRD with `claimNames` gives two CRDs: the VR's and the claim's.

## Examples

Print the CRDs of a VRD to standard output:

```shell
velmora vrd convert vrd.yaml
```

Write the CRDs into one file:

```shell
velmora vrd convert vrd.yaml -o crds.yaml
```

Write each CRD into a file of its own, named after the CRD:

```shell
velmora vrd convert vrd.yaml --output-dir crds/
```

Read the VRD from standard input:

```shell
cat vrd.yaml | velmora vrd convert -
```
)";

}  // namespace

void ConvertCmd::describe(cli::Record<ConvertCmd>& r) {
  r.detail(std::string(kHelp));
  // Leaving the argument out gives "-", so the command then reads standard input.
  r.arg("input-file", &ConvertCmd::input_file)
      .optional()
      .default_value("-")
      .predictor("file")
      .help("The VRD YAML file to convert, or '-' for stdin.");
  r.flag("output-file", &ConvertCmd::output_file)
      .short_name('o')
      .placeholder("PATH")
      .predictor("file")
      .xor_group("output")
      .help(
          "The file to write the generated CRD YAML to. Legacy VRDs produce a multi-doc YAML "
          "stream (VR CRD + Claim CRD).");
  r.flag("output-dir", &ConvertCmd::output_dir)
      .placeholder("DIR")
      .predictor("directory")
      .xor_group("output")
      .help(
          "A directory to write the generated CRDs to. Each CRD gets a separate file named after "
          "the CRD.");
  r.after_apply(&ConvertCmd::after_apply);
  r.run(&ConvertCmd::run);
}

// The input and both output settings go through the same path conversion. The output paths are
// touched only when given, because an unset one is how run recognises that the destination was not
// chosen.
Result<void> ConvertCmd::after_apply() {
  fs = fs::new_os_filesystem();
  input_file = internal::convert::input_path(input_file);
  if (output_file) *output_file = internal::convert::input_path(*output_file);
  if (output_dir) *output_dir = internal::convert::input_path(*output_dir);
  return {};
}

Result<void> ConvertCmd::run(cli::Context& ctx) {
  auto data = internal::convert::read_input(*fs, input_file);
  if (!data) return std::unexpected(std::move(data).error());
  auto doc = kube::decode_yaml<internal::vrdgen::LegacyVRD>(*data);
  if (!doc) return wrap(std::move(doc).error(), "cannot unmarshal VRD");

  const kube::GroupVersionKind want{"apiextensions.velmora.io", "v1",
                                    "CompositeResourceDefinition"};
  // The kind is checked after decoding, since it is read from the decoded document. A document of
  // kind Deployment in apps/v1, once decoded, is refused here with both kinds named in the error.
  const auto got = kube::from_api_version_and_kind(doc->type_meta.api_version, doc->type_meta.kind);
  if (got != want) return fail("input is not a " + want.to_string() + "; got " + got.to_string());

  auto crds = internal::vrdgen::to_crds(*doc);
  if (!crds) return std::unexpected(std::move(crds).error());

  // The two output flags share an exclusive group, so testing the directory first does not
  // override a file the user also asked for.
  if (output_dir) {
    // Every document is encoded, and every file name checked, before the first
    // write; a failure part-way leaves the directory as it was found.
    std::vector<fs::FileToWrite> files;
    for (const crd::CustomResourceDefinition& c : *crds) {
      // Each CRD is encoded as a list of one, which gives it a document of its own; the other
      // destinations encode the list as a whole.
      auto one = internal::vrdgen::marshal_crds({c});
      if (!one) return std::unexpected(std::move(one).error());
      auto path = internal::filesystem::object_file_path(*output_dir, c.metadata.name, ".yaml");
      if (!path) return std::unexpected(std::move(path).error());
      files.push_back({.path = std::move(*path), .data = std::move(*one)});
    }
    // This must be found before the directories are made, as afterwards none would be missing. If
    // only "out" exists for "out/a/b", the result is "out/a", and removing that also removes "b".
    const std::string made_dir = fs::first_missing_dir(*fs, *output_dir);
    if (auto r = fs->mkdir_all(*output_dir, 0755); !r) {
      // Creation may have failed after making some of the parents, so they are removed here too.
      // The result of the clean-up is dropped so that the user sees the original error.
      if (!made_dir.empty()) (void)fs->remove_all(made_dir);
      return wrap(std::move(r).error(),
                  "cannot create output directory " + gofmt::quote(*output_dir));
    }
    auto written = fs::write_files_atomic(*fs, files, 0644, [](const std::string& path) {
      return "cannot write output file " + gofmt::quote(path);
    });
    if (!written) {
      // An empty made_dir means that the directory existed before, so it is kept along with
      // whatever else it holds.
      if (!made_dir.empty()) (void)fs->remove_all(made_dir);
      return written;
    }
    return {};
  }
  auto bytes = internal::vrdgen::marshal_crds(*crds);
  if (!bytes) return std::unexpected(std::move(bytes).error());
  if (output_file) {
    if (auto r = fs->write_file_atomic(*output_file, *bytes, 0644); !r) {
      return wrap(std::move(r).error(), "cannot write output file " + gofmt::quote(*output_file));
    }
    return {};
  }
  ctx.out() << *bytes;
  // Output may be buffered, so a full disk or closed pipe may show up only at the flush; the
  // stream is therefore tested after it.
  ctx.out().flush();
  if (!ctx.out()) return fail("cannot write output");
  return {};
}

}  // namespace velmora::cmd::vrd
