// Name resolution and type checking of a parsed expression.

#include <map>

#include "platform/cel/env.h"
#include "platform/cel/escape.h"
#include "platform/cel/library.h"
#include "platform/cel/time.h"

namespace velmora::cel {
namespace {

// The type names that are also values (`type(1) == int`).
TypeRef type_named(std::string_view n) {
  if (n == "int") return types::integer();
  if (n == "uint") return types::uinteger();
  if (n == "double") return types::floating();
  if (n == "bool") return types::boolean();
  if (n == "string") return types::string();
  if (n == "bytes") return types::bytes();
  if (n == "null_type") return types::null_type();
  // A bare container name says nothing about its elements, so the parameters are dyn.
  if (n == "list") return types::list(types::dyn());
  if (n == "map") return types::map(types::dyn(), types::dyn());
  if (n == "type") return types::type(types::dyn());
  if (n == "optional_type") return types::optional(types::dyn());
  if (n == "google.protobuf.Timestamp") return types::timestamp();
  if (n == "google.protobuf.Duration") return types::duration();
  // Null means "not a type name" and lets ident() and collapse_qualified() go on to their next
  // choice.
  return nullptr;
}

// Spells a plain selection chain as text: a.b.c gives "a.b.c". The empty string marks a chain that
// is no qualified name, because a call, an index, a has() test or a `.?` selection sits somewhere
// in it. A leading dot on the root survives, so callers strip it before a lookup.
std::string dotted(const Expr& e) {
  if (e.kind == ExprKind::kIdent) return e.name;
  if (e.kind == ExprKind::kSelect && !e.test_only && !e.optional && e.target) {
    std::string t = dotted(*e.target);
    if (!t.empty()) return t + "." + e.name;
  }
  return "";
}

// Follows selection operands down to the first node that is not a selection; for f(x).b that is
// the call. Each selection must have a target.
const Expr& root_of(const Expr& e) {
  return e.kind == ExprKind::kSelect ? root_of(*e.target) : e;
}

using Subst = std::map<std::string, TypeRef>;

// Replaces the type parameters in t by their bindings, following a binding that itself contains
// parameters. With A bound to int, list(A) becomes list(int). A parameter without a binding turns
// into "_free", which later gives way to whatever it meets.
TypeRef substitute(const TypeRef& t, const Subst& s) {
  if (t->kind == TypeKind::kParam) {
    auto it = s.find(t->name);
    return it == s.end() ? types::param("_free") : substitute(it->second, s);
  }
  if (t->params.empty()) return t;
  // Type objects are shared between references, so a copy is changed rather than the overload's
  // own declaration.
  auto c = std::make_shared<Type>(*t);
  for (auto& p : c->params) p = substitute(p, s);
  return c;
}

// Types that fit anything during checking. The error type is among them so that one reported
// problem does not set off further reports in the enclosing expressions.
bool is_dynish(const TypeRef& t) {
  return t->kind == TypeKind::kDyn || t->kind == TypeKind::kError || t->kind == TypeKind::kParam;
}

// Matches one argument type against a declared parameter type and records type parameters in s.
// With the same s for all arguments of a call, (list(A), A) accepts list(int), int but not
// list(int), string. A failed match can leave bindings behind in s, so s must be discarded then.
bool assignable(const TypeRef& param, const TypeRef& arg, Subst& s) {
  if (param->kind == TypeKind::kParam) {
    auto it = s.find(param->name);
    if (it == s.end()) {
      s[param->name] = arg;
      return true;
    }
    // A binding made from dyn carries no information, so a later concrete type takes its place:
    // dyn followed by int leaves A bound to int.
    if (is_dynish(it->second)) {
      if (!is_dynish(arg)) it->second = arg;
      return true;
    }
    // Both directions use maps of their own so that parameters inside the argument types do not
    // mix with the overload's bindings in s. The reverse attempt matters for empty literals: A
    // bound to map(_free, _free) rejects map(int, string), since _free cannot be both, but the
    // reverse match succeeds and A becomes map(int, string).
    Subst inner;
    if (assignable(it->second, arg, inner)) return true;
    Subst back;
    if (assignable(arg, it->second, back)) {
      it->second = arg;
      return true;
    }
    return false;
  }
  if (is_dynish(param) || is_dynish(arg)) return true;
  if (arg->kind == TypeKind::kParam) return true;
  if (param->kind != arg->kind) return false;
  switch (param->kind) {
    // Opaque types share one kind, so name and parameter count must agree before the parameters
    // are compared below.
    case TypeKind::kOpaque:
      if (param->name != arg->name || param->params.size() != arg->params.size()) return false;
      break;
    case TypeKind::kObject:
      return param->name == arg->name;
    // Type values match each other whatever they denote, so type(int) is accepted where
    // type(string) is declared.
    case TypeKind::kType:
      return true;
    default:
      break;
  }
  for (std::size_t i = 0; i < param->params.size() && i < arg->params.size(); ++i) {
    if (!assignable(param->params[i], arg->params[i], s)) return false;
  }
  return true;
}

// Walks the tree once, bottom up, giving each visited node a type while it rewrites qualified
// names in place and fills the program's tables, which are indexed by node id. With check off the
// walk still resolves names and collects overloads, but stays silent about type mismatches and
// unknown names.
class Checker {
 public:
  Checker(const Env& env, Program& prog, std::vector<Issue>& issues, bool check)
      : env_(env), prog_(prog), issues_(issues), check_(check) {}

