// The clickatell, smsfinder (over HTTP and over TCP) and synermaxx gateways
// against local fakes of their providers: the exact request each makes, how
// each kind of reply (accepted, refused, malformed, an empty list, no
// answer) ends the attempt and what it leaves in MomsGID, and the sender
// storing the outcome. No credential reaches a log line, an error text or
// MomsGID.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "comms/sms/clickatell/clickatell.h"
#include "comms/sms/gateway.h"
#include "comms/sms/sender.h"
#include "comms/sms/smsfinder/smsfinder.h"
#include "comms/sms/synermaxx/synermaxx.h"
#include "database/sms.h"
#include "fakes/smsfinder_tcp.h"
#include "fakes/smsgateway.h"
#include "support/smsgwfixture.h"

namespace vorla {
namespace {

using database::SMS;
using testing::GatewayReply;
using testing::GatewayRequest;
using testing::SMSFinderTcpFake;
using testing::SMSGatewayFake;
using testing::TcpAnswer;

// These credentials serve three ends: the builders below put them into configurations, the request
// tests expect them at exact places in what the fakes receive, and the reply tests expect *****
// where a provider echoes one. A changed value therefore needs no other edit, because the expected
// texts are built from the constants.
const std::string kClickatellKey = "ck-Key-7781";
const std::string kFinderPassword = "sf-Pass-3318";
const std::string kSynermaxxPassword = "smx-Pass-6620";
// Copies the three strings above, so it must stay below them: globals in one source file are
// initialised in the order they are written. A credential added to the tests belongs here too,
// since SetUpTestSuite and the ExpectOutcome calls take their secrets from this list.
const std::vector<std::string> kSecrets = {kClickatellKey, kFinderPassword, kSynermaxxPassword};

// The authentication object as it must arrive, compared as text, so the order of its members and
// the lack of blanks both matter. The client_id is written out and has to match the User that
// FinderTcp() sets.
const std::string kFinderAuth =
    R"({"method":"authentication","server_password":")" + kFinderPassword + R"(","client_id":"sf-user"})";

// Builds a reply with a status and a body and sets no header, so the adapters tested here get no
// content type from it and must judge by status and text.
GatewayReply Text(int status, std::string body) { return GatewayReply::Status(status, std::move(body)); }

// The framework builds a new fixture object for each test, so each starts with fakes of its own.
// The builders below ask those fakes for their addresses, which is why configurations are made
// inside a test and not as constants.
class QuerySocketGatewaysTest : public testing::SMSGatewaySuite {
 protected:
  // Runs once before the first test of the suite. It hides the base class's static function of the
  // same name, so the base must be called explicitly, and the secrets are registered before any
  // adapter has had a chance to log one.
  static void SetUpTestSuite() {
    SMSGatewaySuite::SetUpTestSuite();
    for (const auto& s : kSecrets) testing::AddSecret(s);
  }
  // The clickatell endpoint comes from the service settings and not from the portal's
  // configuration, so it is pointed at the fake here. The base runs first because cfg_ belongs to
  // it.
  void SetUp() override {
    SMSGatewaySuite::SetUp();
    cfg_.Svc.ClickatellURL = fake_.URL() + "/messages/http/send";
  }

  // The key travels in APIID, with no user or password. URL names a host other than the fake, so
  // an adapter that used it would leave the fake's request count at zero and fail
  // ClickatellRequest.
  config::SMSConfig Clickatell() {
    config::SMSConfig c;
    c.SendMethod = "clickatell";
    c.APIID = kClickatellKey;
    c.URL = "https://ignored.example";  // the endpoint is a setting
    c.RegionCode = {"JM"};
    return c;
  }
  // Uses the same gateway class as FinderTcp(); SendMethod is what selects HTTP or TCP. The path
  // /sf/send is also what the handler in SenderStoresTheOutcome recognises, so the two must change
  // together.
  config::SMSConfig FinderHttp() {
    config::SMSConfig c;
    c.SendMethod = "smsfinderHttp";
    c.URL = fake_.URL() + "/sf/send";
    c.User = "sf-user";
    c.Passwd = kFinderPassword;
    c.RegionCode = {"JM"};
    return c;
  }
  // For the TCP form URL holds a bare host and the port is a separate string. The port is asked of
  // the running fake, so it cannot be a fixed text.
  config::SMSConfig FinderTcp() {
    config::SMSConfig c;
    c.SendMethod = "smsfinder";
    c.URL = "127.0.0.1";
    c.Port = std::to_string(tcp_.port());
    c.User = "sf-user";
    c.Passwd = kFinderPassword;
    c.RegionCode = {"JM"};
    return c;
  }
  // The address carries a query and a fragment on purpose: SynermaxxRequest expects neither old=1
  // nor top in the request, which shows that the adapter replaces the query instead of adding to
  // it.
  config::SMSConfig Synermaxx() {
    config::SMSConfig c;
    c.SendMethod = "synermaxx";
    c.URL = fake_.URL() + "/smx/push?old=1#top";
    c.User = "smx-user";
    c.Passwd = kSynermaxxPassword;
    c.APIID = "SMX-ORIG";
    c.RegionCode = {"JM"};
    return c;
  }

  // MomsGID starts as "earlier" so that a case can tell an adapter that left the field alone from
  // one that wrote an empty text. Reply holds characters that need escaping both in a URL and in
  // the JSON of the TCP form, and Uniq comes back as msg_id 42 there.
  SMS Message() {
    SMS m;
    m.Uniq = 42;
    m.ToNum = "18765550100";
    m.Reply = "Balance <$5> & more";
    m.MomsGID = "earlier";
    return m;
  }

  // Each test has one of each fake, so a test that loops over cases and counts requests or
  // connections has to call Clear() between them.
  SMSGatewayFake fake_;
  SMSFinderTcpFake tcp_;
};

// ---------------------------------------------------------------- clickatell

TEST_F(QuerySocketGatewaysTest, ClickatellRequest) {
  // The null errorCode counts as no error, like 0 or an absent member in the cases of
  // ClickatellReplies.
  fake_.Answer(Text(202, R"({"messages":[{"apiMessageId":"ck-1","accepted":true,"to":"18765550100",)"
                         R"("errorCode":null,"error":null,"errorDescripton":null}],"error":null})"));
  // Goes through the factory, so the test also covers the choice of adapter by SendMethod. The
  // reply tests construct the adapter directly instead.
  auto gw = sms::NewGateway(Clickatell());
  ASSERT_NE(gw, nullptr);
  SMS m = Message();
  // The length of the log before the send; LogSince(mark) then looks at what was written after
  // this point and not at lines of earlier tests.
  const size_t mark = testing::TestLogText().size();
  ASSERT_TRUE(gw->Send(ctx_, m));
  EXPECT_EQ(m.MomsGID, "ck-1");
  ASSERT_EQ(fake_.Count(), 1u);
  // Taken as a copy, so it stays valid whatever becomes of the list that Requests() returned.
  const GatewayRequest r = fake_.Requests()[0];
  EXPECT_EQ(r.method, "GET");
  // The text "Balance <$5> & more" becomes Balance+%3C%245%3E+%26+more: blanks turn into plus
  // signs, %24 is the dollar sign and the 5 after it is plain. An unescaped ampersand would end
  // the content parameter and lose the rest of the message.
  EXPECT_EQ(r.target, "/messages/http/send?apiKey=" + kClickatellKey +
                          "&to=18765550100&content=Balance+%3C%245%3E+%26+more");
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(r.HeaderLines(), (std::vector<std::string>{"accept: */*"}));
  EXPECT_NE(LogSince(mark).find("clickatell url"), std::string::npos);  // logged, with the key masked

  // An endpoint setting that is no address fails before any request.
  cfg_.Svc.ClickatellURL = "not an address";
  // A fresh message, because m already holds "ck-1". The gateway is the one built earlier, so this
  // also shows that the endpoint is read at each send and not kept from construction.
  SMS again = Message();
  ExpectOutcome(gw->Send(ctx_, again), again.MomsGID, false, "failed to make new request: ", "earlier", kSecrets);
  EXPECT_EQ(fake_.Count(), 1u);
}

// The error code of the first message decides, whatever the HTTP status: 0, -1 and an absent code
// are accepted, other numbers are refused. A refusal replaces MomsGID with the code and text,
// while a reply that cannot be used, or none, leaves "earlier" in place.
TEST_F(QuerySocketGatewaysTest, ClickatellReplies) {
  const std::string noMessage = "failed trying to send message via Clickatell: the reply holds no message";
  struct Case {
    std::string what;
    GatewayReply reply;
    bool ok;
    // Where the end of an error comes from a parser or the network, a case gives just the fixed
    // head, such as "failed to make request: ", so the tests do not depend on the wording of a
    // library or system.
    std::string wantError, wantMomsGID;
  };
  // A worked refusal: code 7 with the text "bad key " plus the key must give "error code: 7
  // message: bad key *****" in MomsGID. The key is masked in the stored text as well as in the
  // error, since both are built from the provider's words.
  const std::vector<Case> cases = {
      {"accepted", Text(202, R"({"messages":[{"apiMessageId":"ck-2","accepted":true,"errorCode":0}]})"), true, "",
       "ck-2"},
      {"accepted with an error status", Text(500, R"({"messages":[{"apiMessageId":"ck-3","errorCode":-1}]})"), true,
       "", "ck-3"},
      {"the first message decides",
       Text(202, R"({"messages":[{"apiMessageId":"ck-4"},{"apiMessageId":"","errorCode":105}]})"), true, "", "ck-4"},
      {"refused",
       Text(400, R"({"messages":[{"apiMessageId":"","accepted":false,"errorCode":105,)"
                 R"("error":"Invalid destination address.","errorDescripton":"The number is not valid"}]})"),
       false, "failed trying to send message via Clickatell, Clickatell code: 105 message Invalid destination address.",
       "error code: 105 message: Invalid destination address."},
      {"refused without an error text", Text(202, R"({"messages":[{"errorCode":301,"error":null}]})"), false,
       "failed trying to send message via Clickatell, Clickatell code: 301 message ", "error code: 301 message: "},
      {"refusal echoing the key", Text(202, R"({"messages":[{"errorCode":7,"error":"bad key )" + kClickatellKey + R"("}]})"),
       false, "failed trying to send message via Clickatell, Clickatell code: 7 message bad key *****",
       "error code: 7 message: bad key *****"},
      {"empty message list", Text(401, R"({"messages":[],"error":"Invalid or missing Integration API Key"})"), false,
       noMessage, "earlier"},
      {"no message list", Text(200, "{}"), false, noMessage, "earlier"},
      {"code of another type", Text(202, R"({"messages":[{"apiMessageId":"x","errorCode":"0"}]})"), false,
       "failed to parse JSON object: ", "earlier"},
      {"accepted of another type", Text(202, R"({"messages":[{"apiMessageId":"x","accepted":"true"}]})"), false,
       "failed to parse JSON object: ", "earlier"},
      {"reply of another JSON type", Text(202, R"([{"apiMessageId":"x"}])"), false, "failed to parse JSON object: ",
       "earlier"},
      {"not JSON", Text(200, "OK"), false, "failed to parse JSON object: ", "earlier"},
      {"malformed", GatewayReply::Malformed(), false, "failed to make request: ", "earlier"},
      {"no answer", GatewayReply::Hang(), false, "failed to make request: ", "earlier"},
  };
  // Without a short limit the case that gets no answer would hold the test for the configured
  // timeout. The limit applies to the other cases too, which the local fake answers at once.
  cfg_.Svc.SmsGatewayTimeoutMs = 300;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fake_.Answer(c.reply);
    sms::clickatell::SMSGateway gw(Clickatell());
    SMS m = Message();
    // Send finishes in a statement of its own before MomsGID is passed on. Inside one call the
    // order of evaluating arguments is not fixed, and the field might be read before the adapter
    // has written it.
    auto st = gw.Send(ctx_, m);
    ExpectOutcome(st, m.MomsGID, c.ok, c.wantError, c.wantMomsGID, kSecrets);
    // Lets go of a request the fake is still holding from a Hang() reply, so that it does not
    // reach into the next case. It comes after Send, or the wait under test would be ended early.
    fake_.ReleaseHung();
  }
}

// ---------------------------------------------------------------- smsfinder over HTTP

TEST_F(QuerySocketGatewaysTest, FinderHttpRequest) {
  // Set once ahead of the loop: the cases rely on Clear() dropping the recorded requests but
  // keeping this answer.
  fake_.Answer(Text(200, "OK: 77"));
  struct Case {
    std::string user, pass, wantTarget;
  };
  const std::string tail = "to=18765550100&text=Balance+%3C%245%3E+%26+more&cat=1";
  // The credentials go out as a pair or not at all. With either one empty both parameters vanish
  // while their separator stays, which gives "/sf/send?&to=..." as the exact target.
  const std::vector<Case> cases = {
      {"sf-user", kFinderPassword, "/sf/send?user=sf-user&passwd=" + kFinderPassword + "&" + tail},
      {"sf-user", "", "/sf/send?&" + tail},
      {"", kFinderPassword, "/sf/send?&" + tail},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wantTarget);
    fake_.Clear();
    config::SMSConfig cfg = FinderHttp();
    cfg.User = c.user;
    cfg.Passwd = c.pass;
    auto gw = sms::NewGateway(cfg);
    ASSERT_NE(gw, nullptr);
    SMS m = Message();
    ASSERT_TRUE(gw->Send(ctx_, m));
    EXPECT_EQ(m.MomsGID, "77");
    ASSERT_EQ(fake_.Count(), 1u);
    const GatewayRequest r = fake_.Requests()[0];
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.target, c.wantTarget);
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(r.HeaderLines(), (std::vector<std::string>{"accept: */*"}));
  }
}

