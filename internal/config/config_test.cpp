/*
 * Pins down the exact bytes and error texts of the configuration code, so a change of wording or
 * key order in the layers below shows up here. Records go through marshal and unmarshal in both
 * directions, and file handling runs on an in-memory filesystem, so no real file is touched.
 * Setters are applied to a plain record, while the path test works through the process
 * environment, removing one source after another.
 */
#include "internal/config/config.h"

#include <gtest/gtest.h>
#include <stdlib.h>

namespace velmora::config {
namespace {

TEST(Config, MarshalBytes) {
  struct Case {
    Features features;
    std::string yaml;
  };
  // Keys come out sorted, so features stands before version and disableBeta before enableAlpha,
  // whatever the order of the fields. With both switches off the features key is missing
  // altogether.
  const Case cases[] = {
      {{}, "version: 1\n"},
      {{.enable_alpha = true}, "features:\n  enableAlpha: true\nversion: 1\n"},
      {{.disable_beta = true}, "features:\n  disableBeta: true\nversion: 1\n"},
      {{.enable_alpha = true, .disable_beta = true},
       "features:\n  disableBeta: true\n  enableAlpha: true\nversion: 1\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yaml);
    auto got = marshal({.version = 1, .features = c.features});
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, c.yaml);
    // Reading the text back shows that a switch left out of it returns as false.
    auto back = unmarshal(*got);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->features.enable_alpha, c.features.enable_alpha);
    EXPECT_EQ(back->features.disable_beta, c.features.disable_beta);
  }
}

TEST(Config, UnmarshalErrorsInTheDecodersWords) {
  struct Case {
    std::string yaml;
    std::string error;  // empty: decodes
  };
  // The first two rows decode: an unknown key is skipped and letter case in keys does not matter.
  // The others each have a value of the wrong kind, and the expected text names the field by its
  // path where there is one; a list at the top level has none.
  const Case cases[] = {
      {"version: 1\nunknown: [1, 2]\n", ""},
      {"VERSION: 1\nFeatures: {EnableAlpha: true}\n", ""},
      {"version: '1'\n",
       "error unmarshaling JSON: while decoding JSON: json: cannot unmarshal string into Go "
       "struct field Config.version of type int"},
      {"version: 1.5\n",
       "error unmarshaling JSON: while decoding JSON: json: cannot unmarshal number 1.5 into Go "
       "struct field Config.version of type int"},
      {"version: 1\nfeatures: {enableAlpha: 'yes'}\n",
       "error unmarshaling JSON: while decoding JSON: json: cannot unmarshal string into Go "
       "struct field Features.features.enableAlpha of type bool"},
      {"version: 1\nfeatures: [a]\n",
       "error unmarshaling JSON: while decoding JSON: json: cannot unmarshal array into Go "
       "struct field Config.features of type config.Features"},
      {"- 1\n",
       "error unmarshaling JSON: while decoding JSON: json: cannot unmarshal array into Go value "
       "of type config.Config"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yaml);
    auto got = unmarshal(c.yaml);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(got->version, 1);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(), c.error);
    }
  }
  auto yes = unmarshal("version: 1\nfeatures: {enableAlpha: yes}\n");
  ASSERT_TRUE(yes);  // YAML 1.1: yes is a boolean
  EXPECT_TRUE(yes->features.enable_alpha);
  // The list is never closed, so this fails in the YAML step, before any JSON exists. Only the
  // start of the text is compared, leaving the line number and the parser's detail open.
  auto bad = unmarshal("features: [\n");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().text().starts_with("error converting YAML to JSON: yaml: line "))
      << bad.error().text();
}

