#include "platform/url/url.h"

#include "platform/fs/filesystem.h"
#include "platform/gofmt/quote.h"

namespace velmora::url {
namespace {

enum class Mode { kPath, kPathSegment, kHost, kZone, kUserPassword, kQueryComponent, kFragment };

bool is_alnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}
bool is_hex(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
unsigned char unhex(unsigned char c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned char>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<unsigned char>(c - 'a' + 10);
  return static_cast<unsigned char>(c - 'A' + 10);
}

bool should_escape(unsigned char c, Mode mode) {
  if (is_alnum(c)) return false;
  if (mode == Mode::kHost || mode == Mode::kZone) {
    switch (c) {
      case '!':
      case '$':
      case '&':
      case '\'':
      case '(':
      case ')':
      case '*':
      case '+':
      case ',':
      case ';':
      case '=':
      case ':':
      case '[':
      case ']':
      case '<':
      case '>':
      case '"':
        return false;
      default:
        break;
    }
  }
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
      return false;
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '?':
    case '@':
      switch (mode) {
        case Mode::kPath:
          return c == '?';
        case Mode::kPathSegment:
          return c == '/' || c == ';' || c == ',' || c == '?';
        case Mode::kUserPassword:
          return c == '@' || c == '/' || c == '?' || c == ':';
        case Mode::kQueryComponent:
          return true;
        case Mode::kFragment:
          return false;
        default:
          break;
      }
      break;
    default:
      break;
  }
  if (mode == Mode::kFragment && (c == '!' || c == '(' || c == ')' || c == '*')) return false;
  return true;
}

Result<std::string> unescape(std::string_view s, Mode mode) {
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '%') {
      if (i + 2 >= s.size() || !is_hex(static_cast<unsigned char>(s[i + 1])) ||
          !is_hex(static_cast<unsigned char>(s[i + 2]))) {
        return fail(Code::kInvalidArgument, "invalid URL escape " + gofmt::quote(s.substr(i, 3)));
      }
      const auto v = static_cast<unsigned char>(unhex(static_cast<unsigned char>(s[i + 1])) << 4 |
                                                unhex(static_cast<unsigned char>(s[i + 2])));
      if (mode == Mode::kHost && unhex(static_cast<unsigned char>(s[i + 1])) < 8 &&
          s.substr(i, 3) != "%25") {
        return fail(Code::kInvalidArgument, "invalid URL escape " + gofmt::quote(s.substr(i, 3)));
      }
      if (mode == Mode::kZone && s.substr(i, 3) != "%25" && v != ' ' &&
          should_escape(v, Mode::kHost)) {
        return fail(Code::kInvalidArgument, "invalid URL escape " + gofmt::quote(s.substr(i, 3)));
      }
      i += 3;
      continue;
    }
    if ((mode == Mode::kHost || mode == Mode::kZone) && c < 0x80 && should_escape(c, mode)) {
      return fail(Code::kInvalidArgument,
                  "invalid character " + gofmt::quote(s.substr(i, 1)) + " in host name");
    }
    ++i;
  }
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      out += static_cast<char>(unhex(static_cast<unsigned char>(s[i + 1])) << 4 |
                               unhex(static_cast<unsigned char>(s[i + 2])));
      i += 2;
    } else if (s[i] == '+' && mode == Mode::kQueryComponent) {
      out += ' ';
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string escape(std::string_view s, Mode mode) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (!should_escape(c, mode)) {
      out += ch;
    } else if (c == ' ' && mode == Mode::kQueryComponent) {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

bool valid_encoded(std::string_view s, Mode mode) {
  for (char ch : s) {
    switch (ch) {
      case '!':
      case '$':
      case '&':
      case '\'':
      case '(':
      case ')':
      case '*':
      case '+':
      case ',':
      case ';':
      case '=':
      case ':':
      case '@':
      case '[':
      case ']':
      case '%':
        break;
      default:
        if (should_escape(static_cast<unsigned char>(ch), mode)) return false;
    }
  }
  return true;
}

bool valid_optional_port(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool valid_userinfo(std::string_view s) {
  for (char ch : s) {
    if (is_alnum(static_cast<unsigned char>(ch))) continue;
    switch (ch) {
      case '-':
      case '.':
      case '_':
      case ':':
      case '~':
      case '!':
      case '$':
      case '&':
      case '\'':
      case '(':
      case ')':
      case '*':
      case '+':
      case ',':
      case ';':
      case '=':
      case '%':
      case '@':
        break;
      default:
        return false;
    }
  }
  return true;
}

Result<std::string> parse_host(std::string_view host) {
  if (host.starts_with('[')) {
    const auto close = host.rfind(']');
    if (close == std::string_view::npos) return fail(Code::kInvalidArgument, "missing ']' in host");
    const std::string_view colon_port = host.substr(close + 1);
    if (!valid_optional_port(colon_port)) {
      return fail(Code::kInvalidArgument,
                  "invalid port " + gofmt::quote(colon_port) + " after host");
    }
    const auto zone = host.substr(0, close).find("%25");
    if (zone != std::string_view::npos) {
      auto h1 = unescape(host.substr(0, zone), Mode::kHost);
      if (!h1) return h1;
      auto h2 = unescape(host.substr(zone, close - zone), Mode::kZone);
      if (!h2) return h2;
      auto h3 = unescape(host.substr(close), Mode::kHost);
      if (!h3) return h3;
      return *h1 + *h2 + *h3;
    }
  } else if (const auto colon = host.rfind(':'); colon != std::string_view::npos) {
    const std::string_view colon_port = host.substr(colon);
    if (!valid_optional_port(colon_port)) {
      return fail(Code::kInvalidArgument,
                  "invalid port " + gofmt::quote(colon_port) + " after host");
    }
  }
  return unescape(host, Mode::kHost);
}

Result<void> parse_authority(std::string_view authority, Url& u) {
  const auto at = authority.rfind('@');
  auto host = parse_host(at == std::string_view::npos ? authority : authority.substr(at + 1));
  if (!host) return std::unexpected(std::move(host).error());
  u.host = std::move(*host);
  if (at == std::string_view::npos) return {};
  const std::string_view info = authority.substr(0, at);
  if (!valid_userinfo(info)) return fail(Code::kInvalidArgument, "net/url: invalid userinfo");
  const auto colon = info.find(':');
  auto name = unescape(info.substr(0, colon), Mode::kUserPassword);
  if (!name) return std::unexpected(std::move(name).error());
  UserInfo user{.username = std::move(*name)};
  if (colon != std::string_view::npos) {
    auto password = unescape(info.substr(colon + 1), Mode::kUserPassword);
    if (!password) return std::unexpected(std::move(password).error());
    user.password = std::move(*password);
  }
  u.user = std::move(user);
  return {};
}

Result<void> set_path(Url& u, std::string_view p) {
  auto path = unescape(p, Mode::kPath);
  if (!path) return std::unexpected(std::move(path).error());
  u.path = std::move(*path);
  u.raw_path = escape(u.path, Mode::kPath) == p ? "" : std::string(p);
  return {};
}

Result<void> parse_reference(std::string_view raw, Url& u) {
  for (char c : raw) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return fail(Code::kInvalidArgument, "net/url: invalid control character in URL");
    }
  }
  if (raw == "*") {
    u.path = "*";
    return {};
  }
  std::string_view rest = raw;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const auto c = static_cast<unsigned char>(raw[i]);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return fail(Code::kInvalidArgument, "missing protocol scheme");
      for (char s : raw.substr(0, i)) {
        u.scheme += static_cast<char>(s >= 'A' && s <= 'Z' ? s - 'A' + 'a' : s);
      }
      rest = raw.substr(i + 1);
    }
    break;
  }
  if (rest.ends_with('?') && rest.find('?') == rest.size() - 1) {
    u.force_query = true;
    rest.remove_suffix(1);
  } else if (const auto q = rest.find('?'); q != std::string_view::npos) {
    u.raw_query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (!rest.starts_with('/')) {
    if (!u.scheme.empty()) {
      u.opaque = std::string(rest);
      return {};
    }
    if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos) {
      return fail(Code::kInvalidArgument, "first path segment in URL cannot contain colon");
    }
  }
  if ((!u.scheme.empty() || !rest.starts_with("///")) && rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (const auto slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    if (auto ok = parse_authority(authority, u); !ok) return ok;
  } else if (!u.scheme.empty() && rest.starts_with('/')) {
    u.omit_host = true;
  }
  return set_path(u, rest);
}