// Two tests decide in turn. The status must be 200 or 202, so 201 is refused even with "OK: 1";
// then the text before the first colon, or the whole reply without one, must not be "err" in any
// letter case. That head is compared untrimmed, so " err: 5" passes and yields the id 5.
TEST_F(QuerySocketGatewaysTest, FinderHttpReplies) {
  // A refusing status and a refusing text share this one message, and MomsGID keeps its old value
  // in both, so the reason is not part of the outcome.
  const std::string refused = "failed to deliver SMS message to SMSFinder";
  struct Case {
    std::string what;
    GatewayReply reply;
    bool ok;
    std::string wantError, wantMomsGID;
  };
  // The id is what follows the first colon with the blanks around it removed: "OK:  abc 9 \r\n"
  // gives "abc 9" and "OK: id:7" gives "id:7". If nothing is left, as with "OK:  ", the whole
  // reply is kept as it came. The reply cut short promises 100 bytes and holds five, so it fails
  // in reading the body, after the headers were good.
  const std::vector<Case> cases = {
      {"accepted", Text(200, "OK: 12345"), true, "", "12345"},
      {"accepted with 202, blanks around the id", Text(202, "OK:  abc 9 \r\n"), true, "", "abc 9"},
      {"accepted, only the first colon cuts", Text(200, "OK: id:7"), true, "", "id:7"},
      {"accepted without a colon", Text(200, "queued"), true, "", "queued"},
      {"accepted with nothing after the colon", Text(200, "OK:  "), true, "", "OK:  "},
      {"head with a blank in front", Text(200, " err: 5"), true, "", "5"},
      {"echoing the password", Text(200, "OK: passwd=" + kFinderPassword), true, "", "passwd=*****"},
      {"refused", Text(200, "ERR: 17"), false, refused, "earlier"},
      {"refused, head in mixed case", Text(202, "eRr:5"), false, refused, "earlier"},
      {"refused without a colon", Text(200, "err"), false, refused, "earlier"},
      {"refused status", Text(500, "OK: 1"), false, refused, "earlier"},
      {"refused with 201", Text(201, "OK: 1"), false, refused, "earlier"},
      {"malformed", GatewayReply::Malformed(), false, "failed to make request: ", "earlier"},
      {"body cut short", GatewayReply::Malformed("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nOK: 1"), false,
       "failed to read response: ", "earlier"},
      {"no answer", GatewayReply::Hang(), false, "failed to make request: ", "earlier"},
  };
  cfg_.Svc.SmsGatewayTimeoutMs = 300;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fake_.Answer(c.reply);
    sms::smsfinder::SMSGateway gw(FinderHttp());
    SMS m = Message();
    auto st = gw.Send(ctx_, m);
    ExpectOutcome(st, m.MomsGID, c.ok, c.wantError, c.wantMomsGID, kSecrets);
    fake_.ReleaseHung();
  }
}

