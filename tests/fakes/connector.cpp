/*
 * Runs two threads between a set of FIFOs and an HTTP endpoint. The reader polls the pipes, cuts
 * their bytes into lines, parses each, asks the script for a reply, records the line and queues
 * the reply by due time; the sender takes the front of the queue once due and posts it. Both
 * publish into one state under mu_, with one condition variable waking waiting tests and another
 * waking the sender. The set of pipes stays fixed while the threads run, so the reader uses it
 * without the lock.
 */
#include "fakes/connector.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "connector/pipes.h"

namespace vorla::fakes {

namespace {

// Keeps only letters, digits and "-_.~" and turns every other byte into a percent sign and two hex
// digits: a space (0x20) becomes "%20".
std::string UrlEncode(const std::string& s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // Unsigned, because a negative char would be invalid for isalnum and would index outside hex
  // after the shift.
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string Errno(const std::string& what) { return what + ": " + std::strerror(errno); }

}  // namespace

// The checks run left to right for a reason: json is const here, and operator[] on a const object
// needs the key to exist. A missing or non-string value gives "".
std::string ReceivedLine::ReqID() const {
  return parsed && json.is_object() && json.contains("req_id") && json["req_id"].is_string()
             ? json["req_id"].get<std::string>()
             : "";
}

std::string ReceivedLine::Command() const {
  return parsed && json.is_object() && json.contains("command") && json["command"].is_string()
             ? json["command"].get<std::string>()
             : "";
}

std::vector<std::string> ReceivedLine::Serials() const {
  std::vector<std::string> out;
  if (!parsed || !json.is_object() || !json.contains("meter") || !json["meter"].is_array()) return out;
  for (const auto& m : json["meter"]) {
    // An entry without a usable serial still adds "", so positions match the meter array and the
    // built call-back has one entry per meter.
    out.push_back(m.is_object() && m.contains("serial_number") && m["serial_number"].is_string()
                      ? m["serial_number"].get<std::string>()
                      : "");
  }
  return out;
}

FakeConnector::FakeConnector(Options opts) : opts_(std::move(opts)) {}

FakeConnector::~FakeConnector() { Stop(); }

Status FakeConnector::Start() {
  if (started_) return Fail("fake connector: already started");
  if (opts_.createPipes) {
    struct stat st {};
    // A directory that already exists is left as it is; only a missing one is created.
    if (::lstat(opts_.dir.c_str(), &st) != 0) {
      if (auto s = connector::CreatePipeDir(opts_.dir); !s) return s;
    }
  }
  for (const auto& com : opts_.comTypes) {
    std::string path = opts_.dir + "/" + com + ".fifo";
    // EEXIST is accepted, so pipes left from an earlier run are reused.
    if (opts_.createPipes && ::mkfifo(path.c_str(), 0644) != 0 && errno != EEXIST) {
      ClosePipes();
      return Fail(Errno("fake connector: mkfifo " + path));
    }
    Pipe p;
    p.comType = com;
    // O_NONBLOCK lets the open return although no writer is there yet; O_NOFOLLOW refuses a
    // symbolic link as the last path component.
    p.readFd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (p.readFd < 0) {
      ClosePipes();
      return Fail(Errno("fake connector: open " + path));
    }
    struct stat st {};
    // Checks the opened descriptor rather than the path, so the answer is about what will really
    // be read. The pipe is not in pipes_ yet, so its descriptor is closed by hand.
    if (::fstat(p.readFd, &st) != 0 || !S_ISFIFO(st.st_mode)) {
      ::close(p.readFd);
      ClosePipes();
      return Fail("fake connector: " + path + " is not a pipe");
    }
    // Best effort: a refused size leaves the pipe as it is and does not fail Start.
    if (opts_.pipeSize > 0) ::fcntl(p.readFd, F_SETPIPE_SZ, opts_.pipeSize);
    // Must follow the open for reading: a non-blocking open for writing fails while the FIFO has
    // no reader.
    p.holdFd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (p.holdFd < 0) {
      ::close(p.readFd);
      ClosePipes();
      return Fail(Errno("fake connector: open for holding " + path));
    }
    pipes_.push_back(std::move(p));
  }
  if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
    ClosePipes();
    return Fail(Errno("fake connector: pipe"));
  }
  started_ = true;
  reader_ = std::thread([this] { ReadLoop(); });
  sender_ = std::thread([this] { SendLoop(); });
  return {};
}

// Joins both threads before closing anything they use, and waits for a call-back already being
// posted. It must not be called from the script or the line hook, which run on the reader thread
// it joins. A second call finds nothing left to do.
void FakeConnector::Stop() {
  if (!started_) {
    ClosePipes();
    return;
  }
  {
    // Set under the lock so the sender cannot miss the notification between testing stop_ and
    // going to sleep.
    std::lock_guard lk(mu_);
    stop_ = true;
  }
  char b = 1;
  // Makes wake_[0] readable, which ends the reader's poll at once instead of at its timeout.
  [[maybe_unused]] auto n = ::write(wake_[1], &b, 1);
  sendCv_.notify_all();
  if (reader_.joinable()) reader_.join();
  if (sender_.joinable()) sender_.join();
  ClosePipes();
  for (int& fd : wake_) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  started_ = false;
}

void FakeConnector::ClosePipes() {
  for (auto& p : pipes_) {
    if (p.readFd >= 0) ::close(p.readFd);
    if (p.holdFd >= 0) ::close(p.holdFd);
  }
  pipes_.clear();
}

void FakeConnector::SetScript(Script s) {
  std::lock_guard lk(mu_);
  script_ = std::move(s);
}

void FakeConnector::SetOnLine(std::function<void(const ReceivedLine&)> f) {
  std::lock_guard lk(mu_);
  onLine_ = std::move(f);
}

bool FakeConnector::WaitFor(const std::function<bool(const State&)>& pred, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(mu_);
  // The predicate is also tested before waiting and once more at the timeout, so a state that
  // already fits returns true at once.
  return cv_.wait_for(lk, timeout, [&] { return pred(state_); });
}

bool FakeConnector::WaitForLines(size_t n, std::chrono::milliseconds timeout) const {
  return WaitFor([n](const State& s) { return s.lines.size() >= n; }, timeout);
}

bool FakeConnector::WaitForCallbacks(size_t n, std::chrono::milliseconds timeout) const {
  return WaitFor([n](const State& s) { return s.callbacks.size() >= n; }, timeout);
}

std::vector<ReceivedLine> FakeConnector::Lines() const {
  std::lock_guard lk(mu_);
  return state_.lines;
}

std::vector<CallbackResult> FakeConnector::Callbacks() const {
  std::lock_guard lk(mu_);
  return state_.callbacks;
}

void FakeConnector::ReadLoop() {
  std::vector<struct pollfd> fds;
  // Entry i of fds belongs to pipes_[i]; the wake pipe comes last, which is why the loop below
  // stops one short of the end.
  for (const auto& p : pipes_) fds.push_back({p.readFd, POLLIN, 0});
  fds.push_back({wake_[0], POLLIN, 0});
  char buf[65536];
  for (;;) {
    {
      std::lock_guard lk(mu_);
      if (stop_) return;
    }
    // An interrupted poll leaves revents untouched, so old flags would be taken for new input.
    for (auto& f : fds) f.revents = 0;
    int n = ::poll(fds.data(), fds.size(), 1000);
    if (n < 0 && errno != EINTR) return;
    if (fds.back().revents) return;
    for (size_t i = 0; i + 1 < fds.size(); ++i) {
      if (!(fds[i].revents & POLLIN)) continue;
      ssize_t got = ::read(pipes_[i].readFd, buf, sizeof buf);
      if (got <= 0) continue;
      auto& partial = pipes_[i].partial;
      partial.append(buf, static_cast<size_t>(got));
      size_t nl;
      // One read may hold several lines or a piece of one: "a\nb" hands on "a" and keeps "b" until
      // its line feed arrives.
      while ((nl = partial.find('\n')) != std::string::npos) {
        std::string text = partial.substr(0, nl);
        partial.erase(0, nl + 1);
        HandleLine(pipes_[i].comType, std::move(text));
      }
    }
  }
}

void FakeConnector::HandleLine(const std::string& comType, std::string text) {
  ReceivedLine line;
  line.comType = comType;
  line.line = std::move(text);
  // With exceptions off, bad input gives a discarded value; it is swapped for null below, and
  // parsed tells it from a line that really says null.
  line.json = nlohmann::json::parse(line.line, nullptr, false);
  line.parsed = !line.json.is_discarded();
  if (!line.parsed) line.json = nullptr;

  std::function<void(const ReceivedLine&)> onLine;
  Script script;
  {
    // Copies the callbacks so they run without the lock and may use the connector's own setters
    // and getters.
    std::lock_guard lk(mu_);
    onLine = onLine_;
    script = script_;
  }
  if (onLine) onLine(line);
  Reply reply = script ? script(line) : Reply::Silent();
  {
    std::lock_guard lk(mu_);
    // Recorded after the script has run and under the same lock as the queueing, so a test that
    // sees the line knows its reply is already queued.
    state_.lines.push_back(line);
    if (reply.kind != Reply::Kind::Silent && opts_.callbackPort != 0) {
      Pending p{std::chrono::steady_clock::now() + reply.delay, line, std::move(reply)};
      // Finds the first entry due later than this one, so equal due times keep arrival order: with
      // 100, 200 and 300 queued, a new 200 goes before 300.
      auto at = std::upper_bound(pending_.begin(), pending_.end(), p.due,
                                 [](auto due, const Pending& q) { return due < q.due; });
      pending_.insert(at, std::move(p));
      sendCv_.notify_all();
    }
  }
  cv_.notify_all();
}

void FakeConnector::SendLoop() {
  std::unique_lock lk(mu_);
  for (;;) {
    if (stop_) return;
    if (pending_.empty()) {
      sendCv_.wait(lk);
      continue;
    }
    auto due = pending_.front().due;
    if (std::chrono::steady_clock::now() < due) {
      // Also wakes when a reply is queued, and the loop then looks at the front again, since the
      // new one may be due earlier.
      sendCv_.wait_until(lk, due);
      continue;
    }
    Pending p = std::move(pending_.front());
    pending_.pop_front();
    // The exchange may take seconds; without the lock the reader goes on recording and queueing
    // meanwhile. Call-backs go out one at a time.
    lk.unlock();
    CallbackResult r = Post(p.line, p.reply);
    lk.lock();
    state_.callbacks.push_back(std::move(r));
    cv_.notify_all();
  }
}

std::string FakeConnector::CallbackBody(const ReceivedLine& line, const Reply& reply) {
  if (reply.rawBody) return *reply.rawBody;
  nlohmann::ordered_json body;
  body["uuid"] = line.ReqID();
  body["command"] = line.Command();
  body["result"] = reply.kind == Reply::Kind::Fail ? "fail" : "success";
  auto data = nlohmann::ordered_json::array();
  if (!reply.data.empty()) {
    for (const auto& d : reply.data) data.push_back(d);
  } else {
    for (const auto& s : line.Serials()) data.push_back({{"serial_number", s}});
  }
  // With neither scripted entries nor meters in the line, the key is left out rather than sent as
  // an empty array.
  if (!data.empty()) body["data"] = std::move(data);
  return body.dump();
}

// Makes one HTTP exchange on its own io_context and blocks until it ends. Transport errors land in
// error with status 0; an HTTP error status counts as an answer.
CallbackResult FakeConnector::Post(const ReceivedLine& line, const Reply& reply) const {
  namespace beast = boost::beast;
  namespace bhttp = boost::beast::http;
  namespace net = boost::asio;
  using tcp = net::ip::tcp;

  CallbackResult out;
  out.reqID = line.ReqID();
  out.body = CallbackBody(line, reply);
  std::string target = "/meters/ami-control/callback?source=" + UrlEncode(reply.source);
  if (!reply.portal.empty()) target += "&portal=" + UrlEncode(reply.portal);

  net::io_context ioc;
  tcp::resolver resolver(ioc);
  beast::tcp_stream stream(ioc);
  bhttp::request<bhttp::string_body> req{bhttp::verb::post, target, 11};
  req.set(bhttp::field::host, opts_.callbackHost + ":" + std::to_string(opts_.callbackPort));
  req.set(bhttp::field::content_type, "application/json");
  req.body() = out.body;
  // Sets Content-Length from the body, so it must come after the body is assigned.
  req.prepare_payload();
  beast::flat_buffer buf;
  bhttp::response<bhttp::string_body> resp;
  beast::error_code failure;

  boost::system::error_code ec;
  auto endpoints = resolver.resolve(opts_.callbackHost, std::to_string(opts_.callbackPort), ec);
  if (ec) {
    out.error = "resolve: " + ec.message();
    return out;
  }
  // Beast applies this limit to asynchronous operations only, hence the handlers below. The one
  // deadline covers connect, write and read together, but not the resolve above.
  stream.expires_after(std::chrono::seconds(10));
  stream.async_connect(endpoints, [&](beast::error_code e, const tcp::endpoint&) {
    if (e) {
      failure = e;
      return;
    }
    bhttp::async_write(stream, req, [&](beast::error_code e2, size_t) {
      if (e2) {
        failure = e2;
        return;
      }
      bhttp::async_read(stream, buf, resp, [&](beast::error_code e3, size_t) { failure = e3; });
    });
  });
  // Returns when the chain of handlers has ended, so the locals they capture by reference outlive
  // them.
  ioc.run();
  if (failure) {
    out.error = failure.message();
    return out;
  }
  out.status = static_cast<int>(resp.result_int());
  out.answer = resp.body();
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  return out;
}

}  // namespace vorla::fakes
