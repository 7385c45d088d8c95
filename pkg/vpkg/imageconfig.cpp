/*
 * Answers each image lookup from a fresh listing of the ImageConfig objects, with nothing kept
 * between calls. Every public lookup hands best_match a test for the rule it wants; best_match
 * lists and decodes the objects, drops those that fail the test and keeps the one with the longest
 * matching prefix. The lookup then turns that winner into a name and a value. Verification and
 * rewrite check the winner only after it is chosen, so an incomplete winner fails the lookup
 * instead of giving way to a shorter match.
 */
#include "pkg/vpkg/imageconfig.h"

#include <functional>
#include <utility>
#include <vector>

#include "apis/pkg/v1beta1/register.h"
#include "platform/kube/codec.h"

namespace velmora::vpkg {
namespace v1beta1 = apis::pkg::v1beta1;

// Yields a name only for errors that carry the payload config_error attaches; a listing or
// decoding failure from this store gives the empty string.
std::string image_config_name(const Error& e) {
  const auto* p = errors::find_payload<ImageConfigName>(e);
  return p ? p->name : std::string();
}

namespace {

using Candidate = std::function<bool(const v1beta1::ImageConfig&)>;

// The name travels as a payload and not in the message, so callers can get at it through
// image_config_name without parsing text.
Error config_error(const std::string& name, std::string message) {
  auto payload = std::make_shared<ImageConfigName>();
  payload->name = name;
  return Error(Code::kInvalidArgument, std::move(message)).with_payload(std::move(payload));
}

// The longest prefix of `ic`'s entries that `image` begins with; 0 for none.
std::size_t longest_prefix(const v1beta1::ImageConfig& ic, const std::string& image) {
  std::size_t best = 0;
  for (const auto& m : ic.spec.match_images) {
    // The comparison is plain text and knows no path boundaries: "r.io/o" also matches
    // "r.io/other/p". An empty prefix never counts, because its size is not greater than 0.
    if (m.prefix.size() > best && image.starts_with(m.prefix)) best = m.prefix.size();
  }
  return best;
}

class ImageConfigStore final : public ConfigStore {
 public:
  explicit ImageConfigStore(std::shared_ptr<kubeclient::Client> reader)
      : reader_(std::move(reader)) {}

  Result<ImageConfigMatch<std::optional<v1beta1::ImageVerification>>> image_verification_config_for(
      const Ctx& ctx, const std::string& image) const override {
    auto best = best_match(ctx, image, [](const v1beta1::ImageConfig& ic) {
      return ic.spec.verification.has_value();
    });
    if (!best) return std::unexpected(std::move(best).error());
    if (!*best) return ImageConfigMatch<std::optional<v1beta1::ImageVerification>>{};
    const v1beta1::ImageConfig& ic = **best;
    // The candidate test asks only for a verification section, so one without cosign can win and
    // is reported here.
    if (!ic.spec.verification->cosign) {
      return std::unexpected(
          config_error(ic.metadata.name, "cosign verification config is missing"));
    }
    return ImageConfigMatch<std::optional<v1beta1::ImageVerification>>{ic.metadata.name,
                                                                       ic.spec.verification};
  }

  Result<ImageConfigMatch<std::string>> pull_secret_for(const Ctx& ctx,
                                                        const std::string& image) const override {
    // An empty secret name already rules the object out as a candidate, so a shorter prefix with a
    // named secret can still win. This differs from the rewrite lookup, where an empty value in
    // the winner is an error.
    auto best = best_match(ctx, image, [](const v1beta1::ImageConfig& ic) {
      return ic.spec.registry && ic.spec.registry->authentication &&
             !ic.spec.registry->authentication->pull_secret_ref.name.empty();
    });
    if (!best) return std::unexpected(std::move(best).error());
    if (!*best) return ImageConfigMatch<std::string>{};
    const v1beta1::ImageConfig& ic = **best;
    return ImageConfigMatch<std::string>{ic.metadata.name,
                                         ic.spec.registry->authentication->pull_secret_ref.name};
  }