// Go's path.Join.
std::string join(const std::vector<std::string>& elems) {
  std::string all;
  bool any = false;
  for (const auto& e : elems) {
    if (e.empty() && !any) continue;
    if (any) all += '/';
    all += e;
    any = true;
  }
  return any ? fs::clean(all) : "";
}

std::string text(const Url& u, bool redact) {
  std::string out;
  if (!u.scheme.empty()) out += u.scheme + ":";
  if (!u.opaque.empty()) {
    out += u.opaque;
  } else {
    if (!u.scheme.empty() || !u.host.empty() || u.user) {
      if (!(u.omit_host && u.host.empty() && !u.user)) {
        if (!u.host.empty() || !u.path.empty() || u.user) out += "//";
        if (u.user) {
          out += escape(u.user->username, Mode::kUserPassword);
          if (u.user->password) {
            out += ":" +
                   (redact ? std::string("xxxxx") : escape(*u.user->password, Mode::kUserPassword));
          }
          out += "@";
        }
        if (!u.host.empty()) out += escape(u.host, Mode::kHost);
      }
    }
    const std::string path = u.escaped_path();
    if (!path.empty() && path[0] != '/' && !u.host.empty()) out += '/';
    if (out.empty() && path.substr(0, path.find('/')).find(':') != std::string::npos) out += "./";
    out += path;
  }
  if (u.force_query || !u.raw_query.empty()) out += "?" + u.raw_query;
  if (!u.fragment.empty()) {
    out += '#';
    if (!u.raw_fragment.empty() && valid_encoded(u.raw_fragment, Mode::kFragment)) {
      auto f = unescape(u.raw_fragment, Mode::kFragment);
      out += f && *f == u.fragment ? u.raw_fragment : escape(u.fragment, Mode::kFragment);
    } else {
      out += escape(u.fragment, Mode::kFragment);
    }
  }
  return out;
}

