#include "test/peers/dockerd.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include "platform/fs/filesystem.h"
#include "platform/http/curl.h"
#include "platform/json/encode.h"
#include "platform/json/parse.h"
#include "test/peers/certs.h"
#include "test/peers/registry.h"

extern char** environ;

namespace velmora::test::peers {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kLockPath = "/tmp/velmora-test-dockerd.lock";

std::string log_tail(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  std::string text = s.str();
  return text.size() > 2000 ? text.substr(text.size() - 2000) : text;
}

// Removes every container and user-defined network of the daemon behind
// `socket`, and with `everything` its images, volumes and build cache too. A
// network still defined when its daemon stops keeps its bridge interface on
// the host after the data root is gone, and enough of those take every address
// pool a later daemon could give a new network.
void empty_daemon(const std::string& socket, bool everything) {
  auto transport = http::new_curl_transport({.connect_timeout = 1s, .unix_socket = socket});
  if (!transport) return;
  auto call = [&](std::string method, std::string path) -> std::optional<json::Value> {
    auto r = (*transport)->round_trip(Ctx{}.with_timeout(20s),
                                      {.method = std::move(method), .url = "http://docker" + path});
    if (!r || r->status / 100 != 2) return std::nullopt;
    auto v = json::parse(r->body);
    return v ? std::optional<json::Value>(std::move(*v)) : json::Value();
  };
  // The ids of a listing's entries.
  auto ids = [&](const std::string& path) {
    std::vector<std::string> out;
    if (auto list = call("GET", path); list && list->is_array()) {
      for (const json::Value& e : list->as_array()) {
        if (const json::Value* id = e.find("Id"); id && id->is_string()) out.push_back(id->as_string());
      }
    }
    return out;
  };
  for (const std::string& id : ids("/containers/json?all=1"))
    call("DELETE", "/containers/" + id + "?force=1&v=1");
  call("POST", "/networks/prune");
  if (!everything) return;
  // An image that others were built on goes only after them: a few rounds
  // take a chain of any depth the tests build.
  for (int round = 0; round < 8; ++round) {
    auto images = ids("/images/json?all=1");
    if (images.empty()) break;
    for (const std::string& id : images) call("DELETE", "/images/" + id + "?force=1");
  }
  call("POST", "/volumes/prune");
  call("POST", "/build/prune?all=1");
}

// Takes an exclusive lock on the file at `path`, waiting until `until`; the
// open descriptor. `busy` says what holds it when the wait runs out.
Result<int> take_lock(const std::string& path, Clock::time_point until, const std::string& busy) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return fail(Code::kInternal, "opening " + path + ": " + std::strerror(errno));
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (Clock::now() >= until) {
      ::close(fd);
      return fail(Code::kDeadlineExceeded, busy);
    }
    std::this_thread::sleep_for(100ms);
  }
  return fd;
}

// Takes the machine's harness lock, waiting until `until`; the open descriptor.
Result<int> take_lock(Clock::time_point until) {
  return take_lock(kLockPath, until, "another test daemon is still running");
}

// The borrow locks this process holds, by path, with how many of its handles
// hold each: a process that borrows a daemon twice at once shares it with
// itself, as it would without the lock.
struct BorrowLocks {
  std::mutex mu;
  std::map<std::string, std::pair<int, int>> held;  // path -> descriptor, handles
};
BorrowLocks& borrow_locks() {
  static BorrowLocks* locks = new BorrowLocks();
  return *locks;
}

Result<void> take_borrow_lock(const std::string& path, Clock::time_point until) {
  BorrowLocks& locks = borrow_locks();
  std::lock_guard guard(locks.mu);
  if (auto it = locks.held.find(path); it != locks.held.end()) {
    ++it->second.second;
    return {};
  }
  auto fd = take_lock(path, until, "another test process still borrows the daemon of " + path);
  if (!fd) return std::unexpected(std::move(fd).error());
  locks.held[path] = {*fd, 1};
  return {};
}

void give_borrow_lock(const std::string& path) {
  BorrowLocks& locks = borrow_locks();
  std::lock_guard guard(locks.mu);
  auto it = locks.held.find(path);
  if (it == locks.held.end()) return;
  if (--it->second.second == 0) {
    ::close(it->second.first);
    locks.held.erase(it);
  }
}

