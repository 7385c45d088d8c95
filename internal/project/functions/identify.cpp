/*
 * Picks the builder for a function directory and ties the builders of one run together.
 * new_identifier() moves the environment into one Shared object, and identify() makes each
 * candidate over it and returns the first whose match() says yes, so table order decides when a
 * directory fits several. Go templates are recognised by walking the whole tree, which must hold
 * at least one template and no other kind of file. The overload for a run environment wraps its
 * clients and ends in the same path.
 */
#include <algorithm>

#include "internal/project/functions/builders.h"
#include "internal/runenv/environment.h"

namespace velmora::internal::project::functions {
namespace {

// Cuts off directories first, so a dot in "a.d/x" does not count. The dot stays in the result:
// "a.tmpl.bak" gives ".bak", and ".tmpl" gives ".tmpl".
std::string extension(std::string_view name) {
  const auto slash = name.rfind('/');
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  const auto dot = name.rfind('.');
  return dot == std::string_view::npos ? "" : std::string(name.substr(dot));
}

// Walks `dir` depth-first in name order. `found` becomes true at each
// template file; anything else that is not a directory ends the walk with
// `stop` set and the answer no.
Result<void> walk_templates(const fs::FileSystem& fs, const std::string& dir, bool& found,
                            bool& stop) {
  auto names = fs.read_dir(dir);
  if (!names) return std::unexpected(std::move(names).error());
  std::sort(names->begin(), names->end());
  for (const std::string& name : *names) {
    const std::string path = dir == "." ? name : dir + "/" + name;
    // Looks at a link itself, not its target, so a link fails the regular-file test below.
    auto info = fs.lstat(path);
    if (!info) return std::unexpected(std::move(info).error());
    if (info->is_dir) {
      // `stop` must pass up through each level; otherwise the parent would go on and a later
      // template could set `found` again.
      if (auto r = walk_templates(fs, path, found, stop); !r || stop) return r;
      continue;
    }
    const std::string ext = extension(name);
    if (!info->is_regular() || (ext != ".gotmpl" && ext != ".tmpl")) {
      found = false;
      stop = true;
      return {};
    }
    found = true;
  }
  return {};
}

class RealIdentifier final : public Identifier {
 public:
  explicit RealIdentifier(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

  Result<std::unique_ptr<FunctionBuilder>> identify(const fs::FileSystem& function_fs,
                                                    Store images) const override {
    using Make = std::unique_ptr<FunctionBuilder> (*)(std::shared_ptr<Shared>, Store);
    const Make makers[] = {new_kcl_builder, new_python_builder, new_go_builder,
                           new_go_templating_builder};
    for (Make make : makers) {
      auto builder = make(shared_, images);
      auto matched = builder->match(function_fs);
      // A failed lookup ends the search, since going on could pick a builder of lower rank.
      if (!matched) {
        return wrap(std::move(matched).error(),
                    "builder \"" + builder->name() + "\" returned an error");
      }
      if (*matched) return builder;
    }
    return fail(Code::kNotFound, "no suitable builder found");
  }

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace

// A tree without files never sets `found`, so it does not match.
Result<bool> match_go_templates(const fs::FileSystem& fs) {
  bool found = false, stop = false;
  if (auto r = walk_templates(fs, ".", found, stop); !r)
    return std::unexpected(std::move(r).error());
  return found;
}

std::unique_ptr<Identifier> new_identifier(Environment env) {
  auto shared = std::make_shared<Shared>(std::move(env));
  return std::make_unique<RealIdentifier>(std::move(shared));
}

Result<std::unique_ptr<Identifier>> new_identifier(runenv::Environment& env,
                                                   std::string blob_record_dir) {
  // Fetched now because the environment holds a reference to it; Docker is asked for later,
  // through a callback that borrows `env`.
  auto transport = env.transport();
  if (!transport) return std::unexpected(std::move(transport).error());
  return new_identifier(Environment{.transport = **transport,
                                    .keychain = env.keychain(),
                                    .runner = env.runner(),
                                    .docker = [&env] { return env.docker(); },
                                    .scheme =
                                        [&env](const Ctx& ctx, std::string_view registry) {
                                          auto scheme = env.scheme(ctx, registry);
                                          // The callback cannot return an error, so a failed
                                          // lookup falls back to HTTPS.
                                          return scheme ? *scheme : oci::remote::Scheme::kHttps;
                                        },
                                    .blob_record_dir = std::move(blob_record_dir)});
}

}  // namespace velmora::internal::project::functions
