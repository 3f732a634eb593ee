// The e-mail queue and sender against a real MariaDB and a loopback SMTP
// server: queuing and claiming (oldest first, a bounded number, other
// portals and foreign words left alone, a stuck row claimed again, two
// senders never sharing a row), the SMTP exchange (TLS, PLAIN credentials,
// HELO without authentication, a refusal at each step, a server that never
// answers), the retry rule and final states, and line breaks refused in
// header values.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "comms/email/email.h"
#include "comms/email/smtp.h"
#include "config/config.h"
#include "database/database.h"
#include "database/email.h"
#include "fakes/smtpserver.h"
#include "support/failingdb.h"
#include "support/rows.h"
#include "support/testdb.h"
#include "support/testlog.h"

namespace vorla {
namespace {

using database::Email;
using database::EmailAction;

constexpr const char* kPassword = "smtp-pass-Quokka";

// One database serves the whole suite, but the SMTP server and the settings are members and so are
// new for each test; message and connection counts therefore start at zero every time.
class EmailTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dbName_ = testing::UniqueDBName("email");
    entry_ = testing::CreateTestDatabase(dbName_);
    // The sender's log, debug lines included, is searched for the SMTP
    // credentials after every test: as set and as AUTH PLAIN sends them.
    testing::StartTestLog(true);
    testing::AddSecret(kPassword);
    // The length 8 counts both zero bytes: 1 + 6 for "mailer" + 1. Without it the string would end
    // at the first zero byte, and only the encoded password would be registered.
    testing::AddSecret(email::Base64(std::string("\0mailer\0", 8) + kPassword));
  }
  void SetUp() override {
    auto pool = database::Pool::Open(entry_);
    ASSERT_TRUE(pool) << pool.error().msg;
    pool_ = *pool;
    // The table outlives a test; a row left waiting by the previous one would be claimed by the
    // next pass and upset the counts.
    Exec("DELETE FROM email");
    cfg_.Svc.SmtpCAFile = smtp_.CAFile();
    cfg_.Svc.SmtpTimeoutMs = 5000;
    // ctx_ holds a pointer, so a test that changes cfg_ later, such as the 300 ms time-out,
    // changes what is seen through ctx_.
    ctx_.cfg = &cfg_;
    portal_.FromAddr = "billing@example.com";
    portal_.MailFrom = "Demo Utility";
    portal_.Server = "127.0.0.1";
    portal_.Port = smtp_.Port();
    portal_.Username = "mailer";
    portal_.Password = kPassword;
    // No retries by default: the first failed attempt ends in ERROR with a count of 1. Tests that
    // expect ERRORWITHRETRY raise this first.
    portal_.RetryCount = 0;
  }
  void Exec(const std::string& sql) {
    auto r = pool_->Exec(Context{}, sql);
    ASSERT_TRUE(r) << sql << ": " << r.error().msg;
  }
  // Writes the row with plain SQL instead of InsertEmail, so a test can choose status, age in
  // seconds and retry count, and can store values that InsertEmail refuses. The body has a lone
  // "." line, which SMTP would take for the end of the message unless it is escaped. Returns 0
  // when the insert fails.
  int64_t Queue(const std::string& portal, const std::string& to, const std::string& status = "SEND",
                const std::string& subject = "Your bill", int64_t retries = 0, int createdAgo = 60) {
    auto r = pool_->Exec(Context{},
                         "INSERT INTO email (created, portal, status, login, account, email, subject, body, retrycount) "
                         "VALUES (NOW() - INTERVAL ? SECOND, ?, ?, 'alice', 'A100', ?, ?, 'Hello.\n.\nBye', ?)",
                         createdAgo, portal, status, to, subject, retries);
    EXPECT_TRUE(r) << r.error().msg;
    return r ? static_cast<int64_t>(r->lastInsertId) : 0;
  }
  std::pair<std::string, int64_t> RowOf(int64_t uniq) {
    auto r = pool_->QueryRow(Context{}, "SELECT status, retrycount FROM email WHERE uniq = ?", uniq);
    EXPECT_TRUE(r) << r.error().msg;
    if (!r) return {};
    return {r->Str(0), r->Int(1)};
  }
  Status Pass() { return email::SendPendingEmails(ctx_, *pool_, "demo", portal_); }

