#pragma once

// Compiling and running CEL expressions.
//
//   Env env = Env::standard({});               // or kubernetes_env(), see kubernetes.h
//   env.add_variable("self", types::dyn());
//   CompileResult c = env.compile("self.size() > 2");
//   if (!c.program) { use format_issues(source, c.issues) }
//   EvalResult r = c.program->eval(Activation{{"self", Value::from_json(doc)}}, {.cost_limit = N});
//
// Compile once, evaluate many times: a Program is immutable and may be run from
// several threads at once. An Env is not thread-safe while it is being built.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/cel/ast.h"
#include "platform/cel/parser.h"
#include "platform/cel/types.h"
#include "platform/cel/value.h"

namespace velmora::cel {

class EvalState;

// An overload's implementation: the arguments (receiver first) to the result.
// Arguments are never errors: the interpreter returns an argument's error
// before calling.
using Impl = Value (*)(std::span<const Value> args);
// The cost of one call beyond the interpreter's own accounting, from its
// arguments and result; null means one unit.
using CallCost = std::uint64_t (*)(std::span<const Value> args, const Value& result);

struct Overload {
  std::string id;  // "add_int64", unique within the environment
  bool member = false;
  std::vector<TypeRef> params;  // receiver first for member overloads
  TypeRef result;
  Impl impl = nullptr;
  CallCost cost = nullptr;
};

struct EnvOptions {
  // List and map literals must have one element type (and key type).
  bool homogeneous_literals = false;
  // <, <=, >, >= between int, uint and double.
  bool cross_type_numeric_comparisons = true;
  // Literal arguments of duration(), timestamp() and matches() are checked at
  // compile time: "invalid duration argument", "invalid timestamp argument",
  // "invalid matches argument", at the literal.
  bool validate_literals = false;
  ParseOptions parse;
};

struct Program;

struct CompileResult {
  std::unique_ptr<const Program> program;  // null when issues hold an error
  std::vector<Issue> issues;
  TypeRef type;  // the type of the whole expression
};

class Env {
 public:
  // The standard definitions: operators, conversions, size, strings, regular
  // expressions (RE2), timestamps and durations, optionals.
  static Env standard(const EnvOptions& options);

  void add_variable(std::string name, TypeRef type);
  // Adds overloads to the function `name` (created when new).
  void add_function(std::string name, std::vector<Overload> overloads);
  const EnvOptions& options() const { return options_; }

  // Parses and type-checks `source`. With check = false the expression is only
  // parsed, and every call is resolved at run time from its argument values.
  CompileResult compile(std::string_view source, bool check = true) const;

  struct Function {
    std::string name;
    std::vector<Overload> overloads;
  };
  const Function* function(std::string_view name) const;
  const TypeRef* variable(std::string_view name) const;
  std::size_t variable_index(std::string_view name) const;  // npos when undeclared

 private:
  EnvOptions options_;
  std::vector<std::pair<std::string, TypeRef>> variables_;
  std::unordered_map<std::string, Function> functions_;
};

// Values of the declared variables for one evaluation.
class Activation {
 public:
  Activation() = default;
  Activation(std::initializer_list<std::pair<std::string, Value>> vars) : vars_(vars) {}
  void set(std::string name, Value v);
  const Value* find(std::string_view name) const;

 private:
  std::vector<std::pair<std::string, Value>> vars_;
};

struct EvalOptions {
  // Evaluation stops with the error "operation cancelled: actual cost limit
  // exceeded" once its cost passes this; 0 means no limit.
  std::uint64_t cost_limit = 0;
};

struct EvalResult {
  Value value;                // an error value when evaluation failed
  std::uint64_t cost = 0;     // the cost accrued, also when it failed
  bool cost_exceeded = false; // stopped by the cost limit
};

inline constexpr std::string_view kCostLimitExceeded =
    "operation cancelled: actual cost limit exceeded";

// A compiled expression; see the top of this header.
struct Program {
  ExprPtr expr;
  std::string source;
  const Env* env = nullptr;  // borrowed: the Env must outlive the program
  bool checked = false;
  // Per node id: the overloads a call may take (one when resolved statically),
  // the slot of an identifier, and constant type values.
  std::vector<std::vector<const Overload*>> candidates;
  std::vector<std::int32_t> ident_slot;  // >= 0 variable; -1 local; -2 type name; -3 unknown
  std::vector<std::string> ident_type_name;

  EvalResult eval(const Activation& vars, const EvalOptions& options = {}) const;
};

}  // namespace velmora::cel
