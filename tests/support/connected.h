// The service under test with a fake head-end connector on its pipes: the
// set-up of every HTTP test of commands to meters.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "config/config.h"
#include "fakes/connector.h"
#include "support/testserver.h"

namespace vorla::testing {

class ConnectedService {
 public:
  struct Options {
    std::string name;                   // prefix of the database name, and the pipes' FifoPrefix
    std::vector<std::string> comTypes;  // the pipes the connector reads
    bool callbacks = false;             // its scripted answers go to the service's call-back
    // Adjusts the configuration after the defaults: FifoPrefix = name and a
    // pipe deadline of 5 s.
    std::function<void(config::Config&)> configure;
  };

  // Starts the service, then the connector on the service's pipe directory
  // (a failure to start it fails the test; see ok()).
  explicit ConnectedService(Options opts);
  // Waits for the service's background tasks, then stops the connector and
  // the service.
  ~ConnectedService();
  ConnectedService(const ConnectedService&) = delete;
  ConnectedService& operator=(const ConnectedService&) = delete;

  bool ok() const { return ok_; }
  TestServer& server() { return *srv_; }
  fakes::FakeConnector& connector() { return *fake_; }

 private:
  std::unique_ptr<TestServer> srv_;
  std::unique_ptr<fakes::FakeConnector> fake_;
  bool ok_ = false;
};

}  // namespace vorla::testing
