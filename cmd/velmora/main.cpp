#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "cmd/velmora/app.h"
#include "internal/runenv/guard.h"
#include "platform/fs/scratch.h"

int main(int argc, char** argv) {
  // A write to a pipe or socket whose reader is gone fails with EPIPE rather
  // than ending the process before its clean-up; lost standard output then ends
  // the run quietly with 141 (run_app).
  ::signal(SIGPIPE, SIG_IGN);
  // The guard of a run runs the same binary (see runenv/guard.h).
  if (argc == 3 && std::string(argv[1]) == velmora::runenv::kGuardArgument) {
    return velmora::runenv::run_guard(argv[2]);
  }
  std::ios::sync_with_stdio(false);
  velmora::fs::remove_scratch_on_signal();
  std::vector<std::string> args(argv + 1, argv + argc);
  try {
    int status = velmora::cmd::run_app(args, std::cout, std::cerr, velmora::runenv::kOwnBinary);
    std::cout.flush();
    if (!velmora::cmd::work_began()) {
      // Nothing but output to finish: the process ends without destroying its
      // static data, which would only give memory back and bring in the pages
      // of code of every destructor (some ten page faults of --help).
      std::cerr.flush();
      std::fflush(nullptr);
      std::_Exit(status);
    }
    return status;
  } catch (const std::exception& e) {
    // Nothing below throws across a module boundary; this is the last resort.
    std::cerr << velmora::cmd::format_report(velmora::cmd::kAppName, e.what());
    return 1;
  }
}
