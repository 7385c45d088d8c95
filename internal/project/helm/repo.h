#pragma once

// Chart repositories: an index (index.yaml at the repository's address) that
// lists each chart's versions and where their archives are, and the download
// of one archive.

#include <string>
#include <string_view>
#include <vector>

#include "platform/ctx/ctx.h"
#include "platform/errors/error.h"
#include "platform/http/http.h"

namespace velmora::project::helm {

struct ChartVersion {
  std::string name, version;
  std::vector<std::string> urls;  // absolute, or relative to the repository
  std::string digest;             // sha256 of the archive in hex, when the index gives it
};

// The entries of `chart` in an index. Fails with kInvalidArgument for an
// index that is not YAML or lists no entries.
Result<std::vector<ChartVersion>> chart_versions(std::string_view index_yaml,
                                                 const std::string& chart);

// The highest version that satisfies `constraint` (a constraint such as
// ">0.0.0-0", which admits pre-releases, or a version written out). Entries
// whose version is not semantic are passed over. Fails with kNotFound when none
// satisfies it, kInvalidArgument for a constraint that does not parse.
Result<ChartVersion> choose_version(const std::vector<ChartVersion>& versions,
                                    const std::string& constraint);

struct PullRequest {
  std::string repo_url;    // "https://charts.example/stable"
  std::string chart;       // the chart's name in the index
  std::string constraint;  // which version
  std::string dest_dir;    // an existing directory
};

// Reads the index, chooses the version, downloads its archive and writes it
// into dest_dir under the last element of its address; returns that path.
// TLS certificates are always verified (the transport's trust). A digest the
// index gives must match the archive. The file is written beside and renamed
// into place, so no partial archive is ever left under its name.
Result<std::string> pull(const Ctx& ctx, http::Transport& transport, const PullRequest& request);

}  // namespace velmora::project::helm