  TypeRef run(Expr& e) { return visit(e); }

 private:
  // Reporting does not stop the walk, so one compile can collect several issues.
  void error(const Expr& e, std::string message) {
    issues_.push_back(Issue{e.offset, std::move(message)});
  }

  bool is_local(std::string_view n) const {
    for (auto it = locals_.rbegin(); it != locals_.rend(); ++it) {
      if (it->first == n) return true;
    }
    return false;
  }
  // Searches from the innermost scope outwards, so a nested comprehension variable hides an outer
  // one of the same name.
  TypeRef local(std::string_view n) const {
    for (auto it = locals_.rbegin(); it != locals_.rend(); ++it) {
      if (it->first == n) return it->second;
    }
    return nullptr;
  }
  // Type names do not count as values here, which lets a qualified name start with one.
  bool names_value(const std::string& n) const {
    return is_local(n) || env_.variable(n) != nullptr;
  }

  // Records how an identifier resolves: 0 or more is the index of an environment variable, -1 a
  // comprehension variable, -2 a type name (spelled in type_name), -3 unresolved. The tables grow
  // if an id lies beyond the size that compile() gave them.
  void slot(const Expr& e, std::int32_t s, std::string type_name = "") {
    if (prog_.ident_slot.size() <= static_cast<std::size_t>(e.id)) {
      prog_.ident_slot.resize(e.id + 1, -3);
      prog_.ident_type_name.resize(e.id + 1);
    }
    prog_.ident_slot[e.id] = s;
    prog_.ident_type_name[e.id] = std::move(type_name);
  }

  TypeRef visit(Expr& e) {
    switch (e.kind) {
      case ExprKind::kConst:
        return constant_type(e.constant);
      case ExprKind::kIdent:
        return ident(e);
      case ExprKind::kSelect:
        return select(e);
      case ExprKind::kCall:
        return call(e);
      case ExprKind::kList:
        return list(e);
      case ExprKind::kMap:
        return map(e);
      case ExprKind::kStruct:
        // The field values are visited first so that their own issues are reported too. The error
        // does not depend on check_, so a struct literal never yields a program.
        for (auto& en : e.entries) visit(*en.value);
        error(e, "undeclared reference to '" + e.name + "' (in container '')");
        return types::error();
      case ExprKind::kComprehension:
        return comprehension(e);
    }
    return types::dyn();
  }

  static TypeRef constant_type(const Constant& c) {
    // The numbers are positions in the Constant variant; reordering its alternatives means
    // changing these cases as well.
    switch (c.index()) {
      case 0: return types::null_type();
      case 1: return types::boolean();
      case 2: return types::integer();
      case 3: return types::uinteger();
      case 4: return types::floating();
      case 5: return types::string();
      default: return types::bytes();
    }
  }

