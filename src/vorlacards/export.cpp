/*
 * Turns new cards into lines of text and appends them to a file chosen by the export option,
 * inside a directory that is checked before use. OpenExport settles the file name, gets a checked
 * directory descriptor from OpenExportDir and opens the file relative to it, so the directory's
 * path is not looked up a second time. The ExportFile it returns owns the file's descriptor; the
 * caller formats cards with ExportLine and passes the text to Append. While checks are still
 * running, descriptors sit in Fd, which closes them on an early return.
 */
#include "vorlacards/export.h"

#include <fcntl.h>
#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <system_error>

#include <date/tz.h>

#include "vorlacards/quote.h"

namespace vorla::vorlacards {

namespace {

std::string Why(int err) { return std::generic_category().message(err); }

bool IsPattern(std::string_view s) { return s.find_first_of("*?[") != std::string_view::npos; }

// Closes a descriptor on every way out.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  int release() {
    int f = fd;
    fd = -1;
    return f;
  }
};

Result<std::string> FirstMatch(const std::string& pattern) {
  glob_t g{};
  const int rc = ::glob(pattern.c_str(), 0, nullptr, &g);  // matches sorted
  std::string first;
  // Copied out here because globfree releases the array; the return code is judged after that, so
  // the failures free it too.
  if (rc == 0 && g.gl_pathc > 0) first = g.gl_pathv[0];
  ::globfree(&g);
  if (rc == GLOB_NOMATCH || (rc == 0 && first.empty()))
    return Fail("no card export directory matches " + Quote(pattern));
  if (rc != 0) {
    return Fail(std::string("error creating filepath glob: ") +
                (rc == GLOB_NOSPACE ? "out of memory" : "read error"));
  }
  return first;
}

}  // namespace

Result<std::string> ExportFileName(std::string_view option, const std::string& portal, const std::string& runDate) {
  // Whatever passes here is one of three nine-character names; OpenExport's substr(6) and the
  // untested last return below depend on that.
  if (option.size() != 9 || (option != kExportWuk && option != kExportZif && option != kExportHed))
    return Fail("invalid export option", ErrorKind::InvalidInput);
  // The portal key becomes part of a file name.
  if (portal.empty() || portal.find_first_of(std::string_view("/\0", 2)) != std::string::npos)
    return Fail("portal key " + Quote(portal) + " cannot name an export file", ErrorKind::InvalidInput);
  if (option == kExportWuk) return "zopins." + portal + ".txt";
  if (option == kExportZif) return "ZIFE" + runDate + ".DAT";
  return "HED" + portal + ".txt";
}

std::string FormatG(double v) {
  char sci[64];
  auto r = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
  const std::string_view s(sci, static_cast<size_t>(r.ptr - sci));
  const size_t e = s.find('e');
  if (e == std::string_view::npos) return std::string(s);  // inf, nan
  int exp = 0;
  // from_chars accepts a minus sign but no plus, so a plus is stepped over: "1e+06" reads as 6,
  // "1.5e-05" as -5.
  std::from_chars(s.data() + e + 1 + (s[e + 1] == '+' ? 1 : 0), s.data() + s.size(), exp);
  // 100000 has exponent 5 and is written out in full; 1000000 has exponent 6 and stays "1e+06".
  if (exp < -4 || exp >= 6) return std::string(s);
  char fixed[64];
  r = std::to_chars(fixed, fixed + sizeof fixed, v, std::chars_format::fixed);
  return std::string(fixed, r.ptr);
}

std::string CompactDate(database::Time t, const date::time_zone* zone) {
  // Without a zone the UTC seconds are merely relabelled as local ones, so both cases go on with
  // the same type.
  const auto local = zone ? zone->to_local(t) : date::local_seconds{t.time_since_epoch()};
  const date::year_month_day ymd{std::chrono::floor<date::days>(local)};
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d%02u%02u", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                static_cast<unsigned>(ymd.day()));
  return buf;
}

std::string ExportLine(std::string_view option, const database::VorlaCard& card) {
  const std::string serial = std::to_string(card.SerialNumber);
  // This goes through a double, so 50.00 comes out as "50"; the exporthed line uses
  // ToDecimalString instead.
  const std::string value = FormatG(card.Value.AsMajorUnits());
  if (option == kExportWuk)
    return serial + " " + card.Coupon + " " + value + " " + CompactDate(card.Expires, nullptr) + " " + card.Portal +
           "\n";
  if (option == kExportZif) return "1325," + card.Coupon + "," + value + "," + card.Portal + "," + serial + ",\n";
  if (option == kExportHed) return serial + ",\"" + card.Coupon + "\"," + card.Value.ToDecimalString() + "\n";
  return "";
}