// ---------------------------------------------------------------- smsfinder over TCP

TEST_F(QuerySocketGatewaysTest, FinderTcpExchange) {
  // Tells the two objects apart by their content and not by their index, because without
  // credentials the message is the first object on the connection. "welcome" is no JSON, which
  // shows that the answer to the authentication is not parsed.
  tcp_.OnObject([](const std::string& o, size_t) {
    return TcpAnswer::Bytes(o.find("authentication") != std::string::npos ? "welcome" : R"({"reply":"R-1"})");
  });
  const std::string msg = R"({"number":"18765550100","msg":"Balance \u003c$5\u003e \u0026 more","unicode":"5",)"
                          R"("msg_id":42})";
  struct Case {
    std::string user, pass;
    std::vector<std::string> wantObjects;
  };
  const std::vector<Case> cases = {
      {"sf-user", kFinderPassword, {kFinderAuth, msg}},
      {"sf-user", "", {msg}},  // no authentication without both
      {"", kFinderPassword, {msg}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user + "/" + c.pass);
    tcp_.Clear();
    config::SMSConfig cfg = FinderTcp();
    cfg.User = c.user;
    cfg.Passwd = c.pass;
    auto gw = sms::NewGateway(cfg);
    ASSERT_NE(gw, nullptr);
    SMS m = Message();
    ASSERT_TRUE(gw->Send(ctx_, m));
    EXPECT_EQ(m.MomsGID, "R-1");
    EXPECT_TRUE(tcp_.WaitClosed());  // one connection per message, closed by the sender
    // The outer list has one entry per connection and the inner one an entry per object, so this
    // single comparison proves one connection, the order of the objects and that nothing else was
    // sent.
    EXPECT_EQ(tcp_.Connections(), (std::vector<std::vector<std::string>>{c.wantObjects}));
  }
}

