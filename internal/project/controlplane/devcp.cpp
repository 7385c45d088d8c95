/*
 * Brings up a local development control plane, reusing what an earlier run left, and takes it down
 * again. The set-up makes or finds the cluster, obtains a kubeconfig and client, creates the
 * namespace, issues the registry certificate, starts a registry container on the cluster's network
 * and installs the Helm chart, in that order, because later steps use objects made by earlier
 * ones. The resulting object puts images into the registry by writing OCI layouts straight into
 * the directory the container mounts. The cluster name ties the parts together: it gives the
 * registry's container name, its host name and its data directory. Teardown works through the
 * object or by name alone, removing cluster, registry container and data in turn.
 */
#include "internal/project/controlplane/devcp.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "internal/containers/docker.h"
#include "internal/project/certs/certs.h"
#include "internal/project/helm/manager.h"
#include "platform/fs/filesystem.h"
#include "platform/fs/output.h"
#include "platform/io/base64.h"
#include "platform/json/value.h"
#include "platform/kube/unstructured.h"
#include "platform/kubeclient/connect.h"
#include "platform/kubeclient/status.h"
#include "platform/oci/layout/layout.h"

namespace velmora::project::controlplane {
namespace {

using errors::Code;
namespace stdfs = std::filesystem;

constexpr const char* kRegistryMount = "/registry-data";

const kube::GroupVersionKind kNamespace{"", "v1", "Namespace"};
const kube::GroupVersionKind kSecret{"", "v1", "Secret"};
const kube::GroupVersionKind kConfigMap{"", "v1", "ConfigMap"};
const kube::GroupVersionKind kJob{"batch", "v1", "Job"};

// One name serves as container name, certificate DNS name and host name, so "dev" gives
// "dev-registry" in all three. With the 49-character limit on cluster names the result has at most
// 49 + 9 = 58 characters, which still fits a 63-character DNS label.
std::string registry_name(const std::string& name) { return name + "-registry"; }

Result<kube::Unstructured> object(json::Value v) {
  return kube::Unstructured::from_value(std::move(v));
}

// Creates `o`; an object of that name already there counts as made.
Result<void> create_if_missing(const Ctx& ctx, kubeclient::Client& client, const json::Value& v) {
  auto o = object(v);
  if (!o) return std::unexpected(std::move(o).error());
  auto made = client.create(ctx, *o);
  // An object that exists is left as it stands: its content is neither compared nor updated, so a
  // changed manifest does not reach a cluster that already has one.
  if (!made && !kubeclient::is_already_exists(made.error()))
    return std::unexpected(std::move(made).error());
  return {};
}

// Decodes one entry of a Secret's base64 "data" map. A missing map, a missing key, a value that is
// not a string and bad base64 all give the same empty string, so callers cannot tell these cases
// apart.
std::string secret_text(const kube::Unstructured& secret, std::string_view key) {
  const json::Value* data = secret.value().find("data");
  const json::Value* v = data ? data->find(key) : nullptr;
  if (!v || !v->is_string()) return "";
  auto decoded = io::base64_decode(v->as_string());
  return decoded ? *decoded : std::string();
}

// The three strings hold decoded text, ready to be written to files, while the data inside
// `secret` is still base64.
struct RegistryCertificate {
  kube::Unstructured secret;
  std::string ca, cert, key;
};

// Has the generator store the certificate in the cluster, reads the Secret back, and publishes the
// CA alone in a ConfigMap for the installed chart. The namespace must exist beforehand, as both
// objects live in it.
Result<RegistryCertificate> ensure_local_registry_certificate(const Ctx& ctx,
                                                              kubeclient::Client& client,
                                                              const std::string& registry,
                                                              std::shared_ptr<log::Logger> log) {
  // Wrapped in a lambda so that each early return inside passes through the single outer error
  // message below.
  auto inner = [&]() -> Result<RegistryCertificate> {
    // The certificate is issued for the registry's container name, which is the host name the
    // nodes connect to. The port is not part of a DNS name, so it is left out here.
    certs::TLSCertificateGenerator gen(std::string(kProductNamespace), std::string(kCASecret),
                                       {.server_secret_name = std::string(kRegistryTLSSecret),
                                        .server_dns_names = {registry},
                                        .logger = log});
    if (auto r = gen.run(ctx, client); !r)
      return wrap(std::move(r).error(), "failed to generate local registry certificate");
    auto secret =
        client.get(ctx, kSecret, {std::string(kProductNamespace), std::string(kRegistryTLSSecret)});
    if (!secret)
      return wrap(std::move(secret).error(), "failed to retrieve local registry certificate");
    RegistryCertificate out{*secret, secret_text(*secret, "ca.crt"),
                            secret_text(*secret, "tls.crt"), secret_text(*secret, "tls.key")};
    const json::Value* data = secret->value().find("data");
    const json::Value* ca = data ? data->find("ca.crt") : nullptr;
    // "binaryData" holds base64, just as a Secret's "data" does, so the CA value is copied across
    // without decoding. Under "data" the ConfigMap would present the base64 text itself as the
    // certificate.
    json::Value map = json::Object{
        {"apiVersion", "v1"},
        {"kind", "ConfigMap"},
        {"metadata", json::Object{{"name", std::string(kRegistryCAConfigMap)},
                                  {"namespace", std::string(kProductNamespace)}}},
        {"binaryData", json::Object{{"ca.crt", ca ? *ca : json::Value("")}}},
    };
    if (auto r = create_if_missing(ctx, client, map); !r)
      return wrap(std::move(r).error(), "failed to save local registry ca certificate");
    return out;
  };
  auto r = inner();
  if (!r) return wrap(std::move(r).error(), "cannot generate certificate for registry");
  return r;
}

// A file that cannot be read counts as empty, so a missing certificate simply looks like one that
// does not match.
std::string read_whole(const std::string& path) {
  auto fs = fs::new_os_filesystem();
  auto text = fs->read_file(path);
  return text ? *text : std::string();
}

// Returns the id of a running registry container that serves `data_dir` with `cert`. A container
// whose CA on disk equals the cluster's is started and kept; otherwise it is stopped, the
// certificate files are written again, and a new container and the node configuration Job are
// created.
Result<std::string> ensure_local_registry(const Ctx& ctx, kubeclient::Client& client,
                                          const Config& cfg, const std::string& registry,
                                          const std::string& data_dir,
                                          const RegistryCertificate& cert) {
  const std::string cert_dir = data_dir + "/.certs";
  // The pattern is anchored at both ends, and Docker's own container names begin with "/". Without
  // the anchors, a lookup for "dev-registry" could also hit "my-dev-registry".
  auto existing = internal::containers::get_container_id_by_name(ctx, *cfg.settings.docker,
                                                                 "^/" + registry + "$", true);
  if (!existing)
    return wrap(std::move(existing).error(), "failed to look up existing registry container");
  if (*existing) {
    std::string on_disk = read_whole(cert_dir + "/ca.crt");
    // The CA tells whether this container belongs to the present cluster: another cluster under
    // the same name may have another CA, which its nodes would not accept from the old registry.
    // The empty check keeps an unreadable file from matching an empty CA.
    if (!on_disk.empty() && on_disk == cert.ca) {
      if (auto r =
              internal::containers::start_container_by_id(ctx, *cfg.settings.docker, **existing);
          !r) {
        return wrap(std::move(r).error(), "failed to start existing registry container");
      }
      return **existing;
    }
    // The outdated container goes first, before its certificate files are replaced underneath it
    // and before a new container asks for the same name.
    if (auto r = internal::containers::stop_container_by_id(ctx, *cfg.settings.docker, **existing);
        !r) {
      return wrap(Error::wrap(std::move(r).error(), "failed to stop registry container"),
                  "failed to tear down outdated registry");
    }
  }
  std::error_code ec;
  stdfs::create_directories(cert_dir, ec);
  // The explicit chmod makes the mode 0755 whatever the process umask is, since create_directories
  // applies the umask to the directories it makes.
  if (ec || ::chmod(cert_dir.c_str(), 0755) != 0) return fail("failed to create cert directory");
  // The key stays readable by its owner only: the registry runs as root.
  if (!fs::write_output_file(cert_dir + "/ca.crt", cert.ca, 0644))
    return fail("failed to write ca cert");
  if (!fs::write_output_file(cert_dir + "/tls.crt", cert.cert, 0644))
    return fail("failed to write tls cert");
  if (!fs::write_output_file(cert_dir + "/tls.key", cert.key, 0600))
    return fail("failed to write tls key");

  // Sharing the cluster's network lets the node reach the registry by container name through
  // Docker's DNS. The network comes into being with the cluster, so the cluster step has to run
  // before this one.
  auto network =
      internal::containers::get_network_id_by_name(ctx, *cfg.settings.docker, kClusterNetwork);
  if (!network) return wrap(std::move(network).error(), "failed to get kind network ID");
  if (!*network) return fail(Code::kNotFound, "missing kind network");
  std::string mount = kRegistryMount;
  // Pushing is switched off and the store is read-only: images arrive as files written on the host
  // into `data_dir`, which the bind mount shows to the server. The certificate flags point into
  // that same mount.
  auto id = internal::containers::start_container(
      ctx, *cfg.settings.docker, *cfg.settings.processes, registry, cfg.settings.registry_image,
      {internal::containers::start_with_command(
           {"serve", "--dir=" + mount, "--api-push=false", "--store-ro",
            "--tls-cert=" + mount + "/.certs/tls.crt", "--tls-key=" + mount + "/.certs/tls.key"}),
       internal::containers::start_with_bind_mount(data_dir, mount),
       internal::containers::start_with_network_id(**network)});
  if (!id) return wrap(std::move(id).error(), "failed to start registry container");

  // The Job runs a script on the cluster that writes into the node's own /etc/containerd/certs.d
  // through a hostPath volume. That is the directory the cluster configuration tells containerd to
  // read, so the node's runtime learns the registry's CA without the node image being changed.
  auto job = [&] {
    json::Value container = json::Object{
        {"name", "configurator"},
        {"image", cfg.settings.helper_image},
        {"command", json::Array{"sh", "-c", containerd_registry_script(registry, cert.ca)}},
        {"volumeMounts", json::Array{json::Object{{"name", "containerd-certs"},
                                                  {"mountPath", "/containerd-certs"}}}},
    };
    return json::Value(json::Object{
        {"apiVersion", "batch/v1"},
        {"kind", "Job"},
        {"metadata", json::Object{{"name", std::string(kContainerdJob)}, {"namespace", "default"}}},
        {"spec",
         json::Object{
             {"template",
              json::Object{
                  {"spec",
                   json::Object{
                       {"restartPolicy", "Never"},
                       {"containers", json::Array{std::move(container)}},
                       {"volumes",
                        json::Array{json::Object{
                            {"name", "containerd-certs"},
                            {"hostPath", json::Object{{"path", "/etc/containerd/certs.d"}}}}}},
                   }}}}}},
    });
  };
  // Only the creation of the Job is checked here; the method returns without waiting for its pod
  // to run.
  if (auto r = create_if_missing(ctx, client, job()); !r)
    return wrap(std::move(r).error(), "failed to configure registry in kind cluster");
  return *id;
}

// Installs the chart unless a version is found. With 1.2.0 installed, a request for 1.2.0 or for
// no particular version changes nothing, while a request for 1.3.0 fails: a release in place is
// not upgraded or downgraded.
Result<void> ensure_velmora(const Ctx& ctx, const kubeclient::RestConfig& rest, const Config& cfg) {
  auto manager = helm::Manager::create(rest, "velmora", cfg.settings.chart_repository,
                                       std::string(kProductNamespace),
                                       {.wait = true,
                                        .logger = cfg.log,
                                        .home = cfg.settings.home,
                                        .chart_transport = cfg.settings.chart_transport,
                                        .kube = cfg.settings.kube,
                                        .kube_transport = cfg.settings.kube_transport});
  if (!manager) return std::unexpected(std::move(manager).error());
  auto installed = (*manager)->get_current_version(ctx);
  if (installed) {
    if (!cfg.velmora_version.empty() && *installed != cfg.velmora_version) {
      return fail(Code::kFailedPrecondition,
                  "existing cluster has wrong velmora version installed: got " + *installed +
                      ", want " + cfg.velmora_version);
    }
    return {};
  }
  // The bundle setting refers to the ConfigMap and key written by
  // ensure_local_registry_certificate, so the names must stay equal in both places and the
  // certificate step must come before the install.
  json::Value values = json::Object{
      {"args", json::Array{"--enable-dependency-version-upgrades"}},
      {"registryCaBundleConfig",
       json::Object{{"key", "ca.crt"}, {"name", std::string(kRegistryCAConfigMap)}}},
      {"rbac", json::Object{{"clusterAdmin", cfg.cluster_admin}}},
  };
  return (*manager)->install(ctx, cfg.velmora_version, values);
}

// The temporary kubeconfig of one set-up: made private, removed on every way out.
class TempKubeconfig {
 public:
  static Result<TempKubeconfig> create() {
    const char* tmp = std::getenv("TMPDIR");
    // An unset and an empty TMPDIR both fall back to /tmp. The six X characters are replaced in
    // place by mkstemps, so `pattern` holds the real path afterwards.
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/velmora-XXXXXX.kubeconfig";
    // The second argument is the length of the fixed ending after the X characters, 11 for
    // ".kubeconfig". mkstemps creates the file with mode 0600, so the credentials are private from
    // the start.
    int fd = ::mkstemps(pattern.data(), static_cast<int>(std::string_view(".kubeconfig").size()));
    if (fd < 0) return fail("failed to create temporary kubeconfig");
    ::close(fd);
    return TempKubeconfig(pattern);
  }
  // Emptying the source's path hands over the duty to delete. Otherwise the moved-from object's
  // destructor would unlink the file while the new owner still needs it.
  TempKubeconfig(TempKubeconfig&& o) noexcept : path_(std::exchange(o.path_, "")) {}
  ~TempKubeconfig() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  const std::string& path() const { return path_; }

