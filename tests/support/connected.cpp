/*
 * Brings a service up before the fake connector that talks to it, and takes both down in the
 * reverse order once background work has been waited for.
 */
#include "support/connected.h"

#include <chrono>
#include <utility>

#include <gtest/gtest.h>

#include "common/tasks.h"
#include "connector/pipes.h"
#include "support/testdb.h"

namespace vorla::testing {

ConnectedService::ConnectedService(Options opts) {
  srv_ = std::make_unique<TestServer>(UniqueDBName(opts.name), [&](config::Config& cfg) {
    cfg.FifoPrefix = opts.name;
    cfg.Svc.PipeOpenTimeoutMs = 5000;
    if (opts.configure) opts.configure(cfg);
  });
  // The service must exist by now, since the pipe directory comes from its final configuration;
  // port 0 stands for no call-backs.
  fake_ = std::make_unique<fakes::FakeConnector>(fakes::FakeConnector::Options{
      .dir = connector::PipeDir(&srv_->env().cfg),
      .comTypes = std::move(opts.comTypes),
      .callbackPort = static_cast<uint16_t>(opts.callbacks ? srv_->port() : 0)});
  auto st = fake_->Start();
  ok_ = st.has_value();
  if (!ok_) ADD_FAILURE() << "the fake connector did not start: " << st.error().msg;
}

ConnectedService::~ConnectedService() {
  tasks::WaitIdle(std::chrono::seconds(10));
  fake_->Stop();
  fake_.reset();
  srv_.reset();
}

}  // namespace vorla::testing
