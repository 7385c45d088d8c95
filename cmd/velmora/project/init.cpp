/*
 * Creates a new project directory, or leaves the target as it was. run checks the name before
 * touching the file system, check_target inspects the target without writing, and scaffold then
 * does the work as one progress step. scaffold_into records each path in `made` as it goes, and
 * scaffold uses that list to undo a partial result.
 */
#include "cmd/velmora/project/init.h"

#include <sys/stat.h>

#include "platform/cel/named_formats.h"
#include "platform/fs/filesystem.h"

namespace velmora::cmd::project {
namespace {

constexpr std::string_view kInitHelp =
    R"(The `init` command creates a new project directory holding a minimal project
file, `velmora-project.yaml`, and the standard directories `apis`, `functions`,
`examples`, `tests` and `operations`.

The project name must be a valid DNS-1035 label: at most 63 lower-case letters,
digits and '-', starting with a letter and ending with a letter or digit. The
directory defaults to the project name; choose another with `--directory` or
`-d`. The directory may exist when it is empty or holds only a `.git`
directory.

## Examples

Create the project `my-project` in the directory `my-project`:

```shell
velmora project init my-project
```

Create the project `my-project` in the directory `projects/storage`:

```shell
velmora project init my-project --directory projects/storage
```
)";

constexpr std::string_view kProjectFile = "velmora-project.yaml";
constexpr const char* kDirectories[] = {"apis", "functions", "examples", "tests", "operations"};

std::string join_errors(const std::vector<std::string>& errors) {
  std::string out;
  for (const std::string& e : errors) {
    if (!out.empty()) out += "; ";
    out += e;
  }
  return out;
}

// Whether `dir` may receive the project: absent, or a directory holding at
// most a ".git" directory.
Result<void> check_target(fs::FileSystem& fs, const std::string& dir) {
  auto st = fs.stat(dir);
  if (!st) {
    // An absent target is fine, since scaffold_into creates it along with its parents.
    if (st.error().code() == Code::kNotFound) return {};
    return wrap(std::move(st).error(), "failed to stat directory " + dir);
  }
  if (!st->is_dir) return fail(Code::kInvalidArgument, "path " + dir + " is not a directory");
  auto entries = fs.read_dir(dir);
  if (!entries) return wrap(std::move(entries).error(), "failed to read directory " + dir);
  for (const std::string& e : *entries) {
    if (e == ".git") {
      // lstat does not follow links, so a `.git` that is a symbolic link or a plain file, as in a
      // linked Git worktree, counts as content and the target is refused. So does one that cannot
      // be examined.
      auto git = fs.lstat(fs::join(dir, e));
      if (git && git->is_dir) continue;
    }
    return fail(Code::kAlreadyExists, "directory " + dir + " is not empty");
  }
  return {};
}

Result<void> scaffold_into(fs::FileSystem& fs, const std::string& dir, const std::string& name,
                           std::vector<std::string>& made) {
  if (auto r = fs.mkdir_all(dir, 0750); !r) {
    return wrap(std::move(r).error(), "failed to create directory " + dir);
  }
  // Recorded before the write, so that a partly written file is removed too. The same order holds
  // for the directories below.
  made.push_back(fs::join(dir, kProjectFile));
  if (auto r = fs.write_file(made.back(), scaffold_project_file(name), 0600); !r) {
    return wrap(std::move(r).error(), "failed to write " + std::string(kProjectFile));
  }
  for (const char* sub : kDirectories) {
    const std::string path = fs::join(dir, sub);
    made.push_back(path);
    if (auto r = fs.mkdir_all(path, 0700); !r) {
      return wrap(std::move(r).error(), "failed to create directory " + path);
    }
    // Git does not track empty directories; this file lets each one be committed. It needs no
    // entry in `made`, because removing its directory takes it along.
    const std::string keep = fs::join(path, ".gitkeep");
    if (auto r = fs.write_file(keep, "", 0600); !r) {
      return wrap(std::move(r).error(), "failed to write " + keep);
    }
  }
  return {};
}

// Makes the project in `dir`; a failure removes what was made, so that the
// target is left as check_target found it and a retry may go ahead.
Result<void> scaffold(fs::FileSystem& fs, const std::string& dir, const std::string& name) {
  // Has to be asked before scaffold_into runs, which creates the very directories this looks for.
  const std::string made_dir = fs::first_missing_dir(fs, dir);
  std::vector<std::string> made;
  auto r = scaffold_into(fs, dir, name, made);
  if (r) return r;
  // Non-empty means the target did not exist, so everything from the first created directory down
  // can go.
  if (!made_dir.empty()) {
    (void)fs.remove_all(made_dir);
  } else {
    // The target was already there and stays, with its `.git`. If writing functions/.gitkeep
    // fails, `made` holds the project file, apis and functions, and they are removed in reverse
    // order. Errors here are dropped so that the caller sees the original failure.
    for (auto it = made.rbegin(); it != made.rend(); ++it) (void)fs.remove_all(*it);
  }
  return r;
}

}  // namespace

// The name appears twice: "shop" gives `name: shop` and a repository ending in `my-org/shop`. The
// tests compare this text exactly.
std::string scaffold_project_file(const std::string& name) {
  return "apiVersion: dev.velmora.io/v1alpha1\n"
         "kind: Project\n"
         "metadata:\n"
         "  name: " +
         name +
         "\n"
         "spec:\n"
         "  repository: registry.example.com/my-org/" +
         name + "\n";
}

void InitCmd::describe(cli::Record<InitCmd>& r) {
  r.detail(std::string(kInitHelp));
  r.arg("name", &InitCmd::name).help("The name of the new project.");
  r.flag("directory", &InitCmd::directory)
      .short_name('d')
      .predictor("directory")
      .help("Directory to initialize. Defaults to project name.")
      .path();
  r.run(&InitCmd::run);
}

Result<void> InitCmd::run(terminal::SpinnerPrinter& printer) {
  // Checked first because the name may become the directory: a valid label has no slash or dot, so
  // the default stays directly below the working directory.
  if (auto errors = cel::dns1035_label_errors(name); !errors.empty()) {
    return fail(
        Code::kInvalidArgument,
        "'" + name + "' is not a valid project name. DNS-1035 constraints: " + join_errors(errors));
  }
  const std::string dir = directory.empty() ? name : directory;
  auto fs = fs::new_os_filesystem();
  if (auto r = check_target(*fs, dir); !r) return r;
  return printer.wrap_with_success_spinner("Initializing project",
                                           [&] { return scaffold(*fs, dir, name); });
}

}  // namespace velmora::cmd::project