 private:
  explicit TempKubeconfig(std::string p) : path_(std::move(p)) {}
  std::string path_;
};

// Returns the kubeconfig text of the cluster, creating the cluster when its exact name is not
// listed. Both branches leave the kubeconfig in the temporary file, which is read back and then
// deleted on return, so callers work with the text and not with a path.
Result<std::string> ensure_kind_cluster(const Ctx& ctx, const ClusterManager& manager,
                                        const std::string& name) {
  auto temp = TempKubeconfig::create();
  if (!temp) return std::unexpected(std::move(temp).error());
  auto clusters = manager.list(ctx);
  if (!clusters) return wrap(std::move(clusters).error(), "failed to list kind clusters");
  if (std::find(clusters->begin(), clusters->end(), name) == clusters->end()) {
    if (auto r = manager.create(ctx, name, kind_cluster_config(), temp->path()); !r) {
      return wrap(std::move(r).error(), "failed to create kind cluster");
    }
  } else {
    auto exported = manager.external_kubeconfig(ctx, name);
    if (!exported)
      return wrap(std::move(exported).error(), "failed to get kubeconfig for kind cluster");
    if (auto w = fs::write_output_file(temp->path(), *exported, 0600); !w) {
      return wrap(std::move(w).error(), "failed to get kubeconfig for kind cluster");
    }
  }
  auto fs = fs::new_os_filesystem();
  auto text = fs->read_file(temp->path());
  if (!text) return wrap(std::move(text).error(), "failed to load kubeconfig");
  // The parsed form is dropped; this only makes a malformed kubeconfig fail here, before the text
  // is handed on.
  if (auto parsed = kubeclient::parse_config(*text, fs::dir(temp->path())); !parsed) {
    return wrap(std::move(parsed).error(), "failed to parse kubeconfig");
  }
  return *text;
}

// Turns kubeconfig text into connection settings. An empty in-memory filesystem is passed instead
// of the host's, so the text is expected to carry its certificates and keys inline.
Result<kubeclient::RestConfig> rest_config_of(const std::string& kubeconfig) {
  auto parsed = kubeclient::parse_config(kubeconfig, "/");
  if (!parsed) return std::unexpected(std::move(parsed).error());
  auto mem = fs::new_memory_filesystem();
  auto cc = kubeclient::client_config(*mem, *parsed, {});
  if (!cc) return std::unexpected(std::move(cc).error());
  return cc->rest;
}

// Deletes one cluster's directory below the base, for example /tmp/velmora-local-registry/dev.
// `name` must have passed control_plane_name: as a DNS label it contains no "/" or "..", which
// keeps the path inside the base.
Result<void> remove_registry_data(const std::string& registry_dir, const std::string& name) {
  const std::string base = registry_base_dir(registry_dir);
  struct stat st{};
  if (::lstat(base.c_str(), &st) != 0) return {};  // nothing was ever stored
  // The ownership check comes before the recursive delete, since a base replaced by a symbolic
  // link would lead remove_all into the link's target.
  if (auto r = check_private_dir(base); !r) return r;
  std::error_code ec;
  stdfs::remove_all(base + "/" + name, ec);  // failures are ignored, as the data can be made again
  return {};
}

// An existing directory is no error, so the same repository can be sideloaded again. The mode 0750
// holds only until open_up widens it at the end of the sideload.
Result<void> make_layout_dir(const std::string& dir) {
  std::error_code ec;
  stdfs::create_directories(dir, ec);
  if (ec) return fail(Code::kUnknown, "mkdir " + dir + ": " + ec.message());
  stdfs::permissions(dir, stdfs::perms(0750), ec);
  return {};
}

// What the registry serves must be readable by it: directories 0755, files
// 0644. The registry's private key is the exception and stays its owner's.
Result<void> open_up(const std::string& root) {
  std::error_code ec;
  // The iterator visits what lies below `root`, not `root` itself, whose mode is set where it is
  // created. An error on opening or stepping ends the loop and is reported after it.
  for (auto it = stdfs::recursive_directory_iterator(root, ec);
       !ec && it != stdfs::recursive_directory_iterator(); it.increment(ec)) {
    // Setting permissions follows links, so a link is skipped to avoid changing a file outside the
    // tree.
    if (it->is_symlink(ec)) continue;
    const bool dir = it->is_directory(ec);
    // Both the file name and its parent must match, so a file called "tls.key" in some other
    // directory is opened up like the rest.
    if (!dir && it->path().filename() == "tls.key" &&
        it->path().parent_path().filename() == ".certs")
      continue;
    stdfs::permissions(it->path(), stdfs::perms(dir ? 0755 : 0644), ec);
    if (ec) return fail(Code::kUnknown, it->path().string() + ": " + ec.message());
  }
  if (ec) return fail(Code::kUnknown, root + ": " + ec.message());
  return {};
}

// The handle returned by the set-up. It owns the cluster client and remembers what teardown needs:
// the cluster name, the registry container's id and the configured base directory.
class LocalDevControlPlane final : public DevControlPlane {
 public:
  LocalDevControlPlane(std::string name, std::string kubeconfig,
                       std::unique_ptr<kubeclient::Client> client, std::string registry_dir,
                       std::string registry_base, std::string container, Settings settings)
      : name_(std::move(name)),
        kubeconfig_(std::move(kubeconfig)),
        client_(std::move(client)),
        registry_dir_(std::move(registry_dir)),
        registry_base_(std::move(registry_base)),
        registry_container_(std::move(container)),
        registry_host_(registry_name(name_) + ":5000"),
        settings_(std::move(settings)) {}

