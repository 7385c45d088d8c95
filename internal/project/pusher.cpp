/*
 * Publishes a project to a registry: one index per function repository, then the configuration
 * image, all under the same tag text. The incoming tag map is first split into configuration and
 * functions; functions are pushed concurrently up to a limit, and the configuration follows only
 * once they have all succeeded. Within a function, the images go up by digest before the index
 * that names them. Progress is reported as started, success or failure events around each push.
 */
#include "internal/project/pusher.h"

#include <chrono>
#include <utility>

#include "platform/gofmt/quote.h"
#include "platform/oci/media_type.h"
#include "platform/task/group.h"

namespace velmora::internal::project {
namespace {

namespace remote = oci::remote;

// Pushes the annotated form of `image` at `ref`: layers and configuration
// first, the manifest last.
Result<void> push_image(const Ctx& ctx, const oci::Reference& ref, const oci::ImagePtr& image,
                        const remote::Options& options) {
  auto annotated = annotate_image(image);
  if (!annotated) return std::unexpected(std::move(annotated).error());
  return remote::write(ctx, ref, **annotated, options);
}

// Every image of one function under its digest, then the index naming them
// under `tag`; the first failure stops before the tag is written.
Result<void> push_index(const Ctx& ctx, const std::vector<oci::ImagePtr>& images,
                        const oci::Reference& tag, const remote::Options& options) {
  // Gives back the annotated images along with the index. The digests below must be taken from
  // these, because annotation changes the manifest and the index names the annotated form.
  auto built = build_index(images);
  if (!built) return std::unexpected(std::move(built).error());
  for (const oci::ImagePtr& image : built->images) {
    auto digest = oci::manifest_digest(*image);
    if (!digest) return std::unexpected(std::move(digest).error());
    // The images are annotated already; annotating again is a no-op.
    if (auto r = push_image(ctx, tag.with_digest(*digest), image, options); !r) return r;
  }
  // The index's own bytes are sent, so what the tag resolves to has the digest that was computed
  // when the index was built.
  auto raw = built->index->raw_manifest();
  if (!raw) return std::unexpected(std::move(raw).error());
  return remote::put_manifest(ctx, tag, *raw, oci::media_type::kOciIndex, options);
}

class RealPusher final : public Pusher {
 public:
  explicit RealPusher(PusherSettings settings) : settings_(std::move(settings)) {}

  Result<oci::Reference> push(const Ctx& ctx, const apis::dev::v1alpha1::Project& project,
                              const ImageTagMap& images, const PushOptions& options) override {
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::system_clock::now().time_since_epoch());
    // The clock is read once per push, so the functions and the configuration share one tag; at
    // 1700000000 seconds the default is `v0.0.0-1700000000`.
    const std::string tag_text = options.tag.value_or(default_push_tag(now.count()));
    const async::EventChannel& events = options.events;

    auto tag = oci::Reference::parse(project.spec.repository + ":" + tag_text, {.strict = true});
    if (!tag) return wrap(std::move(tag).error(), "failed to construct image tag");
    // Runs before any network use, so a map without the configuration image fails with nothing
    // pushed.
    auto sorted = sort_images(images, project.spec.repository);
    if (!sorted) return std::unexpected(std::move(sorted).error());

    // Holds pointers into `settings_`, so the pusher has to stay alive until the push returns.
    remote::Options remote_options{.transport = &settings_.transport,
                                   .keychain = &settings_.keychain,
                                   .blob_record_dir = settings_.blob_record_dir};
    // The registry is asked only when the settings leave the scheme open.
    remote_options.scheme = settings_.scheme
                                ? *settings_.scheme
                                : remote::probe_scheme(ctx, settings_.transport, tag->registry);

    {
      // A setting of 0 is raised to 1, so the group always gets a positive limit.
      const int limit = static_cast<int>(std::max(1U, settings_.max_concurrency));
      task::Group group(ctx, limit);
      for (const auto& [repository, function_images] : sorted->functions) {
        // The repository and its images are copied into the task; the rest, such as `tag_text`,
        // `remote_options` and `events`, is captured by reference and must outlive it. Those
        // locals are declared outside this block, and `wait` is called before it ends.
        group.go([&, repository = repository, function_images = function_images](
                     const Ctx& task_ctx) -> Result<void> {
          const std::string text = "Pushing function package " + repository;
          events.send_event(text, async::kEventStatusStarted);
          // A bad function reference becomes this task's result rather than an early return, so it
          // too gets a failure event and the "failed to push function" prefix.
          auto function_tag = oci::Reference::parse(repository + ":" + tag_text);
          Result<void> r = function_tag
                               ? push_index(task_ctx, function_images, *function_tag,
                                            remote_options)
                               : Result<void>(std::unexpected(std::move(function_tag).error()));
          if (!r) {
            events.send_event(text, async::kEventStatusFailure);
            return wrap(std::move(r).error(),
                        "failed to push function " + gofmt::quote(repository));
          }
          events.send_event(text, async::kEventStatusSuccess);
          return {};
        });
      }
      // The configuration must not be pushed before this point: its tag would otherwise appear
      // while functions are still missing. A failed function ends the push here, but functions
      // already pushed stay in the registry.
      if (auto r = group.wait(); !r) return std::unexpected(std::move(r).error());
    }

    const std::string text = "Pushing configuration image " + tag->to_string();
    events.send_event(text, async::kEventStatusStarted);
    if (auto r = push_image(ctx, *tag, sorted->configuration, remote_options); !r) {
      events.send_event(text, async::kEventStatusFailure);
      return wrap(std::move(r).error(), "failed to push configuration package");
    }
    events.send_event(text, async::kEventStatusSuccess);
    // The configuration tag, including the generated text when the caller gave none, so the caller
    // learns what was pushed.
    return *tag;
  }

 private:
  PusherSettings settings_;
};

}  // namespace

std::unique_ptr<Pusher> new_pusher(PusherSettings settings) {
  return std::make_unique<RealPusher>(std::move(settings));
}

std::string default_push_tag(std::int64_t seconds) { return "v0.0.0-" + std::to_string(seconds); }

}  // namespace velmora::internal::project
