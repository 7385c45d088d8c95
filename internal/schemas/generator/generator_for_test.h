#pragma once

// What the generators' tests share: a runner that no in-process generator
// may call, and the files of an output tree.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/filesystem/filesystem.h"
#include "internal/schemas/runner/runner.h"

namespace velmora::internal::schemas::generator {

class NoRunner final : public runner::SchemaRunner {
 public:
  Result<void> generate(const Ctx&, fs::FileSystem&, std::string_view, std::string_view,
                        std::string_view, const std::vector<std::string>&,
                        const std::vector<runner::Option>&) override {
    ADD_FAILURE() << "the runner was called";
    return fail(Code::kInternal, "no runner");
  }
};

// The paths of the files (not directories) of `fs`, in walk order.
inline std::vector<std::string> files_of(const fs::FileSystem& fs) {
  std::vector<std::string> out;
  auto r = filesystem::walk(fs, ".", [&](const std::string& path, const fs::FileInfo* info,
                                         const Error* err) -> Result<void> {
    if (err) return std::unexpected(*err);
    if (!info->is_dir) out.push_back(path);
    return {};
  });
  EXPECT_TRUE(r.has_value());
  return out;
}

}  // namespace velmora::internal::schemas::generator