  kubeclient::Client& client() override { return *client_; }
  std::string info() const override {
    return "Local dev control plane running in kind cluster \"" + name_ + "\".";
  }
  const std::string& kubeconfig() const override { return kubeconfig_; }

  // Writes the images as OCI layouts into the registry's data directory, one directory per
  // repository path, then tells the cluster to fetch them from the local registry. For cluster
  // "dev" and tag repository "acme/app", the files go to DATA/acme/app and the rewritten prefix is
  // "dev-registry:5000/acme/app".
  Result<void> sideload(const Ctx& ctx, const internal::project::ImageTagMap& images,
                        const oci::Reference& tag) override {
    auto sorted = internal::project::sort_images(images, tag.repository_name());
    if (!sorted) return std::unexpected(std::move(sorted).error());
    // The standard OCI layout annotation that names a manifest's tag. Functions and configuration
    // all receive the same tag.
    const kube::Map<std::string> ref_name{{"org.opencontainers.image.ref.name", tag.tag}};
    for (const auto& [repository, function_images] : sorted->functions) {
      auto ref = oci::Reference::parse(repository);
      if (!ref) return std::unexpected(std::move(ref).error());
      const std::string dir = registry_dir_ + "/" + ref->repository;
      if (auto r = make_layout_dir(dir); !r) return r;
      auto built = internal::project::build_index(function_images);
      if (!built) return std::unexpected(std::move(built).error());
      // Each layout begins with an empty index, to which the built one is appended under the tag.
      if (auto r = oci::layout::write(dir, *oci::empty_index()); !r) return r;
      if (auto r = oci::layout::append_index(dir, *built->index, ref_name); !r) return r;
    }
    const std::string dir = registry_dir_ + "/" + tag.repository;
    if (auto r = make_layout_dir(dir); !r) return r;
    if (auto r = oci::layout::write(dir, *oci::empty_index()); !r) return r;
    if (auto r = oci::layout::append_image(dir, *sorted->configuration, ref_name); !r) return r;
    // Runs after the last layout is written, so that new files get readable modes too, and before
    // the rewrite rule is created, so that the cluster is not sent to files the registry cannot
    // read.
    if (auto r = open_up(registry_dir_); !r)
      return wrap(std::move(r).error(), "failed to adjust permissions on sideloaded images");

    json::Value config = json::Object{
        {"apiVersion", "pkg.velmora.io/v1beta1"},
        {"kind", "ImageConfig"},
        {"metadata", json::Object{{"name", std::string(kImageConfigName)}}},
        {"spec",
         json::Object{
             {"matchImages",
              json::Array{json::Object{{"type", "Prefix"}, {"prefix", tag.repository_name()}}}},
             {"rewriteImage", json::Object{{"prefix", registry_host_ + "/" + tag.repository}}},
         }},
    };
    if (auto r = create_if_missing(ctx, *client_, config); !r)
      return wrap(std::move(r).error(), "failed to create image config");
    return {};
  }

