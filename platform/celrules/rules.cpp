/*
 * Compiles the validation rules embedded in an object schema and runs them against JSON values.
 * compile() builds a tree of nodes from the leaves up: a node gets a JsonShape for reading values,
 * a CEL type for checking expressions, and rules compiled against that type. validate() then walks
 * the value and the old value along the tree together, running a node's rules before its
 * children's and appending errors to one list. One cost budget passes by reference through the
 * whole walk; when it is spent, or one call exceeds its own limit, false travels up and ends the
 * walk.
 */
#include "platform/celrules/rules.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <optional>
#include <string>

#include "platform/cel/escape.h"
#include "platform/cel/kubernetes.h"
#include "platform/depth/depth.h"

namespace velmora::celrules {
namespace {

using cel::JsonShape;
using cel::TypeRef;
using kube::FieldError;

// Compared with the trimmed size in bytes, not characters: 5120 bytes still pass, 5121 do not.
constexpr std::size_t kMaxMessageBytes = 5 * 1024;

// A missing key and a value of the wrong type are treated alike, so a malformed schema member
// reads as if it were absent.
std::string str_or(const json::Value* v, std::string fallback = "") {
  return v && v->is_string() ? v->as_string() : fallback;
}
// The JSON literal true is required; a string "true" or a number counts as not set.
bool flag(const json::Value& s, std::string_view key) {
  const json::Value* v = s.find(key);
  return v && v->is_bool() && v->as_bool();
}

// Text of nothing but white space gives an empty string, which is how run_rules() spots a blank
// message.
std::string trim(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\n\r\f\v");
  if (b == std::string_view::npos) return "";
  const auto e = s.find_last_not_of(" \t\n\r\f\v");
  return std::string(s.substr(b, e - b + 1));
}

// Searches the whole expression tree by identifier name, without regard to scope, so a variable
// bound inside the expression under that name would count too.
bool mentions(const cel::Expr& e, std::string_view name) {
  if (e.kind == cel::ExprKind::kIdent && e.name == name) return true;
  // Any of these children may be null, so each is tested before the descent.
  for (const cel::Expr* c : {e.target.get(), e.iter_range.get(), e.body.get(), e.filter.get()}) {
    if (c && mentions(*c, name)) return true;
  }
  for (const auto& a : e.args) {
    if (mentions(*a, name)) return true;
  }
  for (const auto& en : e.entries) {
    if ((en.key && mentions(*en.key, name)) || (en.value && mentions(*en.value, name))) return true;
  }
  return false;
}

// A rule can run when compile_error is empty, and program is then set. A failed message expression
// also fills compile_error, though program is set by then, so test the error and not the pointer.
struct Rule {
  std::string rule, message, message_expression, field_path, reason;
  bool optional_old_self = false;
  // Marks a rule that compares two states; it is skipped when there is no old value, unless
  // optional_old_self is set.
  bool uses_old_self = false;
  std::string compile_error;  // the whole detail after "Invalid value"
  std::unique_ptr<const cel::Program> program;
  // Null when no message expression was given; the static message or the rule text is used then.
  std::unique_ptr<const cel::Program> message_program;
};

// One schema level. The pointers to other nodes, and those inside shape, are addresses within
// Impl::nodes and own nothing, so a node must stay in place once its parent refers to it.
struct Node {
  std::string type;  // the schema's "type"
  JsonShape shape;
  TypeRef cel_type;
  std::vector<Rule> rules;
  std::vector<std::pair<std::string, Node*>> properties;
  Node* items = nullptr;
  Node* additional = nullptr;
  std::vector<std::string> map_keys;
  // True also when the rules are the node's own; walk_here() uses it to leave out whole subtrees
  // that have nothing to check.
  bool has_rules_below = false;
};

// ".a.b" or ".a['b.c']" as the field path it names ("a.b", "a.b.c").
std::optional<std::string> normalize_field_path(std::string_view p) {
  // Consumes the text from the front, one step per turn. For ".a['b.c']" the first turn takes "a";
  // the second finds "']" at offset 5 of the rest and takes the 3 characters from offset 2, giving
  // "a.b.c".
  std::string out;
  while (!p.empty()) {
    if (p.front() == '.') {
      p.remove_prefix(1);
      std::size_t n = 0;
      while (n < p.size() && p[n] != '.' && p[n] != '[') ++n;
      // An empty step, as in ".a..b" or after a trailing dot, rejects the whole path.
      if (n == 0) return std::nullopt;
      if (!out.empty()) out += ".";
      out += p.substr(0, n);
      p.remove_prefix(n);
    } else if (p.starts_with("['")) {
      const auto end = p.find("']");
      if (end == std::string_view::npos) return std::nullopt;
      // A quoted step names a property too.
      if (!out.empty()) out += ".";
      out += p.substr(2, end - 2);
      p.remove_prefix(end + 2);
    } else {
      // A step has to begin with a dot or a quoted bracket, so "a.b" and ".a[0]" are refused; the
      // caller then reports at the node's own path.
      return std::nullopt;
    }
  }
  return out;
}

}  // namespace

// Owns the nodes and environments and does the work of both phases. Building fills the members;
// walking is const and keeps its progress in its arguments.
struct SchemaRules::Impl {
  cel::Env base = cel::kubernetes_env();
  std::deque<Node> nodes;  // stable addresses
  std::deque<cel::Env> envs;
  Node* root = nullptr;
  Options options;
  int type_counter = 0;