  static inline std::string dbName_;
  static inline config::Database entry_;
  std::shared_ptr<database::Pool> pool_;
  testing::SMTPServer smtp_;
  config::Config cfg_;
  config::EmailConfig portal_;
  Context ctx_;
};

TEST_F(EmailTest, InsertSetsTimeAndStateAndTheJSONFormCarriesThem) {
  auto e = email::InsertEmail(ctx_, *pool_, "demo", "alice", "unknown", "ann@example.com", "Hi", "Text");
  ASSERT_TRUE(e) << e.error().msg;
  EXPECT_GT(e->Uniq, 0);
  EXPECT_FALSE(database::IsZero(e->Created));
  auto j = database::ToJSON(*e, nullptr);
  EXPECT_EQ(j["Status"], "SEND");
  EXPECT_EQ(j["RetryCount"], 0);
  EXPECT_EQ(j["Account"], "unknown");
  // The keys are compared in order, and that order is not alphabetical, so the JSON form has to
  // keep the order of insertion.
  std::vector<std::string> keys;
  for (auto& [k, _] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"Uniq", "Created", "Portal", "Status", "Login", "Account", "Email",
                                            "Subject", "Body", "RetryCount"}));
  EXPECT_EQ(RowOf(e->Uniq), (std::pair<std::string, int64_t>{"SEND", 0}));
}

TEST_F(EmailTest, QueueCheckAndLineBreaksInHeaderValues) {
  struct Case {
    std::string to, subject, account;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"ab@cd.ef", "Hi", "A1", true},
      {"Ann Smith <ann@example.com>", "Hi", "A1", false},  // refused at RCPT on every try
      {"<ann@example.com>", "Hi", "A1", false},
      {"ann smith@example.com", "Hi", "A1", false},
      {"a@cd.ef", "Hi", "A1", false},
      {"ann@localhost", "Hi", "A1", false},
      {"", "Hi", "A1", false},
      {"ann@example.com\r\nBcc: eve@example.com", "Hi", "A1", false},
      {"ann@example.com", "Hi\r\nBcc: eve@example.com", "A1", false},
      {"ann@example.com", "Hi\nthere", "A1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.to + " / " + c.subject);
    auto e = email::InsertEmail(ctx_, *pool_, "demo", "alice", c.account, c.to, c.subject, "Text");
    EXPECT_EQ(e.has_value(), c.ok);
  }
  EXPECT_EQ(testing::Count(*pool_, "SELECT COUNT(*) FROM email"), 1);

  // The message text refuses them too, sender settings included.
  config::EmailConfig bad = portal_;
  // Each of the three calls below has exactly one bad value, so a missing check on sender name,
  // recipient or subject shows by itself. One trailing "\n" is enough for a refusal.
  bad.MailFrom = "Demo\r\nBcc: eve@example.com";
  EXPECT_FALSE(email::BuildMessage("ann@example.com", "Hi", "x", bad));
  EXPECT_FALSE(email::BuildMessage("ann@example.com", "Hi\r\nX: y", "x", portal_));
  EXPECT_FALSE(email::BuildMessage("ann@example.com\n", "Hi", "x", portal_));
}

