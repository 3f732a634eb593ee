// A local stand-in for an SMSFinder gateway's socket interface: a TCP
// server on 127.0.0.1 that reads JSON objects written with nothing around
// them, records each (per connection, in arrival order) and answers as the
// test scripts it: bytes written back (the connection stays open), a closed
// connection, or no answer at all until the test releases it (hang).
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vorla::testing {

struct TcpAnswer {
  enum class Kind { Write, Close, Hang };
  Kind kind = Kind::Write;
  std::string bytes;

  static TcpAnswer Bytes(std::string b) { return {Kind::Write, std::move(b)}; }
  static TcpAnswer Closed() { return {Kind::Close, {}}; }
  static TcpAnswer Hang() { return {Kind::Hang, {}}; }
};

class SMSFinderTcpFake {
 public:
  // Called on the server's thread for each object received: its text and
  // its place on the connection (0 for the first).
  using Script = std::function<TcpAnswer(const std::string& object, size_t index)>;

  SMSFinderTcpFake();
  ~SMSFinderTcpFake();
  SMSFinderTcpFake(const SMSFinderTcpFake&) = delete;
  SMSFinderTcpFake& operator=(const SMSFinderTcpFake&) = delete;

  int port() const;
  void OnObject(Script script);

  // Connections accepted since the last Clear, each with the objects it
  // sent, as sent.
  std::vector<std::vector<std::string>> Connections() const;
  // WaitObjects waits until n objects have arrived since the last Clear.
  bool WaitObjects(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // WaitClosed waits until the client has closed every connection accepted.
  bool WaitClosed(std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // ReleaseHung closes every connection held without an answer.
  void ReleaseHung();
  void Clear();

 private:
  struct Impl;
  friend struct Impl;
  size_t Opened();
  void Closed();
  TcpAnswer Decide(size_t conn, const std::string& object, size_t index);

  std::unique_ptr<Impl> impl_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::vector<std::string>> conns_;
  size_t base_ = 0;  // connections before the last Clear
  size_t open_ = 0;
  Script script_;
};

}  // namespace vorla::testing
