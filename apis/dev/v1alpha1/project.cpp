/*
 * Fills in a project's defaults and checks its contents, and instantiates the record tables its
 * header declares extern. Validation does not stop at the first problem: each validate() gathers
 * messages in a local Problems, and the joined error goes up from source to dependency to spec to
 * project, gaining prefixes such as "dependency 0: vpkg: " on the way. Defaults and validation do
 * not call each other, so their order matters to the caller: set_defaults() first replaces an
 * empty architectures list that validate() would refuse.
 */
#include "apis/dev/v1alpha1/project.h"

#include <vector>

#include "platform/fs/filesystem.h"
#include "platform/kube/codec.h"

namespace velmora::apis::dev::v1alpha1 {
namespace {

// Collects problems in order; the result is null or their join.
class Problems {
 public:
  void add(std::string message) {
    errors_.emplace_back(Code::kInvalidArgument, std::move(message));
  }
  // The problems of a part, under its name ("dependency 0: ...").
  void add(const Result<void>& r, std::string_view context) {
    // A successful result adds nothing, so callers can pass in the outcome of a validate() call
    // without testing it.
    if (!r) errors_.push_back(Error::wrap(r.error(), std::string(context)));
  }
  void add(Error e) { errors_.push_back(std::move(e)); }
  // Callable only on an rvalue because it moves the errors out; the collector is spent afterwards.
  Result<void> result() && {
    if (errors_.empty()) return {};
    return std::unexpected(Error::join(std::move(errors_)));
  }

 private:
  std::vector<Error> errors_;
};

// Absolute by the rules of the system the tool runs on.
bool is_absolute(std::string_view path) { return !path.empty() && path[0] == '/'; }

// Whether the relative `path` names the project root or one of its parents:
// cleaned, it is "." or nothing but ".." steps.
bool holds_the_root(std::string_view path) {
  const std::string cleaned = fs::clean(path);
  if (cleaned == ".") return true;
  // Each pass covers one "../" of three characters, the last one possibly without its slash.
  // "../.." matches at 0 and 3 and holds the root; "../shared" fails at 3, and "..a" fails because
  // a name goes on after the dots.
  for (std::size_t i = 0; i < cleaned.size(); i += 3) {
    if (cleaned.compare(i, 2, "..") != 0 || (i + 2 < cleaned.size() && cleaned[i + 2] != '/')) {
      return false;
    }
  }
  return true;
}

}  // namespace

void ProjectPaths::set_defaults() {
  // The pairs hold pointers to the members, so the loop's copies still write into this object.
  const std::pair<std::string*, std::string_view> defaults[] = {
      {&apis, "apis"},   {&functions, "functions"},   {&examples, "examples"},
      {&tests, "tests"}, {&operations, "operations"}, {&schemas, "schemas"}};
  for (auto [path, fallback] : defaults) {
    if (path->empty()) *path = fallback;
  }
}

void Project::set_defaults() {
  // Emplacing only when absent matters: emplace() on present paths would discard the directories
  // already set.
  if (!spec.paths) spec.paths.emplace();
  spec.paths->set_defaults();
  if (spec.architectures.empty_or_absent()) spec.architectures = {"amd64", "arm64"};
}

Result<void> VpkgDependency::validate() const {
  Problems p;
  if (api_version.empty()) p.add("apiVersion must not be empty");
  if (kind.empty()) p.add("kind must not be empty");
  if (package.empty()) p.add("package must not be empty");
  if (version.empty()) p.add("version must not be empty");
  return std::move(p).result();
}

Result<void> GitDependency::validate() const {
  Problems p;
  if (repository.empty()) p.add("repository must not be empty");
  return std::move(p).result();
}

Result<void> HTTPDependency::validate() const {
  Problems p;
  if (url.empty()) p.add("url must not be empty");
  return std::move(p).result();
}

Result<void> K8sDependency::validate() const {
  Problems p;
  if (version.empty()) p.add("version must not be empty");
  return std::move(p).result();
}

Result<void> Dependency::validate() const {
  Problems p;
  if (type.empty()) p.add("type must not be empty");
  int sources = 0;
  // The comma keeps the count and the check in one statement under the `if`. An incomplete source
  // still counts as a source.
  if (vpkg) ++sources, p.add(vpkg->validate(), "vpkg");
  if (git) ++sources, p.add(git->validate(), "git");
  if (http) ++sources, p.add(http->validate(), "http");
  if (k8s) ++sources, p.add(k8s->validate(), "k8s");
  if (sources != 1) p.add("exactly one source (vpkg, git, http, or k8s) must be specified");
  return std::move(p).result();
}

Result<void> ProjectSpec::validate() const {
  Problems p;
  if (repository.empty()) p.add("repository must not be empty");
  if (paths) {
    const std::pair<const std::string*, std::string_view> named[] = {
        {&paths->apis, "apis"},   {&paths->functions, "functions"},
        {&paths->examples, "examples"}, {&paths->tests, "tests"},
        {&paths->operations, "operations"}, {&paths->schemas, "schemas"}};
    for (auto [path, name] : named) {
      // An empty path is not absolute and passes here; set_defaults() gives it a value.
      if (is_absolute(*path)) p.add(std::string(name) + " path must be relative");
    }
    // The schemas directory is removed and rewritten whole, so it may not be
    // the project itself or a directory that holds it.
    if (!paths->schemas.empty() && !is_absolute(paths->schemas) &&
        holds_the_root(paths->schemas)) {
      // Reached only for a non-empty relative path, since an absolute one was already reported by
      // the loop above.
      p.add("schemas path must not be or contain the project root");
    }
  }
  if (architectures.has_value() && architectures.size() == 0) {
    p.add("architectures must not be empty");
  }
  for (std::size_t i = 0; i < dependencies.size(); ++i) {
    p.add(dependencies[i].validate(), "dependency " + std::to_string(i));
  }
  return std::move(p).result();
}

Result<void> Project::validate() const {
  Problems p;
  if (metadata.name.empty()) p.add("name must not be empty");
  // Added without a context, so spec messages carry no "spec: " prefix.
  if (auto r = spec.validate(); !r) p.add(std::move(r).error());
  return std::move(p).result();
}

}  // namespace velmora::apis::dev::v1alpha1

VELMORA_KUBE_RECORD_INSTANCE(velmora::apis::dev::v1alpha1::ProjectPackageMetadata);
VELMORA_KUBE_RECORD_INSTANCE(velmora::apis::dev::v1alpha1::ProjectPaths);
VELMORA_KUBE_RECORD_INSTANCE(velmora::apis::dev::v1alpha1::VpkgDependency);
VELMORA_KUBE_RECORD_INSTANCE(velmora::apis::dev::v1alpha1::GitDependency);
VELMORA_KUBE_RECORD_INSTANCE(velmora::apis::dev::v1alpha1::HTTPDependency);
VELMORA_KUBE_RECORD_INSTANCE(velmora::apis::dev::v1alpha1::K8sDependency);
VELMORA_KUBE_RECORD_INSTANCE(velmora::apis::dev::v1alpha1::Dependency);
VELMORA_KUBE_RECORD_INSTANCE(velmora::apis::dev::v1alpha1::ProjectSpec);
VELMORA_KUBE_RECORD_INSTANCE(velmora::apis::dev::v1alpha1::Project);