  // The levels of the schema, or of the value, that build() or walk() is in.
  struct Levels {};

  // `name` is the trail of the CEL type names of objects.
  Node* build(const json::Value& s, bool resource_root, const depth::Trail& name) {
    // Recursion goes through deepen() at each level, so build_here() must call back here and not
    // itself; a direct call would bypass the depth handling.
    return depth::deepen<Levels>([&] { return build_here(s, resource_root, name); });
  }

  Node* build_here(const json::Value& s, bool resource_root, const depth::Trail& name) {
    // The reference stays valid while children are appended below, because a deque does not move
    // its elements when it grows at the end. A vector could leave n dangling after a nested
    // build().
    Node& n = nodes.emplace_back();
    n.type = str_or(s.find("type"));
    const std::string format = str_or(s.find("format"));
    using S = JsonShape::Scalar;
    // Tested before the type, since such a value may be an integer or a string whatever "type"
    // says; with no scalar shape set, either reads as itself.
    if (flag(s, "x-kubernetes-int-or-string")) {
      n.cel_type = cel::types::dyn();
    } else if (n.type == "object") {
      const json::Value* props = s.find("properties");
      const json::Value* addl = s.find("additionalProperties");
      const bool embedded = flag(s, "x-kubernetes-embedded-resource");
      // When properties is an object it wins and additionalProperties is not built, so members
      // outside the listed ones have no node and the walk passes them over.
      if (props && props->is_object()) {
        std::vector<cel::Field> fields;
        for (const auto& [k, v] : props->as_object()) {
          // The child has to be complete first, since its CEL type goes into this object's fields.
          // The trail grows with the nesting: the items of a list "ports" under "spec" are named
          // "selfType.spec.ports.@idx".
          Node* c = build(v, false, depth::Trail(name, "." + k));
          n.properties.emplace_back(k, c);
          n.shape.properties.emplace_back(k, &c->shape);
          fields.push_back({k, c->cel_type});
        }
        // These fields go into the type alone, without a node or shape: rules can refer to them,
        // and their values read as plain JSON.
        if (resource_root || embedded) add_resource_fields(fields);
        n.cel_type = cel::types::object(name.str(), std::move(fields));
      } else if (addl && addl->is_object()) {
        n.additional = build(*addl, false, depth::Trail(name, ".@"));
        // With no properties listed, property() returns this shape for whatever key the map holds.
        n.shape.values = &n.additional->shape;
        n.cel_type = cel::types::map(cel::types::string(), n.additional->cel_type);
      } else if (resource_root || embedded) {
        std::vector<cel::Field> fields;
        add_resource_fields(fields);
        // A dynamic type lets rules name fields the schema does not list; the fixed object type
        // would know just apiVersion, kind and metadata.
        n.cel_type = flag(s, "x-kubernetes-preserve-unknown-fields")
                         ? cel::types::dyn()
                         : cel::types::object(name.str(), std::move(fields));
      } else {
        n.cel_type = flag(s, "x-kubernetes-preserve-unknown-fields")
                         ? cel::types::dyn()
                         : cel::types::map(cel::types::string(), cel::types::dyn());
      }
    } else if (n.type == "array") {
      const json::Value* items = s.find("items");
      if (items && items->is_object()) {
        n.items = build(*items, false, depth::Trail(name, ".@idx"));
        n.shape.items = &n.items->shape;
        n.cel_type = cel::types::list(n.items->cel_type);
      } else {
        // Without an item schema n.items stays null, so the walk does not enter the elements.
        n.cel_type = cel::types::list(cel::types::dyn());
      }
      const std::string lt = str_or(s.find("x-kubernetes-list-type"));
      // Makes cel::equals() compare two such lists without regard to order; an unset or other list
      // type stays atomic and compares by position.
      if (lt == "set") n.shape.list_type = JsonShape::ListType::kSet;
      if (lt == "map") {
        n.shape.list_type = JsonShape::ListType::kMap;
        // old_item() uses these keys to find the earlier version of an element; without them it
        // finds none.
        if (const json::Value* keys = s.find("x-kubernetes-list-map-keys");
            keys && keys->is_array()) {
          for (const auto& k : keys->as_array()) {
            if (k.is_string()) n.shape.map_keys.push_back(k.as_string());
          }
        }
      }
    } else if (n.type == "string") {
      // Shape and CEL type are set as a pair: the type tells the checker what a rule may do, and
      // the shape makes from_json() produce that kind from the text. Changing one alone would let
      // a rule compile against a kind it does not get at run time.
      if (format == "byte") {
        n.shape.scalar = S::kBytes;
        n.cel_type = cel::types::bytes();
      } else if (format == "date-time") {
        // Only this spelling: a "datetime" text stays a string in rules, as
        // the API server keeps it, though both spellings check the same format.
        n.shape.scalar = S::kTimestamp;
        n.cel_type = cel::types::timestamp();
      } else if (format == "duration") {
        n.shape.scalar = S::kDuration;
        n.cel_type = cel::types::duration();
      } else {
        n.cel_type = cel::types::string();
      }
    } else if (n.type == "integer") {
      // The shape lets a number written as 2.0 read as the int 2, as the type promises.
      n.shape.scalar = S::kInt;
      n.cel_type = cel::types::integer();
    } else if (n.type == "number") {
      n.shape.scalar = S::kDouble;
      n.cel_type = cel::types::floating();
    } else if (n.type == "boolean") {
      n.cel_type = cel::types::boolean();
    } else {
      // With a missing or unknown type the checker has nothing to go by, so operations on the
      // value are resolved at run time.
      n.cel_type = cel::types::dyn();
    }
    if (const json::Value* rules = s.find("x-kubernetes-validations"); rules && rules->is_array()) {
      // Has to follow the type selection above, as self is declared with n.cel_type.
      for (const auto& r : rules->as_array()) n.rules.push_back(compile_rule(r, n.cel_type));
    }
    // The children are already built, so their flags are final and one look at each is enough.
    n.has_rules_below = !n.rules.empty() || (n.items && n.items->has_rules_below) ||
                        (n.additional && n.additional->has_rules_below);
    for (const auto& p : n.properties)
      n.has_rules_below = n.has_rules_below || p.second->has_rules_below;
    return &n;
  }

