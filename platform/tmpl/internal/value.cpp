/*
 * Renders template values as text under printf-like rules. sprintf reads each directive into a
 * Spec and hands it with the next argument to fmt_value, which picks a formatter by the value's
 * kind and calls itself for the elements of arrays and objects. sprint, sprintln and append_v
 * enter the same path with a default Spec, which is plain %v. The formatters append to the
 * caller's string and finish in pad, which applies the width. A verb that does not fit becomes
 * "%!" text in the output, so formatting has no separate error result.
 */
#include "platform/tmpl/internal/value.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "platform/gofmt/float.h"
#include "platform/gofmt/quote.h"
#include "platform/gofmt/utf8.h"

namespace velmora::tmpl::internal {
namespace {

const char* int_type_name(IntType t) {
  switch (t) {
    case IntType::kInt: return "int";
    case IntType::kInt64: return "int64";
    case IntType::kInt32: return "int32";
    case IntType::kUint8: return "uint8";
  }
  return "int";
}

// Returns pointers into `o`, so the object must outlive the result and stay unchanged meanwhile.
// Ordering by key makes the printed map independent of the order in which the object stores its
// members.
std::vector<const json::Object::Member*> sorted_members(const json::Object& o) {
  std::vector<const json::Object::Member*> m;
  m.reserve(o.size());
  for (const auto& e : o) m.push_back(&e);
  std::sort(m.begin(), m.end(), [](auto* a, auto* b) { return a->first < b->first; });
  return m;
}

struct Spec {
  bool plus = false, minus = false, sharp = false, space = false, zero = false;
  // -1 means not given. Zero is a real precision: "%.0s" prints an empty string, while "%s" prints
  // all of it.
  int width = -1, prec = -1;
  char32_t verb = 'v';
};

// Width counts code points, not bytes: a two-byte "é" at width 3 gets two blanks. `numeric`
// permits zero filling; without it the 0 flag yields blanks.
void pad(std::string& out, std::string_view s, const Spec& f, bool numeric = false) {
  std::size_t runes = 0;
  // Advancing by at least one byte keeps the loop moving whatever size the decoder reports.
  for (std::size_t i = 0; i < s.size();
       i += std::max<std::size_t>(1, gofmt::decode_rune(s.substr(i)).size))
    ++runes;
  if (f.width < 0 || runes >= static_cast<std::size_t>(f.width)) {
    out += s;
    return;
  }
  std::size_t n = static_cast<std::size_t>(f.width) - runes;
  if (f.minus) {
    out += s;
    out.append(n, ' ');
  } else if (f.zero && numeric) {
    // Zeros go between the sign and the digits: "-42" at width 6 becomes "-00042".
    std::size_t sign = (!s.empty() && (s[0] == '-' || s[0] == '+' || s[0] == ' ')) ? 1 : 0;
    out += s.substr(0, sign);
    out.append(n, '0');
    out += s.substr(sign);
  } else {
    out.append(n, ' ');
    out += s;
  }
}

// Takes sign and magnitude apart so that the full 64-bit range fits. The text is built backwards,
// lowest digit first, and reversed at the end, so prefixes are appended in reverse as well: 255
// under %#x grows as "ff", "ffx", "ffx0" and turns into "0xff".
void fmt_int(std::string& out, bool neg, std::uint64_t mag, const Spec& f) {
  int base = 10;
  const char* digits = "0123456789abcdefx";
  switch (f.verb) {
    case 'x': base = 16; break;
    case 'X': base = 16; digits = "0123456789ABCDEFX"; break;
    case 'o': case 'O': base = 8; break;
    case 'b': base = 2; break;
  }
  std::string d;
  do {
    d.push_back(digits[mag % static_cast<unsigned>(base)]);
    mag /= static_cast<unsigned>(base);
  } while (mag != 0);
  if (f.prec == 0 && d == "0") d.clear();
  while (f.prec > 0 && d.size() < static_cast<std::size_t>(f.prec)) d.push_back('0');
  if (f.sharp) {
    // Index 16 of the digit table is the prefix letter, in the same case as the digits.
    if (base == 16) d += digits[16], d += '0';
    else if (base == 8 && d.back() != '0') d += '0';
    else if (base == 2) d += "b0";
  }
  if (f.verb == 'O') d += "o0";
  if (neg) d.push_back('-');
  else if (f.plus) d.push_back('+');
  else if (f.space) d.push_back(' ');
  std::reverse(d.begin(), d.end());
  Spec g = f;
  // An explicit precision already sets the digit count, so the 0 flag is dropped: 5 under "%06.3d"
  // gives "   005".
  if (f.prec >= 0) g.zero = false;
  pad(out, d, g, true);
}

std::string hex_float(double v, bool upper, int prec);

void fmt_float(std::string& out, double v, const Spec& f) {
  // A float verb is ASCII.
  char verb = f.verb == 'v' ? 'g' : f.verb == 'F' ? 'f' : static_cast<char>(f.verb);
  int prec = f.prec;
  // The e and f verbs default to six decimals; the others pass -1 on.
  if (prec < 0 && (verb == 'e' || verb == 'E' || verb == 'f')) prec = 6;
  std::string s;
  // Plain %v has a formatter of its own; giving it a precision turns it into %g with that
  // precision.
  if (f.verb == 'v' && prec < 0) s = gofmt::format_float_v(v);
  else if ((verb == 'x' || verb == 'X') && std::isfinite(v)) s = hex_float(v, verb == 'X', prec);
  else if (verb == 'x' || verb == 'X') s = gofmt::format_float(v, 'g', -1);
  else s = gofmt::format_float(v, verb, prec);
  if (f.plus && s[0] != '-' && s[0] != '+') s = "+" + s;
  else if (f.space && s[0] != '-' && s[0] != '+') s = " " + s;
  else if (!f.plus && s == "+Inf") s = "Inf";
  // "000Inf" would be no number, so the 0 flag is cleared here and the width is filled with
  // blanks.
  if (s.ends_with("Inf") || s == "NaN") {
    Spec g = f;
    g.zero = false;
    pad(out, s, g);
    return;
  }
  pad(out, s, f, true);
}

void fmt_value(std::string& out, const Val& v, const Spec& f, int depth);

// "%!verb(type=value)": the value is printed as %v with the flags, width and
// precision the bad verb came with.
void bad_verb(std::string& out, const Val& v, const Spec& f) {
  out += "%!";
  gofmt::append_rune(out, f.verb);
  out += '(';
  if (!v.is_value()) {
    out += "<nil>";
  } else {
    out += type_name(v);
    out += '=';
    Spec g = f;
    g.verb = 'v';
    g.sharp = false;  // '#' changes %v only when it is written with the v
    fmt_value(out, v, g, 0);
  }
  out += ')';
}

// strconv's 'x' format: "-0x1.8p+03"; a negative `prec` gives the fewest hex
// digits, otherwise the mantissa is rounded half to even to `prec` digits.
std::string hex_float(double v, bool upper, int prec) {
  std::string s;
  if (std::signbit(v)) s += '-', v = -v;
  int exp = 0;
  std::uint64_t mant = 0;
  if (v != 0) {
    int e = 0;
    double m = std::frexp(v, &e);  // v = m * 2^e, 0.5 <= m < 1
    // The mantissa becomes an integer with its leading 1 at bit 60, leaving 60 bits, or 15 hex
    // digits, for the fraction. For 10, frexp gives 0.625 and 4, so `exp` is 3 and the result is
    // "0x1.4p+03".
    mant = static_cast<std::uint64_t>(std::ldexp(m, 61));  // leading bit at 60, exact
    exp = e - 1;
  }
  // At 15 digits or more nothing is cut off, so no rounding is needed.
  if (prec >= 0 && prec < 15) {
    const int shift = 60 - 4 * prec;
    const std::uint64_t half = std::uint64_t{1} << (shift - 1);
    const std::uint64_t rest = mant & ((std::uint64_t{1} << shift) - 1);
    mant >>= shift;
    if (rest > half || (rest == half && (mant & 1) != 0)) ++mant;
    mant <<= shift;
    // Rounding up can carry into bit 61. With one digit, 1.96875 (hex 1.F8) is a tie on an odd
    // digit and becomes hex 2.0, which is shifted back to 1.0 with the exponent raised:
    // "0x1.0p+01".
    if ((mant >> 61) != 0) mant >>= 1, ++exp;
  }
  const char* hex = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  s += upper ? "0X" : "0x";
  s += static_cast<char>('0' + ((mant >> 60) & 1));
  std::string frac;
  for (int i = 0; i < 15; ++i) frac += hex[(mant >> (56 - 4 * i)) & 15];
  if (prec < 0) {
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
  } else {
    // Shortens the 15 digits to `prec`, or extends them with zeros when more were asked for.
    frac.resize(static_cast<std::size_t>(prec), '0');
  }
  if (!frac.empty()) s += '.', s += frac;
  s += upper ? 'P' : 'p';
  s += exp < 0 ? '-' : '+';
  const int a = exp < 0 ? -exp : exp;
  if (a < 10) s += '0';
  s += std::to_string(a);
  return s;
}

void fmt_string(std::string& out, std::string_view s, const Spec& f) {
  switch (f.verb) {
    case 'v': case 's': {
      std::string_view t = s;
      // Precision for strings is a limit in code points, so a cut does not split a multi-byte
      // character.
      if (f.prec >= 0) {
        std::size_t off = 0;
        for (int n = 0; off < s.size() && n < f.prec; ++n)
          off += gofmt::decode_rune(s.substr(off)).size;
        t = s.substr(0, off);
      }
      pad(out, t, f);
      return;
    }
    case 'q':
      // %#q prefers backquotes, which have no escapes. The raw form is therefore used only for
      // valid UTF-8 that has no backquote and consists of printable characters and tabs; other
      // text falls through to the quoted form.
      if (f.sharp && s.find('`') == std::string_view::npos && gofmt::valid_utf8(s)) {
        bool printable = true;
        for (std::size_t i = 0; i < s.size();) {
          auto d = gofmt::decode_rune(s.substr(i));
          if (d.rune != '\t' && !gofmt::is_print(d.rune)) printable = false;
          i += d.size;
        }
        if (printable) {
          std::string raw(1, '`');
          raw.append(s);
          raw.push_back('`');
          pad(out, raw, f);
          return;
        }
      }
      pad(out, gofmt::quote(s), f);
      return;
    case 'x': case 'X': {
      const char* hex = f.verb == 'x' ? "0123456789abcdef" : "0123456789ABCDEF";
      std::string h;
      for (std::size_t i = 0; i < s.size(); ++i) {
        if (f.space && i > 0) h += ' ';
        // With the space flag each byte gets its own prefix, otherwise only the first: "hi" gives
        // "0x68 0x69" under "%# x" and "0x6869" under "%#x".
        if (f.sharp && (f.space || i == 0)) h += f.verb == 'x' ? "0x" : "0X";
        unsigned char c = static_cast<unsigned char>(s[i]);
        h += hex[c >> 4];
        h += hex[c & 15];
      }
      pad(out, h, f);
      return;
    }
  }
  Val tmp = Val::make(json::Value(std::string(s)));
  bad_verb(out, tmp, f);
}

// `depth` is 0 for an argument itself and larger inside containers; it matters only for how a nil
// is printed.
void fmt_value(std::string& out, const Val& v, const Spec& f, int depth) {
  if (!v.is_value()) {
    if (depth > 0) out += "<nil>";  // a nil element of a container, whatever the verb
    else if (f.verb == 'T' || f.verb == 'v') pad(out, "<nil>", f);
    else bad_verb(out, v, f);
    return;
  }
  // Tested before the kind so that a container reports its own type instead of passing T on to its
  // elements.
  if (f.verb == 'T') {
    pad(out, type_name(v), f);
    return;
  }
  const json::Value& j = *v.p;
  switch (j.kind()) {
    case json::Kind::kNull:
      pad(out, "<nil>", f);
      return;
    case json::Kind::kBool:
      if (f.verb == 'v' || f.verb == 't') pad(out, j.as_bool() ? "true" : "false", f);
      else bad_verb(out, v, f);
      return;
    case json::Kind::kInt: {
      std::int64_t i = j.as_int();
      bool neg = i < 0 && v.int_type != IntType::kUint8;
      // Negating after the cast to unsigned is well defined even for the smallest int64, whose
      // magnitude does not fit the signed type.
      std::uint64_t mag = neg ? 0 - static_cast<std::uint64_t>(i) : static_cast<std::uint64_t>(i);
      switch (f.verb) {
        case 'v': case 'd': {
          Spec g = f;
          g.verb = 'd';
          // %#v shows a uint8 in hex, 255 as "0xff"; the other integer types stay decimal.
          if (f.sharp && f.verb == 'v' && v.int_type == IntType::kUint8) {
            g.verb = 'x';
          }
          fmt_int(out, neg, mag, g);
          return;
        }
        case 'x': case 'X': case 'o': case 'O': case 'b':
          fmt_int(out, neg, mag, f);
          return;
        case 'c': {
          std::string s;
          // Values outside the Unicode range print as the replacement character U+FFFD.
          gofmt::append_rune(s, static_cast<char32_t>(i < 0 || i > 0x10FFFF ? 0xFFFD : i));
          pad(out, s, f);
          return;
        }
        case 'q': {
          std::string s;
          char32_t r = static_cast<char32_t>(i < 0 || i > 0x10FFFF ? 0xFFFD : i);
          gofmt::append_rune(s, r);
          std::string q = gofmt::quote(s);
          // quote() escapes for double quotes, so its outer quotes are swapped for single ones.
          // The two quote characters need their own text, since which of them needs a backslash is
          // reversed.
          if (s == "'") q = "'\\''";
          else if (s == "\"") q = "'\"'";
          else q.front() = '\'', q.back() = '\'';
          pad(out, q, f);
          return;
        }
        case 'U': {
          char buf[32];
          std::snprintf(buf, sizeof buf, "U+%04llX", static_cast<unsigned long long>(mag));
          std::string s = buf;
          // The # flag adds the character itself when printable: 65 gives "U+0041 'A'".
          if (f.sharp && i >= 0 && i <= 0x10FFFF && gofmt::is_print(static_cast<char32_t>(i))) {
            s += " '";
            gofmt::append_rune(s, static_cast<char32_t>(i));
            s += "'";
          }
          pad(out, s, f);
          return;
        }
      }
      bad_verb(out, v, f);
      return;
    }
    case json::Kind::kDouble:
      switch (f.verb) {
        case 'v': case 'e': case 'E': case 'f': case 'F': case 'g': case 'G': case 'x': case 'X':
          fmt_float(out, j.as_double(), f);
          return;
      }
      bad_verb(out, v, f);
      return;
    case json::Kind::kString:
      fmt_string(out, j.as_string(), f);
      return;
    case json::Kind::kArray: {
      // Any verb goes on to the elements, where a bad one is reported.
      out += '[';
      bool first = true;
      for (const json::Value& e : j.as_array()) {
        if (!first) out += ' ';
        first = false;
        fmt_value(out, Val::element(v, e), f, depth + 1);
      }
      out += ']';
      return;
    }
    case json::Kind::kObject: {
      out += "map[";
      bool first = true;
      for (const auto* m : sorted_members(j.as_object())) {
        if (!first) out += ' ';
        first = false;
        // Keys take the same Spec as the values, so width applies to each part: {"a": 1} under %3v
        // prints "map[  a:  1]".
        fmt_string(out, m->first, f);
        out += ':';
        fmt_value(out, Val::element(v, m->second), f, depth + 1);
      }
      out += ']';
      return;
    }
  }
}

bool is_string(const Val& v) { return v.is_value() && v.p->is_string(); }

}  // namespace

// With `static_type`, a value held in an interface reports "interface {}" instead of the type of
// its content.
std::string type_name(const Val& v, bool static_type) {
  if (v.state == Val::State::kNilIface) return static_type ? "interface {}" : "<nil>";
  if (!v.is_value()) return "<nil>";
  if (static_type && v.iface) return "interface {}";
  switch (v.p->kind()) {
    case json::Kind::kNull: return "<nil>";
    case json::Kind::kBool: return "bool";
    case json::Kind::kInt: return int_type_name(v.int_type);
    case json::Kind::kDouble: return "float64";
    case json::Kind::kString: return "string";
    case json::Kind::kArray: return "[]interface {}";
    case json::Kind::kObject: return "map[string]interface {}";
  }
  return "<nil>";
}

void append_v(std::string& out, const Val& v) { fmt_value(out, v, Spec{}, 0); }

std::string sprint(const std::vector<Val>& args) {
  std::string out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    // A space is added only between two operands that are both not strings: 1, 2, "a", 3 gives "1
    // 2a3".
    if (i > 0 && !is_string(args[i]) && !is_string(args[i - 1])) out += ' ';
    append_v(out, args[i]);
  }
  return out;
}

