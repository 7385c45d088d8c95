/*
 * Turns a VRD file into a one-step pipeline Composition and writes it below the project's APIs
 * directory. generate_composition drives the rest: new_composition reads the VRD through
 * process_vrd and builds the object, and composition_output_path derives the file from the plural
 * that comes back with it. The output is tested for conflicts before the dependency step, which
 * may change the project, and the write comes last. Errors travel up as results, mostly wrapped
 * with the step that failed.
 */
#include "internal/generate/composition.h"

#include <algorithm>
#include <cctype>

#include "apis/apiextensions/v2/composite_resource_definition.h"
#include "internal/filesystem/filesystem.h"
#include "internal/generate/composition_yaml.h"
#include "pkg/vpkg/names.h"
#include "platform/fs/base_path.h"
#include "platform/kube/codec.h"
#include "platform/text/text.h"

namespace velmora::internal::generate {
namespace {

namespace v1 = apis::apiextensions::v1;
namespace v2 = apis::apiextensions::v2;
namespace dev = apis::dev::v1alpha1;

// The values keep the case they have in the VRD or the request; lowering is left to the code that
// builds names and paths.
struct VrdFacts {
  std::string group, version, kind, plural;
};

// The checks run in a fixed order, so a VRD with several gaps reports the first: group, then kind,
// then version. The plural is not checked here; composition_output_path checks it when it derives
// a path from it.
Result<VrdFacts> process_vrd(const fs::FileSystem& project_fs, const CompositionRequest& request) {
  auto bytes = project_fs.read_file(request.vrd);
  if (!bytes) return wrap(std::move(bytes).error(), "failed to read VRD file " + request.vrd);
  auto vrd = kube::decode_yaml<v2::CompositeResourceDefinition>(*bytes);
  if (!vrd) return wrap(std::move(vrd).error(), "failed to unmarshal VRD");
  if (vrd->spec.group.empty()) return fail(Code::kInvalidArgument, "VRD spec.group is required");
  if (vrd->spec.names.kind.empty()) {
    return fail(Code::kInvalidArgument, "VRD spec.names.kind is required");
  }
  const auto& versions = vrd->spec.versions;
  // List order decides, not the version number. If v1 is not referenceable, v2 is not served, and
  // v3 and v4 are both, the result is v3. A version without a name is skipped because the type
  // reference is built from the name.
  const auto* version = std::find_if(versions.begin(), versions.end(), [](const auto& v) {
    return v.served && v.referenceable && !v.name.empty();
  });
  if (version == versions.end()) {
    return fail(Code::kInvalidArgument, "no served and referenceable version found in VRD");
  }
  return VrdFacts{.group = vrd->spec.group,
                  .version = version->name,
                  .kind = vrd->spec.names.kind,
                  .plural = request.plural.empty() ? vrd->spec.names.plural : request.plural};
}

// An entry pinned to another version still counts, so a version chosen in the project stays as it
// is.
bool has_greenlight(const dev::Project& project) {
  const auto& deps = project.spec.dependencies;
  return std::any_of(deps.begin(), deps.end(), [](const dev::Dependency& d) {
    return d.type == dev::kDependencyTypeVpkg && d.vpkg && d.vpkg->package == kGreenlightPackage;
  });
}

// The constraint admits any release from v0.0.0 on, leaving the choice of a version to dependency
// resolution.
dev::Dependency greenlight_dependency() {
  dev::Dependency dep;
  dep.type = dev::kDependencyTypeVpkg;
  dep.vpkg = dev::VpkgDependency{.api_version = "pkg.velmora.io/v1",
                                 .kind = "Function",
                                 .package = kGreenlightPackage,
                                 .version = ">=v0.0.0"};
  return dep;
}

}  // namespace

Result<NewComposition> new_composition(const fs::FileSystem& project_fs,
                                       const CompositionRequest& request) {
  auto facts = process_vrd(project_fs, request);
  if (!facts) return wrap(std::move(facts).error(), "failed to load VRD");
  NewComposition out;
  out.plural = facts->plural;
  v1::Composition& c = out.composition;
  c.type_meta.api_version = "apiextensions.velmora.io/v1";
  c.type_meta.kind = "Composition";
  // Kubernetes object names must be lower case, so the whole name is lowered: name "AWS", plural
  // "Networks" and group "Net.Demo" give "aws.networks.net.demo". The type reference below keeps
  // the group as written, "Net.Demo/v1alpha1".
  c.metadata.name = text::ascii_lower((request.name.empty() ? "" : request.name + ".") +
                                      facts->plural + "." + facts->group);
  c.spec.composite_type_ref = {.api_version = facts->group + "/" + facts->version,
                               .kind = facts->kind};
  c.spec.mode = std::string(v1::kCompositionModePipeline);
  c.spec.pipeline.push_back(
      v1::PipelineStep{.step = std::string(kGreenlightStep),
                       .function_ref = {::velmora::vpkg::to_dns_label(kGreenlightStep)}});
  return out;
}

Result<std::string> composition_output_path(const CompositionRequest& request,
                                            const std::string& plural) {
  // A given path wins before the name or plural is looked at, so neither can make it fail.
  // generate_composition still passes it to check_new_output.
  if (!request.path.empty()) return request.path;
  if (request.name.empty()) {
    return filesystem::object_file_path("", text::ascii_lower(plural), "/composition.yaml");
  }
  // With an empty suffix the call both checks the plural and yields the bare directory.
  auto dir = filesystem::object_file_path("", text::ascii_lower(plural), "");
  if (!dir) return dir;
  // The file keeps the name as given; the Composition is named in lower case.
  const std::string file = "composition-" + request.name;
  // Only the check uses the lowered form, since a DNS subdomain has no capitals. Name "AWS" is
  // checked as "composition-aws" and written as "networks/composition-AWS.yaml".
  if (auto checked = filesystem::object_file_path(*dir, text::ascii_lower(file), ".yaml");
      !checked) {
    return checked;
  }
  return fs::join(*dir, file + ".yaml");
}

Result<void> generate_composition(project::session::Session& session,
                                  const CompositionRequest& request,
                                  terminal::SpinnerPrinter& printer) {
  // This is a copy, so filling in the defaults does not alter the session's project.
  dev::ProjectPaths paths = session.project().spec.paths.value_or(dev::ProjectPaths{});
  paths.set_defaults();
  // A view of the project's: the output stays inside the APIs directory and the project.
  fs::BasePathFileSystem apis(session.project_fs(), paths.apis);

  const bool needs_greenlight = !has_greenlight(session.project());
  auto manager = session.dependencies();
  if (!manager) return std::unexpected(std::move(manager).error());

  // Everything that can refuse the request is settled before the first write.
  auto made = new_composition(session.project_fs(), request);
  if (!made) return wrap(std::move(made).error(), "failed to create Composition");
  auto yaml = marshal_composition(made->composition);
  if (!yaml) {
    return wrap(wrap(std::move(yaml).error(), "cannot marshal composition to YAML").error(),
                "failed to marshal Composition to YAML");
  }
  auto named = composition_output_path(request, made->plural);
  if (!named) return wrap(std::move(named).error(), "failed to create Composition");
  const std::string path = std::move(*named);
  // Checking here keeps a refused run from adding the dependency first. It does not replace the
  // check in write_new_output, because a file can appear while the dependency step runs.
  if (auto ok = filesystem::check_new_output(apis, path); !ok) return ok;

  if (auto r = printer.wrap_with_success_spinner("Ensuring function-greenlight dependency",
                                                 [&]() -> Result<void> {
                                                   // The step runs and reports success even when the
                                                   // dependency is already there, so the user sees the
                                                   // same two steps each time.
                                                   if (!needs_greenlight) return {};
                                                   return (*manager)->add_dependency(
                                                       session.environment().ctx(),
                                                       greenlight_dependency());
                                                 });
      !r) {
    return wrap(std::move(r).error(), "failed to ensure function-greenlight dependency");
  }

  return printer.wrap_with_success_spinner("Writing Composition", [&]() -> Result<void> {
    return filesystem::write_new_output(apis, path, *yaml);
  });
}

}  // namespace velmora::internal::generate
