/*
 * Checks the parts of shell completion that need no cluster: the set-up script for each shell, the
 * context and namespace read from the typed words, the table of predictor names, and the silence
 * of the cluster predictors when no kubeconfig loads. args() turns a word list into the request
 * that the override parsers and predictors take.
 */
#include <gtest/gtest.h>

#include "cmd/velmora/completion/cmd.h"
#include "cmd/velmora/completion/predictors.h"

namespace velmora::cmd::completion {
namespace {

TEST(Script, EachShellGetsItsSetUpAndOddPathsAreQuoted) {
  struct Case {
    std::string shell, bin, want;
  };
  // For the path with a space, the first pass wraps it in single quotes, and the second turns each
  // of those two quotes into '\'' inside a new pair.
  const Case cases[] = {
      {"/bin/bash", "/usr/local/bin/velmora", "complete -C /usr/local/bin/velmora velmora\n"},
      {"bash", "/opt/a+b/v@1,2=3%:x/velmora", "complete -C /opt/a+b/v@1,2=3%:x/velmora velmora\n"},
      {"/usr/bin/zsh", "/usr/bin/velmora",
       "autoload -U +X bashcompinit && bashcompinit\ncomplete -C /usr/bin/velmora velmora\n"},
      // complete -C parses its command again when it runs it: quoted twice.
      {"bash", "/home/j doe/bin/velmora",
       "complete -C ''\\''/home/j doe/bin/velmora'\\''' velmora\n"},
      {"bash", "/tmp/it's/$(x)",
       "complete -C ''\\''/tmp/it'\\''\\'\\'''\\''s/$(x)'\\''' velmora\n"},
      {"fish", "/usr/bin/velmora",
       "function __complete_velmora\n"
       "    set -lx COMP_LINE (commandline -cp)\n"
       "    test -z (commandline -ct)\n"
       "    and set COMP_LINE \"$COMP_LINE \"\n"
       "    /usr/bin/velmora\n"
       "end\n"
       "complete -f -c velmora -a \"(__complete_velmora)\"\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shell + " " + c.bin);
    auto s = script(c.shell, "velmora", c.bin);
    ASSERT_TRUE(s) << s.error().text();
    EXPECT_EQ(*s, c.want);
  }
  auto fish = script("fish", "velmora", "/a b/it's\\x");
  ASSERT_TRUE(fish);
  EXPECT_NE(fish->find("    '/a b/it\\'s\\\\x'\n"), std::string::npos) << *fish;
  auto other = script("/bin/tcsh", "velmora", "/usr/bin/velmora");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().text(), "unsupported shell tcsh");
}

// An empty list is allowed here and gives empty strings throughout.
complete::Args args(std::vector<std::string> all) {
  complete::Args a;
  a.all = all;
  a.last = all.empty() ? "" : all.back();
  if (!all.empty()) all.pop_back();
  a.completed = all;
  a.last_completed = all.empty() ? "" : all.back();
  return a;
}

TEST(Overrides, ExactWordsOnlyAndNotTheWordBeingTyped) {
  struct Case {
    std::vector<std::string> words;
    std::string context, ns;
  };
  // The earliest flag on the line wins, whichever spelling it has: "--context a -c b" gives "a",
  // and "-n team --namespace x" gives "team".
  const Case cases[] = {
      {{"resource", "trace", "-c", "prod", "pods", ""}, "prod", ""},
      {{"resource", "trace", "--context", "a", "-c", "b", ""}, "a", ""},
      {{"resource", "trace", "-c", ""}, "", ""},         // the context word is still empty
      {{"resource", "trace", "-c"}, "", ""},             // the flag is the word being typed
      {{"resource", "trace", "--context=prod", "pods", ""}, "", ""},
      {{"resource", "trace", "-cprod", "pods", ""}, "", ""},
      {{"cluster", "top", "-n", "team", "--namespace", "x", ""}, "", "team"},
      {{"cluster", "top", "--namespace", "team", ""}, "", "team"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.words));
    EXPECT_EQ(parse_config_override(args(c.words)).context, c.context);
    EXPECT_EQ(parse_namespace_override(args(c.words)), c.ns);
  }
}

TEST(Predictors, TheTenNames) {
  std::vector<std::string> names;
  runenv::Owner owner;
  runenv::Environment env(owner);
  for (const auto& [name, p] : predictors(env)) names.push_back(name);
  // The expected names are alphabetical although predictors() lists them in another order, so this
  // relies on the table iterating by key.
  EXPECT_EQ(names, (std::vector<std::string>{"context", "directory", "file", "file_or_directory",
                                             "k8s_resource", "k8s_resource_name", "namespace",
                                             "vpkg_file", "yaml_file", "yaml_file_or_directory"}));
}

// A missing file alone might leave room for in-cluster configuration, which
// KUBERNETES_SERVICE_HOST signals, so that variable is cleared too.
TEST(Predictors, ClusterPredictorsStaySilentWithoutAKubeconfig) {
  ::setenv("KUBECONFIG", "/nonexistent/kubeconfig", 1);
  ::unsetenv("KUBERNETES_SERVICE_HOST");
  runenv::Owner owner;
  runenv::Environment env(owner);
  auto table = predictors(env);
  testing::internal::CaptureStderr();
  for (const char* name : {"namespace", "context", "k8s_resource", "k8s_resource_name"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(table.at(name)(args({"resource", "trace", "pods", ""})).empty());
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  ::unsetenv("KUBECONFIG");
}

}  // namespace
}  // namespace velmora::cmd::completion
