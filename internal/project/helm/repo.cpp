/*
 * Finds a chart archive in a repository and stores it on disk. pull drives the rest: it fetches
 * the index, lets chart_versions extract the chart's entries and choose_version pick one, then
 * fetches the archive, compares its digest and writes the file. The archive is held in memory
 * until those checks pass, so a failed download or a digest mismatch leaves dest_dir untouched.
 * Nothing is kept between calls, and the index is fetched again on each pull.
 */
#include "internal/project/helm/repo.h"

#include <openssl/evp.h>

#include <cstdio>

#include "platform/io/io.h"
#include "platform/semver/semver.h"
#include "platform/yaml/reader.h"

namespace velmora::project::helm {
namespace {

// Two lower-case digits per byte give 64 characters. pull compares this as text, so the letter
// case matters.
std::string sha256_hex(std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), out, &n, EVP_sha256(), nullptr);
  std::string hex;
  char buf[3];
  for (unsigned int i = 0; i < n; ++i) {
    std::snprintf(buf, sizeof buf, "%02x", out[i]);
    hex += buf;
  }
  return hex;
}

std::string resolve(const std::string& repo, const std::string& url) {
  if (url.find("://") != std::string::npos) return url;
  std::string base = repo;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/" + url;
}

// The last element of a URL's path.
std::string last_element(std::string url) {
  // The query and fragment go first, since they may contain slashes of their own:
  // ".../web-1.2.0.tgz?from=a/b" must give "web-1.2.0.tgz", not "b".
  url = url.substr(0, url.find_first_of("?#"));
  while (!url.empty() && url.back() == '/') url.pop_back();
  auto at = url.rfind('/');
  return at == std::string::npos ? url : url.substr(at + 1);
}

Result<std::string> fetch(const Ctx& ctx, http::Transport& transport, const std::string& url) {
  auto r = transport.round_trip(ctx, {.method = "GET", .url = url});
  if (!r) return wrap(std::move(r).error(), "fetching " + url);
  // Any status but 200 is a failure, other 2xx codes included. Only 404 maps to kNotFound; a 403
  // or 503 becomes kUnavailable.
  if (r->status != 200) {
    return fail(r->status == 404 ? Code::kNotFound : Code::kUnavailable,
                "fetching " + url + ": " + std::to_string(r->status) + " " +
                    (r->status == 404   ? "Not Found"
                     : r->status == 401 ? "Unauthorized"
                     : r->status == 403 ? "Forbidden"
                                        : "error"));
  }
  return std::move(r->body);
}

}  // namespace

Result<std::vector<ChartVersion>> chart_versions(std::string_view index_yaml,
                                                 const std::string& chart) {
  auto index = yaml::parse(index_yaml);
  if (!index) return wrap(std::move(index).error(), "reading repository index");
  const json::Value* entries = index->is_object() ? index->find("entries") : nullptr;
  if (entries == nullptr || !entries->is_object()) {
    return fail(Code::kInvalidArgument,
                "no API version specified or no entries in the repository index");
  }
  std::vector<ChartVersion> out;
  const json::Value* list = entries->find(chart);
  // An unknown chart is not an error here: the empty list makes choose_version report kNotFound.
  if (list == nullptr || !list->is_array()) return out;
  for (const auto& e : list->as_array()) {
    if (!e.is_object()) continue;
    ChartVersion v;
    // Missing or non-string fields become empty text, and the entry is still kept. An empty
    // version is later passed over by choose_version, and missing urls matter only if pull chooses
    // that entry.
    auto text = [&](std::string_view k) {
      const json::Value* f = e.find(k);
      return f && f->is_string() ? f->as_string() : std::string();
    };
    v.name = text("name");
    v.version = text("version");
    v.digest = text("digest");
    if (const json::Value* urls = e.find("urls"); urls && urls->is_array()) {
      for (const auto& u : urls->as_array()) {
        if (u.is_string()) v.urls.push_back(u.as_string());
      }
    }
    out.push_back(std::move(v));
  }
  return out;
}

Result<ChartVersion> choose_version(const std::vector<ChartVersion>& versions,
                                    const std::string& constraint) {
  auto c = semver::Constraints::parse(constraint.empty() ? "*" : constraint);
  if (!c) return wrap(std::move(c).error(), "version constraint " + constraint);
  const ChartVersion* best = nullptr;
  std::optional<semver::Version> best_v;
  for (const auto& v : versions) {
    auto sv = semver::Version::parse(v.version);
    if (!sv || !c->check(*sv)) continue;
    // Comparison is by semantic version, so 1.10.0 beats 1.9.0 whatever the order in the index. On
    // a tie the earlier entry stays. `best` points into `versions`, which is why the result is
    // returned as a copy.
    if (!best_v || sv->compare(*best_v) > 0) {
      best = &v;
      best_v = std::move(*sv);
    }
  }
  if (best == nullptr) return fail(Code::kNotFound, "no chart version satisfies " + constraint);
  return *best;
}

Result<std::string> pull(const Ctx& ctx, http::Transport& transport, const PullRequest& request) {
  auto index = fetch(ctx, transport, resolve(request.repo_url, "index.yaml"));
  if (!index) return std::unexpected(std::move(index).error());
  auto versions = chart_versions(*index, request.chart);
  if (!versions) return std::unexpected(std::move(versions).error());
  auto chosen = choose_version(*versions, request.constraint);
  if (!chosen) {
    // The cause's code is kept but its text is replaced, so a constraint that does not parse also
    // reads as "not found" and differs only by its code.
    return fail(chosen.error().code(), "chart \"" + request.chart + "\" version \"" +
                                           request.constraint + "\" not found in " +
                                           request.repo_url + " repository");
  }
  if (chosen->urls.empty()) {
    return fail(Code::kInvalidArgument, "chart \"" + request.chart + "\" version " +
                                            chosen->version + " has no download address");
  }
  // Only the first address is tried; the others are not used as fallbacks.
  const std::string url = resolve(request.repo_url, chosen->urls.front());
  auto archive = fetch(ctx, transport, url);
  if (!archive) return std::unexpected(std::move(archive).error());
  // This must come before the file is created, so that mismatching bytes do not reach dest_dir. An
  // index entry without a digest skips the comparison.
  if (!chosen->digest.empty() && sha256_hex(*archive) != chosen->digest) {
    return fail(Code::kDataLoss,
                "chart archive " + url + " does not match the digest of the repository index");
  }
  std::string name = last_element(url);
  // The name has no slash after last_element, but these values would still denote a directory
  // instead of a file in dest_dir.
  if (name.empty() || name == "." || name == "..") {
    return fail(Code::kInvalidArgument, "chart address " + url + " names no file");
  }
  std::string path = request.dest_dir + "/" + name;
  auto out = io::create_output_file(path, 0644);
  if (!out) return wrap(std::move(out).error(), "writing " + path);
  if (auto w = (*out)->write(*archive); !w) return wrap(std::move(w).error(), "writing " + path);
  // Closing can fail too, and the path is returned only after it succeeds.
  if (auto c = (*out)->close(); !c) return wrap(std::move(c).error(), "writing " + path);
  return path;
}

}  // namespace velmora::project::helm