// The exchange has two stages. Any bytes in answer to the authentication let the message go out,
// and no answer or a close ends the attempt there. After the message any well-formed JSON object
// counts as accepted, so "{}" succeeds and leaves MomsGID empty.
TEST_F(QuerySocketGatewaysTest, FinderTcpReplies) {
  const std::string welcome = "auth ok";
  struct Case {
    std::string what;
    TcpAnswer auth, msg;
    // How many objects the fake must have received: 2 when the message was sent, 1 when the
    // attempt ended at the authentication and the message must not have left.
    size_t objects;
    bool ok;
    std::string wantError, wantMomsGID;
  };
  // Known members are checked for their type even when they are not needed: msg_id as the string
  // "42" fails the whole reply although its reply member is readable.
  const std::vector<Case> cases = {
      {"accepted",
       TcpAnswer::Bytes(welcome),
       TcpAnswer::Bytes(R"({"client_id":"sf-user","msg_id":42,"unicode":"5","reply":"SENT 42","number":"18765550100",)"
                        R"("msg":"hi","retry_num":0})"),
       2, true, "", "SENT 42"},
      {"any answer to the authentication", TcpAnswer::Bytes(R"({"error":"who?"})"),
       TcpAnswer::Bytes(R"({"reply":"R-2"})"), 2, true, "", "R-2"},
      {"reply without a reply", TcpAnswer::Bytes(welcome), TcpAnswer::Bytes("{}"), 2, true, "", ""},
      {"reply echoing the password", TcpAnswer::Bytes(welcome),
       TcpAnswer::Bytes(R"({"reply":"bad )" + kFinderPassword + R"("})"), 2, true, "", "bad *****"},
      {"reply not JSON", TcpAnswer::Bytes(welcome), TcpAnswer::Bytes("OK 42"), 2, false,
       "failed to parse response JSON: ", "earlier"},
      {"member of another type", TcpAnswer::Bytes(welcome), TcpAnswer::Bytes(R"({"reply":"R","msg_id":"42"})"), 2,
       false, "failed to parse response JSON: ", "earlier"},
      {"reply of another JSON type", TcpAnswer::Bytes(welcome), TcpAnswer::Bytes(R"(["R"])"), 2, false,
       "failed to parse response JSON: ", "earlier"},
      {"closed without a reply", TcpAnswer::Bytes(welcome), TcpAnswer::Closed(), 2, false,
       "failed to read response body: EOF", "earlier"},
      {"no reply", TcpAnswer::Bytes(welcome), TcpAnswer::Hang(), 2, false, "failed to read response body: ",
       "earlier"},
      {"closed at the authentication", TcpAnswer::Closed(), TcpAnswer::Bytes("{}"), 1, false,
       "failed to authenticate with SMSFinder: EOF", "earlier"},
      {"no answer to the authentication", TcpAnswer::Hang(), TcpAnswer::Bytes("{}"), 1, false,
       "failed to authenticate with SMSFinder: ", "earlier"},
  };
  cfg_.Svc.SmsGatewayTimeoutMs = 300;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    tcp_.Clear();
    // The handler keeps a reference to an element of cases, not to a copy that ends with the
    // loop's pass, and it is replaced in the next pass.
    tcp_.OnObject([&c](const std::string& o, size_t) {
      return o.find("authentication") != std::string::npos ? c.auth : c.msg;
    });
    sms::smsfinder::SMSGateway gw(FinderTcp());
    SMS m = Message();
    auto st = gw.Send(ctx_, m);
    ExpectOutcome(st, m.MomsGID, c.ok, c.wantError, c.wantMomsGID, kSecrets);
    // The release has to come before WaitClosed(), so that a connection the fake is holding can
    // end. It also has to come after Send, whose timeout is what the hanging cases are about.
    tcp_.ReleaseHung();
    EXPECT_TRUE(tcp_.WaitClosed());
    auto conns = tcp_.Connections();
    ASSERT_EQ(conns.size(), 1u);
    EXPECT_EQ(conns[0].size(), c.objects);
  }
}

