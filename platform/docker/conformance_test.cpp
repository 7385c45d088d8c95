// One suite for both Docker clients: the same requests against the in-memory
// daemon and against a real daemon the test starts, with the answers a caller
// reads (states, exit codes, lists by label, error codes and texts) held to
// one another, so that the fake cannot drift from what it stands for. Ids
// of containers, images and networks, which each daemon picks, read as "<id>".

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/docker/client.h"
#include "platform/docker/fake.h"
#include "test/images/images.h"
#include "test/peers/dockerd.h"

namespace velmora::docker {
namespace {

using namespace std::chrono_literals;

constexpr const char* kConformanceImage = "velmora-test/busybox:1";
constexpr const char* kName = "velmora-conformance-a";
constexpr const char* kNetwork = "velmora-conformance-net";
// Both the container and the network carry this label, and the list steps filter by it, so objects
// without it stay out of the compared lines.
const std::map<std::string, std::string> kLabels = {{"velmora.test/conformance", "yes"}};

Ctx within_a_minute() { return Ctx{}.with_timeout(60s); }

// Every occurrence of the ids in `ids` in `text` reads "<id>" (a short id too).
std::string without_ids(std::string text, const std::vector<std::string>& ids) {
  // The full id is replaced before its first 12 characters. The other way round,
  // "abcdef0123456789" would become "<id>6789", and the tail would differ between the daemons.
  for (const std::string& id : ids) {
    for (const std::string& form : {id, id.substr(0, 12)}) {
      // An empty string is found at every position, so replacing it would go on without end.
      if (form.empty()) continue;
      for (auto at = text.find(form); at != std::string::npos; at = text.find(form, at)) {
        text.replace(at, form.size(), "<id>");
      }
    }
  }
  return text;
}

// The scenario, each step's answer as one line.
std::vector<std::string> scenario(Client& docker) {
  std::vector<std::string> lines;
  std::vector<std::string> ids;
  // Holds `ids` by reference, so an id learned in a later step is masked in the error texts from
  // then on.
  auto error_line = [&](const char* step, const Error& e) {
    return std::string(step) + ": error " + std::to_string(static_cast<int>(e.code())) + " " +
           without_ids(e.text(), ids);
  };
  auto inspect = [&](const char* step, const std::string& id) {
    auto i = docker.container_inspect(within_a_minute(), id);
    // A failed inspect is an answer like any other and becomes a line. The step after the removal
    // relies on this to compare the "not found" errors.
    if (!i) return lines.push_back(error_line(step, i.error()));
    lines.push_back(std::string(step) + ": " + without_ids(i->id, ids) + " " + i->name + " " +
                    without_ids(i->image, ids) + " " + i->state.status +
                    " running=" + std::to_string(i->state.running) +
                    " exit=" + std::to_string(i->state.exit_code));
  };
  auto list = [&](const char* step, bool all) {
    auto l = docker.container_list(
        within_a_minute(), {.all = all, .filters = {{"label", {"velmora.test/conformance=yes"}}}});
    if (!l) return lines.push_back(error_line(step, l.error()));
    std::string line = std::string(step) + ":";
    for (const ContainerSummary& s : *l) {
      line += " " + without_ids(s.id, ids) + " " + s.state;
      for (const std::string& n : s.names) line += " " + n;
    }
    lines.push_back(line);
  };

  ContainerCreate create{
      .name = kName,
      .config = {.image = kConformanceImage, .cmd = {"sleep", "30"}, .labels = kLabels}};
  auto id = docker.container_create(within_a_minute(), create);
  // The later steps need the id, so a failed create ends the scenario with a short list. If just
  // one daemon fails here, the test's size check catches it.
  if (!id) {
    lines.push_back(error_line("create", id.error()));
    return lines;
  }
  ids.push_back(*id);
  // A container reads its image by the image's id, which each daemon picks.
  if (auto image = docker.image_inspect(within_a_minute(), kConformanceImage))
    ids.push_back(image->id);
  // Masking hides the length of an id, so it is printed apart: the fake pads its ids to 64
  // characters to match the daemon's.
  lines.push_back("create: " + without_ids(*id, ids) + " of " + std::to_string(id->size()));
  inspect("inspect created", *id);
  // The same name a second time must conflict. The error text quotes the id of the container
  // holding the name, which is why error lines are masked too.
  auto again = docker.container_create(within_a_minute(), create);
  lines.push_back(again ? "create again: succeeded" : error_line("create again", again.error()));
  list("list all", true);
  // The container exists but has not been started, so this line lists nothing while the one before
  // it shows the container as created.
  list("list running", false);
  auto started = docker.container_start(within_a_minute(), *id);
  lines.push_back(started ? "start: ok" : error_line("start", started.error()));
  inspect("inspect started", *id);
  list("list running", false);
  // The container's sleep does not react to the stop signal, so it is killed after this one second
  // of grace. The exit code that both sides must then report is 128 + 9 = 137.
  auto stopped = docker.container_stop(within_a_minute(), *id, 1);
  lines.push_back(stopped ? "stop: ok" : error_line("stop", stopped.error()));
  inspect("inspect stopped", *id);
  // The container has already stopped, so a real daemon answers at once. This matters because the
  // fake's wait does not block.
  auto waited = docker.container_wait(within_a_minute(), *id, WaitCondition::kNotRunning);
  lines.push_back(waited ? "wait: " + std::to_string(waited->status_code)
                         : error_line("wait", waited.error()));
  auto removed = docker.container_remove(within_a_minute(), *id, {});
  lines.push_back(removed ? "remove: ok" : error_line("remove", removed.error()));
  inspect("inspect removed", *id);
  // Asks for the removal of a container that is already gone, to compare the code and text of that
  // error.
  auto twice = docker.container_remove(within_a_minute(), *id, {});
  lines.push_back(twice ? "remove again: ok" : error_line("remove again", twice.error()));
  list("list all", true);

  auto net = docker.network_create(within_a_minute(), {.name = kNetwork, .labels = kLabels});
  if (!net) {
    lines.push_back(error_line("network create", net.error()));
    return lines;
  }
  // Added before the list and the second removal, whose answers both contain the network's id.
  ids.push_back(*net);
  auto nets = docker.network_list(within_a_minute(), {{"label", {"velmora.test/conformance=yes"}}});
  std::string line = "network list:";
  if (nets) {
    for (const NetworkSummary& n : *nets) line += " " + without_ids(n.id, ids) + " " + n.name;
  }
  lines.push_back(nets ? line : error_line("network list", nets.error()));
  auto gone = docker.network_remove(within_a_minute(), *net);
  lines.push_back(gone ? "network remove: ok" : error_line("network remove", gone.error()));
  auto gone_again = docker.network_remove(within_a_minute(), *net);
  lines.push_back(gone_again ? "network remove again: ok"
                             : error_line("network remove again", gone_again.error()));
  return lines;
}

TEST(DockerConformance, TheFakeAnswersAsARealDaemon) {
  auto d = test::peers::Dockerd::start();
  ASSERT_TRUE(d) << d.error().text();
  auto real = new_client({.config = {.host = (*d)->host()}});
  ASSERT_TRUE(real) << real.error().text();
  auto rootfs = test::images::rootfs({.applets = {"sh", "sleep"}});
  ASSERT_TRUE(rootfs) << rootfs.error().text();
  // Imported into the real daemon alone: the fake does not implement image_import and creates
  // containers without looking up their image.
  auto image = (*real)->image_import(within_a_minute(), std::move(*rootfs),
                                     {.repo = "velmora-test/busybox", .tag = "1"});
  ASSERT_TRUE(image) << image.error().text();

  FakeDocker fake;
  const std::vector<std::string> told = scenario(fake);
  const std::vector<std::string> ran = scenario(**real);
  // Must hold before the loop, which indexes both lists by the length of one.
  ASSERT_EQ(told.size(), ran.size());
  for (std::size_t i = 0; i < ran.size(); ++i) EXPECT_EQ(told[i], ran[i]);
}

}  // namespace
}  // namespace velmora::docker
