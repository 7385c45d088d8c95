/*
 * Binds the flags of `vpkg batch` to the options of internal::vpkg::Batch and starts it. describe
 * registers the flags and both hooks, after_apply supplies the file system, and run moves options
 * and file system into a Batch and hands it getters for the Docker client, the transport and the
 * keychain. Because run moves them out, a BatchCmd serves for one run.
 */
#include "cmd/velmora/vpkg/batch.h"

#include "internal/vpkg/batch.h"
#include "platform/cli/paths.h"

namespace velmora::cmd::vpkg {

using Options = internal::vpkg::BatchOptions;

// Each flag names two members, BatchCmd::options and a field inside it, so parsed values land
// directly in the struct that run later moves into the batch. A new option needs its field in
// BatchOptions and a flag here, but no change in run.
void BatchCmd::describe(cli::Record<BatchCmd>& r) {
  r.flag("family-base-image", &BatchCmd::options, &Options::family_base_image)
      .required()
      .help(
          "The family image the smaller provider packages are built on; the base image of a "
          "platform is this name, \"-\" and the platform's architecture.");
  r.flag("provider-name", &BatchCmd::options, &Options::provider_name)
      .required()
      .help("The provider name that prefixes the repositories of the smaller provider packages.");
  // With provider-aws, the service ec2 and the format host/velmora/%s:v1.0.0, the package goes to
  // host/velmora/provider-aws-ec2:v1.0.0.
  r.flag("family-package-url-format", &BatchCmd::options, &Options::family_package_url_format)
      .required()
      .help(
          "The image reference of the smaller provider packages, holding \"%s\" where the "
          "repository name goes.");
  r.flag("smaller-providers", &BatchCmd::options, &Options::smaller_providers)
      .default_value("monolith")
      .help("The smaller providers (services) to build and push.");
  r.flag("concurrency", &BatchCmd::options, &Options::concurrency)
      .default_value("0")
      .help("The most smaller providers processed at once; 0 processes all of them at once.");
  // Retries come on top of the first attempt, so the default of 3 allows four pushes in all.
  r.flag("push-retry", &BatchCmd::options, &Options::push_retry)
      .default_value("3")
      .help("How often a failed push of a smaller provider package is retried.");
  // With several platforms the pushed tag is an index of one image per platform; with a single one
  // it is that plain image.
  r.flag("platform", &BatchCmd::options, &Options::platforms)
      .default_value("linux_amd64,linux_arm64")
      .help("The platforms to build, each written <OS>_<arch>, such as linux_arm64.");
  // For the service ec2 on linux_amd64 the file read is <root>/linux_amd64/ec2.
  r.flag("provider-bin-root", &BatchCmd::options, &Options::provider_bin_root)
      .short_name('p')
      .help(
          "The root of the provider binaries: the binary of a service for a platform is the file "
          "named after the service in the platform's directory.");
  // Applies to the flag registered last, so this line has to stay directly behind
  // provider-bin-root; after another flag it would demand an existing directory for that one
  // instead.
  cli::require_existing(*r.node().flags.back(), cli::PathKind::kDirectory);
  r.flag("output-dir", &BatchCmd::options, &Options::output_dir)
      .short_name('o')
      .help("The directory the package files of --store-packages are written to.");
  // Files go into one directory per platform, as in
  // <output-dir>/linux_amd64/provider-aws-s3-v1.0.0.vpkg. The platform directories have to exist
  // beforehand, or the service fails.
  r.flag("store-packages", &BatchCmd::options, &Options::store_packages)
      .help("The smaller providers whose package files are written under --output-dir.");
  r.flag("package-metadata-template", &BatchCmd::options, &Options::package_metadata_template)
      .default_value("./package/velmora.yaml.tmpl")
      .help(
          "The template of the package metadata. {{ .Service }} and {{ .Name }} are always set; "
          "further variables come from --service-metadata and --template-var.")
      .path();
  // Split at ";" so that a value may itself hold a comma: A=x,y;B=z is two variables.
  r.flag("template-var", &BatchCmd::options, &Options::template_var)
      .sep(';')
      .help("Template variables of the package metadata, for every smaller provider.");
  r.flag("service-metadata", &BatchCmd::options, &Options::service_metadata)
      .help(
          "A YAML file of template variables per smaller provider: each top-level key names a "
          "smaller provider and holds a map of variables (scalars or lists of scalars). "
          "--template-var wins over a variable of the same name.")
      .path();
  r.flag("examples-group-override", &BatchCmd::options, &Options::examples_group_override)
      .sep(';')
      .help(
          "Per smaller provider, the examples directory to use instead of the provider's name "
          "(\"*\": the whole examples root).");
  r.flag("crd-group-override", &BatchCmd::options, &Options::crd_group_override)
      .sep(';')
      .help(
          "Per smaller provider, the CRD file-name prefix to use instead of the provider's name "
          "(\"*\": every CRD file).");
  r.flag("package-repo-override", &BatchCmd::options, &Options::package_repo_override)
      .sep(';')
      .help(
          "Per smaller provider, the package repository to use instead of the provider name, "
          "\"-\" and the service.");
  r.flag("examples-root", &BatchCmd::options, &Options::examples_root)
      .short_name('e')
      .default_value("./examples")
      .help("The root of the examples directories, one per smaller provider.")
      .path();
  r.flag("crd-root", &BatchCmd::options, &Options::crd_root)
      .default_value("./package/crds")
      .help("The directory of the CRD files of all smaller providers.")
      .path();
  r.flag("ignore", &BatchCmd::options, &Options::ignore)
      .help("Paths (globs) to leave out of the smaller provider packages.");
  r.flag("build-only", &BatchCmd::options, &Options::build_only)
      .help("Only build (and store) the smaller provider packages; push nothing.");
  // With the suffix dev, provider-aws-ec2 is pushed as provider-aws-dev-ec2 and an override
  // custom-s3 as custom-s3-dev. The names of stored package files do not change.
  r.flag("provider-name-suffix-for-push", &BatchCmd::options,
         &Options::provider_name_suffix_for_push)
      .env("PROVIDER_NAME_SUFFIX_FOR_PUSH")
      .help(
          "A suffix put into the repository names when pushing: after the provider name and "
          "before the service, or after a --package-repo-override.");
  r.after_apply(&BatchCmd::after_apply);
  r.run(&BatchCmd::run);
}

// Has to run before run, which moves `fs` on as it finds it; without this step the batch would get
// a null file system.
Result<void> BatchCmd::after_apply() {
  fs = fs::new_os_filesystem();
  return {};
}

Result<void> BatchCmd::run(runenv::Environment& env, log::Logger& logger) {
  internal::vpkg::Batch batch;
  // Assigns only the BatchOptions part of the batch, which is why `fs` is handed over separately.
  static_cast<Options&>(batch) = std::move(options);
  batch.fs = std::move(fs);
  return batch.run(
      env.ctx(),
      {.docker = [&env] { return env.docker(); },
       .transport = [&env] { return env.transport(); },
       .keychain = [&env]() -> const oci::remote::Keychain& { return env.keychain(); }},
      logger);
}

}  // namespace velmora::cmd::vpkg