  // A field the schema declares itself keeps its own type, which is why each name is looked up
  // before it is added.
  static void add_resource_fields(std::vector<cel::Field>& fields) {
    auto has = [&](std::string_view f) {
      return std::any_of(fields.begin(), fields.end(),
                         [&](const cel::Field& x) { return x.name == f; });
    };
    if (!has("apiVersion")) fields.push_back({"apiVersion", cel::types::string()});
    if (!has("kind")) fields.push_back({"kind", cel::types::string()});
    if (!has("metadata")) {
      fields.push_back(
          {"metadata", cel::types::object("metadata", {{"name", cel::types::string()},
                                                       {"generateName", cel::types::string()}})});
    }
  }

  // Does not fail as a call: a compile error is stored as text in the returned rule, and
  // run_rules() reports it when it gets to that rule.
  Rule compile_rule(const json::Value& r, const TypeRef& self_type) {
    Rule out;
    out.rule = str_or(r.find("rule"));
    out.message = str_or(r.find("message"));
    out.message_expression = str_or(r.find("messageExpression"));
    out.field_path = str_or(r.find("fieldPath"));
    out.reason = str_or(r.find("reason"));
    out.optional_old_self = flag(r, "optionalOldSelf");
    // Each rule gets its own copy of the base environment, because self and oldSelf have the type
    // of the node it belongs to.
    cel::Env& env = envs.emplace_back(base);
    env.add_variable("self", self_type);
    // With optionalOldSelf the rule sees an optional, as it also runs when there is no old value;
    // run_rules() must bind the same kind.
    env.add_variable("oldSelf",
                     out.optional_old_self ? cel::types::optional(self_type) : self_type);
    cel::CompileResult c = env.compile(out.rule);
    if (!c.program) {
      out.compile_error =
          "rule compile error: compilation failed: " + cel::format_issues(out.rule, c.issues);
      // uses_old_self is still false here, so a rule that does not compile is reported even when
      // there is no old value.
      return out;
    }
    // The static type decides, so an expression the checker cannot pin to bool is refused even if
    // it would yield one at run time.
    if (c.type->kind != cel::TypeKind::kBool) {
      out.compile_error = "rule compile error: cel expression must evaluate to a bool";
      return out;
    }
    // Has to come before the move on the next line, which leaves c.program empty.
    out.uses_old_self = mentions(*c.program->expr, "oldSelf");
    out.program = std::move(c.program);
    if (!out.message_expression.empty()) {
      cel::CompileResult m = env.compile(out.message_expression);
      if (!m.program) {
        out.compile_error =
            "messageExpression compile error: messageExpression compilation failed: " +
            cel::format_issues(out.message_expression, m.issues);
      } else if (m.type->kind != cel::TypeKind::kString) {
        out.compile_error =
            "messageExpression compile error: messageExpression must evaluate to a string";
      } else {
        out.message_program = std::move(m.program);
      }
    }
    return out;
  }