  // Stops at the first failure and leaves the later parts in place. The registry container is
  // stopped before its data is deleted, because it has that directory mounted.
  Result<void> teardown(const Ctx& ctx) override {
    // A context that has already ended is refused before anything is removed, which avoids a
    // half-done teardown.
    if (ctx.cancelled()) return fail(Code::kCancelled, "context canceled");
    if (ctx.expired()) return fail(Code::kDeadlineExceeded, "context deadline exceeded");
    // No owner is passed to the manager, as only create() requires one.
    if (auto r = ClusterManager(*settings_.docker, settings_.cluster).remove(ctx, name_); !r) {
      return wrap(std::move(r).error(), "failed to delete the local control plane");
    }
    if (auto r =
            internal::containers::stop_container_by_id(ctx, *settings_.docker, registry_container_);
        !r) {
      return wrap(Error::wrap(std::move(r).error(), "failed to stop registry container"),
                  "failed to tear down registry");
    }
    return remove_registry_data(registry_base_, name_);
  }

 private:
  // Members are initialised in declaration order, and registry_host_ is built from name_, because
  // the constructor's `name` has been moved from by then. name_ must therefore stay declared ahead
  // of it.
  std::string name_, kubeconfig_;
  std::unique_ptr<kubeclient::Client> client_;
  // registry_dir_ is this cluster's own data directory, base and name joined, while registry_base_
  // is the base as configured. The latter may be empty, in which case teardown works out the
  // default again from TMPDIR.
  std::string registry_dir_, registry_base_, registry_container_, registry_host_;
  Settings settings_;
};

}  // namespace

Option with_name(std::string name) { return [n = std::move(name)](Config& c) { c.name = n; }; }
Option with_velmora_version(std::string v) {
  return [v = std::move(v)](Config& c) { c.velmora_version = v; };
}
Option with_registry_dir(std::string d) {
  return [d = std::move(d)](Config& c) { c.registry_dir = d; };
}
Option with_cluster_admin(bool f) { return [f](Config& c) { c.cluster_admin = f; }; }
Option with_logger(std::shared_ptr<log::Logger> l) {
  return [l = std::move(l)](Config& c) { c.log = l; };
}
// Replaces the whole settings block, so settings changed by an earlier option are lost. Options
// are applied in the order given.
Option with_settings(Settings s) { return [s = std::move(s)](Config& c) { c.settings = s; }; }

// A given directory wins; otherwise the base lies under TMPDIR, or under /tmp when that is unset
// or empty. TMPDIR=/var/tmp gives /var/tmp/velmora-local-registry.
std::string registry_base_dir(const std::string& registry_dir) {
  if (!registry_dir.empty()) return registry_dir;
  const char* tmp = std::getenv("TMPDIR");
  return std::string(tmp && *tmp ? tmp : "/tmp") + "/velmora-local-registry";
}

// Accepts only a real directory that belongs to the effective user and that neither group nor
// others may write to. Reading by others is allowed: mode 0755 passes, while 0775 fails on the
// group write bit.
Result<void> check_private_dir(const std::string& dir) {
  struct stat st{};
  // lstat looks at the entry itself; stat would follow a symbolic link and report on its target,
  // so the link test below could not succeed.
  if (::lstat(dir.c_str(), &st) != 0)
    return fail(Code::kNotFound, "registry directory " + dir + " does not exist");
  if (S_ISLNK(st.st_mode))
    return fail(Code::kPermissionDenied, "registry directory " + dir + " is a symbolic link");
  if (!S_ISDIR(st.st_mode))
    return fail(Code::kPermissionDenied, "registry directory " + dir + " is not a directory");
  if (st.st_uid != ::geteuid())
    return fail(Code::kPermissionDenied, "registry directory " + dir + " belongs to another user");
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return fail(Code::kPermissionDenied, "registry directory " + dir + " is writable by others");
  }
  return {};
}