// The path of a reference resolved against `base` with its dot segments removed
// (RFC 3986, 5.2.3 and 5.2.4), both in escaped form, as Go's resolvePath.
std::string resolve_path(std::string_view base, std::string_view ref) {
  std::string full;
  if (ref.empty()) {
    full = base;
  } else if (ref[0] != '/') {
    const auto slash = base.rfind('/');
    full = std::string(slash == std::string_view::npos ? std::string_view()
                                                       : base.substr(0, slash + 1));
    full += ref;
  } else {
    full = ref;
  }
  if (full.empty()) return "";
  std::string out = "/";
  bool first = true;
  std::string_view remaining = full, elem;
  for (bool found = true; found;) {
    const auto slash = remaining.find('/');
    found = slash != std::string_view::npos;
    elem = remaining.substr(0, slash);
    remaining = found ? remaining.substr(slash + 1) : std::string_view();
    if (elem == ".") {
      first = false;
      continue;
    }
    if (elem == "..") {
      const std::string rest = out.substr(1);
      const auto at = rest.rfind('/');
      out = "/";
      if (at == std::string::npos) {
        first = true;
      } else {
        out += rest.substr(0, at);
      }
    } else {
      if (!first) out += '/';
      out += elem;
      first = false;
    }
  }
  if (elem == "." || elem == "..") out += '/';
  if (out.size() > 1 && out[1] == '/') out.erase(0, 1);
  return out;
}

}  // namespace

Url Url::resolve_reference(const Url& ref) const {
  Url out = ref;
  if (ref.scheme.empty()) out.scheme = scheme;
  if (!ref.scheme.empty() || !ref.host.empty() || ref.user) {
    (void)set_path(out, resolve_path(ref.escaped_path(), ""));
    return out;
  }
  if (!ref.opaque.empty()) {
    out.user.reset();
    out.host.clear();
    out.path.clear();
    out.raw_path.clear();
    return out;
  }
  if (ref.path.empty() && !ref.force_query && ref.raw_query.empty()) {
    out.raw_query = raw_query;
    if (ref.fragment.empty()) {
      out.fragment = fragment;
      out.raw_fragment = raw_fragment;
    }
  }
  if (ref.path.empty() && !opaque.empty()) {
    out.opaque = opaque;
    out.user.reset();
    out.host.clear();
    out.path.clear();
    out.raw_path.clear();
    return out;
  }
  out.host = host;
  out.user = user;
  (void)set_path(out, resolve_path(escaped_path(), ref.escaped_path()));
  return out;
}

Result<Url> parse(std::string_view raw) {
  const auto hash = raw.find('#');
  const std::string_view ref = raw.substr(0, hash);
  Url u;
  if (auto ok = parse_reference(ref, u); !ok) {
    return fail(Code::kInvalidArgument, "parse " + gofmt::quote(ref) + ": " + ok.error().text());
  }
  if (hash != std::string_view::npos) {
    const std::string_view frag = raw.substr(hash + 1);
    auto f = unescape(frag, Mode::kFragment);
    if (!f) {
      return fail(Code::kInvalidArgument, "parse " + gofmt::quote(raw) + ": " + f.error().text());
    }
    u.fragment = std::move(*f);
    u.raw_fragment = escape(u.fragment, Mode::kFragment) == frag ? "" : std::string(frag);
  }
  return u;
}

std::string Url::escaped_path() const {
  if (!raw_path.empty() && valid_encoded(raw_path, Mode::kPath)) {
    auto p = unescape(raw_path, Mode::kPath);
    if (p && *p == path) return raw_path;
  }
  if (path == "*") return "*";
  return escape(path, Mode::kPath);
}

std::string Url::to_string() const { return text(*this, false); }

std::string Url::redacted() const { return text(*this, true); }

Url Url::join_path(const std::vector<std::string>& elems) const {
  std::vector<std::string> all{escaped_path()};
  all.insert(all.end(), elems.begin(), elems.end());
  std::string p;
  if (!all[0].starts_with('/')) {
    // A relative path stays relative, without climbing above its start.
    all[0] = "/" + all[0];
    p = join(all).substr(1);
  } else {
    p = join(all);
  }
  if (all.back().ends_with('/') && !p.ends_with('/')) p += '/';
  Url out = *this;
  (void)set_path(out, p);  // as url.JoinPath: a path that does not unescape is left as it was
  return out;
}

}  // namespace velmora::url