// The service's stop cuts a TCP exchange short that would otherwise wait
// out its deadline.
TEST_F(QuerySocketGatewaysTest, FinderTcpEndsAtTheStop) {
  cfg_.Svc.SmsGatewayTimeoutMs = 600000;  // far longer than the test waits
  tcp_.OnObject([](const std::string& o, size_t) {
    return o.find("authentication") != std::string::npos ? TcpAnswer::Bytes("ok") : TcpAnswer::Hang();
  });
  Context ctx = ctx_;
  // The copied context gets a stop flag of its own, so setting it leaves ctx_ untouched. The flag
  // is atomic because the test sets it while Send runs on another thread.
  ctx.cancelled = std::make_shared<std::atomic<bool>>(false);
  sms::smsfinder::SMSGateway gw(FinderTcp());
  SMS m = Message();
  // Written by the sending thread and read after join(), which orders the two; st and m must not
  // be touched in between.
  Status st;
  std::thread send([&] { st = gw.Send(ctx, m); });
  ASSERT_TRUE(tcp_.WaitObjects(2));  // the message is out; its reply never comes
  // Both objects have arrived by now, so the stop falls in the wait for the reply. That is why the
  // expected error speaks of the response body and not of the authentication.
  ctx.cancelled->store(true);
  send.join();
  ExpectOutcome(st, m.MomsGID, false, "failed to read response body: ", "earlier", kSecrets);
  EXPECT_TRUE(tcp_.WaitClosed());
}

