/*
 * Turns a loaded chart and the user's values into Kubernetes manifests. render merges the values
 * over the chart's defaults, builds the data object the templates see, and has execute_templates
 * run them through an Engine made for that one call. All templates are parsed into one set before
 * the first one runs, because they use each other's definitions. The resulting text is split into
 * YAML documents, sorted by kind, and divided into resources, hooks and notes. The Files and
 * APIVersions objects carry a type name, which ties them to the methods in chart_methods.
 */
#include "internal/project/helm/engine.h"

#include <algorithm>
#include <memory>

#include "platform/kube/unstructured.h"
#include "platform/text/text.h"
#include "platform/tmpl/funcs_chart.h"
#include "platform/tmpl/template.h"
#include "platform/yaml/emitter.h"
#include "platform/yaml/reader.h"

namespace velmora::project::helm {
namespace {

using json::Value;

// Limit on nested include calls: 1000 may be open at once and the next one fails. Without it a
// definition that includes itself would recurse until the stack ran out.
constexpr int kMaxIncludeDepth = 1000;

// A kind's position is its install rank, so what others depend on stands earlier: Namespace is 1,
// ServiceAccount 7, Deployment 28. Moving an entry changes the order of the manifest.
const std::vector<std::string_view> kInstallOrder = {
    "PriorityClass", "Namespace", "NetworkPolicy", "ResourceQuota", "LimitRange",
    "PodSecurityPolicy", "PodDisruptionBudget", "ServiceAccount", "Secret", "SecretList",
    "ConfigMap", "StorageClass", "PersistentVolume", "PersistentVolumeClaim",
    "CustomResourceDefinition", "ClusterRole", "ClusterRoleList", "ClusterRoleBinding",
    "ClusterRoleBindingList", "Role", "RoleList", "RoleBinding", "RoleBindingList", "Service",
    "DaemonSet", "Pod", "ReplicationController", "ReplicaSet", "Deployment",
    "HorizontalPodAutoscaler", "StatefulSet", "Job", "CronJob", "IngressClass", "Ingress",
    "APIService", "MutatingWebhookConfiguration", "ValidatingWebhookConfiguration"};

// Gives "" for a value that is not an object, a missing key and a member that is not a string
// alike, so callers need one check, for empty text.
std::string engine_text_of(const Value& v, std::string_view key) {
  const Value* f = v.is_object() ? v.find(key) : nullptr;
  return f && f->is_string() ? f->as_string() : "";
}

// "files/motd.txt" gives "motd.txt"; a path without a slash comes back whole.
std::string base_name(const std::string& p) {
  auto at = p.rfind('/');
  return at == std::string::npos ? p : p.substr(at + 1);
}

std::string trim_space(std::string_view s) {
  const char* ws = " \t\n\v\f\r";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return "";
  // This search must succeed, because the check above has already found at least one character
  // that is not white space.
  auto e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

// Documents split at "---" at the start of the text or of a line, each trimmed;
// empty ones dropped.
std::vector<std::string> split_documents(const std::string& text) {
  std::vector<std::string> docs;
  std::size_t start = 0;
  // Cuts from start up to end. It leaves start alone, so the caller has to move it past the
  // separator before the next cut.
  auto push = [&](std::size_t end) {
    std::string d = trim_space(std::string_view(text).substr(start, end - start));
    if (!d.empty()) docs.push_back(std::move(d));
  };
  std::size_t at = 0;
  while (at < text.size()) {
    bool line_start = at == 0 || text[at - 1] == '\n';
    // Only column 0 counts, so an indented "---" inside a block of text does not split. "a:
    // 1\n---\n# c\n---\nb: 2" has separators at 5 and 13 and gives "a: 1", "# c" and "b: 2". What
    // follows the three dashes on their line stays with the next document.
    if (line_start && text.compare(at, 3, "---") == 0) {
      push(at);
      start = at + 3;
      at += 3;
      continue;
    }
    ++at;
  }
  // The last document has no separator after it, so it is cut here at the end of the text.
  push(text.size());
  return docs;
}

// The chart's metadata under the field names templates use (.Chart.Name).
Value chart_object(const Value& meta) {
  // Pairs of the key in Chart.yaml and the field name in templates. A key that is not listed here
  // does not reach .Chart.
  static const std::pair<const char*, const char*> kFields[] = {
      {"name", "Name"}, {"home", "Home"}, {"sources", "Sources"}, {"version", "Version"},
      {"description", "Description"}, {"keywords", "Keywords"}, {"maintainers", "Maintainers"},
      {"icon", "Icon"}, {"apiVersion", "APIVersion"}, {"condition", "Condition"}, {"tags", "Tags"},
      {"appVersion", "AppVersion"}, {"deprecated", "Deprecated"}, {"annotations", "Annotations"},
      {"kubeVersion", "KubeVersion"}, {"dependencies", "Dependencies"}, {"type", "Type"}};
  // Fields that read as "" when Chart.yaml leaves them out, so that a template can pipe them into
  // text functions. A name here must be spelled as in kFields to have an effect.
  static const char* const kTexts[] = {"Name",       "Home",        "Version",   "Description",
                                       "Icon",       "APIVersion",  "Condition", "Tags",
                                       "AppVersion", "KubeVersion", "Type"};
  json::Object out;
  for (auto [yaml_key, field] : kFields) {
    const Value* v = meta.find(yaml_key);
    // A key that is present is copied as it stands, whatever its type; the defaults below are for
    // absent keys only.
    if (v) {
      out.set(field, *v);
    } else if (std::find_if(std::begin(kTexts), std::end(kTexts), [&](const char* t) {
                 return std::string_view(t) == field;
               }) != std::end(kTexts)) {
      out.set(field, "");
    } else if (std::string_view(field) == "Deprecated") {
      out.set(field, false);
    } else {
      // Sources, Keywords, Maintainers, Annotations and Dependencies end up here when absent:
      // null, which a template tests as false.
      out.set(field, Value());
    }
  }
  return out;
}

// Whether `name` matches `pattern`: "*" within one path element, "**" across
// elements, "?" one character, "{a,b}" alternatives, "[...]" a class.
bool glob_match(std::string_view pattern, std::string_view name) {
  // The recursion ends here: a used-up pattern matches only a used-up name, so a match covers the
  // whole name and not just its start.
  if (pattern.empty()) return name.empty();
  char c = pattern[0];
  if (c == '*') {
    bool deep = pattern.size() > 1 && pattern[1] == '*';
    std::string_view rest = pattern.substr(deep ? 2 : 1);
    // Tries the rest of the pattern after the star has taken 0, 1, 2 and more characters, up to
    // the whole name. For "*.txt" against "a/b.txt" it tries "a/b.txt" and "/b.txt", then stops
    // because a single star may not pass the slash; "**.txt" goes on and matches.
    for (std::size_t i = 0; i <= name.size(); ++i) {
      if (glob_match(rest, name.substr(i))) return true;
      if (i < name.size() && name[i] == '/' && !deep) return false;
    }
    return false;
  }
  if (c == '{') {
    auto close = pattern.find('}');
    // A brace that is not closed stands for itself.
    if (close == std::string_view::npos)
      return !name.empty() && name[0] == c && glob_match(pattern.substr(1), name.substr(1));
    std::string_view alts = pattern.substr(1, close - 1), rest = pattern.substr(close + 1);
    std::size_t at = 0;
    while (true) {
      auto comma = alts.find(',', at);
      std::string alt(alts.substr(at, comma == std::string_view::npos ? comma : comma - at));
      // Each alternative is joined to the rest of the pattern and matched afresh, so it may hold
      // wildcards of its own. "{a,b}.txt" against "b.txt" tries "a.txt", then "b.txt". The group
      // ends at the first "}", so groups do not nest.
      if (glob_match(alt + std::string(rest), name)) return true;
      if (comma == std::string_view::npos) return false;
      at = comma + 1;
    }
  }
  // This check comes after the star and the braces because those can match an empty name. What
  // follows needs one character and reads name[0].
  if (name.empty()) return false;
  if (c == '?') return name[0] != '/' && glob_match(pattern.substr(1), name.substr(1));
  if (c == '[') {
    auto close = pattern.find(']', 1);
    if (close != std::string_view::npos) {
      std::string_view set = pattern.substr(1, close - 1);
      bool negate = !set.empty() && (set[0] == '!' || set[0] == '^');
      if (negate) set.remove_prefix(1);
      bool hit = false;
      for (std::size_t i = 0; i < set.size(); ++i) {
        // A range needs a character on both sides of the dash, so in "[a-]" the dash is an
        // ordinary member. For "a-c" the test covers all three characters and i skips to the end
        // of the range.
        if (i + 2 < set.size() && set[i + 1] == '-') {
          hit |= name[0] >= set[i] && name[0] <= set[i + 2];
          i += 2;
        } else {
          hit |= name[0] == set[i];
        }
      }
      // Either the character was in the set or the set was negated, but not both. Without a
      // closing bracket the code falls through and takes "[" literally.
      return hit != negate && glob_match(pattern.substr(close + 1), name.substr(1));
    }
  }
  return name[0] == c && glob_match(pattern.substr(1), name.substr(1));
}

// Adds the member that names the object's type. The name has to be a key of the map chart_methods
// builds, or the object has no methods in templates.
Value typed(json::Object o, std::string_view type) {
  o.set(std::string(tmpl::kTypeMember), std::string(type));
  return o;
}

// The files of a typed Files object, without its type member.
std::vector<std::pair<std::string, std::string>> file_entries(const Value& files) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [k, v] : files.as_object()) {
    // The type name lies among the file names, so it is left out here; otherwise Glob and AsConfig
    // would list it as a file.
    if (k != tmpl::kTypeMember && v.is_string()) out.emplace_back(k, v.as_string());
  }
  return out;
}

// Methods are keyed by type name, then by method name. Those that read a[0] as a string do so
// without a check and rely on the parameter list declared next to them.
tmpl::MethodMap chart_methods() {
  using Args = std::span<const Value>;
  auto file_text = [](const Value& recv, Args a) -> Result<Value> {
    const Value* f = recv.find(a[0].as_string());
    // An unknown file reads as empty text instead of an error, and so does the name of the type
    // member.
    return f && a[0].as_string() != tmpl::kTypeMember ? *f : Value("");
  };
  tmpl::MethodMap m;
  m["Files"]["Get"] = {file_text, std::nullopt, {tmpl::Param::kString}};
  m["Files"]["GetBytes"] = {file_text, std::nullopt, {tmpl::Param::kString}};
  m["Files"]["Glob"] = {[](const Value& recv, Args a) -> Result<Value> {
                          json::Object out;
                          for (auto& [k, v] : file_entries(recv)) {
                            if (glob_match(a[0].as_string(), k)) out.set(k, v);
                          }
                          return typed(std::move(out), "Files");
                        },
                        std::nullopt, {tmpl::Param::kString}};
  // "hello\nworld" gives two lines. A final newline adds an empty last line, so "a\n" gives "a"
  // and "". An unknown file gives an empty list.
  m["Files"]["Lines"] = {[](const Value& recv, Args a) -> Result<Value> {
                           json::Array out;
                           const Value* f = recv.find(a[0].as_string());
                           if (!f || !f->is_string()) return Value(std::move(out));
                           std::string s = f->as_string();
                           std::size_t at = 0;
                           while (true) {
                             auto nl = s.find('\n', at);
                             out.emplace_back(s.substr(at, nl == std::string::npos ? nl : nl - at));
                             if (nl == std::string::npos) break;
                             at = nl + 1;
                           }
                           return Value(std::move(out));
                         },
                         std::nullopt, {tmpl::Param::kString}};
  // AsConfig and AsSecrets differ only in whether the file contents are encoded, so one maker
  // builds both.
  auto as_map = [](bool secrets) {
    return tmpl::Method{[secrets](const Value& recv, Args) -> Result<Value> {
                          json::Object out;
                          for (auto& [k, v] : file_entries(recv)) {
                            std::string data = v;
                            if (secrets) {
                              // The encoder is the templates' own b64enc, so AsSecrets and a
                              // template that encodes by hand give the same text.
                              tmpl::FuncMap f = tmpl::chart_funcs();
                              Value arg(data);
                              data = f["b64enc"].call(std::span<const Value>(&arg, 1))->as_string();
                            }
                            // The directory is dropped from the key, so of two files with the same
                            // base name the later one takes the place of the earlier.
                            out.set(base_name(k), data);
                          }
                          // No files give empty text; emitting the empty object would put a YAML
                          // value into the output.
                          if (out.empty()) return Value("");
                          auto y = yaml::emit(Value(std::move(out)));
                          if (!y) return Value("");
                          std::string s = std::move(*y);
                          // The final newline is removed because indent and nindent would turn it
                          // into an extra line of blanks.
                          if (s.ends_with('\n')) s.pop_back();
                          return Value(std::move(s));
                        },
                        0,
                        {}};
  };
  m["Files"]["AsConfig"] = as_map(false);
  m["Files"]["AsSecrets"] = as_map(true);
  // The whole string must match, so "apps/v1" is found when listed but "apps" alone is not.
  m["VersionSet"]["Has"] = {[](const Value& recv, Args a) -> Result<Value> {
                              const Value* list = recv.find("list");
                              if (!list || !list->is_array()) return false;
                              for (const auto& v : list->as_array()) {
                                if (v.is_string() && v.as_string() == a[0].as_string()) return true;
                              }
                              return false;
                            },
                            std::nullopt, {tmpl::Param::kString}};
  return m;
}

Value capabilities_object(const Capabilities& caps) {
  std::string v = caps.kube_version;
  std::string digits = v.starts_with('v') ? v.substr(1) : v;
  auto dot = digits.find('.');
  // Searching from npos finds nothing, so a version without a dot needs no branch here. "v1.31.2"
  // becomes "1.31.2" with dots at 1 and 4, which gives major "1" and minor "31". Without any dot
  // the minor is empty; without a second one it runs to the end.
  auto dot2 = digits.find('.', dot == std::string::npos ? dot : dot + 1);
  std::string major = digits.substr(0, dot);
  std::string minor =
      dot == std::string::npos
          ? ""
          : digits.substr(dot + 1, dot2 == std::string::npos ? dot2 : dot2 - dot - 1);
  json::Array versions;
  for (const auto& a : caps.api_versions) versions.emplace_back(a);
  return json::Object{
      {"KubeVersion",
       json::Object{{"Version", v}, {"Major", major}, {"Minor", minor}, {"GitVersion", v}}},
      {"APIVersions", typed(json::Object{{"list", std::move(versions)}}, "VersionSet")}};
}

// The template set of one chart, with include and tpl bound to it.
class Engine {
 public:
  // The functions added here capture this, so an Engine must stay where it was built: after a move
  // they would still point at the old object. lookup is captured by copy.
  Engine(const Chart& chart, const Lookup& lookup)
      : set_(std::make_unique<tmpl::Template>(chart.name())) {
    funcs_ = tmpl::chart_funcs();
    // Runs the named template in the shared set and returns its output as a value, so that it can
    // be piped on, for instance into nindent.
    funcs_["include"] = {[this](std::span<const Value> a) -> Result<Value> {
                           if (depth_ >= kMaxIncludeDepth) {
                             return fail(Code::kInvalidArgument,
                                         "rendering template has a nested reference name: " +
                                             a[0].as_string() + ": unable to execute template");
                           }
                           ++depth_;
                           std::string out;
                           auto r = set_->execute_template(out, a[0].as_string(), a[1]);
                           // The count goes down before the result is looked at, so a failed
                           // include leaves it balanced too.
                           --depth_;
                           if (!r) return std::unexpected(std::move(r).error());
                           return Value(std::move(out));
                         },
                         std::nullopt,
                         {tmpl::Param::kString, tmpl::Param::kAny}};
    // Parses its text into a template of its own, so definitions in that text do not enter the
    // shared set. The functions are read from funcs_ when tpl is called, by which time tpl and
    // lookup are in it as well, and include still reaches the chart's helpers.
    funcs_["tpl"] = {[this](std::span<const Value> a) -> Result<Value> {
                       tmpl::Template inner(set_->name());
                       inner.funcs(funcs_).methods(chart_methods());
                       (void)inner.option("missingkey=zero");
                       if (auto p = inner.parse(a[0].as_string()); !p)
                         return std::unexpected(std::move(p).error());
                       std::string out;
                       if (auto r = inner.execute(out, a[1]); !r)
                         return std::unexpected(std::move(r).error());
                       // Removed here as well as in execute, because the result may be piped into
                       // functions that would quote or encode the marker, and execute would then
                       // no longer find it.
                       return Value(text::replace_all(out, "<no value>", ""));
                     },
                     std::nullopt,
                     {tmpl::Param::kString, tmpl::Param::kAny}};
    // Without a lookup function a template gets an empty object, as if the cluster did not hold
    // the resource, so charts that call it still render.
    funcs_["lookup"] = {
        [lookup](std::span<const Value> a) -> Result<Value> {
          if (!lookup) return Value(json::Object{});
          return lookup(a[0].as_string(), a[1].as_string(), a[2].as_string(), a[3].as_string());
        },
        std::nullopt,
        {tmpl::Param::kString, tmpl::Param::kString, tmpl::Param::kString, tmpl::Param::kString}};
    // The map is handed over only now, with include, tpl and lookup in it. This has to come before
    // the first parse, where function names are checked.
    set_->funcs(funcs_).methods(chart_methods());
    (void)set_->option("missingkey=zero");
  }