TEST(Config, LoadAndSave) {
  auto fs = fs::new_memory_filesystem();
  auto missing = load(*fs, "/home/u/.config/velmora/config.yaml");
  ASSERT_TRUE(missing);
  // The version 1 is the record's own default, as there was no file to decode.
  EXPECT_EQ(missing->version, 1);
  EXPECT_TRUE(load(*fs, ""));

  Config c{.version = 0, .features = {.enable_alpha = true}};
  ASSERT_TRUE(save(*fs, "/home/u/.config/velmora/config.yaml", c));
  // save raised the 0 to 1 in the caller's record as well as in the file.
  EXPECT_EQ(c.version, 1);
  EXPECT_EQ(*fs->read_file("/home/u/.config/velmora/config.yaml"),
            "features:\n  enableAlpha: true\nversion: 1\n");
  EXPECT_EQ(*fs->permissions("/home/u/.config/velmora/config.yaml"), 0600u);
  EXPECT_EQ(*fs->permissions("/home/u/.config/velmora"), 0755u);
  // An empty path is an error for save, though load accepts it and gives defaults.
  EXPECT_EQ(save(*fs, "", c).error().text(), "cannot save config: empty path");

  ASSERT_TRUE(fs->write_file_atomic("/home/u/.config/velmora/config.yaml", "", 0600));
  EXPECT_EQ(load(*fs, "/home/u/.config/velmora/config.yaml").error().text(),
            "unsupported config version 0");
  ASSERT_TRUE(fs->write_file_atomic("/home/u/.config/velmora/config.yaml", "a: [", 0600));
  auto broken = load(*fs, "/home/u/.config/velmora/config.yaml");
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().text().starts_with(
      "cannot parse config file /home/u/.config/velmora/config.yaml: error converting YAML to "
      "JSON: "));
  // A directory at the path exists but cannot be read as a file, so load must report it and not
  // fall back to defaults.
  ASSERT_TRUE(fs->mkdir_all("/dir.yaml", 0755));
  auto unreadable = load(*fs, "/dir.yaml");
  ASSERT_FALSE(unreadable);
  EXPECT_TRUE(unreadable.error().text().starts_with("cannot read config file /dir.yaml: "));
}

TEST(Config, Setters) {
  EXPECT_EQ(known_keys_list(), "features.disableBeta, features.enableAlpha");
  auto unknown = setter_for("features.alpha", "true");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().text(),
            "unknown config key \"features.alpha\" (supported: features.disableBeta, "
            "features.enableAlpha)");
  // The word yes is a boolean in the YAML file but not here, since setter values go through the
  // Go-style parser, which takes forms such as FALSE and T.
  auto bad = setter_for("features.enableAlpha", "yes");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(),
            "invalid bool value \"yes\" for key features.enableAlpha: strconv.ParseBool: parsing "
            "\"yes\": invalid syntax");
  // Both switches start on, so turning one off also shows that the other is left alone.
  Config c{.features = {.enable_alpha = true, .disable_beta = true}};
  (*setter_for("features.enableAlpha", "FALSE"))(c);
  EXPECT_FALSE(c.features.enable_alpha);
  EXPECT_TRUE(c.features.disable_beta);
  (*setter_for("features.enableAlpha", "T"))(c);
  EXPECT_TRUE(c.features.enable_alpha);
}

TEST(Config, ResolvePath) {
  // Cleared first because this variable outranks the other two, and a value from the surrounding
  // environment would hide them.
  unsetenv("VELMORA_CONFIG");
  setenv("XDG_CONFIG_HOME", "/xdg", 1);
  setenv("HOME", "/home/u", 1);
  EXPECT_EQ(resolve_path("/flag.yaml"), "/flag.yaml");
  EXPECT_EQ(resolve_path(""), "/xdg/velmora/config.yaml");
  setenv("VELMORA_CONFIG", "/env.yaml", 1);
  EXPECT_EQ(resolve_path(""), "/env.yaml");
  // From here each removal uncovers the next choice: the path under HOME, then no path at all.
  unsetenv("VELMORA_CONFIG");
  unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(resolve_path(""), "/home/u/.config/velmora/config.yaml");
  unsetenv("HOME");
  EXPECT_EQ(resolve_path(""), "");
}

}  // namespace
}  // namespace velmora::config
