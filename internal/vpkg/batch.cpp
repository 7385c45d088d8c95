/*
 * Turns one provider family into a package per service and platform. Batch::run loads the service
 * metadata, saves the base images into a scratch directory while a second thread sets up the
 * registry side, then starts one thread per service. Each thread builds the first platform's image
 * in full, lifts the added layers and labels off it, and puts them on the other platforms' base
 * images, so package content is parsed once per service. The threads share the batch's settings,
 * base images and push options, which have to be complete before the first one starts, and hand
 * their outcomes back through a locked queue.
 */
#include "internal/vpkg/batch.h"

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <semaphore>
#include <set>
#include <thread>

#include "internal/vpkg/build.h"
#include "pkg/vpkg/names.h"
#include "pkg/vpkg/parser/examples/examples.h"
#include "pkg/vpkg/parser/yaml/yaml.h"
#include "platform/cli/parser.h"
#include "platform/docker/client.h"
#include "platform/docker/saved_image.h"
#include "platform/fs/scratch.h"
#include "platform/gofmt/quote.h"
#include "platform/io/io.h"
#include "platform/oci/layer.h"
#include "platform/oci/media_type.h"
#include "platform/oci/mutate/mutate.h"
#include "platform/oci/tarball/tarball.h"
#include "platform/task/group.h"
#include "platform/tmpl/funcs_yaml.h"
#include "platform/tmpl/template.h"
#include "platform/yaml/reader.h"

namespace velmora::internal::vpkg {
namespace {

namespace vp = velmora::vpkg;
namespace sfs = std::filesystem;

// Place of the service's binary inside the image, the same for all platforms; the service and
// platform show up only in the path it is read from.
constexpr const char* kProviderBinary = "/usr/local/bin/provider";

// A message that names a platform and a service: "<what> from <P> image for service <S>".
std::string about(const std::string& what, const std::string& platform,
                  const std::string& service) {
  return what + " " + platform + " image for service " + gofmt::quote(service);
}

// The metadata text first, then the CRD stream; no file annotations.
class BatchReadCloser final : public vp::parser::ReadCloser {
 public:
  BatchReadCloser(std::unique_ptr<vp::parser::ReadCloser> metadata,
                  std::unique_ptr<vp::parser::ReadCloser> crds)
      : metadata_read_closer_(std::move(metadata)), crd_read_closer_(std::move(crds)) {}
  // Keeps asking the metadata reader until it gives 0 bytes, then moves on to the CRDs. With 10
  // bytes of metadata and a 4-byte buffer, and a reader that fills what it can, the calls give 4,
  // 4 and 2 bytes, and the fourth already gives CRD bytes.
  Result<std::size_t> read(std::span<char> buf) override {
    // An empty buffer must not reach the metadata reader: its answer of 0 would be taken for the
    // end of the metadata and the rest of that text would be lost.
    if (buf.empty()) return 0;
    if (!metadata_read_) {
      auto n = metadata_read_closer_->read(buf);
      // Errors and real bytes go straight to the caller. A 0 is held back, because the caller
      // would take it for the end of the whole stream while the CRDs are still unread.
      if (!n || *n > 0) return n;
      metadata_read_ = true;
    }
    return crd_read_closer_->read(buf);
  }
  Result<void> close() override { return crd_read_closer_->close(); }

 private:
  std::unique_ptr<vp::parser::ReadCloser> metadata_read_closer_;
  std::unique_ptr<vp::parser::ReadCloser> crd_read_closer_;
  // Set once the metadata has reported its end and never reset, so a reader goes through the two
  // parts a single time.
  bool metadata_read_ = false;
};

// Go's %v of a map of template data, as the template engine prints it.
std::string print_v(const json::Value& data) {
  tmpl::Template t("v");
  std::string out;
  // This text goes into an error message, so a failure to print gives a placeholder and does not
  // hide the error being reported.
  if (t.parse("{{.}}") && t.execute(out, data)) return out;
  return "<unprintable>";
}

// Numbers of a document decoded through JSON into interface values: all float64.
json::Value as_json_numbers(const json::Value& v) {
  // An integer 3 becomes the double 3.0, at whatever depth it sits, since arrays and objects are
  // rebuilt element by element below.
  if (v.is_int()) return static_cast<double>(v.as_int());
  if (v.is_array()) {
    json::Array out;
    for (const json::Value& e : v.as_array()) out.push_back(as_json_numbers(e));
    return out;
  }
  if (v.is_object()) {
    json::Object out;
    for (const auto& [k, e] : v.as_object()) out.append(k, as_json_numbers(e));
    return out;
  }
  // Null, booleans, strings and numbers that are doubles already pass through unchanged.
  return v;
}

// Names the JSON type for the "cannot unmarshal" messages; integers and doubles are both "number",
// as JSON has one number type.
std::string json_kind(const json::Value& v) {
  switch (v.kind()) {
    case json::Kind::kNull:
      return "null";
    case json::Kind::kBool:
      return "bool";
    case json::Kind::kInt:
    case json::Kind::kDouble:
      return "number";
    case json::Kind::kString:
      return "string";
    case json::Kind::kArray:
      return "array";
    case json::Kind::kObject:
      return "object";
  }
  return "value";
}

// One result of a task: the service's error, if it failed.
struct Results {
  // Guards the queue, which the service threads fill while the thread in run empties it.
  std::mutex mu;
  std::condition_variable cv;
  // An empty optional stands for a service that succeeded. Successes are queued too, because the
  // reader counts results and would otherwise wait for one that never comes.
  std::deque<std::optional<Error>> queue;

