// The tree-walking interpreter, with the cost accounting that bounds it.
//
// Costs follow the usual CEL model: constants are free, each identifier and
// field selection costs 1, list literals 10, map literals 30, a call 1 unless
// its overload counts more (string traversals, list membership, regular
// expressions); && || and ?: cost nothing of their own; presence tests cost
// nothing. A macro costs what its standard expansion into a fold would: the
// reads and updates of the accumulator on each step.

#include <algorithm>
#include <array>
#include <cstdint>
#include <cmath>
#include <optional>
#include <string>
#include <unordered_set>

#include "platform/cel/env.h"
#include "platform/cel/library.h"

namespace velmora::cel {

// The mutable state of one run, made fresh by Program::eval and passed down by reference through
// the tree walk. Cancelling is one-way: nothing clears the flag, and the walk unwinds by returning
// cancelled_error().
class EvalState {
 public:
  EvalState(const Program& p, const Activation& a, std::uint64_t limit)
      : prog(p), vars(a), limit_(limit) {}

  // Adds `c`; false once the limit is passed.
  bool charge(std::uint64_t c) {
    // Saturates, so a huge overload cost cannot wrap round to a small total. Reaching the limit
    // exactly is allowed: with a limit of 100, a cost of 100 goes on and 101 cancels.
    cost = c > UINT64_MAX - cost ? UINT64_MAX : cost + c;
    if (limit_ != 0 && cost > limit_) cancelled = true;
    return !cancelled;
  }

  // Whether a result of `bytes` bytes costing `c` may be built; otherwise the
  // evaluation is cancelled with the cost charged. The bytes count towards
  // the memory the evaluation may build.
  bool allow(std::uint64_t bytes, std::uint64_t c) {
    // Once the budget is passed, built_ stays at kMaxBuild + 1, since the room left is then 0.
    // With 60 MiB built, a request for 4 MiB still fits and one byte more is refused.
    built_ = bytes > kMaxBuild - std::min(built_, kMaxBuild) ? kMaxBuild + 1 : built_ + bytes;
    if (built_ > kMaxBuild) {
      // Out of memory, cancelled as if out of cost.
      charge(c);
      // Lifts the reported cost just past the limit, so a run stopped for memory reports the same
      // way as one stopped for cost.
      if (limit_ != 0 && cost <= limit_) cost = limit_ + 1;
      cancelled = true;
      return false;
    }
    // A request that fits is only tested here; eval_call charges the call once its result exists.
    // With limit 100 and cost 90, c = 10 passes, while c = 11 is charged, giving 101 and
    // cancelling.
    if (limit_ == 0 || c <= limit_ - std::min(cost, limit_)) return true;
    charge(c);
    return false;
  }

  // What one evaluation's string- and list-building calls may make in all,
  // whatever its cost limit.
  static constexpr std::uint64_t kMaxBuild = 64u << 20;

  const Program& prog;
  const Activation& vars;
  std::uint64_t cost = 0;
  bool cancelled = false;
  // The innermost variable is last. Names are pointers into the expression tree, which must stay
  // alive during the run.
  std::vector<std::pair<const std::string*, Value>> locals;

