// Export files of new prepaid cards, which other systems pick up from the
// card export directory: one line per card appended to one of three files.
//
// The directory is checked on every run: created (mode 0700) when missing,
// refused when it is a symbolic link, no directory, or not owned by the
// service's user. Files are opened without following a symbolic link,
// created mode 0600, and refused unless they are regular files of the
// service's user that nobody else may read or write.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"
#include "database/database.h"
#include "database/vorlacards.h"

namespace date { class time_zone; }

namespace vorla::vorlacards {

inline constexpr std::string_view kExportWuk = "exportwuk";
inline constexpr std::string_view kExportZif = "exportzif";
inline constexpr std::string_view kExportHed = "exporthed";

// The file an option appends to, in the export directory: "zopins.<portal>.txt",
// "ZIFE<run date>.DAT" or "HED<portal>.txt". Failure: "invalid export
// option"; a portal key that cannot name a file ("/", "..", empty).
Result<std::string> ExportFileName(std::string_view option, const std::string& portal, const std::string& runDate);

// ExportLine is the card's line of the option's format:
//   exportwuk  "<serial> <number> <value %g> <expiry YYYYMMDD> <portal>\n"
//   exportzif  "1325,<number>,<value %g>,<portal>,<serial>,\n"
//   exporthed  "<serial>,\"<number>\",<value with two decimals>\n"
// The expiry date is the UTC date of the card's expiry. An unknown option
// gives "".
std::string ExportLine(std::string_view option, const database::VorlaCard& card);

// FormatG writes v in its shortest decimal form that reads back as the same
// number, without trailing zeros, in exponent form ("1e+06", "1.5e-05") from
// one million up and below 0.0001.
std::string FormatG(double v);

// YYYYMMDD of t in zone (nullptr: UTC).
std::string CompactDate(database::Time t, const date::time_zone* zone);

// An export file opened for appending.
class ExportFile {
 public:
  ExportFile() = default;
  ExportFile(int fd, std::string kind) : fd_(fd), kind_(std::move(kind)) {}
  ExportFile(ExportFile&& o) noexcept : fd_(o.fd_), kind_(std::move(o.kind_)) { o.fd_ = -1; }
  ExportFile& operator=(ExportFile&& o) noexcept;
  ExportFile(const ExportFile&) = delete;
  ExportFile& operator=(const ExportFile&) = delete;
  ~ExportFile();

  bool IsOpen() const { return fd_ >= 0; }
  // Append writes the lines at the file's end. Failure: "error writing <kind>
  // file: ...".
  Status Append(std::string_view lines);

 private:
  int fd_ = -1;
  std::string kind_;  // "wuk", "zif" or "hed"
};

// OpenExportDir finds the export directory of the setting (a pattern with
// *, ? or [ names the first match in lexical order), creates it when missing
// and checks it; the directory comes back open. Failures: "error creating
// filepath glob: ...", "no card export directory matches ...", and the
// checks' refusals.
Result<int> OpenExportDir(const std::string& setting);

// OpenExport checks the option, finds and checks the directory, and opens
// (creating when missing) the option's file in it. Failures: "invalid export
// option", OpenExportDir's, and "error exporting wuk file: error opening
// <kind> file: ..." for the file.
Result<ExportFile> OpenExport(std::string_view option, const std::string& dirSetting, const std::string& portal,
                              const std::string& runDate);

}  // namespace vorla::vorlacards
