#pragma once
// A test suite against the peers of a local development control plane, started
// once for the suite and stopped after its last test.
#include <gtest/gtest.h>

#include "test/peers/chartrepo.h"
#include "test/peers/dockerd.h"
#include "test/standin/devcp/devcp.h"

namespace velmora::test::standin {

class DevControlPlaneSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto p = DevControlPlanePeers::start();
    ASSERT_TRUE(p) << p.error().text();
    peers_ = new DevControlPlanePeers(std::move(*p));
    dockerd_ = peers_->dockerd.get();
    repo_ = peers_->charts.get();
  }
  static void TearDownTestSuite() {
    delete peers_;
    peers_ = nullptr;
    dockerd_ = nullptr;
    repo_ = nullptr;
  }

  inline static DevControlPlanePeers* peers_ = nullptr;
  inline static peers::Dockerd* dockerd_ = nullptr;  // of peers_, as is repo_
  inline static peers::ChartRepo* repo_ = nullptr;
};

}  // namespace velmora::test::standin