TEST_F(EmailTest, ClaimTakesWaitingRowsOfThePortalOldestFirstAndMarksThem) {
  // The row that is 10 seconds old goes in before the one that is 100 seconds old, so ordering by
  // uniq instead of created would fail here.
  const int64_t newer = Queue("demo", "b@example.com", "SEND", "s", 0, 10);
  const int64_t older = Queue("demo", "a@example.com", "ERRORWITHRETRY", "s", 1, 100);
  const int64_t other = Queue("other", "c@example.com", "ERRORWITHRETRY");
  // Differs from SENT only by case, yet parses to Unknown: states are matched by their exact
  // spelling.
  const int64_t foreign = Queue("demo", "d@example.com", "sent");
  const int64_t done = Queue("demo", "e@example.com", "SENT");
  auto got = database::GetQueuedEmails(ctx_, *pool_, "demo", {});
  ASSERT_TRUE(got) << got.error().msg;
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].Uniq, older);
  // The returned record keeps the state from before the claim while the stored row already says
  // SENDING, so the caller can still tell a retry from a first attempt.
  EXPECT_EQ((*got)[0].Status, EmailAction::ErrorWithRetry);
  EXPECT_EQ((*got)[1].Uniq, newer);
  EXPECT_EQ((*got)[1].Status, EmailAction::Send);
  EXPECT_EQ(RowOf(older).first, "SENDING");
  EXPECT_EQ(RowOf(newer).first, "SENDING");
  EXPECT_EQ(RowOf(other).first, "ERRORWITHRETRY");
  EXPECT_EQ(RowOf(foreign).first, "sent");
  EXPECT_EQ(RowOf(done).first, "SENT");
  EXPECT_EQ(database::ParseEmailAction("sent"), EmailAction::Unknown);

  // Claimed rows are not taken again while their claim is fresh.
  got = database::GetQueuedEmails(ctx_, *pool_, "demo", {});
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->empty());
}

TEST_F(EmailTest, ClaimIsBoundedAndAStuckRowIsClaimedAgainAfterTheTimeOut) {
  for (int i = 0; i < 5; ++i) Queue("demo", "a@example.com");
  database::EmailClaimRule rule;
  // Five rows under a limit of 3 take two claims, 3 and then 2, because the first three are
  // already marked.
  rule.limit = 3;
  auto got = database::GetQueuedEmails(ctx_, *pool_, "demo", rule);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size(), 3u);
  got = database::GetQueuedEmails(ctx_, *pool_, "demo", rule);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size(), 2u);
  const int64_t stuck = (*got)[0].Uniq;
  // Setting the claim back an hour replaces the wait. Only this row is aged, so getting exactly
  // one row next also shows that the other four are still held.
  Exec("UPDATE email SET claimed = NOW() - INTERVAL 1 HOUR WHERE uniq = " + std::to_string(stuck));
  got = database::GetQueuedEmails(ctx_, *pool_, "demo", rule);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].Uniq, stuck);
}

TEST_F(EmailTest, SentOverTLSWithPlainCredentials) {
  smtp_.SetScript(testing::SMTPScript().Credentials("mailer", "smtp-pass-Quokka"));
  const int64_t id = Queue("demo", "ann@example.com");
  ASSERT_TRUE(Pass());
  EXPECT_EQ(RowOf(id), (std::pair<std::string, int64_t>{"SENT", 0}));
  auto msgs = smtp_.Messages();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_TRUE(msgs[0].tls);
  EXPECT_TRUE(msgs[0].authenticated);
  EXPECT_EQ(msgs[0].from, "<billing@example.com> BODY=8BITMIME");
  EXPECT_EQ(msgs[0].to, "<ann@example.com>");
  // Headers as written; the body's lone "." line arrives intact.
  const std::string& data = msgs[0].data;
  EXPECT_TRUE(data.starts_with(
      "To: ann@example.com\r\nFrom: Demo Utility <billing@example.com>\r\nSubject: Your bill\r\nDate: "))
      << data;
  // Each queued "\n" becomes CRLF, and the last line, which had no line end, gets one too.
  EXPECT_NE(data.find("\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=UTF-8\r\n"
                      "Content-Transfer-Encoding: 8bit\r\n\r\nHello.\r\n.\r\nBye\r\n"),
            std::string::npos)
      << data;
  auto cmds = smtp_.Commands();
  ASSERT_GE(cmds.size(), 3u);
  EXPECT_EQ(cmds[0], "EHLO localhost");
  EXPECT_EQ(cmds[1], "STARTTLS");
  // EHLO is sent again because SMTP makes the client forget, after STARTTLS, what the server
  // offered before encryption.
  EXPECT_EQ(cmds[2], "EHLO localhost");
}

