// The standard definitions of CEL: operators, conversions and functions.

#include <re2/re2.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <mutex>

#include "platform/cel/env.h"
#include "platform/cel/library.h"
#include "platform/cel/time.h"
#include "platform/gofmt/float.h"
#include "platform/gofmt/parse_bool.h"
#include "platform/gofmt/utf8.h"

namespace velmora::cel {

using Args = std::span<const Value>;

// Builds the table of CEL's standard operators, conversions and functions. Env::standard registers
// overload lists under each name; global and member make the overloads from an id, parameter
// types, a result type, an implementation and an optional cost function. Implementations receive
// already computed arguments as a span and report failure by returning an error Value. Some
// operators are registered with a null implementation, so the table gives only their types and
// whoever evaluates them must supply the behaviour. Compiled regular expressions are the one
// mutable state shared between calls, kept in a cache behind a mutex. The closing Env methods add
// and look up the functions and variables that an environment holds.
Overload global(std::string id, std::vector<TypeRef> params, TypeRef result, Impl impl,
                CallCost cost) {
  return Overload{std::move(id), false, std::move(params), std::move(result), impl, cost};
}
// Differs from global only in the flag. The receiver is the first parameter, so it arrives as a[0]
// and one implementation can serve both call forms, as size and matches do.
Overload member(std::string id, std::vector<TypeRef> params, TypeRef result, Impl impl,
                CallCost cost) {
  return Overload{std::move(id), true, std::move(params), std::move(result), impl, cost};
}

// A tenth of the size, rounded up: 10 gives 1, 11 gives 2. Size 0 gives 0, which is why the cost
// functions below raise their result to at least 1.
std::uint64_t traversal_cost(std::uint64_t size) {
  return static_cast<std::uint64_t>(std::ceil(static_cast<double>(size) * 0.1));
}

// Returns null for a pattern RE2 refuses and, if error is not null, stores the reason there.
// Refused patterns are not cached, so each use compiles them again. The shared pointer keeps an
// expression alive for a caller that is still matching when the cache is cleared.
std::shared_ptr<const re2::RE2> compiled_regex(std::string_view pattern, std::string* error) {
  static std::mutex mu;
  static std::unordered_map<std::string, std::shared_ptr<const re2::RE2>> cache;
  // Held over lookup, compilation and insertion, so two threads cannot compile the same pattern
  // side by side. Matching happens in the caller, after the lock is released.
  std::lock_guard<std::mutex> lock(mu);
  auto it = cache.find(std::string(pattern));
  if (it != cache.end()) return it->second;
  re2::RE2::Options opts;
  // RE2 logs bad patterns by default; here the message reaches the caller through error instead.
  opts.set_log_errors(false);
  auto re =
      std::make_shared<const re2::RE2>(re2::StringPiece(pattern.data(), pattern.size()), opts);
  if (!re->ok()) {
    if (error) *error = "error parsing regexp: " + re->error();
    return nullptr;
  }
  // Bounds the cache by dropping everything at once. The test comes before the insertion, so the
  // cache can reach 4097 entries; the next new pattern then empties it and becomes its only entry.
  if (cache.size() > 4096) cache.clear();
  cache.emplace(std::string(pattern), re);
  return re;
}

namespace {

Value no_overload() { return Value::error("no such overload"); }
Value overflow() { return Value::error("integer overflow"); }
Value uoverflow() { return Value::error("unsigned integer overflow"); }
Value range_error() { return Value::error("range error"); }

// Type parameters, each built once. Using A() in several places of one overload ties those places
// to the same type, as in index_map, where the key type of the map is also the type of the index.
TypeRef A() { static const TypeRef t = types::param("A"); return t; }
TypeRef B() { static const TypeRef t = types::param("B"); return t; }

// Counts the bytes that are not UTF-8 continuation bytes (binary 10xxxxxx), so a two-byte
// character such as C3 A9 counts once. The text is not validated: a stray continuation byte simply
// adds nothing.
std::int64_t code_points(std::string_view s) {
  std::int64_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// Timestamps must stay within years 1 to 9999.
Value make_timestamp(std::int64_t sec, std::int64_t nanos) {
  // Carries whole seconds out of nanos. Division truncates towards zero, so a negative remainder
  // is left and has to borrow a second: 10 s and -1 ns becomes 9 s and 999999999 ns.
  sec += nanos / 1000000000;
  nanos %= 1000000000;
  if (nanos < 0) {
    nanos += 1000000000;
    --sec;
  }
  // Has to follow the normalising above, because the carry or the borrow can move the seconds
  // across either limit.
  if (sec < kMinTimestampSeconds || sec > kMaxTimestampSeconds) {
    return Value::error("timestamp out of range");
  }
  return Value::timestamp(sec, static_cast<std::int32_t>(nanos));
}

// Splits the duration before adding, so neither sum can overflow for a timestamp in range. Both
// parts take the sign of d: -1.5 s gives -1 s and -500000000 ns, and make_timestamp brings the
// nanoseconds back into range.
Value add_duration(const Value& t, std::int64_t d) {
  return make_timestamp(t.ts_seconds() + d / 1000000000, t.ts_nanos() + d % 1000000000);
}

// Set and map-typed lists concatenate as unions (a map-typed list keyed by its
// keys, the right side winning); every other list appends.
Value concat_lists(const Value& a, const Value& b) {
  // Only the left list's shape picks the way of joining; the shape of b is not consulted.
  const JsonShape* s = a.shape();
  std::vector<Value> out;
  out.reserve(a.list_size() + b.list_size());
  for (std::size_t i = 0; i < a.list_size(); ++i) out.push_back(a.list_at(i));
  if (s && s->list_type == JsonShape::ListType::kSet) {
    // The elements of a keep their order and those of b not found in a follow: [1, 2] + [2, 3]
    // gives [1, 2, 3].
    for (std::size_t i = 0; i < b.list_size(); ++i) {
      Value x = b.list_at(i);
      bool seen = false;
      for (std::size_t j = 0; j < a.list_size() && !seen; ++j) {
        // equals may return something other than a bool, such as an error. That counts as not
        // equal, so the element is kept and the concatenation itself does not fail.
        const Value e = equals(a.list_at(j), x);
        seen = e.kind() == ValueKind::kBool && e.as_bool();
      }
      if (!seen) out.push_back(std::move(x));
    }
    return Value::list(std::move(out));
  }
  // Without keys every pair would pass same_keys and each element of b would overwrite the first
  // of out, so a map-typed list with no keys falls through to plain appending.
  if (s && s->list_type == JsonShape::ListType::kMap && !s->map_keys.empty()) {
    // Two elements match when every key is either absent from both or present in both with equal
    // values. A key that only one of them has makes them differ, and an element that is not a map
    // has no keys at all.
    auto same_keys = [&](const Value& x, const Value& y) {
      for (const std::string& k : s->map_keys) {
        auto xv = x.kind() == ValueKind::kMap ? x.map_find_string(k) : std::nullopt;
        auto yv = y.kind() == ValueKind::kMap ? y.map_find_string(k) : std::nullopt;
        if (xv.has_value() != yv.has_value()) return false;
        if (xv) {
          const Value e = equals(*xv, *yv);
          if (e.kind() != ValueKind::kBool || !e.as_bool()) return false;
        }
      }
      return true;
    };
    for (std::size_t i = 0; i < b.list_size(); ++i) {
      Value x = b.list_at(i);
      bool replaced = false;
      // Replaces in place, so the order of a survives. With key "name", [{name: a, v: 1}, {name:
      // b, v: 2}] + [{name: a, v: 3}] gives [{name: a, v: 3}, {name: b, v: 2}]. The search covers
      // out, including what b has already added, so among elements of b with the same keys the
      // last one wins.
      for (auto& o : out) {
        if (same_keys(o, x)) {
          o = x;
          replaced = true;
          break;
        }
      }
      if (!replaced) out.push_back(std::move(x));
    }
    return Value::list(std::move(out));
  }
  for (std::size_t i = 0; i < b.list_size(); ++i) out.push_back(b.list_at(i));
  return Value::list(std::move(out));
}

// Charged on the smaller operand, since a comparison need not go further than that: sizes 100 and
// 25 cost 3. The ordering operators use it too, for strings and bytes.
std::uint64_t cost_equal(Args a, const Value&) {
  return std::max<std::uint64_t>(1, traversal_cost(std::min(a[0].cost_size(), a[1].cost_size())));
}
// Both operands are copied, so their sizes add up: 30 and 15 cost 5. The result argument is not
// read, which lets add_string and add_bytes call this before a result exists.
std::uint64_t cost_concat(Args a, const Value&) {
  return std::max<std::uint64_t>(1, traversal_cost(a[0].cost_size() + a[1].cost_size()));
}
// Takes the full size of the list without the factor of a tenth, because the search compares
// element by element.
std::uint64_t cost_in_list(Args a, const Value&) {
  return std::max<std::uint64_t>(1, a[1].cost_size());
}
// Only the prefix or suffix counts; the length of the text being tested does not matter.
std::uint64_t cost_suffix(Args a, const Value&) {
  return std::max<std::uint64_t>(1, traversal_cost(a[1].cost_size()));
}
// The product reflects a search that may try the needle at every position: sizes 100 and 20 cost
// 10 * 2 = 20. An empty operand makes the product 0, which is raised to 1.
std::uint64_t cost_contains(Args a, const Value&) {
  return std::max<std::uint64_t>(
      1, traversal_cost(a[0].cost_size()) * traversal_cost(a[1].cost_size()));
}
// For conversions that walk their one argument, such as bytes to string and back.
std::uint64_t cost_first(Args a, const Value&) {
  return std::max<std::uint64_t>(1, traversal_cost(a[0].cost_size()));
}

// The whole text must be one decimal number: "-7" parses, while "+7", " 7", "7x" and the empty
// text do not. Values outside 64 bits come back through ec, so v is read only after both checks.
std::optional<std::int64_t> parse_int(std::string_view s) {
  std::int64_t v;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}
std::optional<std::uint64_t> parse_uint(std::string_view s) {
  std::uint64_t v;
  if (s.empty() || s[0] == '-' || s[0] == '+') return std::nullopt;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// NaN and the infinities are settled first, so their spelling does not depend on format_float.
Value double_to_string(double d) {
  if (std::isnan(d)) return Value::string("NaN");
  if (std::isinf(d)) return Value::string(d > 0 ? "+Inf" : "-Inf");
  return Value::string(gofmt::format_float(d, 'g', -1));
}

// Shared body of the timestamp accessors. The offset stays 0 without a zone argument; with one it
// is looked up for this very instant, because a zone's offset can change over the year. An unknown
// zone is an error.
Value timestamp_part(Args a, int part) {
  std::int64_t off = 0;
  if (a.size() > 1) {
    auto z = zone_offset(a[1].str(), a[0].ts_seconds());
    if (!z) return Value::error("unknown time zone " + std::string(a[1].str()));
    off = *z;
  }
  const CivilTime c = civil_time(a[0].ts_seconds(), off);
  switch (part) {
    case 0: return Value::integer(c.year);
    // Months count from 0 in CEL, so January is 0.
    case 1: return Value::integer(c.month - 1);
    case 2: return Value::integer(c.day_of_year);
    // getDayOfMonth counts from 0 and getDate, the next case, from 1: on the 15th they give 14 and
    // 15.
    case 3: return Value::integer(c.day - 1);
    case 4: return Value::integer(c.day);
    case 5: return Value::integer(c.day_of_week);
    case 6: return Value::integer(c.hour);
    case 7: return Value::integer(c.minute);
    case 8: return Value::integer(c.second);
    // Part 9, the milliseconds within the second, taken from the timestamp itself since the zone
    // offset does not affect them: 123456789 ns gives 123.
    default: return Value::integer(a[0].ts_nanos() / 1000000);
  }
}

// Binds the part number at compile time, so that each accessor is a plain function that fits the
// table of implementations and needs no captured state.
template <int P>
Value ts_part(Args a) {
  return timestamp_part(a, P);
}

void add_timestamp_accessors(Env& env) {
  struct Acc {
    const char* name;
    Impl impl;
  };
  // The template arguments are the case numbers in timestamp_part; a change to either has to be
  // made in both.
  const Acc accs[] = {{"getFullYear", ts_part<0>}, {"getMonth", ts_part<1>},
                      {"getDayOfYear", ts_part<2>}, {"getDayOfMonth", ts_part<3>},
                      {"getDate", ts_part<4>},      {"getDayOfWeek", ts_part<5>},
                      {"getHours", ts_part<6>},     {"getMinutes", ts_part<7>},
                      {"getSeconds", ts_part<8>},   {"getMilliseconds", ts_part<9>}};
  for (const Acc& acc : accs) {
    const std::string n = acc.name;
    std::vector<Overload> ovs = {
        member("timestamp_to_" + n, {types::timestamp()}, types::integer(), acc.impl, nullptr),
        member("timestamp_to_" + n + "_with_tz", {types::timestamp(), types::string()},
               types::integer(), acc.impl, nullptr)};
    // Four of the names also accept a duration. Hours, minutes and seconds are then totals
    // truncated towards zero, not clock fields: for 90 minutes getHours gives 1 and getMinutes
    // gives 90.
    if (n == "getHours") {
      ovs.push_back(member(
          "duration_to_hours", {types::duration()}, types::integer(),
          +[](Args a) { return Value::integer(a[0].duration_nanos() / 3600000000000LL); },
          nullptr));
    } else if (n == "getMinutes") {
      ovs.push_back(member(
          "duration_to_minutes", {types::duration()}, types::integer(),
          +[](Args a) { return Value::integer(a[0].duration_nanos() / 60000000000LL); }, nullptr));
    } else if (n == "getSeconds") {
      ovs.push_back(member(
          "duration_to_seconds", {types::duration()}, types::integer(),
          +[](Args a) { return Value::integer(a[0].duration_nanos() / 1000000000LL); }, nullptr));
    } else if (n == "getMilliseconds") {
      // Unlike the other three this is the remainder within the second, not a total: 1.5 s is 1500
      // ms, and 1500 % 1000 gives 500. A negative duration gives a negative remainder.
      ovs.push_back(member(
          "duration_to_milliseconds", {types::duration()}, types::integer(),
          +[](Args a) { return Value::integer(a[0].duration_nanos() / 1000000LL % 1000); },
          nullptr));
    }
    env.add_function(n, std::move(ovs));
  }
}

template <int Op>  // 0 <, 1 <=, 2 >, 3 >=
Value relation(Args a) {
  auto c = compare(a[0], a[1]);
  // When compare finds no order, all four operators answer false, so a false "<" does not imply
  // that ">=" is true.
  if (!c) return Value::boolean(false);
  switch (Op) {
    case 0: return Value::boolean(*c < 0);
    case 1: return Value::boolean(*c <= 0);
    case 2: return Value::boolean(*c > 0);
    default: return Value::boolean(*c >= 0);
  }
}

// Every operator gets one overload per type in same. With cross set, the numeric types can also be
// mixed, and the same relation function serves because compare looks at the values themselves.
void add_relations(Env& env, bool cross) {
  const char* names[] = {"_<_", "_<=_", "_>_", "_>=_"};
  const Impl impls[] = {relation<0>, relation<1>, relation<2>, relation<3>};
  std::vector<TypeRef> same = {types::boolean(), types::integer(),   types::uinteger(),
                               types::floating(), types::string(),   types::bytes(),
                               types::timestamp(), types::duration()};
  std::vector<TypeRef> nums = {types::integer(), types::uinteger(), types::floating()};
  for (int op = 0; op < 4; ++op) {
    std::vector<Overload> ovs;
    for (const TypeRef& t : same) {
      // The id joins the operator name and the type text, which keeps the ids of one operator
      // apart. Only strings and bytes carry a cost function, as their comparison depends on
      // length.
      ovs.push_back(global(std::string(names[op]) + format_type(*t), {t, t}, types::boolean(),
                           impls[op], t->kind == TypeKind::kString || t->kind == TypeKind::kBytes
                                          ? cost_equal
                                          : nullptr));
    }
    if (cross) {
      for (const TypeRef& x : nums) {
        for (const TypeRef& y : nums) {
          // Same-type pairs were registered by the loop above, so three numeric types leave six
          // mixed pairs per operator.
          if (x == y) continue;
          ovs.push_back(global(std::string(names[op]) + format_type(*x) + format_type(*y), {x, y},
                               types::boolean(), impls[op], nullptr));
        }
      }
    }
    env.add_function(names[op], std::move(ovs));
  }
}

// Serves the int, uint and double index overloads by bringing the index to a signed 64-bit number
// first. Any other kind of index gives "no such overload".
Value list_index(const Value& l, const Value& i) {
  std::int64_t n;
  if (i.kind() == ValueKind::kInt) {
    n = i.as_int();
  } else if (i.kind() == ValueKind::kUint) {
    // Has to precede the cast, which would turn a larger value into a negative index.
    if (i.as_uint() > static_cast<std::uint64_t>(INT64_MAX))
      return Value::error("index out of range");
    n = static_cast<std::int64_t>(i.as_uint());
  } else if (i.kind() == ValueKind::kDouble) {
    const double d = i.as_double();
    // Accepts whole numbers only: 2.0 is index 2 and 2.5 is an error. NaN fails the first test
    // because it differs from itself, and an infinity fails the second. The 9e18 limit lies below
    // 2^63, so the cast that follows is defined.
    if (std::trunc(d) != d || std::fabs(d) > 9e18) return Value::error("unsupported index value");
    n = static_cast<std::int64_t>(d);
  } else {
    return no_overload();
  }
  // The sign is tested first, since the cast would make a negative index look like a huge one.
  // With an empty list every index ends here.
  if (n < 0 || static_cast<std::uint64_t>(n) >= l.list_size()) {
    return Value::error("index out of range: " + std::to_string(n));
  }
  return l.list_at(static_cast<std::size_t>(n));
}

// A missing key is an error value, not null. String keys appear in the message as they are, other
// kinds through debug_string.
Value map_index(const Value& m, const Value& k) {
  auto v = m.map_find(k);
  if (!v) {
    return Value::error("no such key: " + (k.kind() == ValueKind::kString ? std::string(k.str())
                                                                          : debug_string(k)));
  }
  return *v;
}

// Decides what optional.ofNonZeroValue turns into none. Empty strings, bytes, lists and maps count
// as zero, as does the timestamp at the Unix epoch. Negative zero counts too, NaN does not, and
// kinds not listed never do.
bool zero_value(const Value& v) {
  switch (v.kind()) {
    case ValueKind::kNull: return true;
    case ValueKind::kBool: return !v.as_bool();
    case ValueKind::kInt: return v.as_int() == 0;
    case ValueKind::kUint: return v.as_uint() == 0;
    case ValueKind::kDouble: return v.as_double() == 0;
    case ValueKind::kString:
    case ValueKind::kBytes: return v.str().empty();
    case ValueKind::kList: return v.list_size() == 0;
    case ValueKind::kMap: return v.map_size() == 0;
    case ValueKind::kDuration: return v.duration_nanos() == 0;
    case ValueKind::kTimestamp: return v.ts_seconds() == 0 && v.ts_nanos() == 0;
    default: return false;
  }
}

}  // namespace

// Starts from an empty environment and registers each function under its CEL name, where
// underscores mark operand places, as in "_+_". Of the options, only the one for cross-type
// comparisons affects what is registered here.
Env Env::standard(const EnvOptions& options) {
  Env env;
  env.options_ = options;
  const TypeRef I = types::integer(), U = types::uinteger(), D = types::floating(),
                S = types::string(), Y = types::bytes(), L = types::boolean(),
                T = types::timestamp(), R = types::duration(), N = types::null_type(),
                Dyn = types::dyn();
  const TypeRef LA = types::list(A()), MAB = types::map(A(), B());

  env.add_function("!_", {global(
                             "logical_not", {L}, L,
                             +[](Args a) { return Value::boolean(!a[0].as_bool()); }, nullptr)});
  env.add_function("-_",
                   {global(
                        "negate_int64", {I}, I,
                        +[](Args a) {
                          // The smallest int has no positive counterpart, and negating it would be
                          // undefined behaviour.
                          if (a[0].as_int() == INT64_MIN) return overflow();
                          return Value::integer(-a[0].as_int());
                        },
                        nullptr),
                    global(
                        "negate_double", {D}, D,
                        +[](Args a) { return Value::floating(-a[0].as_double()); }, nullptr)});
  // No implementation for these two and the conditional: a function over computed arguments could
  // not skip an operand, and CEL lets the left side or the condition decide whether the rest
  // matters.
  env.add_function("_&&_", {global("logical_and", {L, L}, L, nullptr, nullptr)});
  env.add_function("_||_", {global("logical_or", {L, L}, L, nullptr, nullptr)});
  env.add_function("_?_:_", {global("conditional", {L, A(), A()}, A(), nullptr, nullptr)});
  env.add_function("_==_", {global(
                               "equals", {A(), A()}, L, +[](Args a) { return equals(a[0], a[1]); },
                               cost_equal)});
  env.add_function("_!=_", {global("not_equals", {A(), A()}, L, +[](Args a) {
    // An error from equals is passed on as it is; negating it would mean reading a bool that is
    // not there.
    Value e = equals(a[0], a[1]);
    return e.is_error() ? e : Value::boolean(!e.as_bool()); }, cost_equal)});
  add_relations(env, options.cross_type_numeric_comparisons);

  env.add_function(
      "_+_",
      {global(
           "add_int64", {I, I}, I,
           +[](Args a) {
             std::int64_t r;
             // The builtin reports overflow without the undefined behaviour of a plain signed
             // addition, so INT64_MAX + 1 gives the error and not a negative number. Subtraction
             // and multiplication below use the same pattern.
             if (__builtin_add_overflow(a[0].as_int(), a[1].as_int(), &r)) return overflow();
             return Value::integer(r);
           },
           nullptr),
       global(
           "add_uint64", {U, U}, U,
           +[](Args a) {
             std::uint64_t r;
             if (__builtin_add_overflow(a[0].as_uint(), a[1].as_uint(), &r)) return uoverflow();
             return Value::uinteger(r);
           },
           nullptr),
       global(
           "add_double", {D, D}, D,
           +[](Args a) { return Value::floating(a[0].as_double() + a[1].as_double()); }, nullptr),
       global(
           "add_string", {S, S}, S,
           +[](Args a) {
             // Asks before copying, with the bytes to be made and the cost this call will be
             // charged, so an oversized string is refused before memory is taken for it. The empty
             // Value fills the place of the result, which cost_concat ignores.
             if (!may_build(a[0].str().size() + a[1].str().size(), cost_concat(a, Value()))) {
               return cost_limit_error();
             }
             std::string s(a[0].str());
             s += a[1].str();
             return Value::string(std::move(s));
           },
           cost_concat),
       global(
           "add_bytes", {Y, Y}, Y,
           +[](Args a) {
             if (!may_build(a[0].str().size() + a[1].str().size(), cost_concat(a, Value()))) {
               return cost_limit_error();
             }
             std::string s(a[0].str());
             s += a[1].str();
             return Value::bytes(std::move(s));
           },
           cost_concat),
       global(
           "add_list", {LA, LA}, LA,
           +[](Args a) {
             // Joining lists costs one unit, but what the copies take counts
             // towards the memory the evaluation may make.
             if (!may_build((a[0].list_size() + a[1].list_size()) * sizeof(Value), 0)) {
               return cost_limit_error();
             }
             return concat_lists(a[0], a[1]);
           },
           nullptr),
       global(
           "add_timestamp_duration", {T, R}, T,
           +[](Args a) { return add_duration(a[0], a[1].duration_nanos()); }, nullptr),
       global(
           "add_duration_timestamp", {R, T}, T,
           +[](Args a) { return add_duration(a[1], a[0].duration_nanos()); }, nullptr),
       global(
           "add_duration_duration", {R, R}, R,
           +[](Args a) {
             // Durations are 64-bit nanosecond counts, so they overflow at roughly 292 years in
             // either direction.
             std::int64_t r;
             if (__builtin_add_overflow(a[0].duration_nanos(), a[1].duration_nanos(), &r))
               return overflow();
             return Value::duration(r);
           },
           nullptr)});
  env.add_function(
      "_-_",
      {global(
           "subtract_int64", {I, I}, I,
           +[](Args a) {
             std::int64_t r;
             if (__builtin_sub_overflow(a[0].as_int(), a[1].as_int(), &r)) return overflow();
             return Value::integer(r);
           },
           nullptr),
       global(
           "subtract_uint64", {U, U}, U,
           +[](Args a) {
             std::uint64_t r;
             // A difference below zero counts as overflow: 3u - 5u is an error and does not wrap
             // round.
             if (__builtin_sub_overflow(a[0].as_uint(), a[1].as_uint(), &r)) return uoverflow();
             return Value::uinteger(r);
           },
           nullptr),
       global(
           "subtract_double", {D, D}, D,
           +[](Args a) { return Value::floating(a[0].as_double() - a[1].as_double()); }, nullptr),
       global(
           "subtract_timestamp_timestamp", {T, T}, R,
           +[](Args a) {
             // Timestamps can lie almost 10000 years apart, about 3.2e20 ns, which 64 bits cannot
             // hold, so the range is checked on the 128-bit value. The nanosecond difference may
             // be negative: 5.1 s - 3.9 s is 2000000000 - 800000000 = 1200000000 ns.
             __extension__ const __int128 n =
                 (static_cast<__int128>(a[0].ts_seconds()) - a[1].ts_seconds()) * 1000000000 +
                 (a[0].ts_nanos() - a[1].ts_nanos());
             if (n > INT64_MAX || n < INT64_MIN) return overflow();
             return Value::duration(static_cast<std::int64_t>(n));
           },
           nullptr),
       global(
           "subtract_timestamp_duration", {T, R}, T,
           +[](Args a) {
             // The code subtracts by adding the negated duration, and this one value cannot be
             // negated.
             if (a[1].duration_nanos() == INT64_MIN) return overflow();
             return add_duration(a[0], -a[1].duration_nanos());
           },
           nullptr),
       global(
           "subtract_duration_duration", {R, R}, R,
           +[](Args a) {
             std::int64_t r;
             if (__builtin_sub_overflow(a[0].duration_nanos(), a[1].duration_nanos(), &r))
               return overflow();
             return Value::duration(r);
           },
           nullptr)});
  env.add_function(
      "_*_",
      {global(
           "multiply_int64", {I, I}, I,
           +[](Args a) {
             std::int64_t r;
             if (__builtin_mul_overflow(a[0].as_int(), a[1].as_int(), &r)) return overflow();
             return Value::integer(r);
           },
           nullptr),
       global(
           "multiply_uint64", {U, U}, U,
           +[](Args a) {
             std::uint64_t r;
             if (__builtin_mul_overflow(a[0].as_uint(), a[1].as_uint(), &r)) return uoverflow();
             return Value::uinteger(r);
           },
           nullptr),
       global(
           "multiply_double", {D, D}, D,
           +[](Args a) { return Value::floating(a[0].as_double() * a[1].as_double()); }, nullptr)});
  env.add_function(
      "_/_",
      {global(
           "divide_int64", {I, I}, I,
           +[](Args a) {
             // Only the integer overloads test for zero; divide_double leaves it to floating-point
             // rules, under which 1.0 / 0.0 is an infinity.
             if (a[1].as_int() == 0) return Value::error("division by zero");
             // The quotient would be 2^63, one more than an int holds, and the division would be
             // undefined behaviour.
             if (a[0].as_int() == INT64_MIN && a[1].as_int() == -1) return overflow();
             return Value::integer(a[0].as_int() / a[1].as_int());
           },
           nullptr),
       global(
           "divide_uint64", {U, U}, U,
           +[](Args a) {
             if (a[1].as_uint() == 0) return Value::error("division by zero");
             return Value::uinteger(a[0].as_uint() / a[1].as_uint());
           },
           nullptr),
       global(
           "divide_double", {D, D}, D,
           +[](Args a) { return Value::floating(a[0].as_double() / a[1].as_double()); }, nullptr)});
  env.add_function("_%_", {
      global("modulo_int64", {I, I}, I, +[](Args a) {
        if (a[1].as_int() == 0) return Value::error("modulus by zero");
        // The remainder would be 0, but C++ leaves it undefined when the quotient does not fit, so
        // it is reported as overflow just as in division.
        if (a[0].as_int() == INT64_MIN && a[1].as_int() == -1) return overflow();
        // The sign follows the dividend: -7 % 3 is -1.
        return Value::integer(a[0].as_int() % a[1].as_int()); }, nullptr),
      global("modulo_uint64", {U, U}, U, +[](Args a) {
        if (a[1].as_uint() == 0) return Value::error("modulus by zero");
        return Value::uinteger(a[0].as_uint() % a[1].as_uint()); }, nullptr)});

  env.add_function(
      "_[_]",
      {global(
           "index_list", {LA, I}, A(), +[](Args a) { return list_index(a[0], a[1]); }, nullptr),
       global(
           "index_list_uint", {LA, U}, A(), +[](Args a) { return list_index(a[0], a[1]); },
           nullptr),
       global(
           "index_list_double", {LA, D}, A(), +[](Args a) { return list_index(a[0], a[1]); },
           nullptr),
       global(
           "index_map", {MAB, A()}, B(), +[](Args a) { return map_index(a[0], a[1]); }, nullptr)});
  env.add_function(
      "@in",
      {global(
           "in_list", {A(), LA}, L,
           +[](Args a) {
             for (std::size_t i = 0; i < a[1].list_size(); ++i) {
               const Value e = equals(a[0], a[1].list_at(i));
               // A comparison that yields an error counts as no match and the search goes on, so
               // the result is always a bool; an empty list gives false.
               if (e.kind() == ValueKind::kBool && e.as_bool()) return Value::boolean(true);
             }
             return Value::boolean(false);
           },
           cost_in_list),
       global(
           "in_map", {A(), MAB}, L,
           +[](Args a) { return Value::boolean(a[1].map_find(a[0]).has_value()); }, nullptr)});

  // One function for all eight overloads of size, chosen by the kind of value. Strings count code
  // points and bytes count bytes, so C3 A9 has size 1 as a string and 2 as bytes. The default case
  // relies on the overloads below letting only maps through besides the kinds named; a new
  // overload needs its own case.
  auto size_impl = +[](Args a) {
    switch (a[0].kind()) {
      case ValueKind::kString: return Value::integer(code_points(a[0].str()));
      case ValueKind::kBytes: return Value::integer(static_cast<std::int64_t>(a[0].str().size()));
      case ValueKind::kList: return Value::integer(static_cast<std::int64_t>(a[0].list_size()));
      default: return Value::integer(static_cast<std::int64_t>(a[0].map_size()));
    }
  };
  env.add_function("size", {global("size_string", {S}, I, size_impl, nullptr),
                            global("size_bytes", {Y}, I, size_impl, nullptr),
                            global("size_list", {LA}, I, size_impl, nullptr),
                            global("size_map", {MAB}, I, size_impl, nullptr),
                            member("string_size", {S}, I, size_impl, nullptr),
                            member("bytes_size", {Y}, I, size_impl, nullptr),
                            member("list_size", {LA}, I, size_impl, nullptr),
                            member("map_size", {MAB}, I, size_impl, nullptr)});

  env.add_function("contains", {member(
                                   "contains_string", {S, S}, L,
                                   +[](Args a) {
                                     // An empty needle is found at position 0, so every string
                                     // contains it.
                                     return Value::boolean(a[0].str().find(a[1].str()) !=
                                                           std::string_view::npos);
                                   },
                                   cost_contains)});
  env.add_function("startsWith", {member("starts_with_string", {S, S}, L, +[](Args a) {
    return Value::boolean(a[0].str().starts_with(a[1].str())); }, cost_suffix)});
  env.add_function("endsWith", {member("ends_with_string", {S, S}, L, +[](Args a) {
    return Value::boolean(a[0].str().ends_with(a[1].str())); }, cost_suffix)});
  // The match is unanchored: the pattern "b" matches "abc" unless it has anchors of its own. A
  // pattern that does not compile becomes an error value with RE2's message.
  auto matches_impl = +[](Args a) {
    std::string err;
    auto re = compiled_regex(a[1].str(), &err);
    if (!re) return Value::error(err);
    const std::string_view s = a[0].str();
    return Value::boolean(re2::RE2::PartialMatch(re2::StringPiece(s.data(), s.size()), *re)); };
  // Multiplies a tenth of the text by a quarter of the pattern, each rounded up: sizes 99 and 10
  // give 10 * 3 = 30. Adding 1 to the text size keeps an empty text from making the pattern free.
  auto matches_cost = +[](Args a, const Value&) {
    const auto str =
        static_cast<std::uint64_t>(std::ceil((1.0 + static_cast<double>(a[0].cost_size())) * 0.1));
    const auto rx =
        static_cast<std::uint64_t>(std::ceil(static_cast<double>(a[1].cost_size()) * 0.25));
    return std::max<std::uint64_t>(1, str * rx);
  };
  env.add_function("matches", {global("matches", {S, S}, L, matches_impl, matches_cost),
                               member("matches_string", {S, S}, L, matches_impl, matches_cost)});

  env.add_function("int",
                   {global(
                        "int64_to_int64", {I}, I, +[](Args a) { return a[0]; }, nullptr),
                    global(
                        "uint64_to_int64", {U}, I,
                        +[](Args a) {
                          if (a[0].as_uint() > static_cast<std::uint64_t>(INT64_MAX))
                            return range_error();
                          return Value::integer(static_cast<std::int64_t>(a[0].as_uint()));
                        },
                        nullptr),
                    global(
                        "double_to_int64", {D}, I,
                        +[](Args a) {
                          const double d = a[0].as_double();
                          // Written as a negated range test so that NaN, which fails every
                          // comparison, is refused as well. The bounds are -2^63 and 2^63, both
                          // excluded; INT64_MAX itself has no exact double. Casting a value
                          // outside the range would be undefined, and inside it the fraction is
                          // dropped: -2.9 gives -2.
                          if (!(d > -9223372036854775808.0 && d < 9223372036854775808.0))
                            return range_error();
                          return Value::integer(static_cast<std::int64_t>(d));
                        },
                        nullptr),
                    global(
                        "string_to_int64", {S}, I,
                        +[](Args a) {
                          auto v = parse_int(a[0].str());
                          return v ? Value::integer(*v) : Value::error("type conversion error");
                        },
                        nullptr),
                    global(
                        "timestamp_to_int64", {T}, I,
                        +[](Args a) { return Value::integer(a[0].ts_seconds()); }, nullptr)});
  env.add_function("uint", {
      global("uint64_to_uint64", {U}, U, +[](Args a) { return a[0]; }, nullptr),
      global("int64_to_uint64", {I}, U, +[](Args a) {
        if (a[0].as_int() < 0) return range_error();
        return Value::uinteger(static_cast<std::uint64_t>(a[0].as_int())); }, nullptr),
      global("double_to_uint64", {D}, U, +[](Args a) {
        const double d = a[0].as_double();
        // The same form as for int, so NaN is refused here too. The upper bound is 2^64, and
        // anything below zero is out of range, even -0.5.
        if (!(d >= 0.0 && d < 18446744073709551616.0)) return range_error();
        return Value::uinteger(static_cast<std::uint64_t>(d)); }, nullptr),
      global("string_to_uint64", {S}, U, +[](Args a) {
        auto v = parse_uint(a[0].str());
        return v ? Value::uinteger(*v) : Value::error("type conversion error"); }, nullptr)});
  env.add_function(
      "double",
      {global(
           "double_to_double", {D}, D, +[](Args a) { return a[0]; }, nullptr),
       global(
           "int64_to_double", {I}, D,
           +[](Args a) { return Value::floating(static_cast<double>(a[0].as_int())); }, nullptr),
       global(
           "uint64_to_double", {U}, D,
           +[](Args a) { return Value::floating(static_cast<double>(a[0].as_uint())); }, nullptr),
       global(
           "string_to_double", {S}, D,
           +[](Args a) {
             // strtod needs a terminating null, which a string view does not promise, hence the
             // copy.
             const std::string s(a[0].str());
             char* end = nullptr;
             const double d = std::strtod(s.c_str(), &end);
             // end must reach the end of the text, which refuses "1.5x" and a text with a null
             // byte inside. The empty text would pass that test, and strtod skips leading white
             // space, so both are refused separately.
             if (s.empty() || end != s.c_str() + s.size() ||
                 std::isspace(static_cast<unsigned char>(s[0]))) {
               return Value::error("type conversion error");
             }
             return Value::floating(d);
           },
           nullptr)});
  env.add_function(
      "string",
      {global(
           "string_to_string", {S}, S, +[](Args a) { return a[0]; }, nullptr),
       global(
           "int64_to_string", {I}, S,
           +[](Args a) { return Value::string(std::to_string(a[0].as_int())); }, nullptr),
       global(
           "uint64_to_string", {U}, S,
           +[](Args a) { return Value::string(std::to_string(a[0].as_uint())); }, nullptr),
       global(
           "double_to_string", {D}, S, +[](Args a) { return double_to_string(a[0].as_double()); },
           nullptr),
       global(
           "bool_to_string", {L}, S,
           +[](Args a) { return Value::string(a[0].as_bool() ? "true" : "false"); }, nullptr),
       global(
           "bytes_to_string", {Y}, S,
           +[](Args a) {
             // A CEL string holds text, so bytes that are not valid UTF-8 cannot become one. The
             // opposite conversion needs no check.
             if (!gofmt::valid_utf8(a[0].str())) return Value::error("invalid UTF-8");
             return Value::string(std::string(a[0].str()));
           },
           cost_first),
       global(
           "timestamp_to_string", {T}, S,
           +[](Args a) {
             return Value::string(format_timestamp({a[0].ts_seconds(), a[0].ts_nanos()}));
           },
           nullptr),
       global(
           "duration_to_string", {R}, S,
           +[](Args a) { return Value::string(format_duration(a[0].duration_nanos())); },
           nullptr)});
  env.add_function(
      "bytes", {global(
                    "bytes_to_bytes", {Y}, Y, +[](Args a) { return a[0]; }, nullptr),
                global(
                    "string_to_bytes", {S}, Y,
                    +[](Args a) { return Value::bytes(std::string(a[0].str())); }, cost_first)});
  env.add_function("bool", {
      global("bool_to_bool", {L}, L, +[](Args a) { return a[0]; }, nullptr),
      global("string_to_bool", {S}, L, +[](Args a) {
        auto b = gofmt::parse_bool(a[0].str());
        return b ? Value::boolean(*b) : Value::error("type conversion error"); }, nullptr)});
  env.add_function(
      "timestamp",
      {global(
           "timestamp_to_timestamp", {T}, T, +[](Args a) { return a[0]; }, nullptr),
       global(
           "string_to_timestamp", {S}, T,
           +[](Args a) {
             auto t = parse_timestamp(a[0].str());
             if (!t) return Value::error("timestamp conversion error: " + std::string(a[0].str()));
             return Value::timestamp(t->seconds, t->nanos);
           },
           nullptr),
       global(
           "int64_to_timestamp", {I}, T, +[](Args a) { return make_timestamp(a[0].as_int(), 0); },
           nullptr)});
  env.add_function("duration", {
      global("duration_to_duration", {R}, R, +[](Args a) { return a[0]; }, nullptr),
      global("string_to_duration", {S}, R, +[](Args a) {
        auto d = parse_duration(a[0].str());
        if (!d) return Value::error("duration conversion error: " + std::string(a[0].str()));
        return Value::duration(*d); }, nullptr)});
  // The value passes through unchanged; only its static type becomes dyn, which leaves type
  // questions to evaluation.
  env.add_function("dyn", {global("to_dyn", {A()}, Dyn, +[](Args a) { return a[0]; }, nullptr)});
  env.add_function("type", {global("type", {A()}, types::type(A()), +[](Args a) {
    return Value::type(type_name_of(a[0])); }, nullptr)});
  add_timestamp_accessors(env);

  const TypeRef OA = types::optional(A());
  env.add_function("optional.of", {global(
                                      "optional_of", {A()}, OA,
                                      +[](Args a) { return Value::optional_of(a[0]); }, nullptr)});
  env.add_function("optional.ofNonZeroValue", {global(
                                                  "optional_ofNonZeroValue", {A()}, OA,
                                                  +[](Args a) {
                                                    // 0 or "" gives none, while 5 gives an optional
                                                    // holding 5.
                                                    return zero_value(a[0])
                                                               ? Value::optional_none()
                                                               : Value::optional_of(a[0]);
                                                  },
                                                  nullptr)});
  // With no argument to fix the element type, the result gets a type parameter of its own, named
  // apart from A.
  env.add_function("optional.none", {global(
                                        "optional_none", {}, types::optional(types::param("_free")),
                                        +[](Args) { return Value::optional_none(); }, nullptr)});
  env.add_function("hasValue",
                   {member(
                       "optional_hasValue", {OA}, L,
                       +[](Args a) { return Value::boolean(a[0].has_value()); }, nullptr)});
  env.add_function("value", {member("optional_value", {OA}, A(), +[](Args a) {
    if (!a[0].has_value()) return Value::error("optional.none() dereference");
    return a[0].optional_value(); }, nullptr)});
  // Returns the optional itself, so the result may still be none; orValue below unwraps it and
  // returns a plain value. Both operands are already computed when these run.
  env.add_function("or", {member("optional_or_optional", {OA, OA}, OA, +[](Args a) {
    return a[0].has_value() ? a[0] : a[1]; }, nullptr)});
  env.add_function("orValue", {member("optional_orValue_value", {OA, A()}, A(), +[](Args a) {
    return a[0].has_value() ? a[0].optional_value() : a[1]; }, nullptr)});
  // Registered for its types alone, like the logical operators; the null implementation means it
  // must not be called through the table.
  env.add_function("_[?_]",
                   {global("optional_index", {Dyn, Dyn}, types::optional(Dyn), nullptr, nullptr)});
  (void)N;
  return env;
}

// Declaring a name again replaces its type in place and new names go to the end, so a position
// handed out by variable_index stays right as variables are added.
void Env::add_variable(std::string name, TypeRef type) {
  for (auto& v : variables_) {
    if (v.first == name) {
      v.second = std::move(type);
      return;
    }
  }
  variables_.emplace_back(std::move(name), std::move(type));
}

// Adds to the overloads a name already has and never replaces them, so a library can extend a
// standard function. Equal ids are not detected here.
void Env::add_function(std::string name, std::vector<Overload> overloads) {
  Function& f = functions_[name];
  f.name = name;
  for (auto& o : overloads) f.overloads.push_back(std::move(o));
}

// Null when the name is unknown. The pointer refers to the environment's own entry, so it must not
// outlive the environment.
const Env::Function* Env::function(std::string_view name) const {
  auto it = functions_.find(std::string(name));
  return it == functions_.end() ? nullptr : &it->second;
}

// Null when the name is unknown. Use the pointer before the next add_variable call, since adding
// may move the stored entries.
const TypeRef* Env::variable(std::string_view name) const {
  for (const auto& v : variables_) {
    if (v.first == name) return &v.second;
  }
  return nullptr;
}

// An unknown name gives the largest std::size_t, so test for that before using the result as an
// index.
std::size_t Env::variable_index(std::string_view name) const {
  for (std::size_t i = 0; i < variables_.size(); ++i) {
    if (variables_[i].first == name) return i;
  }
  return static_cast<std::size_t>(-1);
}

}  // namespace velmora::cel
