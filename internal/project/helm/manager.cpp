/*
 * Installs a chart from a repository into a cluster as a first release and tells which version is
 * installed. An install first looks for a recorded release and stops if it finds one or cannot
 * tell; it then takes the archive from the cache or the repository, renders it, records the
 * release as pending, applies the objects and finally records the outcome. That record is what the
 * next version check reads, so it is written before the first object and updated after success and
 * failure alike. A manager comes from create(), which sets up the clients and the cache directory
 * the other methods rely on.
 */
#include "internal/project/helm/manager.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <system_error>

#include "internal/project/helm/apply.h"
#include "internal/project/helm/engine.h"
#include "internal/project/helm/release.h"
#include "internal/project/helm/repo.h"
#include "platform/fs/filesystem.h"
#include "platform/fs/scratch.h"
#include "platform/json/parse.h"
#include "platform/kubeclient/connect.h"
#include "platform/kubeclient/status.h"

namespace velmora::project::helm {
namespace {

using namespace std::chrono_literals;
namespace stdfs = std::filesystem;

// Bounds rendering, applying and waiting together. The pull before them and the final update of
// the record are outside it, and a shorter deadline of the caller ends the install sooner.
constexpr auto kInstallTimeout = 10min;

// The name of an archive in the cache: "velmora" and "1.0.0" give velmora-1.0.0.tgz. A pinned
// version is looked up by this name, so it has to agree with the name under which pull() stores
// the file.
std::string archive_name(const std::string& chart, const std::string& version) {
  return chart + "-" + version + ".tgz";
}

Result<Chart> load_path(const std::string& path) {
  auto os = fs::new_os_filesystem();
  auto bytes = os->read_file(path);
  if (!bytes) return std::unexpected(std::move(bytes).error());
  return load_archive(*bytes);
}

bool release_not_found(const Error& e) {
  // The error arrives wrapped by get_current_version(), so its causes are searched too. Code and
  // message must both fit, because a release without a chart version is reported with kNotFound as
  // well.
  if (errors::find(e, [](const Error& x) {
        return x.code() == Code::kNotFound && x.message() == "release: not found";
      })) {
    return true;
  }
  return e.text().find("not found") != std::string::npos;
}

// What templates may ask of the cluster: its version and served API versions.
Capabilities cluster_capabilities(const Ctx& ctx, kubeclient::Client& client,
                                  http::Transport& transport, const kubeclient::RestConfig& rest) {
  // Gathered as far as the cluster answers: when a request fails, the default version or an empty
  // list stays in place and rendering goes on with it.
  Capabilities caps;
  if (auto r = transport.round_trip(ctx, {.method = "GET", .url = rest.host + "/version"});
      r && r->status == 200) {
    if (auto v = json::parse(r->body); v && v->is_object()) {
      if (const json::Value* g = v->find("gitVersion"); g && g->is_string())
        caps.kube_version = g->as_string();
    }
  }
  if (auto groups = client.discovery().groups(ctx); groups) {
    for (const auto& g : *groups) {
      for (const auto& v : g.versions) {
        // The core group has an empty name and is written as the version alone. Thus "v1" stands
        // beside "apps/v1", and each kind follows as in "apps/v1/Deployment".
        std::string gv = g.name.empty() ? v.version : g.name + "/" + v.version;
        caps.api_versions.push_back(gv);
        for (const auto& r : v.resources) caps.api_versions.push_back(gv + "/" + r.kind);
      }
    }
  }
  return caps;
}

}  // namespace

// Checks the options before a maker is called or the disk is touched, so a refusal leaves nothing
// behind. The chart transport is kept as a plain pointer and must outlive the manager; the cluster
// client and transport are owned by it.
Result<std::unique_ptr<Manager>> Manager::create(const kubeclient::RestConfig& rest,
                                                 const std::string& chart_name,
                                                 const std::string& repo_url, const std::string& ns,
                                                 ManagerOptions options) {
  std::unique_ptr<Manager> m(new Manager());
  m->repo_url_ = repo_url;
  // The release bears the chart's name, so there is one release per chart and namespace for the
  // manager to find.
  m->chart_name_ = m->release_name_ = chart_name;
  m->namespace_ = ns;
  m->wait_ = options.wait;
  m->log_ = options.logger ? options.logger : log::new_nop_logger();
  if (!options.chart_transport)
    return fail(Code::kInvalidArgument,
                "no chart repository transport given for the chart manager");
  if (!options.kube)
    return fail(Code::kInvalidArgument, "no cluster client maker given for the chart manager");
  if (!options.kube_transport)
    return fail(Code::kInvalidArgument, "no cluster transport maker given for the chart manager");
  m->chart_transport_ = options.chart_transport;

  std::string home = options.home;
  if (home.empty()) {
    const char* h = ::getenv("HOME");
    if (h == nullptr || *h == '\0') return fail(Code::kNotFound, "$HOME is not defined");
    home = h;
  }
  m->cache_dir_ = home + "/.cache/velmora/charts";

  // The cluster client asks in bursts while it discovers and applies.
  m->rest_ = rest;
  m->rest_.qps = 50;
  m->rest_.burst = 300;
  // Both makers receive m->rest_, not `rest`, so the limits above have to be set before this
  // point.
  auto client = options.kube(m->rest_);
  if (!client) return std::unexpected(std::move(client).error());
  m->client_ = std::move(*client);
  auto transport = options.kube_transport(m->rest_);
  if (!transport) return std::unexpected(std::move(transport).error());
  m->kube_transport_ = std::move(*transport);

  std::error_code ec;
  auto status = stdfs::status(m->cache_dir_, ec);
  // A missing directory is the normal first run and is created below. Other errors, such as a
  // denied permission, are reported here.
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return std::unexpected(fs::os_error("stat", m->cache_dir_, ec.value()));
  }
  if (!stdfs::exists(status)) {
    auto os = fs::new_os_filesystem();
    if (auto r = os->mkdir_all(m->cache_dir_, 0755); !r)
      return std::unexpected(std::move(r).error());
  }
  return m;
}