  TypeRef ident(Expr& e) {
    // Comprehension variables come first, then environment variables, then type names. The name is
    // looked up here with its leading dot still on, so `.x` passes over a comprehension variable x
    // and reaches the environment's x.
    if (TypeRef t = local(e.name)) {
      slot(e, -1);
      return t;
    }
    std::string name = e.name;
    if (name.starts_with(".")) name = name.substr(1);
    if (const TypeRef* t = env_.variable(name)) {
      // Stores the name without its leading dot, matching the name the slot was looked up by.
      e.name = name;
      slot(e, static_cast<std::int32_t>(env_.variable_index(name)));
      return *t;
    }
    if (TypeRef t = type_named(name)) {
      // A type name used as a value has the type of a type: `int` checks as type(int).
      slot(e, -2, runtime_type_name(*t));
      return types::type(t);
    }
    // With check off this is no issue, and the slot of -3 is all that marks the name as
    // unresolved.
    slot(e, -3);
    if (check_) error(e, "undeclared reference to '" + name + "' (in container '')");
    return types::error();
  }

  // a.b.c where `a` names no value but the whole names a variable or type.
  bool collapse_qualified(Expr& e) {
    // Returns true only if the whole of e became an identifier. If just an inner part did, the
    // result is false and select() carries on with the remaining fields.
    const Expr& root = root_of(e);
    // A root that names a value wins: with a variable `a` in scope, a.b selects a field even if a
    // variable called "a.b" exists.
    if (root.kind != ExprKind::kIdent || names_value(root.name)) return false;
    std::string n = dotted(e);
    if (n.empty()) return false;
    if (n.starts_with(".")) n = n.substr(1);
    // The longest prefix that names a variable or a type.
    std::vector<Expr*> chain;
    // The chain runs from the outermost selection inwards, so the first hit is the longest. For
    // a.b.c with a variable "a.b", the node a.b.c fails, a.b becomes an identifier, and c stays a
    // field selection.
    for (Expr* p = &e; p->kind == ExprKind::kSelect; p = p->target.get()) chain.push_back(p);
    for (std::size_t i = 0; i < chain.size(); ++i) {
      Expr* node = chain[i];
      std::string prefix = dotted(*node);
      if (prefix.starts_with(".")) prefix = prefix.substr(1);
      if (env_.variable(prefix) || type_named(prefix)) {
        node->kind = ExprKind::kIdent;
        node->name = prefix;
        // This frees the nodes further down the chain, whose pointers in `chain` then dangle, so
        // the loop must end here.
        node->target.reset();
        return i == 0;
      }
    }
    return false;
  }

  TypeRef select(Expr& e) {
    // A has() test must stay a selection, since its last name is the field being tested. Its
    // operand can still collapse when it is visited below.
    if (!e.test_only && collapse_qualified(e)) return ident(e);
    TypeRef t = visit(*e.target);
    bool in_optional = false;
    // Selection reaches through an optional: the field is looked up in the wrapped type and the
    // result is wrapped again, so .x on optional(map(string, int)) gives optional(int).
    if (t->kind == TypeKind::kOptional) {
      in_optional = true;
      t = t->params[0];
    }
    TypeRef field;
    switch (t->kind) {
      case TypeKind::kDyn:
      case TypeKind::kError:
      case TypeKind::kParam:
        field = types::dyn();
        break;
      case TypeKind::kMap:
        field = t->params[1];
        break;
      case TypeKind::kObject: {
        const Field* f = t->field(e.name);
        if (!f) {
          // A field not found as written is tried again under its unescaped name. On a hit the
          // node takes the declared name, so later readers of the tree see that one.
          if (auto un = unescape_field(e.name)) f = t->field(*un);
          if (f) e.name = f->name;
        }
        if (!f) {
          if (check_) error(e, "undefined field '" + e.name + "'");
          return types::error();
        }
        field = f->type;
        break;
      }
      default:
        if (check_) {
          error(e, "type '" + format_type(*t) + "' does not support field selection");
        }
        return types::error();
    }
    // A has() test is a bool even when its operand is optional, so this comes before the wrapping.
    if (e.test_only) return types::boolean();
    if (e.optional || in_optional) return types::optional(field);
    return field;
  }

