#pragma once

// `function generate`: scaffolds an embedded function in a project's
// functions directory from one of the built-in template sets, wired to the
// bindings of the project's own APIs, and optionally enters it as the first
// pipeline step of a Composition.

#include <memory>
#include <string>
#include <vector>

#include "apis/dev/v1alpha1/project.h"
#include "internal/schemas/generator/generator.h"
#include "internal/schemas/runner/runner.h"
#include "internal/terminal/spinner_printer.h"
#include "platform/errors/error.h"
#include "platform/fs/base_path.h"

namespace velmora::internal::generate {

// The languages, in the order the help lists them; "go-templating" is the
// default.
inline constexpr std::string_view kLanguages[] = {"go", "go-templating", "kcl", "python"};

// A project opened for generation: the filesystem rooted at the project
// file's directory and the project with defaults.
struct ProjectContext {
  std::shared_ptr<fs::FileSystem> project_fs;
  apis::dev::v1alpha1::Project project;
};

// Makes `project_file` absolute and parses it with defaults; the errors of
// doing so as they are.
Result<ProjectContext> open_project(const std::string& project_file);

// Null when `name` is a DNS-1035 label; else "invalid function name <name
// quoted>: <the rule messages joined with "; ">" (kInvalidArgument).
Result<void> check_function_name(std::string_view name);

struct FunctionRequest {
  std::string name;
  std::string pipeline_path;  // a Composition file in the project; empty for none
  std::string language = "go-templating";
};

// How the project's API bindings are generated: the generators (empty: the
// four languages) and the container runner (null: generators that need a
// container fail), under `ctx`.
struct SchemaOptions {
  std::vector<std::shared_ptr<const schemas::generator::Interface>> generators;
  std::shared_ptr<schemas::runner::SchemaRunner> runner;
  Ctx ctx;
};

// The whole command, each stage one titled progress step. Everything that
// can refuse the request is checked before anything is written: an unknown
// language, a function directory that holds entries ("function directory %q
// already exists and is not empty"), a missing Composition ("pipeline path %q
// does not exist") or one that cannot be read, decoded or given a function
// reference. The schema bindings are regenerated and kept; when writing the
// function or its Composition step fails, the function's new files go again,
// and so does the schemas directory when this run made it.
Result<void> generate_function(const ProjectContext& project, const FunctionRequest& request,
                               terminal::SpinnerPrinter& printer, const SchemaOptions& schemas = {});

// The files of `language` for the function `name` of `project`, rendered into
// `out` as they are laid out in the function directory. Reads the schemas
// directory to wire the bindings in. "unsupported language %q" for a language
// without a template set.
Result<void> generate_function_files(const ProjectContext& project, const std::string& name,
                                     const std::string& language, fs::FileSystem& out);

// The Go module path of a function: `source` without "https://", then
// "functions" and `name`; else `repository` and `name`; else a path under
// example.com; the first that is a valid module path.
std::string function_module_path(std::string_view source, std::string_view repository,
                                 std::string_view name);

// The name of the Function object of a project's embedded function: the DNS
// label of the repository path (without the registry) of `repository`, "_"
// and `name`. "cannot build function reference from repository %q" when that
// is not a reference.
Result<std::string> function_reference_name(const std::string& repository, const std::string& name);

// The Composition in `bytes` with the step {step: `name`, functionRef.name:
// `reference`} first in its pipeline, unless a step with both is there,
// written back in normal form (typed record: comments and unknown fields
// dropped, keys sorted). "cannot unmarshal composition", "cannot marshal
// composition".
Result<std::string> add_step_to_composition(std::string_view bytes, const std::string& name,
                                            const std::string& reference);

}  // namespace velmora::internal::generate
