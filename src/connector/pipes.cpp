/*
 * Creates the pipe directory and its pipes, and writes single lines into them without blocking
 * past a deadline. PipeDir, PipeFileName and PipeTimeout derive where and how long; CreatePipeDir
 * has to succeed before CreatePipes, which opens that directory. WriteLine then works in steps:
 * open and check the directory, open the pipe relative to it, lock it for long lines, write. Each
 * wait is a loop of non-blocking attempts that also looks at the deadline and the context's cancel
 * flag.
 */
#include "connector/pipes.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "clog/clog.h"
#include "config/config.h"

namespace vorla::connector {

namespace {

using Clock = std::chrono::steady_clock;

std::string SysErr(std::string_view op, const std::string& path, int err) {
  std::string s(op);
  s += ' ';
  s += path;
  s += ": ";
  s += std::strerror(err);
  return s;
}

// An owned file descriptor.
class Fd {
 public:
  // The default of -1 owns nothing. Copying is deleted because two owners would close the same
  // number twice, the second time perhaps a descriptor opened since by another thread.
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_;
};

// A real directory owned by this user: the checks of the pipe directory.
Status CheckOwnDir(const struct stat& st, const std::string& path) {
  // The link case can only show up with a stat from lstat, as in CreatePipeDir; WriteLine passes
  // the fstat of an open directory.
  if (S_ISLNK(st.st_mode)) return Fail(path + " is a symbolic link, not a directory");
  if (!S_ISDIR(st.st_mode)) return Fail(path + " is not a directory");
  if (st.st_uid != ::geteuid()) return Fail(path + " is not owned by the service's user");
  return {};
}

// Blocks SIGPIPE for the calling thread while a pipe is written, so a reader
// that goes away gives EPIPE instead of ending the process; a SIGPIPE raised
// meanwhile is taken off the thread before the old mask comes back.
class SigPipeGuard {
 public:
  SigPipeGuard() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGPIPE);
    sigset_t pending;
    sigemptyset(&pending);
    ::sigpending(&pending);
    // A SIGPIPE already pending before the write is not ours to swallow, so the destructor leaves
    // it in place.
    pendingBefore_ = sigismember(&pending, SIGPIPE) == 1;
    ::pthread_sigmask(SIG_BLOCK, &set_, &old_);
  }
  ~SigPipeGuard() {
    if (raised_ && !pendingBefore_) {
      // The zero time-out makes this a poll: it takes the pending signal if there is one and never
      // waits for one.
      struct timespec zero {};
      while (::sigtimedwait(&set_, nullptr, &zero) < 0 && errno == EINTR) {
      }
    }
    ::pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  void Raised() { raised_ = true; }

 private:
  sigset_t set_;
  sigset_t old_;
  bool pendingBefore_ = false;
  bool raised_ = false;
};

// Waits a little before the next attempt, never past deadline.
void Pause(std::chrono::milliseconds& step, Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  std::this_thread::sleep_for(std::clamp(step, std::chrono::milliseconds(1), std::max(left, std::chrono::milliseconds(1))));
  // Starting from 2 ms the steps run 2, 4, 8, 16, 32, then stay at 50. The sleep is cut to the
  // time left but is at least 1 ms: a step of 16 with 3 ms left sleeps 3.
  step = std::min(step * 2, std::chrono::milliseconds(50));
}

// Keeps the wait between 1 and 50 ms: 2000 ms left gives 50, so a cancel is noticed soon, and a
// passed deadline gives 1, since poll takes a negative value as no time limit.
int PollTimeout(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 1, 50));
}

bool Cancelled(const Context& ctx) { return ctx.cancelled && ctx.cancelled->load(std::memory_order_relaxed); }

std::string NotReading(std::string_view comType) {
  return "connector for com type \"" + std::string(comType) + "\" is not reading its pipe";
}

}  // namespace

std::string PipeDir(const config::Config* cfg) {
  const char* t = std::getenv("TMPDIR");
  std::string base = (t && *t) ? t : "/tmp";
  // With TMPDIR set to /var/tmp/ and the prefix a, the result is /var/tmp/vorla/a-ext; without
  // TMPDIR and prefix it is /tmp/vorla/ext.
  std::string sub = (cfg && !cfg->FifoPrefix.empty()) ? cfg->FifoPrefix + "-ext" : "ext";
  std::string joined = base + "/vorla/" + sub;
  std::string clean = std::filesystem::path(joined).lexically_normal().string();
  while (clean.size() > 1 && clean.back() == '/') clean.pop_back();
  return clean;
}

