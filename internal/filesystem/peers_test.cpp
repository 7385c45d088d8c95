// GNU tar and Python's tarfile read back the archives of fs_to_tar: names,
// types, modes, owners, link targets and content.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>

#include "internal/filesystem/filesystem.h"
#include "platform/json/parse.h"
#include "platform/proc/proc.h"
#include "test/tempdir/tempdir.h"

namespace velmora::internal::filesystem {
namespace {

// Prints one JSON object per member of the archive named by its argument.
constexpr std::string_view kTarfileScript = R"(
import grp, json, pwd, sys, tarfile
def owner(lookup, id):
    try:
        return lookup(id)[0]
    except KeyError:
        return ""
kinds = {tarfile.REGTYPE: "file", tarfile.DIRTYPE: "dir", tarfile.SYMTYPE: "link"}
with tarfile.open(sys.argv[1], "r:") as archive:
    for m in archive.getmembers():
        data = archive.extractfile(m).read().decode() if m.isfile() else ""
        print(json.dumps({"name": m.name, "type": kinds.get(m.type, repr(m.type)),
                          "mode": m.mode, "uid": m.uid, "gid": m.gid, "uname": m.uname,
                          "gname": m.gname, "linkname": m.linkname, "size": m.size,
                          "data": data, "host_uname": owner(pwd.getpwuid, m.uid),
                          "host_gname": owner(grp.getgrgid, m.gid)}))
)";

// Equality covers these four fields; the Python tests check owner ids and names separately. A row
// that leaves out the link target and content, as directories do, compares them as empty.
struct Member {
  std::string type;
  int mode = 0;
  std::string linkname, data;
  friend bool operator==(const Member&, const Member&) = default;
};

// GoogleTest finds this by argument-dependent lookup and uses it when two maps differ. Modes print
// in octal, so 0640 shows as 640 and not 416, and the stream goes back to decimal because the
// caller keeps using it.
void PrintTo(const Member& m, std::ostream* os) {
  *os << "{" << m.type << " " << std::oct << m.mode << std::dec << " -> " << m.linkname << " \""
      << m.data << "\"}";
}

// GoogleTest makes a new fixture for each test, so each starts from its own scratch tree and its
// own out.tar. SetUp writes that archive with both owner overrides; the test without overrides
// builds a second one from the same tree.
class Peers : public ::testing::Test {
 protected:
  void SetUp() override {
    put("tree/bin/run", "#!/bin/sh\necho run\n", 0755);
    put("tree/etc/conf", "key=value\n", 0640);
    // The last component is 120 bytes long, more than the 100-byte name field of a tar header, so
    // the directory entry needs a long-name form that both readers must understand.
    put("tree/" + kLongDir + "/deep.txt", "deep\n", 0644);
    put("tree/données/été.txt", "é\n", 0600);
    put("lib/util.sh", "util\n", 0644);
    // create_directories leaves these modes to the umask. Setting them here lets want() name fixed
    // values on any host.
    for (const std::string& d : {std::string("tree/bin"), std::string("tree/données"),
                                 "tree/" + kLongDir}) {
      ASSERT_EQ(::chmod(at(d).c_str(), 0755), 0);
    }
    ASSERT_EQ(::chmod(at("tree/etc").c_str(), 0750), 0);
    // Two kinds of link are covered. This one stays a link in the archive, while tree/lib, which
    // points outside the tree, is followed: want() has its content under src/lib and no entry for
    // src/lib itself.
    ASSERT_EQ(::symlink("util.sh", at("lib/alias.sh").c_str()), 0);
    ASSERT_EQ(::symlink("../lib", at("tree/lib").c_str()), 0);
    fs::BasePathFileSystem tree(at("tree"));
    // The fixed ids 2000 and 2001 make the expected owners independent of the user who runs the
    // test.
    auto archive = fs_to_tar(tree, "/src",
                             {.symlink_base_path = at("tree"), .uid_override = 2000,
                              .gid_override = 2001});
    ASSERT_TRUE(archive) << archive.error().text();
    auto host = fs::new_os_filesystem();
    ASSERT_TRUE(host->write_file(at("out.tar"), *archive, 0644));
  }

