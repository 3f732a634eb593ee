// Com-type changes and the meter-level prepayment (MLPP) commands.
//
// A meter's com type says how the service reaches it. The one switch that
// needs commands to the meter is between "MultiSpeak" and "MultiSpeak_MLPP":
// entering MLPP sends ENROLLPPM at once and, after the portal's
// MlppSetcreditDelay minutes, SETCREDIT with the balance of the customer's
// unit wallet; leaving it sends UNENROLLPPM through the MLPP pipe. The same
// sender serves the customer-and-location code.
//
// Commands always follow the stored change: on a pool the queue row is
// committed before the line is written; inside a caller's transaction the row
// is written in it and the line goes out only once that transaction commits
// (a rollback sends nothing).
#pragma once

#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "common/context.h"
#include "common/error.h"
#include "database/database.h"
#include "database/meters.h"
#include "meter/ami.h"

namespace vorla::database { struct SystemUser; struct PendingCredit; }
namespace vorla::systemusers { using database::SystemUser; }

namespace vorla::meter {

inline constexpr std::string_view kComMultiSpeak = "MultiSpeak";
inline constexpr std::string_view kComMLPP = "MultiSpeak_MLPP";
inline constexpr std::string_view kAllComs = "all";

// One switch in progress: meter already carries the new com type.
struct comUpdate {
  database::Meter meter;
  std::string portal;
  std::string oldCT;
  std::string newCT;
};

// EachMeterWithCom hands the portal's meters of com type com ("all":
// every one, otherwise compared exactly) with their com types to fn as they
// are read. Errors: the listing's (logged), or fn's, unwrapped.
Status EachMeterWithCom(const Context& ctx, database::Database& db, const std::string& portal,
                        const std::string& com, const std::function<Status(const MeterCom&)>& fn);

// UpdateMeterComType switches the meter to comType in a transaction of its
// own, then sends the MLPP commands and writes a "comchange" life note. A
// meter that already has the type is left alone (empty Data). When the context
// carries a user, a meter of a portal that user may not act in is answered as
// a missing one; a meter of another portal than the one named is refused. Errors: kind Internal when the change's transaction could not
// be started or committed (nothing was changed or sent); every other failure
// has kind InvalidInput.
Result<Data> UpdateMeterComType(const Context& ctx, const std::shared_ptr<database::Pool>& pool,
                                const std::string& portal, const std::string& serial,
                                const systemusers::SystemUser& user, const std::string& comType);

// TrinityUpdateCom switches the caller's meter to comType inside the caller's
// transaction (the caller's record is not changed). The commands of the
// switch go out when the caller commits. Its failure fails the caller's unit,
// which WithTx then rolls back: nothing of the switch is stored or sent.
Status TrinityUpdateCom(const Context& ctx, database::Tx& tx, const std::string& comType,
                        const database::Meter& meter);

// updateComType writes the switched record in tx. A failure is logged and
// returned; the unit it fails is rolled back by WithTx.
Status updateComType(const Context& ctx, database::Tx& tx, const comUpdate& cu);

// postComTypeSwitch sends what the switch from oldCT to meter.Com calls for,
// through db (a pool, or a transaction whose commit releases the lines, see
// Database::AfterCommit); the delayed credit uses pool. A credit that cannot
// be stored is returned: the switch must not be stored without it.
Status postComTypeSwitch(const Context& ctx, database::Database& db, const std::shared_ptr<database::Pool>& pool,
                       const std::string& portal, const std::string& oldCT, const database::Meter& meter);

// sendCmd queues one command for the meter and writes its line into the pipe
// of meter.Com. SETCREDIT carries the balance of the customer's unit wallet
// for the meter's unit name, with a "unit-adjustment" life note; a meter whose
// account has no customer in the portal gets the line without units, while a
// customer or wallet that cannot be read sends nothing (a database failure
// must never set a meter's credit to 0). Failures are logged and returned;
// callers for which the command is a side matter go on.
Status sendCmd(const Context& ctx, database::Database& db, const std::string& portal, std::string_view cmd,
             const database::Meter& meter);

// ScheduleSetCredit stores a SETCREDIT for the meter, due after the portal's
// MlppSetcreditDelay minutes (at once without an entry or configuration), in
// db: inside the caller's transaction the credit exists exactly when that
// transaction commits. A stored credit survives a stop or a crash and is sent
// once, by whichever running instance of the service claims it first (one due
// at once goes out right after the commit through pool). A failure is logged
// and returned; in a transaction that saw a deadlock the caller must fail.
Status ScheduleSetCredit(const Context& ctx, database::Database& db, const std::shared_ptr<database::Pool>& pool,
                         const std::string& portal, const database::Meter& meter);


// SendPendingCredit claims the stored credit and, when this call claimed it,
// queues it (sendCmd) and stamps it sent, all in one transaction: the queue
// row and the stamp are stored together or not at all, and the line goes out
// after the commit. A credit that cannot be queued stays due and is tried
// again. False when it was not sent here.
bool SendPendingCredit(const Context& ctx, database::Database& db, const database::PendingCredit& c);

// SendDueCredits sends every stored credit that is due and unclaimed; it
// returns how many this call sent.
int SendDueCredits(const Context& ctx, database::Database& db);

// pendingCredits is the background sender: SendDueCredits at once, then every
// Svc.SetCreditPollMs until st is stopped.
void pendingCredits(const Context& ctx, database::Database* db, std::stop_token st);

}  // namespace vorla::meter