// Without 8BITMIME the body goes quoted-printable: 8-bit bytes, "=" and a
// blank before a line end encoded, long lines cut by soft breaks; a subject
// outside ASCII goes as encoded words. Each message has its own id.
TEST_F(EmailTest, MailFormWithoutEightBitMime) {
  smtp_.SetScript(testing::SMTPScript().No8BitMime());
  const std::string body = "Grüße = 1 \n" + std::string(100, 'a') + "\n.\n";
  ASSERT_TRUE(email::sendEmail(ctx_, "ann@example.com", "Für Sie", body, portal_));
  ASSERT_TRUE(email::sendEmail(ctx_, "ann@example.com", "Hi", "x", portal_));
  auto msgs = smtp_.Messages();
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0].from, "<billing@example.com>");
  const std::string& data = msgs[0].data;
  EXPECT_NE(data.find("\r\nSubject: =?UTF-8?B?RsO8ciBTaWU=?=\r\n"), std::string::npos) << data;
  const std::string head = "Content-Transfer-Encoding: quoted-printable\r\n\r\n";
  const size_t at = data.find(head);
  ASSERT_NE(at, std::string::npos) << data;
  // A quoted-printable line holds at most 76 characters, the "=" of a soft break included, so the
  // 100 letters split into 75 plus "=" and the remaining 25. The lone "." needs no encoding.
  EXPECT_EQ(data.substr(at + head.size()), "Gr=C3=BC=C3=9Fe =3D 1=20\r\n" + std::string(75, 'a') + "=\r\n" +
                                               std::string(25, 'a') + "\r\n.\r\n");
  auto id = [](const std::string& d) {
    const size_t p = d.find("\r\nMessage-ID: <");
    return p == std::string::npos ? std::string() : d.substr(p, d.find('>', p) - p);
  };
  EXPECT_TRUE(id(data).ends_with("@example.com")) << data;
  EXPECT_NE(id(data), id(msgs[1].data));
}

// A server that quotes the credentials in its refusal of AUTH, whole, cut
// short or split over the lines of its reply: the reply's text reaches
// neither the error nor any log line (the log check fails this test
// otherwise), only its code.
TEST_F(EmailTest, TheReplyToAuthIsReportedByItsCodeAlone) {
  // AUTH PLAIN sends AG1haWxlckB4LnRlc3QAc210cC1wYXNzLVNFQ1JFVA== for these.
  portal_.Username = "mailer@x.test";
  portal_.Password = "smtp-pass-SECRET";
  // The 31 bytes are 1 + 13 for the user name + 1 + 16 for the password. The assertion below pins
  // the encoded text, so the shortened literal in the list stays a true prefix of it.
  const std::string line = email::Base64(std::string("\0mailer@x.test\0smtp-pass-SECRET", 31));
  ASSERT_EQ(line, "AG1jtThtmkR1ZjSit8YUp149hE9cUODtMABSK0JFVA==");
  // The encoded line has 44 characters, so the halves have 22 each. Pieces are registered too,
  // because a cut or split reply could put just a fragment into the log, which a search for the
  // whole line would miss.
  for (const std::string& s : {portal_.Password, line, std::string("AG1jtThtmkR1ZjSit8YUp149hE9cUODtMABSK0"),
                               line.substr(0, line.size() / 2), line.substr(line.size() / 2)})
    testing::AddSecret(s);
  const struct {
    const char* what;
    testing::AuthEcho echo;
  } cases[] = {{"the whole line", testing::AuthEcho::Whole},
               {"cut short", testing::AuthEcho::Cut},
               {"split over a multi-line reply", testing::AuthEcho::Split}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    smtp_.SetScript(testing::SMTPScript().EchoAuth(c.echo));
    const int64_t id = Queue("demo", "ann@example.com");
    portal_.RetryCount = 1;
    EXPECT_FALSE(Pass());
    EXPECT_EQ(RowOf(id), (std::pair<std::string, int64_t>{"ERRORWITHRETRY", 1}));
    // The error of a pass gives only the number of failures, so the sender is called directly to
    // see the text of the error itself.
    auto direct = email::sendEmail(ctx_, "ann@example.com", "Hi", "x", portal_);
    ASSERT_FALSE(direct);
    EXPECT_EQ(direct.error().msg, "smtp: authentication refused by the mail server (535)");
    Exec("DELETE FROM email");
  }
  const std::string log = testing::TestLogText();
  // Finding the expected message first proves that the log was captured; only then does the
  // absence of "5.7.8", an enhanced status code as found in reply text, mean anything.
  EXPECT_NE(log.find("authentication refused by the mail server (535)"), std::string::npos);
  EXPECT_EQ(log.find("5.7.8"), std::string::npos);
}