TEST_F(QuerySocketGatewaysTest, FinderTcpUnreachable) {
  struct Case {
    std::string host, port, wantError;
  };
  // The port is known at run time, so the expected texts are built from it. The IPv6 case wants
  // the host in brackets, [::1]:port, since otherwise the colons of the address and the one before
  // the port could not be told apart.
  const std::string closed = std::to_string(testing::ClosedPort());
  const std::vector<Case> cases = {
      {"127.0.0.1", closed, "failed to connect to SMSFinder: dial tcp 127.0.0.1:" + closed + ": "},
      {"::1", closed, "failed to connect to SMSFinder: dial tcp [::1]:" + closed + ": "},
      {"127.0.0.1", "", "failed to connect to SMSFinder: "},
      {"", "80", "failed to connect to SMSFinder: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host + " " + c.port);
    config::SMSConfig cfg = FinderTcp();
    cfg.URL = c.host;
    cfg.Port = c.port;
    sms::smsfinder::SMSGateway gw(cfg);
    SMS m = Message();
    ExpectOutcome(gw.Send(ctx_, m), m.MomsGID, false, c.wantError, "earlier", kSecrets);
  }
}

// ---------------------------------------------------------------- synermaxx

TEST_F(QuerySocketGatewaysTest, SynermaxxRequest) {
  fake_.Answer(Text(200, "ACK 991"));
  auto gw = sms::NewGateway(Synermaxx());
  ASSERT_NE(gw, nullptr);
  SMS m = Message();
  // The peso sign is spelled out before the text is encoded: "Paid ₱50 & ₱5" becomes "Paid PHP50 &
  // PHP5" and then Paid+PHP50+%26+PHP5.
  m.Reply = "Paid ₱50 & ₱5";
  ASSERT_TRUE(gw->Send(ctx_, m));
  EXPECT_EQ(m.MomsGID, "ACK 991");
  ASSERT_EQ(fake_.Count(), 1u);
  const GatewayRequest r = fake_.Requests()[0];
  EXPECT_EQ(r.method, "POST");
  // The parameters are expected in alphabetical order. The company value comes from none of the
  // fields that Synermaxx() sets.
  EXPECT_EQ(r.target, "/smx/push?company=marendo&fullmesg=Paid+PHP50+%26+PHP5&mobilenum=18765550100"
                      "&originator=SMX-ORIG&pass=" + kSynermaxxPassword + "&user=smx-user");
  EXPECT_EQ(r.body, "");
  // All the data is in the query, yet the request is a POST, so it must state an empty body with
  // content-length: 0.
  EXPECT_EQ(r.HeaderLines(), (std::vector<std::string>{"accept: */*", "content-length: 0"}));

  config::SMSConfig bad = Synermaxx();
  bad.URL = "";
  SMS again = Message();
  ExpectOutcome(sms::synermaxx::SMSGateway(bad).Send(ctx_, again), again.MomsGID, false,
                "failed to make new request: ", "earlier", kSecrets);
}

// A reply is accepted if it begins with "ACK" at its very first character, whatever the status:
// 500 with "ACK" succeeds and " ACK" is refused. Either way the whole body, with the password
// masked, goes into MomsGID, so an empty reply empties the field. It keeps "earlier" when no
// complete body was received.
TEST_F(QuerySocketGatewaysTest, SynermaxxReplies) {
  struct Case {
    std::string what;
    GatewayReply reply;
    bool ok;
    std::string wantError, wantMomsGID;
  };
  const std::vector<Case> cases = {
      {"accepted", Text(200, "ACK 123"), true, "", "ACK 123"},
      {"accepted with an error status", Text(500, "ACK"), true, "", "ACK"},
      {"refused", Text(200, "NACK invalid number"), false,
       "failed trying to send message via Synermaxx, error: NACK invalid number", "NACK invalid number"},
      {"refused, ACK not at the start", Text(200, " ACK"), false, "failed trying to send message via Synermaxx, error:  ACK",
       " ACK"},
      {"empty reply", Text(503, ""), false, "failed trying to send message via Synermaxx, error: ", ""},
      {"refusal echoing the password", Text(401, "bad pass " + kSynermaxxPassword), false,
       "failed trying to send message via Synermaxx, error: bad pass *****", "bad pass *****"},
      {"malformed", GatewayReply::Malformed(), false, "failed to make request: ", "earlier"},
      {"body cut short", GatewayReply::Malformed("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nACK"), false,
       "failed to read response body: ", "earlier"},
      {"no answer", GatewayReply::Hang(), false, "failed to make request: ", "earlier"},
  };
  cfg_.Svc.SmsGatewayTimeoutMs = 300;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fake_.Answer(c.reply);
    sms::synermaxx::SMSGateway gw(Synermaxx());
    SMS m = Message();
    auto st = gw.Send(ctx_, m);
    ExpectOutcome(st, m.MomsGID, c.ok, c.wantError, c.wantMomsGID, kSecrets);
    fake_.ReleaseHung();
  }
}