  // At the root the path is empty and no leading dot is written: child("", "a") gives "a", and
  // child("spec", "a") gives "spec.a".
  static std::string child(const std::string& path, std::string_view name) {
    return path.empty() ? std::string(name) : path + "." + std::string(name);
  }

  static FieldError invalid(const std::string& path, const Node& n, std::string detail) {
    return FieldError{FieldError::Type::kInvalid, path, n.type, std::move(detail)};
  }

  static FieldError for_reason(const std::string& path, const Node& n, std::string detail,
                               const std::string& reason) {
    if (reason == "FieldValueForbidden")
      return {FieldError::Type::kForbidden, path, std::nullopt, std::move(detail)};
    if (reason == "FieldValueRequired")
      return {FieldError::Type::kRequired, path, std::nullopt, std::move(detail)};
    // Duplicate errors carry no detail, so the rule's message does not appear in them.
    if (reason == "FieldValueDuplicate") return {FieldError::Type::kDuplicate, path, n.type, ""};
    // An absent or unrecognized reason ends up here as an invalid value.
    return invalid(path, n, std::move(detail));
  }

  static std::string rule_text(const Rule& r) {
    return r.message.empty() ? trim(r.rule) : trim(r.message);
  }

  // False once the budget is spent: nothing more runs.
  bool run_rules(const Node& n, const json::Value& v, const json::Value* old,
                 const depth::Trail& trail, std::int64_t& budget,
                 std::vector<FieldError>& out) const {
    // The path, joined only for a rule that has something to say.
    std::optional<std::string> joined;
    // Every report below asks for the path through this lambda, so the trail is joined at most
    // once per call, however many rules fail.
    const auto path = [&]() -> const std::string& {
      if (!joined) joined = trail.str();
      return *joined;
    };
    for (const Rule& r : n.rules) {
      // A rule that compares with the old value has nothing to compare on creation, so it is
      // passed over, unless it asked for an optional oldSelf.
      if (r.uses_old_self && !old && !r.optional_old_self) continue;
      // Reported without running anything, so it takes nothing from the budget, and the remaining
      // rules still run.
      if (!r.compile_error.empty()) {
        out.push_back(invalid(path(), n, r.compile_error));
        continue;
      }
      // self borrows from v and from the node's shape; both outlive the activation, which ends
      // with this turn of the loop.
      cel::Activation act{{"self", cel::Value::from_json(v, &n.shape)}};
      if (r.uses_old_self) {
        cel::Value o = old ? cel::Value::from_json(*old, &n.shape) : cel::Value();
        // A missing old value reaches this point for optionalOldSelf rules alone, as the others
        // were skipped above, so the plain binding has a real old value.
        act.set("oldSelf", r.optional_old_self
                               ? (old ? cel::Value::optional_of(o) : cel::Value::optional_none())
                               : o);
      }
      const cel::EvalResult res = r.program->eval(act, {.cost_limit = options.per_call_limit});
      // A budget below zero counts as zero, as the cast would otherwise turn -1 into a huge
      // allowance. With 100 left, a cost of 100 passes and leaves 0, while 120 is refused and sets
      // the budget to -1, so a later call that passes the same budget stops at its first rule with
      // a cost.
      if (res.cost > static_cast<std::uint64_t>(std::max<std::int64_t>(budget, 0))) {
        out.push_back(invalid(path(), n,
                              "validation failed due to running out of cost budget, no further "
                              "validation rules will be run"));
        budget = -1;
        return false;
      }
      budget -= static_cast<std::int64_t>(res.cost);
      // The cost has been charged by now, so failed evaluations use up budget too. The start of
      // the error text selects the wording, so these checks depend on how the evaluator phrases
      // its errors.
      if (res.value.is_error()) {
        const std::string& err = res.value.error_message();
        if (err.starts_with("no such overload")) {
          out.push_back(invalid(path(), n,
                                "'" + err +
                                    "': call arguments did not match a supported "
                                    "operator, function or macro signature for rule: " +
                                    rule_text(r)));
        } else if (err.starts_with(cel::kCostLimitExceeded)) {
          out.push_back(invalid(path(), n,
                                "'" + err +
                                    "': no further validation rules will be run due "
                                    "to call cost exceeds limit for rule: " +
                                    rule_text(r)));
          // One call over its own limit ends the whole walk, though the shared budget may have
          // some left.
          return false;
        } else {
          out.push_back(invalid(path(), n, err + " evaluating rule: " + rule_text(r)));
        }
        continue;
      }
      if (res.value.kind() == cel::ValueKind::kBool && res.value.as_bool()) continue;
      std::string at = path();
      if (!r.field_path.empty()) {
        // With a node at "spec" and a fieldPath of ".a['b.c']" the error is placed at
        // "spec.a.b.c"; a fieldPath that does not parse leaves it at "spec".
        if (auto np = normalize_field_path(r.field_path)) at = child(path(), *np);
      }
      const std::string fallback =
          r.message.empty() ? "failed rule: " + trim(r.rule) : trim(r.message);
      if (!r.message_program) {
        out.push_back(for_reason(at, n, fallback, r.reason));
        continue;
      }
      // Runs on the same activation as the rule, and only after the rule has failed, so a passing
      // rule does not pay for its message.
      const cel::EvalResult m =
          r.message_program->eval(act, {.cost_limit = options.per_call_limit});
      // The rule's cost is already taken off, so the message has to fit into what is left.
      if (m.cost > static_cast<std::uint64_t>(std::max<std::int64_t>(budget, 0))) {
        out.push_back(invalid(at, n,
                              "messageExpression evaluation failed due to running out of cost "
                              "budget, no further validation rules will be run"));
        budget = -1;
        return false;
      }
      if (m.cost_exceeded) {
        out.push_back(invalid(at, n,
                              "no further validation rules will be run due to call cost exceeds "
                              "limit for messageExpression: " +
                                  r.message_expression));
        // The rule's own failure is not added: the limit error stands in its place, and the walk
        // ends.
        return false;
      }
      budget -= static_cast<std::int64_t>(m.cost);
      std::string msg;
      // A result of another kind leaves msg empty, which leads to the fallback below.
      if (m.value.kind() == cel::ValueKind::kString) msg = trim(m.value.str());
      // A message expression that fails, or gives an empty, multi-line or
      // over-long text, falls back to the message.
      if (m.value.is_error() || msg.empty() || msg.size() > kMaxMessageBytes ||
          msg.find_first_of("\r\n") != std::string::npos) {
        msg = fallback;
      }
      out.push_back(for_reason(at, n, msg, r.reason));
    }
    return true;
  }