// Creates the directory with mode 0700 when it is missing, then checks it in either case. An
// existing directory keeps its mode and is refused if it does not meet the rules.
Result<void> ensure_private_dir(const std::string& dir) {
  struct stat st{};
  if (::lstat(dir.c_str(), &st) != 0) {
    std::error_code ec;
    stdfs::create_directories(stdfs::path(dir).parent_path(), ec);
    // EEXIST is accepted because another process may create the directory between lstat and mkdir;
    // the check that follows judges whichever directory is there. A parent that could not be made
    // shows up as an error here.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
      return std::unexpected(fs::os_error("mkdir", dir, errno));
  }
  return check_private_dir(dir);
}

// Builds the shell script for containerd's per-registry layout: a directory named after host and
// port that holds the CA and a hosts.toml. For "dev-registry" this is
// /containerd-certs/dev-registry:5000. Both texts are placed in single quotes, so neither may
// contain one; PEM text and DNS names do not.
std::string containerd_registry_script(const std::string& registry, const std::string& ca_pem) {
  const std::string host = registry + ":5000";
  // The CA path is relative, and containerd resolves it against the directory of hosts.toml. This
  // matters because the Job's mount path differs from the path on the node.
  const std::string hosts =
      "server = \"https://" + host + "\"\n\n[host.\"https://" + host + "\"]\n  ca = \"ca.crt\"\n";
  return "mkdir -p /containerd-certs/" + host + "&& echo '" + ca_pem + "' > /containerd-certs/" +
         host + "/ca.crt&& echo '" + hosts + "' > /containerd-certs/" + host + "/hosts.toml";
}

