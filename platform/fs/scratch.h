#pragma once

// Scratch paths: the temporaries, clones and half-made trees a process creates and must
// not leave behind. A live Scratch is removed when it is destroyed, unless keep() was
// called, and also when SIGINT or SIGTERM ends the process first: by the handler that
// remove_scratch_on_signal() installs, or by an exit path that calls remove_scratch().
// Removal never follows a symbolic link: a link is removed, not what it points at.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/error.h"

namespace velmora::fs {

class Scratch {
 public:
  Scratch() = default;  // stands for nothing
  // All of `path`: a file, or a directory with everything below it. Register a path only
  // once it was created by this process, so that nobody else's file can be taken.
  static Scratch whole(std::string path);
  // The entries of the directory `dir` that are not there now; the directory itself and
  // the entries it holds at this call stay. Fails when `dir` cannot be read.
  static Result<Scratch> new_entries_of(std::string dir);

  Scratch(Scratch&& other) noexcept;
  Scratch& operator=(Scratch&& other) noexcept;
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  ~Scratch();  // removes what it stands for, unless kept

  // Leaves everything in place from now on, interrupt or not.
  void keep();
  // The registered path; empty for nothing.
  const std::string& path() const;

  struct Entry;  // what the signal handler reads; defined in scratch.cpp

 private:
  friend Result<Scratch> make_scratch_dir(std::string_view prefix, std::string_view parent);
  explicit Scratch(Entry* entry);
  void release();
  Entry* entry_ = nullptr;
};

// A new directory, private to this user, in `parent` (empty: the system's
// temporary directory, $TMPDIR, else /tmp), named `prefix` and random_suffix();
// it and everything in it go with the Scratch. Fails kInternal when it cannot be
// made.
Result<Scratch> make_scratch_dir(std::string_view prefix, std::string_view parent = {});

// Told of each scratch directory of make_scratch_dir as it is registered
// (before it is made) and once it was removed or kept: for a process that
// removes those left should this one be killed outright. Called on the thread
// that makes or drops the directory, never from a signal handler.
struct ScratchWatch {
  std::function<void(const std::string&path)> made, gone;
};
// Makes `watch` the watch of scratch directories from now on (null: none). It
// must outlive its time as the watch.
void watch_scratch_dirs(const ScratchWatch* watch);

// Twelve random letters and digits: a name part for new scratch entries that nobody
// can guess or take first.
std::string random_suffix();

// Creates the directory `path` and every missing parent with permission `perm` (less
// the umask); the result stands for the topmost directory this call created, or for
// nothing when `path` was there already. Fails with the system's reason, having
// removed what it made.
Result<Scratch> make_dirs(const std::string& path, unsigned perm);

// Removes every live scratch path now. Thread-safe and async-signal-safe; for exits that
// end the process at once (a signal watcher's exit with status 130).
void remove_scratch();

// Makes SIGINT and SIGTERM remove every live scratch path, then take their default
// effect. A signal that is ignored or handled already is left alone. Call once at start,
// before any other thread or signal watch begins.
void remove_scratch_on_signal();

}  // namespace velmora::fs