  TypeRef list(Expr& e) {
    TypeRef elem;
    for (std::size_t i = 0; i < e.args.size(); ++i) {
      TypeRef t = visit(*e.args[i]);
      // A `?e` element adds its wrapped type: [1, ?x] with x of optional(int) is list(int). A
      // dynamic element passes as it is.
      if (std::find(e.opt_elems.begin(), e.opt_elems.end(), i) != e.opt_elems.end()) {
        if (t->kind == TypeKind::kOptional) {
          t = t->params[0];
        } else if (!is_dynish(t) && check_) {
          error(*e.args[i], "expected type 'optional_type' but found '" + format_type(*t) + "'");
        }
      }
      elem = join(elem, t, *e.args[i]);
    }
    // An empty list has a free element type, so it can be matched with a list of any element type.
    return types::list(elem ? elem : types::param("_free"));
  }

  TypeRef map(Expr& e) {
    TypeRef key, value;
    for (auto& en : e.entries) {
      TypeRef k = visit(*en.key);
      TypeRef v = visit(*en.value);
      // Only the value of a `?key: value` entry is unwrapped; the key counts with its full type.
      if (en.optional) {
        if (v->kind == TypeKind::kOptional) {
          v = v->params[0];
        } else if (!is_dynish(v) && check_) {
          error(*en.value, "expected type 'optional_type' but found '" + format_type(*v) + "'");
        }
      }
      key = join(key, k, *en.key);
      value = join(value, v, *en.value);
    }
    return types::map(key ? key : types::param("_free"), value ? value : types::param("_free"));
  }

  // The type of a literal's elements: free type parameters give way to
  // anything, dyn absorbs, null gives way to an optional.
  static TypeRef merge(const TypeRef& a, const TypeRef& b) {
    // Free parameters must be handled before the dynamic test below, which also covers them:
    // list(_free) with list(int) has to give list(int), not list(dyn).
    if (a->kind == TypeKind::kParam) return b;
    if (b->kind == TypeKind::kParam) return a;
    if (is_dynish(a) || is_dynish(b)) return types::dyn();
    if (a->kind == TypeKind::kNull && b->kind == TypeKind::kOptional) return b;
    if (b->kind == TypeKind::kNull && a->kind == TypeKind::kOptional) return a;
    if (a->kind != b->kind || a->params.size() != b->params.size() || a->name != b->name) {
      // Null tells join() that the two types have nothing in common.
      return nullptr;
    }
    if (a->params.empty()) return a;
    auto c = std::make_shared<Type>(*a);
    for (std::size_t i = 0; i < a->params.size(); ++i) {
      c->params[i] = merge(a->params[i], b->params[i]);
      if (!c->params[i]) return nullptr;
    }
    return c;
  }

  // Folds the next element's type into the type so far, which is null before the first element.
  // Where literals must be homogeneous, [1, 'a'] is reported at 'a'; elsewhere, or inside
  // format(), it becomes a list of dyn.
  TypeRef join(const TypeRef& prev, const TypeRef& next, const Expr& at) {
    if (!prev) return next;
    if (TypeRef m = merge(prev, next)) return m;
    if (env_.options().homogeneous_literals && check_ && exempt_calls_ == 0) {
      error(at,
            "expected type '" + format_type(*prev) + "' but found '" + format_type(*next) + "'");
      // Keeping the earlier type measures the following elements against it too, rather than
      // against the one that failed.
      return prev;
    }
    return types::dyn();
  }

