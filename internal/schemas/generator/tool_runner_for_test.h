#pragma once

// Test helpers of the container-backed generators: a runner that plays the
// container's round trip in memory with a scripted tool, definition files,
// and trees of files.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/schemas/runner/runner.h"
#include "platform/fs/filesystem.h"

namespace velmora::internal::schemas::generator::testing {

using Files = std::map<std::string, std::string>;

// A tree holding `files` (directories made as needed).
std::unique_ptr<fs::FileSystem> tree(const Files& files);
// Every regular file of `fs`, by path.
Files files_of(const fs::FileSystem& fs);
// Writes `data` at `path`, making its directory.
Result<void> put(fs::FileSystem& fs, const std::string& path, std::string_view data);

// The container's round trip in memory: the filesystem goes under
// <base folder>/ of a fresh tree (the container's /data/input), `tool` works
// on that tree, and the whole of it comes back into the filesystem.
class ScriptedRunner final : public runner::SchemaRunner {
 public:
  using Tool = std::function<Result<void>(fs::FileSystem& container)>;
  explicit ScriptedRunner(Tool tool) : tool_(std::move(tool)) {}

  Result<void> generate(const Ctx& ctx, fs::FileSystem& fs, std::string_view base_folder,
                        std::string_view symlink_base_path, std::string_view image,
                        const std::vector<std::string>& command,
                        const std::vector<runner::Option>& options) override;

  int calls = 0;
  std::string image;
  std::vector<std::string> command;

 private:
  Tool tool_;
};

// A tool that writes `files` into the container's tree.
ScriptedRunner::Tool writes(Files files);

// A CRD of group s3.aws.example.io, kind Bucket, versions v1beta1 and v1.
extern const std::string kBucketCRD;
// A VRD of group example.org, kind XNetwork, with the claim Network.
extern const std::string kNetworkVRD;
// `crd` (kBucketCRD) with its kind and group replaced.
std::string with_kind(std::string crd, std::string_view kind, std::string_view group);

}  // namespace velmora::internal::schemas::generator::testing