  Result<void> parse(const std::string& name, const std::string& text) {
    return set_->parse(name, text);
  }
  // Templates print "<no value>" where a value is missing, and it is taken out of the finished
  // text. A chart that spells out this text itself loses it too.
  Result<std::string> execute(const std::string& name, const Value& data) {
    std::string out;
    if (auto r = set_->execute_template(out, name, data); !r)
      return std::unexpected(std::move(r).error());
    return text::replace_all(out, "<no value>", "");
  }

 private:
  std::unique_ptr<tmpl::Template> set_;
  // Kept as a member because tpl passes it on to each template it builds.
  tmpl::FuncMap funcs_;
  // The number of include calls now open. It is shared by the whole set, so loops through several
  // templates count too, and it is 0 again after each execute.
  int depth_ = 0;
};

}  // namespace

// Works on its own copy of the defaults and leaves given unchanged. If given is not an object,
// such as null, the defaults come back as they are.
Value coalesce_values(Value defaults, const Value& given) {
  if (!given.is_object()) return defaults;
  if (!defaults.is_object()) defaults = json::Object{};
  json::Object& out = defaults.as_object();
  for (const auto& [k, v] : given.as_object()) {
    Value* have = out.find(k);
    // Null is tested first so that it also removes a default that is a map. Only nulls in given do
    // this: a null among the defaults stays, and so does one inside a map whose key has no
    // default.
    if (v.is_null()) {
      out.erase(k);
    } else if (have && have->is_object() && v.is_object()) {
      *have = coalesce_values(std::move(*have), v);
    } else {
      out.set(k, v);
    }
  }
  return defaults;
}

