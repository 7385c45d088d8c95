#pragma once

// Rendering a chart: its templates, executed with the Go template language and
// the chart function library over the release's values, give the manifests to
// install, in the order in which kinds are installed.

#include <functional>
#include <string>
#include <vector>

#include "internal/project/helm/chart.h"
#include "platform/errors/error.h"
#include "platform/json/value.h"

namespace velmora::project::helm {

struct ReleaseInfo {
  std::string name;
  std::string namespace_;
  int revision = 1;
};

// What templates learn of the cluster (.Capabilities).
struct Capabilities {
  std::string kube_version = "v1.34.0";
  std::vector<std::string> api_versions;  // "v1", "apps/v1", "apps/v1/Deployment", ...
};

// The template function lookup: the object of that kind and name (namespace
// empty for cluster-scoped kinds; name empty for the list of all), or an
// empty map when there is none.
using Lookup =
    std::function<Result<json::Value>(const std::string& api_version, const std::string& kind,
                                      const std::string& ns, const std::string& name)>;

struct Manifest {
  std::string source;   // "<chart>/templates/<file>"
  std::string content;  // the document's text, trimmed
  json::Value object;   // the document parsed
  std::string kind;
  std::vector<std::string> hook_events;  // from the hook annotation; empty for a plain resource
};

struct Rendered {
  json::Value values;               // the chart's values with the given ones over them
  std::vector<Manifest> resources;  // in install order
  std::vector<Manifest> hooks;      // in install order
  std::string notes;                // NOTES.txt rendered
  std::string manifest;  // the release's manifest text: "---\n# Source: ...\n<doc>\n" each
};

// The chart's default values with `given` over them: maps merge key by key,
// anything else replaces, and a null given removes the key.
json::Value coalesce_values(json::Value defaults, const json::Value& given);

// Renders every template whose base name does not begin with "_". Fails with
// kInvalidArgument and the template engine's text on a parse or execution
// error, or "YAML parse error on NAME: ..." for a document that is not YAML.
Result<Rendered> render(const Chart& chart, const json::Value& values, const ReleaseInfo& release,
                        const Capabilities& capabilities, const Lookup& lookup = {});

// The data templates execute on: .Values (already coalesced), .Release,
// .Chart, .Capabilities, .Template and .Files.
json::Value template_data(const Chart& chart, const json::Value& values, const ReleaseInfo& release,
                          const Capabilities& capabilities);

// The text each template writes (in name order, partials left out), with
// "<no value>" removed as the renderer removes it; .Template.Name is set for
// each in `data`.
Result<std::vector<File>> execute_templates(const Chart& chart, json::Value& data,
                                            const Lookup& lookup = {});

// Sorts stably by the install order of kinds (namespaces first, then
// policies, accounts, secrets, config maps, storage, CRDs, RBAC, services,
// workloads, ...); kinds not in the order go last, by name.
void sort_for_install(std::vector<Manifest>& manifests);

}  // namespace velmora::project::helm