// The bridge daemon `index` of a run attaches its default network to, its
// address (the first of the pool's first network), and the pool its networks
// take their addresses from.
std::string bridge_name(std::size_t index) { return "vdkbr" + std::to_string(index); }
std::string bridge_address(std::size_t index) {
  return "10." + std::to_string(200 + index) + ".0.1";
}
std::string address_pool(std::size_t index) {
  return "base=10." + std::to_string(200 + index) + ".0.0/16,size=24";
}

// Takes down and deletes the bridge `name`, if there is one.
void remove_bridge(const std::string& name) {
  int s = ::socket(AF_LOCAL, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return;
  ifreq ifr{};
  name.copy(ifr.ifr_name, IFNAMSIZ - 1);
  if (::ioctl(s, SIOCGIFFLAGS, &ifr) == 0 && (ifr.ifr_flags & IFF_UP)) {
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags & ~IFF_UP);
    ::ioctl(s, SIOCSIFFLAGS, &ifr);
  }
  ::ioctl(s, SIOCBRDELBR, name.c_str());
  ::close(s);
}

// Makes the bridge `name` afresh, with the address `address`/24: one of that
// name is what an earlier run of the harness, which held the lock this one
// holds now, left behind. The daemon takes a bridge's own address as its
// default network's gateway, the address by which containers reach the host.
Result<void> make_bridge(const std::string& name, const std::string& address) {
  remove_bridge(name);
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return fail(Code::kInternal, std::string("socket: ") + std::strerror(errno));
  auto failed = [&](const std::string& what) {
    const int err = errno;
    ::close(s);
    remove_bridge(name);
    return fail(Code::kInternal, what + " the bridge " + name + ": " + std::strerror(err));
  };
  if (::ioctl(s, SIOCBRADDBR, name.c_str()) != 0) return failed("making");
  auto set = [&](unsigned long request, const char* ip) {
    ifreq ifr{};
    name.copy(ifr.ifr_name, IFNAMSIZ - 1);
    sockaddr_in in{};
    in.sin_family = AF_INET;
    ::inet_pton(AF_INET, ip, &in.sin_addr);
    std::memcpy(&ifr.ifr_addr, &in, sizeof in);
    return ::ioctl(s, request, &ifr) == 0;
  };
  if (!set(SIOCSIFADDR, address.c_str()) || !set(SIOCSIFNETMASK, "255.255.255.0"))
    return failed("addressing");
  ::close(s);
  return {};
}

// Whether the daemon behind `socket` answers a ping.
bool answers(const std::string& socket) {
  auto transport = http::new_curl_transport({.connect_timeout = 1s, .unix_socket = socket});
  if (!transport) return false;
  auto r = (*transport)->round_trip(Ctx{}.with_timeout(2s), {.url = "http://docker/_ping"});
  return r && r->status == 200;
}

// A shared daemon as its run's state file lists it: where it is and which
// process it is.
struct SharedState {
  std::string dir, socket, tcp_host, cert_path, bridge;
  pid_t pid = -1;
};

Result<std::vector<SharedState>> read_state(const std::string& path) {
  auto text = fs::new_os_filesystem()->read_file(path);
  if (!text) return wrap(std::move(text).error(), "reading the shared test daemons' state");
  auto v = json::parse(*text);
  if (!v) return wrap(std::move(v).error(), "reading " + path);
  const json::Value* daemons = v->find("daemons");
  if (!daemons || !daemons->is_array() || daemons->as_array().empty())
    return fail(Code::kInvalidArgument, path + " is not a shared test daemons' state");
  std::vector<SharedState> out;
  for (const json::Value& d : daemons->as_array()) {
    SharedState st;
    auto text_of = [&](std::string_view key) {
      const json::Value* f = d.find(key);
      return f && f->is_string() ? f->as_string() : std::string();
    };
    st.dir = text_of("dir");
    st.socket = text_of("socket");
    st.tcp_host = text_of("tcp_host");
    st.cert_path = text_of("cert_path");
    st.bridge = text_of("bridge");
    if (const json::Value* pid = d.find("pid"); pid && pid->is_int())
      st.pid = static_cast<pid_t>(pid->as_int());
    if (st.dir.empty() || st.socket.empty() || st.pid <= 0)
      return fail(Code::kInvalidArgument, path + " is not a shared test daemons' state");
    out.push_back(std::move(st));
  }
  return out;
}