  TypeRef comprehension(Expr& e) {
    // The range is visited before the variables are in scope, so it cannot refer to them.
    TypeRef range = visit(*e.iter_range);
    TypeRef var = types::dyn();
    const bool two_vars = !e.iter_var2.empty();
    TypeRef key = types::dyn(), var2 = types::dyn();  // the two variables' types
    const bool opt_macro = e.macro == Macro::kOptMap || e.macro == Macro::kOptFlatMap;
    if (opt_macro) {
      // The optional macros bind the variable to the value inside the optional instead of to list
      // elements.
      if (range->kind == TypeKind::kOptional) {
        var = range->params[0];
      } else if (!is_dynish(range) && check_) {
        error(*e.iter_range, "found no matching overload for 'hasValue' applied to '" +
                                 format_type(*range) + ".()'");
      }
    } else if (range->kind == TypeKind::kList) {
      var = range->params[0];
      if (two_vars) {
        key = types::integer();
        var2 = range->params[0];
      }
    } else if (range->kind == TypeKind::kMap) {
      // With one variable a map is walked by key, so over map(string, int) the variable is a
      // string; with two they are string and int.
      var = range->params[0];
      key = range->params[0];
      var2 = range->params[1];
    } else if (!is_dynish(range) && check_) {
      error(*e.iter_range, "expression of type '" + format_type(*range) +
                               "' cannot be range of a comprehension (must be list, map, or "
                               "dynamic)");
    }
    if (two_vars) {
      locals_.emplace_back(e.iter_var, key);
      locals_.emplace_back(e.iter_var2, var2);
    } else {
      locals_.emplace_back(e.iter_var, var);
    }
    TypeRef filter;
    if (e.filter) filter = visit(*e.filter);
    TypeRef body = visit(*e.body);
    // Must drop exactly as many names as were pushed above, or these variables would stay visible
    // in the rest of the expression.
    locals_.resize(locals_.size() - (two_vars ? 2 : 1));
    // Reports a predicate that is certainly not bool; dynamic types pass. The message imitates a
    // failed operator call: an int body gives '(bool, int)' for all(), and '(int, int, int)' with
    // `ternary` set.
    auto want_bool = [&](const TypeRef& t, const Expr& at, const char* op, bool ternary) {
      if (t->kind == TypeKind::kBool || is_dynish(t) || !check_) return;
      const std::string ts = format_type(*t);
      error(at, std::string("found no matching overload for '") + op + "' applied to '(" +
                    (ternary ? ts + ", int, int" : "bool, " + ts) + ")'");
    };
    switch (e.macro) {
      case Macro::kAll:
        want_bool(body, *e.body, "_&&_", false);
        return types::boolean();
      case Macro::kExists:
        want_bool(body, *e.body, "_||_", false);
        return types::boolean();
      case Macro::kExistsOne:
        want_bool(body, *e.body, "_?_:_", true);
        return types::boolean();
      case Macro::kMap:
        return types::list(body);
      case Macro::kMapFilter:
        // This form needs a filter on the node, while the transforms below also accept none.
        want_bool(filter, *e.filter, "_?_:_", false);
        return types::list(body);
      case Macro::kFilter:
        want_bool(body, *e.body, "_?_:_", false);
        // filter() keeps elements unchanged, so its type comes from the range: over a map it is a
        // list of keys.
        return types::list(var);
      case Macro::kTransformList:
        if (filter) want_bool(filter, *e.filter, "_?_:_", false);
        return types::list(body);
      case Macro::kTransformMap:
        if (filter) want_bool(filter, *e.filter, "_?_:_", false);
        // The keys are kept and just the values change, so a list as range gives a map with int
        // keys.
        return types::map(key, body);
      case Macro::kTransformMapEntry:
        if (filter) want_bool(filter, *e.filter, "_?_:_", false);
        // Here the body itself produces the entries, so its map type is already the result type.
        if (body->kind == TypeKind::kMap) return body;
        if (is_dynish(body) || !check_) return types::map(types::dyn(), types::dyn());
        error(*e.body,
              "found no matching overload for 'cel.@mapInsert' applied to '(map(dyn, dyn), " +
                  format_type(*body) + ")'");
        return types::error();
      case Macro::kOptMap:
        // The body is wrapped once more whatever it is: a body of optional(int) gives
        // optional(optional(int)). optFlatMap() below expects an optional body and returns it
        // without another layer.
        return types::optional(body);
      case Macro::kOptFlatMap:
        if (body->kind == TypeKind::kOptional || is_dynish(body)) {
          return body->kind == TypeKind::kOptional ? body : types::optional(types::dyn());
        }
        if (check_) {
          error(*e.body, "found no matching overload for '_?_:_' applied to '(bool, " +
                             format_type(*body) + ", optional_type(dyn))'");
        }
        return types::error();
    }
    return types::dyn();
  }

