/*
 * Applies lint rules in a fixed order and stops at the first error, while or_ folds several object
 * rules into one that needs a single success. The result is itself an object rule, so it fits a
 * per_meta or per_object list or another or_.
 */
#include "pkg/vpkg/parser/linter.h"

namespace velmora::vpkg::parser {

Result<void> PackageLinter::lint(const Lintable& pkg) const {
  for (const auto& rule : pre_) {
    if (auto r = rule(pkg); !r) return r;
  }
  // Without metadata objects no per_meta rule runs, so a required count has to be checked in pre_.
  for (const auto& meta : pkg.get_meta()) {
    for (const auto& rule : per_meta_) {
      if (auto r = rule(*meta); !r) return r;
    }
  }
  for (const auto& obj : pkg.get_objects()) {
    for (const auto& rule : per_object_) {
      if (auto r = rule(*obj); !r) return r;
    }
  }
  return {};
}

std::unique_ptr<Linter> new_package_linter(std::vector<PackageLinterFn> pre,
                                           std::vector<ObjectLinterFn> per_meta,
                                           std::vector<ObjectLinterFn> per_object) {
  return std::make_unique<PackageLinter>(std::move(pre), std::move(per_meta),
                                         std::move(per_object));
}

ObjectLinterFn or_(std::vector<ObjectLinterFn> rules) {
  return [rules = std::move(rules)](const kube::Object& o) -> Result<void> {
    std::string collected;
    for (std::size_t i = 0; i < rules.size(); ++i) {
      // Checked only when reached: an earlier success hides an empty rule, and errors collected so
      // far are dropped for this one.
      if (!rules[i]) return fail(Code::kInvalidArgument, "linter function is nil");
      auto r = rules[i](o);
      if (r) return {};
      if (!collected.empty()) collected += ", ";
      collected += r.error().text();
    }
    // An empty list of rules also ends here, with nothing after the colon.
    return fail(Code::kInvalidArgument,
                "object did not pass any of the linters with following errors: " + collected);
  };
}

}  // namespace velmora::vpkg::parser