// Reads the version from the newest release record whatever its status, so a failed or pending
// install counts as installed too.
Result<std::string> Manager::get_current_version(const Ctx& ctx) {
  auto r = last_release(ctx, *client_, namespace_, release_name_);
  if (!r) {
    return wrap(std::move(r).error(), "could not identify installed release for " + release_name_ +
                                          " in namespace " + namespace_);
  }
  std::string v = r->chart_version();
  if (v.empty()) return fail(Code::kNotFound, "could not identify current version");
  return v;
}

// The release check comes first, so a refusal costs no request to the repository. An error that
// does not mean "no release" stops the install as well, since going on could overwrite a release
// that is there.
Result<void> Manager::install(const Ctx& ctx, const std::string& version,
                              const json::Value& values) {
  auto current = get_current_version(ctx);
  if (current)
    return fail(Code::kAlreadyExists, "chart already installed with version " + *current);
  if (!release_not_found(current.error())) {
    return wrap(std::move(current).error(), "could not verify that chart is not already installed");
  }
  auto chart = pull_and_load(ctx, version);
  if (!chart) return std::unexpected(std::move(chart).error());
  return install_chart(ctx, *chart, values);
}

// Returns the chart of a pinned version from the cache, pulling it when it is absent. For an empty
// version it always asks the repository, since the cache cannot tell what is newest, and caches
// the result under the version found in the chart.
Result<Chart> Manager::pull_and_load(const Ctx& ctx, const std::string& version) {
  http::Transport& transport = *chart_transport_;
  if (!version.empty()) {
    const std::string path = cache_dir_ + "/" + archive_name(chart_name_, version);
    struct stat st;
    // Whatever exists under that name is used without asking the repository again.
    if (::lstat(path.c_str(), &st) != 0) {
      auto pulled = pull(ctx, transport,
                         {.repo_url = repo_url_,
                          .chart = chart_name_,
                          .constraint = version,
                          .dest_dir = cache_dir_});
      if (!pulled) return wrap(std::move(pulled).error(), "could not pull chart");
    }
    return load_path(path);
  }

  // Removed on every way out, an interrupt's included.
  auto scratch = fs::make_scratch_dir("velmora-chart-", cache_dir_);
  if (!scratch) return std::unexpected(std::move(scratch).error());
  const std::string& tmp = scratch->path();
  // Declared after `scratch` and therefore destroyed before it, while the path it refers to is
  // still valid. A failure to remove is just logged, as it does not affect the chart already
  // loaded.
  struct Cleanup {
    const std::string& dir;
    log::Logger& log;
    ~Cleanup() {
      std::error_code ec;
      stdfs::remove_all(dir, ec);
      if (ec) log.debug("failed to clean up temporary directory", {{"error", ec.message()}});
    }
  } cleanup{tmp, *log_};

  // The "-0" in the constraint admits pre-releases, which a semver range otherwise leaves out: of
  // 1.0.0 and 1.1.0-rc.1 the latter is chosen.
  auto pulled = pull(
      ctx, transport,
      {.repo_url = repo_url_, .chart = chart_name_, .constraint = ">0.0.0-0", .dest_dir = tmp});
  if (!pulled) return wrap(std::move(pulled).error(), "could not pull chart");
  std::error_code ec;
  std::vector<std::string> entries;
  for (stdfs::directory_iterator it(tmp, ec), end; !ec && it != end; it.increment(ec)) {
    entries.push_back(it->path().string());
  }
  if (ec)
    return wrap(fs::os_error("readdir", tmp, ec.value()),
                "could not identify chart pulled as latest");
  // The file's name depends on the version, which is not known yet. The archive is therefore
  // identified by being the sole entry of its directory.
  if (entries.size() != 1) {
    return fail(Code::kDataLoss,
                "corrupt chart tmp directory, consider removing cache (" + cache_dir_ + ")");
  }
  // Loaded before it is moved, because the version for its final name comes from the chart itself,
  // and so that an archive that does not load stays out of the cache.
  auto chart = load_path(entries[0]);
  if (!chart) return std::unexpected(std::move(chart).error());
  const std::string dest = cache_dir_ + "/" + archive_name(chart_name_, chart->version());
  // Replaces an archive of the same version, so repeated installs of the newest leave one file.
  stdfs::rename(entries[0], dest, ec);
  if (ec)
    return wrap(fs::os_error("rename", entries[0], ec.value()),
                "could not move latest pulled chart to cache");
  return chart;
}

