#pragma once

// The release record: one Secret per release version, in the release's
// namespace, in the layout chart tools read and write, so that each sees the
// other's installs. The Secret is named "sh.helm.release.v1.NAME.vVERSION",
// has the type "helm.sh/release.v1", the labels name, owner ("helm"), status
// and version, and one data key "release": the base64 text of the gzipped JSON
// of the release.

#include <chrono>
#include <optional>
#include <string>

#include "internal/project/helm/chart.h"
#include "platform/ctx/ctx.h"
#include "platform/errors/error.h"
#include "platform/json/value.h"
#include "platform/kube/unstructured.h"
#include "platform/kubeclient/client.h"

namespace velmora::project::helm {

struct Release {
  std::string name;
  std::string namespace_;
  int version = 1;
  std::string status;  // "pending-install", "deployed", "failed", ...
  std::string description;
  std::string notes;
  std::string first_deployed, last_deployed;  // RFC 3339 with nanoseconds, as Go writes them
  json::Value chart;   // {"metadata", "templates", "values", "files", ...} as stored
  json::Value config;  // the values given at install
  std::string manifest;

  // The chart's metadata version, or empty when the record has none.
  std::string chart_version() const;
};

// `t` as Go's time.Time JSON text (RFC 3339, fraction of a second without
// trailing zeros), in UTC.
std::string release_time(std::chrono::system_clock::time_point t);

// The release of a chart as stored: metadata, templates and files as base64.
json::Value chart_record(const Chart& chart);

// The Secret that stores `r`.
Result<kube::Unstructured> release_secret(const Release& r);
// The release a Secret stores; kInvalidArgument when it holds none.
Result<Release> decode_release_secret(const kube::Unstructured& secret);

// The release of `name` with the highest version in `ns`, of any status;
// fails with kNotFound "release: not found" when there is none.
Result<Release> last_release(const Ctx& ctx, kubeclient::Client& client, const std::string& ns,
                             const std::string& name);

// Creates the record (fails with kAlreadyExists when that version exists) or,
// with `update`, replaces it.
Result<void> write_release(const Ctx& ctx, kubeclient::Client& client, const Release& r,
                           bool update);

}  // namespace velmora::project::helm
