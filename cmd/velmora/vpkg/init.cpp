/*
 * Sets up the command line of `vpkg init` and hands the parsed values to
 * internal::vpkg::PackageInit, which does the work. The command derives from that class's options,
 * so parsing writes straight into them. after_apply creates the file system that run gives away,
 * so it has to come first and again before a second run. The help page is put together from the
 * list of named templates, so a template added there shows up without a change here.
 */
#include "cmd/velmora/vpkg/init.h"

#include <string>

#include "internal/vpkg/init.h"

namespace velmora::cmd::vpkg {
namespace {

// Not a printf format: help_text replaces the first `%s` and copies the rest as it is, so other
// percent signs need no doubling.
constexpr const char* kHelpFormat =
    R"(The `init` command initializes a directory that you can use to build a package.
It uses a template to initialize the directory. It can use any Git repository as
a template.

You can specify either a full Git URL or a well-known name as a template. The
following well-known template names are supported:

%s

## NOTES.txt

If the template repository contains a `NOTES.txt` file, its contents are printed
after the directory is initialized. It tells you what the template holds and
what to do next.

## init.sh

If the template repository contains an `init.sh` file, the command offers to run
it after the directory is initialized, once you confirm; you can view the script
before you decide. Use `-r` (`--run-init-script`) to run it without prompting.

## Examples

Initialize a new Go composition function named function-example:

```shell
velmora vpkg init function-example function-starter-go
```

Initialize a new provider named provider-example from a custom template:

```shell
velmora vpkg init provider-example https://github.com/example/provider-template-custom
```

Initialize a new Go composition function named function-example and run its
init.sh script without prompting or showing it:

```shell
velmora vpkg init function-example function-starter-go --run-init-script
```
)";

std::string help_text() {
  std::string list;
  for (const auto& t : internal::vpkg::named_templates()) {
    // The break goes before every item but the first, so the list ends without one and the blank
    // line after it comes from the page text.
    if (!list.empty()) list += '\n';
    list += std::string("- `") + t.name + "` ([" + t.url + "](" + t.url + "))";
  }
  std::string text = kHelpFormat;
  // The 2 is the length of `%s`. If the marker were removed from the page, find would return npos
  // and replace would throw std::out_of_range.
  text.replace(text.find("%s"), 2, list);
  return text;
}

}  // namespace

void InitCmd::describe(cli::Record<InitCmd>& r) {
  r.detail(help_text());
  r.arg("name", &InitCmd::name).help("The name of the new package to initialize.");
  r.arg("template", &InitCmd::template_)
      .help("The template name or URL to use to initialize the new package.");
  r.flag("directory", &InitCmd::directory)
      .short_name('d')
      .default_value(".")
      .predictor("directory")
      .help("The directory to initialize. It must be empty if it exists.")
      .path();
  r.flag("run-init-script", &InitCmd::run_init_script)
      .short_name('r')
      .help("Runs the init.sh script if it exists without prompting");
  r.flag("ref-name", &InitCmd::ref_name)
      .short_name('b')
      .help("The branch or tag to clone from the template repository.");
  r.after_apply(&InitCmd::after_apply);
  r.run(&InitCmd::run);
}

Result<void> InitCmd::after_apply() {
  fs = fs::new_os_filesystem();
  return {};
}

Result<void> InitCmd::run(cli::Context& ctx, runenv::Environment& env, log::Logger& logger) {
  // The cast selects the options part of this object. `fs` is null after the move.
  internal::vpkg::PackageInit init{static_cast<const internal::vpkg::InitOptions&>(*this),
                                   std::move(fs), &env.runner(), env.ctx()};
  return init.run(ctx.out(), ctx.err(), logger);
}

}  // namespace velmora::cmd::vpkg
