/*
 * Starts a package directory from a template repository. PackageInit::run makes or checks the
 * directory, exports the template's tree into it, reports what was cloned, prints NOTES.txt and
 * finally deals with init.sh, which it runs at once or after asking. Until the export is complete
 * a scratch guard takes back what was added; after that the files stay, even if a later step
 * fails. Both template files pass through template_file before use, and text meant for the user is
 * flushed and checked by written.
 */
#include "internal/vpkg/init.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <utility>

#include "platform/fs/scratch.h"
#include "platform/git/git.h"
#include "platform/gofmt/quote.h"
#include "platform/url/url.h"

namespace velmora::internal::vpkg {
namespace {

namespace sfs = std::filesystem;

constexpr NamedTemplate kTemplates[] = {
    {"provider-starter", "https://github.com/velmora/provider-starter"},
    {"provider-starter-generated", "https://github.com/velmora/provider-starter-generated"},
    {"function-starter-go", "https://github.com/velmora/function-starter-go"},
    {"function-starter-python", "https://github.com/velmora/function-starter-python"},
    {"configuration-starter", "https://github.com/velmora/configuration-starter"},
};

// The URL as shown to the user: its password, if any, hidden.
std::string shown_url(const std::string& raw) {
  // A string that does not parse as a URL, such as another form of git address, is left to git's
  // own redaction.
  auto u = url::parse(raw);
  return u ? u->redacted() : git::redact_url(raw);
}

Result<void> written(std::ostream& out) {
  // Flushed first, so that a write the stream had only buffered fails here and not unnoticed
  // later.
  out.flush();
  if (!out) return fail("failed to write to stdout");
  return {};
}

// A file the template put at `path`, directly in `dir`, checked as the steps
// after the clone need it: nothing there (false), a file (true), or an error.
// A link is followed only while it stays inside `dir`.
Result<bool> template_file(const std::string& dir, const std::string& path,
                           const std::string& stat_failure) {
  std::error_code ec;
  // status follows links, so a link whose target is missing counts as nothing there and gives
  // false below.
  const auto st = sfs::status(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return wrap(Error(Code::kInternal, ec.message()), stat_failure + " " + path);
  }
  if (!sfs::exists(st)) return false;
  // symlink_status looks at the link itself; st already describes its target.
  if (sfs::is_symlink(sfs::symlink_status(path, ec))) {
    const auto target = sfs::canonical(path, ec);
    const auto root = sfs::canonical(dir, ec);
    // Compared by path component: with dir at /w/p, a target /w/p/docs/n gives docs/n and passes,
    // while /w/p2/n gives ../p2/n and is refused, though its text begins with /w/p. If the target
    // could not be resolved it is empty, which makes rel empty too, so the link is refused even
    // though the second canonical call reset ec.
    const auto rel = target.lexically_relative(root);
    if (ec || rel.empty() || *rel.begin() == "..") {
      return fail(Code::kPermissionDenied, path + " links outside " + dir);
    }
  }
  // Directories, devices and pipes end here, before a later step would read or run them.
  if (!sfs::is_regular_file(st)) return fail(path + " is not a file");
  return true;
}

}  // namespace

std::span<const NamedTemplate> named_templates() { return kTemplates; }

// A name that matches no entry is returned unchanged, so a repository URL can be given in place of
// a template name.
std::string template_url(const std::string& name) {
  for (const auto& t : kTemplates) {
    if (name == t.name) return t.url;
  }
  return name;
}

Result<void> PackageInit::run(std::ostream& out, std::ostream& err, log::Logger& logger) {
  // What this run puts into the directory (the directory itself when it made it) goes
  // again if the template is not written whole, or the run is interrupted first.
  fs::Scratch placed;
  std::error_code ec;
  const auto st = sfs::status(directory, ec);
  if (sfs::exists(st)) {
    if (!sfs::is_directory(st)) return fail("path " + directory + " is not a directory");
  } else if (!ec || ec == std::errc::no_such_file_or_directory) {
    // The returned guard covers what was created here, so a failed clone takes the new directory
    // away too.
    auto made = fs::make_dirs(directory, 0750);
    if (!made) return wrap(std::move(made).error(), "failed to create directory " + directory);
    placed = std::move(*made);
    logger.debug("Created directory", {{"path", directory}});
  } else {
    return wrap(Error(Code::kInternal, ec.message()), "failed to stat directory " + directory);
  }
  if (auto ok = check_directory_content(); !ok) return ok;
  // An empty path means the directory was there already. The guard is then set up before the
  // clone, so that only what the clone adds counts as new.
  if (placed.path().empty()) {
    auto entries = fs::Scratch::new_entries_of(directory);
    if (!entries) return wrap(std::move(entries).error(), "failed to read directory " + directory);
    placed = std::move(*entries);
  }

  const std::string repo = template_url(template_);
  auto cloned = git::export_tree(ctx, {.url = repo, .ref = ref_name, .dir = directory});
  if (!cloned) {
    const Error& e = cloned.error();
    // When the clone error has a cause, that cause is wrapped directly and the outer text gives
    // way to this message.
    return wrap(e.cause() ? *e.cause() : e,
                "failed to clone repository from " + gofmt::quote(shown_url(repo)));
  }
  // The template is now whole. Errors from here on, such as a failing init script, leave it in
  // place for the user.
  placed.keep();

  out << "Initialized package " << gofmt::quote(name) << " in directory " << gofmt::quote(directory)
      << " from " << get_pretty_url(repo, cloned->commit, logger) << " ("
      << git::short_ref_name(cloned->head) << ")\n";
  if (auto ok = written(out); !ok) return ok;

  if (auto ok = handle_notes(out, logger); !ok) {
    return wrap(std::move(ok).error(), "failed to handle NOTES.txt");
  }
  if (auto ok = handle_init_script(out, err, logger); !ok) {
    return wrap(std::move(ok).error(), "failed to handle init.sh");
  }
  return {};
}

// Collects every entry that stands in the way, so the error lists them together, as in "README.md,
// go.mod".
Result<void> PackageInit::check_directory_content() const {
  auto names = fs->read_dir(directory);
  if (!names) return wrap(std::move(names).error(), "failed to read directory " + directory);
  std::string found;
  for (const auto& entry : *names) {
    if (entry == ".git") {
      // Only a real .git directory is let through. A .git file or link, or one that cannot be
      // examined, counts as content.
      auto info = fs->lstat(directory + "/" + entry);
      if (info && info->is_dir) continue;
    }
    found += (found.empty() ? "" : ", ") + entry;
  }
  if (found.empty()) return {};
  return fail("directory " + directory +
              " is not empty, contains existing files/directories: " + found);
}

// The notes are optional: without the file this succeeds and leaves only a debug line.
Result<void> PackageInit::handle_notes(std::ostream& out, log::Logger& logger) const {
  const std::string path = directory + "/NOTES.txt";
  auto found = template_file(directory, path, "failed to stat notes file");
  if (!found) return std::unexpected(std::move(found).error());
  if (!*found) {
    logger.debug("No NOTES.txt found, skipping");
    return {};
  }
  if (auto ok = print_file(*fs, out, path); !ok) {
    return wrap(std::move(ok).error(), "failed to print file " + path);
  }
  return {};
}

Result<void> PackageInit::handle_init_script(std::ostream& out, std::ostream& err,
                                             log::Logger& logger) const {
  const std::string path = directory + "/init.sh";
  auto found = template_file(directory, path, "failed to stat init.sh file");
  if (!found) return std::unexpected(std::move(found).error());
  if (!*found) {
    logger.debug("No init.sh found, skipping");
    return {};
  }
  // With run_init_script set the script runs without a question; otherwise the user is told about
  // it and asked.
  if (run_init_script) {
    if (auto ok = run_script(out, err, path); !ok) {
      return wrap(std::move(ok).error(), "failed to run init script " + path);
    }
    return {};
  }
  out << "\nFound init.sh script!\n";
  if (auto ok = written(out); !ok) return ok;
  if (auto ok = init_prompt(out, err, path); !ok) {
    return wrap(std::move(ok).error(), "failed to handle init script " + path);
  }
  return {};
}

// Viewing prints the script and asks again, so the loop ends only with a run, a refusal or an
// error. A read that yields no single word is an error, not a refusal.
Result<void> PackageInit::init_prompt(std::ostream& out, std::ostream& err,
                                      const std::string& script) const {
  while (true) {
    auto answer = prompt(out, "Do you want to run it? [y]es/[n]o/[v]iew: ");
    if (!answer) return wrap(std::move(answer).error(), "failed to prompt user");
    if (*answer == "y" || *answer == "yes") {
      if (auto ok = run_script(out, err, script); !ok) {
        return wrap(std::move(ok).error(), "failed to run init script " + script);
      }
      return {};
    }
    // Any other word declines, and declining is a success: "n", "no", but also "Y", since the
    // comparison is case-sensitive.
    if (*answer != "v" && *answer != "view") return {};
    if (auto ok = print_file(*fs, out, script); !ok) {
      return wrap(std::move(ok).error(), "failed to print file " + script);
    }
  }
}

Result<void> PackageInit::run_script(std::ostream& out, std::ostream& err,
                                     const std::string& script) const {
  // The script writes straight to our own standard streams when the parser's are
  // those; other streams (an embedding caller's) get what it wrote once it ends.
  out.flush();
  err.flush();
  // Compared by buffer, so a different stream object that writes through the buffer of std::cout
  // counts as our own output too.
  const bool own_out = out.rdbuf() == std::cout.rdbuf();
  const bool own_err = err.rdbuf() == std::cerr.rdbuf();
  // Flushes C's output streams as well, so text printed earlier comes out ahead of what the script
  // writes.
  std::fflush(nullptr);
  // The script gets the package name and the directory as its two arguments, and shares our
  // standard input so that it can ask questions itself.
  auto ran = runner->run(ctx, {.program = script,
                                 .args = {name, directory},
                                 .inherit_input = true,
                                 .out = own_out ? proc::Stream::kInherit : proc::Stream::kCapture,
                                 .err = own_err ? proc::Stream::kInherit : proc::Stream::kCapture});
  if (!ran) return std::unexpected(std::move(ran).error());
  out << ran->out;
  err << ran->err;
  return {};
}

// Appends tree and the commit to the URL's path, so /velmora/provider-starter becomes
// /velmora/provider-starter/tree/ followed by the commit. Passwords are hidden in both results,
// and a URL that does not parse costs only the commit part, not the run.
std::string PackageInit::get_pretty_url(const std::string& raw, const std::string& commit,
                                    log::Logger& logger) {
  auto u = url::parse(raw);
  if (!u) {
    logger.debug("Failed to create commit URL, will just use original url",
                 {{"error", u.error().text()}});
    return git::redact_url(raw);
  }
  return u->join_path({"tree", commit}).redacted();
}

Result<std::string> prompt(std::ostream& out, const std::string& question) {
  out << question;
  if (auto ok = written(out); !ok) return std::unexpected(std::move(ok).error());
  std::string line;
  bool ended = false;
  for (char c; !ended;) {
    // One byte at a time and past std::cin's buffer, so nothing beyond the newline is taken from
    // the input that a script started next inherits.
    const ssize_t n = ::read(0, &c, 1);
    // A signal that interrupts the read is no end of input.
    if (n < 0 && errno == EINTR) continue;
    // End of input or a read error ends the line, but what was read before still counts: "y"
    // without a newline is accepted.
    if (n <= 0) break;
    if (c == '\n') {
      ended = true;
    } else {
      line += c;
    }
  }
  std::istringstream words(line);
  std::string word, extra;
  // Exactly one word is wanted. Blanks around it are dropped, so " y " gives "y", while an empty
  // line and "yes please" both fail.
  if (!(words >> word) || (words >> extra)) return fail("failed to read from stdin");
  return word;
}

Result<void> print_file(const fs::FileSystem& fs, std::ostream& out, const std::string& path) {
  auto content = fs.read_file(path);
  if (!content) {
    // The error's own text tells the two failures apart: a message starting with "open " means the
    // file was never opened.
    const bool opened = !content.error().message().starts_with("open ");
    return wrap(std::move(content).error(),
                (opened ? "failed to read file " : "failed to open file ") + path);
  }
  // A newline on either side sets the content apart from the lines around it.
  out << '\n' << *content << '\n';
  return written(out);
}

}  // namespace velmora::internal::vpkg