void sort_for_install(std::vector<Manifest>& manifests) {
  auto rank = [](const std::string& kind) -> std::size_t {
    // A kind that is not listed gives the end of the list, so its rank is 38, above that of each
    // listed kind.
    auto it = std::find(kInstallOrder.begin(), kInstallOrder.end(), kind);
    return static_cast<std::size_t>(it - kInstallOrder.begin());
  };
  // The sort is stable, so manifests of the same kind keep the order of their templates.
  std::stable_sort(manifests.begin(), manifests.end(), [&](const Manifest& a, const Manifest& b) {
    std::size_t ra = rank(a.kind), rb = rank(b.kind);
    // Two unlisted kinds have the same rank and are ordered by name, so the result does not depend
    // on which file they came from.
    if (ra == kInstallOrder.size() && rb == kInstallOrder.size()) return a.kind < b.kind;
    return ra < rb;
  });
}

json::Value template_data(const Chart& chart, const json::Value& values, const ReleaseInfo& release,
                          const Capabilities& capabilities) {
  json::Object files;
  for (const auto& f : chart.files) files.set(f.name, f.data);
  // Revisions up to 1 count as an install and later ones as an upgrade, so exactly one of the two
  // flags is true. Template.Name stays empty until execute_templates fills it in for each
  // template.
  return json::Object{
      {"Values", values},
      {"Release", json::Object{{"Name", release.name},
                               {"Namespace", release.namespace_},
                               {"IsUpgrade", release.revision > 1},
                               {"IsInstall", release.revision <= 1},
                               {"Revision", release.revision},
                               {"Service", "Helm"}}},
      {"Chart", chart_object(chart.metadata)},
      {"Capabilities", capabilities_object(capabilities)},
      {"Template", json::Object{{"Name", ""}, {"BasePath", chart.name() + "/templates"}}},
      {"Files", typed(std::move(files), "Files")}};
}