  // Finds the earlier version of a list element. Elements are matched by key in map-typed lists
  // alone; for other lists the result is null, so rules on their elements that need oldSelf are
  // skipped or see an empty optional.
  static const json::Value* old_item(const Node& n, const json::Value& item, const json::Value* old,
                                     std::size_t index) {
    if (!old || !old->is_array()) return nullptr;
    if (n.shape.list_type == JsonShape::ListType::kMap && !n.shape.map_keys.empty()) {
      for (const auto& o : old->as_array()) {
        bool same = o.is_object() && item.is_object();
        for (const std::string& k : n.shape.map_keys) {
          if (!same) break;
          const json::Value *a = item.find(k), *b = o.find(k);
          // A key missing on both sides counts as equal, and one missing on a single side does
          // not. With keys name and port, {name: a, port: 80} matches an old {name: a, port: 80}
          // at any position, but not an old {name: a}.
          same = (a == nullptr) == (b == nullptr) && (!a || *a == *b);
        }
        if (same) return &o;
      }
      return nullptr;
    }
    (void)index;
    return nullptr;
  }

  // `path` is a trail, joined only where a rule reports: a value nests as
  // deep as its schema, and a path joined at each level would take the
  // square of that.
  bool walk(const Node& n, const json::Value& v, const json::Value* old, const depth::Trail& path,
            std::int64_t& budget, std::vector<FieldError>& out) const {
    return depth::deepen<Levels>([&] { return walk_here(n, v, old, path, budget, out); });
  }

