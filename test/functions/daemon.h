#pragma once

// Test suites that run the test function and the stand-in engine as images in
// a Docker daemon of their own.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test/images/images.h"
#include "test/peers/dockerd.h"

namespace velmora::test::functions {

// An image holding `program` (the test function) as /bin/function, with
// `entrypoint` as its entry point and the function port 9443/tcp exposed.
images::Spec function_image(std::string ref, std::string program,
                            std::string entrypoint = "/bin/function");

// An image holding `program` (the stand-in engine) as its entry point
// /bin/velmora; a non-empty `fault` is set as STANDIN_ENGINE_FAULT.
images::Spec engine_image(std::string ref, std::string program, std::string fault = "");

// A suite against one daemon: the suite's SetUpTestSuite calls start_daemon;
// TearDownTestSuite stops it. When the daemon or an image could not be made,
// every test of the suite fails with that error; otherwise the docker CLI
// checks after each test that no container or network was left behind.
class DaemonSuite : public ::testing::Test {
 protected:
  // Starts the daemon, points this process's Docker environment at it and
  // builds `images` in it.
  static void start_daemon(const std::vector<images::Spec>& images);
  static void TearDownTestSuite();
  void SetUp() override;
  void TearDown() override;

  // The docker CLI's answer, against this daemon, without its last newline.
  // A CLI that cannot be run fails the running test.
  static std::string docker(std::vector<std::string> args);
  static const peers::Dockerd& daemon() { return *daemon_; }

 private:
  static inline peers::Dockerd* daemon_ = nullptr;
  static inline std::string* failure_ = nullptr;
  std::pair<std::string, std::string> before_;
};

}  // namespace velmora::test::functions
