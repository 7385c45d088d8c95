#pragma once

// A small command tree for the tests of help pages and the reference: a group
// with two commands, a beta command, a hidden alpha command, a hidden command
// and a plain leaf, with application flags, defaults, environment variables,
// an alias, a negatable flag and optional arguments.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/cli/parser.h"

namespace velmora::cmd::help::demo {

struct BuildCmd {
  std::string source;
  std::vector<std::string> extra;
  std::string output;
  int jobs = 0;
  bool dry_run = false;
  static void describe(cli::Record<BuildCmd>& r);
  Result<void> run() { return {}; }
};

struct PushCmd {
  std::string registry;
  static void describe(cli::Record<PushCmd>& r);
  Result<void> run() { return {}; }
};

struct PackageCmd {
  BuildCmd build;
  PushCmd push;
  static void describe(cli::Record<PackageCmd>& r);
};

struct LeafCmd {
  static void describe(cli::Record<LeafCmd>& r) { r.run(&LeafCmd::run); }
  Result<void> run() { return {}; }
};

struct Demo {
  PackageCmd package;
  LeafCmd beta_thing;
  LeafCmd experiment;
  LeafCmd secret;
  LeafCmd version;
  std::string config;
  bool verbose = false;
  static void describe(cli::Record<Demo>& r);
};

// The tree of `root` as the tool sets it up: application "demo", its
// description, the help printer installed, beta enabled and alpha disabled.
std::unique_ptr<cli::Parser> new_parser(Demo& root);

}  // namespace velmora::cmd::help::demo
