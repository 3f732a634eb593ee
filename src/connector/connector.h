// Commands to AMI meters leave the service through the head-end connectors: one
// JSON object on one line, written into the named pipe (FIFO) of the meters'
// com type. Every meter of a command has a row in the request queue (table mq,
// src/database/mq.h) that carries the command's req_id; the connector reports
// the outcome through the AMI call-back, which finds the rows by that id.
//
// How a caller sends a command:
//
//   auto req = connector::New();
//   req.Cmd = connector::kConnect;
//   for (const auto& m : meters) req.AddMeter(m);          // registry records
//   // 1. queue the rows and COMMIT them, so a quick call-back finds them:
//   auto st = database::WithTx(ctx, pool, [&](database::Tx& tx) -> Status {
//     for (const auto& m : meters)
//       if (auto r = database::AddToMQTx(ctx, tx, req, m); !r) return r;
//     return {};
//   });
//   // 2. only then write the line (Send takes no database handle on purpose):
//   if (st) st = req.Send(ctx, comType);
//   // 3. a failed send leaves the rows open: finish them as failed.
//   if (!st) database::UpdateMqRecord(ctx, pool, req.ReqID, "%", "FAIL");
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/context.h"
#include "common/error.h"

namespace vorla::connector {

// Command is the command word; its text form is the word itself.
using Command = std::string;

inline constexpr std::string_view kRead = "READ";
inline constexpr std::string_view kConnect = "CONNECT";
inline constexpr std::string_view kDisconnect = "DISCONNECT";
inline constexpr std::string_view kGetState = "GETSTATE";
inline constexpr std::string_view kAddCredit = "ADDCREDIT";
inline constexpr std::string_view kSetCredit = "SETCREDIT";
inline constexpr std::string_view kEnrollPPM = "ENROLLPPM";
inline constexpr std::string_view kUnenrollPPM = "UNENROLLPPM";

// The com type of meters that no connector serves.
inline constexpr std::string_view kNoComType = "none";

// Meter is a meter entry of a request (not the registry record): each key is
// left out of the line when its text is empty.
struct Meter {
  std::string SerialNumber;  // serial_number
  std::string ID;            // id: the device identifier
  std::string Server;        // server
  bool operator==(const Meter&) const = default;
};

// Request is one command line. Account, LocID and Meter are parallel: the
// entries at one position belong to one meter.
struct Request {
  std::string ReqID;                      // req_id, always written
  std::vector<std::string> Account;       // account, left out when empty
  std::vector<std::string> LocID;         // locid, left out when empty
  std::vector<connector::Meter> Meter;    // meter, null when empty
  Command Cmd;                            // command, always written
  float Units = 0;                        // units, left out when 0

  // AddMeter appends a meter from its registry record (any record with
  // Account, LocID, SerialNumber, ID and Server).
  template <class M>
  void AddMeter(const M& m) {
    Account.push_back(m.Account);
    LocID.push_back(m.LocID);
    Meter.push_back(connector::Meter{m.SerialNumber, m.ID, m.Server});
  }

  // Send writes the request as one line into the pipe of comType. The
  // context gives the configuration (FifoPrefix, Svc.PipeOpenTimeoutMs) and
  // the logger. It waits for a reader and for room in the pipe only up to
  // the pipe deadline, so a connector that does not read cannot stall the
  // caller. Queue rows must be committed before the call.
  Status Send(const Context& ctx, std::string_view comType) const;
};

// New returns a request with a fresh random ReqID (empty when no UUID can be
// drawn) and nothing else set.
Request New();

// Encode gives the exact line (without the line feed): keys in field order,
// no white space, <, > and & escaped as in every JSON the service writes,
// units as the shortest text that reads back as the same float. A units value
// that is NaN or infinite cannot be encoded.
Result<std::string> Encode(const Request& r);

// Log form of a request.
nlohmann::ordered_json LogObject(const Request& r);

}  // namespace vorla::connector