  // A call `ns.fn(args)` whose receiver only spells a namespace becomes the
  // global call "ns.fn".
  void collapse_namespace(Expr& e) {
    if (!e.target) return;
    std::string ns = dotted(*e.target);
    if (ns.empty()) return;
    const Expr& root = root_of(*e.target);
    // If the root names a value, the call stays a member call on that value.
    if (root.kind != ExprKind::kIdent || names_value(root.name)) return;
    if (ns.starts_with(".")) ns = ns.substr(1);
    // Without a function of the joined name the node is left alone and treated as a member call.
    if (env_.function(ns + "." + e.name)) {
      e.name = ns + "." + e.name;
      e.target.reset();
    }
  }

  TypeRef call(Expr& e) {
    // Has to come before the receiver is visited, or a mere namespace would be reported as an
    // undeclared name.
    collapse_namespace(e);
    std::vector<TypeRef> args;
    // format() takes its arguments as a list of mixed types: literals inside
    // its call need not be homogeneous.
    const bool exempt = e.name == "format";
    // A counter rather than a flag, so that leaving a nested format() does not end the exemption
    // of the outer one.
    exempt_calls_ += exempt;
    // The receiver goes in as the first argument, and member overloads are matched with it counted
    // among their parameters.
    if (e.target) args.push_back(visit(*e.target));
    for (auto& a : e.args) args.push_back(visit(*a));
    exempt_calls_ -= exempt;
    if ((e.name == "_[_]" || e.name == "_[?_]") && !e.target && args.size() == 2) {
      // Indexing into an optional, or with [?], gives an optional.
      TypeRef c = args[0];
      const bool opt = e.name == "_[?_]" || c->kind == TypeKind::kOptional;
      if (c->kind == TypeKind::kOptional) c = c->params[0];
      if (opt) {
        // The rename marks a plain index on an optional as an optional one. m[?'k'] on map(string,
        // int) gives optional(int). These nodes return before overload resolution, so no
        // candidates are recorded for them.
        e.name = "_[?_]";
        if (c->kind == TypeKind::kList) return types::optional(c->params[0]);
        if (c->kind == TypeKind::kMap) return types::optional(c->params[1]);
        if (is_dynish(c) || c->kind == TypeKind::kParam) return types::optional(types::dyn());
        if (check_) {
          error(e, "found no matching overload for '_[?_]' applied to '(" + format_type(*args[0]) +
                       ", " + format_type(*args[1]) + ")'");
        }
        return types::error();
      }
    }
    if (prog_.candidates.size() <= static_cast<std::size_t>(e.id)) {
      prog_.candidates.resize(e.id + 1);
    }
    // This reference stays valid because the arguments were visited earlier; a visit after this
    // point could resize the table.
    auto& cands = prog_.candidates[e.id];
    const Env::Function* fn = env_.function(e.name);
    if (!fn) {
      if (check_) error(e, "undeclared reference to '" + e.name + "' (in container '')");
      return types::error();
    }
    const bool member = e.target != nullptr;
    std::vector<TypeRef> results;
    for (const Overload& o : fn->overloads) {
      if (o.member != member || o.params.size() != args.size()) continue;
      // Without checking, call style and argument count alone decide, and finding no overload is
      // not reported.
      if (!check_) {
        cands.push_back(&o);
        continue;
      }
      // Fresh bindings for each overload, since a failed match may leave some behind.
      Subst s;
      bool ok = true;
      for (std::size_t i = 0; i < args.size() && ok; ++i) ok = assignable(o.params[i], args[i], s);
      if (!ok) continue;
      // Points into the environment's own overload list, so the environment must outlive the
      // program.
      cands.push_back(&o);
      results.push_back(substitute(o.result, s));
    }
    if (!check_) return types::dyn();
    if (cands.empty()) {
      std::string sig;
      // The receiver is written before the dot: a string receiver with one int argument shows as
      // 'string.(int)', the global form as '(string, int)'.
      if (member) {
        sig = format_type(*args[0]) + ".(";
        for (std::size_t i = 1; i < args.size(); ++i) {
          if (i > 1) sig += ", ";
          sig += format_type(*args[i]);
        }
      } else {
        sig = "(";
        for (std::size_t i = 0; i < args.size(); ++i) {
          if (i) sig += ", ";
          sig += format_type(*args[i]);
        }
      }
      sig += ")";
      error(e, "found no matching overload for '" + e.name + "' applied to '" + sig + "'");
      return types::error();
    }
    // Several overloads can fit when an argument is dynamic. If their results agree the type is
    // kept; int from one and string from another give dyn.
    TypeRef r = results[0];
    for (std::size_t i = 1; i < results.size(); ++i) {
      if (format_type(*results[i]) != format_type(*r)) return types::dyn();
    }
    return r;
  }

