#pragma once

// A full disk for one run of the binary (Binary::run_through): a small tmpfs
// mounted in a private mount namespace of the run's own (unshare) over a
// directory of the test's scratch tree. It goes with the run, and no other
// process sees it; what the command left there is printed before it goes.

#include <string>
#include <vector>

#include "test/e2e/binary.h"

namespace velmora::e2e {

// The prefix that runs the command on a full disk at `dir`: it mounts the
// tmpfs there, runs the shell text `setup` in it, fills it until `free_blocks`
// blocks are left, runs the command, then prints on standard output "status N"
// and every entry left but the filler, sorted, a directory as "./path/" and a
// file as "./path: " with its bytes (a final line break dropped). With `retry`,
// it then frees the disk and runs and prints once more.
inline std::vector<std::string> on_full_disk(const std::string& dir, const std::string& setup,
                                             long free_blocks, bool retry) {
  const std::string script =
      "set -e\n"
      "export LC_ALL=C\n"
      "disk=$1; shift\n"
      "mount -t tmpfs -o size=1m,mode=0755 velmora-test-full \"$disk\"\n"
      "cd \"$disk\"\n" +
      setup +
      "\n"
      "avail=$(stat -f -c %a .); size=$(stat -f -c %S .)\n"
      "yes 2>&- | head -c $(( (avail - " +
      std::to_string(free_blocks) +
      ") * size )) > .filler || true\n"
      "show() {\n"
      "  echo \"status $1\"\n"
      "  find . -mindepth 1 ! -name .filler | sort | while read -r e; do\n"
      "    if [ -f \"$e\" ]; then echo \"$e: $(cat \"$e\")\"; else echo \"$e/\"; fi\n"
      "  done\n"
      "}\n"
      "set +e\n"
      "\"$@\"; show $?\n" +
      (retry ? "rm -f .filler\n\"$@\"; show $?\n" : "");
  return {"unshare", "--mount", "--propagation", "private", "sh", "-c", script, "sh", dir};
}

// Whether runs can have a disk of their own here (the privilege to make mount
// namespaces and tmpfs mounts), tried on `dir`.
inline bool private_disks_work(const std::string& dir) {
  Binary probe;
  probe.run_through({"unshare", "--mount", "--propagation", "private", "sh", "-c",
                     "mount -t tmpfs -o size=64k velmora-test-probe \"$1\" && shift && "
                     "exec \"$@\"",
                     "sh", dir});
  return probe.run({"--help"}).status == 0;
}

}  // namespace velmora::e2e
