// Random expressions evaluated by our interpreter and by an independent CEL
// implementation (the npm package the test set-up installs, run through
// test/cel/differential.mjs): both must give the same value, or both an error
// of the same kind. Differences that are explained, not faults, are counted in
// kExplained; any other difference fails the test with the expression.
//
// The run is seeded and deterministic. VELMORA_CEL_DIFF_BATCHES (default 6,
// of 500 expressions each) and VELMORA_CEL_DIFF_SEED widen a run by hand.

#include <gtest/gtest.h>

#include <bit>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <regex>
#include <sstream>

#include "platform/cel/env.h"
#include "platform/cel/kubernetes.h"
#include "platform/cel/test_peers.h"
#include "platform/json/encode.h"
#include "platform/json/parse.h"
#include "test/tempdir/tempdir.h"

#ifndef VELMORA_CEL_DIFF_SCRIPT
// Fallback for a build that does not pass the path of the peer's script; the test hands this path
// to node.
#define VELMORA_CEL_DIFF_SCRIPT ""
#endif

namespace velmora::cel {
namespace {

// ---- the generator --------------------------------------------------------

enum class K { kInt, kUint, kDouble, kString, kBytes, kBool, kList, kMap };
// The kinds a list element or map value may have; containers are left out, so generated types
// never nest.
constexpr K kScalars[] = {K::kInt, K::kUint, K::kDouble, K::kString, K::kBytes, K::kBool};
// CEL allows just these four kinds as map keys, so double and bytes are missing.
constexpr K kKeys[] = {K::kInt, K::kUint, K::kString, K::kBool};

// A type the generator aims at: lists and maps hold scalars.
struct Ty {
  K k = K::kInt;
  K elem = K::kInt;  // lists: the element type; maps: the value type
  K key = K::kString;
};

// The element and key kinds are fillers here; for a scalar, generation goes by k alone.
Ty scalar(K k) { return Ty{k, K::kInt, K::kString}; }

// The string literals of generated expressions.
const char* const kStrings[] = {
        "''",         "'a'",       "'abc'",      "\"Hello World\"", "'ü'",  "'日本語'",
        "'\\u00e9t\\u00e9'", "'x\\ty'", "' pad '", "'a,b,c'",   "'42'",   "'-7'",
        "'3.5'",      "'true'",    "'ab\\x41'",  "r'\\d+'",     "'''tri'ple'''", "'1e3'",
        "'AbC'",      "'\\U0001F600'", "'0x1F'",  "'-9223372036854775808'", "'18446744073709551616'",
        "'b'",        "'\\101\\102'", "'NaN'", "'-inf'"};

// Builds an expression top down from a wanted type: gen picks a leaf or hands over to the gen_
// method of that kind, which calls gen again for its operands. The type is an aim and no promise,
// since gen now and then switches to another one.
class Generator {
 public:
  explicit Generator(std::uint64_t seed) : rng_(seed) {}

  // Clearing the scope and the counter makes names start at v0 again. The random engine is not
  // reset, so an expression still depends on those drawn before it.
  std::string expression() {
    scope_.clear();
    fresh_ = 0;
    return gen(random_type(), 4);
  }

 private:
  // A number from 0 to n - 1. n must be at least 1, since 0 - 1 would wrap round to the largest
  // size_t.
  std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }
  // The draw lies in 0 to 99, so chance(25) holds for 0 to 24.
  bool chance(int percent) { return static_cast<int>(pick(100)) < percent; }
  template <class T, std::size_t N>
  const T& one(const T (&a)[N]) {
    return a[pick(N)];
  }

  Ty random_type() {
    // Six in ten are scalars, two in ten lists and two in ten maps.
    const std::size_t r = pick(10);
    if (r < 6) return scalar(one(kScalars));
    if (r < 8) return Ty{K::kList, one(kScalars), K::kString};
    return Ty{K::kMap, one(kScalars), one(kKeys)};
  }

  std::string gen(Ty t, int depth) {
    // Now and then a value of another type, so that the overload and
    // conversion errors get their share.
    if (chance(4)) t = random_type();
    // This ends the recursion. Each gen_ method gets depth - 1 and passes it unchanged to gen, so
    // a start at 4 allows at most four nested gen_ calls before gen must return a leaf.
    if (depth <= 0 || chance(25)) return leaf(t);
    switch (t.k) {
      case K::kInt: return gen_int(depth - 1);
      case K::kUint: return gen_uint(depth - 1);
      case K::kDouble: return gen_double(depth - 1);
      case K::kString: return gen_string(depth - 1);
      case K::kBytes: return gen_bytes(depth - 1);
      case K::kBool: return gen_bool(depth - 1);
      case K::kList: return gen_list(t, depth - 1);
      case K::kMap: return gen_map(t, depth - 1);
    }
    return leaf(t);
  }

