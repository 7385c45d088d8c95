#pragma once

// `vpkg batch`: a provider family split into smaller providers, one package
// per service, built, stored and pushed by internal::vpkg::Batch.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/runenv/environment.h"
#include "platform/cli/parser.h"
#include "platform/fs/filesystem.h"
#include "platform/log/logger.h"

namespace velmora::cmd::vpkg {

struct BatchCmd {
  std::string family_base_image;
  std::string provider_name;
  std::string family_package_url_format;
  std::vector<std::string> smaller_providers;
  unsigned concurrency = 0;
  unsigned push_retry = 3;
  std::vector<std::string> platforms;  // --platform
  std::string provider_bin_root;
  std::string output_dir;
  std::vector<std::string> store_packages;
  std::string package_metadata_template;
  std::map<std::string, std::string> template_var;
  std::string service_metadata;
  std::map<std::string, std::string> examples_group_override;
  std::map<std::string, std::string> crd_group_override;
  std::map<std::string, std::string> package_repo_override;
  std::string examples_root;
  std::string crd_root;
  std::vector<std::string> ignore;
  bool build_only = false;
  std::string provider_name_suffix_for_push;

  std::unique_ptr<fs::FileSystem> fs;

  static void describe(cli::Record<BatchCmd>& r);
  Result<void> after_apply();
  Result<void> run(runenv::Environment& env, log::Logger& logger);
};

}  // namespace velmora::cmd::vpkg