// Each step accepts what is already there, so a call after a failure continues with the parts made
// before. On an error the finished steps are not undone here.
Result<std::unique_ptr<DevControlPlane>> ensure_local_dev_control_plane(
    const Ctx& ctx, std::vector<Option> options) {
  Config cfg;
  for (auto& o : options) o(cfg);
  if (!cfg.log) cfg.log = log::new_nop_logger();
  auto& log = *cfg.log;

  // Required settings are checked before anything outside the process is contacted, so a missing
  // one fails without leaving a cluster or container behind.
  if (!cfg.settings.docker)
    return fail(Code::kInvalidArgument, "no Docker client given for the control plane");
  if (!cfg.settings.processes)
    return fail(Code::kInvalidArgument, "no process runner given for the control plane");
  if (!cfg.settings.kube || !cfg.settings.kube_transport)
    return fail(Code::kInvalidArgument, "no cluster client maker given for the control plane");
  if (!cfg.settings.chart_transport)
    return fail(Code::kInvalidArgument,
                "no chart repository transport given for the control plane");
  log.debug("Checking Docker connectivity");
  if (auto r = internal::containers::check(ctx, *cfg.settings.docker); !r) {
    return wrap(std::move(r).error(),
                "failed to connect to Docker; local dev control planes require a Docker-compatible "
                "container runtime");
  }
  auto name = control_plane_name(cfg.name);
  if (!name) return std::unexpected(std::move(name).error());

  log.debug("Ensuring kind cluster", {{"name", *name}});
  ClusterManager manager(*cfg.settings.docker, cfg.settings.cluster, cfg.settings.owner);
  auto kubeconfig = ensure_kind_cluster(ctx, manager, *name);
  if (!kubeconfig) return std::unexpected(std::move(kubeconfig).error());
  auto rest = rest_config_of(*kubeconfig);
  if (!rest) return wrap(std::move(rest).error(), "cannot get rest config");
  auto client = cfg.settings.kube(*rest);
  if (!client) return wrap(std::move(client).error(), "cannot construct control plane client");

  json::Value ns =
      json::Object{{"apiVersion", "v1"},
                   {"kind", "Namespace"},
                   {"metadata", json::Object{{"name", std::string(kProductNamespace)}}}};
  // The certificate Secret and the CA ConfigMap are namespaced objects, so the API server would
  // reject them without this namespace.
  if (auto r = create_if_missing(ctx, **client, ns); !r)
    return wrap(std::move(r).error(), "failed to create velmora-system namespace");

  const std::string registry = registry_name(*name);
  log.debug("Ensuring local registry certificate");
  auto cert = ensure_local_registry_certificate(ctx, **client, registry, cfg.log);
  if (!cert) return std::unexpected(std::move(cert).error());

  const std::string base = registry_base_dir(cfg.registry_dir);
  // The base is private to the user, which lets the directories inside carry the wider modes the
  // registry needs.
  if (auto r = ensure_private_dir(base); !r) return std::unexpected(std::move(r).error());
  const std::string data_dir = base + "/" + *name;
  if (::mkdir(data_dir.c_str(), 0755) != 0 && errno != EEXIST)
    return std::unexpected(fs::os_error("mkdir", data_dir, errno));

  log.debug("Ensuring local registry container");
  auto container = ensure_local_registry(ctx, **client, cfg, registry, data_dir, *cert);
  if (!container) return std::unexpected(std::move(container).error());

  log.debug("Ensuring Velmora is installed");
  if (auto r = ensure_velmora(ctx, *rest, cfg); !r) return std::unexpected(std::move(r).error());

  log.debug("Local dev control plane ready");
  // The client and kubeconfig are moved only now, after the last step that borrows them. The base
  // is handed over as configured, not resolved.
  return std::unique_ptr<DevControlPlane>(std::make_unique<LocalDevControlPlane>(
      *name, std::move(*kubeconfig), std::move(*client), data_dir, cfg.registry_dir,
      std::move(*container), cfg.settings));
}

