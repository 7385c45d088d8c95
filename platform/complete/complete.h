#pragma once

// Shell completion for the command-line parser: a completion model built from
// the command tree and named predictors, and the answer to one request (the
// partial command line a shell passes in COMP_LINE, cut at COMP_POINT).
//
// What is offered for the word being typed: after a flag that takes a value,
// that flag's value predictor; for a word that starts with "-", the flags of
// the command and of the commands above it; otherwise the sub-commands and
// the predictor of the next positional argument (the last one repeats when it
// takes a list or a map). Only candidates that begin with the word are kept.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/cli/model.h"
#include "platform/errors/error.h"

namespace velmora::complete {

struct Args {
  std::vector<std::string> all;        // every word after the program name, the last included
  std::vector<std::string> completed;  // all but the last
  std::string last;                    // the word being typed; empty after a blank
  std::string last_completed;          // the word before it; empty when there is none
};

using Predictor = std::function<std::vector<std::string>(const Args&)>;
using Predictors = std::map<std::string, Predictor, std::less<>>;

class Model {
 public:
  // Reads the tree: sub-commands and flags that are not hidden, the predictor
  // each "predictor" tag names, enumerations and booleans. A tag naming no
  // predictor in `predictors` fails: `no predictor with name "x"`.
  static Result<Model> build(const cli::Node& root, const Predictors& predictors);

  // The candidates for the command line `line` (program name first).
  std::vector<std::string> complete(std::string_view line) const;

  struct Flag {
    std::vector<std::string> names;  // "--name", "-n"
    bool takes_value = false;
    Predictor value;  // may be empty
  };
  struct Command {
    std::map<std::string, std::unique_ptr<Command>, std::less<>> subs;
    std::vector<Flag> flags;
    std::vector<Predictor> args;  // one per positional argument
    bool last_repeats = false;
    const Command* parent = nullptr;
  };

 private:
  std::shared_ptr<Command> root_;
};

// The line to complete, when `comp_line` is set and not empty: cut at
// `comp_point` when that is a number inside the line.
std::optional<std::string> request_line(const char* comp_line, const char* comp_point);

// Answers a request from the environment (COMP_LINE, COMP_POINT): writes each
// candidate on its own line to `out` and returns true; returns false when
// there is no request. Fails only when the model cannot be built.
Result<bool> answer(const cli::Node& root, const Predictors& predictors, std::ostream& out);

// Files in the directory of the word being typed whose names match the glob
// `pattern`, with its sub-directories and the directory itself, in the form
// the user typed; a single directory left is opened one level.
Predictor files(std::string pattern);
// Directories only.
Predictor directories();
// The candidates of each predictor in turn.
Predictor any_of(std::vector<Predictor> predictors);

}  // namespace velmora::complete
