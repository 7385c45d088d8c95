/*
 * Declares command-line options on a cli::Record, so that different command types offer the same
 * flags with the same spelling, defaults and help. The templates take pointers to members of T,
 * which leaves each options struct free to name its fields and tells the parser where to store the
 * values. Some helpers attach an existence check to the last entry of the command's node, so such
 * a check has to follow its declaration directly.
 */
#pragma once

// The flags both render commands declare alike.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/render/engine.h"
#include "platform/cli/parser.h"
#include "platform/cli/paths.h"

namespace velmora::cmd::render {

using ::velmora::render::EngineFlags;

// An argument that must name an existing file ("-" passes as it is).
inline void require_existing_file(std::unique_ptr<cli::Positional>& arg) {
  // The pointer is dereferenced without a test, so it must not be null.
  cli::require_existing(*arg, cli::PathKind::kFile);
}

// A required argument naming an existing YAML file.
template <class T>
void describe_input_file(cli::Record<T>& r, std::string name, std::string T::*member,
                         std::string help) {
  r.arg(std::move(name), member).predictor("yaml_file").help(std::move(help));
  // back() is the argument declared just above; another declaration in between would move the
  // check to the wrong argument.
  require_existing_file(r.node().positionals.back());
}

// --velmora-version, --velmora-image and --velmora-binary, at most one of them.
template <class T>
void describe_engine_flags(cli::Record<T>& r, EngineFlags T::*member) {
  // A second record on the same node, bound to the nested EngineFlags object: the flags appear on
  // the same command, but their values land in the member inside the options struct.
  cli::Record<EngineFlags> e(r.node(), r.self().*member);
  // The group name ties the three flags together and must be spelled alike in each; giving
  // --velmora-version together with --velmora-binary, for example, is then refused.
  e.flag("velmora-version", &EngineFlags::velmora_version)
      .placeholder("VERSION")
      .xor_group("velmora-selector")
      .help(
          "Version of the Velmora image to use for rendering. Defaults to the latest stable "
          "version.");
  e.flag("velmora-image", &EngineFlags::velmora_image)
      .placeholder("IMAGE")
      .xor_group("velmora-selector")
      .help("Override the full Velmora Docker image reference for rendering.");
  e.flag("velmora-binary", &EngineFlags::velmora_binary)
      .placeholder("PATH")
      .xor_group("velmora-selector")
      .help("Path to a local velmora binary to use instead of Docker.");
  // Meant for --velmora-binary alone, which is the last flag at this point. A flag added to this
  // helper belongs above that declaration or below this line.
  cli::require_existing(*r.node().flags.back(), cli::PathKind::kFile);
}

// The optional functions argument.
template <class T>
void describe_functions_arg(cli::Record<T>& r, std::string T::*functions) {
  // No existence check for a plain file is attached, since a directory is accepted too. When the
  // argument is left out the field stays empty, which is what sends load_functions to the project
  // file.
  r.arg("functions", functions)
      .optional()
      .predictor("yaml_file_or_directory")
      .help(
          "A YAML file or directory of YAML files specifying the Composition Functions to use to "
          "render the VR. Optional when running in a project.")
      .path();
}

// --function-annotations (-a).
template <class T>
void describe_function_annotations(cli::Record<T>& r, std::vector<std::string> T::*annotations) {
  // Each KEY=VALUE is stored as text; nothing here splits it at the equals sign or checks its
  // form.
  r.flag("function-annotations", annotations)
      .short_name('a')
      .placeholder("KEY=VALUE")
      .help(
          "Override function annotations for all functions. Provide multiple annotations by "
          "repeating the argument.");
}

// --include-context (-c).
template <class T>
void describe_include_context(cli::Record<T>& r, bool T::*include_context) {
  r.flag("include-context", include_context)
      .short_name('c')
      .help("Include the context in the rendered output as a resource of kind: Context.");
}

// --context-files and --context-values; the help texts name the pipeline's
// functions as `functions` ("Function" or "function") and the values' format
// as `format`.
template <class T>
void describe_context_flags(cli::Record<T>& r, std::map<std::string, std::string> T::*files,
                            std::map<std::string, std::string> T::*values,
                            const std::string& functions, const std::string& format) {
  // The shared sentence stops before its object so that each flag can finish it. With "function"
  // and "JSON" the two texts end in "Values must be files containing JSON." and "Values must be
  // JSON.", the latter followed by the note on precedence.
  const std::string pairs = "Comma-separated context key-value pairs to pass to the " + functions +
                            " pipeline. Values must be ";
  r.flag("context-files", files).predictor("file").help(pairs + "files containing " + format + ".");
  r.flag("context-values", values)
      .help(pairs + format + ". Keys take precedence over --context-files.");
}

// --include-function-results (-r), naming the functions as `functions`.
template <class T>
void describe_function_results(cli::Record<T>& r, bool T::*include, const std::string& functions) {
  // The name follows "messages from", so a plural such as "functions" reads well here, whereas the
  // context and required-resources texts put "pipeline" after it and suit a singular.
  r.flag("include-function-results", include)
      .short_name('r')
      .help("Include informational and warning messages from " + functions +
            " in the rendered output as resources of kind: Result.");
}

// --required-resources (-e), naming the pipeline's functions as `functions`.
template <class T>
void describe_required_resources(cli::Record<T>& r, std::string T::*required,
                                 const std::string& functions) {
  r.flag("required-resources", required)
      .short_name('e')
      .placeholder("PATH")
      .predictor("yaml_file_or_directory")
      .help("A YAML file or directory of YAML files specifying required resources to pass to the " +
            functions + " pipeline.")
      .path();
}

// --cache-dir, --max-concurrency, --project-file and --timeout.
template <class T>
void describe_project_flags(cli::Record<T>& r, std::string T::*cache_dir,
                            std::uint64_t T::*max_concurrency, std::string T::*project_file,
                            std::chrono::nanoseconds T::*timeout) {
  // There is no default value: an empty directory stands for the default package cache. The
  // environment variable can supply the value instead of the flag.
  r.flag("cache-dir", cache_dir)
      .env("VELMORA_VPKG_CACHE")
      .help("Directory for cached vpkg package contents.");
  r.flag("max-concurrency", max_concurrency)
      .default_value("8")
      .help("Maximum concurrency for building embedded functions.");
  // Because of the default, the field is filled even when the user names no project. The file's
  // existence is therefore not required here; load_functions tests it, and only when no functions
  // argument was given.
  r.flag("project-file", project_file)
      .short_name('f')
      .default_value("velmora-project.yaml")
      .predictor("yaml_file")
      .help("Path to the project file. Optional.")
      .path();
  // Defaults are given as text and parsed like user input, so "1m" becomes sixty seconds held in
  // nanoseconds.
  r.flag("timeout", timeout).default_value("1m").help("How long to run before timing out.");
}

}  // namespace velmora::cmd::render
