// Shows spinners on standard error for the tmux tests:
//   spinner_demo one MILLIS [fail]   one step that lasts MILLIS
//   spinner_demo many MILLIS         three steps reported as events, the last one failing
// With SCRATCH set, that directory is made and held as scratch, as a command holds its
// temporaries.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

#include "internal/terminal/spinner_printer.h"
#include "platform/fs/scratch.h"
#include "platform/term/console.h"

int main(int argc, char** argv) {
  using namespace velmora;
  if (argc < 3) return 2;
  const std::string mode = argv[1];
  const auto step = std::chrono::milliseconds(std::atoi(argv[2]));
  const bool fail = argc > 3 && std::string(argv[3]) == "fail";
  fs::remove_scratch_on_signal();
  fs::Scratch scratch;
  if (const char* dir = std::getenv("SCRATCH")) {
    std::filesystem::create_directories(std::string(dir) + "/inside");
    scratch = fs::Scratch::whole(dir);
  }
  auto printer = terminal::new_spinner_printer(std::cerr, term::can_redraw(std::cerr));
  Result<void> r;
  if (mode == "one") {
    r = printer->wrap_with_success_spinner("Building the thing", [&]() -> Result<void> {
      std::this_thread::sleep_for(step);
      if (fail) return velmora::fail(Code::kInternal, "it broke");
      return {};
    });
  } else {
    r = printer->wrap_async_with_success_spinners([&](async::EventChannel ch) -> Result<void> {
      for (const char* text : {"Fetching", "Building", "Pushing"}) {
        ch.send_event(text, async::kEventStatusStarted);
        std::this_thread::sleep_for(step);
        ch.send_event(text, std::string(text) == "Pushing" ? async::kEventStatusFailure
                                                            : async::kEventStatusSuccess);
      }
      return velmora::fail(Code::kInternal, "push refused");
    });
  }
  std::cout << (r ? "result=ok" : "result=" + r.error().text()) << std::endl;
  return r ? 0 : 1;
}