  bool walk_here(const Node& n, const json::Value& v, const json::Value* old,
                 const depth::Trail& path, std::int64_t& budget,
                 std::vector<FieldError>& out) const {
    // A null value is not checked, nor is anything below it.
    if (!n.has_rules_below || v.is_null()) return true;
    if (!run_rules(n, v, old, path, budget, out)) return false;
    if (v.is_object()) {
      // Goes through the members the value has, so the rules of a property that is absent do not
      // run.
      for (const auto& [k, child_value] : v.as_object()) {
        const Node* c = nullptr;
        for (const auto& p : n.properties) {
          if (p.first == k) c = p.second;
        }
        const bool additional = !c && n.additional;
        if (additional) c = n.additional;
        if (!c) continue;
        const json::Value* o = old ? old->find(k) : nullptr;
        // The first step has no dot, a named property gets one, and a map key goes in brackets:
        // "spec", then "spec.labels", then "spec.labels[app]".
        const depth::Trail p(path, additional ? "[" + k + "]" : path.at_start() ? k : "." + k);
        if (!walk(*c, child_value, o, p, budget, out)) return false;
      }
    } else if (v.is_array() && n.items) {
      const auto& arr = v.as_array();
      for (std::size_t i = 0; i < arr.size(); ++i) {
        const depth::Trail p(path, "[" + std::to_string(i) + "]");
        // The old element is looked up by key, so a reordered map-typed list is still compared
        // with the right predecessors, at the price of a scan of the old list per element.
        if (!walk(*n.items, arr[i], old_item(n, arr[i], old, i), p, budget, out)) return false;
      }
    }
    return true;
  }
};

SchemaRules::SchemaRules(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// The CEL types of a deep schema nest as deep as it, and each frees the one inside it:
// a deep schema's go on a deep stack.
SchemaRules::~SchemaRules() {
  if (!impl_) return;
  // The node count serves as a bound on the depth, since each level of the schema adds at least
  // one node. It is read before the reset that frees the nodes.
  depth::with_stack_for(impl_->nodes.size(), [&] { impl_.reset(); });
}

// Returns an object even when rules are broken; their errors come out of validate().
std::unique_ptr<const SchemaRules> SchemaRules::compile(const json::Value& schema,
                                                        const Options& options) {
  auto impl = std::make_unique<Impl>();
  impl->options = options;
  impl->root = impl->build(schema, options.resource_root, depth::Trail("selfType"));
  return std::unique_ptr<const SchemaRules>(new SchemaRules(std::move(impl)));
}

// The budget is reduced in place, so a caller may pass one budget through several calls to limit
// their total cost. A null old value means there is no earlier state.
std::vector<FieldError> SchemaRules::validate(const json::Value& value, const json::Value* old,
                                              std::int64_t& budget) const {
  std::vector<FieldError> out;
  // The result is not needed, because each way of stopping early has already added its error to
  // out.
  impl_->walk(*impl_->root, value, old, depth::Trail(""), budget, out);
  return out;
}

// Rules that failed to compile count as present, so their errors are not lost to a caller that
// skips empty rule sets.
bool SchemaRules::empty() const { return !impl_->root->has_rules_below; }

}  // namespace velmora::celrules