TEST_F(QuerySocketGatewaysTest, NumberCheckLevels) {
  // The adapters share the check but not the level at which they log a region that cannot parse
  // the number: clickatell uses ERROR, the others WARN.
  const std::vector<std::pair<config::SMSConfig, std::string>> adapters = {
      {Clickatell(), "ERROR"}, {FinderHttp(), "WARN"}, {FinderTcp(), "WARN"}, {Synermaxx(), "WARN"}};
  for (const auto& [cfg, level] : adapters) {
    SCOPED_TRACE(cfg.SendMethod);
    config::SMSConfig c = cfg;
    // XX stands first so that its failure is logged before JM accepts the number; the check must
    // go on after a region it cannot use.
    c.RegionCode = {"XX", "JM"};
    auto gw = sms::NewGateway(c);
    SMS m;
    m.ToNum = "+1 (876) 555-0100";
    const size_t mark = testing::TestLogText().size();
    EXPECT_TRUE(gw->Validate(ctx_, m));
    EXPECT_EQ(m.ToNum, "18765550100");
    const std::string lines = LogSince(mark);
    // The level is searched with the tabs around it, so the same word inside a message cannot
    // satisfy the test.
    EXPECT_NE(lines.find("\t" + level + "\t"), std::string::npos) << lines;
    EXPECT_NE(lines.find("failed to parse the provided phone number"), std::string::npos);
    // With no region left nothing can accept the number, even the one that has just passed. A new
    // gateway is made because the configuration changed after the first was built.
    c.RegionCode = {};
    EXPECT_FALSE(sms::NewGateway(c)->Validate(ctx_, m));
  }
}

// ---------------------------------------------------------------- the sender

