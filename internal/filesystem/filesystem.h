#pragma once

// Operations on whole file trees that the schema machinery, the function
// builders and the generators share: a walk with slash-separated paths, the
// packing of a filesystem into an in-memory tar archive under a prefix, copies
// of files and trees, the search for folders holding files of a pattern, and a
// relative symbolic link between two directories of a project.
//
// Every operation works through fs::FileSystem (operating system, base path or
// memory); only the following of symbolic links while packing and the making
// of a link reach the host directly. All run on the caller's thread and may run
// at once on separate filesystems. Failures end the operation at once; what was
// written before stays.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/error.h"
#include "platform/fs/base_path.h"
#include "platform/fs/filesystem.h"
#include "platform/io/io.h"

namespace velmora::internal::filesystem {

// Visits the tree under `root` (backslashes read as slashes, "" as "."),
// calling `fn` for every entry, parents first and siblings in the
// filesystem's order. The root is described following links, its entries
// without (links show as links and are not entered). Paths are the parent's
// and the entry's name joined with "/" and cleaned, so a root of "." gives "a",
// then "a/b". skip_dir() from a directory skips its subtree; from any other
// entry it ends its directory's listing, and under the root it ends the walk
// and is returned. A root that cannot be described or a directory that cannot
// be listed goes to `fn` with the failure; its answer counts.
Result<void> walk(const fs::FileSystem& fs, std::string_view root, const fs::WalkFn& fn);

struct FSToTarOptions {
  // The host directory the packed filesystem shows. Symbolic links are
  // followed only when it is set.
  std::optional<std::string> symlink_base_path;
  // The owner ids of every entry, the prefix entry included; an override
  // also drops the owner name the entry would carry, so that readers that
  // prefer names agree with the id.
  std::optional<std::int64_t> uid_override;
  std::optional<std::int64_t> gid_override;
  // Walked paths that begin with one of these texts (plain text prefixes)
  // are left out: a directory with its subtree, any other entry alone.
  std::vector<std::string> excludes;
  // The modification time (seconds) of every entry, in place of the file's own,
  // so that an unchanged tree packs to the same bytes.
  std::optional<std::int64_t> mtime_override;
  // A host directory that every followed link must resolve inside (itself
  // included). A link whose final target lies elsewhere fails the packing with
  // kPermissionDenied "symbolic link <path> points outside <root>", so that a
  // tree cannot carry files from elsewhere on the machine into the archive.
  std::optional<std::string> symlink_root;
};

// The whole of `fs`, walked from ".", as an uncompressed tar archive: first a
// directory entry named `prefix` as given (mode 0777, time 0, owner 0 unless
// overridden), then every directory and regular file under the name
// join(prefix, path), with its permission bits, owner and modification time
// (rounded to the second). A symbolic link is packed by following it on the
// host: a link to a file as that file under the link's name, a link to a
// directory as the regular files below it under the link's path (links
// nested there are packed as links, never followed); a dangling link is left
// out. Fails with "failed to create prefix directory in tar archive",
// "failed to populate tar archive" (around "cannot follow symlinks unless
// base path is configured", "unhandled file mode <mode>" for devices, FIFOs
// and sockets, or the walk's own failure) or "failed to close tar archive".
Result<std::string> fs_to_tar(const fs::FileSystem& fs, std::string_view prefix,
                              const FSToTarOptions& options = {});

// The same archive as a stream that packs an entry at a time as it is read,
// so that no more than one file's content is held at once. The tree is walked
// here, and the walk's failures come back here; the files are read as the
// stream reaches them (its read fails with the packing's message), so `fs`
// must outlive the reader and hold still until the reader is done.
Result<std::unique_ptr<io::Reader>> fs_tar_reader(const fs::FileSystem& fs, std::string_view prefix,
                                                  const FSToTarOptions& options = {});

// Copies the file `source` to `destination` in `fs` when the source exists
// (following links); a missing source is success and creates nothing. A new
// destination gets 0666 less the file-creation mask. Fails with "failed to
// open source file <source>", "failed to create destination file
// <destination>" or "failed to copy file from <source> to <destination>"
// around the cause; a failure to tell whether the source exists is returned
// as it is.
Result<void> copy_file_if_exists(fs::FileSystem& fs, const std::string& source,
                                 const std::string& destination);

// Copies every regular file of `source` (walked from "." in byte order) to
// the same path in `destination`: missing directories are made (0755), files
// written whole with 0644, replacing older ones; nothing is removed.
// Symbolic links and special files are passed over, never followed, so a
// tree cannot pull in files from outside itself. Failures are returned as the
// filesystems report them.
Result<void> copy_files_between_fs(const fs::FileSystem& source, fs::FileSystem& destination);

// Copies the tree under the directory `source` to `destination` in `fs`:
// directories (the root included) are made with their parents (0755),
// regular files copied (new ones get 0666 less the file-creation mask);
// symbolic links and special files are passed over. A destination inside the
// source is refused ("failed to copy folder <source> into <destination>
// inside it"), as the copy would never end. Other failures: "failed to
// determine relative path for <path>", and the messages of
// copy_file_if_exists() for files, around the cause.
Result<void> copy_folder(fs::FileSystem& fs, const std::string& source,
                         const std::string& destination);

// The folders under `root` (`root` included, in walk order: parents first,
// siblings by name) that directly hold an entry other than a directory whose
// name matches the shell pattern `pattern` (fs::match; a malformed pattern
// matches nothing). Paths begin with `root` as given. A failure to walk or to
// list a folder is returned.
Result<std::vector<std::string>> find_nested_folders_with_pattern(const fs::FileSystem& fs,
                                                                  const std::string& root,
                                                                  std::string_view pattern);

// Makes on the host, at the place of `target_path` in `target`, a symbolic
// link that points by a relative path to the place of `source_path` in
// `source`. Whatever is at the link's place (a file, a link, an empty
// directory) is removed first. Fails with "failed to get real path for
// targetPath: <path>" / "sourcePath: <path>" (a path that leaves its base),
// "failed to get absolute path for ...", "failed to calculate relative symlink
// path from <dir> to <source>", "failed to remove existing symlink or file at
// <place>", or as symlink_failure() says.
Result<void> create_symlink(const fs::BasePathFileSystem& target, const std::string& target_path,
                            const fs::BasePathFileSystem& source, const std::string& source_path);

// The error of a failed link creation from `link` (the link's content) to
// `place`: "failed to create symlink from <link> to <place>" around the
// failure. Where the failure says the user lacks the privilege to make links
// (Windows' wording), the text, ": ", the failure's text, an empty line and
// three lines on how to get that privilege.
Error symlink_failure(std::string_view link, std::string_view place, Error failure);

// The path of a file named after an object: `dir` joined with `name` and
// `suffix` (such as ".yaml" or "/definition.yaml"). Every writer of such a
// file asks here before its first write. Fails with kInvalidArgument, "invalid
// file name <name> from an object name: <problems>", unless `name` is a DNS
// subdomain as the API server takes object names, and with "refusing to write
// <path> outside <dir>" when the joined path would leave `dir` ("" stands for
// the root of the filesystem the path is written in, and "." is the same).
Result<std::string> object_file_path(std::string_view dir, std::string_view name,
                                     std::string_view suffix);

// The refusal of an output file that is there already: "file <path, quoted> already
// exists, use --path to specify a different output path or delete the existing file".
Error output_exists(std::string_view path);

// Whether a new output file may go to `path` of `view`: refused with kPermissionDenied
// ("refusing to write <path, quoted>: " and resolve_links()'s reason) when the path, its
// symbolic links followed, leads out of the view's base (or out of the base of a view
// the view is of), and with output_exists() when anything, a link too, is there.
Result<void> check_new_output(const fs::BasePathFileSystem& view, const std::string& path);

// Writes `data` (0644) as a new output file at `path` of `view`, in directories made as
// needed (0755), checked as check_new_output() checks right before: an existing file is
// never replaced, also when another run puts it there meanwhile (output_exists()).
// Failures of the directories are wrapped "failed to create directories for the
// specified output path", those of the write itself with `write_failure` where given.
// After any failure the directories it made are gone again, where they are still empty.
Result<void> write_new_output(fs::BasePathFileSystem& view, const std::string& path,
                              std::string_view data, std::string_view write_failure = {});

}  // namespace velmora::internal::filesystem
