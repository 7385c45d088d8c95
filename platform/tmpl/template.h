#pragma once

// A text-template engine with Go's text/template language: actions with trim
// markers, pipelines, variables, if/else/range/with/define/template/block,
// comments, the built-in functions and the missingkey option, over the generic
// value model. Maps print and range in sorted key order; values print as Go's
// fmt %v prints interface values of map[string]interface{} and []interface{}.
// Error texts are Go's ("template: NAME:LINE: ..." when parsing,
// "template: NAME:LINE:COL: executing \"NAME\" at <...>: ..." when executing).

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/error.h"
#include "platform/json/value.h"

namespace velmora::tmpl {

// A function templates may call. It gets the evaluated arguments (a missing
// value arrives as null) and returns a value or an error, which execution
// reports as "error calling NAME: <error text>". With `arity` set, a call with
// another number of arguments fails as Go's does for a fixed signature.
//
// With `params` set (one entry per argument; `arity` is then its size), each
// argument is checked as Go checks one for a parameter of that type: kInt takes
// integer constants and int values (an int64 from the data is "wrong type for
// value; expected int; got int64"), kString takes strings, kAny anything.
enum class Param { kAny, kInt, kString };
//
// With `writes_first` set, the function stands for one that changes the map it
// is given as first argument (Go maps are shared): when that argument is a
// variable ("$x"), the variable holds the function's result afterwards.
struct Function {
  std::function<Result<json::Value>(std::span<const json::Value> args)> call;
  std::optional<std::size_t> arity;
  std::vector<Param> params;
  bool writes_first = false;
};
using FuncMap = std::map<std::string, Function, std::less<>>;

// Methods of data values, as Go templates call the methods of a value's type.
// A data object whose member kTypeMember holds a text T is a value of type T: a
// field `.Name` of it that names a method registered for T calls the method
// with the object as receiver and the call's arguments (checked as a
// Function's are). No template can name the member itself.
inline constexpr std::string_view kTypeMember{"\0type", 5};
struct Method {
  std::function<Result<json::Value>(const json::Value& receiver, std::span<const json::Value> args)>
      call;
  std::optional<std::size_t> arity;
  std::vector<Param> params;
};
// Type name -> method name -> method.
using MethodMap = std::map<std::string, std::map<std::string, Method, std::less<>>, std::less<>>;

namespace internal {
struct Tree;
}

// A set of named templates sharing functions, delimiters and options. Not
// thread-safe while being changed; execute and execute_template may run
// concurrently once parsing is done.
class Template {
 public:
  explicit Template(std::string name);
  ~Template();
  Template(Template&&) noexcept;
  Template& operator=(Template&&) noexcept;

  const std::string& name() const { return name_; }
  // Adds functions (a later one replaces an earlier one of the same name,
  // including a built-in). Call before parse: parsing checks function names.
  Template& funcs(FuncMap f);
  // Adds methods of typed data values (MethodMap).
  Template& methods(MethodMap m);
  // Action delimiters for later parses; empty texts mean "{{" and "}}".
  Template& delims(std::string left, std::string right);
  // "missingkey=default" or "missingkey=invalid" (print "<no value>"),
  // "missingkey=zero", "missingkey=error"; anything else is kInvalidArgument.
  Result<void> option(std::string_view opt);
  // Parses `text` as the body of this template, adding its definitions to the
  // set (definitions replace earlier ones; an empty body never replaces a
  // non-empty one). Parse errors are kInvalidArgument with Go's text.
  Result<void> parse(std::string_view text);
  // The same for the template `name` of this set (Go's t.New(name).Parse(text)).
  Result<void> parse(std::string name, std::string_view text);
  // Whether the set holds a template of that name.
  bool defined(std::string_view name) const;

  // Executes this template on `data`, appending to `out` (also what was
  // written before a failure). Execution errors are kInvalidArgument.
  Result<void> execute(std::string& out, const json::Value& data) const;
  Result<void> execute_template(std::string& out, std::string_view name,
                                const json::Value& data) const;

 private:
  enum class MissingKey { kInvalid, kZero, kError };
  std::string name_;
  std::string left_ = "{{", right_ = "}}";
  MissingKey missing_key_ = MissingKey::kInvalid;
  FuncMap funcs_;
  MethodMap methods_;
  std::map<std::string, std::shared_ptr<internal::Tree>, std::less<>> trees_;
};

}  // namespace velmora::tmpl