Status CheckComTypeName(std::string_view comType) {
  // A slash or ".." could lead out of the pipe directory, and a NUL would cut the name short in
  // the system calls. The test is for the substring, so a..b is refused too, while a.b passes.
  if (comType.empty() || comType.find('/') != std::string_view::npos ||
      comType.find("..") != std::string_view::npos || comType.find('\0') != std::string_view::npos) {
    return Fail("invalid com type name \"" + std::string(comType) + "\" for a connector pipe",
                ErrorKind::InvalidInput);
  }
  return {};
}

Result<std::string> PipeFileName(std::string_view comType) {
  if (auto st = CheckComTypeName(comType); !st) return Fail(st.error());
  return std::string(comType) + ".fifo";
}

std::chrono::milliseconds PipeTimeout(const config::Config* cfg) {
  if (!cfg) return kDefaultPipeTimeout;
  // A negative setting counts as 0, which still allows one attempt: WriteLine tests the deadline
  // only after a try has failed.
  return std::chrono::milliseconds(std::max(0, cfg->Svc.PipeOpenTimeoutMs));
}

Status CreatePipeDir(const std::string& dir) {
  const std::string prefix = "failed creating directory for socket files: ";
  std::filesystem::path p(dir);
  if (p.empty()) return Fail(prefix + "empty path");
  std::filesystem::path cur;
  for (const auto& part : p) {
    cur /= part;
    if (part == "/" || part.empty()) continue;
    std::string s = cur.string();
    if (::mkdir(s.c_str(), 0700) == 0) continue;
    // An existing component is accepted here whatever it is and keeps its mode; 0700 applies only
    // to directories made by this call. The checks after the loop judge the last component.
    if (errno != EEXIST) return Fail(prefix + SysErr("mkdir", s, errno));
  }
  // The directory itself: a real directory owned by us, reached without
  // following a link at its last component.
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return Fail(prefix + SysErr("lstat", dir, errno));
  if (auto ck = CheckOwnDir(st, dir); !ck) return Fail(ck.error(), prefix);
  return {};
}

Status CreatePipes(const std::string& dir, const std::vector<std::string>& comTypes) {
  Fd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  for (const auto& com : comTypes) {
    auto fail = [&](const std::string& why) {
      return Fail("failed creating socket file for " + com + " connector, err: " + why);
    };
    auto name = PipeFileName(com);
    if (!name) return fail(name.error().msg);
    if (!dfd.ok()) return fail(SysErr("open", dir, errno));
    // An existing entry is left as it is, so repeated start-ups are harmless; whether it really is
    // a pipe is checked by WriteLine.
    if (::mkfifoat(dfd.get(), name->c_str(), 0644) != 0 && errno != EEXIST)
      return fail(SysErr("mkfifo", dir + "/" + *name, errno));
  }
  return {};
}