  const Env& env_;
  Program& prog_;
  std::vector<Issue>& issues_;
  bool check_;
  int exempt_calls_ = 0;  // calls of format() being visited
  // Acts as a stack with the innermost scope last; comprehension() pushes and pops.
  std::vector<std::pair<std::string, TypeRef>> locals_;
};

}  // namespace

namespace {

// Whether a literal argument of a conversion or a match is usable.
bool valid_literal(const Expr& call, const Expr& lit) {
  // Null for a literal that is not a string. Such a literal passes here, apart from the range test
  // for integer timestamps, both ends of which are allowed.
  const auto* text = std::get_if<std::string>(&lit.constant);
  if (call.name == "duration") return !text || parse_duration(*text).has_value();
  if (call.name == "timestamp") {
    if (const auto* secs = std::get_if<std::int64_t>(&lit.constant)) {
      return *secs >= kMinTimestampSeconds && *secs <= kMaxTimestampSeconds;
    }
    return !text || parse_timestamp(*text).has_value();
  }
  std::string err;
  return !text || compiled_regex(*text, &err) != nullptr;
}

void validate_literals(const Expr& e, std::vector<Issue>& issues) {
  if (e.kind == ExprKind::kCall) {
    // The checked argument: the only one of the conversions, the pattern of matches().
    const Expr* lit = nullptr;
    if ((e.name == "duration" || e.name == "timestamp") && !e.target && e.args.size() == 1) {
      lit = e.args[0].get();
    } else if (e.name == "matches" && e.args.size() == (e.target ? 1u : 2u)) {
      lit = e.args.back().get();
    }
    // Computed arguments are left alone, as their value is not known at this point.
    if (lit && lit->kind == ExprKind::kConst && !valid_literal(e, *lit)) {
      issues.push_back(Issue{lit->offset, "invalid " + e.name + " argument"});
    }
  }
  for (const Expr* child : {e.target.get(), e.iter_range.get(), e.filter.get(), e.body.get()}) {
    if (child) validate_literals(*child, issues);
  }
  for (const ExprPtr& a : e.args) validate_literals(*a, issues);
  for (const Entry& en : e.entries) {
    if (en.key) validate_literals(*en.key, issues);
    if (en.value) validate_literals(*en.value, issues);
  }
}

}  // namespace

CompileResult Env::compile(std::string_view source, bool check) const {
  CompileResult out;
  ParseResult parsed = parse(source, options_.parse);
  if (!parsed.expr) {
    out.issues = std::move(parsed.issues);
    return out;
  }
  auto prog = std::make_unique<Program>();
  prog->source = std::string(source);
  prog->env = this;
  prog->checked = check;
  // Node ids index these tables, so the parser's next id is a large enough size. Slots start at
  // -3, the mark for unresolved.
  prog->candidates.resize(parsed.next_id);
  prog->ident_slot.resize(parsed.next_id, -3);
  prog->ident_type_name.resize(parsed.next_id);
  Checker c(*this, *prog, out.issues, check);
  out.type = c.run(*parsed.expr);
  // Runs after a check without issues, so literal errors do not pile up on type errors.
  if (out.issues.empty() && check && options_.validate_literals)
    validate_literals(*parsed.expr, out.issues);
  // Any issue means no program, though the type found by the walk is still returned.
  if (!out.issues.empty()) return out;
  // The tree moves into the program last, after the checker and the literal test have finished
  // with it.
  prog->expr = std::move(parsed.expr);
  out.program = std::move(prog);
  return out;
}

}  // namespace velmora::cel
