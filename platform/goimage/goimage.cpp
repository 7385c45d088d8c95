/*
 * Turns a Go package into a multi-platform image index by running the go command and editing base
 * images in memory. build() fetches the base index, compiles for the platforms in parallel into a
 * scratch directory, and then assembles the images one after another: it finds the base, appends a
 * tar layer with the program, and points the config at it. The threads share the options, which
 * they only read, and a result vector in which each has its own slot. new_image_builder() checks
 * the options up front, so the builder's methods use them without testing them again.
 */
#include "platform/goimage/goimage.h"

#include <stdlib.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <thread>

#include "platform/fs/filesystem.h"
#include "platform/fs/scratch.h"
#include "platform/io/io.h"
#include "platform/oci/config.h"
#include "platform/oci/media_type.h"
#include "platform/oci/layer.h"
#include "platform/oci/mutate/mutate.h"
#include "platform/tar/tar.h"

namespace velmora::goimage {
namespace {

// Gives "linux/arm/v7" with a variant and "linux/amd64" without one, the form that
// parse_platform() reads. Used in error messages.
std::string platform_text(const oci::Platform& p) {
  std::string text = p.os + "/" + p.architecture;
  if (!p.variant.empty()) text += "/" + p.variant;
  return text;
}

// The program as the only file of a layer; times, owners and the gzip header
// are fixed, so equal programs give equal layers.
Result<oci::LayerPtr> program_layer(const std::string& path, std::string_view program) {
  std::string archive;
  io::StringWriter sink(archive);
  tar::Writer tar(sink);
  // Names in the archive carry no leading slash, so the first character is dropped: /app/hello is
  // stored as app/hello, after an entry for its directory app. The path must therefore be
  // absolute, which program_path() ensures.
  const std::string dir = fs::dir(path).substr(1);
  if (auto r = tar.write_header({.name = dir, .mode = 0755, .type = tar::kTypeDirectory}); !r) {
    return std::unexpected(std::move(r).error());
  }
  // The size stands in the header, ahead of the content, so it must equal the number of bytes
  // written next.
  const tar::Header file{.name = path.substr(1),
                         .mode = 0755,
                         .size = static_cast<std::int64_t>(program.size()),
                         .type = tar::kTypeRegular};
  if (auto r = tar.write_header(file); !r) return std::unexpected(std::move(r).error());
  if (auto r = tar.write(program); !r) return std::unexpected(std::move(r).error());
  // Closing completes the archive, so it has to happen before the text is handed to the layer
  // writer.
  if (auto r = tar.close(); !r) return std::unexpected(std::move(r).error());
  auto writer = oci::new_layer_writer();
  if (auto r = writer->write(archive); !r) return std::unexpected(std::move(r).error());
  return writer->finish();
}

// The comparison is not symmetric. A wanted linux/arm accepts a base marked v7, but a wanted
// linux/arm/v7 rejects a base that names no variant. A descriptor without a platform does not
// match.
bool same_platform(const oci::Platform& want, const std::optional<oci::Platform>& have) {
  return have && have->os == want.os && have->architecture == want.architecture &&
         (want.variant.empty() || have->variant == want.variant);
}

// Holds nothing but the options. compile() runs on several threads at once, so it must not change
// them; it works on a copy of the environment.
class OsImageBuilder final : public ImageBuilder {
 public:
  explicit OsImageBuilder(Options options) : options_(std::move(options)) {}

  Result<std::string> resolve(const Ctx& ctx, std::string_view dir) override {
    proc::Command cmd{.program = options_.go,
                      .args = {"list", "-f", "{{.ImportPath}}", std::string(dir)},
                      .dir = options_.dir,
                      .env = options_.env};
    auto out = options_.runner->run(ctx, cmd);
    if (!out) return wrap(std::move(out).error(), "go list" + said(out.error()));
    std::string path = trimmed(out->out);
    // One package gives one line. A line break left after trimming means that the pattern matched
    // several packages, as "./..." can, and an empty text means that it named none.
    if (path.empty() || path.find('\n') != std::string::npos) {
      return fail(Code::kInvalidArgument, "go list gave no single import path for " +
                                              std::string(dir) + ": " + path);
    }
    return path;
  }