  Result<ImageConfigMatch<std::string>> rewrite_path(const Ctx& ctx,
                                                     const std::string& image) const override {
    auto best = best_match(ctx, image, [](const v1beta1::ImageConfig& ic) {
      return ic.spec.rewrite_image.has_value();
    });
    if (!best) return std::unexpected(std::move(best).error());
    if (!*best) return ImageConfigMatch<std::string>{};
    const v1beta1::ImageConfig& ic = **best;
    if (ic.spec.rewrite_image->prefix.empty()) {
      return std::unexpected(config_error(ic.metadata.name, "rewrite prefix is missing"));
    }
    // The prefix length is worked out again for the winner and equals the one best_match used, so
    // it never exceeds the image's length and substr stays in range. With the match prefix
    // "r.io/o/" (7 characters) and the rewrite prefix "m.io/x/", "r.io/o/p:v1" becomes
    // "m.io/x/p:v1".
    return ImageConfigMatch<std::string>{
        ic.metadata.name, ic.spec.rewrite_image->prefix + image.substr(longest_prefix(ic, image))};
  }

  Result<ImageConfigMatch<std::optional<v1beta1::ImageRuntime>>> runtime_config_for(
      const Ctx& ctx, const std::string& image) const override {
    auto best = best_match(
        ctx, image, [](const v1beta1::ImageConfig& ic) { return ic.spec.runtime.has_value(); });
    if (!best) return std::unexpected(std::move(best).error());
    if (!*best) return ImageConfigMatch<std::optional<v1beta1::ImageRuntime>>{};
    return ImageConfigMatch<std::optional<v1beta1::ImageRuntime>>{(*best)->metadata.name,
                                                                  (*best)->spec.runtime};
  }

 private:
  // An empty optional means that no candidate matched, which the lookups turn into an empty match
  // and not an error.
  Result<std::optional<v1beta1::ImageConfig>> best_match(const Ctx& ctx, const std::string& image,
                                                         const Candidate& candidate) const {
    auto listed = list(ctx);
    if (!listed) {
      return wrap(Error::wrap(std::move(listed).error(), "cannot list ImageConfigs"),
                  "cannot find best matching ImageConfig");
    }
    std::optional<v1beta1::ImageConfig> best;
    std::size_t best_len = 0;
    for (auto& ic : *listed) {
      if (!candidate(ic)) continue;
      // Starting from 0, the strict comparison both rejects objects without a matching prefix and
      // keeps the earlier of two equals: lengths 5, 9, 9 select the second object. Moving the
      // winner out is fine because the list is local and each element is visited once.
      if (const std::size_t n = longest_prefix(ic, image); n > best_len) {
        best_len = n;
        best = std::move(ic);
      }
    }
    return best;
  }

  Result<std::vector<v1beta1::ImageConfig>> list(const Ctx& ctx) const {
    auto l = reader_->list(ctx, v1beta1::kImageConfigGroupVersionKind, {});
    if (!l) return std::unexpected(std::move(l).error());
    std::vector<v1beta1::ImageConfig> out;
    out.reserve(l->items.size());
    for (const auto& item : l->items) {
      v1beta1::ImageConfig ic;
      // One object that cannot be decoded fails the whole lookup, even if its prefixes would not
      // have matched the image.
      if (auto d = kube::decode(item.value(), ic); !d) {
        return wrap(std::move(d).error(), "cannot decode ImageConfig " + item.get_name());
      }
      out.push_back(std::move(ic));
    }
    return out;
  }

  // The store's only state. The lookups are const and add none of their own, so concurrent use
  // depends on the reader alone.
  std::shared_ptr<kubeclient::Client> reader_;
};

}  // namespace

std::unique_ptr<ConfigStore> new_image_config_store(std::shared_ptr<kubeclient::Client> reader) {
  return std::make_unique<ImageConfigStore>(std::move(reader));
}

}  // namespace velmora::vpkg