 private:
  std::uint64_t limit_;
  std::uint64_t built_ = 0;
};

namespace {

// The evaluation running on this thread, which string-building calls consult
// before they allocate.
thread_local EvalState* current_eval = nullptr;

Value cancelled_error() { return Value::error(std::string(kCostLimitExceeded)); }
Value no_overload_error() { return Value::error("no such overload"); }

// Looks at the outer kind only: a list fits a list parameter whatever its elements are. Opaque
// values must also agree on the type name.
bool matches(const Value& v, const Type& t) {
  switch (t.kind) {
    case TypeKind::kDyn:
    case TypeKind::kParam:
      return true;
    case TypeKind::kNull: return v.kind() == ValueKind::kNull;
    case TypeKind::kBool: return v.kind() == ValueKind::kBool;
    case TypeKind::kInt: return v.kind() == ValueKind::kInt;
    case TypeKind::kUint: return v.kind() == ValueKind::kUint;
    case TypeKind::kDouble: return v.kind() == ValueKind::kDouble;
    case TypeKind::kString: return v.kind() == ValueKind::kString;
    case TypeKind::kBytes: return v.kind() == ValueKind::kBytes;
    case TypeKind::kTimestamp: return v.kind() == ValueKind::kTimestamp;
    case TypeKind::kDuration: return v.kind() == ValueKind::kDuration;
    case TypeKind::kList: return v.kind() == ValueKind::kList;
    case TypeKind::kMap:
    case TypeKind::kObject:
      return v.kind() == ValueKind::kMap;
    case TypeKind::kType: return v.kind() == ValueKind::kType;
    case TypeKind::kOptional: return v.kind() == ValueKind::kOptional;
    case TypeKind::kOpaque:
      return v.kind() == ValueKind::kOpaque && v.opaque()->type_name() == t.name;
    case TypeKind::kError:
      return false;
  }
  return false;
}

Value eval(const Expr& e, EvalState& st);

// The case numbers are positions in the Constant variant and must be kept in step with it.
Value eval_const(const Constant& c) {
  switch (c.index()) {
    case 0: return Value();
    case 1: return Value::boolean(std::get<1>(c));
    case 2: return Value::integer(std::get<2>(c));
    case 3: return Value::uinteger(std::get<3>(c));
    case 4: return Value::floating(std::get<4>(c));
    case 5: return Value::string(std::get<5>(c));
    default: return Value::bytes(std::get<6>(c).data);
  }
}

Value eval_ident(const Expr& e, EvalState& st) {
  if (!st.charge(1)) return cancelled_error();
  // An id beyond the table counts as unknown. Slots -1 and -3 search the locals before the
  // activation; a slot >= 0 goes straight to the activation.
  const std::int32_t slot =
      static_cast<std::size_t>(e.id) < st.prog.ident_slot.size() ? st.prog.ident_slot[e.id] : -3;
  if (slot == -1 || slot == -3) {
    // Searching from the back lets the innermost variable win: in [1].map(x, [2].map(x, x)) the
    // inner x is 2.
    for (auto it = st.locals.rbegin(); it != st.locals.rend(); ++it) {
      if (*it->first == e.name) return it->second;
    }
  }
  if (slot == -2) return Value::type(st.prog.ident_type_name[e.id]);
  if (const Value* v = st.vars.find(e.name)) return *v;
  return Value::error("no such attribute: " + e.name);
}

Value eval_select(const Expr& e, EvalState& st) {
  Value t = eval(*e.target, st);
  if (!e.test_only && !st.charge(1)) return cancelled_error();
  if (t.is_error()) return t;
  bool in_optional = e.optional;
  // An optional target is seen through, and the result becomes optional too. So a.?b.c is none
  // when b or c is missing, and a wrapped value when both exist.
  if (t.kind() == ValueKind::kOptional) {
    if (!t.has_value()) return e.test_only ? Value::boolean(false) : t;
    in_optional = true;
    t = t.optional_value();
  }
  if (t.kind() != ValueKind::kMap) {
    // A presence test on null is false, but on another non-map value, such as a number, it is an
    // error.
    if (e.test_only && t.kind() == ValueKind::kNull) return Value::boolean(false);
    return no_overload_error();
  }
  std::optional<Value> v = t.map_find_string(e.name);
  if (e.test_only) return Value::boolean(v.has_value());
  if (!v) {
    if (in_optional) return Value::optional_none();
    return Value::error("no such key: " + e.name);
  }
  if (in_optional) return Value::optional_of(std::move(*v));
  return std::move(*v);
}

Value eval_logic(const Expr& e, EvalState& st, bool is_and) {
  // false && x == false and true || x == true whatever x is, errors included,
  // on either side.
  Value a = eval(*e.args[0], st);
  // An error on the left does not keep the right side from running, so without this test the walk
  // would go on after cancellation.
  if (st.cancelled) return cancelled_error();
  // Only false decides && and only true decides ||. The same test on b below is what makes an
  // error && false come out false.
  if (a.kind() == ValueKind::kBool && a.as_bool() != is_and) return a;
  Value b = eval(*e.args[1], st);
  if (st.cancelled) return cancelled_error();
  if (b.kind() == ValueKind::kBool && b.as_bool() != is_and) return b;
  // Neither side decided, so a failure on the left is reported ahead of one on the right.
  if (a.is_error()) return a;
  if (a.kind() != ValueKind::kBool) return no_overload_error();
  if (b.is_error()) return b;
  if (b.kind() != ValueKind::kBool) return no_overload_error();
  return b;
}

// Indexing that yields an optional: a missing key or position gives none, while a list index of an
// unusable kind is still an error. On a list, 1, 1u and 1.0 all pick the second element; 1.5 is
// refused.
Value eval_optional_index(const Value& t, const Value& i) {
  if (t.kind() == ValueKind::kMap) {
    auto v = t.map_find(i);
    return v ? Value::optional_of(std::move(*v)) : Value::optional_none();
  }
  if (t.kind() == ValueKind::kList) {
    std::int64_t n;
    if (i.kind() == ValueKind::kInt) {
      n = i.as_int();
    } else if (i.kind() == ValueKind::kUint && i.as_uint() < (1ULL << 62)) {
      n = static_cast<std::int64_t>(i.as_uint());
    } else if (i.kind() == ValueKind::kDouble && std::trunc(i.as_double()) == i.as_double() &&
               std::fabs(i.as_double()) < 9e18) {
      // The cast is in range here: NaN fails the trunc comparison, and infinities and huge values
      // fail the 9e18 bound.
      n = static_cast<std::int64_t>(i.as_double());
    } else {
      return no_overload_error();
    }
    if (n < 0 || static_cast<std::uint64_t>(n) >= t.list_size()) return Value::optional_none();
    return Value::optional_of(t.list_at(static_cast<std::size_t>(n)));
  }
  return no_overload_error();
}

Value eval_call(const Expr& e, EvalState& st) {
  const std::string& fn = e.name;
  // These three forms choose which operands to run, so they must come before the loop below, which
  // evaluates all of them.
  if (!e.target && fn.size() >= 4 && fn[0] == '_') {
    if (fn == "_&&_") return eval_logic(e, st, true);
    if (fn == "_||_") return eval_logic(e, st, false);
    if (fn == "_?_:_") {
      Value c = eval(*e.args[0], st);
      if (c.is_error()) return c;
      if (c.kind() != ValueKind::kBool) return no_overload_error();
      return eval(*e.args[c.as_bool() ? 1 : 2], st);
    }
  }
  // Calls with up to four arguments, receiver included, avoid a heap allocation for the argument
  // array; longer ones use the vector.
  std::array<Value, 4> small;
  std::vector<Value> big;
  const std::size_t n = e.args.size() + (e.target ? 1 : 0);
  Value* args = small.data();
  if (n > small.size()) {
    big.resize(n);
    args = big.data();
  }
  std::size_t k = 0;
  if (e.target) args[k++] = eval(*e.target, st);
  // Evaluation goes on after an argument fails, so the costs of later arguments still count. The
  // error returned below is the leftmost one.
  for (const auto& a : e.args) args[k++] = eval(*a, st);
  if (st.cancelled) return cancelled_error();
  for (std::size_t i = 0; i < n; ++i) {
    if (args[i].is_error()) return args[i];
  }
  const std::span<const Value> span(args, n);
  // Optional indexing bypasses the overload table. An empty optional is handed back as it is, so a
  // chain of lookups stays empty.
  if (!e.target && (fn == "_[?_]" || (fn == "_[_]" && args[0].kind() == ValueKind::kOptional))) {
    if (!st.charge(1)) return cancelled_error();
    if (args[0].kind() == ValueKind::kOptional) {
      if (!args[0].has_value()) return args[0];
      return eval_optional_index(args[0].optional_value(), args[1]);
    }
    return eval_optional_index(args[0], args[1]);
  }
  const auto& cands = st.prog.candidates[e.id];
  // The first match wins, so order matters where candidates overlap. Each candidate must take n
  // arguments, because params is read up to index n - 1.
  for (const Overload* o : cands) {
    bool ok = true;
    for (std::size_t i = 0; i < n && ok; ++i) ok = matches(args[i], *o->params[i]);
    if (!ok || !o->impl) continue;
    Value r = o->impl(span);
    // The implementation may have cancelled the run from inside through may_build; its result is
    // then dropped.
    if (st.cancelled) return cancelled_error();
    // Charged after the call because the cost may depend on the result, so the call that crosses
    // the limit has already run.
    if (!st.charge(o->cost ? o->cost(span, r) : 1)) return cancelled_error();
    return r;
  }
  if (!st.charge(1)) return cancelled_error();
  return no_overload_error();
}

Value eval_list(const Expr& e, EvalState& st) {
  if (!st.charge(10)) return cancelled_error();
  std::vector<Value> items;
  items.reserve(e.args.size());
  std::size_t opt = 0;
  for (std::size_t i = 0; i < e.args.size(); ++i) {
    Value v = eval(*e.args[i], st);
    if (v.is_error()) return v;
    // The positions in opt_elems must rise, since opt moves on only after a match. For [a, ?b, ?c]
    // they are 1 and 2; an empty b is left out and the list is shorter.
    if (opt < e.opt_elems.size() && e.opt_elems[opt] == i) {
      ++opt;
      if (v.kind() != ValueKind::kOptional) return no_overload_error();
      if (!v.has_value()) continue;
      v = v.optional_value();
    }
    items.push_back(std::move(v));
  }
  return Value::list(std::move(items));
}

bool valid_key(const Value& k) {
  const ValueKind kk = k.kind();
  return kk == ValueKind::kInt || kk == ValueKind::kUint || kk == ValueKind::kBool ||
         kk == ValueKind::kString;
}

Value eval_map(const Expr& e, EvalState& st) {
  if (!st.charge(30)) return cancelled_error();
  std::vector<std::pair<Value, Value>> entries;
  entries.reserve(e.entries.size());
  for (const Entry& en : e.entries) {
    Value k = eval(*en.key, st);
    if (k.is_error()) return k;
    Value v = eval(*en.value, st);
    if (v.is_error()) return v;
    if (!valid_key(k)) return Value::error("unsupported key type");
    if (en.optional) {
      if (v.kind() != ValueKind::kOptional) return no_overload_error();
      // Skipped before the repeat check, so an absent optional entry never clashes with an earlier
      // key.
      if (!v.has_value()) continue;
      v = v.optional_value();
    }
    for (const auto& kv : entries) {
      const Value same = equals(kv.first, k);
      if (same.kind() == ValueKind::kBool && same.as_bool()) {
        return Value::error("Failed with repeated key");
      }
    }
    entries.emplace_back(std::move(k), std::move(v));
  }
  return Value::map(std::move(entries));
}

// A key as Go's %v prints it: strings bare, numbers without a suffix.
std::string go_value_text(const Value& k) {
  if (k.kind() == ValueKind::kString) return std::string(k.str());
  std::string t = debug_string(k);
  if (k.kind() == ValueKind::kUint && t.ends_with("u")) t.pop_back();
  return t;
}

// Map keys that CEL treats as equal (1 and 1u) have the same identity text.
std::string key_identity(const Value& k) {
  // The leading letter keeps kinds apart: the string '1' gives "s1", while 1 and 1u both give
  // "n1".
  switch (k.kind()) {
    case ValueKind::kBool: return k.as_bool() ? "b1" : "b0";
    case ValueKind::kString: return "s" + std::string(k.str());
    default: return "n" + go_value_text(k);
  }
}

// A comprehension variable for the life of the object; locals made later are
// gone before this one.
struct Local {
  Local(EvalState& st, const std::string& name) : st_(st), at_(st.locals.size()) {
    st_.locals.emplace_back(&name, Value());
  }
  ~Local() { st_.locals.pop_back(); }
  // Goes through the index rather than a saved reference, because a nested comprehension may grow
  // the vector and move its elements.
  void set(Value v) { st_.locals[at_].second = std::move(v); }
  EvalState& st_;
  std::size_t at_;
};

// Runs the macros directly, without building a fold. The range is evaluated before the variable
// exists, so it sees the outer scope. As a cost example, [1, 2, 3].map(x, x) takes 10 for the
// literal, 10 for the result list, 3 * (1 + 12) for the steps and 1 at the end, 60 in all.
Value eval_comprehension(const Expr& e, EvalState& st) {
  Value range = eval(*e.iter_range, st);
  if (range.is_error()) return range;
  if (e.macro == Macro::kOptMap || e.macro == Macro::kOptFlatMap) {
    if (range.kind() != ValueKind::kOptional) return no_overload_error();
    if (!st.charge(2)) return cancelled_error();  // hasValue() and value()
    if (!range.has_value()) return range;
    Local var(st, e.iter_var);
    var.set(range.optional_value());
    Value r = eval(*e.body, st);
    if (st.cancelled) return cancelled_error();
    if (r.is_error()) return r;
    // optMap wraps the body's result; optFlatMap requires the body to return an optional itself
    // and passes it on unwrapped.
    if (e.macro == Macro::kOptMap) return Value::optional_of(std::move(r));
    if (r.kind() != ValueKind::kOptional) return no_overload_error();
    return r;
  }
  const bool is_map = range.kind() == ValueKind::kMap;
  if (!is_map && range.kind() != ValueKind::kList) return no_overload_error();
  const std::size_t n = is_map ? range.map_size() : range.list_size();
  const bool two_vars = !e.iter_var2.empty();
  Local var(st, e.iter_var);
  // Declared after var so that it is destroyed first: each Local pops the last entry, whichever
  // that is.
  std::optional<Local> var2;
  if (two_vars) var2.emplace(st, e.iter_var2);
  std::vector<Value> out;
  std::vector<std::pair<Value, Value>> entries;  // the transformMap results
  std::unordered_set<std::string> keys;          // of transformMapEntry, to find repeats
  Value first_error;
  std::int64_t count = 0;
  const bool builds_list = e.macro == Macro::kMap || e.macro == Macro::kMapFilter ||
                           e.macro == Macro::kFilter || e.macro == Macro::kTransformList;
  const bool builds_map = e.macro == Macro::kTransformMap || e.macro == Macro::kTransformMapEntry;
  if (builds_list && !st.charge(10)) return cancelled_error();
  if (builds_map && !st.charge(30)) return cancelled_error();
  for (std::size_t i = 0; i < n; ++i) {
    if (st.cancelled) return cancelled_error();
    Value elem = is_map ? range.map_key_at(i) : range.list_at(i);
    if (two_vars) {
      // With two variables, the first is the position or key and the second the element or value:
      // for ['a'] they are 0 and 'a'. With one variable, a map yields its keys.
      var.set(is_map ? elem : Value::integer(static_cast<std::int64_t>(i)));
      var2->set(is_map ? range.map_value_at(i) : elem);
    } else {
      var.set(elem);
    }
    switch (e.macro) {
      case Macro::kAll:
      case Macro::kExists: {
        // want is the predicate result that settles the macro: false for all, true for exists. A
        // failing element is only remembered, since a later one may still settle it: [0,
        // 2].exists(x, 4 / x == 2) is true.
        const bool want = e.macro == Macro::kExists;
        if (!st.charge(3)) return cancelled_error();
        Value p = eval(*e.body, st);
        if (st.cancelled) return cancelled_error();
        if (p.kind() == ValueKind::kBool) {
          if (p.as_bool() == want) {
            // The result can be ignored: if this unit passes the limit, Program::eval replaces p
            // with the cancellation error.
            st.charge(1);
            return p;
          }
        } else if (first_error.kind() != ValueKind::kError) {
          first_error = p.is_error() ? p : no_overload_error();
        }
        break;
      }
      case Macro::kExistsOne: {
        Value p = eval(*e.body, st);
        if (st.cancelled) return cancelled_error();
        // Unlike in all and exists, an error ends the macro at once. The loop also does not stop
        // at a second match, so errors in later elements still surface.
        if (p.is_error()) return p;
        if (p.kind() != ValueKind::kBool) return no_overload_error();
        if (p.as_bool()) ++count;
        if (!st.charge(p.as_bool() ? 2 : 1)) return cancelled_error();
        break;
      }
      case Macro::kMap:
      case Macro::kMapFilter:
      case Macro::kFilter:
      case Macro::kTransformList:
      case Macro::kTransformMap:
      case Macro::kTransformMapEntry: {
        // filter() keeps its predicate in body; the other macros keep theirs in filter, which is
        // null when there is none.
        if (const Expr* filter = e.macro == Macro::kFilter ? e.body.get() : e.filter.get()) {
          Value f = eval(*filter, st);
          if (st.cancelled) return cancelled_error();
          if (f.is_error()) return f;
          if (f.kind() != ValueKind::kBool) return no_overload_error();
          if (!f.as_bool()) {
            if (!st.charge(1)) return cancelled_error();
            // Leaves the switch, not the loop, so the next element follows.
            break;
          }
        }
        Value v = e.macro == Macro::kFilter ? elem : eval(*e.body, st);
        if (st.cancelled) return cancelled_error();
        if (v.is_error()) return v;
        if (builds_list) {
          if (!st.charge(12)) return cancelled_error();
          out.push_back(std::move(v));
        } else if (e.macro == Macro::kTransformMap) {
          if (!st.charge(3)) return cancelled_error();
          entries.emplace_back(
              is_map ? std::move(elem) : Value::integer(static_cast<std::int64_t>(i)),
              std::move(v));
        } else {
          if (v.kind() != ValueKind::kMap) return no_overload_error();
          if (!st.charge(2)) return cancelled_error();
          for (std::size_t j = 0; j < v.map_size(); ++j) {
            Value k = v.map_key_at(j);
            // The set spans all steps, so a key produced again by a later element is caught: over
            // ['a', 'a'], a body of {v: i} fails at the second step.
            if (!keys.insert(key_identity(k)).second) {
              return Value::error("insert failed: key " + go_value_text(k) + " already exists");
            }
            entries.emplace_back(std::move(k), v.map_value_at(j));
          }
        }
        break;
      }
      default:
        break;
    }
  }
  if (!st.charge(1)) return cancelled_error();
  switch (e.macro) {
    case Macro::kAll:
    case Macro::kExists:
      // Reached only when no element settled the macro. An empty range therefore gives true for
      // all and false for exists.
      if (first_error.is_error()) return first_error;
      return Value::boolean(e.macro == Macro::kAll);
    case Macro::kExistsOne:
      if (!st.charge(1)) return cancelled_error();
      return Value::boolean(count == 1);
    case Macro::kTransformMap:
    case Macro::kTransformMapEntry:
      return Value::map(std::move(entries));
    default:
      return Value::list(std::move(out));
  }
}

Value eval(const Expr& e, EvalState& st) {
  switch (e.kind) {
    case ExprKind::kConst:
      return eval_const(e.constant);
    case ExprKind::kIdent:
      return eval_ident(e, st);
    case ExprKind::kSelect:
      return eval_select(e, st);
    case ExprKind::kCall:
      return eval_call(e, st);
    case ExprKind::kList:
      return eval_list(e, st);
    case ExprKind::kMap:
      return eval_map(e, st);
    case ExprKind::kStruct:
      // Struct literals always fail, without evaluating their fields.
      if (!st.charge(40)) return cancelled_error();
      return Value::error("unknown type: " + e.name);
    case ExprKind::kComprehension:
      return eval_comprehension(e, st);
  }
  return Value();
}

}  // namespace

void Activation::set(std::string name, Value v) {
  // Replacing in place matters because find returns the first entry with a name; an appended
  // duplicate would never be seen.
  for (auto& kv : vars_) {
    if (kv.first == name) {
      kv.second = std::move(v);
      return;
    }
  }
  vars_.emplace_back(std::move(name), std::move(v));
}

// The pointer leads into vars_, so a later set may change the value behind it or, by adding a
// name, invalidate it.
const Value* Activation::find(std::string_view name) const {
  for (const auto& kv : vars_) {
    if (kv.first == name) return &kv.second;
  }
  return nullptr;
}

// An Impl receives only its arguments, so the run's budget is reached through the thread-local.
// Outside a run, each request is tested alone against kMaxBuild and the cost is ignored.
bool may_build(std::uint64_t bytes, std::uint64_t cost) {
  if (current_eval) return current_eval->allow(bytes, cost);
  return bytes <= EvalState::kMaxBuild;
}

Value cost_limit_error() { return cancelled_error(); }

std::uint64_t rune_count(std::string_view s) {
  std::uint64_t n = 0;
  // Skips UTF-8 continuation bytes (10xxxxxx): "é" is C3 A9 and counts as 1. Malformed input is
  // not detected.
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

EvalResult Program::eval(const Activation& vars, const EvalOptions& options) const {
  EvalState st(*this, vars, options.cost_limit);
  // Saving the previous pointer lets one evaluation run inside another on the same thread: the
  // inner one has its own budget, and the outer one's is back in force afterwards, even if an
  // exception leaves this function.
  EvalState* const outer = current_eval;
  current_eval = &st;
  struct Restore {
    EvalState* outer;
    ~Restore() { current_eval = outer; }
  } restore{outer};
  EvalResult r;
  r.value = cel::eval(*expr, st);
  r.cost = st.cost;
  // Overrides whatever the walk returned, since a value can come back even though its last charge
  // passed the limit.
  if (st.cancelled) {
    r.cost_exceeded = true;
    r.value = cancelled_error();
  }
  return r;
}

}  // namespace velmora::cel
