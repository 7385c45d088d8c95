#pragma once

// The lint framework: rules over a whole package and over single objects,
// run in order until the first one fails.

#include <functional>
#include <vector>

#include "pkg/vpkg/parser/parser.h"
#include "platform/errors/error.h"
#include "platform/kube/object.h"

namespace velmora::vpkg::parser {

using PackageLinterFn = std::function<Result<void>(const Lintable&)>;
using ObjectLinterFn = std::function<Result<void>(const kube::Object&)>;

class Linter {
 public:
  virtual ~Linter() = default;
  // The first failing rule's error, unchanged.
  virtual Result<void> lint(const Lintable& pkg) const = 0;
};

// Runs `pre` on the package, then `per_meta` on each metadata object, then
// `per_object` on each object.
class PackageLinter final : public Linter {
 public:
  PackageLinter(std::vector<PackageLinterFn> pre, std::vector<ObjectLinterFn> per_meta,
                std::vector<ObjectLinterFn> per_object)
      : pre_(std::move(pre)), per_meta_(std::move(per_meta)), per_object_(std::move(per_object)) {}
  Result<void> lint(const Lintable& pkg) const override;

 private:
  std::vector<PackageLinterFn> pre_;
  std::vector<ObjectLinterFn> per_meta_;
  std::vector<ObjectLinterFn> per_object_;
};

std::unique_ptr<Linter> new_package_linter(std::vector<PackageLinterFn> pre,
                                           std::vector<ObjectLinterFn> per_meta,
                                           std::vector<ObjectLinterFn> per_object);

// Passes when one of `rules` passes, trying them in order. An empty rule fails
// with "linter function is nil"; when none passes, "object did not pass any of
// the linters with following errors: " and their messages joined by ", ".
ObjectLinterFn or_(std::vector<ObjectLinterFn> rules);

}  // namespace velmora::vpkg::parser