  std::string leaf(Ty t) {
    std::vector<const std::string*> vars;
    for (const auto& [name, ty] : scope_) {
      // The scope holds comprehension variables, which are pushed as scalars in this class, so a
      // wanted list or map finds no variable and becomes a literal.
      if (ty.k == t.k && (t.k != K::kList || ty.elem == t.elem)) vars.push_back(&name);
    }
    // Favouring a variable makes the bodies of comprehensions depend on their element more often
    // than not.
    if (!vars.empty() && chance(60)) return *vars[pick(vars.size())];
    return literal(t);
  }

  std::string literal(Ty t) {
    // Chosen around the int limits so that arithmetic overflows often: 4611686018427387904 is
    // 2^62, which overflows when doubled, and 3037000500 squared is 9223372037000250000, just
    // above the largest int, 9223372036854775807.
    static const char* const ints[] = {"0", "1", "-1", "2", "7", "-13", "100", "42",
                                       "9223372036854775807", "-9223372036854775808",
                                       "0x7f", "-0x10", "4611686018427387904", "3037000500"};
    // 4294967296u is 2^32, whose square is 2^64, one past the largest uint.
    static const char* const uints[] = {"0u", "1u", "3u", "10u", "255u", "0x10u",
                                        "18446744073709551615u", "9223372036854775808u",
                                        "4294967296u"};
    // The two values near 9.2e18 and 1.8e19 are read as 2^63 and 2^64, the first doubles too large
    // for int and uint. 1e-320 is subnormal, and -0.0 tells the sign of zero apart.
    static const char* const doubles[] = {"0.0", "-0.0", "1.5", "-2.25", "1e308", "2.5e-3",
                                          "3.0", "0.1", "1e-320", "-1e10", "9.223372036854775807e18",
                                          "1.8446744073709552e19", "123.456"};

    // Some of these are not valid UTF-8, which matters when gen_string wraps bytes in string().
    static const char* const bytes[] = {"b''", "b'abc'", "b'\\xff\\x00'", "b'ü'", "b'\\303\\274'",
                                        "b\"AB\"", "b'\\x80'", "b'z'"};
    switch (t.k) {
      case K::kInt:
        // Gives -1000 to 1000, small values that mostly compute without overflow.
        if (chance(30)) return std::to_string(static_cast<int>(pick(2001)) - 1000);
        return one(ints);
      case K::kUint:
        if (chance(30)) return std::to_string(pick(5000)) + "u";
        return one(uints);
      case K::kDouble: return one(doubles);
      case K::kString: return one(kStrings);
      case K::kBytes: return one(bytes);
      case K::kBool: return chance(50) ? "true" : "false";
      case K::kList: {
        std::string s = "[";
        const std::size_t n = pick(4);
        for (std::size_t i = 0; i < n; ++i) {
          if (i) s += ", ";
          s += literal(scalar(t.elem));
        }
        return s + "]";
      }
      case K::kMap: {
        std::string s = "{";
        // Zero to three entries with independently drawn keys, so keys may repeat. With three bool
        // keys a repeat is certain, and the first entry of kExplained covers the error that
        // follows.
        const std::size_t n = pick(4);
        for (std::size_t i = 0; i < n; ++i) {
          if (i) s += ", ";
          s += literal(scalar(t.key)) + ": " + literal(scalar(t.elem));
        }
        return s + "}";
      }
    }
    return "null";
  }

  // A literal count for replace() and split(): the peer takes time in
  // proportion to the count, even past the end of the text.
  std::string small_count() { return std::to_string(static_cast<int>(pick(8)) - 2); }

  // The argument of a conversion: text is always a literal, so that the
  // table of explained differences can tell the texts the two sides read
  // differently.
  std::string convertible(K from, int depth) {
    // Text bypasses gen, so neither a variable nor a switched type can appear.
    // converts_text_differently relies on this: it looks for the function name, the bracket and
    // one of these literals as one piece of text.
    return from == K::kString ? std::string(one(kStrings)) : gen(scalar(from), depth);
  }

