#pragma once

// The CEL rules of a structural schema (x-kubernetes-validations), compiled
// once and evaluated against objects as the API server does:
//
//   auto rules = celrules::SchemaRules::compile(schema, {.resource_root = true});
//   std::int64_t budget = 1'000'000;
//   for (const kube::FieldError& e : rules->validate(object, nullptr, budget)) ... e.text()
//
// Each rule sees `self` (the value at its node, typed by the schema) and, in
// transition rules, `oldSelf`; rules that read oldSelf are skipped when there
// is no old value (unless the rule sets optionalOldSelf, which makes oldSelf
// an optional). A failed rule gives its message, the value of its message
// expression, or "failed rule: RULE", at the node's path extended by its
// fieldPath, as the field-error type its reason names. Compile errors, run-time
// errors and exhausted cost budgets give the API server's texts.

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/json/value.h"
#include "platform/kube/field_error.h"

namespace velmora::celrules {

struct Options {
  // The root is an object of the API (apiVersion, kind and metadata.name and
  // generateName are readable even when the schema leaves them out).
  bool resource_root = true;
  // The cost one evaluation of a rule or message expression may take.
  std::uint64_t per_call_limit = 1'000'000;
};

class SchemaRules {
 public:
  // Compiles the rules of every node of `schema` (an OpenAPI v3 schema in
  // JSON). Never fails: a rule that does not compile reports its compile error
  // each time it would run. The schema is copied; the result is immutable and
  // may be used from several threads.
  static std::unique_ptr<const SchemaRules> compile(const json::Value& schema,
                                                    const Options& options);

  // Evaluates the rules against `value` (and `old`, null when there is no old
  // object), charging the cost of each evaluation to `budget`. Returns the
  // field errors in the order of the walk (schema nodes in document order of
  // the value, each node's rules in their order). Once the budget is spent it
  // reports that and evaluates nothing more.
  std::vector<kube::FieldError> validate(const json::Value& value, const json::Value* old,
                                         std::int64_t& budget) const;

  // Whether any node of the schema carries rules.
  bool empty() const;

  ~SchemaRules();
  struct Impl;

 private:
  explicit SchemaRules(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmora::celrules
