// A local stand-in for the Airbrake service: an HTTP server on 127.0.0.1 that
// records every POST it gets (notices and route statistics) and answers 201.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace vorla::testing {

struct AirbrakeRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // Header returns the first value of name (case-insensitive), "" when absent.
  std::string Header(std::string_view name) const;
  // Json parses the body; a discarded value when it is not JSON.
  nlohmann::json Json() const;
};

class AirbrakeFake {
 public:
  AirbrakeFake();
  ~AirbrakeFake();
  AirbrakeFake(const AirbrakeFake&) = delete;
  AirbrakeFake& operator=(const AirbrakeFake&) = delete;

  // Base URL to use as the notifier's host: "http://127.0.0.1:port".
  std::string URL() const;

  // Requests received so far.
  std::vector<AirbrakeRequest> All() const;
  std::vector<AirbrakeRequest> Notices() const;     // POST /api/v3/projects/{id}/notices
  std::vector<AirbrakeRequest> RouteStats() const;  // POST /api/v5/projects/{id}/routes-stats
  // Every route entry of every statistics batch, in arrival order.
  nlohmann::json Routes() const;

  // WaitFor waits until pred() holds (checked after each request and once at
  // the start) or the timeout passes; returns pred()'s last value.
  bool WaitFor(const std::function<bool()>& pred,
               std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  bool WaitNotices(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  void Clear();

 private:
  struct Impl;
  void Record(AirbrakeRequest r);

  std::unique_ptr<Impl> impl_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<AirbrakeRequest> received_;
  uint64_t gen_ = 0;  // bumped by every request
};

}  // namespace vorla::testing
