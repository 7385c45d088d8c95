/*
 * Compiles a JSON schema, as used by Kubernetes CRDs, into a tree of nodes and checks JSON values
 * against it, wording the errors in Go's style. Validator::make() builds the tree once through
 * compile(); validate() then walks it read-only with a Walk, which gathers errors in one list and
 * returns a count of passed checks. The subschemas of anyOf, oneOf, allOf and not run in Walks of
 * their own, so that their errors can be kept or dropped as a group, and the counts decide which
 * failing alternative is reported. validate_resource() passes each error through field_error().
 */
#include "platform/kubeschema/validator.h"

#include <re2/re2.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "platform/depth/depth.h"
#include "platform/gofmt/excerpt.h"
#include "platform/gofmt/float.h"
#include "platform/gofmt/quote.h"
#include "platform/gofmt/utf8.h"
#include "platform/json/encode.h"
#include "platform/kubeschema/internal/formats.h"
#include "platform/kubeschema/internal/keywords.h"

namespace velmora::kubeschema {

// One schema level with its keywords already parsed. A keyword that was absent or of the wrong
// JSON kind leaves its member empty, and the checks read that as no constraint. A node owns its
// subschemas; a new member that holds child nodes must also be emptied in ~Validator().
struct Validator::Node {
  std::vector<std::string> types;
  std::string format;
  bool nullable = false;
  std::optional<double> maximum, minimum, multiple_of;
  bool exclusive_maximum = false, exclusive_minimum = false;
  std::optional<std::int64_t> max_length, min_length, max_items, min_items, max_properties,
      min_properties;
  std::string pattern;
  // Null when the schema has no pattern. When set it may still hold an expression that failed to
  // compile, so test ok() before matching.
  std::shared_ptr<const RE2> re;
  bool unique_items = false;
  json::Array enum_values;
  std::vector<std::string> required;
  // Sorted by name once compiled; property() does a binary search on it, and the walk reports
  // errors in this order.
  std::vector<std::pair<std::string, std::unique_ptr<Node>>> properties;
  // Set by additionalProperties: false, while a schema object there fills `additional` instead. At
  // most one of the two is set; with true or no keyword neither is, and extra fields go unchecked.
  bool additional_forbidden = false;
  std::unique_ptr<Node> additional;
  std::unique_ptr<Node> items;
  std::vector<std::unique_ptr<Node>> all_of, any_of, one_of;
  std::unique_ptr<Node> not_;
};

namespace {

using internal::child_path;
using internal::flag;
using Node = Validator::Node;

// A value of another kind counts as absent, so a maximum given as a string sets no limit and
// raises no error.
std::optional<double> number_of(const json::Value& s, std::string_view key) {
  const json::Value* v = s.find(key);
  if (v && v->is_number()) return v->as_number();
  return std::nullopt;
}

std::optional<std::int64_t> int_of(const json::Value& s, std::string_view key) {
  const json::Value* v = s.find(key);
  if (v && v->is_int()) return v->as_int();
  // A bound written as a double loses its fraction: 3.0 gives 3, and so does 3.9.
  if (v && v->is_double()) return static_cast<std::int64_t>(v->as_double());
  return std::nullopt;
}

// Declared ahead because compile() and compile_list() call each other through compile_here().
Result<std::unique_ptr<Node>> compile(const json::Value& s);

// The levels of the schema, or of the value, that compile() or a walk is in.
struct WalkLevels {};

// Patterns compiled once per process: CRDs generated from one source repeat
// the same few patterns many times, and compiling one costs far more than
// matching it. Compiled expressions are safe to match from several threads.
std::shared_ptr<const RE2> compiled_pattern(const std::string& pattern) {
  static std::mutex mu;
  static std::unordered_map<std::string, std::shared_ptr<const RE2>> cache;
  // Held while compiling as well as while looking up, so two threads that ask for the same new
  // pattern compile it once. The returned pointer is copied before the lock is released, so no
  // caller keeps a reference into the map.
  std::lock_guard lock(mu);
  auto& re = cache[pattern];
  // The lookup above inserts a null pointer for a new pattern. A pattern that fails to compile is
  // stored too, as an RE2 whose ok() is false, so it isn't compiled again.
  if (!re) {
    RE2::Options opts;
    // RE2 logs syntax errors by default; here they are reported as validation errors instead.
    opts.set_log_errors(false);
    re = std::make_shared<const RE2>(pattern, opts);
  }
  return re;
}

// The text of a regular expression's syntax error as Go's parser words it:
// "error parsing regexp: missing closing ): `(a`".
std::string pattern_error(const RE2& re) {
  std::string what;
  switch (re.error_code()) {
    case RE2::ErrorBadEscape: what = "invalid escape sequence"; break;
    case RE2::ErrorBadCharClass: what = "invalid character class"; break;
    case RE2::ErrorBadCharRange: what = "invalid character class range"; break;
    case RE2::ErrorMissingBracket: what = "missing closing ]"; break;
    case RE2::ErrorMissingParen: what = "missing closing )"; break;
    case RE2::ErrorUnexpectedParen: what = "unexpected )"; break;
    case RE2::ErrorTrailingBackslash: what = "trailing backslash at end of expression"; break;
    case RE2::ErrorRepeatArgument: what = "missing argument to repetition operator"; break;
    case RE2::ErrorRepeatSize: what = "invalid repeat count"; break;
    case RE2::ErrorRepeatOp: what = "invalid nested repetition operator"; break;
    case RE2::ErrorBadPerlOp: what = "invalid or unsupported Perl syntax"; break;
    case RE2::ErrorBadUTF8: what = "invalid UTF-8"; break;
    case RE2::ErrorBadNamedCapture: what = "invalid named capture"; break;
    case RE2::ErrorPatternTooLarge: what = "expression too large"; break;
    default: what = "regexp/syntax: internal error"; break;
  }
  return "error parsing regexp: " + what + ": `" + gofmt::excerpt(re.error_arg()) + "`";
}

// Compiles the subschemas under `key` into `out` in their schema order, which is also the order
// junctors() tries them in. A missing key or a non-array leaves `out` empty; the first subschema
// that fails ends the work with its error.
Result<void> compile_list(const json::Value& s, std::string_view key,
                          std::vector<std::unique_ptr<Node>>& out) {
  const json::Value* list = s.find(key);
  if (!list || !list->is_array()) return {};
  for (const json::Value& sub : list->as_array()) {
    auto n = compile(sub);
    if (!n) return std::unexpected(std::move(n).error());
    out.push_back(std::move(*n));
  }
  return {};
}

Result<std::unique_ptr<Node>> compile_here(const json::Value& s);

Result<std::unique_ptr<Node>> compile(const json::Value& s) {
  // Every nested schema comes back through here and not straight to compile_here(), so each level
  // passes through depth::deepen. compile_here() makes no errors of its own and only hands on
  // those of deeper levels, so any error begins in this wrapper.
  return depth::deepen<WalkLevels>([&] { return compile_here(s); });
}

Result<std::unique_ptr<Node>> compile_here(const json::Value& s) {
  auto n = std::make_unique<Node>();
  // A schema that isn't an object gives an empty node, which accepts every value, null included.
  if (!s.is_object()) return n;
  if (const json::Value* t = s.find("type")) {
    // `type` may be one name or a list of names; both end up in the same vector, and an empty
    // single name counts as no type.
    if (t->is_string() && !t->as_string().empty()) n->types.push_back(t->as_string());
    if (t->is_array()) {
      for (const json::Value& e : t->as_array()) {
        if (e.is_string()) n->types.push_back(e.as_string());
      }
    }
  }
  if (const json::Value* f = s.find("format"); f && f->is_string()) n->format = f->as_string();
  n->nullable = flag(s, "nullable");
  n->maximum = number_of(s, "maximum");
  n->minimum = number_of(s, "minimum");
  n->multiple_of = number_of(s, "multipleOf");
  n->exclusive_maximum = flag(s, "exclusiveMaximum");
  n->exclusive_minimum = flag(s, "exclusiveMinimum");
  n->max_length = int_of(s, "maxLength");
  n->min_length = int_of(s, "minLength");
  n->max_items = int_of(s, "maxItems");
  n->min_items = int_of(s, "minItems");
  n->max_properties = int_of(s, "maxProperties");
  n->min_properties = int_of(s, "minProperties");
  n->unique_items = flag(s, "uniqueItems");
  if (const json::Value* p = s.find("pattern"); p && p->is_string() && !p->as_string().empty()) {
    n->pattern = p->as_string();
    // A pattern that does not compile is reported at each value it is
    // checked on, not when the schema is made.
    n->re = compiled_pattern(n->pattern);
  }
  if (const json::Value* e = s.find("enum"); e && e->is_array()) n->enum_values = e->as_array();
  if (const json::Value* r = s.find("required"); r && r->is_array()) {
    for (const json::Value& k : r->as_array()) {
      if (k.is_string()) n->required.push_back(k.as_string());
    }
  }
  if (const json::Value* props = s.find("properties"); props && props->is_object()) {
    for (const auto& [name, sub] : props->as_object()) {
      // A property whose schema isn't an object still gets an (empty) node, so its name counts as
      // known when additional properties are forbidden.
      auto c = compile(sub);
      if (!c) return std::unexpected(std::move(c).error());
      n->properties.emplace_back(name, std::move(*c));
    }
    // property() relies on this order; without the sort its binary search would miss names that
    // are present.
    std::sort(n->properties.begin(), n->properties.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
  }
  if (const json::Value* add = s.find("additionalProperties")) {
    if (add->is_bool()) {
      n->additional_forbidden = !add->as_bool();
    } else if (add->is_object()) {
      auto c = compile(*add);
      if (!c) return std::unexpected(std::move(c).error());
      n->additional = std::move(*c);
    }
  }
  if (const json::Value* items = s.find("items"); items && items->is_object()) {
    auto c = compile(*items);
    if (!c) return std::unexpected(std::move(c).error());
    n->items = std::move(*c);
  }
  // Each keyword is paired with the address of its member, so compile_list() fills the node
  // directly.
  for (auto [key, list] : {std::pair{"allOf", &n->all_of}, std::pair{"anyOf", &n->any_of},
                           std::pair{"oneOf", &n->one_of}}) {
    if (auto r = compile_list(s, key, *list); !r) return std::unexpected(std::move(r).error());
  }
  if (const json::Value* no = s.find("not"); no && no->is_object()) {
    auto c = compile(*no);
    if (!c) return std::unexpected(std::move(c).error());
    n->not_ = std::move(*c);
  }
  return n;
}

bool contains(const std::vector<std::string>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

std::string joined(const std::vector<std::string>& list, std::string_view sep) {
  std::string out;
  for (const std::string& s : list) {
    if (!out.empty()) out += sep;
    out += s;
  }
  return out;
}

bool is_json_integer(double d) {
  // The limit is 2^53: below it each whole number has an exact double, and the value fits an
  // int64, which the modulo in number_checks() relies on.
  return std::isfinite(d) && std::trunc(d) == d && std::fabs(d) < 9007199254740992.0;
}

// Whether a quotient is an integer, up to the rounding of its operands.
bool near_integer(double f) {
  if (!std::isfinite(f)) return false;
  const double g = std::trunc(f);
  // Exact integers leave here, zero among them, which would otherwise divide zero by zero below.
  if (f == g) return true;
  // The tolerance is relative to the size of the quotient. For 3.000000001 the difference is 1e-9
  // and the sum about 6, giving about 1.7e-10, which passes; for 2.5 it is 0.5 / 4.5, about 0.11,
  // which fails.
  return std::fabs(f - g) / (std::fabs(f) + std::fabs(g)) < 1e-9;
}

// --- the walk --------------------------------------------------------------

std::string limit_text(double limit, const json::Value& data) {
  // A limit is held as a double even if the schema wrote an integer. For integer data it is
  // printed back as one, so 10 appears as 10 whatever form the float formatter would choose.
  if (data.is_int()) return std::to_string(static_cast<std::int64_t>(limit));
  return gofmt::format_float_v(limit);
}

// One pass over a value. Errors are appended to `errors` in the order they are found, while the
// return values carry only the count of passed checks. Judging a subschema apart from the rest
// takes a new Walk, as alone() does.
class Walk {
 public:
  std::vector<SchemaError> errors;

  // Validates `data` and returns the number of checks that ran and passed,
  // counted as the API server counts them: of several failing alternatives,
  // the errors of the one with the most are reported.
  int validate(const Node& n, const json::Value& data, const std::string& path) {
    // Items, fields and subschemas all re-enter through here, so each level of nesting passes
    // through depth::deepen, as it does in compile().
    return depth::deepen<WalkLevels>([&] { return validate_here(n, data, path); });
  }

 private:
  int validate_here(const Node& n, const json::Value& data, const std::string& path) {
    // Null is judged by type and enum alone: anyOf, oneOf, allOf, not and the other keywords
    // aren't looked at.
    if (data.is_null()) {
      const bool typed = type_check(n, data, path);
      enum_check(n, data, path);
      return typed ? 1 : 0;
    }
    // The counts matter only when compared between alternatives. For the string "ab", type string
    // scores 1 + 2 for the type + 2 for the junctors + 1 for the string checks + 1 for the enum =
    // 7. Type integer scores 6, because the type check earns one point less. Most points are given
    // for having run a check, even one that added errors.
    int count = 1;
    if (!n.types.empty() || !n.format.empty()) count += 1 + (type_check(n, data, path) ? 1 : 0);
    count += 1 + junctors(n, data, path);
    if (data.is_string()) {
      string_checks(n, data, path);
      count += 1;
      // A known format earns the point even if the string breaks it; an unknown one earns none.
      if (format_check(n, data, path)) count += 1;
    }
    if (data.is_number()) {
      // The two points are fixed; a broken bound shows up in `errors` and not in the count.
      number_checks(n, data, path);
      count += 2;
    }
    if (data.is_array()) count += 2 + array_checks(n, data, path);
    enum_check(n, data, path);
    count += 1;
    if (data.is_object()) count += 1 + object_checks(n, data, path);
    return count;
  }

 private:
  void add(ErrorCode code, std::string name, json::Value value, std::string message) {
    SchemaError e;
    e.code = code;
    e.name = std::move(name);
    e.value = std::move(value);
    e.message = std::move(message);
    errors.push_back(std::move(e));
  }

  static std::string in_body(const std::string& name, std::string_view rest) {
    return name + " in body " + std::string(rest);
  }

  // The value stored with the error is the name of the kind or format found, not the data itself,
  // so the bad value shown later is a word such as "string".
  void type_error(const std::string& path, const std::string& type, const std::string& got) {
    add(ErrorCode::kInvalidType, path, got,
        in_body(path, "must be of type " + type + ": " + gofmt::quote(got)));
  }

  // Whether the type (and, for numbers, the format) allows `data`.
  bool type_check(const Node& n, const json::Value& data, const std::string& path) {
    if (data.is_null()) {
      // Null passes if the schema names no type, lists "null" among its types or is nullable.
      if (!n.types.empty() && !contains(n.types, "null") && !n.nullable) {
        type_error(path, joined(n.types, ","), "null");
        return false;
      }
      return true;
    }
    if (n.types.empty() && n.format.empty()) return true;
    std::string type, format;
    switch (data.kind()) {
      case json::Kind::kBool: type = "boolean"; break;
      case json::Kind::kString: type = "string"; break;
      case json::Kind::kInt: type = "integer", format = "int64"; break;
      case json::Kind::kDouble: type = "number", format = "float64"; break;
      case json::Kind::kArray: type = "array"; break;
      default: type = "object"; break;
    }
    // Numbers cross over between the two numeric types: a double without a fraction, such as 3.0,
    // passes as an integer, and an integer passes as a number. 3.5 against integer gets no such
    // allowance.
    const bool float_int =
        data.is_double() && is_json_integer(data.as_double()) && contains(n.types, "integer");
    const bool int_float = data.is_int() && contains(n.types, "number");
    const bool string_or_array = data.is_string() || data.is_array();
    // With a format set, a mismatch is reported in terms of formats: the integer 5 against type
    // string with format date gives must be of type date: "int64". Strings are excluded because
    // their format is a matter for format_check().
    if (!string_or_array && !n.format.empty() &&
        !(contains(n.types, type) || format == n.format || float_int || int_float)) {
      type_error(path, n.format, format);
      return false;
    }
    if (!(contains(n.types, "number") || contains(n.types, "integer")) && !n.format.empty() &&
        string_or_array) {
      return true;
    }
    if (!(contains(n.types, type) || float_int || int_float)) {
      type_error(path, joined(n.types, ","), type);
      return false;
    }
    return true;
  }

  // Validates `data` on its own: its errors go to `out`, and the result is
  // its count of passed checks.
  int alone(const Node& n, const json::Value& data, const std::string& path,
            std::vector<SchemaError>& out) {
    // A separate Walk keeps these errors out of the caller's list until the caller decides to
    // merge them. The path is passed on unchanged, so merged errors still name the full location.
    Walk sub;
    const int count = sub.validate(n, data, path);
    out = std::move(sub.errors);
    return count;
  }

  void composite(const std::string& path, std::string message) {
    // The name stays empty and the path goes into the message instead, so field_error() gives a
    // composite error no field.
    add(ErrorCode::kComposite, "", json::Value(), gofmt::quote(path) + " " + message);
  }

  void merge(std::vector<SchemaError>&& more) {
    for (SchemaError& e : more) errors.push_back(std::move(e));
  }

  // anyOf, oneOf, allOf and not; returns the passed checks of the
  // alternatives whose results are kept.
  int junctors(const Node& n, const json::Value& data, const std::string& path) {
    // Starts at one even when the node has none of these keywords.
    int count = 1;
    if (!n.any_of.empty()) {
      std::optional<std::pair<int, std::vector<SchemaError>>> best;
      bool ok = false;
      for (const auto& alt : n.any_of) {
        std::vector<SchemaError> errs;
        const int c = alone(*alt, data, path, errs);
        if (errs.empty()) {
          ok = true;
          count += c;
          // One passing alternative is enough, so the rest aren't tried and the errors of earlier
          // failures are dropped.
          break;
        }
        // Only a strictly higher count replaces the best, so a tie keeps the earlier alternative.
        // For "ab" against type integer or type string with minLength 5, the counts are 6 and 7,
        // and the user sees the length error, not the type error.
        if (!best || c > best->first) best.emplace(c, std::move(errs));
      }
      if (!ok) {
        composite(path, "must validate at least one schema (anyOf)");
        // `best` is set here: the list isn't empty, and with `ok` false each alternative failed,
        // the first of them filling it.
        count += best->first;
        merge(std::move(best->second));
      }
    }
    if (!n.one_of.empty()) {
      int valid = 0, first_success = 0;
      std::optional<std::pair<int, std::vector<SchemaError>>> best;
      // Unlike anyOf, this tries every alternative, because a second match is itself an error.
      for (const auto& alt : n.one_of) {
        std::vector<SchemaError> errs;
        const int c = alone(*alt, data, path, errs);
        if (errs.empty()) {
          // Keeps the count of the first match only; it is used if no other alternative matches.
          if (valid++ == 0) first_success = c;
        } else if (valid == 0 && (!best || c > best->first)) {
          best.emplace(c, std::move(errs));
        }
      }
      if (valid == 1) {
        count += first_success;
      } else {
        composite(path,
                  "must validate one and only one schema (oneOf). " +
                      (valid == 0 ? std::string("Found none valid")
                                  : "Found " + std::to_string(valid) + " valid alternatives"));
        // With two or more matches there are no failures to explain, so only the composite error
        // is reported.
        if (valid == 0 && best) {
          count += best->first;
          merge(std::move(best->second));
        }
      }
    }
    if (!n.all_of.empty()) {
      std::size_t valid = 0;
      for (const auto& part : n.all_of) {
        std::vector<SchemaError> errs;
        // All parts run and the errors of each failing one are kept, since each must be mended;
        // their counts add up whether they pass or fail.
        count += alone(*part, data, path, errs);
        if (errs.empty()) ++valid;
        merge(std::move(errs));
      }
      if (valid != n.all_of.size()) {
        composite(path, std::string("must validate all the schemas (allOf)") +
                            (valid == 0 ? ". None validated" : ""));
      }
    }
    if (n.not_) {
      std::vector<SchemaError> errs;
      // Both the count and the errors are thrown away: only whether the subschema found a fault
      // matters.
      alone(*n.not_, data, path, errs);
      if (errs.empty()) composite(path, "must not validate the schema (not)");
    }
    return count;
  }

  void string_checks(const Node& n, const json::Value& data, const std::string& path) {
    const std::string& s = data.as_string();
    if (n.max_length || n.min_length) {
      std::int64_t runes = 0;
      // Length is counted in code points, not bytes, so a two-byte "é" counts as one. The step is
      // at least one byte, so the loop ends even if the decoder reports a size of zero.
      for (std::string_view rest = s; !rest.empty(); ++runes) {
        rest.remove_prefix(std::max<std::size_t>(1, gofmt::decode_rune(rest).size));
      }
      if (n.max_length && runes > *n.max_length) {
        add(ErrorCode::kTooLong, path, data,
            in_body(path, "should be at most " + std::to_string(*n.max_length) + " chars long"));
        // A string of the wrong length gets that one error; its pattern isn't checked.
        return;
      }
      if (n.min_length && runes < *n.min_length) {
        add(ErrorCode::kTooShort, path, data,
            in_body(path, "should be at least " + std::to_string(*n.min_length) + " chars long"));
        return;
      }
    }
    // Must come before the match: a broken expression can't match anything, and the user would be
    // told that the string is wrong when the pattern is.
    if (n.re && !n.re->ok()) {
      add(ErrorCode::kPattern, path, data,
          in_body(path, "should match '" + gofmt::excerpt(n.pattern) +
                            ", but pattern is invalid: " + pattern_error(*n.re) + "'"));
    } else if (n.re && !RE2::PartialMatch(s, *n.re)) {
      add(ErrorCode::kPattern, path, data,
          in_body(path, "should match '" + gofmt::excerpt(n.pattern) + "'"));
    }
  }

  // Checks a known format; returns whether the format is known.
  bool format_check(const Node& n, const json::Value& data, const std::string& path) {
    if (n.format.empty()) return false;
    // Empty means the format isn't known, which is no error; false means it is known and the
    // string doesn't fit it.
    std::optional<bool> ok = internal::check_format(n.format, data.as_string());
    if (ok && !*ok) {
      add(ErrorCode::kFormat, path, data,
          in_body(path, "must be of type " + gofmt::excerpt(n.format) + ": " +
                            gofmt::quote_excerpt(data.as_string())));
    }
    return ok.has_value();
  }

  void number_checks(const Node& n, const json::Value& data, const std::string& path) {
    const double d = data.as_number();
    // A factor of zero or below is ignored, which also keeps zero out of the divisions below.
    if (n.multiple_of && *n.multiple_of > 0) {
      const double factor = *n.multiple_of;
      bool ok;
      if (data.is_int() && is_json_integer(factor)) {
        // Whole numbers use exact integer arithmetic; a double quotient could round for large
        // values. The factor is at least 1 here, so the modulo is defined.
        ok = data.as_int() % static_cast<std::int64_t>(factor) == 0;
      } else {
        // An integer against a fractional factor takes this road too: cutting
        // the factor down to an integer would divide by zero.
        ok = near_integer(factor < 1 ? 1 / factor * d : d / factor);
      }
      if (!ok) {
        add(ErrorCode::kMultipleOf, path, data,
            in_body(path, "should be a multiple of " + limit_text(factor, data)));
      }
    }
    if (n.minimum) {
      // An exclusive bound rejects the bound itself: with minimum 5, the value 5 passes unless
      // exclusiveMinimum is set.
      const bool bad = n.exclusive_minimum ? d <= *n.minimum : d < *n.minimum;
      if (bad) {
        add(ErrorCode::kMinimum, path, data,
            in_body(path, std::string(n.exclusive_minimum ? "should be greater than "
                                                          : "should be greater than or equal to ") +
                              limit_text(*n.minimum, data)));
      }
    }
    if (n.maximum) {
      const bool bad = n.exclusive_maximum ? d >= *n.maximum : d > *n.maximum;
      if (bad) {
        add(ErrorCode::kMaximum, path, data,
            in_body(path, std::string(n.exclusive_maximum ? "should be less than "
                                                          : "should be less than or equal to ") +
                              limit_text(*n.maximum, data)));
      }
    }
  }

  // Returns the passed checks of the items.
  int array_checks(const Node& n, const json::Value& data, const std::string& path) {
    const json::Array& arr = data.as_array();
    int count = 0;
    if (n.items) {
      // Items are named by their position, as the pruning paths name them.
      for (std::size_t i = 0; i < arr.size(); ++i) {
        count += validate(*n.items, arr[i], path + "[" + std::to_string(i) + "]");
      }
    }
    const auto size = static_cast<std::int64_t>(arr.size());
    // Unlike the property counts in object_checks(), a wrong size doesn't stop the other checks:
    // the items were already validated above. The error carries the size, not the array.
    if (n.min_items && size < *n.min_items) {
      add(ErrorCode::kMinItems, path, size,
          in_body(path, "should have at least " + std::to_string(*n.min_items) + " items"));
    }
    if (n.max_items && size > *n.max_items) {
      add(ErrorCode::kMaxItems, path, size,
          in_body(path, "should have at most " + std::to_string(*n.max_items) + " items"));
    }
    if (n.unique_items) {
      for (std::size_t i = 0; i < arr.size(); ++i) {
        bool dup = false;
        // Compares each item with those before it, so the cost grows with the square of the
        // length. The first duplicate ends the search, and an array yields at most one such error.
        for (std::size_t j = 0; j < i && !dup; ++j) dup = arr[i] == arr[j];
        if (dup) {
          add(ErrorCode::kUnique, path, json::Value(),
              in_body(path, "shouldn't contain duplicates"));
          break;
        }
      }
    }
    return count;
  }

  static bool enum_equal(const json::Value& a, const json::Value& b) {
    // Numbers compare by value across kinds, so the integer 1 matches an enum entry of 1.0.
    if (a.is_number() && b.is_number()) return a.as_number() == b.as_number();
    return a == b;
  }

  void enum_check(const Node& n, const json::Value& data, const std::string& path) {
    if (n.enum_values.empty()) return;
    for (const json::Value& v : n.enum_values) {
      // A null entry is passed over: it appears in the message's list but matches nothing.
      if (!v.is_null() && enum_equal(data, v)) return;
    }
    SchemaError e;
    e.code = ErrorCode::kEnum;
    e.name = path;
    e.value = data;
    e.values = n.enum_values;
    e.message = in_body(path, "should be one of " + go_value(json::Value(n.enum_values)));
    errors.push_back(std::move(e));
  }

  static const Node* property(const Node& n, std::string_view key) {
    // Needs the properties sorted by name, as compile_here() leaves them. lower_bound gives the
    // first name not below the key, so the name must still be compared for equality.
    auto it = std::lower_bound(n.properties.begin(), n.properties.end(), key,
                               [](const auto& p, std::string_view k) { return p.first < k; });
    return it != n.properties.end() && it->first == key ? it->second.get() : nullptr;
  }

  // Returns the passed checks of the fields.
  int object_checks(const Node& n, const json::Value& data, const std::string& path) {
    const json::Object& obj = data.as_object();
    const auto size = static_cast<std::int64_t>(obj.size());
    if (n.min_properties && size < *n.min_properties) {
      add(ErrorCode::kTooFewProperties, path, json::Value(),
          in_body(path,
                  "should have at least " + std::to_string(*n.min_properties) + " properties"));
      // A wrong number of properties ends the checks of this object: its fields aren't validated
      // and missing required ones aren't reported.
      return 0;
    }
    if (n.max_properties && size > *n.max_properties) {
      add(ErrorCode::kTooManyProperties, path, json::Value(),
          in_body(path,
                  "should have at most " + std::to_string(*n.max_properties) + " properties"));
      return 0;
    }
    int count = 0;
    // Fields outside the properties, in byte order so that the errors come
    // out the same whatever order the document gave them.
    std::vector<const json::Object::Member*> extra;
    if (n.additional_forbidden || n.additional) {
      for (const auto& m : obj) {
        if (!property(n, m.first)) extra.push_back(&m);
      }
      std::sort(extra.begin(), extra.end(),
                [](const auto* a, const auto* b) { return a->first < b->first; });
    }
    for (const auto* m : extra) {
      if (n.additional_forbidden) {
        // The error is named after the object and carries the field's name as its value.
        add(ErrorCode::kUnallowedProperty, path, m->first,
            path + "." + m->first + " in body is a forbidden property");
      } else {
        // `additional` is set here: extra fields are gathered only if it is set or they are
        // forbidden, and the forbidden case was handled above.
        count += validate(*n.additional, m->second, path + "." + m->first);
      }
    }
    for (const auto& [name, sub] : n.properties) {
      // A property missing from the object is no error here; only the required list below demands
      // it.
      if (const json::Value* v = obj.find(name))
        count += validate(*sub, *v, child_path(path, name));
    }
    for (const std::string& k : n.required) {
      if (!obj.find(k)) {
        // At the root the path is empty, so a missing spec is named ".spec"; field_error() removes
        // the leading dot.
        add(ErrorCode::kRequired, path + "." + k, json::Value(),
            in_body(path + "." + k, "is required"));
      }
    }
    return count;
  }
};

// Go's %v of a value, or with `sharp` its %#v (texts quoted, composites
// with their Go types), with map keys sorted as fmt sorts them.
void go_format(std::string& out, const json::Value& v, bool sharp) {
  switch (v.kind()) {
    case json::Kind::kNull: out += sharp ? "interface {}(nil)" : "<nil>"; break;
    case json::Kind::kBool: out += v.as_bool() ? "true" : "false"; break;
    case json::Kind::kInt: out += std::to_string(v.as_int()); break;
    case json::Kind::kDouble: out += gofmt::format_float_v(v.as_double()); break;
    case json::Kind::kString: out += sharp ? gofmt::quote(v.as_string()) : v.as_string(); break;
    case json::Kind::kArray: {
      out += sharp ? "[]interface {}{" : "[";
      bool first = true;
      for (const json::Value& e : v.as_array()) {
        if (!first) out += sharp ? ", " : " ";
        first = false;
        go_format(out, e, sharp);
      }
      out += sharp ? "}" : "]";
      break;
    }
    case json::Kind::kObject: {
      // Sorts pointers, so neither the members nor the nested values are copied. An object with b
      // set to 1 and a set to "x" prints as map[a:x b:1], or with `sharp` as map[string]interface
      // {}{"a":"x", "b":1}.
      std::vector<const json::Object::Member*> members;
      for (const auto& m : v.as_object()) members.push_back(&m);
      std::sort(members.begin(), members.end(),
                [](const auto* a, const auto* b) { return a->first < b->first; });
      out += sharp ? "map[string]interface {}{" : "map[";
      bool first = true;
      for (const auto* m : members) {
        if (!first) out += sharp ? ", " : " ";
        first = false;
        out += (sharp ? gofmt::quote(m->first) : m->first) + ":";
        go_format(out, m->second, sharp);
      }
      out += sharp ? "}" : "]";
      break;
    }
  }
}

// The bad value of a field error as the API server prints it: texts quoted,
// numbers and booleans as they stand, composites in Go syntax.
void set_bad_value(kube::FieldError& f, const json::Value& v) {
  if (v.is_null()) {
    f.bad_value = "";
  } else if (v.is_string()) {
    // A string is stored raw, without the flag set below, which marks text that is already in its
    // printed form and so must not be quoted as a string.
    f.bad_value = v.as_string();
  } else {
    std::string s;
    go_format(s, v, true);
    f.bad_value = std::move(s);
    f.bad_value_printed = true;
  }
}

}  // namespace

std::string go_value(const json::Value& v) {
  std::string out;
  go_format(out, v, false);
  return out;
}

std::string go_syntax(const json::Value& v) {
  std::string out;
  go_format(out, v, true);
  return out;
}

Validator::Validator(std::unique_ptr<Node> root) : root_(std::move(root)) {}
// A deep schema's nodes go one by one: each node's children are taken out before it
// goes, so no destructor reaches below the node it frees, from whatever thread.
Validator::~Validator() {
  // Has to be defined where Node is complete. The additional, items and not_ pointers are handed
  // over even when null, hence the test at the top of the callback. Any child left in its node
  // would be freed by the node's own destructor, and a deep schema could then exhaust the stack.
  depth::free_below(root_, [](std::unique_ptr<Node>& n, std::vector<std::unique_ptr<Node>>& below) {
    if (!n) return;
    for (auto& [name, child] : n->properties) below.push_back(std::move(child));
    for (auto* list : {&n->all_of, &n->any_of, &n->one_of}) {
      for (auto& child : *list) below.push_back(std::move(child));
    }
    below.push_back(std::move(n->additional));
    below.push_back(std::move(n->items));
    below.push_back(std::move(n->not_));
  });
}

// Fails only if some level of the schema fails to compile; the result is const, and a pattern that
// doesn't compile is no failure here.
Result<std::unique_ptr<const Validator>> Validator::make(const json::Value& schema) {
  auto root = compile(schema);
  if (!root) return std::unexpected(std::move(root).error());
  return std::unique_ptr<const Validator>(new Validator(std::move(*root)));
}

std::vector<SchemaError> Validator::validate(const json::Value& value) const {
  Walk w;
  // The root's path is empty, so the names of its fields are built from nothing.
  w.validate(*root_, value, "");
  // An error reached on two roads (two allOf parts failing alike) is
  // reported once.
  if (w.errors.size() > 1) {
    std::unordered_set<std::string_view> seen;
    std::vector<SchemaError> unique;
    unique.reserve(w.errors.size());
    for (SchemaError& e : w.errors) {
      if (seen.insert(e.message).second) unique.push_back(std::move(e));
    }
    return unique;
  }
  return std::move(w.errors);
}

std::vector<kube::FieldError> Validator::validate_resource(const json::Value& value) const {
  std::vector<kube::FieldError> out;
  for (const SchemaError& e : validate(value)) out.push_back(field_error(e));
  return out;
}

kube::FieldError field_error(const SchemaError& e) {
  kube::FieldError f;
  // Composite errors and errors on the root itself leave the field unset. Elsewhere one leading
  // dot is cut, so ".spec.replicas" becomes "spec.replicas".
  if (e.code != ErrorCode::kComposite && !e.name.empty() && e.name != ".") {
    f.field = e.name[0] == '.' ? e.name.substr(1) : e.name;
  }
  switch (e.code) {
    case ErrorCode::kRequired:
      f.type = kube::FieldError::Type::kRequired;
      // A missing field has no value to show, so neither a bad value nor a detail is filled in.
      return f;
    case ErrorCode::kEnum: {
      f.type = kube::FieldError::Type::kNotSupported;
      if (e.value.is_null()) {
        // No bad value at all for a null, whereas set_bad_value() would store an empty text.
        f.bad_value = std::nullopt;
      } else {
        set_bad_value(f, e.value);
      }
      std::string detail = "supported values: ";
      bool first = true;
      for (const json::Value& v : e.values) {
        if (!first) detail += ", ";
        first = false;
        // Strings are quoted as they are; other values are first encoded as JSON and then quoted,
        // so the number 3 is listed as "3".
        detail +=
            gofmt::quote_excerpt(v.is_string() ? v.as_string() : json::encode(v).value_or(""));
      }
      f.detail = std::move(detail);
      return f;
    }
    // Every other code, composites included, becomes an invalid-value error with the whole message
    // as its detail.
    default:
      f.type = kube::FieldError::Type::kInvalid;
      set_bad_value(f, e.value);
      f.detail = e.message;
      return f;
  }
}

}  // namespace velmora::kubeschema