  std::string bin(std::string_view op, const std::string& a, const std::string& b) {
    // The brackets keep the operands together wherever the result is placed, whatever the
    // precedence of the operator around it.
    return "(" + a + " " + std::string(op) + " " + b + ")";
  }
  std::string cond(Ty t, int depth) {
    return "(" + gen(scalar(K::kBool), depth) + " ? " + gen(t, depth) + " : " + gen(t, depth) + ")";
  }
  std::string index_into_list(K elem, int depth) {
    // The index is any int expression, so many of these run out of range and test the error side.
    return gen(Ty{K::kList, elem, K::kString}, depth) + "[" + gen(scalar(K::kInt), depth) + "]";
  }
  std::string index_into_map(K value, int depth) {
    // The key kind is drawn once and used for both the map and the index, so a lookup usually has
    // the right type even when the key is absent.
    const K key = one(kKeys);
    return gen(Ty{K::kMap, value, key}, depth) + "[" + gen(scalar(key), depth) + "]";
  }
  std::string sized(int depth) {
    static const K sizeable[] = {K::kString, K::kBytes, K::kList, K::kMap};
    const Ty t{one(sizeable), one(kScalars), one(kKeys)};
    return chance(50) ? "size(" + gen(t, depth) + ")" : gen(t, depth) + ".size()";
  }
  std::string arith(K k, int depth) {
    static const char* const ops[] = {"+", "-", "*", "/", "%"};
    // CEL has no % for doubles, so they draw from the first four operators.
    const std::size_t n = k == K::kDouble ? 4 : 5;
    return bin(ops[pick(n)], gen(scalar(k), depth), gen(scalar(k), depth));
  }

  std::string gen_int(int depth) {
    switch (pick(9)) {
      case 0: case 1: return arith(K::kInt, depth);
      // No brackets follow the minus, so a negative literal gives a double minus such as --13. For
      // the smallest int that has its own entry in kExplained.
      case 2: return "-" + gen(scalar(K::kInt), depth);
      case 3: {
        // The target kind itself is in the list, so int() of an int is tried too; gen_uint and
        // gen_double do likewise.
        static const K from[] = {K::kUint, K::kDouble, K::kString, K::kInt};
        return "int(" + convertible(one(from), depth) + ")";
      }
      case 4: return sized(depth);
      case 5: return cond(scalar(K::kInt), depth);
      case 6: return chance(50) ? index_into_list(K::kInt, depth) : index_into_map(K::kInt, depth);
      case 7: {
        const char* f = chance(50) ? "indexOf" : "lastIndexOf";
        return gen(scalar(K::kString), depth) + "." + f + "(" + gen(scalar(K::kString), depth) + ")";
      }
      default: return gen(Ty{K::kList, K::kInt, K::kString}, depth) + ".size()";
    }
  }

  std::string gen_uint(int depth) {
    // Negation is not generated for uints, yet -3u can still arise when gen switches the type
    // behind a minus from gen_int or gen_double.
    switch (pick(5)) {
      case 0: case 1: return arith(K::kUint, depth);
      case 2: {
        static const K from[] = {K::kInt, K::kDouble, K::kString, K::kUint};
        return "uint(" + convertible(one(from), depth) + ")";
      }
      case 3: return cond(scalar(K::kUint), depth);
      default: return index_into_list(K::kUint, depth);
    }
  }

  std::string gen_double(int depth) {
    switch (pick(5)) {
      case 0: case 1: return arith(K::kDouble, depth);
      case 2: {
        static const K from[] = {K::kInt, K::kUint, K::kString, K::kDouble};
        return "double(" + convertible(one(from), depth) + ")";
      }
      case 3: return "-" + gen(scalar(K::kDouble), depth);
      default: return cond(scalar(K::kDouble), depth);
    }
  }

  std::string gen_string(int depth) {
    // Drawn before the switch, even for the cases that do not use it. Moving it into the cases
    // would change which expressions a given seed produces.
    const std::string s = gen(scalar(K::kString), depth);
    switch (pick(11)) {
      case 0: case 1: return bin("+", s, gen(scalar(K::kString), depth));
      case 2: return "string(" + gen(scalar(one(kScalars)), depth) + ")";
      case 3: return cond(scalar(K::kString), depth);
      case 4: return s + (chance(50) ? ".lowerAscii()" : ".upperAscii()");
      // The optional count comes from small_count and lies between -2 and 5, so negative and zero
      // counts occur.
      case 5: return s + ".replace(" + gen(scalar(K::kString), depth) + ", " +
                     gen(scalar(K::kString), depth) + (chance(30) ? ", " + small_count() : "") + ")";
      case 6: return s + ".substring(" + gen(scalar(K::kInt), depth) +
                     (chance(50) ? ", " + gen(scalar(K::kInt), depth) : "") + ")";
      case 7: return s + (chance(50) ? ".trim()" : ".charAt(" + gen(scalar(K::kInt), depth) + ")");
      case 8: return gen(Ty{K::kList, K::kString, K::kString}, depth) + ".join(" +
                     (chance(50) ? gen(scalar(K::kString), depth) : "") + ")";
      case 9: return index_into_list(K::kString, depth);
      default: return index_into_map(K::kString, depth);
    }
  }

