#pragma once

// A schema runner that plays the container's part with local processes, for
// tests that need no Docker daemon: the filesystem is written under a
// scratch <dir>/data/input/<base folder>, the command runs in
// <dir>/data/input with the stand-in tools first on the PATH, and the whole
// of <dir>/data/input comes back into the filesystem, as the container
// runner copies it back. The scratch directory is removed afterwards.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/schemas/runner/runner.h"

namespace velmora::test::standin {

class LocalSchemaRunner final : public internal::schemas::runner::SchemaRunner {
 public:
  // One run as it was asked for.
  struct Call {
    std::string image;
    std::vector<std::string> command;
    std::string base_folder;
    std::string symlink_base_path;
  };

  // `entrypoints`: the entry point of each image that has one (its words go
  // before the command); `path_dir`: the directory put first on the PATH.
  LocalSchemaRunner(std::map<std::string, std::vector<std::string>> entrypoints,
                    std::string path_dir);

  // Fails as the container runner does for a tool that exits with a status
  // other than 0 ("container exited with non-zero status: <n>, logs:
  // <output>"), and with kNotFound for an image it does not know.
  Result<void> generate(const Ctx& ctx, fs::FileSystem& fs, std::string_view base_folder,
                        std::string_view symlink_base_path, std::string_view image,
                        const std::vector<std::string>& command,
                        const std::vector<internal::schemas::runner::Option>& options) override;

  const std::vector<Call>& calls() const { return calls_; }

 private:
  std::map<std::string, std::vector<std::string>> entrypoints_;
  std::string path_dir_;
  std::vector<Call> calls_;
};

// The runner with the stand-ins of the KCL tool image (a shell and `kcl`)
// and of the Python model generator image.
std::unique_ptr<LocalSchemaRunner> new_standin_tools_runner();

}  // namespace velmora::test::standin