// Whether `pid` is still a running dockerd (not gone, not a zombie, not reused).
bool is_running_dockerd(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const auto close = line.rfind(')');
  const auto open = line.find('(');
  if (close == std::string::npos || open == std::string::npos || close + 2 >= line.size())
    return false;
  return line.substr(open + 1, close - open - 1) == "dockerd" && line[close + 2] != 'Z';
}

// Waits up to `within` for `pid` to be no running dockerd; whether it went.
bool gone_within(pid_t pid, Clock::duration within) {
  const auto until = Clock::now() + within;
  while (is_running_dockerd(pid)) {
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

}  // namespace

Result<std::size_t> Dockerd::allotted(const char* value) {
  if (!value) return 0;
  // ctest writes "id:K,slots:N", its fields in that order.
  const std::string_view v(value);
  const auto bad = [&] {
    return fail(Code::kInvalidArgument,
                "ctest allotted no dockerd resource id in " + std::string(v));
  };
  if (!v.starts_with("id:")) return bad();
  std::string_view id = v.substr(3);
  id = id.substr(0, id.find(','));
  if (id.empty() || id.size() > 3 || id.find_first_not_of("0123456789") != std::string_view::npos)
    return bad();
  return static_cast<std::size_t>(std::stoul(std::string(id)));
}

Result<std::unique_ptr<Dockerd>> Dockerd::start(const DockerdOptions& options) {
  // A shared daemon that is gone or does not answer leaves the test to start
  // its own, once the lock it held is free; a test that ctest allotted a
  // daemon the run does not have, or that waited too long for its turn on
  // one, fails at once.
  if (const char* state = std::getenv("TEST_DOCKERD_STATE");
      state && *state && options.program == "dockerd") {
    auto borrowed = borrow(state, options);
    if (borrowed || borrowed.error().code() != Code::kUnavailable) return borrowed;
  }
  return launch(options, 0, -1, false);
}

Result<std::unique_ptr<Dockerd>> Dockerd::borrow(const std::string& state_file,
                                                 const DockerdOptions& options) {
  auto index = allotted(std::getenv("CTEST_RESOURCE_GROUP_0_DOCKERD"));
  if (!index) return std::unexpected(std::move(index).error());
  auto all = read_state(state_file);
  if (!all) {
    if (all.error().code() == Code::kInvalidArgument)
      return std::unexpected(std::move(all).error());
    return fail(Code::kUnavailable, all.error().text());
  }
  if (*index >= all->size()) {
    return fail(Code::kInvalidArgument, "ctest allotted shared test daemon " +
                                            std::to_string(*index) + " but " + state_file +
                                            " lists " + std::to_string(all->size()));
  }
  const SharedState& st = (*all)[*index];
  if (std::error_code ec; !std::filesystem::is_directory(st.dir, ec))
    return fail(Code::kUnavailable, "the shared test daemon of " + st.dir + " is gone");
  const std::string lock = st.dir + "/borrow.lock";
  if (auto taken = take_borrow_lock(lock, Clock::now() + options.lock_timeout); !taken)
    return std::unexpected(std::move(taken).error());
  if (!answers(st.socket)) {
    give_borrow_lock(lock);
    return fail(Code::kUnavailable, "the shared test daemon at " + st.socket + " does not answer");
  }
  std::string scratch = st.dir + "/borrowed-XXXXXX";
  if (!::mkdtemp(scratch.data())) {
    give_borrow_lock(lock);
    return fail(Code::kInternal, std::string("mkdtemp: ") + std::strerror(errno));
  }
  std::unique_ptr<Dockerd> d(new Dockerd());
  d->borrowed_ = true;
  d->borrow_lock_ = lock;
  d->dir_ = std::move(scratch);
  d->socket_ = st.socket;
  if (options.tls) {
    d->tcp_host_ = st.tcp_host;
    d->cert_path_ = st.cert_path;
  }
  return d;
}

Result<std::unique_ptr<Dockerd>> Dockerd::launch(const DockerdOptions& options, std::size_t index,
                                                 int lock_fd, bool lock_lives_with_daemon) {
  std::unique_ptr<Dockerd> d(new Dockerd());
  if (lock_fd < 0) {
    auto lock = take_lock(Clock::now() + options.lock_timeout);
    if (!lock) return std::unexpected(std::move(lock).error());
    lock_fd = *lock;
  }
  d->lock_fd_ = lock_fd;
  const auto until = Clock::now() + options.start_timeout;
  // The bridge is made under the harness lock, so no other harness daemon
  // uses one of its name.
  if (auto made = make_bridge(bridge_name(index), bridge_address(index)); !made)
    return std::unexpected(std::move(made).error());
  d->bridge_ = bridge_name(index);

  char dir[] = "/tmp/vdk-XXXXXX";  // short: the socket path must fit sun_path
  if (!::mkdtemp(dir))
    return fail(Code::kInternal, std::string("mkdtemp: ") + std::strerror(errno));
  d->dir_ = dir;
  d->socket_ = d->dir_ + "/docker.sock";
  const std::string log = d->dir_ + "/dockerd.log";
  std::vector<std::string> args = {
      options.program,        "--data-root",     d->dir_ + "/data",
      "--exec-root",          d->dir_ + "/exec", "--host",
      "unix://" + d->socket_, "--pidfile",       d->dir_ + "/dockerd.pid",
      "--bridge",             d->bridge_,        "--default-address-pool",
      address_pool(index)};
  if (options.tls) {
    const std::string certs = d->dir_ + "/certs";
    std::error_code ec;
    std::filesystem::create_directories(certs, ec);
    auto made = make_certificates(certs, "IP:127.0.0.1");
    if (made) made = make_client_certificate(certs);
    if (!made) return wrap(std::move(made).error(), "making the daemon's certificates");
    // The client's side, as DOCKER_CERT_PATH names it.
    d->cert_path_ = d->dir_ + "/client";
    std::filesystem::create_directories(d->cert_path_, ec);
    for (auto [from, to] : {std::pair{"ca.crt", "ca.pem"}, std::pair{"client.crt", "cert.pem"},
                            std::pair{"client.key", "key.pem"}}) {
      std::filesystem::copy_file(certs + "/" + from, d->cert_path_ + "/" + to, ec);
      if (ec) return fail(Code::kInternal, "copying " + std::string(from) + ": " + ec.message());
    }
    auto port = free_port();
    if (!port) return std::unexpected(std::move(port).error());
    d->tcp_host_ = "tcp://127.0.0.1:" + std::to_string(*port);
    for (std::string a : std::vector<std::string>{"--tlsverify", "--tlscacert=" + certs + "/ca.crt",
                          "--tlscert=" + certs + "/server.crt", "--tlskey=" + certs + "/server.key",
                          "--host=" + d->tcp_host_})
      args.push_back(a);
  }
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const std::string input = d->dir_ + "/stdin";  // empty: the daemon reads nothing
  posix_spawn_file_actions_addopen(&actions, 0, input.c_str(), O_RDONLY | O_CREAT, 0644);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  // The same descriptor number clears its close-on-exec flag: the daemon then
  // holds the lock for as long as it runs.
  if (lock_lives_with_daemon) posix_spawn_file_actions_adddup2(&actions, d->lock_fd_, d->lock_fd_);
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, options.program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0)
    return fail(Code::kNotFound, "starting " + options.program + ": " + std::strerror(rc));
  d->pid_ = pid;

  for (;;) {
    int status = 0;
    if (::waitpid(d->pid_, &status, WNOHANG) == d->pid_) {
      d->pid_ = -1;
      return fail(Code::kUnavailable, "dockerd exited at start; its log ends:\n" + log_tail(log));
    }
    if (std::filesystem::exists(d->socket_) && answers(d->socket_)) return d;
    if (Clock::now() >= until) {
      return fail(Code::kDeadlineExceeded, "dockerd did not answer within " +
                                               std::to_string(options.start_timeout.count()) +
                                               " s; its log ends:\n" + log_tail(log));
    }
    std::this_thread::sleep_for(100ms);
  }
}