TEST_F(EmailTest, HeloGreetingSendsWithoutAuthentication) {
  // With EHLO unavailable the client falls back to HELO, which announces no extensions. That
  // leaves neither STARTTLS nor AUTH to use, and the message goes out without them although
  // credentials are set.
  smtp_.SetScript(testing::SMTPScript().NoEhlo());
  const int64_t id = Queue("demo", "ann@example.com");
  ASSERT_TRUE(Pass());
  EXPECT_EQ(RowOf(id).first, "SENT");
  auto msgs = smtp_.Messages();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_FALSE(msgs[0].tls);
  EXPECT_FALSE(msgs[0].authenticated);
}

TEST_F(EmailTest, PlainCredentialsGoToTheLoopbackHostWithoutTLS) {
  smtp_.SetScript(testing::SMTPScript().NoStartTLS());
  ASSERT_TRUE(email::sendEmail(ctx_, "ann@example.com", "Hi", "x", portal_));
  auto msgs = smtp_.Messages();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_FALSE(msgs[0].tls);
  EXPECT_TRUE(msgs[0].authenticated);
}

TEST_F(EmailTest, ARefusalAtAnyStepFailsTheAttempt) {
  struct Case {
    std::string name;
    testing::SMTPScript script;
  };
  // The HELO case also needs NoEhlo, or the client would never send that command. "no AUTH
  // offered" has to fail: after a successful EHLO, configured credentials that cannot be used stop
  // the message, unlike after HELO.
  const std::vector<Case> cases = {
      {"greeting", testing::SMTPScript().Refuse("greeting")},
      {"HELO", testing::SMTPScript().NoEhlo().Refuse("HELO")},
      {"STARTTLS", testing::SMTPScript().Refuse("STARTTLS")},
      {"no AUTH offered", testing::SMTPScript().NoAuth()},
      {"AUTH", testing::SMTPScript().Refuse("AUTH")},
      {"wrong credentials", testing::SMTPScript().Credentials("mailer", "another")},
      {"MAIL", testing::SMTPScript().Refuse("MAIL")},
      {"RCPT", testing::SMTPScript().Refuse("RCPT")},
      {"DATA", testing::SMTPScript().Refuse("DATA")},
      {"message text", testing::SMTPScript().Refuse("END")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    smtp_.SetScript(c.script);
    const int64_t id = Queue("demo", "ann@example.com");
    portal_.RetryCount = 1;
    auto st = Pass();
    ASSERT_FALSE(st);
    // The exact count relies on the DELETE that ends each case: a row left in ERRORWITHRETRY would
    // be claimed again and make it 2.
    EXPECT_EQ(st.error().msg, "1 errors sending emails");
    EXPECT_EQ(RowOf(id), (std::pair<std::string, int64_t>{"ERRORWITHRETRY", 1}));
    auto direct = email::sendEmail(ctx_, "ann@example.com", "Hi", "x", portal_);
    ASSERT_FALSE(direct);
    EXPECT_EQ(direct.error().msg.find(portal_.Password), std::string::npos) << direct.error().msg;
    Exec("DELETE FROM email");
  }
  // One server runs through all the cases and just its script changes, so this covers each of
  // them, including the refusal after the message text.
  EXPECT_TRUE(smtp_.Messages().empty());
}

TEST_F(EmailTest, RetriesUntilTheCountIsExceededThenGivesUp) {
  smtp_.SetScript(testing::SMTPScript().Refuse("RCPT"));
  portal_.RetryCount = 2;
  const int64_t id = Queue("demo", "ann@example.com");
  // A row is given up once its count exceeds RetryCount: with 2, the counts 1 and 2 stay retryable
  // and 3 is final, which makes three attempts. A retryable row can be taken by the very next
  // pass, without a pause.
  const std::vector<std::pair<std::string, int64_t>> want = {
      {"ERRORWITHRETRY", 1}, {"ERRORWITHRETRY", 2}, {"ERROR", 3}};
  for (const auto& w : want) {
    EXPECT_FALSE(Pass());
    EXPECT_EQ(RowOf(id), w);
  }
  EXPECT_TRUE(Pass());  // nothing left to take
  EXPECT_EQ(RowOf(id), want.back());

  Exec("DELETE FROM email");
  portal_.RetryCount = 0;
  const int64_t once = Queue("demo", "ann@example.com");
  EXPECT_FALSE(Pass());
  EXPECT_EQ(RowOf(once), (std::pair<std::string, int64_t>{"ERROR", 1}));
}

TEST_F(EmailTest, AStoredHeaderWithALineBreakIsNeverSent) {
  // Queue goes around the check in InsertEmail. The bad header is then refused before any
  // connection is made, yet it still counts as a failed attempt.
  const int64_t id = Queue("demo", "ann@example.com", "SEND", "Hi\r\nBcc: eve@example.com");
  EXPECT_FALSE(Pass());
  EXPECT_EQ(RowOf(id), (std::pair<std::string, int64_t>{"ERROR", 1}));
  EXPECT_EQ(smtp_.Connections(), 0);
  email::SMTPServer server;
  server.host = "127.0.0.1";
  server.port = smtp_.Port();
  auto st = email::SendMail(ctx_, server, "a@b.cd", "x@y.z\r\nRCPT TO:<e@f.gh>", "x");
  EXPECT_FALSE(st);
  EXPECT_EQ(smtp_.Connections(), 0);
}

TEST_F(EmailTest, AServerThatNeverAnswersTimesOut) {
  smtp_.SetScript(testing::SMTPScript().Stall());
  cfg_.Svc.SmtpTimeoutMs = 300;
  // A time-out is a failed attempt like others: the count rises to 1, and with 3 retries allowed
  // the row stays retryable.
  portal_.RetryCount = 3;
  const int64_t id = Queue("demo", "ann@example.com");
  auto st = Pass();
  // Comes before the ASSERT, which returns from the test on failure and would skip it.
  smtp_.Release();
  ASSERT_FALSE(st);
  EXPECT_EQ(RowOf(id), (std::pair<std::string, int64_t>{"ERRORWITHRETRY", 1}));
}

TEST_F(EmailTest, TwoSendersOnOneDatabaseSendEachMessageOnce) {
  constexpr int kMessages = 30;
  for (int i = 0; i < kMessages; ++i) Queue("demo", "user" + std::to_string(i) + "@example.com");
  // The second sender gets its own pool, so it is the claim in the database that has to keep the
  // two apart.
  auto pool2 = database::Pool::Open(entry_);
  ASSERT_TRUE(pool2);
  // Both threads spin until this is set, so that their first claims overlap; otherwise one could
  // finish before the other starts.
  std::atomic<bool> go{false};
  auto sender = [&](database::Database& db) {
    while (!go.load()) std::this_thread::yield();
    for (int i = 0; i < 5; ++i) (void)email::SendPendingEmails(ctx_, db, "demo", portal_);
  };
  std::thread a([&] { sender(*pool_); });
  std::thread b([&] { sender(**pool2); });
  go = true;
  a.join();
  b.join();
  auto msgs = smtp_.Messages();
  std::set<std::string> to;
  for (const auto& m : msgs) to.insert(m.to);
  // The two sizes work together: 30 distinct recipients mean that none was missed, 30 messages
  // that none went out twice.
  EXPECT_EQ(msgs.size(), static_cast<size_t>(kMessages));
  EXPECT_EQ(to.size(), static_cast<size_t>(kMessages));
  EXPECT_EQ(testing::Count(*pool_, "SELECT COUNT(*) FROM email WHERE status = 'SENT'"), kMessages);
}

// Waits until pred holds or 20 seconds pass.
bool WaitUntil(const std::function<bool()>& pred) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!pred()) {
    // Checks once more, for a condition that came true during the last sleep.
    if (std::chrono::steady_clock::now() >= end) return pred();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

TEST_F(EmailTest, TheLoopsSendAndEndAtTheStop) {
  // emailProcesses is given no portal, so the settings have to be in the configuration behind ctx_
  // before the loop starts.
  cfg_.Coms.Email["demo"] = portal_;
  const int64_t id = Queue("demo", "ann@example.com");
  {
    std::jthread loop([&](std::stop_token st) { email::emailProcesses(ctx_, pool_.get(), st); });
    EXPECT_TRUE(WaitUntil([&] { return RowOf(id).first == "SENT"; }));
  }  // asks the stop and waits for the loop

  // A stop cuts an exchange short; the message stays claimed, its attempt
  // uncounted, and is sent again after the claim time-out.
  smtp_.SetScript(testing::SMTPScript().Stall());
  const int64_t stalled = Queue("demo", "bob@example.com");
  {
    std::jthread loop([&](std::stop_token st) { email::emailProcesses(ctx_, pool_.get(), st); });
    // Connections counts from the start of the test. The first message made one, so a second means
    // that the stalled exchange has begun and the row is claimed.
    EXPECT_TRUE(WaitUntil([&] { return smtp_.Connections() >= 2; }));
  }
  // Released after the loop has ended, so the server's release cannot be what ended the exchange.
  // A time-out would have raised the count, which the 0 below rules out.
  smtp_.Release();
  EXPECT_EQ(RowOf(stalled), (std::pair<std::string, int64_t>{"SENDING", 0}));
}

TEST_F(EmailTest, DatabaseFailuresEndThePassNotTheProcess) {
  const int64_t id = Queue("demo", "ann@example.com");
  // Makes the statement with this text fail, which ends the pass before the row is claimed; it is
  // still SEND for the second half.
  testing::FailingDB noRead(*pool_, "FROM email WHERE");
  auto st = email::SendPendingEmails(ctx_, noRead, "demo", portal_);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().msg.starts_with("failed to get list of queued emails needing sent: ")) << st.error().msg;
  EXPECT_EQ(RowOf(id).first, "SEND");

  // The outcome cannot be stored: the message went, the row stays claimed.
  testing::FailingDB noStore(*pool_, "UPDATE email SET status = ?");
  // The pass succeeds although the outcome was not stored. A row left in SENDING can be claimed
  // again after the time-out, so the message may go out twice rather than be lost.
  EXPECT_TRUE(email::SendPendingEmails(ctx_, noStore, "demo", portal_));
  EXPECT_EQ(smtp_.Messages().size(), 1u);
  EXPECT_EQ(RowOf(id).first, "SENDING");
}

TEST_F(EmailTest, StrictAddressCheck) {
  struct Case {
    std::string address;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"ab@cd.ef", true}, {"a@b", true}, {"a@localhost", true}, {"a b@cd.ef", false}, {"Ann <ann@example.com>", false},
  };
  for (const auto& c : cases) EXPECT_EQ(email::ValidateEmailAddress(ctx_, c.address), c.ok) << c.address;
}

}  // namespace
}  // namespace vorla