// Tears down by name, without the object from the set-up. `registry_dir` must be the one used
// then, since the data directory is worked out from it again.
Result<void> teardown_local_dev_control_plane(const Ctx& ctx, const std::string& given,
                                              const std::string& registry_dir, Settings settings) {
  if (!settings.docker)
    return fail(Code::kInvalidArgument, "no Docker client given for the control plane");
  ClusterManager manager(*settings.docker, settings.cluster);
  auto clusters = manager.list(ctx);
  if (!clusters) return wrap(std::move(clusters).error(), "failed to list kind clusters");
  auto name = control_plane_name(given);
  if (!name) return std::unexpected(std::move(name).error());
  // A cluster that is not listed ends the call with kNotFound, before the registry container or
  // its data is touched.
  if (std::find(clusters->begin(), clusters->end(), *name) == clusters->end()) {
    return fail(Code::kNotFound, "kind cluster \"" + *name + "\" not found");
  }
  if (auto r = manager.remove(ctx, *name); !r)
    return wrap(std::move(r).error(), "failed to delete the local control plane");
  auto registry = internal::containers::get_container_id_by_name(
      ctx, *settings.docker, "^/" + registry_name(*name) + "$", true);
  if (!registry) return wrap(std::move(registry).error(), "failed to look up registry container");
  // A missing registry container is no error; the data directory is still removed.
  if (*registry) {
    if (auto r = internal::containers::stop_container_by_id(ctx, *settings.docker, **registry);
        !r) {
      return wrap(Error::wrap(std::move(r).error(), "failed to stop registry container"),
                  "failed to tear down registry");
    }
  }
  return remove_registry_data(registry_dir, *name);
}

}  // namespace velmora::project::controlplane