  std::string at(const std::string& rel) const { return dir_.path + "/" + rel; }
  // The chmod after the write undoes what the umask may have taken away: 0640 created under umask
  // 077 would be 0600.
  void put(const std::string& rel, std::string_view data, mode_t mode) {
    std::filesystem::create_directories(std::filesystem::path(at(rel)).parent_path());
    auto host = fs::new_os_filesystem();
    ASSERT_TRUE(host->write_file(at(rel), data, mode));
    ASSERT_EQ(::chmod(at(rel).c_str(), mode), 0);
  }
  Result<proc::Output> run(const std::string& program, std::vector<std::string> args) {
    return proc::new_os_runner()->run(Ctx{}, {.program = program, .args = std::move(args)});
  }

  // What every reader must find, by name without the leading slash.
  std::map<std::string, Member> want() const {
    // The root is expected as 0777 although SetUp never sets a mode for tree. The map orders its
    // keys by bytes, and the GNU tar test relies on that order.
    return {
        {"src", {"dir", 0777}},
        {"src/bin", {"dir", 0755}},
        {"src/bin/run", {"file", 0755, "", "#!/bin/sh\necho run\n"}},
        {"src/données", {"dir", 0755}},
        {"src/données/été.txt", {"file", 0600, "", "é\n"}},
        {"src/etc", {"dir", 0750}},
        {"src/etc/conf", {"file", 0640, "", "key=value\n"}},
        {"src/" + kLongDir, {"dir", 0755}},
        {"src/" + kLongDir + "/deep.txt", {"file", 0644, "", "deep\n"}},
        {"src/lib/alias.sh", {"link", 0777, "util.sh"}},
        {"src/lib/util.sh", {"file", 0644, "", "util\n"}},
    };
  }

  // The members Python's tarfile reads from `archive`, as JSON objects.
  std::vector<json::Value> members(const std::string& archive) {
    std::vector<json::Value> out;
    // With -c, Python puts the next argument in sys.argv[1], where the script looks for the
    // archive.
    auto run_out = run("python3", {"-c", std::string(kTarfileScript), archive});
    // EXPECT and not ASSERT, because ASSERT works only in functions that return void. A failed run
    // is reported here and yields an empty list.
    EXPECT_TRUE(run_out) << run_out.error().text();
    if (!run_out) return out;
    std::size_t start = 0;
    // One line is one object: json.dumps writes a newline inside the content as an escape, and
    // print ends each object with a real one. After the last object, start equals the size and the
    // loop ends.
    while (start < run_out->out.size()) {
      const auto end = run_out->out.find('\n', start);
      auto line = json::parse(std::string_view(run_out->out).substr(start, end - start));
      EXPECT_TRUE(line) << line.error().text();
      if (line) out.push_back(std::move(*line));
      start = end + 1;
    }
    return out;
  }