Status WriteLine(const Context& ctx, const std::string& dir, std::string_view comType, std::string_view line,
                 Clock::time_point deadline) {
  auto log = clog::Get(&ctx);
  // The earlier of the caller's deadline and the context's own one applies.
  if (ctx.deadline && *ctx.deadline < deadline) deadline = *ctx.deadline;
  auto name = PipeFileName(comType);
  if (!name) return Fail(name.error());
  const std::string path = dir + "/" + *name;

  auto openFailed = [&](const std::string& prefix, const std::string& why) {
    log.Error("failed opening pipe file for writing", {{"error", why}, {"connector", comType}});
    return Fail(prefix + why);
  };

  // Later calls go through this descriptor rather than the path, so they act on the very directory
  // checked below, even if the path is renamed or replaced meanwhile.
  Fd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dfd.ok()) {
    int e = errno;
    if (e == ENOENT) {
      std::string why = SysErr("mkfifo", path, e);
      log.Error("failed to re-create the socket file", {{"error", why}});
      return Fail("failed to (re)create socket file: " + why);
    }
    return openFailed("failed to open socket for writing: ", SysErr("open", dir, e));
  }
  struct stat dst {};
  if (::fstat(dfd.get(), &dst) != 0) return openFailed("failed to open socket for writing: ", SysErr("stat", dir, errno));
  if (auto ck = CheckOwnDir(dst, dir); !ck) return openFailed("failed to open socket for writing: ", ck.error().msg);

  // Non-blocking, so a missing reader shows as ENXIO instead of a wait
  // without end; the wait is ours, bounded by the deadline.
  bool recreated = false;
  auto step = std::chrono::milliseconds(2);
  int raw = -1;
  for (;;) {
    raw = ::openat(dfd.get(), name->c_str(), O_WRONLY | O_APPEND | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (raw >= 0) break;
    int e = errno;
    if (e == EINTR) continue;
    // A pipe that has been removed is made again once; if it is missing a second time, the error
    // is returned instead of looping. EEXIST means another process made it first, which serves as
    // well.
    if (e == ENOENT && !recreated) {
      recreated = true;
      if (::mkfifoat(dfd.get(), name->c_str(), 0644) != 0 && errno != EEXIST) {
        std::string why = SysErr("mkfifo", path, errno);
        log.Error("failed to re-create the socket file", {{"error", why}});
        return Fail("failed to (re)create socket file: " + why);
      }
      continue;
    }
    if (e == ENXIO) {  // the pipe has no reader yet
      if (Clock::now() >= deadline || Cancelled(ctx))
        return openFailed("failed to open socket for writing: ", NotReading(comType));
      Pause(step, deadline);
      continue;
    }
    return openFailed(recreated ? "failed to write request: " : "failed to open socket for writing: ",
                      SysErr("open", path, e));
  }
  Fd fd(raw);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return openFailed("failed to open socket for writing: ", SysErr("stat", path, errno));
  // A regular file of that name would open without error and collect the commands unread, so only
  // a pipe is accepted.
  if (!S_ISFIFO(st.st_mode)) return openFailed("failed to open socket for writing: ", path + " is not a pipe");

  auto writeFailed = [&](const std::string& why) {
    log.Error("failed writing to pipe file", {{"error", why}, {"connector", comType}});
    return Fail("failed to write request: " + why);
  };

  // A line longer than PIPE_BUF may be written in parts; writers of the same
  // pipe take turns so their parts cannot interleave.
  if (line.size() > PIPE_BUF) {
    step = std::chrono::milliseconds(2);
    // The lock belongs to this opening of the pipe, so it also keeps threads of one process apart,
    // and it is released when fd closes on return.
    while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno != EWOULDBLOCK && errno != EINTR) return writeFailed(SysErr("flock", path, errno));
      if (Clock::now() >= deadline || Cancelled(ctx)) return writeFailed(NotReading(comType));
      Pause(step, deadline);
    }
  }

  SigPipeGuard guard;
  size_t off = 0;
  while (off < line.size()) {
    ssize_t n = ::write(fd.get(), line.data() + off, line.size() - off);
    if (n > 0) {
      // A non-blocking write may take only part of a long line: if 4096 of 10000 bytes went in,
      // the next round offers the remaining 5904.
      off += static_cast<size_t>(n);
      continue;
    }
    int e = n < 0 ? errno : EAGAIN;
    if (e == EINTR) continue;
    if (e == EAGAIN) {  // the pipe is full: wait for room until the deadline
      if (Clock::now() >= deadline || Cancelled(ctx)) {
        std::string why = NotReading(comType);
        // Bytes already in the pipe cannot be taken back, so the error tells how much of the line
        // a reader may still receive.
        if (off > 0) why += " (line cut after " + std::to_string(off) + " bytes)";
        return writeFailed(why);
      }
      struct pollfd pfd {fd.get(), POLLOUT, 0};
      ::poll(&pfd, 1, PollTimeout(deadline));
      continue;
    }
    if (e == EPIPE) guard.Raised();
    return writeFailed(SysErr("write", path, e));
  }
  // Success means the whole line is in the pipe, not that the connector has read it or acted on
  // it.
  return {};
}

}  // namespace vorla::connector