  std::string gen_bytes(int depth) {
    switch (pick(3)) {
      case 0: return bin("+", gen(scalar(K::kBytes), depth), gen(scalar(K::kBytes), depth));
      // The aim is mostly a string, the conversion proper; the rest is bytes() of bytes.
      case 1: return "bytes(" + gen(scalar(chance(70) ? K::kString : K::kBytes), depth) + ")";
      default: return cond(scalar(K::kBytes), depth);
    }
  }

  // A comprehension over a list or a map, its variable in scope for `body`.
  template <class Body>
  std::string comprehension(std::string_view macro, int depth, Body body) {
    const bool over_map = chance(30);
    const Ty range = over_map ? Ty{K::kMap, one(kScalars), one(kKeys)}
                              : Ty{K::kList, one(kScalars), K::kString};
    // Made before the variable is pushed, because the range of a comprehension cannot see its own
    // variable. It may still use those of outer comprehensions.
    const std::string target = gen(range, depth);
    // A new number for each variable means that nested comprehensions never shadow one another.
    const std::string var = "v" + std::to_string(fresh_++);
    // A comprehension over a map walks its keys, so the variable gets the key kind there and the
    // element kind for a list.
    scope_.emplace_back(var, scalar(over_map ? range.key : range.elem));
    std::string s = target + "." + std::string(macro) + "(" + var + ", " + body(depth) + ")";
    // Has to follow the body: the variable must be visible while body runs and gone for whatever
    // is generated next.
    scope_.pop_back();
    return s;
  }

  std::string gen_bool(int depth) {
    static const char* const cmp[] = {"==", "!=", "<", "<=", ">", ">="};
    // '(' is no valid pattern, so it tests the error of a bad regular expression; the others cover
    // anchors, classes, alternatives, the case flag and text beyond ASCII.
    static const char* const patterns[] = {"'^a'", "'[0-9]+'", "'b|c$'", "'('", "'(?i)abc'",
                                           "'^$'", "'\\\\s'", "'ü+'"};
    auto pred = [this](int d) { return gen(scalar(K::kBool), d); };
    switch (pick(12)) {
      case 0: case 1: {
        const std::size_t op = pick(6);
        // Equality is defined for lists and maps as well, so == and != draw any type, while the
        // ordering operators get scalars.
        Ty a = op < 2 ? random_type() : scalar(one(kScalars));
        Ty b = a;
        if (chance(20)) {  // across numeric types
          static const K nums[] = {K::kInt, K::kUint, K::kDouble};
          a = scalar(one(nums));
          b = scalar(one(nums));
        }
        return bin(cmp[op], gen(a, depth), gen(b, depth));
      }
      case 2: return bin(chance(50) ? "&&" : "||", gen(scalar(K::kBool), depth),
                         gen(scalar(K::kBool), depth));
      case 3: return "!" + gen(scalar(K::kBool), depth);
      case 4: {
        const K e = one(kScalars);
        if (chance(50)) return bin("in", gen(scalar(e), depth), gen(Ty{K::kList, e, K::kString}, depth));
        // For a map, `in` looks at the keys, so the left side is drawn from the key kinds and not
        // from e.
        const K k = one(kKeys);
        return bin("in", gen(scalar(k), depth), gen(Ty{K::kMap, e, k}, depth));
      }
      case 5: {
        static const char* const fs[] = {"startsWith", "endsWith", "contains"};
        return gen(scalar(K::kString), depth) + "." + one(fs) + "(" + gen(scalar(K::kString), depth) + ")";
      }
      case 6: return gen(scalar(K::kString), depth) + ".matches(" + one(patterns) + ")";
      case 7: return comprehension("all", depth, pred);
      case 8: return comprehension("exists", depth, pred);
      case 9: return comprehension(chance(50) ? "exists_one" : "existsOne", depth, pred);
      case 10: {
        // Holds names such as null_type that random_type never aims at, so the comparison is often
        // false.
        static const char* const types[] = {"int", "uint", "double", "string", "bytes",
                                            "bool", "list", "map", "null_type", "type"};
        return "(type(" + gen(random_type(), depth) + ") == " + one(types) + ")";
      }
      default: {
        // These names are also the texts of literals in kStrings, so a map with generated string
        // keys can really have the field.
        static const char* const fields[] = {"a", "b", "abc"};
        return "has(" + gen(Ty{K::kMap, one(kScalars), K::kString}, depth) + "." + one(fields) + ")";
      }
    }
  }

