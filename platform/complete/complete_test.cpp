/*
 * Runs completion from command structs to candidates: a parser is built from them, a completion
 * Model from the parser's tree, and the answer to each typed line is compared as one joined
 * string, so order counts too. The tree tests use fixed predictors, one of which can record the
 * Args it is given. The file tests skip the Model and call predictors directly, with a temporary
 * directory as the current one because the typed paths are relative.
 */
#include "platform/complete/complete.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/cli/parser.h"
#include "test/tempdir/tempdir.h"

namespace velmora::complete {
namespace {

// Has a flag for each source of values: a named predictor, an enumeration, none, and a boolean.
// Flags are expected in the order described here, with --help after them and the root's --verbose
// last, so reordering them breaks the expected strings.
struct Leaf {
  std::string ns, output, context;
  bool force = false;
  std::vector<std::string> files;
  std::string kind;
  static void describe(cli::Record<Leaf>& r) {
    r.flag("namespace", &Leaf::ns).short_name('n').predictor("ns");
    r.flag("output", &Leaf::output).short_name('o').enum_values({"json", "yaml"});
    r.flag("context", &Leaf::context);
    r.flag("force", &Leaf::force);
    r.arg("kind", &Leaf::kind).predictor("kinds");
    r.arg("files", &Leaf::files).predictor("words").optional();
  }
};
// Both commands have the same shape; hidden() is what keeps "secret" out of the answer to "app
// group ".
struct Group {
  Leaf show, secret;
  static void describe(cli::Record<Group>& r) {
    r.command("show", &Group::show);
    r.command("secret", &Group::secret).hidden();
  }
};
struct Root {
  Group group;
  Leaf leaf;
  bool verbose = false;
  static void describe(cli::Record<Root>& r) {
    r.command("group", &Root::group);
    r.command("leaf", &Root::leaf);
    r.flag("verbose", &Root::verbose);
  }
};

// The "words" predictor keeps the pointer, so the vector must outlive every call through a model
// built from this map. Null records nothing.
Predictors predictors(std::vector<Args>* seen = nullptr) {
  return {
      {"ns", [](const Args&) { return std::vector<std::string>{"default", "dev", "prod"}; }},
      {"kinds", [](const Args&) { return std::vector<std::string>{"pods", "deployments"}; }},
      {"words",
       [seen](const Args& a) {
         if (seen) seen->push_back(a);
         return std::vector<std::string>{"one", "two"};
       }},
  };
}

std::string joined(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += (out.empty() ? "" : " ") + s;
  return out;
}

TEST(Model, OffersWhatTheTreeAndPredictorsGive) {
  Root root;
  auto parser = cli::Parser::build(root, {.name = "app"});
  auto model = Model::build(parser->model(), predictors());
  ASSERT_TRUE(model) << model.error().text();
  struct Case {
    std::string line, want;
  };
  // A trailing blank decides which word is completed: "app g" narrows the first word to "group",
  // while "app group " starts a new, empty word below that command.
  const Case cases[] = {
      {"app ", "group leaf"},
      {"app g", "group"},
      {"app group ", "show"},  // hidden commands are not offered
      {"app group show ", "pods deployments"},
      {"app group show p", "pods"},
      {"app leaf --", "--namespace --output --context --force --help --verbose"},
      {"app leaf -", "--namespace -n --output -o --context --force --help -h --verbose"},
      {"app leaf -n ", "default dev prod"},
      {"app leaf --namespace d", "default dev"},
      {"app leaf -o ", "json yaml"},
      {"app leaf --context ", ""},   // a text flag without predictor
      {"app leaf --force ", "pods deployments"},  // booleans take no value
      {"app leaf -n dev pods ", "one two"},
      {"app leaf pods x y t", "two"},  // the list argument repeats
      {"app leaf pods --output=json ", "one two"},
      {"app nothing ", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(joined(model->complete(c.line)), c.want);
  }
}

TEST(Model, PredictorsSeeTheWords) {
  Root root;
  auto parser = cli::Parser::build(root, {.name = "app"});
  std::vector<Args> seen;
  auto model = Model::build(parser->model(), predictors(&seen));
  ASSERT_TRUE(model);
  // The double blank must not produce an empty word, and the program name is left out of Args.
  model->complete("app leaf  -c ctx pods o");
  // Stops the test before seen[0] is read if the predictor was not called exactly once.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].all, (std::vector<std::string>{"leaf", "-c", "ctx", "pods", "o"}));
  EXPECT_EQ(seen[0].completed, (std::vector<std::string>{"leaf", "-c", "ctx", "pods"}));
  EXPECT_EQ(seen[0].last, "o");
  EXPECT_EQ(seen[0].last_completed, "pods");
}

TEST(Model, AnUnknownPredictorNameFails) {
  Root root;
  auto parser = cli::Parser::build(root, {.name = "app"});
  auto p = predictors();
  // Leaf's namespace flag still names "ns", so the build has to fail instead of dropping the
  // flag's values.
  p.erase("ns");
  auto model = Model::build(parser->model(), p);
  ASSERT_FALSE(model);
  EXPECT_EQ(model.error().text(), "no predictor with name \"ns\"");
}

TEST(RequestLine, CutsAtAValidPoint) {
  EXPECT_FALSE(request_line(nullptr, nullptr));
  EXPECT_FALSE(request_line("", "3"));
  // The first 9 bytes are "app group": the blank after it is cut off, so "group" is still the word
  // being typed.
  EXPECT_EQ(*request_line("app group show", "9"), "app group");
  // A point past the end, one that is no number and a missing one each leave the line whole.
  EXPECT_EQ(*request_line("app group", "99"), "app group");
  EXPECT_EQ(*request_line("app group", "x"), "app group");
  EXPECT_EQ(*request_line("app group", nullptr), "app group");
}

class Files : public ::testing::Test {
 protected:
  void SetUp() override {
    // Parents come before their children, as create_directory() makes one level only.
    for (const char* d : {"sub", "sub/deep", "only", "only/inner"}) std::filesystem::create_directory(dir_ + "/" + d);
    for (const char* f : {"a.yaml", "b.yml", "c.txt", "sub/d.yaml", "only/inner/e.yaml"}) {
      std::ofstream(dir_ + "/" + f) << "x";
    }
    old_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_);
  }
  void TearDown() override {
    // Leaves the temporary directory before tmp_ is destroyed, which happens after TearDown().
    std::filesystem::current_path(old_);
  }
  static std::string run(const Predictor& p, std::string last) {
    Args a;
    a.last = std::move(last);
    return joined(p(a));
  }
  test::TempDir tmp_{"complete-files"};
  const std::string& dir_ = tmp_.path;
  std::filesystem::path old_;
};

TEST_F(Files, ListTheTypedDirectoryInTheFormTyped) {
  // any_of() joins the two lists without removing duplicates, so "./", "only/" and "sub/" are
  // expected twice.
  Predictor yaml = any_of({files("*.yml"), files("*.yaml")});
  struct Case {
    std::string name;
    Predictor p;
    std::string last, want;
  };
  // For "on", the single match "only/" is opened. Its one entry, "only/inner/", is again a single
  // directory but stays closed, so e.yaml is not listed.
  const Case cases[] = {
      {"all files", files("*"), "", "./ a.yaml b.yml c.txt only/ sub/"},
      {"with ./", files("*.yaml"), "./", "./ ./a.yaml ./only/ ./sub/"},
      {"prefix", files("*"), "a", "a.yaml"},
      {"directories only", directories(), "", "./ only/ sub/"},
      {"one directory left is opened", files("*"), "s", "sub/ sub/d.yaml sub/deep/"},
      {"opened one level only", files("*"), "on", "only/ only/inner/"},
      {"yml then yaml", yaml, "", "./ b.yml only/ sub/ ./ a.yaml only/ sub/"},
      {"parent", files("*"), "sub/..", ""},
      {"missing directory", files("*"), "nope/x", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run(c.p, c.last), c.want);
  }
}

}  // namespace
}  // namespace velmora::complete
