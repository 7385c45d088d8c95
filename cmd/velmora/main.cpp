#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "cmd/velmora/app.h"
#include "platform/fs/scratch.h"

int main(int argc, char** argv) {
  std::ios::sync_with_stdio(false);
  velmora::fs::remove_scratch_on_signal();
  std::vector<std::string> args(argv + 1, argv + argc);
  try {
    int status = velmora::cmd::run_app(args, std::cout, std::cerr);
    std::cout.flush();
    return status;
  } catch (const std::exception& e) {
    // Nothing below throws across a module boundary; this is the last resort.
    std::cerr << velmora::cmd::format_report(velmora::cmd::kAppName, e.what());
    return 1;
  }
}