// data is changed: it must hold a Template object, as template_data makes it, and afterwards
// carries the name of the last template that ran.
Result<std::vector<File>> execute_templates(const Chart& chart, json::Value& data,
                                            const Lookup& lookup) {
  Engine engine(chart, lookup);
  const std::string prefix = chart.name() + "/";
  // NOTES.txt comes before _helpers.tpl in the list, so running each template right after parsing
  // it would miss definitions that come later.
  for (const auto& t : chart.templates) {
    if (auto p = engine.parse(prefix + t.name, t.data); !p)
      return std::unexpected(std::move(p).error());
  }
  std::vector<File> out;
  for (const auto& t : chart.templates) {
    // Files whose name starts with an underscore only hold definitions for others. They were
    // parsed above but give no output of their own.
    if (base_name(t.name).starts_with('_')) continue;
    const std::string name = prefix + t.name;
    data.as_object()["Template"].as_object().set("Name", name);
    auto text = engine.execute(name, data);
    if (!text) return std::unexpected(std::move(text).error());
    out.push_back({name, std::move(*text)});
  }
  return out;
}

Result<Rendered> render(const Chart& chart, const Value& values, const ReleaseInfo& release,
                        const Capabilities& capabilities, const Lookup& lookup) {
  Rendered out;
  // The merged values are kept in the result, so the caller can see what the templates were given.
  out.values = coalesce_values(chart.values, values);
  Value data = template_data(chart, out.values, release, capabilities);
  auto texts = execute_templates(chart, data, lookup);
  if (!texts) return std::unexpected(std::move(texts).error());
  std::vector<Manifest> all;
  for (auto& [name, text] : *texts) {
    // Decided by the base name, so a NOTES.txt in a subdirectory counts too, and a later one
    // replaces an earlier one. It is plain text and must not reach the YAML parser.
    if (base_name(name) == "NOTES.txt") {
      out.notes = std::move(text);
      continue;
    }
    for (auto& doc : split_documents(text)) {
      auto parsed = yaml::parse(doc);
      if (!parsed) return wrap(std::move(parsed).error(), "YAML parse error on " + name);
      // A document that holds only comments parses to null and is dropped without an error.
      if (parsed->is_null()) continue;
      if (!parsed->is_object()) {
        return fail(Code::kInvalidArgument, "YAML parse error on " + name + ": not an object");
      }
      // The document's own text is kept next to the parsed object, so the manifest shows it as the
      // template wrote it and not as an emitter would. The kind is filled in after this, since it
      // is read from m.object.
      Manifest m{name, std::move(doc), std::move(*parsed), "", {}};
      m.kind = engine_text_of(m.object, "kind");
      const Value* annotations = kube::nested_field(m.object, {"metadata", "annotations"});
      std::string hook = annotations ? engine_text_of(*annotations, "helm.sh/hook") : "";
      // For "post-install, test" the comma is at 12, so the first pass takes "post-install", and
      // the second starts at 13 and trims " test". Empty parts are skipped, so an annotation of
      // commas alone leaves an ordinary resource.
      for (std::size_t at = 0; !hook.empty() && at <= hook.size();) {
        auto comma = hook.find(',', at);
        std::string ev = trim_space(
            std::string_view(hook).substr(at, comma == std::string::npos ? comma : comma - at));
        if (!ev.empty()) m.hook_events.push_back(ev);
        if (comma == std::string::npos) break;
        at = comma + 1;
      }
      all.push_back(std::move(m));
    }
  }
  // Sorting comes before the split below, so hooks are in install order as well.
  sort_for_install(all);
  for (auto& m : all) {
    if (m.hook_events.empty()) {
      // Source and content are read here, before the next line moves m away. Hooks are not written
      // to the manifest.
      out.manifest += "---\n# Source: " + m.source + "\n" + m.content + "\n";
      out.resources.push_back(std::move(m));
    } else {
      out.hooks.push_back(std::move(m));
    }
  }
  return out;
}

}  // namespace velmora::project::helm
