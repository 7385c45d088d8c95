/*
 * Works out whether the comparison tests can run, by settling on one directory and looking in it
 * for a failure note and then for conformance.jsonl.
 */
#pragma once

// Where the test set-up installed the npm packages the tests compare with.

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#ifndef VELMORA_CEL_PEERS
#define VELMORA_CEL_PEERS ""
#endif

namespace velmora::cel {

struct TestPeers {
  bool ready = false;
  std::string dir;
  std::string why;  // when not ready
};

inline TestPeers test_peers_dir() {
  TestPeers p;
  p.dir = VELMORA_CEL_PEERS;
  // A set variable wins over the compiled-in directory, even when its value is empty.
  if (const char* env = std::getenv("VELMORA_CEL_PEERS")) p.dir = env;
  if (p.dir.empty()) {
    p.why = "no directory of npm peers configured";
    return p;
  }
  std::ifstream un(p.dir + "/unavailable");
  if (un) {
    std::stringstream s;
    s << un.rdbuf();
    p.why = "the npm packages could not be installed: " + s.str();
    return p;
  }
  if (!std::filesystem::exists(p.dir + "/conformance.jsonl")) {
    p.why = "the npm set-up has not run (ctest runs it first)";
    return p;
  }
  p.ready = true;
  return p;
}

}  // namespace velmora::cel