// Closes the descriptor held so far before taking the other's, and leaves -1 behind so that one
// object closes it. Without the self-check, a self-move would close the descriptor and then lose
// it.
ExportFile& ExportFile::operator=(ExportFile&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    kind_ = std::move(o.kind_);
    o.fd_ = -1;
  }
  return *this;
}

ExportFile::~ExportFile() {
  if (fd_ >= 0) ::close(fd_);  // an error of the close changes nothing written
}

Status ExportFile::Append(std::string_view lines) {
  const std::string prefix = "error writing " + kind_ + " file: ";
  if (fd_ < 0) return Fail(prefix + "file is not open");
  // One write for all the lines, so a run's lines stay together beside
  // another run's; the rest only when the file took part of them.
  while (!lines.empty()) {
    const ssize_t n = ::write(fd_, lines.data(), lines.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // What earlier rounds of the loop wrote stays in the file, so a failure can leave part of
      // the lines behind.
      return Fail(prefix + Why(errno));
    }
    lines.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Result<int> OpenExportDir(const std::string& setting) {
  std::string path = setting;
  const bool pattern = IsPattern(setting);
  if (pattern) {
    auto m = FirstMatch(setting);
    if (!m) return std::unexpected(m.error());
    path = *m;
  }
  if (path.empty()) return Fail("no card export directory set");
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) {
    // A missing directory is created for a literal path; a pattern's match that has vanished since
    // the glob is an error.
    if (errno != ENOENT || pattern)
      return Fail("failed to inspect card export directory " + Quote(path) + ": " + Why(errno));
    // EEXIST means something appeared at the path since the lstat; the next lstat judges whatever
    // it is. mkdir makes just the last component, so a missing parent fails here.
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
      return Fail("failed to create card export directory " + Quote(path) + ": " + Why(errno));
    if (::lstat(path.c_str(), &st) != 0)
      return Fail("failed to inspect card export directory " + Quote(path) + ": " + Why(errno));
  }
  if (S_ISLNK(st.st_mode)) return Fail("card export directory " + Quote(path) + " is a symbolic link");
  if (!S_ISDIR(st.st_mode)) return Fail("card export directory " + Quote(path) + " is not a directory");
  Fd dir{::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
  if (dir.fd < 0) {
    if (errno == ELOOP) return Fail("card export directory " + Quote(path) + " is a symbolic link");
    return Fail("failed to open card export directory " + Quote(path) + ": " + Why(errno));
  }
  // What is open is what was checked, and it is ours.
  struct stat opened{};
  if (::fstat(dir.fd, &opened) != 0)
    return Fail("failed to inspect card export directory " + Quote(path) + ": " + Why(errno));
  // Device and inode number together identify a file, so a directory swapped in after the lstat
  // shows up as a different pair.
  if (opened.st_dev != st.st_dev || opened.st_ino != st.st_ino)
    return Fail("card export directory " + Quote(path) + " changed while it was opened");
  if (opened.st_uid != ::geteuid())
    return Fail("card export directory " + Quote(path) + " is not owned by the service's user");
  return dir.release();
}

Result<ExportFile> OpenExport(std::string_view option, const std::string& dirSetting, const std::string& portal,
                              const std::string& runDate) {
  // The option and portal are judged before the directory is touched, so a refused option does not
  // create one.
  auto name = ExportFileName(option, portal, runDate);
  if (!name) return std::unexpected(name.error());
  auto dirFd = OpenExportDir(dirSetting);
  if (!dirFd) return std::unexpected(dirFd.error());
  Fd dir{*dirFd};
  const std::string kind(option.substr(6));
  const std::string prefix = "error exporting wuk file: error opening " + kind + " file: ";
  // O_NONBLOCK: a FIFO put in the file's place fails the open instead of
  // holding the request.
  Fd file{::openat(dir.fd, name->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC,
                   0600)};
  if (file.fd < 0) {
    if (errno == ELOOP) return Fail(prefix + Quote(*name) + " is a symbolic link");
    if (errno == EISDIR || errno == ENXIO) return Fail(prefix + Quote(*name) + " is not a regular file");
    return Fail(prefix + Why(errno));
  }
  struct stat st{};
  if (::fstat(file.fd, &st) != 0) return Fail(prefix + Why(errno));
  // A FIFO that already has a reader opens without an error even with O_NONBLOCK, so the type is
  // checked on the open descriptor too.
  if (!S_ISREG(st.st_mode)) return Fail(prefix + Quote(*name) + " is not a regular file");
  if (st.st_uid != ::geteuid()) return Fail(prefix + Quote(*name) + " is not owned by the service's user");
  // The 0600 given to openat applies to a new file; an existing one keeps its mode. 0640 & 077
  // leaves 040 and is refused, 0600 leaves 0.
  if ((st.st_mode & 077) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return Fail(prefix + Quote(*name) + " has mode " + mode + ": others may read or write it");
  }
  return ExportFile(file.release(), kind);
}

}  // namespace vorla::vorlacards