  const std::string kLongDir = std::string(120, 'd');
  test::TempDir dir_{"velmora-tar-peers"};
};

TEST_F(Peers, PythonTarfileReadsEveryMember) {
  std::map<std::string, Member> got;
  for (const json::Value& line : members(at("out.tar"))) {
    const json::Object& m = line.as_object();
    std::string name = m.find("name")->as_string();
    // The archive stores absolute names and want() has relative ones, so "/src/etc" becomes
    // "src/etc".
    if (name.starts_with("/")) name.erase(0, 1);
    EXPECT_EQ(m.find("uid")->as_int(), 2000) << name;
    EXPECT_EQ(m.find("gid")->as_int(), 2001) << name;
    // An overridden uid must carry no user name, since a reader that prefers names to numbers
    // could otherwise restore a different owner.
    EXPECT_EQ(m.find("uname")->as_string(), "") << name;
    got[name] = {m.find("type")->as_string(), static_cast<int>(m.find("mode")->as_int()),
                 m.find("linkname")->as_string(), m.find("data")->as_string()};
  }
  EXPECT_EQ(got, want());
}

TEST_F(Peers, OwnersWithoutOverridesAreTheHostsByIdAndName) {
  fs::BasePathFileSystem tree(at("tree"));
  auto archive = fs_to_tar(tree, "/src", {.symlink_base_path = at("tree")});
  ASSERT_TRUE(archive) << archive.error().text();
  ASSERT_TRUE(fs::new_os_filesystem()->write_file(at("owned.tar"), *archive, 0644));
  const auto got = members(at("owned.tar"));
  // This also stops the test when members() came back empty, in which case the loop below would
  // check nothing.
  ASSERT_EQ(got.size(), want().size());
  for (const json::Value& line : got) {
    const json::Object& m = line.as_object();
    const std::string name = m.find("name")->as_string();
    SCOPED_TRACE(name);
    // The root entry does not take its owner from the directory on disk: it is uid 0 without a
    // name, whoever runs the test.
    if (name == "/src") {
      EXPECT_EQ(m.find("uid")->as_int(), 0);
      EXPECT_EQ(m.find("uname")->as_string(), "");
      continue;
    }
    // Maps a member back to its source on disk. "/src/lib/" has 9 characters, so
    // "/src/lib/util.sh" gives lib/util.sh; "/src/" has 5, so "/src/etc/conf" gives tree/etc/conf.
    const std::string host = name.starts_with("/src/lib/") ? at("lib/" + name.substr(9))
                                                           : at("tree/" + name.substr(5));
    struct stat st{};
    // lstat reads the owner of alias.sh itself, not that of the file it points to.
    ASSERT_EQ(::lstat(host.c_str(), &st), 0) << host;
    EXPECT_EQ(m.find("uid")->as_int(), st.st_uid);
    EXPECT_EQ(m.find("gid")->as_int(), st.st_gid);
    // The script looks up host_uname from the member's uid on this host and gives an empty string
    // for an id without an account, so the test also holds where the user has no name.
    EXPECT_EQ(m.find("uname")->as_string(), m.find("host_uname")->as_string());
    EXPECT_EQ(m.find("gname")->as_string(), m.find("host_gname")->as_string());
  }
}

TEST_F(Peers, GnuTarListsAndExtractsEveryMember) {
  auto list = run("tar", {"-tf", at("out.tar")});
  ASSERT_TRUE(list) << list.error().text();
  std::vector<std::string> names;
  // Each name gets the same prefix, so the order of the map survives and matches the sorted
  // listing below. Comparing lists also catches a member stored twice.
  for (const auto& [name, member] : want()) names.push_back("/" + name);
  std::vector<std::string> listed;
  std::size_t start = 0;
  while (start < list->out.size()) {
    const auto end = list->out.find('\n', start);
    listed.push_back(list->out.substr(start, end - start));
    start = end + 1;
  }
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, names);

  ASSERT_TRUE(std::filesystem::create_directory(at("x")));
  // Extraction drops the leading slash, so members land under x/src. -p keeps the archived modes
  // from being cut by the umask, and --numeric-owner makes tar use the ids.
  auto extracted = run("tar", {"-xpf", at("out.tar"), "-C", at("x"), "--numeric-owner"});
  ASSERT_TRUE(extracted) << extracted.error().text();
  auto host = fs::new_os_filesystem();
  for (const auto& [name, member] : want()) {
    SCOPED_TRACE(name);
    const std::string path = at("x/" + name);
    struct stat st{};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    if (member.type == "link") {
      EXPECT_TRUE(S_ISLNK(st.st_mode));
      EXPECT_EQ(std::filesystem::read_symlink(path).string(), member.linkname);
      continue;
    }
    // The mask drops the file type bits and keeps the permissions with setuid, setgid and sticky.
    EXPECT_EQ(st.st_mode & 07777, static_cast<mode_t>(member.mode));
    // Only root can give files to another user; for others, tar leaves the extracted files with
    // the user who runs it.
    if (::geteuid() == 0) {
      EXPECT_EQ(st.st_uid, 2000u);
      EXPECT_EQ(st.st_gid, 2001u);
    }
    if (member.type == "file") {
      EXPECT_EQ(*host->read_file(path), member.data);
    }
  }
}

}  // namespace
}  // namespace velmora::internal::filesystem
