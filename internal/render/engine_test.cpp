/*
 * Exercises the two engines from the flags that choose them to the decoded result. The local
 * engine runs real shell scripts written into a scratch directory, or a fake process runner that
 * answers in their place. The Docker engine gets a fake container runner, so these tests need no
 * daemon, and the options it passed are read back from the configuration they fill. Requests and
 * responses come from shared builders, so a test can compare whole messages. Many error texts are
 * compared in full, because their order shows what each layer added around the cause.
 */
#include "internal/render/engine.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "internal/render/runtime.h"
#include "platform/proc/fake.h"
#include "platform/target/target.h"
#include "proto/codec/codec.h"
#include "test/tempdir/tempdir.h"

namespace velmora::render {
namespace {

using namespace std::chrono_literals;
namespace wire = proto::render::v1alpha1;
namespace containers = internal::containers;

wire::RenderRequest composite_request() {
  wire::CompositeInput in;
  in.composite_resource = proto::protobuf::Struct{json::Object{{"kind", "XThing"}}};
  in.functions = {{"dev", "localhost:9443"}, {"ctx", "127.0.0.1:4100"}, {"box", "fn-box:9443"}};
  return {.meta = wire::RequestMeta{}, .input = std::move(in)};
}

// The kind is the only thing that differs between two such responses, so each test passes its own
// to show that the response it got is the one it planted.
wire::RenderResponse composite_response(std::string kind) {
  wire::CompositeOutput out;
  out.composite_resource = proto::protobuf::Struct{json::Object{{"kind", std::move(kind)}}};
  return {.meta = wire::ResponseMeta{}, .output = std::move(out)};
}

// The bytes a core would write to standard output. A failed encoding is reported here and gives an
// empty string, so the test goes on and fails again where it decodes.
std::string response_bytes(std::string kind) {
  auto bytes = proto::codec::marshal(composite_response(std::move(kind)));
  EXPECT_TRUE(bytes) << bytes.error().text();
  return bytes.value_or("");
}

TEST(EngineFlags, NameTheCoreImageOrTheLocalBinary) {
  struct Case {
    EngineFlags flags;
    std::string want;
  };
  // The third case pins that the version goes into the tag unchecked, and the last that a given
  // image is used whole, with neither registry nor tag added.
  const Case cases[] = {
      {{}, "vpkg.velmora.io/velmora/velmora:stable"},
      {{.velmora_version = "v1.20.0"}, "vpkg.velmora.io/velmora/velmora:v1.20.0"},
      {{.velmora_version = "not a version"}, "vpkg.velmora.io/velmora/velmora:not a version"},
      {{.velmora_image = "mirror.example/core:dev"}, "mirror.example/core:dev"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(velmora_image_from_flags(c.flags), c.want);
  }
  auto log = log::new_nop_logger();
  // Only the local engine needs no daemon to answer what its context
  // function listens on.
  auto local = new_engine_from_flags({.velmora_binary = "/opt/core/velmora"}, *log, {});
  // The clients are empty here, without a process runner. That is enough, because the local engine
  // checks for a runner only when it renders.
  EXPECT_EQ(local->context_listen_host(Ctx{}).value_or(""), "127.0.0.1");
  EXPECT_TRUE(local->check_context_support());
}

// Containers of a Windows host cannot reach the context function, so there
// only the local engine takes context; elsewhere both do.
TEST(EngineContextSupport, TheDockerEngineRefusesContextOnlyOnWindows) {
  auto log = log::new_nop_logger();
  auto docker = new_engine_from_flags({}, *log, {});
  auto local = new_engine_from_flags({.velmora_binary = "/opt/core/velmora"}, *log, {});
  // Holds only where the tests themselves run on a system other than Windows, since nothing is
  // forced yet.
  EXPECT_TRUE(docker->check_context_support());
  // Both engines exist before the system is forced, so the refusal below shows that the Docker
  // engine asks for the system at the call and does not remember it from its construction.
  target::ForcedSystem windows(target::System::kWindows);
  auto refused = docker->check_context_support();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(),
            "context handling via --context-values/--context-files/--include-context is not "
            "supported on Windows");
  // The forced system is still in scope, so this is the local engine's answer on Windows.
  EXPECT_TRUE(local->check_context_support());
}

// The local engine against small programs in the test's scratch directory.
class LocalEngine : public ::testing::Test {
 protected:
  // Writes an executable shell script and returns its path. A second call with the same name
  // replaces the script, which the table of failures relies on.
  std::string program(const std::string& name, const std::string& script) {
    std::string path = dir_.path + "/" + name;
    // The stream is a temporary, closed at the end of this statement. Were it still open for
    // writing, starting the script could fail because the file is busy.
    std::ofstream(path) << "#!/bin/sh\n" << script;
    ::chmod(path.c_str(), 0755);
    return path;
  }
  // Only builds the path. The scripts and tests create the file, and one test needs it to be
  // absent.
  std::string file(const std::string& name) { return dir_.path + "/" + name; }
  // A file that was never written reads as an empty string, so a script that did not get that far
  // shows up as a failed comparison.
  std::string read(const std::string& name) {
    std::ifstream in(file(name), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  test::TempDir dir_{"velmora-engine"};
  // Starts real processes, so pipes, signals and exit statuses in these tests are those of the
  // operating system.
  std::unique_ptr<proc::Runner> processes_ = proc::new_os_runner();
};

TEST_F(LocalEngine, SendsTheRequestOnStandardInputAndReadsTheResponse) {
  std::ofstream(file("response")) << response_bytes("Rendered");
  // The script saves its arguments, reads standard input to its end, and only then answers. Its
  // line on standard error must leave no trace, because the engine looks at that stream only after
  // a failure.
  auto engine = new_local_engine(program("core", "echo \"$@\" > " + file("args") + "; cat > " +
                                                     file("request") + "; cat " + file("response") +
                                                     "; echo 'dropped on success' >&2\n"), *processes_);
  auto request = composite_request();
  // The engine takes the request by reference and could change it, so the comparison needs a copy
  // made beforehand.
  const auto before = request;
  RenderResult r = engine->render(Ctx{}.with_timeout(30s), request);
  ASSERT_FALSE(r.error) << r.error->text();
  ASSERT_TRUE(r.response);
  EXPECT_EQ(*r.response, composite_response("Rendered"));
  // The shell's echo joins the arguments with a blank and adds the line break.
  EXPECT_EQ(read("args"), "internal render\n");
  EXPECT_EQ(request, before) << "the local engine leaves addresses as they are";
  // The saved bytes are decoded and compared as a message, so the test does not depend on how the
  // encoder orders its fields.
  auto sent = proto::codec::unmarshal_request(read("request"));
  ASSERT_TRUE(sent) << sent.error().text();
  EXPECT_EQ(*sent, before);
}

TEST_F(LocalEngine, AReplyBeforeTheWholeRequestIsReadDoesNotStall) {
  // A request larger than any pipe buffer, and an engine that writes as much
  // before it reads: feeding and reading must go on together.
  std::ofstream(file("response")) << response_bytes("Big");
  auto request = composite_request();
  // The padding alone is 2000 times 512 bytes, so about 1 MB has to go through standard input.
  request.get_composite()->observed_resources.assign(
      2000, proto::protobuf::Struct{json::Object{{"padding", std::string(512, 'x')}}});
  // The script writes 300000 bytes to standard error before its first read. A runner that fed all
  // input first would wait on a full input pipe while the script waited on a full error pipe.
  auto engine =
      new_local_engine(program("core", "yes e | head -c 300000 >&2; cat > " + file("request") +
                                           "; cat " + file("response") + "\n"), *processes_);
  // The deadline turns such a stall into a failed test instead of one that hangs.
  RenderResult r = engine->render(Ctx{}.with_timeout(30s), request);
  // Only the start of the text is printed, as a failure here may quote a long stretch of standard
  // error.
  ASSERT_FALSE(r.error) << r.error->text().substr(0, 200);
  EXPECT_EQ(*r.response, composite_response("Big"));
  EXPECT_EQ(proto::codec::unmarshal_request(read("request")).value(), request);
}

// Runs one script per way of failing and checks the text, the status the tool would end with, and
// whether a partial response came back.
TEST_F(LocalEngine, FailuresKeepTheEngineStatusAndStandardError) {
  std::ofstream(file("response")) << response_bytes("Partial");
  struct Case {
    std::string name;
    std::string script;
    bool want_response;
    std::string want_text;
    int want_status;
  };
  // Status 3 counts as fatal only when there is output. With a decodable response the engine
  // builds a new error, which does not carry the child's status, so the tool ends with 1. With no
  // output the child's own error is wrapped and 3 is kept. Two undecodable bytes take the fatal
  // path too, but give the decoding error and no response. A child ended by SIGTERM, signal 15,
  // counts as 128 + 15 = 143.
  const Case cases[] = {
      {"fatal with a partial response",
       "cat >" + file("request") + "; cat " + file("response") +
           "; echo 'step two: fatal' >&2; exit 3\n",
       true, "velmora internal render: pipeline returned fatal: step two: fatal", 1},
      {"fatal without output", "cat >" + file("request") + "; echo 'no output' >&2; exit 3\n",
       false, "velmora internal render returned error with output: no output: exit status 3", 3},
      {"fatal with garbage",
       "cat >" + file("request") + "; printf '\\377\\377'; echo bad >&2; exit 3\n", false,
       "cannot unmarshal partial render response after pipeline fatal: bad: cannot parse "
       "invalid wire-format data",
       1},
      {"another status", "cat >" + file("request") + "; echo 'cannot start' >&2; exit 5\n", false,
       "velmora internal render returned error with output: cannot start: exit status 5", 5},
      {"two lines of standard error",
       "cat >" + file("request") + "; printf 'first\\nsecond\\n\\n' >&2; exit 1\n", false,
       "velmora internal render returned error with output: first\nsecond: exit status 1", 1},
      {"a failure without standard error", "cat >" + file("request") + "; exit 4\n", false,
       "velmora internal render returned error: exit status 4", 4},
      {"killed by a signal", "kill -TERM $$\n", false,
       "velmora internal render returned error: signal: terminated", 143},
      {"garbage on success", "cat >" + file("request") + "; printf '\\377\\377'\n", false,
       "cannot unmarshal render response: cannot parse invalid wire-format data", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each round overwrites the same script, so the engine of an earlier round must not be used
    // again.
    auto engine = new_local_engine(program("core", c.script), *processes_);
    auto request = composite_request();
    RenderResult r = engine->render(Ctx{}.with_timeout(30s), request);
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->text(), c.want_text);
    // The extra wrap imitates a caller that adds its own context, and shows that the child's
    // status can still be found below it.
    EXPECT_EQ(errors::exit_status(Error::wrap(*r.error, "cannot render composite resource")),
              c.want_status);
    EXPECT_EQ(r.response.has_value(), c.want_response);
    if (c.want_response) {
      EXPECT_EQ(*r.response, composite_response("Partial"));
    }
  }
}

TEST_F(LocalEngine, AnEngineThatOutlivesTheDeadlineIsKilledAndEndsWithStatusOne) {
  // With exec the sleep takes the place of the shell, so the process that is killed is the one
  // that sleeps, and no child is left holding the output pipes open.
  auto engine = new_local_engine(program("core", "echo 'still working' >&2; exec sleep 30\n"), *processes_);
  auto request = composite_request();
  const auto started = std::chrono::steady_clock::now();
  // The deadline leaves the shell ample time to write its line first, even on
  // a loaded machine under a sanitizer.
  RenderResult r = engine->render(Ctx{}.with_timeout(3s), request);
  // Halfway between the 3 second deadline and the 30 second sleep lies ample room: a run below 15
  // seconds cannot have waited for the script to end by itself.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);
  ASSERT_TRUE(r.error);
  // From the outside in: the engine's name, the quoted standard error, the reason the engine adds,
  // and the runner's own error.
  EXPECT_EQ(r.error->text(),
            "velmora internal render returned error with output: still working: the core engine "
            "was killed at the deadline: context deadline exceeded");
  // The child did not end by itself, so it has no status to pass on and the tool's general 1
  // applies.
  EXPECT_EQ(errors::exit_status(*r.error), 1);
  EXPECT_FALSE(r.response);
}

// An engine the user interrupted was not killed at any deadline, and the
// failure says so.
TEST_F(LocalEngine, AnInterruptedEngineIsReportedAsInterrupted) {
  // The file is created after the line on standard error, so once it exists the shell is known to
  // be running and to have written its line.
  auto engine = new_local_engine(
      program("core", "echo 'still working' >&2; touch " + file("started") + "; exec sleep 30\n"),
      *processes_);
  auto request = composite_request();
  std::stop_source interrupt;
  // Interrupts the render once the script has started. The thread also stops waiting when it is
  // itself asked to stop, which its destructor does; otherwise a script that never started would
  // leave the test waiting for this thread for good. It is declared after the stop source, and so
  // is joined before that source goes away.
  std::jthread user([&](std::stop_token done) {
    while (!done.stop_requested() && !std::filesystem::exists(file("started")))
      std::this_thread::sleep_for(10ms);
    interrupt.request_stop();
  });
  // The 60 second deadline lies beyond the 30 second sleep, so it cannot be what ends the engine.
  RenderResult r = engine->render(Ctx{.stop = interrupt.get_token()}.with_timeout(60s), request);
  ASSERT_TRUE(r.error);
  // The code must survive both wraps, as callers tell an interruption from a failure by it.
  EXPECT_EQ(r.error->code(), Code::kCancelled);
  // The colons on both sides check the place of the reason, between the quoted output and the
  // runner's error.
  EXPECT_NE(r.error->text().find(": the core engine was interrupted: "), std::string::npos)
      << r.error->text();
  EXPECT_EQ(r.error->text().find("deadline"), std::string::npos) << r.error->text();
  EXPECT_FALSE(r.response);
}

// An engine that floods standard error is not ended for it; the report quotes
// the tail of what it wrote there, and says how much came before.
TEST_F(LocalEngine, TheReportQuotesTheTailOfAFloodOfStandardError) {
  // The script writes 5000000 bytes of short lines and then a last line of 14 bytes with its line
  // break, 5000014 in all.
  auto engine = new_local_engine(
      program("core", "cat >" + file("request") +
                          "; yes e | head -c 5000000 >&2; echo 'the last line' >&2; exit 4\n"),
      *processes_);
  auto request = composite_request();
  RenderResult r = engine->render(Ctx{}.with_timeout(30s), request);
  ASSERT_TRUE(r.error);
  // Not the whole flood (compared whole, a failure would print megabytes).
  ASSERT_LT(r.error->text().size(), kEngineErrorTail + 200);
  std::string tail;
  // Of the 65536 bytes kept, the last line takes 14. The remaining 65522 are 32761 lines of two
  // bytes each, so the tail begins exactly at the start of a line.
  for (int i = 0; i < 32761; ++i) tail += "e\n";
  // The count of dropped bytes is 5000014 - 65536 = 4934478. It includes nothing for the final
  // line break, which was kept in the tail and then trimmed from the report.
  EXPECT_EQ(r.error->text(), "velmora internal render returned error with output: (" +
                                 std::to_string(5'000'014 - kEngineErrorTail) +
                                 " earlier bytes not shown) " + tail +
                                 "the last line: exit status 4");
  EXPECT_EQ(errors::exit_status(*r.error), 4);
}

// What the core writes is bounded: an engine that writes without end is ended
// by the runner, and the render fails with the runner's reason.
TEST_F(LocalEngine, TheEnginesOutputIsBounded) {
  ::velmora::proc::FakeRunner runner;
  // Answers in place of a process. The expectations inside run during the render, and see the
  // limits the engine passed on.
  runner.answer = [](const Ctx&, const proc::Command& cmd) -> Result<proc::Output> {
    EXPECT_EQ(cmd.max_output, kMaxEngineOutput);
    EXPECT_EQ(cmd.err_tail, kEngineErrorTail);
    return fail(Code::kDataLoss, "the program wrote more than " + std::to_string(cmd.max_output) +
                                     " bytes to its standard output");
  };
  auto engine = new_local_engine("/opt/core/velmora", runner);
  auto request = composite_request();
  RenderResult r = engine->render(Ctx{}.with_timeout(10s), request);
  ASSERT_TRUE(r.error);
  // The bound is 512 times 1048576, or 536870912 bytes. The fake's error carries no captured
  // output, so the report has no quoted part.
  EXPECT_EQ(r.error->text(),
            "velmora internal render returned error: the program wrote more than 536870912 bytes to its "
            "standard output");
  // One command shows that the fake was really asked, and that the engine does not try again after
  // a failure.
  ASSERT_EQ(runner.commands().size(), 1u);
}

TEST_F(LocalEngine, AMissingBinaryFailsAsAProcessError) {
  auto engine = new_local_engine(file("absent"), *processes_);
  auto request = composite_request();
  RenderResult r = engine->render(Ctx{}, request);
  ASSERT_TRUE(r.error);
  // Nothing ran, so there is neither a status nor standard error, and the runner's reason follows
  // the engine's name directly.
  EXPECT_EQ(r.error->text(), "velmora internal render returned error: fork/exec " +
                                 file("absent") + ": No such file or directory");
}

// The engines of the flags run their processes through the run's runner; a
// render without one starts nothing and says why.
TEST_F(LocalEngine, TheEnginesOfTheFlagsUseTheRunsRunnerOrFailWithoutOne) {
  ::velmora::proc::FakeRunner runner;
  runner.answer = [](const Ctx&, const proc::Command&) -> Result<proc::Output> {
    // A plain error without captured output, for which the engine must fall back to an empty
    // standard error.
    return fail(Code::kUnknown, "exit status 9");
  };
  auto log = log::new_nop_logger();
  const EngineFlags local{.velmora_binary = "/opt/core/velmora"};
  auto request = composite_request();
  RenderResult ran = new_engine_from_flags(local, *log, {.processes = &runner})->render(Ctx{}, request);
  ASSERT_TRUE(ran.error);
  EXPECT_EQ(ran.error->text(), "velmora internal render returned error: exit status 9");
  ASSERT_EQ(runner.commands().size(), 1u);
  EXPECT_EQ(runner.commands()[0].program, "/opt/core/velmora");

  // Empty clients hold a null process runner. The engine still gets built, and the missing runner
  // is reported only by the render, before the request is encoded.
  RenderResult none = new_engine_from_flags(local, *log, {})->render(Ctx{}, request);
  ASSERT_TRUE(none.error);
  EXPECT_EQ(none.error->text(), "no process runner given for the render");
}

// Stands in for the container run: records what it was asked and answers
// what the case says.
class FakeRunner final : public ContainerRunner {
 public:
  // Applies each option to a configuration, since an option is a function and cannot be compared.
  // Tests then look at the fields the options set.
  containers::RunResult run(const Ctx&, std::string_view image,
                            const std::vector<containers::RunContainerOption>& options) override {
    // The view is copied into a string, because the tests read it after the call has returned.
    image_ = image;
    for (const auto& o : options) o(config_);
    return answer;
  }
  containers::RunResult answer;
  std::string image_;
  // Builds up over calls, so each test or case takes a new runner.
  containers::RunContainerConfig config_;
};

TEST(DockerEngine, RunsTheCoreImageWithTheRequestAndTheGatewayHost) {
  FakeRunner runner;
  runner.answer.out = response_bytes("FromDocker");
  auto log = log::new_nop_logger();
  // Neither a Docker client nor a helper runner is given. That works because render reaches both
  // only through the default container runner, which the fake replaces.
  auto engine = new_docker_engine("core.example/velmora:1", *log, nullptr, nullptr, &runner);
  auto request = composite_request();
  RenderResult r = engine->render(Ctx{}, request);
  ASSERT_FALSE(r.error) << r.error->text();
  EXPECT_EQ(*r.response, composite_response("FromDocker"));
  EXPECT_EQ(runner.image_, "core.example/velmora:1");
  EXPECT_EQ(runner.config_.container_config.cmd, (std::vector<std::string>{"internal", "render"}));
  EXPECT_EQ(runner.config_.host_config.extra_hosts,
            (std::vector<std::string>{"host.docker.internal:host-gateway"}));
  // The engine learns its network's name in setup, which this test does not call, and leaves the
  // network option out while that name is empty.
  EXPECT_FALSE(runner.config_.network_config) << "no network before a set-up";
  // The caller's request is rewritten, and that is what the engine got.
  EXPECT_EQ(request.get_composite()->functions,
            (std::vector<wire::FunctionInput>{{"dev", "host.docker.internal:9443"},
                                              {"ctx", "host.docker.internal:4100"},
                                              {"box", "fn-box:9443"}}));
  // The bytes must match the request as it is after the call, which shows that the addresses were
  // rewritten before the encoding.
  ASSERT_TRUE(runner.config_.stdin_data);
  EXPECT_EQ(proto::codec::unmarshal_request(*runner.config_.stdin_data).value(), request);
}

// What --verbose shows of a render in a container: the image and the network,
// never the request nor the Secrets it carries.
TEST(DockerEngine, TheLogHoldsNoRequestNorSecret) {
  FakeRunner runner;
  runner.answer.out = response_bytes("FromDocker");
  // Declared before the logger, whose sink refers to it on every line.
  std::vector<std::string> lines;
  auto log = log::new_logr_logger(
      {.sink = log::new_console_sink([&](std::string_view l) { lines.emplace_back(l); }),
       .verbosity = 0,
       .values = {}});
  auto engine = new_docker_engine("core.example/velmora:1", *log, nullptr, nullptr, &runner);
  auto request = composite_request();
  // Gives the request something that must not be logged, so the exact comparison below means more
  // than it would with an empty request.
  request.get_composite()->credentials = {proto::protobuf::Struct{
      json::Object{{"kind", "Secret"}, {"data", json::Object{{"password", "aHVudGVyMg=="}}}}}};
  RenderResult r = engine->render(Ctx{}, request);
  ASSERT_FALSE(r.error) << r.error->text();
  // A single line means that the request cannot have gone out in a second one.
  ASSERT_EQ(lines.size(), 1u);
  const std::string& line = lines[0];
  // Compares everything after the first tab, so any field added to the line fails the test.
  // Without a tab, npos + 1 is 0 and the whole line is compared.
  EXPECT_EQ(line.substr(line.find('\t') + 1),
            "DEBUG\tRunning velmora internal render in Docker\t"
            R"({"image": "core.example/velmora:1", "network": ""})"
            "\n");
}

TEST(DockerEngine, FailuresCarryTheEngineStandardError) {
  struct Case {
    std::string name;
    containers::RunResult answer;
    bool want_response;
    std::string want_text;
  };
  const std::string partial = response_bytes("Partial");
  // The fatal path quotes the standard error held by the exit error, the other failures quote the
  // one in the run's result, so both carry the same text here. Output together with status 1 is
  // ignored, as only status 3 announces a partial response. The daemon's failure is not a
  // container's exit at all and is wrapped as it is. With 5000 bytes dropped, the note about them
  // comes before the trimmed text.
  const Case cases[] = {
      {"fatal with output",
       {.out = partial,
        .err = "fatal step",
        .error = containers::container_exit_error(3, "fatal step")},
       true,
       "velmora internal render in Docker: pipeline returned fatal: fatal step"},
      {"fatal without output",
       {.out = "", .err = "nothing", .error = containers::container_exit_error(3, "nothing")},
       false,
       "velmora internal render in Docker returned error with output: nothing: container exited "
       "with status 3"},
      {"fatal with garbage",
       {.out = "\xff\xff", .err = "bad", .error = containers::container_exit_error(3, "bad")},
       false,
       "cannot unmarshal partial render response after pipeline fatal: bad: cannot parse invalid "
       "wire-format data"},
      {"another status",
       {.out = partial, .err = "broken", .error = containers::container_exit_error(1, "broken")},
       false,
       "velmora internal render in Docker returned error with output: broken: container exited "
       "with status 1"},
      {"a daemon failure",
       {.error = Error(Code::kNotFound, "failed to pull image \"core:1\": not found")},
       false,
       "velmora internal render in Docker returned error: failed to pull image "
       "\"core:1\": not found"},
      {"garbage on success",
       {.out = "\xff\xff"},
       false,
       "cannot unmarshal render response: cannot parse invalid wire-format data"},
      {"a flood of standard error",
       {.out = "",
        .err = "the end\n",
        .err_dropped = 5000,
        .error = containers::container_exit_error(1, "the end\n")},
       false,
       "velmora internal render in Docker returned error with output: (5000 earlier bytes not "
       "shown) the end: container exited with status 1"},
      {"fatal after a flood of standard error",
       {.out = partial,
        .err = "fatal step",
        .err_dropped = 7,
        .error = containers::container_exit_error(3, "fatal step")},
       true,
       "velmora internal render in Docker: pipeline returned fatal: (7 earlier bytes not shown) "
       "fatal step"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRunner runner;
    runner.answer = c.answer;
    auto log = log::new_nop_logger();
    auto engine = new_docker_engine("core:1", *log, nullptr, nullptr, &runner);
    auto request = composite_request();
    RenderResult r = engine->render(Ctx{}, request);
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->text(), c.want_text);
    // Unlike the local engine, which passes on a child's 5 as 5, this one ends with 1 even for a
    // container that exited with 3.
    EXPECT_EQ(errors::exit_status(*r.error), 1) << "a container's status is never passed on";
    EXPECT_EQ(r.response.has_value(), c.want_response);
  }
}

// Standard output is bounded; of standard error, however much, the tail is
// kept for the report.
TEST(DockerEngine, BoundsWhatItCapturesOfEachStream) {
  FakeRunner runner;
  // The response has to decode, or the render would fail before the limits are looked at.
  runner.answer.out = response_bytes("x");
  auto log = log::new_nop_logger();
  auto engine = new_docker_engine("core:1", *log, nullptr, nullptr, &runner);
  auto request = composite_request();
  RenderResult r = engine->render(Ctx{}, request);
  ASSERT_FALSE(r.error) << r.error->text();
  EXPECT_EQ(runner.config_.max_output, kMaxEngineOutput);
  EXPECT_EQ(runner.config_.err_tail, kEngineErrorTail);
}

// The functions sit in a different part of an operation request, so this covers the second branch
// of the lookup that precedes the rewriting.
TEST(DockerEngine, OperationRequestsAreRewrittenToo) {
  FakeRunner runner;
  runner.answer.out = response_bytes("x");
  auto log = log::new_nop_logger();
  auto engine = new_docker_engine("core:1", *log, nullptr, nullptr, &runner);
  wire::OperationInput op;
  op.functions = {{"f", "localhost:1"}};
  // The input is copied into the request, so the rewritten address must be read from the request
  // and not from op.
  wire::RenderRequest request{.meta = wire::RequestMeta{}, .input = op};
  (void)engine->render(Ctx{}, request);
  EXPECT_EQ(request.get_operation()->functions[0].address, "host.docker.internal:1");
}

}  // namespace
}  // namespace velmora::render
