#pragma once

// Reading and rewriting a project file (by default `velmora-project.yaml`).
// Callers pass the filesystem rooted at the project's directory and the
// file's path in it. Nothing here takes a lock: callers that rewrite the file
// from several threads serialise their update() calls.

#include <functional>
#include <memory>
#include <string>

#include "apis/dev/v1alpha1/project.h"
#include "platform/errors/error.h"
#include "platform/fs/filesystem.h"

namespace velmora::internal::project::projectfile {

using apis::dev::v1alpha1::Project;

// The file's name in a project's root.
inline constexpr std::string_view kDefaultFileName = "velmora-project.yaml";

// parse_without_defaults(), then Project::set_defaults().
Result<Project> parse(const fs::FileSystem& fs, const std::string& path);

// A project file opened for one command: the filesystem rooted at the file's
// directory on the host, the file's base name there, and the project with its
// defaults applied.
struct Opened {
  std::shared_ptr<fs::FileSystem> fs;
  std::string file_name;
  Project project;
};

// Makes `project_file` absolute and parses it (parse(): its failures as they
// are); "cannot make <path> absolute: <reason>" when there is no working
// directory to make it absolute against.
Result<Opened> open(const std::string& project_file);

// The project as the file states it, checked and validated, without
// defaults. Fails with "failed to read project file <path quoted>: <cause>",
// "failed to parse project file: <cause>" (YAML or a value of the wrong type),
// "unsupported project apiVersion <found>, expected "dev.velmora.io/v1alpha1""
// (checked first), "unsupported project kind <found>, expected "Project"", or
// "invalid project file: <joined problems>". Keys the record does not know
// are ignored.
Result<Project> parse_without_defaults(const fs::FileSystem& fs, const std::string& path);

// Reads the file as parse_without_defaults() does (its failures returned as
// they are), lets `mutate` change the project (defaults not applied, so none
// are written back), and rewrites the file as YAML with sorted keys, leaving
// out empty optional fields. The new bytes go beside the file and are renamed
// over it, keeping its mode, so a failure leaves the old file whole. The
// changed project is not validated again. Comments, unknown keys and the old
// key order are not kept. Fails with "failed to marshal project: <cause>" or
// the filesystem's write error.
Result<void> update(fs::FileSystem& fs, const std::string& path,
                    const std::function<void(Project&)>& mutate);

}  // namespace velmora::internal::project::projectfile