// Renders the chart, records the release as pending, applies everything and updates the record
// with the outcome. Errors up to and including the first record return at once, with nothing
// applied; later ones pass through `done`, so that the record is updated first.
Result<void> Manager::install_chart(const Ctx& outer, const Chart& chart,
                                    const json::Value& values) {
  const Ctx ctx = outer.with_timeout(kInstallTimeout);
  kubeclient::Client& client = *client_;
  // Captures the context and client by reference, so it must not be used after this method
  // returns. An object that is not found becomes an empty map, which a template can test for;
  // other errors are passed on and fail the rendering.
  Lookup lookup = [&](const std::string& api_version, const std::string& kind,
                      const std::string& ns, const std::string& name) -> Result<json::Value> {
    auto gvk = kube::from_api_version_and_kind(api_version, kind);
    if (name.empty()) {
      auto list = client.list(ctx, gvk, {.namespace_ = ns});
      if (!list)
        return kubeclient::is_not_found(list.error()) ? Result<json::Value>(json::Object{})
                                                      : std::unexpected(std::move(list).error());
      json::Array items;
      for (auto& i : list->items) items.push_back(std::move(i.value()));
      return json::Value(json::Object{
          {"apiVersion", list->api_version}, {"kind", list->kind}, {"items", std::move(items)}});
    }
    auto got = client.get(ctx, gvk, {ns, name});
    if (!got)
      return kubeclient::is_not_found(got.error()) ? Result<json::Value>(json::Object{})
                                                   : std::unexpected(std::move(got).error());
    return std::move(got->value());
  };
  // The revision is left at its default of 1, the same number the record gets below.
  auto rendered = render(chart, values, {.name = release_name_, .namespace_ = namespace_},
                         cluster_capabilities(ctx, client, *kube_transport_, rest_), lookup);
  if (!rendered) return std::unexpected(std::move(rendered).error());

  Release rel;
  rel.name = release_name_;
  rel.namespace_ = namespace_;
  rel.version = 1;
  rel.status = "pending-install";
  rel.description = "Initial install underway";
  rel.first_deployed = rel.last_deployed = release_time(std::chrono::system_clock::now());
  rel.chart = chart_record(chart);
  // Holds the values given for this install, without the chart's defaults; values that are not a
  // map, such as null, are recorded as an empty one.
  rel.config = values.is_object() ? values : json::Value(json::Object{});
  rel.manifest = rendered->manifest;
  rel.notes = rendered->notes;
  // Written ahead of the first object, so that an install cut off midway leaves a record that the
  // next install finds.
  if (auto w = write_release(ctx, client, rel, false); !w)
    return std::unexpected(std::move(w).error());

  auto run = [&]() -> Result<void> {
    // Definitions go first, because objects of their kinds, such as the Gadget of the test chart,
    // are unknown to the API server until then.
    if (auto r = install_crds(ctx, client, chart); !r) return r;
    auto pre = std::vector<Manifest>{};
    auto post = std::vector<Manifest>{};
    for (const auto& h : rendered->hooks) {
      // A hook that names both events goes into both lists and is applied twice, while one for
      // other events is in neither. Copying in sequence keeps the install order within each list.
      for (const auto& e : h.hook_events) {
        if (e == "pre-install") pre.push_back(h);
        if (e == "post-install") post.push_back(h);
      }
    }
    if (auto r = apply_manifests(ctx, client, pre, release_name_, namespace_); !r)
      return std::unexpected(std::move(r).error());
    auto applied = apply_manifests(ctx, client, rendered->resources, release_name_, namespace_);
    if (!applied) return std::unexpected(std::move(applied).error());
    // Without waiting, the post-install hooks follow as soon as the resources are applied, whether
    // or not these are ready.
    if (wait_) {
      log_->debug("waiting for resources to be ready",
                  {{"count", static_cast<std::int64_t>(applied->size())}});
      if (auto r = wait_ready(ctx, client, *applied); !r) return r;
    }
    if (auto r = apply_manifests(ctx, client, post, release_name_, namespace_); !r)
      return std::unexpected(std::move(r).error());
    return {};
  };
  auto done = run();
  // Moves on to the time of the outcome, while first_deployed keeps the time of the start.
  rel.last_deployed = release_time(std::chrono::system_clock::now());
  if (done) {
    rel.status = "deployed";
    rel.description = "Install complete";
  } else {
    rel.status = "failed";
    rel.description = "Release \"" + release_name_ + "\" failed: " + done.error().text();
  }
  // The record is brought up to date even when the install failed, under a
  // context of its own so that a deadline that ended the install does not
  // also leave the record pending.
  auto recorded = write_release(Ctx{.stop = outer.stop}.with_timeout(30s), client, rel, true);
  // The install's own error takes precedence over one from updating the record. After a successful
  // install, a failed update is still returned, as the record then does not say "deployed".
  if (!done) return done;
  return recorded;
}

}  // namespace velmora::project::helm
