// The parts of package initialisation that need no template repository: the
// named templates, the shown URL, the directory check, the file printer and the
// one-line prompt.

#include "internal/vpkg/init.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <sstream>
#include <string>

namespace velmora::internal::vpkg {
namespace {

TEST(TemplateUrl, NamedTemplatesResolveAndOtherTextsStayAsTheyAre) {
  ASSERT_FALSE(named_templates().empty());
  for (const NamedTemplate& t : named_templates()) {
    SCOPED_TRACE(t.name);
    EXPECT_EQ(template_url(t.name), t.url);
    EXPECT_NE(std::string(t.url), t.name);
  }
  EXPECT_EQ(template_url("provider-starter"), "https://github.com/velmora/provider-starter");
  EXPECT_EQ(template_url("https://git.example/t.git"), "https://git.example/t.git");
  EXPECT_EQ(template_url("Provider-Starter"), "Provider-Starter");
}

TEST(PrettyUrl, JoinsTheCommitAndHidesThePassword) {
  auto logger = log::new_nop_logger();
  struct Case {
    std::string url, want;
  };
  const Case cases[] = {
      {"https://github.com/velmora/provider-starter",
       "https://github.com/velmora/provider-starter/tree/c0ffee"},
      {"https://git.example/t.git/", "https://git.example/t.git/tree/c0ffee"},
      {"https://me:secret@git.example/t", "https://me:xxxxx@git.example/t/tree/c0ffee"},
      // A URL that does not parse is shown without its user information.
      {"https://me:secret@git.example:port/t", "https://git.example:port/t"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(PackageInit::get_pretty_url(c.url, "c0ffee", *logger), c.want);
  }
}

TEST(PackageInitDirectory, OnlyAGitDirectoryMayBeThere) {
  struct Case {
    std::string name;
    std::vector<std::string> dirs, files;
    std::string want_error;  // empty: accepted
  };
  const Case cases[] = {
      {"empty", {}, {}, ""},
      {"a .git directory", {".git"}, {}, ""},
      {"a .git file",
       {},
       {".git"},
       "directory /t is not empty, contains existing files/directories: .git"},
      {"files and directories",
       {".git", "sub"},
       {"a.txt"},
       "directory /t is not empty, contains existing files/directories: a.txt, sub"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PackageInit init{{.directory = "/t"}, fs::new_memory_filesystem()};
    ASSERT_TRUE(init.fs->mkdir_all("/t", 0755));
    for (const std::string& d : c.dirs) ASSERT_TRUE(init.fs->mkdir_all("/t/" + d, 0755));
    for (const std::string& f : c.files)
      ASSERT_TRUE(init.fs->write_file_atomic("/t/" + f, "x", 0644));
    auto r = init.check_directory_content();
    if (c.want_error.empty()) {
      EXPECT_TRUE(r.has_value()) << r.error().text();
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().text(), c.want_error);
    }
  }
  PackageInit missing{{.directory = "/none"}, fs::new_memory_filesystem()};
  auto r = missing.check_directory_content();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().text().starts_with("failed to read directory /none: ")) << r.error().text();
}

TEST(PrintFile, WritesTheContentBetweenLineEndsOrSaysWhyNot) {
  auto fs = fs::new_memory_filesystem();
  ASSERT_TRUE(fs->mkdir_all("/t/dir", 0755));
  ASSERT_TRUE(fs->write_file_atomic("/t/NOTES.txt", "Read me.\n", 0644));
  std::ostringstream out;
  ASSERT_TRUE(print_file(*fs, out, "/t/NOTES.txt"));
  EXPECT_EQ(out.str(), "\nRead me.\n\n");

  auto missing = print_file(*fs, out, "/t/none");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text(),
            "failed to open file /t/none: open /t/none: file does not exist");
  auto dir = print_file(*fs, out, "/t/dir");
  ASSERT_FALSE(dir.has_value());
  EXPECT_EQ(dir.error().text(), "failed to read file /t/dir: read /t/dir: is a directory");
}

// Standard input replaced by the read end of a pipe holding `input`, for the
// life of the object.
class PipedStdin {
 public:
  explicit PipedStdin(const std::string& input) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    EXPECT_EQ(::write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    ::close(fds[1]);
    saved_ = ::dup(0);
    ::dup2(fds[0], 0);
    ::close(fds[0]);
  }
  ~PipedStdin() {
    ::dup2(saved_, 0);
    ::close(saved_);
  }
  // What is left unread on standard input.
  static std::string rest() {
    std::string out;
    char buf[64];
    for (ssize_t n; (n = ::read(0, buf, sizeof buf)) > 0;)
      out.append(buf, static_cast<std::size_t>(n));
    return out;
  }

 private:
  int saved_ = -1;
};

TEST(Prompt, ReadsOneLineOfOneWordAndLeavesTheRest) {
  struct Case {
    std::string input;
    std::string want;  // empty: fails
    std::string rest;
  };
  const Case cases[] = {
      {"y\nnext line\n", "y", "next line\n"},
      {"  view \n", "view", ""},
      {"no", "no", ""},  // the input may end without a line end
      {"two words\nz\n", "", "z\n"},
      {"\n", "", ""},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    PipedStdin in(c.input);
    std::ostringstream out;
    auto got = prompt(out, "Run it? ");
    EXPECT_EQ(out.str(), "Run it? ");
    if (c.want.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().text(), "failed to read from stdin");
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().text();
      EXPECT_EQ(*got, c.want);
    }
    EXPECT_EQ(PipedStdin::rest(), c.rest);
  }
}

}  // namespace
}  // namespace velmora::internal::vpkg