void Dockerd::export_environment() const {
  ::setenv("DOCKER_HOST", host().c_str(), 1);
  ::setenv("DOCKER_CONFIG", (dir_ + "/docker-config").c_str(), 1);
  ::setenv("HOME", (dir_ + "/home").c_str(), 1);
  for (const char* v : {"DOCKER_CERT_PATH", "DOCKER_TLS_VERIFY", "DOCKER_API_VERSION"}) ::unsetenv(v);
}

Dockerd::~Dockerd() {
  if (borrowed_) {
    empty_daemon(socket_, true);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
    give_borrow_lock(borrow_lock_);
    return;
  }
  if (pid_ > 0) {
    empty_daemon(socket_, false);
    ::kill(pid_, SIGTERM);
    const auto until = Clock::now() + 30s;
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (Clock::now() >= until) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(50ms);
    }
  }
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);  // overlay mounts are gone once the daemon is
  }
  if (!bridge_.empty()) remove_bridge(bridge_);
  if (lock_fd_ >= 0) ::close(lock_fd_);  // releases the lock
}

Result<void> Dockerd::start_shared(const std::string& state_file, std::size_t count) {
  if (count == 0 || count > kMaxShared) {
    return fail(Code::kInvalidArgument, "a test run shares 1 to " + std::to_string(kMaxShared) +
                                            " daemons, not " + std::to_string(count));
  }
  auto lock = take_lock(Clock::now() + DockerdOptions{}.lock_timeout);
  if (!lock) return std::unexpected(std::move(lock).error());
  // One after another: a daemon resets the firewall chains the daemons share
  // as it starts, before any test has a container on the ones started before.
  // Should one fail, the handles stop those started so far.
  std::vector<std::unique_ptr<Dockerd>> daemons;
  for (std::size_t i = 0; i < count; ++i) {
    const int fd = ::fcntl(*lock, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) {
      ::close(*lock);
      return fail(Code::kInternal, std::string("dup: ") + std::strerror(errno));
    }
    auto d = launch({.tls = true}, i, fd, true);
    if (!d) {
      ::close(*lock);
      return wrap(std::move(d).error(), "starting shared test daemon " + std::to_string(i));
    }
    daemons.push_back(std::move(*d));
  }
  ::close(*lock);
  json::Array list;
  for (const auto& d : daemons) {
    json::Object o;
    o.append("dir", d->dir_);
    o.append("socket", d->socket_);
    o.append("tcp_host", d->tcp_host_);
    o.append("cert_path", d->cert_path_);
    o.append("bridge", d->bridge_);
    o.append("pid", static_cast<std::int64_t>(d->pid_));
    list.push_back(json::Value(std::move(o)));
  }
  json::Object state;
  state.append("daemons", json::Value(std::move(list)));
  auto text = json::encode(json::Value(std::move(state)));
  if (!text) return std::unexpected(std::move(text).error());
  // Written beside and renamed: a borrower never reads half a state.
  if (auto w = fs::new_os_filesystem()->write_file_atomic(state_file, *text + "\n", 0644); !w)
    return wrap(std::move(w).error(), "writing the shared test daemons' state");
  // The daemons outlive these handles: they are left running with their
  // directories and bridges.
  for (auto& d : daemons) {
    d->pid_ = -1;
    d->dir_.clear();
    d->bridge_.clear();
  }
  return {};
}

Result<void> Dockerd::stop_shared(const std::string& state_file) {
  auto all = read_state(state_file);
  if (!all) {
    if (all.error().code() == Code::kNotFound) return {};  // already stopped
    return std::unexpected(std::move(all).error());
  }
  for (const SharedState& st : *all) {
    if (is_running_dockerd(st.pid)) {
      empty_daemon(st.socket, true);
      // Not this process's child: it is reaped by whoever adopted it.
      ::kill(st.pid, SIGTERM);
    }
  }
  for (const SharedState& st : *all) {
    if (!gone_within(st.pid, 30s)) {
      ::kill(st.pid, SIGKILL);
      gone_within(st.pid, 5s);
    }
    std::error_code ec;
    std::filesystem::remove_all(st.dir, ec);  // overlay mounts are gone once the daemon is
    if (!st.bridge.empty()) remove_bridge(st.bridge);
  }
  std::error_code ec;
  std::filesystem::remove(state_file, ec);
  return {};
}

}  // namespace velmora::test::peers
