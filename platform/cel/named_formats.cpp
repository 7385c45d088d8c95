/*
 * Adds the named text formats to a CEL environment: functions that return a format value, and a
 * validate() member that lists what is wrong with a text. The table kFormats drives everything;
 * each row ties a name to a check function and to the pattern size used for costs. A format value
 * holds only a pointer to its row, so validate() reaches the check through it, and two values are
 * equal when they point to the same row. A check returns its problems as messages, and an empty
 * list means that the text is valid.
 */
#include "platform/cel/named_formats.h"

#include <re2/re2.h>

#include <array>
#include <cctype>
#include <cmath>
#include <utility>

#include "platform/cel/library.h"
#include "platform/cel/time.h"
#include "platform/cel/url.h"
#include "platform/text/text.h"

namespace velmora::cel {
namespace {

using Args = std::span<const Value>;
using Check = std::vector<std::string> (*)(std::string_view);

// The optional group lets a single character pass, while longer texts must also end in a letter or
// digit. The pattern is also printed in the error message, so editing it changes what users see.
constexpr std::string_view kLabelFmt = "[a-z0-9]([-a-z0-9]*[a-z0-9])?";
// Each dot must be followed by a complete part, so 'example..com' fails at the empty part between
// the dots.
constexpr std::string_view kSubdomainFmt =
    "[a-z0-9]([-a-z0-9]*[a-z0-9])?(\\.[a-z0-9]([-a-z0-9]*[a-z0-9])?)*";
constexpr std::string_view kDns1035Fmt = "[a-z]([-a-z0-9]*[a-z0-9])?";
constexpr std::string_view kQualifiedFmt = "([A-Za-z0-9][-A-Za-z0-9_.]*)?[A-Za-z0-9]";
constexpr std::string_view kLabelValueFmt = "(([A-Za-z0-9][-A-Za-z0-9_.]*)?[A-Za-z0-9])?";

// The group around the pattern makes both anchors apply to the whole of it, even if it has
// alternatives at the top level. A pattern that does not compile gives null and counts as no
// match.
bool full_match(std::string_view text, std::string_view pattern) {
  std::string err;
  auto re = compiled_regex("^(?:" + std::string(pattern) + ")$", &err);
  return re && RE2::PartialMatch(text, *re);
}

std::string max_len(std::size_t n) {
  return "must be no more than " + std::to_string(n) + " characters";
}

// "MESSAGE (e.g. 'a',  or 'b', regex used for validation is 'FMT')", with the
// API server's doubled blank before "or".
std::string regex_error(std::string_view message, std::string_view fmt,
                        std::initializer_list<std::string_view> examples) {
  std::string out(message);
  out += " (e.g. ";
  bool first = true;
  for (std::string_view e : examples) {
    // Every example already ends in a comma and a blank, so this separator produces the doubled
    // blank. The expected messages contain it.
    if (!first) out += " or ";
    first = false;
    out += "'" + std::string(e) + "', ";
  }
  out += "regex used for validation is '" + std::string(fmt) + "')";
  return out;
}

// The problems of a text that must fit a length and a pattern.
std::vector<std::string> length_and_pattern(std::string_view s, std::size_t max,
                                            std::string_view fmt, std::string_view message,
                                            std::initializer_list<std::string_view> examples) {
  std::vector<std::string> out;
  // Both checks run regardless of each other, length first, so a text can yield two messages in a
  // fixed order. size() counts bytes, which equals characters for any text these ASCII patterns
  // accept.
  if (s.size() > max) out.push_back(max_len(max));
  if (!full_match(s, fmt)) out.push_back(regex_error(message, fmt, examples));
  return out;
}

std::vector<std::string> dns1123_label(std::string_view s) {
  return length_and_pattern(s, 63, kLabelFmt,
                            "a lowercase RFC 1123 label must consist of lower case alphanumeric "
                            "characters or '-', and must "
                            "start and end with an alphanumeric character",
                            {"my-name", "123-abc"});
}

std::vector<std::string> dns1123_subdomain(std::string_view s) {
  return length_and_pattern(s, 253, kSubdomainFmt,
                            "a lowercase RFC 1123 subdomain must consist of lower case "
                            "alphanumeric characters, '-' or '.', "
                            "and must start and end with an alphanumeric character",
                            {"example.com"});
}

std::vector<std::string> dns1035_label(std::string_view s) {
  return length_and_pattern(
      s, 63, kDns1035Fmt,
      "a DNS-1035 label must consist of lower case alphanumeric characters or '-', start with an "
      "alphabetic character, and end with an alphanumeric character",
      {"my-name", "abc-123"});
}

// Prefixes of generated names may end in a dash, which the name completes.
// The API server masks the dash by dropping the last two characters and
// appending a letter; the same is done here so that lengths agree.
std::string mask_trailing_dash(std::string_view s) {
  // 'web-' becomes 'we' plus 'a', that is 'wea', one character shorter than the input. A lone '-'
  // is left as it is and then fails the pattern, so a prefix needs something before the dash.
  if (s.size() > 1 && s.back() == '-') return std::string(s.substr(0, s.size() - 2)) + "a";
  return std::string(s);
}

constexpr std::string_view kQualifiedMsg =
    "must consist of alphanumeric characters, '-', '_' or '.', and must start and end with an "
    "alphanumeric character";

// Splits at the slash into an optional prefix, checked as a DNS subdomain, and a name with its own
// limit of 63. Problems of both parts are collected, those of the prefix first.
std::vector<std::string> qualified_name(std::string_view s) {
  std::vector<std::string> out;
  std::string_view name = s;
  if (const auto slash = s.find('/'); slash != std::string_view::npos) {
    // With a second slash it is unclear which part is the name, so one message about the whole
    // text is returned and the parts are not examined.
    if (s.find('/', slash + 1) != std::string_view::npos) {
      out.push_back("a qualified name " +
                    regex_error(kQualifiedMsg, kQualifiedFmt, {"MyName", "my.name", "123-abc"}) +
                    " with an optional DNS subdomain prefix and '/' (e.g. 'example.com/MyName')");
      return out;
    }
    const std::string_view prefix = s.substr(0, slash);
    name = s.substr(slash + 1);
    if (prefix.empty()) {
      out.push_back("prefix part must be non-empty");
    } else {
      for (std::string& m : dns1123_subdomain(prefix)) out.push_back("prefix part " + m);
    }
  }
  if (name.empty()) {
    out.push_back("name part must be non-empty");
  } else if (name.size() > 63) {
    out.push_back("name part " + max_len(63));
  }
  // Not an else branch: an empty name also fails the pattern, so 'a/' reports two problems for the
  // name part.
  if (!full_match(name, kQualifiedFmt)) {
    out.push_back("name part " +
                  regex_error(kQualifiedMsg, kQualifiedFmt, {"MyName", "my.name", "123-abc"}));
  }
  return out;
}

std::vector<std::string> label_value(std::string_view s) {
  return length_and_pattern(s, 63, kLabelValueFmt,
                            "a valid label must be an empty string or consist of alphanumeric "
                            "characters, '-', '_' or '.', "
                            "and must start and end with an alphanumeric character",
                            {"MyValue", "my_value", "12345"});
}

std::vector<std::string> one_if(bool bad, std::string_view message) {
  if (!bad) return {};
  return {std::string(message)};
}

bool valid_date(std::string_view s) {
  int y = 0, m = 0, d = 0;
  if (!RE2::FullMatch(s, R"((\d{4})-(\d{2})-(\d{2}))", &y, &m, &d)) return false;
  // The month must be checked before it is used as an index into kDays.
  if (m < 1 || m > 12 || d < 1) return false;
  static constexpr std::array<int, 12> kDays = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Every fourth year is a leap year except full centuries not divisible by 400: 2000 is one, 1900
  // is not.
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  // The table gives February 29 days, and other years are cut to 28 here. So 2024-02-29 passes and
  // 2023-02-29 does not.
  return d <= (m == 2 && !leap ? 28 : kDays[static_cast<std::size_t>(m - 1)]);
}

bool valid_base64(std::string_view s) {
  // The last group is required and carries the padding: 'aGVsbG8=' is one group of four plus three
  // characters and '=', while the same text without '=' has seven characters and fails. Being
  // static, the pattern is compiled once.
  static const RE2 re(
      "(?:[A-Za-z0-9+/]{4})*(?:[A-Za-z0-9+/]{2}==|[A-Za-z0-9+/]{3}=|[A-Za-z0-9+/]{4})");
  return RE2::FullMatch(s, re);
}

// A date, 't' and a time of day with a zone, case-insensitively; text after a
// second 't' is not looked at, as the schema validator of the API server does.
bool valid_datetime(std::string_view s) {
  if (s.size() < 4) return false;
  // Lowering the text first lets the search for 't' and the 'z' in the pattern accept either case.
  const std::string lower = text::ascii_lower(s);
  const auto t = lower.find('t');
  if (t == std::string::npos || !valid_date(std::string_view(lower).substr(0, t))) return false;
  const auto t2 = lower.find('t', t + 1);
  const std::string time =
      lower.substr(t + 1, t2 == std::string::npos ? std::string::npos : t2 - t - 1);
  static const RE2 re(R"(([0-9]{2}):([0-9]{2}):([0-9]{2})(.[0-9]+)?(z|([+-][0-9]{2}:[0-9]{2})))");
  std::string h, m, sec;
  // The three captures have exactly two digits, so comparing them as strings orders them like
  // numbers. A seconds value of 60 is refused.
  return RE2::FullMatch(time, re, &h, &m, &sec) && h <= "23" && m <= "59" && sec <= "59";
}

struct FormatDef {
  std::string_view name;   // as format.named() takes it
  std::string_view title;  // the format value's own name
  // Returns one message per problem; an empty vector means valid.
  Check check;
  std::uint64_t max_regex_size;  // the size of pattern the cost of validate() assumes
};

// Values hold pointers to these rows, which is fine because the table lives as long as the
// program. A new row gets its format function and its lookup by name without further code.
const FormatDef kFormats[] = {
    {"dns1123Label", "DNS1123Label", dns1123_label, 30},
    {"dns1123Subdomain", "DNS1123Subdomain", dns1123_subdomain, 60},
    {"dns1035Label", "DNS1035Label", dns1035_label, 30},
    {"qualifiedName", "QualifiedName", qualified_name, 60},
    {"dns1123LabelPrefix", "DNS1123LabelPrefix",
     +[](std::string_view s) { return dns1123_label(mask_trailing_dash(s)); }, 30},
    {"dns1123SubdomainPrefix", "DNS1123SubdomainPrefix",
     +[](std::string_view s) { return dns1123_subdomain(mask_trailing_dash(s)); }, 60},
    {"dns1035LabelPrefix", "DNS1035LabelPrefix",
     +[](std::string_view s) { return dns1035_label(mask_trailing_dash(s)); }, 30},
    {"labelValue", "LabelValue", label_value, 40},
    {"uri", "URI",
     +[](std::string_view s) -> std::vector<std::string> {
       auto u = parse_request_uri(s);
       // The first alternative of the result is a parsed URI; otherwise it holds the parser's
       // message, which is passed on unchanged.
       if (u.index() == 0) return {};
       return {std::get<std::string>(u)};
     },
     40},
    {"uuid", "uuid",
     +[](std::string_view s) {
       // Each dash is optional on its own, so the plain form of 32 hex digits passes too.
       static const RE2 re("(?i)[0-9a-f]{8}-?[0-9a-f]{4}-?[0-9a-f]{4}-?[0-9a-f]{4}-?[0-9a-f]{12}");
       return one_if(!RE2::FullMatch(s, re), "does not match the UUID format");
     },
     36},
    {"byte", "byte", +[](std::string_view s) { return one_if(!valid_base64(s), "invalid base64"); },
     0},
    {"date", "date", +[](std::string_view s) { return one_if(!valid_date(s), "invalid date"); }, 0},
    {"datetime", "datetime",
     +[](std::string_view s) { return one_if(!valid_datetime(s), "invalid datetime"); }, 0},
};

struct NamedFormat final : Opaque {
  const FormatDef* def;
  explicit NamedFormat(const FormatDef* d) : def(d) {}
  std::string_view type_name() const override { return kNamedFormatType; }
  // Comparing row pointers is enough, since each format has a single row. The cast requires the
  // other value to be a NamedFormat as well.
  bool equals(const Opaque& o) const override {
    return def == static_cast<const NamedFormat&>(o).def;
  }
};

const FormatDef* find_format(std::string_view name) {
  for (const FormatDef& f : kFormats) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

Value format_value(const FormatDef* f) { return Value::opaque(std::make_shared<NamedFormat>(f)); }

// One instantiation per row gives a plain function that needs no captured state to know its
// format.
template <std::size_t I>
Value nth_format(Args) {
  return format_value(&kFormats[I]);
}

// The argument types are fixed by the overload registered below, a format and then a string, so
// neither is checked here.
Value validate(Args a) {
  const FormatDef* f = a[0].opaque_as<NamedFormat>()->def;
  std::vector<std::string> errs = f->check(a[1].str());
  if (errs.empty()) return Value::optional_none();
  std::vector<Value> out;
  out.reserve(errs.size());
  for (std::string& e : errs) out.push_back(Value::string(std::move(e)));
  return Value::optional_of(Value::list(std::move(out)));
}

// A regular-expression match of the text against a pattern of the format's
// assumed size, as find() and matches() are charged.
std::uint64_t validate_cost(Args a, const Value&) {
  const FormatDef* f = a[0].opaque_as<NamedFormat>()->def;
  const auto text =
      static_cast<std::uint64_t>(std::ceil((1.0 + static_cast<double>(a[1].cost_size())) * 0.1));
  const auto pattern =
      static_cast<std::uint64_t>(std::ceil(static_cast<double>(f->max_regex_size) * 0.25));
  return text * pattern;
}

// Expands to one add_function call per row, registering for example format.uri with the overload
// id format_uri and no parameters.
template <std::size_t... I>
void add_constructors(Env& env, const TypeRef& type, std::index_sequence<I...>) {
  (env.add_function("format." + std::string(kFormats[I].name),
                    {global("format_" + std::string(kFormats[I].name), {}, type, nth_format<I>)}),
   ...);
}

}  // namespace

void add_format_library(Env& env) {
  const TypeRef F = types::opaque(std::string(kNamedFormatType)), S = types::string();
  env.add_function("format.named", {global("format_named", {S}, types::optional(F), +[](Args a) {
    const FormatDef* f = find_format(a[0].str());
    // An unknown name becomes an empty optional, so expressions can test for it with hasValue().
    return f ? Value::optional_of(format_value(f)) : Value::optional_none(); })});
  // The index sequence is sized from the table, so the registrations follow it when rows are
  // added.
  add_constructors(env, F, std::make_index_sequence<std::size(kFormats)>());
  env.add_function("validate", {member("format_validate", {F, S}, types::optional(types::list(S)),
                                       validate, validate_cost)});
}

// Gives C++ callers the same label check that expressions use, since the function itself is local
// to this source.
std::vector<std::string> dns1035_label_errors(std::string_view text) { return dns1035_label(text); }

}  // namespace velmora::cel
