// The demo tree's help pages on the real standard output, for the console tests.

#include <iostream>
#include <string>
#include <vector>

#include "cmd/velmora/help/demo_tree.h"

int main(int argc, char** argv) {
  velmora::cmd::help::demo::Demo root;
  auto parser = velmora::cmd::help::demo::new_parser(root);
  auto ctx = parser->parse(std::vector<std::string>(argv + 1, argv + argc), std::cout, std::cerr);
  if (!ctx) return 1;
  return (*ctx)->exit_requested().value_or(0);
}
