#pragma once

// The command-line parser. It builds the command model from a root record
// (record.h), matches the words, runs the hook phases in order, applies and
// validates values, and calls the selected command's run operation with the
// values it asks for by type.
//
// Phases: matching (usage errors) → BeforeReset hooks → reset to defaults and
// environment → BeforeResolve → BeforeApply → apply → validation (usage errors)
// → AfterApply. A hook runs for each element of the parsed path in path order.
//
// Errors: every parsing failure carries a ParseError payload (the context and
// whether it is a usage error); usage errors carry exit status 80, the others 1.

#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/cli/bindings.h"
#include "platform/cli/model.h"
#include "platform/errors/error.h"

namespace velmora::cli {

inline constexpr int kUsageExitStatus = 80;

// One element of the parsed path: the application, a command, a flag or a
// positional argument as it stood on the line.
struct PathElement {
  Node* node = nullptr;
  Flag* flag = nullptr;
  Positional* positional = nullptr;
  std::string value;       // the word's value for flags and arguments
  bool has_value = false;  // "--flag=x", "--flag x", or an argument
  bool negated = false;    // "--no-flag"
};

struct HelpOptions {
  bool no_usage = false;
  bool summary = false;
  bool flags_last = false;
  int wrap_upper_bound = 0;
};

class Parser;

// The state of one parse: the path so far, the bound values, the output streams.
class Context {
 public:
  Context(Parser& parser, std::ostream& out, std::ostream& err);

  Parser& parser() { return parser_; }
  Node& model();
  const std::vector<PathElement>& path() const { return path_; }
  // The last command on the path, or the application.
  Node& selected() const;
  std::ostream& out() { return out_; }
  std::ostream& err() { return err_; }
  Bindings& bindings() { return bindings_; }

  // A value bound on this context, else on the parser, else null. Asking for the
  // Context or the Parser type gives those.
  template <class T>
  T* lookup();

  // Prints the help of this context with the parser's help function.
  Result<void> print_help(const HelpOptions& options = {});

  // Asks the caller of parse() to end the process with `status` (the help flag does
  // this); the remaining phases are skipped.
  void request_exit(int status) { exit_status_ = status; }
  std::optional<int> exit_requested() const { return exit_status_; }

 private:
  friend class Parser;
  Parser& parser_;
  std::ostream& out_;
  std::ostream& err_;
  std::vector<PathElement> path_;
  Bindings bindings_;
  std::optional<int> exit_status_;
};

// What a parse error carries: its context, so the fatal path can print the help
// of the command the error concerns.
struct ParseError : errors::Payload {
  Context* context = nullptr;
  bool usage = false;
};

using HelpFunction = std::function<Result<void>(const HelpOptions&, Context&)>;

struct ParserOptions {
  std::string name;         // the application name
  std::string description;  // the application's detail text
  HelpFunction help;        // replaces the built-in plain help printer
};

class Parser {
 public:
  // Builds the model from `root`, whose describe(Record<Root>&) declares the tree.
  // The root object must outlive the parser.
  template <class Root>
  static std::unique_ptr<Parser> build(Root& root, ParserOptions options);

  Node& model() { return *model_; }
  Bindings& bindings() { return bindings_; }
  const HelpFunction& help() const { return options_.help; }
  void set_help(HelpFunction help) { options_.help = std::move(help); }

  // Parses `args` (without the program name). On failure the error carries a
  // ParseError payload and an exit status. The context lives as long as the parser.
  Result<Context*> parse(const std::vector<std::string>& args, std::ostream& out,
                         std::ostream& err);
  // Calls the run operation of the selected command (and of any ancestor with one).
  Result<void> run(Context& ctx);

 private:
  Parser(std::unique_ptr<Node> model, ParserOptions options);
  void add_help_flag();
  Result<void> match(Context& ctx, const std::vector<std::string>& args);
  Result<void> run_hooks(Context& ctx, Hook Hooks::*phase);
  Result<void> reset(Context& ctx);
  Result<void> apply(Context& ctx);
  Result<void> validate(Context& ctx);

  bool help_requested_ = false;

  std::unique_ptr<Node> model_;
  ParserOptions options_;
  Bindings bindings_;
  std::vector<std::unique_ptr<Context>> contexts_;
};

// The built-in plain help page: usage line, help, arguments, flags, commands.
Result<void> plain_help(const HelpOptions& options, Context& ctx);

template <class T>
T* Context::lookup() {
  if constexpr (std::is_same_v<T, Context>) {
    return this;
  } else if constexpr (std::is_same_v<T, Parser>) {
    return &parser_;
  } else {
    if (T* v = bindings_.find<T>()) return v;
    return parser_.bindings().find<T>();
  }
}

}  // namespace velmora::cli

#include "platform/cli/record.h"

namespace velmora::cli {

template <class Root>
std::unique_ptr<Parser> Parser::build(Root& root, ParserOptions options) {
  auto node = std::make_unique<Node>();
  node->kind = NodeKind::kApplication;
  node->name = options.name;
  node->detail = options.description;
  Record<Root> record(*node, root);
  Root::describe(record);
  return std::unique_ptr<Parser>(new Parser(std::move(node), std::move(options)));
}

}  // namespace velmora::cli

namespace velmora::cli {

template <class T, class... Args>
std::function<Result<void>(Context&)> make_invoker(T* self, Result<void> (T::*fn)(Args...)) {
  return [self, fn](Context& ctx) -> Result<void> {
    auto ptrs = std::make_tuple(ctx.lookup<std::remove_cvref_t<Args>>()...);
    bool missing = false;
    std::apply([&](auto*... p) { ((missing = missing || p == nullptr), ...); }, ptrs);
    if (missing) {
      return fail(Code::kInternal, "no value is bound for a parameter of " +
                                       ctx.selected().full_path());
    }
    return std::apply([&](auto*... p) { return (self->*fn)(*p...); }, ptrs);
  };
}

}  // namespace velmora::cli