  void put(std::optional<Error> e) {
    {
      std::lock_guard lock(mu);
      queue.push_back(std::move(e));
    }
    // Notified after the lock is released, so the woken reader does not run straight into a mutex
    // that is still held.
    cv.notify_one();
  }
  std::optional<Error> take() {
    std::unique_lock lock(mu);
    // The predicate covers a result that was put before the wait began, whose notification is
    // already gone, as well as spurious wakeups.
    cv.wait(lock, [&] { return !queue.empty(); });
    auto e = std::move(queue.front());
    queue.pop_front();
    return e;
  }
};

constexpr const char* kNestedMap =
    "invalid service metadata: value is a nested mapping or object; allowed YAML value types "
    "are string, number, boolean, null, and lists of those. Flatten nested data or serialize it "
    "(for example to a string) before adding it to metadata YAML.";
constexpr const char* kNestedList =
    "invalid service metadata: lists cannot contain nested lists; allowed YAML value types are "
    "string, number, boolean, null, and flat lists of those scalars. Flatten nested list "
    "structure or serialize it (for example to a string) before adding it to metadata YAML.";

}  // namespace

// Checks a value recursively and returns a copy of it, or the first failure. Scalars and null are
// accepted as they are, an empty list stays an empty list, and a mapping is refused at any depth.
Result<json::Value> validate_template_metadata_value(const json::Value& value) {
  switch (value.kind()) {
    case json::Kind::kNull:
    case json::Kind::kBool:
    case json::Kind::kInt:
    case json::Kind::kDouble:
    case json::Kind::kString:
      return value;
    case json::Kind::kArray: {
      json::Array out;
      for (const json::Value& e : value.as_array()) {
        auto checked = validate_template_metadata_value(e);
        if (!checked) return checked;
        // A nested list passes its own check first and is refused here by the list around it. For
        // [1, [2]] the inner call accepts [2], then the outer one sees an array as its element and
        // fails; for [1, {a: 2}] the inner call itself fails.
        if (checked->is_array()) return fail(Code::kInvalidArgument, kNestedList);
        out.push_back(std::move(*checked));
      }
      return out;
    }
    case json::Kind::kObject:
      return fail(Code::kInvalidArgument, kNestedMap);
  }
  // Reached only by a kind that matches none of the cases above.
  return fail(Code::kInvalidArgument,
              "invalid service metadata: value has an unsupported form; allowed YAML value types "
              "are string, number, boolean, null, and lists of those. Convert or serialize this "
              "value to one of those forms before including it in metadata YAML.");
}

// Stops at the first variable that fails and puts its name in front of the error; no partly
// checked set is returned.
Result<json::Object> validate_template_metadata_vars(const json::Object& vars) {
  json::Object out;
  for (const auto& [name, value] : vars) {
    auto checked = validate_template_metadata_value(value);
    if (!checked) return wrap(std::move(checked).error(), "variable " + gofmt::quote(name));
    out.append(name, std::move(*checked));
  }
  return out;
}

Result<Addendum> get_addendum_layers(const oci::ImagePtr& base, const oci::ImagePtr& built,
                                     const std::string& platform, const std::string& service) {
  // The number of base layers is what separates old from new: the built image is taken to hold the
  // base's layers first, in the same order, and the layers themselves are not compared.
  auto base_layers = base->layers();
  if (!base_layers) {
    return wrap(std::move(base_layers).error(),
                about("failed to get base layers from", platform, service));
  }
  auto layers = built->layers();
  if (!layers) {
    return wrap(std::move(layers).error(), about("failed to get layers from", platform, service));
  }
  auto config = oci::config_file(*built);
  if (!config) {
    return wrap(std::move(config).error(),
                about("failed to get config file from", platform, service));
  }
  Addendum out;
  // The last layer is left out because build_image puts the platform's own binary there, and that
  // must not be carried to another platform. With 5 base layers and 8 built ones, indexes 5 and 6
  // are taken and 7 is skipped. Writing the bound as i + 1 keeps it from wrapping around when
  // there are no layers.
  for (std::size_t i = base_layers->size(); i + 1 < layers->size(); ++i) {
    auto digest = (*layers)[i]->digest();
    if (!digest) {
      return wrap(std::move(digest).error(),
                  about("failed to get layer's digest from", platform, service));
    }
    const std::string key = vp::label(digest->to_string());
    // A layer without a label still gets an entry with an empty value, so layers and labels stay
    // the same length and in the same order; append_addendum_layers passes over the empty ones.
    const std::string* value = config->config.labels.find(key);
    out.layers.push_back((*layers)[i]);
    out.labels.emplace_back(key, value ? *value : std::string());
  }
  return out;
}

// Opens the metadata and the CRD directory and joins them into one stream, metadata first. The
// backend's own options go to the directory reader's constructor, while the options of this call
// are handed to both sources.
Result<std::unique_ptr<vp::parser::ReadCloser>> BatchParserBackend::init(
    const Ctx& ctx, const std::vector<vp::parser::BackendOption>& options) {
  vp::parser::EchoBackend metadata(package_metadata_);
  auto meta = metadata.init(ctx, options);
  if (!meta) {
    return wrap(std::move(meta).error(),
                "failed to initialize the package metadata parser backend");
  }
  vp::parser::FsBackend crd_backend(fs_, options_);
  auto crds = crd_backend.init(ctx, options);
  if (!crds) return wrap(std::move(crds).error(), "failed to initialize the CRD parser backend");
  return std::make_unique<BatchReadCloser>(std::move(*meta), std::move(*crds));
}

// Copies each layer's compressed bytes to a file and builds a new image from those files. The
// configuration bytes are passed on as read, not written out again from the parsed form, so the
// configuration's digest stays the same.
Result<oci::ImagePtr> memoize_layers(const oci::ImagePtr& image, const std::string& dir) {
  // The manifest is not asked for: for layers that are compressed when read
  // (as a daemon saves them), making it would compress every layer once more.
  auto raw_config = image->raw_config();
  if (!raw_config) return std::unexpected(std::move(raw_config).error());
  auto config = oci::ConfigFile::parse(*raw_config);
  if (!config) return std::unexpected(std::move(config).error());
  auto layers = image->layers();
  if (!layers) return std::unexpected(std::move(layers).error());
  bool oci_form = false;
  oci::ImageParts parts{.raw_config = std::move(*raw_config)};
  for (std::size_t i = 0; i < layers->size(); ++i) {
    const oci::LayerPtr& layer = (*layers)[i];
    auto media_type = layer->media_type();
    if (!media_type) return std::unexpected(std::move(media_type).error());
    // A single layer with an OCI media type is enough to give the whole image the OCI manifest and
    // configuration types.
    oci_form = oci_form || media_type->starts_with("application/vnd.oci.");
    std::optional<oci::Digest> diff_id;
    // The configuration lists the digests of the uncompressed layers in layer order, so index i
    // belongs to layer i. When the list is shorter than the layers, the rest go without a known
    // diff id.
    if (i < config->rootfs.diff_ids.size()) diff_id = config->rootfs.diff_ids[i];
    // The name depends on the index alone, so two images must not share a directory;
    // make_base_img_map gives each its own.
    const std::string path = dir + "/layer-" + std::to_string(i) + ".gz";
    auto blob = layer->compressed();
    if (!blob) return std::unexpected(std::move(blob).error());
    auto file = io::create_output_file(path, 0600);
    if (!file) return std::unexpected(std::move(file).error());
    // Digest and size are gathered while the bytes pass to the file, so neither needs a second
    // read of the layer.
    oci::DigestWriter digest(file->get());
    if (auto r = io::copy(**blob, digest); !r) return std::unexpected(std::move(r).error());
    // Closed before the size and digest are taken and before a layer is made that reads from this
    // path; a failed close fails the whole call.
    if (auto r = digest.close(); !r) return std::unexpected(std::move(r).error());
    const std::int64_t size = digest.size();
    // The layer holds an opener for the path, not the bytes, which is why the files have to stay
    // for as long as the image is used.
    parts.layers.push_back(
        {.layer = oci::compressed_layer(io::file_opener(path), *media_type, diff_id,
                                        std::pair{digest.finish(), size})});
  }
  parts.manifest_media_type =
      oci_form ? oci::media_type::kOciManifest : oci::media_type::kDockerManifest;
  parts.config_media_type = oci_form ? oci::media_type::kOciConfig : oci::media_type::kDockerConfig;
  return oci::assemble_image(std::move(parts));
}

// Works in three passes: names are checked and turned into image references, the distinct images
// are saved in parallel, and the results are then read back in platform order.
Result<BaseImages> make_base_img_map(const Ctx& ctx, const DockerSource& daemon,
                                     const std::vector<std::string>& platforms,
                                     const std::string& family, const std::string& scratch) {
  // Platforms are taken as if one after the other (name, then image): those before the
  // first name that does not parse are fetched, and the first failure in platform
  // order is the one reported.
  std::vector<std::pair<std::string, std::string>> wanted;  // platform, image reference
  std::optional<Error> bad_name;
  for (const std::string& p : platforms) {
    auto parts = cli::detail::split(p, '_');
    // "linux_amd64" gives two parts and is accepted; "linux" gives one and "linux_arm_v7" three,
    // and both are refused.
    if (parts.size() != 2) {
      bad_name = Error(Code::kInvalidArgument,
                       "failed to parse platform name. Expected syntax is <OS>_<arch>: " + p);
      break;
    }
    // Only the architecture goes into the reference: family "demo/base:v1" with "linux_amd64"
    // gives "demo/base:v1-amd64". Platforms that differ only in their OS therefore share one
    // image.
    auto ref = oci::Reference::parse(family + "-" + std::string(parts[1]));
    if (!ref) {
      bad_name = std::move(ref).error();
      break;
    }
    wanted.emplace_back(p, ref->to_string());
  }
  // With nothing to fetch, the bad name is reported without asking for the daemon client. If
  // earlier platforms did parse, it waits until their images have been fetched, since their
  // failures come first.
  if (wanted.empty() && bad_name) return std::unexpected(std::move(*bad_name));
  // Each image is saved once, the images side by side (an export is a full
  // image save).
  std::vector<std::string> names;  // distinct, in platform order
  std::map<std::string, std::size_t> slot_of;
  for (const auto& [p, name] : wanted) {
    // The slot is the index the name is about to get in names, and a repeated name keeps its first
    // slot. For the references a, b, a this leaves names as a, b and the slots a = 0 and b = 1.
    if (slot_of.emplace(name, names.size()).second) names.push_back(name);
  }
  auto client = daemon();
  if (!client) return std::unexpected(std::move(client).error());
  // One slot per distinct image, sized up front: each task writes its own element and the vector
  // never grows, so no lock is needed.
  std::vector<Result<oci::ImagePtr>> images(names.size(), oci::ImagePtr{});
  {
    task::Group group(ctx, static_cast<int>(names.size()));
    for (std::size_t i = 0; i < names.size(); ++i) {
      // The task reports success even when its image failed and leaves the error in its slot. The
      // error returned is then picked by platform order and not by which task ended first.
      group.go([&, i](const Ctx& task_ctx) -> Result<void> {
        // One directory per image keeps image.tar and the layer files of parallel tasks apart.
        const std::string dir = scratch + "/base-" + std::to_string(i);
        std::error_code ec;
        sfs::create_directories(dir, ec);
        auto saved = docker::saved_image(task_ctx, **client, names[i], dir + "/image.tar");
        if (!saved) {
          images[i] = std::unexpected(std::move(saved).error());
        } else if (auto memo = memoize_layers(*saved, dir); !memo) {
          images[i] = wrap(std::move(memo).error(), "reading image " + names[i]);
        } else {
          images[i] = *memo;
        }
        return {};
      });
    }
    (void)group.wait();
  }
  BaseImages out;
  for (const auto& [p, name] : wanted) {
    // Platforms that share a reference read the same slot, so they get the same image or the same
    // error.
    const Result<oci::ImagePtr>& image = images[slot_of.at(name)];
    if (!image) return std::unexpected(image.error());
    out[p] = *image;
  }
  if (bad_name) return std::unexpected(std::move(*bad_name));
  return out;
}

// An override replaces the whole name. Without one, or with an empty one, provider "provider-demo"
// and service "storage" give "provider-demo-storage".
std::string Batch::get_package_repo(const std::string& service) const {
  if (auto it = package_repo_override.find(service);
      it != package_repo_override.end() && !it->second.empty()) {
    return it->second;
  }
  return provider_name + "-" + service;
}

// The suffix goes to a different place in each case: with suffix "arm", an override "store" gives
// "store-arm", while provider "provider-demo" and service "storage" give
// "provider-demo-arm-storage".
std::string Batch::get_package_repo_with_suffix(const std::string& service,
                                                   const std::string& suffix) const {
  if (auto it = package_repo_override.find(service); it != package_repo_override.end()) {
    return it->second + "-" + suffix;
  }
  return provider_name + "-" + suffix + "-" + service;
}

std::string Batch::get_package_url(const std::string& service) const {
  const std::string repo =
      provider_name_suffix_for_push.empty()
          ? get_package_repo(service)
          : get_package_repo_with_suffix(service, provider_name_suffix_for_push);
  std::string url = family_package_url_format;
  // Replaces the first %s only. A format without one comes back unchanged, which would send all
  // services to one repository; run refuses that before any push.
  if (auto at = url.find("%s"); at != std::string::npos) url.replace(at, 2, repo);
  return url;
}

// Takes the text after the last colon, so "demo/%s:v1.2" gives "v1.2"; a format with no colon
// gives "latest".
std::string Batch::get_package_version() const {
  auto colon = family_package_url_format.rfind(':');
  return colon == std::string::npos ? "latest" : family_package_url_format.substr(colon + 1);
}

std::string Batch::get_examples_group(const std::string& service) const {
  std::string group = service;
  if (auto it = examples_group_override.find(service);
      it != examples_group_override.end() && !it->second.empty()) {
    group = it->second;
  }
  // An override of "*" stands for the examples root itself, not for a directory of that name.
  return group == "*" ? examples_root : (sfs::path(examples_root) / group).string();
}

std::string Batch::get_crd_prefix(const std::string& service) const {
  std::string group = service;
  if (auto it = crd_group_override.find(service);
      it != crd_group_override.end() && !it->second.empty()) {
    group = it->second;
  }
  // The dot ends the group name, so "storage." does not match a file that starts with
  // "storagegateway.". For "*" the prefix is empty, which matches all file names, and
  // get_builder's filter then drops none.
  return group == "*" ? std::string() : group + ".";
}

Result<void> Batch::load_service_metadata() {
  // Cleared first, so a second load does not keep variables of services that the new file no
  // longer names.
  per_service_template_vars.clear();
  if (service_metadata.empty()) return {};
  const std::string what =
      "failed to load service metadata file; check the file path and YAML syntax";
  auto text = fs->read_file(service_metadata);
  if (!text) return wrap(std::move(text).error(), what);
  auto doc = yaml::parse(*text);
  if (!doc) return wrap(Error::wrap(std::move(doc).error(), "error converting YAML to JSON"), what);
  // A document that holds nothing but null counts as a file without variables, not as an error.
  if (doc->is_null()) return {};
  if (!doc->is_object()) {
    return wrap(Error(Code::kInvalidArgument,
                      "json: cannot unmarshal " + json_kind(*doc) +
                          " into Go value of type map[string]map[string]interface {}"),
                what);
  }
  for (const auto& [provider, vars] : doc->as_object()) {
    // A service listed with no value gets no entry, and its template is rendered as if the file
    // did not mention it.
    if (vars.is_null()) continue;
    if (!vars.is_object()) {
      return wrap(
          Error(Code::kInvalidArgument, "json: cannot unmarshal " + json_kind(vars) +
                                            " into Go value of type map[string]interface {}"),
          what);
    }
    // Numbers are converted before the check, so what is stored for the templates holds doubles
    // only. The check returns its own copy, so nothing points into the temporary object
    // afterwards.
    auto checked = validate_template_metadata_vars(as_json_numbers(vars).as_object());
    if (!checked) {
      return wrap(std::move(checked).error(),
                  "invalid service metadata (service " + gofmt::quote(provider) + ")");
    }
    per_service_template_vars[provider] = std::move(*checked);
  }
  return {};
}

// Reads, parses and renders the template anew for each call. It only reads the batch's state,
// which lets the service threads call it side by side.
Result<std::string> Batch::get_package_metadata(const std::string& service) const {
  const std::string invalid = "smaller provider metadata template is not valid";
  tmpl::Template t(sfs::path(package_metadata_template).filename().string());
  t.funcs(tmpl::batch_funcs());
  auto text = fs->read_file(package_metadata_template);
  if (!text) return wrap(std::move(text).error(), invalid);
  if (auto r = t.parse(*text); !r) return wrap(std::move(r).error(), invalid);

  json::Object data;
  data.set("Service", service);
  // The name is the repository without the push suffix, so a package's metadata is the same
  // whether or not a suffix is used for the push.
  data.set("Name", get_package_repo(service));
  if (auto it = per_service_template_vars.find(service); it != per_service_template_vars.end()) {
    for (const auto& [k, v] : it->second) data.set(k, v);
  }
  // Set last, so these win over equal keys from the service metadata, which in turn win over
  // Service and Name. With Region = a in the metadata file and Region = b here, the template sees
  // b.
  for (const auto& [k, v] : template_var) data.set(k, v);
  const json::Value value(std::move(data));
  std::string out;
  if (auto r = t.execute(out, value); !r) {
    return wrap(std::move(r).error(),
                "failed to execute the provider metadata template using: " + print_v(value));
  }
  return out;
}

// Assembles the parser and two sources: the metadata with the CRDs of this service, and the
// service's examples. Both sources read through the batch's filesystem by reference, so the batch
// must outlive the builder.
Result<std::unique_ptr<vp::PackageBuilder>> Batch::get_builder(const std::string& service) const {
  std::error_code ec;
  const std::string examples_dir =
      sfs::absolute(get_examples_group(service), ec).lexically_normal().string();
  if (ec)
    return fail(Code::kInternal,
                "failed to make " + get_examples_group(service) + " absolute: " + ec.message());
  auto pkg_parser = vp::parser::yaml::new_parser();
  if (!pkg_parser) return std::unexpected(std::move(pkg_parser).error());
  auto metadata = get_package_metadata(service);
  if (!metadata) return std::unexpected(std::move(metadata).error());

  std::vector<vp::parser::FilterFn> filters = build_filters(crd_root, ignore);
  // The examples have a source of their own. If their root lies below the CRD root, this filter
  // keeps them from being read as CRDs too.
  filters.push_back(skip_below(examples_root));
  // True leaves a path out. The test looks at the file name alone, so the directory a CRD lies in
  // does not matter; the prefix is captured by value because the filter outlives this call.
  filters.push_back([prefix = get_crd_prefix(service)](const std::string& path,
                                                       const fs::FileInfo&) -> Result<bool> {
    return !sfs::path(path).filename().string().starts_with(prefix);
  });
  auto pkg_source = std::make_unique<BatchParserBackend>(
      std::move(*metadata), service,
      std::vector<vp::parser::BackendOption>{vp::parser::fs_dir(crd_root),
                                             vp::parser::fs_filters(std::move(filters))},
      *fs);
  auto ex_source = std::make_unique<vp::parser::FsBackend>(
      *fs, std::vector<vp::parser::BackendOption>{
               vp::parser::fs_dir(examples_dir),
               vp::parser::fs_filters(build_filters(examples_dir, ignore))});
  return vp::new_package_builder(std::move(pkg_source), std::move(ex_source),
                                 std::move(*pkg_parser), vp::parser::examples::Parser{});
}

Result<oci::ImagePtr> Batch::add_provider_binary_layer(const oci::ImagePtr& image,
                                                          const std::string& platform,
                                                          const std::string& service) const {
  auto config = oci::config_file(*image);
  if (!config) {
    return wrap(std::move(config).error(),
                about("failed to get config file from", platform, service));
  }
  // For platform "linux_amd64" and service "storage" this is linux_amd64/storage below the binary
  // root, so the platform text has to match the directory name exactly.
  const std::string path = (sfs::path(provider_bin_root) / platform / service).string();
  auto binary = fs->read_file(path);
  if (!binary) {
    return wrap(std::move(binary).error(), "failed to read " + gofmt::quote(service) +
                                               " provider binary for " + platform +
                                               " platform from path: " + path);
  }
  const auto size = static_cast<std::int64_t>(binary->size());
  auto content = io::view_reader(*binary);
  // Mode 0755 makes the file executable for all users in the image.
  auto layer = vp::layer(*content, kProviderBinary, "", size, 0755, config->config);
  if (!layer) {
    return wrap(std::move(layer).error(), "failed to initialize a new image layer for " + platform +
                                              " platform for service " + gofmt::quote(service));
  }
  // The binary has to be the topmost layer: get_addendum_layers finds it by position and leaves it
  // out.
  auto out = oci::mutate::append_layers(image, {{.layer = *layer}});
  if (!out) {
    return wrap(std::move(out).error(), "failed to add the smaller provider binary layer for " +
                                            platform + " platform for service " +
                                            gofmt::quote(service));
  }
  return out;
}

// The full build, used for a service's first platform. The platform must be a key of bases, as
// at() throws otherwise; run fills the map from the same platform list that process_service walks.
Result<oci::ImagePtr> Batch::build_image(const BaseImages& bases, const std::string& platform,
                                            const std::string& service) const {
  auto builder = get_builder(service);
  if (!builder) return std::unexpected(std::move(builder).error());
  auto built = (*builder)->build(ctx, {vp::with_base(bases.at(platform))});
  if (!built) {
    return wrap(std::move(built).error(), "failed to build smaller provider package: " + service);
  }
  return add_provider_binary_layer(built->image, platform, service);
}

// The short way for the remaining platforms: added layers, then their labels, then this platform's
// own binary on top, the same layer order that build_image produces.
Result<oci::ImagePtr> Batch::append_addendum_layers(const oci::ImagePtr& base,
                                                       const Addendum& addendum,
                                                       const std::string& platform,
                                                       const std::string& service) const {
  oci::ImagePtr image = base;
  for (const oci::LayerPtr& layer : addendum.layers) {
    // Each round appends to the result of the one before, so the layers keep the order they had in
    // the built image.
    auto next = oci::mutate::append_layers(image, {{.layer = layer}});
    if (!next) {
      return wrap(std::move(next).error(), about("failed to append layers to", platform, service));
    }
    image = *next;
  }
  // Read after the layers are appended, not from the base: this configuration is written back
  // below, and one taken earlier would lack the entries for the new layers.
  auto config = oci::config_file(*image);
  if (!config) {
    return wrap(std::move(config).error(),
                about("failed to get config file from", platform, service));
  }
  config->config.labels.entries();  // a label map even when the base has none
  for (const auto& [key, value] : addendum.labels) {
    // An empty value means the built image had no such label, so none is made here either.
    if (!value.empty()) config->config.labels[key] = value;
  }
  auto mutated = oci::mutate::config_file(image, *config);
  if (!mutated) {
    return wrap(std::move(mutated).error(),
                about("failed to mutate config file from", platform, service));
  }
  return add_provider_binary_layer(*mutated, platform, service);
}

Result<void> Batch::write_package(log::Logger& logger, const std::string& service,
                                     const std::string& platform,
                                     const oci::ImagePtr& image) const {
  // Built from the provider name and service, without regard to repository overrides or the push
  // suffix: "provider-demo", "storage" and version "v1.2" give "provider-demo-storage-v1.2" plus
  // the extension. The platform is told apart by the directory.
  const std::string name =
      provider_name + "-" + service + "-" + get_package_version() + std::string(vp::kVpkgExtension);
  std::error_code ec;
  const std::string path =
      sfs::absolute(sfs::path(output_dir) / platform / name, ec).lexically_normal().string();
  if (ec) {
    return fail(Code::kInternal,
                "failed to get the absolute path for the package archive to store: " + output_dir +
                    "/" + platform + "/" + name + ": " + ec.message());
  }
  // Written beside its place and renamed into it once written, flushed and closed.
  auto file = io::create_output_file(path, 0666);
  if (!file)
    return wrap(std::move(file).error(), "failed to open package file for writing: " + path);
  const std::string stored = "failed to store package archive in: " + path;
  if (auto r = oci::tarball::write({{.image = image}}, **file); !r)
    return wrap(std::move(r).error(), stored);
  // The result counts: the file reaches its final place when it is closed, so a failure here means
  // the package was not stored, and success is logged only after it.
  if (auto r = (*file)->close(); !r) return wrap(std::move(r).error(), stored);
  logger.info("vpkg for service " + gofmt::quote(service) + " saved to " + path);
  return {};
}

Result<void> Batch::store_package(log::Logger& logger, const std::string& service,
                                     const std::vector<PackageImage>& images) const {
  // A service that is not listed is no error; its images simply go on to the push.
  if (std::find(store_packages.begin(), store_packages.end(), service) == store_packages.end()) {
    return {};
  }
  for (std::size_t i = 0; i < images.size(); ++i) {
    // Image i is stored under platform i, so the images must be in the order of the batch's
    // platforms, as process_service collects them. The first failure ends the storing, and the
    // service is then not pushed.
    if (auto r = write_package(logger, service, platforms[i], images[i].image); !r) return r;
  }
  return {};
}

Result<void> Batch::push_with_retry(log::Logger& logger, const std::vector<PackageImage>& images,
                                       const std::string& service) const {
  const std::string ref = get_package_url(service);
  // The first try is not a retry: push_retry = 3 makes 4 attempts, numbered 0 to 3. Attempts 0 to
  // 2 go round again on failure, and attempt 3 returns its error. There is no pause in between.
  const unsigned attempts = push_retry + 1;
  for (unsigned attempt = 0;; ++attempt) {
    logger.info("Pushing vpkg to " + ref + "." +
                (attempt == 0 ? std::string() : " Retry count: " + std::to_string(attempt)));
    // All platforms go out in one call, so a retry hands over the whole set again. push_options
    // must be set by now, which run does when the batch is not build-only.
    auto pushed = push_images(logger, images, ref, *push_options);
    if (pushed) return {};
    if (attempt + 1 < attempts) {
      logger.info("Failed to push vpkg to " + ref + ". Will retry...: " + pushed.error().text());
      continue;
    }
    logger.info("Failed to push vpkg to " + ref + ". Total number of attempts: " +
                std::to_string(attempts) + ". Last error: " + pushed.error().text());
    return wrap(std::move(pushed).error(), "failed to push smaller provider package: " + service);
  }
}

// Runs on the service's own thread and ends at the first failure, so a service whose images are
// not all built is neither stored nor pushed.
Result<void> Batch::process_service(log::Logger& logger, const BaseImages& bases,
                                       const std::string& service) const {
  std::vector<PackageImage> images;
  std::optional<Addendum> addendum;
  for (const std::string& p : platforms) {
    const oci::ImagePtr& base = bases.at(p);
    Result<oci::ImagePtr> image = oci::ImagePtr{};
    // Empty for the first platform only. With linux_amd64 and linux_arm64, the first is built in
    // full and fills the addendum, and the second gets those layers on its own base.
    if (!addendum) {
      image = build_image(bases, p, service);
      if (!image) return std::unexpected(std::move(image).error());
      auto found = get_addendum_layers(base, *image, p, service);
      if (!found) return std::unexpected(std::move(found).error());
      addendum = std::move(*found);
    } else {
      image = append_addendum_layers(base, *addendum, p, service);
      if (!image) return std::unexpected(std::move(image).error());
    }
    images.push_back({*image, service + "-" + p});
  }
  if (auto r = store_package(logger, service, images); !r) return r;
  if (build_only) return {};
  return push_with_retry(logger, images, service);
}

Result<void> Batch::run(const Ctx& run_ctx, const BatchClients& clients, log::Logger& logger) {
  // Set before any thread starts, because the registry probe and the package builds read it from
  // the batch.
  ctx = run_ctx;
  // Loaded before the service threads exist; they read the variables without a lock, so nothing
  // may change them later.
  if (auto r = load_service_metadata(); !r) return r;
  if (!build_only && family_package_url_format.find("%s") == std::string::npos) {
    return fail(Code::kInvalidArgument,
                "--family-package-url-format must hold \"%s\" for the repository name: " +
                    family_package_url_format);
  }
  // Declared ahead of the base images and the threads, so it is destroyed after them: the images
  // read their layers from files in this directory until the last push is done.
  auto scratch = fs::make_scratch_dir("velmora-batch-");
  if (!scratch) return std::unexpected(std::move(scratch).error());

  // One transport and keychain for every push, so connections are shared; set
  // up beside the reading of the base images, which takes longer (the trust
  // store is read and the registry's scheme probed meanwhile).
  Result<http::Transport*> transport = nullptr;
  std::optional<oci::remote::Scheme> scheme;
  std::string first_repository;
  // Declared after the transport and scheme that its thread writes, so on an early return the
  // thread is joined before those variables go away.
  std::jthread registry_setup;
  if (!build_only) {
    // Services usually share one registry: its scheme is found once, not per
    // push, and the blobs they share (the base layers) are mounted from the
    // first service's repository once it holds them.
    std::set<std::string> registries;
    for (const std::string& service : smaller_providers) {
      auto ref = oci::Reference::parse(get_package_url(service));
      // A reference that does not parse adds an empty name, which keeps the shortcut below from
      // being taken: next to a real registry the set has two entries, and alone it gives an empty
      // registry name. The error itself is left to that service's push.
      registries.insert(ref ? ref->registry : std::string());
      if (ref && first_repository.empty()) first_repository = ref->repository;
    }
    // The scheme is probed only when all services name one registry; otherwise the text is empty
    // and scheme stays unset.
    std::string registry = registries.size() == 1 ? *registries.begin() : std::string();
    registry_setup = std::jthread([&, registry] {
      transport = clients.transport();
      if (transport && !registry.empty())
        scheme = oci::remote::probe_scheme(ctx, **transport, registry);
    });
  }
  auto bases =
      make_base_img_map(ctx, clients.docker, platforms, family_base_image, scratch->path());
  // Joined before transport and scheme are read, since the thread writes them without a lock. A
  // failure of the base images is reported ahead of one in the registry setup.
  if (registry_setup.joinable()) registry_setup.join();
  if (!bases) return std::unexpected(std::move(bases).error());
  if (!build_only) {
    if (!transport) return std::unexpected(std::move(transport).error());
    push_options.emplace(
        PushOptions{.keychain = clients.keychain(), .transport = **transport, .ctx = ctx});
    if (scheme) {
      push_options->scheme = *scheme;
      // Tied to the scheme, which is known only when all services share a registry; blobs can be
      // mounted between repositories of one registry, not across registries.
      push_options->mount_from = {first_repository};
    }
  }

  Results results;
  // Limits how many services are processed at once. A concurrency of 0 means no limit: the
  // semaphore then starts at 0 and has to be left alone, as an acquire would block for good.
  std::counting_semaphore<> tokens(static_cast<std::ptrdiff_t>(concurrency));
  {
    // Lives in an inner block so that the threads are joined, also on the return below, before the
    // queue, the semaphore and the base images they refer to are destroyed.
    std::vector<std::jthread> tasks;
    tasks.reserve(smaller_providers.size());
    for (const std::string& service : smaller_providers) {
      // The service name is copied into the thread, while the rest is taken by reference and
      // outlives the block.
      tasks.emplace_back([&, service] {
        if (concurrency != 0) tokens.acquire();
        auto r = process_service(logger, *bases, service);
        // Given back on success and failure alike, before the result is queued, so a waiting
        // service can start at once.
        if (concurrency != 0) tokens.release();
        if (r) {
          results.put(std::nullopt);
          return;
        }
        logger.info("Publishing of smaller provider package has failed for service",
                    {{"service", service}, {"error", r.error().text()}});
        results.put(Error::wrap(
            std::move(r).error(),
            "\nfailed to process smaller provider package for " + gofmt::quote(service)));
      });
    }
    std::optional<Error> combined;
    // Takes as many results as threads were started, and each thread puts exactly one, so the loop
    // ends once all services are done. One failed service does not stop the others.
    for (std::size_t i = 0; i < smaller_providers.size(); ++i) {
      std::optional<Error> e = results.take();
      if (!e) continue;
      // Results arrive in the order the services finish, so the order of failures in the combined
      // error can differ from run to run.
      combined = combined ? Error::wrap(std::move(*combined), e->text()) : std::move(*e);
    }
    if (combined)
      return wrap(std::move(*combined), "processing of at least one smaller provider has failed");
  }
  return {};
}

}  // namespace velmora::internal::vpkg
