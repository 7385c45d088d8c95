/*
 * Runs a schema tool as a local process in a scratch directory that mirrors the container's
 * /data/input. generate records the request, checks that it can be carried out here, builds the
 * command line from the image's entry point and the command, copies the filesystem in, runs the
 * tool and copies its output back. Runs share only the list of recorded requests; the entry points
 * and the PATH directory are set at construction.
 */
#include "test/standin/schematools/local_runner.h"

#include <stdlib.h>

#include <filesystem>

#include "internal/filesystem/filesystem.h"
#include "internal/schemas/generator/kcl.h"
#include "internal/schemas/generator/python.h"
#include "platform/fs/base_path.h"
#include "platform/proc/proc.h"

namespace velmora::test::standin {

LocalSchemaRunner::LocalSchemaRunner(std::map<std::string, std::vector<std::string>> entrypoints,
                                     std::string path_dir)
    : entrypoints_(std::move(entrypoints)), path_dir_(std::move(path_dir)) {}

Result<void> LocalSchemaRunner::generate(
    const Ctx& ctx, fs::FileSystem& fs, std::string_view base_folder,
    std::string_view symlink_base_path, std::string_view image,
    const std::vector<std::string>& command,
    const std::vector<internal::schemas::runner::Option>& options) {
  // Recorded before the checks, so calls() also shows refused and failed runs.
  calls_.push_back(Call{std::string(image), command, std::string(base_folder),
                        std::string(symlink_base_path)});
  internal::schemas::runner::GenerateOptions paths;
  for (const auto& option : options) option(paths);
  if (paths.copy_to_path != paths.copy_from_path || paths.copy_to_path != paths.work_directory) {
    return fail(Code::kUnimplemented, "the local runner uses one directory for input, output and work");
  }
  std::vector<std::string> argv;
  // An entry point's words precede the command. Without one, only a command starting with sh is
  // taken, whatever the image, and its tools are found through the PATH.
  if (auto it = entrypoints_.find(std::string(image)); it != entrypoints_.end()) {
    argv = it->second;
  } else if (command.empty() || command.front() != "sh") {
    return fail(Code::kNotFound, "no local stand-in for image " + std::string(image));
  }
  argv.insert(argv.end(), command.begin(), command.end());

  std::string scratch = (std::filesystem::temp_directory_path() / "velmora-runner-XXXXXX").string();
  // mkdtemp replaces the X's in place, so paths under scratch may be built only after it.
  if (::mkdtemp(scratch.data()) == nullptr) return fail(Code::kInternal, "cannot make a scratch directory");
  const std::string input = scratch + "/data/input";
  Result<void> result = [&]() -> Result<void> {
    fs::BasePathFileSystem in(input + "/" + std::string(base_folder));
    if (auto r = in.mkdir_all(".", 0755); !r) return r;
    if (auto r = internal::filesystem::copy_files_between_fs(fs, in); !r) return r;
    auto ran = proc::new_os_runner()->run(
        ctx, proc::Command{.program = argv.front(),
                           .args = {argv.begin() + 1, argv.end()},
                           .dir = input,
                           .env = {{"PATH", path_dir_ + ":/usr/bin:/bin"}}});
    if (!ran) {
      const Error& e = ran.error();
      // An error without an exit status is passed on unchanged; one with a status gets the
      // container's wording.
      if (!e.exit_status()) return std::unexpected(e);
      return fail(Code::kInternal, "container exited with non-zero status: " +
                                       std::to_string(*e.exit_status()) + ", logs: " + e.text());
    }
    if (paths.result_path.empty()) {
      const fs::BasePathFileSystem out(input);
      return internal::filesystem::copy_files_between_fs(out, fs);
    }
    // Only the result comes back, into a filesystem the input has left.
    auto names = fs.read_dir(".");
    if (!names) return std::unexpected(std::move(names).error());
    // The tool has succeeded by now, so a failed run leaves the caller's files in place.
    for (const std::string& name : *names) {
      if (auto r = fs.remove_all(name); !r) return r;
    }
    const fs::BasePathFileSystem out(input + "/" + paths.result_path);
    fs::BasePathFileSystem back(fs, paths.result_path);
    if (auto r = back.mkdir_all(".", 0755); !r) return r;
    return internal::filesystem::copy_files_between_fs(out, back);
  }();
  // Reached after success and failure alike; the error_code form reports no exception, so a failed
  // clean-up does not replace the result.
  std::error_code ec;
  std::filesystem::remove_all(scratch, ec);
  return result;
}

// The KCL image needs no entry point here, as its command starts with sh.
std::unique_ptr<LocalSchemaRunner> new_standin_tools_runner() {
  using namespace internal::schemas::generator;
  return std::make_unique<LocalSchemaRunner>(
      std::map<std::string, std::vector<std::string>>{
          {std::string(kPythonImage), {VELMORA_STANDIN_MODEL_GENERATOR}}},
      VELMORA_STANDIN_KCL_DIR);
}

}  // namespace velmora::test::standin