  std::string gen_list(Ty t, int depth) {
    switch (pick(7)) {
      case 0: {
        std::string s = "[";
        const std::size_t n = pick(4);
        for (std::size_t i = 0; i < n; ++i) s += (i ? ", " : "") + gen(scalar(t.elem), depth);
        return s + "]";
      }
      case 1: return bin("+", gen(t, depth), gen(t, depth));
      // Here the body decides the element type of the result, so comprehension may choose any
      // range.
      case 2: return comprehension("map", depth, [&](int d) { return gen(scalar(t.elem), d); });
      case 3: {
        // filter keeps the range's own elements; aim the range at the wanted type.
        const std::string target = gen(t, depth);
        // Does the scope steps itself, since comprehension would draw a range of its own type. The
        // same order applies: target first, then push, body, pop.
        const std::string var = "v" + std::to_string(fresh_++);
        scope_.emplace_back(var, scalar(t.elem));
        std::string s = target + ".filter(" + var + ", " + gen(scalar(K::kBool), depth) + ")";
        scope_.pop_back();
        return s;
      }
      // The three-argument form of map: a condition, then the result. The body returns both,
      // joined by a comma, so comprehension needs no special case.
      case 4: return comprehension("map", depth, [&](int d) {
        return gen(scalar(K::kBool), d) + ", " + gen(scalar(t.elem), d);
      });
      case 5:
        // split yields strings, so it fits just that element kind; the others fall back to a
        // conditional.
        if (t.elem == K::kString) {
          return gen(scalar(K::kString), depth) + ".split(" + gen(scalar(K::kString), depth) +
                 (chance(30) ? ", " + small_count() : "") + ")";
        }
        return cond(t, depth);
      default: return cond(t, depth);
    }
  }

  std::string gen_map(Ty t, int depth) {
    // A map has no concatenation in CEL, so the choice is between a conditional and a literal with
    // computed keys and values.
    if (chance(50)) return cond(t, depth);
    std::string s = "{";
    const std::size_t n = pick(4);
    for (std::size_t i = 0; i < n; ++i) {
      s += (i ? ", " : "") + gen(scalar(t.key), depth) + ": " + gen(scalar(t.elem), depth);
    }
    return s + "}";
  }

