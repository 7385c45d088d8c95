// The CEL conformance cases (from the npm package the test set-up installs),
// run as one table. Every case that is not run has its reason in kSkips.

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <set>
#include <sstream>

#include "platform/cel/env.h"
#include "platform/cel/kubernetes.h"
#include "platform/cel/test_peers.h"
#include "platform/cel/time.h"
#include "platform/json/parse.h"

namespace velmora::cel {
namespace {

// One rule of the skip table. The suite must match exactly, so an empty suite is no wildcard. The
// reason must not be empty, because the test takes an empty reason as "run this case".
struct Skip {
  std::string_view suite, section, name;  // "" matches every section or name
  std::string_view reason;
};

constexpr std::string_view kProto =
    "protobuf messages, enums and wrapper types are not part of the JSON value model";
constexpr std::string_view kNotEnabled =
    "the API server release this build follows does not enable this library for CRD rules";

// Searched from the top, and the first match gives the reason. Most rows drop a whole suite;
// {"comparisons", "eq_wrapper", ""} drops every case of that one section and leaves the rest of
// comparisons running.
const Skip kSkips[] = {
    {"dynamic", "", "", kProto},
    {"enums", "", "", kProto},
    {"proto2", "", "", kProto},
    {"proto2_ext", "", "", kProto},
    {"proto3", "", "", kProto},
    {"wrappers", "", "", kProto},
    {"block_ext", "", "", "cel.block is an optimiser's internal form, not source syntax"},
    {"bindings_ext", "", "", kNotEnabled},
    {"encoders_ext", "", "", kNotEnabled},
    {"math_ext", "", "", kNotEnabled},
    {"comparisons", "eq_wrapper", "", kProto},
    {"namespace", "", "", "expression containers are not used by CRD rules"},
};

// Returns "" when the case must run. The table is tried first, then the raw JSON text of the case.
// The views returned point at string literals, so they outlive the call.
std::string_view skip_reason(const std::string& suite, const std::string& section,
                             const std::string& name, const std::string& line) {
  for (const Skip& s : kSkips) {
    if (s.suite == suite && (s.section.empty() || s.section == section) &&
        (s.name.empty() || s.name == name)) {
      return s.reason;
    }
  }
  // Searching the raw line finds these names wherever they stand, in the expression, a binding or
  // the expected value, without walking the document. The search is case-sensitive, which is why
  // "Wrapper" and the quoted "wrapper" are both listed.
  if (line.find("cel.expr.conformance") != std::string::npos ||
      line.find("TestAllTypes") != std::string::npos ||
      line.find("google.protobuf.Any") != std::string::npos ||
      line.find("google.protobuf.Value") != std::string::npos ||
      line.find("google.protobuf.Struct") != std::string::npos ||
      line.find("google.protobuf.ListValue") != std::string::npos ||
      line.find("Wrapper") != std::string::npos || line.find("enumValue") != std::string::npos ||
      line.find("\"wrapper\"") != std::string::npos) {
    return kProto;
  }
  // run_case can declare variables but has no way to supply the body of a function.
  if (line.find("\"function\":") != std::string::npos) {
    return "declares functions of its own, which only a host program can implement";
  }
  return "";
}

// Decodes six bits per character. `bits` is the number of bits held beyond one full byte, so it
// starts at -8 and a byte is ready once it reaches 0. For "YQ==": Y is 24 and bits becomes -2; Q
// is 16, val becomes 1552 and bits 4; 1552 >> 4 is 97, the letter a; the first = ends the loop.
std::optional<std::string> base64(std::string_view s) {
  std::string out;
  int val = 0, bits = -8;
  for (char c : s) {
    int d;
    // Both the standard and the URL-safe alphabet are read, + and - as 62, / and _ as 63. Padding
    // stops the loop and drops the leftover bits; any other character fails the whole text.
    if (c >= 'A' && c <= 'Z') d = c - 'A';
    else if (c >= 'a' && c <= 'z') d = c - 'a' + 26;
    else if (c >= '0' && c <= '9') d = c - '0' + 52;
    else if (c == '+' || c == '-') d = 62;
    else if (c == '/' || c == '_') d = 63;
    else if (c == '=') break;
    else return std::nullopt;
    val = (val << 6) | d;
    bits += 6;
    if (bits >= 0) {
      // val is not trimmed after a byte is taken, so the mask is what removes the bits of earlier
      // characters.
      out += static_cast<char>((val >> bits) & 0xFF);
      bits -= 8;
    }
  }
  return out;
}

double json_double(const json::Value& v) {
  // JSON numbers cannot express NaN or the infinities, so proto JSON writes them as strings. Any
  // other string goes to std::stod, which throws if it does not start with a number.
  if (v.is_string()) {
    const std::string& s = v.as_string();
    if (s == "NaN") return NAN;
    if (s == "Infinity") return INFINITY;
    if (s == "-Infinity") return -INFINITY;
    return std::stod(s);
  }
  return v.as_number();
}

// A cel.expr.Value in proto JSON form.
std::optional<Value> to_value(const json::Value& v) {
  // The object's first key names the kind and its value holds the content. nullopt means the value
  // cannot be built here, which run_case passes on as `skipped`.
  if (!v.is_object() || v.as_object().empty()) return std::nullopt;
  const auto& [k, x] = *v.as_object().begin();
  if (k == "nullValue") return Value();
  if (k == "boolValue") return Value::boolean(x.as_bool());
  // Proto JSON writes 64-bit integers as strings, since a JSON number read as a double is exact
  // only up to 2^53. A plain number is accepted too.
  if (k == "int64Value") {
    return Value::integer(x.is_string() ? std::stoll(x.as_string()) : x.as_int());
  }
  if (k == "uint64Value") {
    return Value::uinteger(x.is_string() ? std::stoull(x.as_string())
                                         : static_cast<std::uint64_t>(x.as_int()));
  }
  if (k == "doubleValue") return Value::floating(json_double(x));
  if (k == "stringValue") return Value::string(x.as_string());
  if (k == "bytesValue") {
    auto b = base64(x.as_string());
    if (!b) return std::nullopt;
    return Value::bytes(*b);
  }
  if (k == "typeValue") return Value::type(x.as_string());
  if (k == "listValue") {
    std::vector<Value> items;
    // Proto JSON leaves out empty repeated fields, so a missing "values" is an empty list and not
    // a fault. The same holds for "entries" of a map.
    if (const json::Value* vals = x.find("values")) {
      for (const auto& e : vals->as_array()) {
        auto ev = to_value(e);
        // One element that cannot be built makes the whole list unbuildable; a shortened list
        // would compare wrongly.
        if (!ev) return std::nullopt;
        items.push_back(*ev);
      }
    }
    return Value::list(std::move(items));
  }
  if (k == "mapValue") {
    std::vector<std::pair<Value, Value>> entries;
    if (const json::Value* es = x.find("entries")) {
      for (const auto& e : es->as_array()) {
        // Each entry must carry both "key" and "value", because the results of find are
        // dereferenced at once.
        auto ek = to_value(*e.find("key"));
        auto ev = to_value(*e.find("value"));
        if (!ek || !ev) return std::nullopt;
        entries.emplace_back(*ek, *ev);
      }
    }
    return Value::map(std::move(entries));
  }
  // A packed message: "@type" ends in the message name, so the suffix is tested and the prefix
  // ignored. A message other than the two below falls through to nullopt.
  if (k == "objectValue") {
    const json::Value* type = x.find("@type");
    const json::Value* val = x.find("value");
    if (!type || !val || !val->is_string()) return std::nullopt;
    if (type->as_string().ends_with("google.protobuf.Timestamp")) {
      auto t = parse_timestamp(val->as_string());
      if (!t) return std::nullopt;
      return Value::timestamp(t->seconds, t->nanos);
    }
    if (type->as_string().ends_with("google.protobuf.Duration")) {
      auto d = cel::parse_duration(val->as_string());
      if (!d) return std::nullopt;
      return Value::duration(*d);
    }
  }
  return std::nullopt;
}

// A cel.expr.Type in proto JSON form.
TypeRef to_type(const json::Value& t) {
  // As in to_value, the first key picks the form. A null result means the type cannot be expressed
  // here, and the nested forms below hand a null from an inner type outwards.
  if (!t.is_object() || t.as_object().empty()) return nullptr;
  const auto& [k, x] = *t.as_object().begin();
  if (k == "primitive") {
    const std::string& p = x.as_string();
    if (p == "BOOL") return types::boolean();
    if (p == "INT64") return types::integer();
    if (p == "UINT64") return types::uinteger();
    if (p == "DOUBLE") return types::floating();
    if (p == "STRING") return types::string();
    if (p == "BYTES") return types::bytes();
    return nullptr;
  }
  if (k == "dyn") return types::dyn();
  if (k == "messageType") {
    if (x.as_string() == "google.protobuf.Timestamp") return types::timestamp();
    if (x.as_string() == "google.protobuf.Duration") return types::duration();
    return nullptr;
  }
  if (k == "null") return types::null_type();
  if (k == "wellKnown") {
    if (x.as_string() == "TIMESTAMP") return types::timestamp();
    if (x.as_string() == "DURATION") return types::duration();
    return nullptr;
  }
  if (k == "listType") {
    const json::Value* e = x.find("elemType");
    // A list without an element type is a list of dyn. An element type that is present but unknown
    // gives null instead, so the two cases stay apart.
    TypeRef et = e ? to_type(*e) : types::dyn();
    return et ? types::list(et) : nullptr;
  }
  if (k == "mapType") {
    TypeRef kt = to_type(*x.find("keyType")), vt = to_type(*x.find("valueType"));
    return kt && vt ? types::map(kt, vt) : nullptr;
  }
  if (k == "type") {
    // An empty object under "type" stands for the type of any type, hence type(dyn).
    TypeRef inner = x.is_object() && !x.as_object().empty() ? to_type(x) : types::dyn();
    return inner ? types::type(inner) : nullptr;
  }
  if (k == "abstractType") {
    std::vector<TypeRef> ps;
    if (const json::Value* p = x.find("parameterTypes")) {
      for (const auto& e : p->as_array()) {
        TypeRef pt = to_type(e);
        if (!pt) return nullptr;
        ps.push_back(pt);
      }
    }
    const std::string& n = x.find("name")->as_string();
    // Optionals have a type of their own in this library; other abstract types keep their name and
    // parameters as an opaque type.
    if (n == "optional_type" && ps.size() == 1) return types::optional(ps[0]);
    return types::opaque(n, ps);
  }
  if (k == "typeParam") return types::param(x.as_string());
  return nullptr;
}

// Exact equality for checking results: kinds must agree (1 is not 1u), NaN
// equals NaN, maps compare without regard to order.
bool same(const Value& a, const Value& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case ValueKind::kDouble: {
      const double x = a.as_double(), y = b.as_double();
      // NaN compares unequal to itself, so it needs its own test. 0.0 and -0.0 count as the same
      // here.
      return (std::isnan(x) && std::isnan(y)) || x == y;
    }
    case ValueKind::kList:
      if (a.list_size() != b.list_size()) return false;
      for (std::size_t i = 0; i < a.list_size(); ++i) {
        // Recursing through same() and not equals() carries the strict kind rule inwards, so [1]
        // and [1u] differ.
        if (!same(a.list_at(i), b.list_at(i))) return false;
      }
      return true;
    case ValueKind::kMap:
      // With equal sizes, finding every key of a in b is enough; no second pass from b to a is
      // needed.
      if (a.map_size() != b.map_size()) return false;
      for (std::size_t i = 0; i < a.map_size(); ++i) {
        auto other = b.map_find(a.map_key_at(i));
        if (!other || !same(a.map_value_at(i), *other)) return false;
      }
      return true;
    case ValueKind::kOptional:
      if (a.has_value() != b.has_value()) return false;
      // Two empty optionals are equal; optional_value is reached only when both hold a value.
      return !a.has_value() || same(a.optional_value(), b.optional_value());
    default: {
      // equals yields a CEL value that need not be a bool, so its kind is tested before as_bool
      // reads it.
      const Value e = equals(a, b);
      return e.kind() == ValueKind::kBool && e.as_bool();
    }
  }
}

// A default Outcome is a pass. `skipped` means that the case needs a value or type to_value or
// to_type cannot build; it is separate from the reasons in kSkips.
struct Outcome {
  bool skipped = false;
  std::string failure;  // empty when passed
};

// Declares the variables, binds their values, compiles, compares the deduced type, then evaluates
// and compares the value. The first step that settles the case returns.
Outcome run_case(const json::Value& t, const std::string& line) {
  const json::Value* expr = t.find("expr");
  if (!expr) return {true, ""};
  EnvOptions opts;
  Env env = conformance_env(opts);
  if (const json::Value* decls = t.find("typeEnv")) {
    for (const auto& d : decls->as_array()) {
      const json::Value* id = d.find("ident");
      // A declaration that is no identifier cannot be set up as a variable.
      if (!id) return {true, ""};
      TypeRef ty = to_type(*id->find("type"));
      if (!ty) return {true, ""};
      env.add_variable(d.find("name")->as_string(), ty);
    }
  }
  Activation act;
  if (const json::Value* b = t.find("bindings")) {
    for (const auto& [name, ev] : b->as_object()) {
      const json::Value* v = ev.find("value");
      if (!v) return {true, ""};
      auto cv = to_value(*v);
      if (!cv) return {true, ""};
      act.set(name, *cv);
    }
  }
  const json::Value* dc = t.find("disableCheck");
  // Checking is on unless the case turns it off, so a missing "disableCheck" means check.
  const bool check = !(dc && dc->as_bool());
  const std::string& src = expr->as_string();
  CompileResult c = env.compile(src, check);
  const json::Value* want_value = t.find("value");
  const json::Value* typed = t.find("typedResult");
  // The expected value stands either directly under "value" or inside "typedResult", next to the
  // deduced type; the direct one wins.
  if (typed && !want_value) want_value = typed->find("result");
  const bool want_error = t.find("evalError") != nullptr;
  const json::Value* co = t.find("checkOnly");
  const bool check_only = co && co->as_bool();
  if (!c.program) {
    // An expected error may already come from the compiler, so a rejected expression satisfies it
    // as well as a failed evaluation.
    if (want_error) return {};
    return {false, "compile: " + format_issues(src, c.issues)};
  }
  if (typed) {
    if (const json::Value* dt = typed->find("deducedType")) {
      TypeRef want = to_type(*dt);
      if (!want) return {true, ""};
      // Types are compared by their printed form, which spares a structural comparison of the
      // TypeRef trees.
      if (format_type(*want) != format_type(*c.type)) {
        return {false, "type " + format_type(*c.type) + ", want " + format_type(*want)};
      }
    }
  }
  // Must come after the type comparison, which is all such a case asks for.
  if (check_only) return {};
  EvalResult r = c.program->eval(act, {.cost_limit = 100'000'000});
  if (want_error) {
    // Any error will do; its message is not compared with the one in the case.
    if (r.value.is_error()) return {};
    return {false, "value " + debug_string(r.value) + ", want an error"};
  }
  if (!want_value) {
    // No expectation beyond the default: true.
    if (r.value.kind() == ValueKind::kBool && r.value.as_bool()) return {};
    return {false, "value " + debug_string(r.value) + ", want true"};
  }
  auto want = to_value(*want_value);
  if (!want) return {true, ""};
  if (!same(r.value, *want)) {
    return {false, "value " + debug_string(r.value) + ", want " + debug_string(*want)};
  }
  (void)line;
  return {};
}

// Reads one JSON document per line. Failures are gathered and reported together at the end, so one
// run shows them all.
TEST(Conformance, Suite) {
  const auto peers = test_peers_dir();
  if (!peers.ready) GTEST_SKIP() << peers.why;
  std::ifstream in(peers.dir + "/conformance.jsonl");
  ASSERT_TRUE(in) << "cannot read " << peers.dir << "/conformance.jsonl";
  int passed = 0, skipped = 0;
  std::vector<std::string> failures;
  std::string line;
  while (std::getline(in, line)) {
    auto doc = json::parse(line);
    ASSERT_TRUE(doc) << line;
    const std::string suite = doc->find("suite")->as_string();
    const std::string section = doc->find("section")->as_string();
    // A reference into doc, valid until the end of this turn of the loop.
    const json::Value& t = *doc->find("test");
    const std::string name = t.find("name") ? t.find("name")->as_string() : "";
    if (!skip_reason(suite, section, name, line).empty()) {
      ++skipped;
      continue;
    }
    Outcome o = run_case(t, line);
    if (o.skipped) {
      // Counted as a failure on purpose: a case that cannot be represented must get a reason from
      // skip_reason and cannot drop out silently.
      failures.push_back(suite + "/" + section + "/" + name + ": a value or type the test reads "
                                                              "cannot be represented");
      continue;
    }
    if (o.failure.empty()) {
      ++passed;
    } else {
      const json::Value* e = t.find("expr");
      failures.push_back(suite + "/" + section + "/" + name + ": " + (e ? e->as_string() : "") +
                         " -> " + o.failure);
    }
  }
  std::ostringstream report;
  for (const auto& f : failures) report << f << "\n";
  EXPECT_TRUE(failures.empty()) << failures.size() << " failed, " << passed << " passed, "
                                << skipped << " skipped:\n"
                                << report.str();
  // An empty file, or skip rules that grew too wide, would leave no failures at all. This floor
  // makes such a run fail.
  EXPECT_GT(passed, 800);
  std::cout << passed << " conformance cases passed, " << skipped << " skipped\n";
}

}  // namespace
}  // namespace velmora::cel
