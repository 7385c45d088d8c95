// A Docker credential helper for tests (docker-credential-velmora-test): `get`
// reads a server from standard input and answers from the file that
// VELMORA_TEST_CREDENTIALS names, one "SERVER USERNAME SECRET" per line. An
// unknown server gets the helpers' "credentials not found" answer and status 1;
// a store that cannot be read, status 2.

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

int main(int argc, char** argv) {
  if (argc != 2 || std::string(argv[1]) != "get") {
    std::cerr << "usage: docker-credential-velmora-test get\n";
    return 2;
  }
  std::string server;
  std::getline(std::cin, server);
  while (!server.empty() && (server.back() == '\r' || server.back() == ' ')) server.pop_back();
  const char* store = std::getenv("VELMORA_TEST_CREDENTIALS");
  std::ifstream in(store ? store : "");
  if (!in) {
    std::cerr << "cannot read the credential store\n";
    return 2;
  }
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string s, user, secret;
    if (fields >> s >> user >> secret && s == server) {
      std::cout << "{\"ServerURL\":\"" << s << "\",\"Username\":\"" << user << "\",\"Secret\":\""
                << secret << "\"}\n";
      return 0;
    }
  }
  std::cout << "credentials not found in native keychain\n";
  return 1;
}