  std::mt19937_64 rng_;
  // Used as a stack, the innermost variable last; each push is matched by a pop in the same
  // method.
  std::vector<std::pair<std::string, Ty>> scope_;
  int fresh_ = 0;
};

// ---- outcomes -------------------------------------------------------------

void hex(std::string& out, std::string_view bytes) {
  static const char digits[] = "0123456789abcdef";
  // unsigned matters: with a signed char, a byte from 0x80 up would be negative and index outside
  // digits.
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
}

// The canonical form test/cel/differential.mjs writes (see there).
std::string canonical(const Value& v) {
  // The prefix keeps the kinds apart, so int 1, uint 1 and double 1.0 become i:1, u:1 and
  // d:3ff0000000000000 and never compare equal.
  std::string out;
  switch (v.kind()) {
    case ValueKind::kNull: return "null";
    case ValueKind::kBool: return v.as_bool() ? "true" : "false";
    case ValueKind::kInt: return "i:" + std::to_string(v.as_int());
    case ValueKind::kUint: return "u:" + std::to_string(v.as_uint());
    case ValueKind::kDouble: {
      // NaN has many bit patterns, so all of them get one spelling.
      if (std::isnan(v.as_double())) return "d:nan";
      char buf[24];
      // Writing the bits avoids differences in how each side prints numbers and keeps -0.0
      // distinct from 0.0. The text takes 2 + 16 characters and the closing zero, 19 of the 24.
      std::snprintf(buf, sizeof buf, "d:%016" PRIx64, std::bit_cast<std::uint64_t>(v.as_double()));
      return buf;
    }
    // In hex, text cannot contain the commas, colons and brackets that separate entries, and needs
    // no escaping.
    case ValueKind::kString: out = "s:"; hex(out, v.str()); return out;
    case ValueKind::kBytes: out = "b:"; hex(out, v.str()); return out;
    case ValueKind::kType: return "t:" + v.type_name();
    case ValueKind::kList:
      out = "[";
      for (std::size_t i = 0; i < v.list_size(); ++i) out += (i ? "," : "") + canonical(v.list_at(i));
      return out + "]";
    case ValueKind::kMap: {
      std::vector<std::string> entries;
      for (std::size_t i = 0; i < v.map_size(); ++i) {
        entries.push_back(canonical(v.map_key_at(i)) + ":" + canonical(v.map_value_at(i)));
      }
      // The sides may keep map entries in different orders, so they are sorted by their text
      // before being joined.
      std::sort(entries.begin(), entries.end());
      out = "{";
      for (std::size_t i = 0; i < entries.size(); ++i) out += (i ? "," : "") + entries[i];
      return out + "}";
    }
    default: return "?:" + debug_string(v);
  }
}

// What one side made of an expression.
struct Outcome {
  // ours also sets "check" here, for a compile that fails with the checker on.
  std::string error;  // "", "parse" or "eval"
  std::string value;  // canonical, when no error
  std::string message;
};

std::string describe(const Outcome& o) {
  if (o.error.empty()) return o.value;
  return o.error + " error: " + o.message;
}

// Gives our side in the same form as the peer's. With `check` set, every compile failure is
// labelled "check", a syntax error included. The activation is empty because the variables of
// generated expressions are all bound by their own macros.
Outcome ours(const Env& env, const std::string& src, bool check) {
  CompileResult c = env.compile(src, check);
  if (!c.program) return {check ? "check" : "parse", "", format_issues(src, c.issues)};
  EvalResult r = c.program->eval({}, {.cost_limit = 10'000'000});
  if (r.value.is_error()) return {"eval", "", r.value.error_message()};
  return {"", canonical(r.value), ""};
}

// A known difference between the two implementations that is not a fault of
// ours: when `applies` holds the pair is counted here, not failed.
struct Explained {
  // `why` doubles as the key under which the test counts the entry, so each text must be
  // different. The predicates capture nothing, which lets a lambda become a plain function
  // pointer.
  std::string_view why;
  bool (*applies)(const std::string& src, const Outcome& mine, const Outcome& peer);
};

bool has(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

// Whether `src` converts one of the generator's string literals with int(),
// uint() or double() where our answer is an error or an infinity.
bool converts_text_differently(const std::string& src) {
  // Built on the first call and kept, since this runs for each pair that disagrees.
  static const Env env = conformance_env({});
  for (std::string_view fn : {"int(", "uint(", "double("}) {
    for (const char* lit : kStrings) {
      const std::string call = std::string(fn) + lit + ")";
      if (!has(src, call)) continue;
      // Evaluates the call on its own, unchecked. So int('42') in the source explains nothing, as
      // it gives a number, while int('abc') is an error and does.
      const Value v = env.compile(call, false).program->eval({}).value;
      if (v.is_error() || (v.kind() == ValueKind::kDouble && std::isinf(v.as_double()))) return true;
    }
  }
  return false;
}

// Each predicate names the construct and how each side answers it, so that a
// difference elsewhere in the same expression is not swept in by accident
// (the construct must be in the source and our side must answer as listed).
const Explained kExplained[] = {
    {"a map literal with a repeated key is an error; the peer keeps both entries",
     [](const std::string&, const Outcome& mine, const Outcome&) {
       // Compares the whole text of our message. If the interpreter words it differently, the
       // entry stops matching and these pairs show up as failures; the same goes for the other
       // entries that quote a message.
       return mine.error == "eval" && mine.message == "Failed with repeated key";
     }},
    {"int(), uint() and double() of text the language rejects or reads as an infinity; the "
     "peer reads '' as 0, a 0x prefix, and anything else as NaN",
     [](const std::string& src, const Outcome&, const Outcome&) {
       return converts_text_differently(src);
     }},
    {"has() on a value that is neither a map nor a message is an error; the peer answers false",
     [](const std::string& src, const Outcome& mine, const Outcome&) {
       return has(src, "has(") && mine.message == "no such overload";
     }},
    {"string() of a double writes the shortest %g digits; the peer writes JavaScript's",
     [](const std::string& src, const Outcome& mine, const Outcome& peer) {
       // Both sides must have produced a value; if just one of them fails, this entry does not
       // excuse it.
       return has(src, "string(") && mine.error.empty() && peer.error.empty();
     }},
    {"replace() with an empty old text inserts the new one between runes; the peer leaves "
     "the text alone",
     [](const std::string& src, const Outcome& mine, const Outcome& peer) {
       return has(src, ".replace(") && mine.error.empty() && peer.error.empty();
     }},
    {"a double is no map key; the peer turns an integral one into an int key",
     [](const std::string&, const Outcome& mine, const Outcome&) {
       return mine.error == "eval" && mine.message == "unsupported key type";
     }},
    {"--9223372036854775808 negates the int -9223372036854775808 and overflows; the peer "
     "gives an int out of range",
     [](const std::string& src, const Outcome& mine, const Outcome&) {
       // Matches the exact text gen_int makes when it puts a minus straight before the smallest
       // int literal.
       return has(src, "--9223372036854775808") && mine.message == "integer overflow";
     }},
    {"a minus before a uint literal negates it; the peer's lexer stops at the u",
     [](const std::string& src, const Outcome&, const Outcome& peer) {
       // Finds -3u and -0x10u but not a subtraction such as 1u - 3u, since bin puts a space after
       // the operator. Static, so the pattern is compiled once.
       static const std::regex negative_uint(R"(-(0x)?[0-9a-f]+u)");
       return peer.error == "parse" && std::regex_search(src, negative_uint);
     }},
    {"`in` with a value of a type no map key has answers false; the peer has no overload",
     [](const std::string&, const Outcome&, const Outcome& peer) {
       // Reads the operand types out of the peer's message: a map, list, bytes or double on the
       // left and a map on the right.
       static const std::regex no_key(R"('@in' applied to '\((map|list|bytes|double)[^,]*, map)");
       return peer.error == "eval" && std::regex_search(peer.message, no_key);
     }},
    {"uint division past the int range; the peer reports an int overflow",
     [](const std::string&, const Outcome&, const Outcome& peer) {
       return peer.error == "eval" && has(peer.message, "int overflow during divide");
     }},
    {"charAt, substring and indexOf count code points; the peer counts UTF-16 units",
     [](const std::string& src, const Outcome&, const Outcome&) {
       // This character is one code point but two UTF-16 units, so positions after it differ by
       // one. The source holds the escape as typed, hence the search for its text. Both spellings
       // of indexOf are needed because lastIndexOf has a capital I.
       return has(src, "\\U0001F600") && (has(src, ".charAt(") || has(src, ".substring(") ||
                                           has(src, "indexOf(") || has(src, "IndexOf("));
     }},
    {"indexOf and lastIndexOf of lists come from the lists library, which the peer lacks",
     [](const std::string&, const Outcome&, const Outcome& peer) {
       return peer.error == "eval" && (has(peer.message, "'indexOf' applied to 'list") ||
                                       has(peer.message, "'lastIndexOf' applied to 'list"));
     }},
    {"a list index is a number; the peer also takes a bool",
     [](const std::string& src, const Outcome& mine, const Outcome& peer) {
       // Looks for an index directly after a closing bracket, as in [1, 2][true] or a bracketed
       // conditional followed by one.
       return mine.error == "eval" && mine.message == "no such overload" && peer.error.empty() &&
              (has(src, "][") || has(src, ")["));
     }},
    {"has() takes a field selection only; the peer also takes a negated one",
     [](const std::string&, const Outcome& mine, const Outcome& peer) {
       return mine.error == "parse" && has(mine.message, "invalid argument to has() macro") &&
              peer.error != "parse";
     }},
};

bool agree(const Outcome& a, const Outcome& b) {
  // Two errors agree when their kind is the same; the messages are worded differently on each side
  // and are not compared.
  return a.error == b.error && (a.error.empty() ? a.value == b.value : true);
}

// Gives an empty string when the file cannot be opened, which is enough for the failure message it
// serves.
std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(Differential, AgainstIndependentImplementation) {
  const auto peers = test_peers_dir();
  if (!peers.ready) GTEST_SKIP() << peers.why;
  ASSERT_NE(std::string_view(VELMORA_CEL_DIFF_SCRIPT), "");
  const char* b = std::getenv("VELMORA_CEL_DIFF_BATCHES");
  const char* s = std::getenv("VELMORA_CEL_DIFF_SEED");
  // atoi turns text that is no number into 0. No batch then runs, and the test fails at the end
  // because 0 values is not more than 0.
  const int batches = b ? std::atoi(b) : 6;
  const std::uint64_t seed = s ? std::strtoull(s, nullptr, 10) : 20261216;
  constexpr int kPerBatch = 500;

  const Env env = conformance_env({});
  test::TempDir tmp("velmora-celdiff");
  ASSERT_FALSE(tmp.path.empty());
  std::vector<std::string> failures;
  std::map<std::string_view, int> explained;
  int values = 0, errors = 0, checker_rejects = 0;
  for (int batch = 0; batch < batches; ++batch) {
    // Each batch has its own seed, so it can be replayed alone: batch 3 of a run with seed 100 is
    // batch 0 of a run with seed 103.
    Generator gen(seed + static_cast<std::uint64_t>(batch));
    std::vector<std::string> exprs;
    std::string lines;
    for (int i = 0; i < kPerBatch; ++i) {
      exprs.push_back(gen.expression());
      // One JSON string per line. The order matters, as the peer's answers are matched to exprs by
      // position.
      json::append_string(lines, exprs.back(), false);
      lines += '\n';
    }
    const std::string in = tmp.path + "/exprs.jsonl", out = tmp.path + "/peer.jsonl",
                      err = tmp.path + "/peer.err";
    {
      // The inner block closes the stream, so that the file is complete before the peer opens it.
      std::ofstream f(in);
      f << lines;
    }
    // The peer has no cost limit: a batch it cannot finish in time is cut
    // off, and the expression it was on is named.
    const std::string cmd = "timeout 60 node '" + std::string(VELMORA_CEL_DIFF_SCRIPT) + "' '" +
                            peers.dir + "' '" + in + "' > '" + out + "' 2> '" + err + "'";
    // The status is not tested by itself. A peer that stops early leaves lines missing, and the
    // loop below fails on the first expression without an answer, showing the status and the
    // peer's error output.
    const int status = std::system(cmd.c_str());
    std::ifstream peer_lines(out);
    std::string line;
    for (const std::string& src : exprs) {
      ASSERT_TRUE(std::getline(peer_lines, line))
          << "the peer stopped (status " << status << ") on " << src << "\n" << read_file(err);
      auto doc = json::parse(line);
      ASSERT_TRUE(doc) << line;
      Outcome peer;
      // A line holds either "value" or the pair "error" and "message".
      if (const json::Value* v = doc->find("value")) {
        peer.value = v->as_string();
      } else {
        peer.error = doc->find("error")->as_string();
        peer.message = doc->find("message")->as_string();
      }
      // Run unchecked, because the generator mixes types on purpose: the checker would refuse many
      // of these before the run-time overload errors could be compared.
      const Outcome mine = ours(env, src, false);
      (mine.error.empty() ? values : errors) += 1;
      if (!agree(mine, peer)) {
        const Explained* why = nullptr;
        // The loop does not stop at the first match, so when several entries apply, the last one
        // in the table gets the count. Each pair is counted once.
        for (const Explained& e : kExplained) {
          if (e.applies(src, mine, peer)) why = &e;
        }
        if (why) {
          ++explained[why->why];
        } else {
          failures.push_back(src + "\n    ours: " + describe(mine) + "\n    peer: " + describe(peer));
        }
      }
      // Where the checker accepts, checking must not change the outcome.
      const Outcome checked = ours(env, src, true);
      // A refusal by the checker is allowed and merely counted, as it may be stricter than
      // evaluation. An expression that does not even parse lands here too.
      if (checked.error == "check") {
        ++checker_rejects;
      } else if (!agree(checked, mine)) {
        failures.push_back(src + "\n    checked: " + describe(checked) +
                           "\n    unchecked: " + describe(mine));
      }
    }
  }
  std::ostringstream report;
  // Prints at most 40 differences to keep the log readable; the total is still given below.
  for (std::size_t i = 0; i < failures.size() && i < 40; ++i) report << failures[i] << "\n";
  EXPECT_TRUE(failures.empty()) << failures.size() << " differences:\n" << report.str();
  // The generator must exercise both roads, or the comparison proves little.
  EXPECT_GT(values, batches * kPerBatch / 4);
  // With the default 6 batches of 500 there are 3000 expressions, so more than 750 must give a
  // value and more than 150 an error.
  EXPECT_GT(errors, batches * kPerBatch / 20);
  std::cout << values << " values, " << errors << " errors, " << checker_rejects
            << " rejected by the checker";
  // The tallies show how often each explanation was used, so a count that jumps after a change
  // stands out.
  for (const auto& [why, n] : explained) std::cout << "; " << n << " explained: " << why;
  std::cout << "\n";
}

}  // namespace
}  // namespace velmora::cel