  Result<oci::ImageIndexPtr> build(const Ctx& ctx, std::string_view import_path) override {
    auto base = options_.base(ctx, import_path);
    if (!base) return std::unexpected(std::move(base).error());
    auto base_manifest = oci::index_manifest(**base);
    if (!base_manifest) return std::unexpected(std::move(base_manifest).error());

    // Declared before the threads and alive until build() returns, so the path that pattern refers
    // to stays valid while they write their programs.
    auto scratch = fs::make_scratch_dir("velmora-go-");
    if (!scratch) return std::unexpected(std::move(scratch).error());
    const std::string& pattern = scratch->path();

    const std::size_t n = options_.platforms.size();
    // Sized before the threads start, so the elements do not move, and each thread writes only its
    // own index, which needs no lock. The optional is empty until its thread has finished.
    std::vector<std::optional<Result<std::string>>> programs(n);
    {
      // The inner block is what waits: leaving it destroys the jthreads, and that joins them. Only
      // then may programs be read.
      std::vector<std::jthread> threads;
      for (std::size_t i = 0; i < n; ++i) {
        // The index is captured by value, because the loop changes i while the threads are
        // running.
        threads.emplace_back([&, i] {
          programs[i] = compile(ctx, import_path, options_.platforms[i],
                                pattern + "/" + std::to_string(i));
        });
      }
    }

    const std::string path = program_path(import_path);
    std::vector<oci::mutate::IndexAddendum> entries;
    for (std::size_t i = 0; i < n; ++i) {
      const oci::Platform& platform = options_.platforms[i];
      if (!*programs[i]) return std::unexpected(std::move(*programs[i]).error());
      // The base is looked up after compiling, so for one platform a compile error takes
      // precedence over a missing base.
      auto image = base_for(**base, *base_manifest, platform);
      if (!image) return std::unexpected(std::move(image).error());
      auto built = onto(*image, path, **programs[i], import_path);
      if (!built) return std::unexpected(std::move(built).error());
      auto media_type = oci::manifest_media_type(**built);
      if (!media_type) return std::unexpected(std::move(media_type).error());
      // The entry names the platform as it was asked for, not as the base lists it: a request for
      // linux/arm met by a v7 base is still listed as linux/arm.
      entries.push_back({.image = *built,
                         .descriptor = {.media_type = *media_type, .platform = platform}});
    }
    return oci::mutate::append_manifests(oci::empty_index(), entries);
  }

 private:
  static std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
  }

  // ": " and what the toolchain wrote to standard error, when it wrote anything.
  static std::string said(const Error& e) {
    const auto* output = errors::find_payload<proc::ChildOutput>(e);
    if (!output) return "";
    std::string text = trimmed(output->err);
    return text.empty() ? "" : ": " + text;
  }

  Result<std::string> compile(const Ctx& ctx, std::string_view import_path,
                              const oci::Platform& platform, const std::string& out) {
    proc::Command cmd{.program = options_.go,
                      .args = {"build", "-trimpath", "-buildvcs=false", "-o", out,
                               std::string(import_path)},
                      .dir = options_.dir,
                      .env = options_.env};
    // Set after the caller's environment was copied, so these values win over the caller's.
    // Without cgo, cross compiling needs no C compiler for the target, and the program does not
    // depend on a C library in the base image.
    cmd.env["CGO_ENABLED"] = "0";
    cmd.env["GOOS"] = platform.os;
    cmd.env["GOARCH"] = platform.architecture;
    // GOARM takes the bare number, so "v7" becomes "7". With another variant length, GOARM stays
    // as the caller's environment has it.
    if (platform.architecture == "arm" && platform.variant.size() == 2) {
      cmd.env["GOARM"] = platform.variant.substr(1);
    }
    auto ran = options_.runner->run(ctx, cmd);
    if (!ran) {
      return wrap(std::move(ran).error(),
                  "go build for " + platform_text(platform) + said(ran.error()));
    }
    auto reader = io::open_file(out);
    if (!reader) return std::unexpected(std::move(reader).error());
    // The read limit is 2 GiB. The shift is done in size_t because 1 << 31 does not fit a 32-bit
    // int.
    return io::read_all(**reader, std::size_t{1} << 31);
  }