std::string sprintln(const std::vector<Val>& args) {
  std::string out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i > 0) out += ' ';
    append_v(out, args[i]);
  }
  out += '\n';
  return out;
}

std::string sprintf(std::string_view format, const std::vector<Val>& args) {
  std::string out;
  std::size_t arg = 0;
  std::size_t i = 0;
  // Reads a `*` width or precision. The argument is used up even when it is no integer or exceeds
  // a million either way, so later verbs still line up with their arguments.
  auto int_arg = [&](int& dst) -> bool {
    if (arg >= args.size()) return false;
    const Val& a = args[arg++];
    if (!a.is_value() || !a.p->is_int()) return false;
    std::int64_t n = a.p->as_int();
    if (n > 1000000 || n < -1000000) return false;
    dst = static_cast<int>(n);
    return true;
  };
  while (i < format.size()) {
    std::size_t pct = format.find('%', i);
    if (pct == std::string_view::npos) {
      out += format.substr(i);
      break;
    }
    out += format.substr(i, pct - i);
    i = pct + 1;
    Spec f;
    for (; i < format.size(); ++i) {
      char c = format[i];
      // Minus beats zero in either order, since blanks fill the right side.
      if (c == '+') f.plus = true;
      else if (c == '-') f.minus = true, f.zero = false;
      else if (c == '#') f.sharp = true;
      else if (c == ' ') f.space = true;
      else if (c == '0') f.zero = !f.minus;
      else break;
    }
    if (i < format.size() && format[i] == '*') {
      ++i;
      if (!int_arg(f.width)) out += "%!(BADWIDTH)", f.width = -1;
      else if (f.width < 0) f.minus = true, f.zero = false, f.width = -f.width;
    } else {
      while (i < format.size() && format[i] >= '0' && format[i] <= '9' && f.width < 1000000) {
        f.width = (f.width < 0 ? 0 : f.width) * 10 + (format[i] - '0');
        ++i;
      }
    }
    if (i < format.size() && format[i] == '.') {
      ++i;
      if (i < format.size() && format[i] == '*') {
        ++i;
        if (!int_arg(f.prec)) out += "%!(BADPREC)", f.prec = -1;
        else if (f.prec < 0) f.prec = -1;
      } else {
        // A dot without digits means precision 0, not a missing one.
        f.prec = 0;
        while (i < format.size() && format[i] >= '0' && format[i] <= '9' && f.prec < 1000000) {
          f.prec = f.prec * 10 + (format[i] - '0');
          ++i;
        }
      }
    }
    if (i >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    auto d = gofmt::decode_rune(format.substr(i));
    i += d.size;
    // "%%" takes no argument, and any flags or width before the second percent sign are dropped.
    if (d.rune == '%') {
      out += '%';
      continue;
    }
    f.verb = d.rune;
    if (arg >= args.size()) {
      out += "%!";
      gofmt::append_rune(out, f.verb);
      out += "(MISSING)";
      continue;
    }
    const Val& a = args[arg++];
    static const std::string_view kKnown = "vTtbcdoOqxXUeEfFgGs";
    const bool container = a.is_value() && (a.p->is_array() || a.p->is_object());
    const bool known =
        f.verb < 0x80 && kKnown.find(static_cast<char>(f.verb)) != std::string_view::npos;
    // Containers pass even with an unknown verb, because the complaint is then made for each
    // element.
    if (!known && !container) {
      bad_verb(out, a, f);
      continue;
    }
    if (f.verb == 'v' && f.plus) f.plus = false;  // %+v adds nothing for these kinds
    fmt_value(out, a, f, 0);
  }
  // Leftover arguments are reported at the end: "%d" with the ints 1 and 2 gives "1%!(EXTRA
  // int=2)". This also runs after a format that broke off with NOVERB.
  if (arg < args.size()) {
    out += "%!(EXTRA ";
    for (std::size_t k = arg; k < args.size(); ++k) {
      if (k > arg) out += ", ";
      if (args[k].is_value()) {
        out += type_name(args[k]);
        out += '=';
        append_v(out, args[k]);
      } else {
        out += "<nil>";
      }
    }
    out += ')';
  }
  return out;
}

}  // namespace velmora::tmpl::internal