// Through the sender: each adapter's accepted and refused message as stored.
TEST_F(QuerySocketGatewaysTest, SenderStoresTheOutcome) {
  // One handler plays the three HTTP providers and tells them apart by path. The number is looked
  // for in the target, since all three carry it in the query, synermaxx in spite of its POST.
  fake_.OnRequest([](const GatewayRequest& r) {
    const bool refuse = r.target.find("18765550199") != std::string::npos;
    if (r.path == "/messages/http/send")
      return Text(202, refuse ? R"({"messages":[{"errorCode":114,"error":"Cannot route message."}]})"
                              : R"({"messages":[{"apiMessageId":"ck-id","errorCode":0}]})");
    if (r.path == "/sf/send") return Text(200, refuse ? "ERR: 3" : "OK: sf-id");
    if (r.path == "/smx/push") return Text(200, refuse ? "NACK 9" : "ACK sm-id");
    return GatewayReply::Status(404);
  });
  // The authentication object holds no number and is answered first. A refusal is played by
  // closing the connection, because any JSON object in reply would count as accepted.
  tcp_.OnObject([](const std::string& o, size_t) {
    if (o.find("authentication") != std::string::npos) return TcpAnswer::Bytes("ok");
    if (o.find("18765550199") != std::string::npos) return TcpAnswer::Closed();
    return TcpAnswer::Bytes(R"({"reply":"tcp-id"})");
  });
  struct Case {
    std::string portal;
    config::SMSConfig cfg;
    std::string sentID, refusedID;
  };
  const std::vector<Case> cases = {
      {"clickatell", Clickatell(), "ck-id", "error code: 114 message: Cannot route message."},
      {"finderhttp", FinderHttp(), "sf-id", "earlier"},
      {"findertcp", FinderTcp(), "tcp-id", "earlier"},
      {"synermaxx", Synermaxx(), "ACK sm-id", "NACK 9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.portal);
    cfg_.Coms.SMS[c.portal] = c.cfg;
    tcp_.Clear();
    // Queued with a plus sign and blanks, while the handlers look for bare digits: the refusal
    // works just because the number check rewrites "+1 876 555 0199" to 18765550199 before the
    // send.
    const int64_t sent = Queue(c.portal, "+1 876 555 0100", "hello");
    const int64_t refused = Queue(c.portal, "+1 876 555 0199", "hello");
    sms::SendPortalPass(ctx_, *pool_, cfg_, c.portal);
    EXPECT_EQ(RowOf(sent), std::make_tuple(std::string("SENT"), c.sentID, std::string()));
    // The parts are the action, MomsGID and APIID. The refused message is marked for a retry, and
    // its MomsGID shows whether the adapter writes the refusal there or leaves the queued
    // "earlier".
    EXPECT_EQ(RowOf(refused), std::make_tuple(std::string("ERRORWITHRETRY"), c.refusedID, std::string()));
    if (c.portal == "findertcp") {
      // Each message on a connection of its own, with the row's id as msg_id.
      ASSERT_TRUE(tcp_.WaitClosed());
      auto conns = tcp_.Connections();
      ASSERT_EQ(conns.size(), 2u);
      // A set, so the test does not depend on which message went first. dump() writes a number
      // without quotes, so an id sent as a JSON string would not match.
      std::set<std::string> ids;
      for (const auto& conn : conns) {
        ASSERT_EQ(conn.size(), 2u);
        ids.insert(nlohmann::json::parse(conn[1]).at("msg_id").dump());
      }
      EXPECT_EQ(ids, (std::set<std::string>{std::to_string(sent), std::to_string(refused)}));
    }
  }
}

// A reply longer than the row's MomsGID column holds is stored cut to fit,
// so the outcome is recorded rather than the store failing.
TEST_F(QuerySocketGatewaysTest, LongReplyIsStoredCutToTheColumn) {
  // 70004 characters, more than the 65535 the test expects to be kept: the four of "ACK " and
  // 65531 of the x.
  const std::string body = "ACK " + std::string(70000, 'x');
  fake_.Answer(Text(200, body));
  cfg_.Coms.SMS["synermaxx"] = Synermaxx();
  const int64_t uniq = Queue("synermaxx", "+1 876 555 0100", "hello");
  sms::SendPortalPass(ctx_, *pool_, cfg_, "synermaxx");
  auto [action, momsgid, apiid] = RowOf(uniq);
  EXPECT_EQ(action, "SENT");
  EXPECT_EQ(momsgid.size(), 65535u);
  // Compared inside EXPECT_TRUE so that a failure does not print two texts of 65535 characters.
  EXPECT_TRUE(momsgid == body.substr(0, 65535));
}

}  // namespace
}  // namespace vorla