  static Result<oci::ImagePtr> base_for(const oci::ImageIndex& index,
                                        const oci::IndexManifest& manifest,
                                        const oci::Platform& platform) {
    // The first match wins, so the base index's order decides when no variant was asked for and
    // several would fit.
    for (const oci::Descriptor& d : manifest.manifests.items()) {
      if (same_platform(platform, d.platform)) return index.image(d.digest);
    }
    return fail(Code::kNotFound, "no base image for platform " + platform_text(platform));
  }

  static Result<oci::ImagePtr> onto(const oci::ImagePtr& base, const std::string& path,
                                    std::string_view program, std::string_view import_path) {
    auto layer = program_layer(path, program);
    if (!layer) return std::unexpected(std::move(layer).error());
    oci::History history{.created_by = "go build " + std::string(import_path),
                         .comment = "velmora"};
    auto image = oci::mutate::append_layers(base, {{.layer = *layer, .history = history}});
    if (!image) return std::unexpected(std::move(image).error());
    auto config = oci::config_file(**image);
    if (!config) return std::unexpected(std::move(config).error());
    // Works on a copy of the base's container settings, so the environment and whatever else the
    // base sets are kept.
    oci::ContainerConfig container = config->config;
    container.entrypoint = kube::List<std::string>{path};
    // Container runtimes pass cmd to the entrypoint as arguments, so the base's own default
    // command would otherwise reach the Go program.
    container.cmd = {};
    return oci::mutate::config(*image, container);
  }

  Options options_;
};

}  // namespace

// Splits at slashes and keeps empty parts, so "linux/" yields "linux" and "" and is refused for
// the empty architecture. Empty text yields one empty part and fails the count.
Result<oci::Platform> parse_platform(std::string_view text) {
  std::vector<std::string> parts;
  std::string part;
  for (char c : text) {
    if (c == '/') {
      parts.push_back(std::move(part));
      // A moved-from string has unspecified content, so it is cleared before the next part is
      // collected.
      part.clear();
    } else {
      part += c;
    }
  }
  parts.push_back(std::move(part));
  if (parts.size() < 2 || parts.size() > 3 || parts[0].empty() || parts[1].empty() ||
      (parts.size() == 3 && parts[2].empty())) {
    return fail(Code::kInvalidArgument, "invalid platform " + std::string(text) +
                                            ": want os/architecture[/variant]");
  }
  oci::Platform p{.architecture = parts[1], .os = parts[0]};
  if (parts.size() == 3) p.variant = parts[2];
  return p;
}

// Trailing slashes are dropped first, so "example.test/hello/" gives /app/hello. An empty name,
// "." or ".." cannot name a file under /app and is replaced by "function".
std::string program_path(std::string_view import_path) {
  std::string_view name = import_path;
  while (!name.empty() && name.back() == '/') name.remove_suffix(1);
  if (auto slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  if (name.empty() || name == "." || name == "..") name = "function";
  return "/app/" + std::string(name);
}

// Checks that the options are present, not that they work: a wrong directory or toolchain name
// shows up when a command is run.
Result<std::unique_ptr<ImageBuilder>> new_image_builder(Options options) {
  if (options.dir.empty()) return fail(Code::kInvalidArgument, "no module directory given");
  if (options.platforms.empty()) return fail(Code::kInvalidArgument, "no target platform given");
  if (!options.base) return fail(Code::kInvalidArgument, "no base image source given");
  if (!options.runner) return fail(Code::kInvalidArgument, "no process runner given");
  for (const oci::Platform& p : options.platforms) {
    if (p.os.empty() || p.architecture.empty()) {
      return fail(Code::kInvalidArgument, "platform without os or architecture");
    }
  }
  return std::make_unique<OsImageBuilder>(std::move(options));
}

}  // namespace velmora::goimage
