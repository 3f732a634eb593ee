// The aloglobal, tovin-rest, teleios and twilio gateways against the local
// fake of a provider: the exact request each makes, how each kind of reply
// (accepted, refused, malformed, an empty list, no answer) ends the attempt
// and what it leaves in MomsGID, the number check by region (with twilio's
// look-up), and the sender storing the outcome. No credential reaches a log
// line, an error text or MomsGID.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <functional>
#include <string>
#include <vector>

#include "comms/sms/aloglobal/aloglobal.h"
#include "comms/sms/gateway.h"
#include "comms/sms/sender.h"
#include "comms/sms/teleios/teleios.h"
#include "comms/sms/tovin/tovin.h"
#include "comms/sms/twilio/twilio.h"
#include "database/sms.h"
#include "fakes/smsgateway.h"
#include "support/smsgwfixture.h"

namespace vorla {
namespace {

using database::SMS;
using testing::GatewayReply;
using testing::GatewayRequest;
using testing::SMSGatewayFake;

// The password, key and token are put into configurations by the builders below, while kAloToken
// is what the fake hands out as a session token. The expected bodies and headers are built from
// the same constants, so a changed value carries through.
const std::string kAloPassword = "alo-Pass-5521";
const std::string kAloToken = "tok-Secret-9934";
const std::string kTovinKey = "tovin-Key-4410";
const std::string kTwilioToken = "tw-Auth-8812";
// Must stay below the strings it copies, as globals in one file are initialised in the order
// written. The session token is listed too: it is in no configuration, but it must stay out of
// errors and MomsGID like the rest.
const std::vector<std::string> kSecrets = {kAloPassword, kAloToken, kTovinKey, kTwilioToken};

// EVP_EncodeBlock writes four characters for each started group of three bytes and then a
// terminating zero, which is the extra byte in the size. It returns the length without that zero,
// and resize cuts it off. For 19 bytes the buffer is 4 * 7 + 1 = 29 and the result 28 characters;
// an empty input gives an empty string.
std::string Base64(const std::string& s) {
  std::string out(4 * ((s.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// Builds a reply marked as JSON whatever its body holds, so cases such as "<html>" or "Accepted"
// reach the adapters' parsers under a JSON content type. Assigning headers replaces any that the
// reply had.
GatewayReply Json(int status, std::string body) {
  GatewayReply r = GatewayReply::Status(status, std::move(body));
  r.headers = {{"Content-Type", "application/json"}};
  return r;
}

// Holds one provider fake for all four adapters; they differ in the path they call, which the
// handlers use to tell them apart. The framework builds a new object for each test, so recorded
// requests do not pass from one test to the next.
class RestGatewaysTest : public testing::SMSGatewaySuite {
 protected:
  static void SetUpTestSuite() {
    SMSGatewaySuite::SetUpTestSuite();
    for (const auto& s : kSecrets) testing::AddSecret(s);
    // Basic authentication sends user and token encoded together, and that text does not contain
    // the token as written. It is registered separately so that a logged header would be noticed
    // too. The user must match the one in Twilio().
    testing::AddSecret(Base64("ACuser:" + kTwilioToken));
  }

  // URL is a base address: the adapter adds /auth/1/session for the log-in and /sms/2/text/single
  // for the message. User and password go into the first request alone; the second carries the
  // token received.
  config::SMSConfig Alo() {
    config::SMSConfig c;
    c.SendMethod = "aloglobal";
    c.URL = fake_.URL() + "/api";
    c.User = "alo-user";
    c.Passwd = kAloPassword;
    c.From = "VORLA";
    c.RegionCode = {"JM"};
    return c;
  }
  // The access key sits in the configuration's APIID. This is a different field from APIID of the
  // message, which holds the id the client gives to that message.
  config::SMSConfig Tovin() {
    config::SMSConfig c;
    c.SendMethod = "tovin-rest";
    c.URL = fake_.URL() + "/api";
    c.APIID = kTovinKey;
    c.RegionCode = {"JM"};
    return c;
  }
  // Has no credentials. The query in the address must survive, as TeleiosRequest expects channel=7
  // in the request, so the adapter has to use the address unchanged.
  config::SMSConfig Teleios() {
    config::SMSConfig c;
    c.SendMethod = "teleios";
    c.URL = fake_.URL() + "/teleios/send?channel=7";
    c.From = "VORLA";
    c.RegionCode = {"JM"};
    return c;
  }
  // The address ends in a slash because the account follows directly, giving
  // /2010-04-01/Accounts/ACuser/Messages.json. User is thus both part of the path and the name in
  // the authorization header.
  config::SMSConfig Twilio() {
    config::SMSConfig c;
    c.SendMethod = "twilio";
    c.URL = fake_.URL() + "/2010-04-01/Accounts/";
    c.User = "ACuser";
    c.Passwd = kTwilioToken;
    c.RegionCode = {"JM"};
    return c;
  }

  // Reply has quotes besides the angle brackets and the ampersand, since three of the adapters put
  // it into JSON. MomsGID starts as "earlier", so a case can tell a field left alone from one
  // written empty.
  SMS Message() {
    SMS m;
    m.ToNum = "18765550100";
    m.FromNum = "+18765550100";
    m.Reply = "Balance <$5> & \"more\"";
    m.MomsGID = "earlier";
    return m;
  }

  // The base sets up cfg_ first, then the look-up is pointed at the fake. The address ends in a
  // slash because the number is appended to it as it is.
  void SetUp() override {
    SMSGatewaySuite::SetUp();
    cfg_.Svc.TwilioLookupURL = fake_.URL() + "/v1/PhoneNumbers/";
  }

  SMSGatewayFake fake_;
};

// ---------------------------------------------------------------- aloglobal

TEST_F(RestGatewaysTest, AloGlobalRequests) {
  // One handler serves both steps. Anything that is not the session path gets the message reply,
  // so a wrong second path would still be answered; the comparison of targets below is what
  // catches it.
  fake_.OnRequest([](const GatewayRequest& r) {
    if (r.path == "/api/auth/1/session") return Json(200, R"({"token":")" + kAloToken + R"("})");
    return Json(200, R"({"messages":[{"messageId":"alo-1","to":"18765550100"}]})");
  });
  auto gw = sms::NewGateway(Alo());
  ASSERT_NE(gw, nullptr);
  SMS m = Message();
  ASSERT_TRUE(gw->Send(ctx_, m));
  EXPECT_EQ(m.MomsGID, "alo-1");
  // The order in this list is the order of arrival: the session must come first, since the message
  // needs its token.
  auto reqs = fake_.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  const std::string authBody = R"({"username":"alo-user","password":")" + kAloPassword + R"("})";
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/api/auth/1/session");
  EXPECT_EQ(reqs[0].body, authBody);
  // The expected headers have lower-case names in alphabetical order. The length is computed from
  // the expected body, so it follows when a credential changes.
  EXPECT_EQ(reqs[0].HeaderLines(),
            (std::vector<std::string>{"accept: */*", "content-length: " + std::to_string(authBody.size()),
                                      "content-type: application/json;charset=UTF-8"}));
  const std::string msgBody =
      R"({"from":"VORLA","to":"18765550100","text":"Balance \u003c$5\u003e \u0026 \"more\""})";
  EXPECT_EQ(reqs[1].method, "POST");
  EXPECT_EQ(reqs[1].target, "/api/sms/2/text/single");
  EXPECT_EQ(reqs[1].body, msgBody);
  EXPECT_EQ(reqs[1].HeaderLines(),
            (std::vector<std::string>{"accept: */*", "authorization: IBSSO " + kAloToken,
                                      "content-length: " + std::to_string(msgBody.size()),
                                      "content-type: application/json;charset=UTF-8"}));
}

// A failure at the session ends the attempt after one request and writes a fixed text to MomsGID.
// After a good session a refusal stores the provider's id and text, while a reply that cannot be
// used, or none, leaves "earlier" there.
TEST_F(RestGatewaysTest, AloGlobalReplies) {
  const std::string authOK = R"({"token":")" + kAloToken + R"("})";
  // Compared letter by letter with what the adapter stores, so its spelling has to stay in step
  // with the adapter's.
  const std::string authFailed = "error: failed to authiticate with SMS Gateway";
  struct Case {
    std::string what;
    GatewayReply auth, msg;
    // The number of requests the fake must have seen: 1 shows that no message went out after a
    // failed log-in.
    size_t requests;
    bool ok;
    std::string wantError, wantMomsGID;
  };
  // Member names match in any letter case, so "Token" and "MessageID" work. Types are strict: a
  // groupId given as the string "1" fails the reply although the messageId beside it is readable.
  // A refusal without detail is still stored, with both places empty: "error id:  message: ".
  const std::vector<Case> cases = {
      {"accepted", Json(200, authOK),
       Json(200, R"({"messages":[{"messageId":"alo-7","to":"1876","status":{"groupId":1,"groupName":"PENDING",)"
                 R"("id":26,"name":"PENDING_ACCEPTED","description":"Message sent to next instance"}}]})"),
       2, true, "", "alo-7"},
      {"keys in another case", Json(200, R"({"Token":"t"})"), Json(200, R"({"Messages":[{"MessageID":"alo-8"}]})"),
       2, true, "", "alo-8"},
      {"session refused", Json(401, R"({"requestError":{"serv_execpt":{"message_id":"UNAUTHORIZED","text":"no"}}})"),
       Json(200, "{}"), 1, false, "failed to successfully authenticate with SMS API", authFailed},
      // The reply to the credentials is logged by its code alone: a cut echo
      // of the password reaches no log line (registered as a secret below).
      {"session refused, echoing the password cut short",
       Json(401, R"({"requestError":{"serv_execpt":{"message_id":"alo-Pass-55","text":"bad alo-Pass-55"}}})"),
       Json(200, "{}"), 1, false, "failed to successfully authenticate with SMS API", authFailed},
      {"session reply not JSON", Json(200, "<html>"), Json(200, "{}"), 1, false, "failed parsing JSON: ",
       authFailed},
      {"session reply malformed", GatewayReply::Malformed(), Json(200, "{}"), 1, false,
       "failed authenticating with Alo Global: ", authFailed},
      {"session hangs", GatewayReply::Hang(), Json(200, "{}"), 1, false, "failed authenticating with Alo Global: ",
       authFailed},
      {"message refused", Json(200, authOK),
       Json(400, R"({"requestError":{"serv_execpt":{"message_id":"BAD_REQUEST","text":"Invalid destination"}}})"),
       2, false, "failed trying to send message via Alo Global, error id: BAD_REQUEST message: Invalid destination",
       "error id: BAD_REQUEST message: Invalid destination"},
      {"message refused without detail", Json(200, authOK), Json(500, "{}"), 2, false,
       "failed trying to send message via Alo Global, error id:  message: ", "error id:  message: "},
      {"empty message list", Json(200, authOK), Json(200, R"({"messages":[]})"), 2, false,
       "failed trying to send message via Alo Global: the reply holds no message", "earlier"},
      {"no message list", Json(200, authOK), Json(200, "{}"), 2, false,
       "failed trying to send message via Alo Global: the reply holds no message", "earlier"},
      {"message id of another type", Json(200, authOK), Json(200, R"({"messages":[{"messageId":17}]})"), 2, false,
       "failed to parse JSON object: ", "earlier"},
      {"status member of another type", Json(200, authOK),
       Json(200, R"({"messages":[{"messageId":"x","status":{"groupId":"1"}}]})"), 2, false,
       "failed to parse JSON object: ", "earlier"},
      {"reply of another JSON type", Json(200, authOK), Json(200, R"(["alo-9"])"), 2, false,
       "failed to parse JSON object: ", "earlier"},
      {"message reply not JSON", Json(200, authOK), Json(400, "Bad Request"), 2, false,
       "failed to parse JSON object: ", "earlier"},
      {"message reply malformed", Json(200, authOK), GatewayReply::Malformed(), 2, false,
       "failed sending request to Alo Global: ", "earlier"},
      {"message hangs", Json(200, authOK), GatewayReply::Hang(), 2, false, "failed sending request to Alo Global: ",
       "earlier"},
  };
  // A cut echo does not contain the full password, so looking for that alone would miss it. The
  // shorter text is registered before the loop sends anything.
  testing::AddSecret("alo-Pass-55");
  // Keeps the two hanging cases short; the one that hangs on the message has had its session
  // answered first.
  cfg_.Svc.SmsGatewayTimeoutMs = 300;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fake_.Clear();
    // Each pass installs a new handler bound to its own case. The reference points into cases,
    // which outlives the loop.
    fake_.OnRequest([&c](const GatewayRequest& r) { return r.path == "/api/auth/1/session" ? c.auth : c.msg; });
    sms::aloglobal::SMSGateway gw(Alo());
    SMS m = Message();
    auto st = gw.Send(ctx_, m);
    ExpectOutcome(st, m.MomsGID, c.ok, c.wantError, c.wantMomsGID, kSecrets);
    EXPECT_EQ(fake_.Count(), c.requests);
    fake_.ReleaseHung();
  }
}

// ---------------------------------------------------------------- tovin-rest

TEST_F(RestGatewaysTest, TovinRequest) {
  // Stays in force through the loop, as the test relies on Clear() dropping the recorded requests
  // and not the answer.
  fake_.Answer(Json(200, R"({"status":"queued","messageID":"tv-1"})"));
  // An empty id makes the adapter draw one and write it back into the message, while a given id
  // must be sent and kept as it is.
  for (const std::string apiid : {"", "client-7"}) {
    SCOPED_TRACE(apiid);
    fake_.Clear();
    auto gw = sms::NewGateway(Tovin());
    ASSERT_NE(gw, nullptr);
    SMS m = Message();
    m.APIID = apiid;
    ASSERT_TRUE(gw->Send(ctx_, m));
    EXPECT_EQ(m.MomsGID, "tv-1");
    if (apiid.empty()) {
      // A UUID in text form has 32 digits and 4 hyphens. The version is the first digit of the
      // third group, at index 8 + 1 + 4 + 1 = 14.
      ASSERT_EQ(m.APIID.size(), 36u);  // a fresh version-4 UUID
      EXPECT_EQ(m.APIID[14], '4');
    } else {
      EXPECT_EQ(m.APIID, apiid);
    }
    ASSERT_EQ(fake_.Count(), 1u);
    const GatewayRequest r = fake_.Requests()[0];
    // Built after the send, because a drawn id is not known earlier. Taking it from m also proves
    // that the id sent and the id left in the message are the same.
    const std::string body = R"({"messageText":"Balance \u003c$5\u003e \u0026 \"more\"","clientMessageID":")" +
                             m.APIID + R"(","toPhoneNumber":"18765550100"})";
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/api/messaging/sms");
    EXPECT_EQ(r.body, body);
    EXPECT_EQ(r.HeaderLines(),
              (std::vector<std::string>{"accept: */*", "content-length: " + std::to_string(body.size()),
                                        "content-type: application/json", "x-auth-accesstoken: " + kTovinKey}));
  }
}

// The body is decoded before the status is judged, so a 401 with plain text ends as a decoding
// error and not as a refusal. Then 200 and 202 are accepted and other statuses refused, 201
// included. The status member inside the body does not decide: "failed" in a 202 succeeds with an
// empty MomsGID.
TEST_F(RestGatewaysTest, TovinReplies) {
  struct Case {
    std::string what;
    GatewayReply reply;
    bool ok;
    std::string wantError, wantMomsGID;
  };
  // The refusal text prints the decoded reply field by field. Members the reply lacks show as "",
  // and quotes inside a value are escaped, so down "now" appears as "down \"now\"" in the error.
  // MomsGID is not touched by a refusal.
  const std::vector<Case> cases = {
      {"accepted", Json(200, R"({"status":"queued","messageID":"tv-2","clientMessageID":"c"})"), true, "", "tv-2"},
      {"accepted with 202", Json(202, R"({"status":"queued","messageID":"tv-3"})"), true, "", "tv-3"},
      // The provider's own "failed" is logged, and the message counts as sent.
      {"failed in a 202", Json(202, R"({"status":"failed","errorCode":"E7","errorMessage":"no route"})"), true, "",
       ""},
      {"refused",
       Json(500, R"({"status":"error","messageID":"","errorCode":"E1","errorMessage":"down \"now\""})"), false,
       "remote server returned with 500: 500 Internal Server Error. msg: tovin.tovinData{Status:\"error\", "
       "MessageID:\"\", ClientMessageID:\"\", ToPhoneNumber:\"\", ErrorCode:\"E1\", ErrorMessage:\"down "
       "\\\"now\\\"\"}",
       "earlier"},
      {"refused with 201", Json(201, "{}"), false,
       "remote server returned with 201: 201 Created. msg: tovin.tovinData{Status:\"\", MessageID:\"\", "
       "ClientMessageID:\"\", ToPhoneNumber:\"\", ErrorCode:\"\", ErrorMessage:\"\"}",
       "earlier"},
      {"not JSON, echoing the key", GatewayReply::Status(401, "unknown access token " + kTovinKey), false,
       "failed to decode response body: ", "earlier"},
      {"member of another type", Json(200, R"({"status":"queued","errorCode":5})"), false,
       "failed to decode response body: ", "earlier"},
      {"reply of another JSON type", Json(200, R"("queued")"), false, "failed to decode response body: ",
       "earlier"},
      {"malformed", GatewayReply::Malformed(), false, "failed sending request to tovin API: ", "earlier"},
      {"no answer", GatewayReply::Hang(), false, "failed sending request to tovin API: ", "earlier"},
  };
  cfg_.Svc.SmsGatewayTimeoutMs = 300;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fake_.Answer(c.reply);
    sms::tovin::SMSGateway gw(Tovin());
    SMS m = Message();
    auto st = gw.Send(ctx_, m);
    // The case that echoes the key expects just the head of the error; the key itself is passed in
    // kSecrets because the provider's text could carry it into what follows.
    ExpectOutcome(st, m.MomsGID, c.ok, c.wantError, c.wantMomsGID, kSecrets);
    fake_.ReleaseHung();
  }
}

// ---------------------------------------------------------------- teleios

TEST_F(RestGatewaysTest, TeleiosRequest) {
  fake_.Answer(Json(200, R"({"CommunicationState":1,"Detail":"ok","MessageID":"te-1"})"));
  auto gw = sms::NewGateway(Teleios());
  ASSERT_NE(gw, nullptr);
  SMS m = Message();
  ASSERT_TRUE(gw->Send(ctx_, m));
  EXPECT_EQ(m.MomsGID, "te-1");
  ASSERT_EQ(fake_.Count(), 1u);
  const GatewayRequest r = fake_.Requests()[0];
  // Two raw strings joined in the middle of the message text; the blank before the first one's
  // closing delimiter belongs to the body.
  const std::string body = R"({"Source":"VORLA","Destination":"18765550100","Message":"Balance \u003c$5\u003e )"
                           R"(\u0026 \"more\""})";
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/teleios/send?channel=7");  // the address as configured
  EXPECT_EQ(r.body, body);
  // The body is JSON, but no content-type header is expected, unlike with aloglobal and
  // tovin-rest.
  EXPECT_EQ(r.HeaderLines(),
            (std::vector<std::string>{"accept: */*", "content-length: " + std::to_string(body.size())}));
}

// The status comes first: anything but 200 or 202 is refused without the body being parsed, so a
// 500 with plain text gives the status error. After that CommunicationState decides: 1 is
// accepted, 7 means not deliverable and any other whole number, or none, is unknown. None of the
// failures changes MomsGID.
TEST_F(RestGatewaysTest, TeleiosReplies) {
  const std::string unknown = "teleios API returned with an unknown communication state";
  struct Case {
    std::string what;
    GatewayReply reply;
    bool ok;
    std::string wantError, wantMomsGID;
  };
  // The state must be a whole number: "1" and 1.5 fail in parsing. 18446744073709551615 is too
  // large for a signed 64-bit integer, yet it must end as an unknown state and not as a parsing
  // error. Just the first JSON value is read, so text after it does no harm.
  const std::vector<Case> cases = {
      {"accepted", Json(200, R"({"CommunicationState":1,"MessageID":"te-2"})"), true, "", "te-2"},
      {"accepted with 202", Json(202, R"({"communicationstate":1,"messageid":"te-3"})"), true, "", "te-3"},
      {"accepted, more after the value", Json(200, R"({"CommunicationState":1,"MessageID":"te-4"} trailing)"),
       true, "", "te-4"},
      {"not deliverable", Json(200, R"({"CommunicationState":7,"Detail":"absent subscriber"})"), false,
       "the message could not be delivered", "earlier"},
      {"unknown state", Json(200, R"({"CommunicationState":3,"MessageID":"te-5"})"), false, unknown, "earlier"},
      {"huge state", Json(200, R"({"CommunicationState":18446744073709551615})"), false, unknown, "earlier"},
      {"no state", Json(200, R"({"MessageID":"te-6"})"), false, unknown, "earlier"},
      {"state as a string", Json(200, R"({"CommunicationState":"1"})"), false,
       "failed to parse reposne body: failed to parse JSON: ", "earlier"},
      {"state as a fraction", Json(200, R"({"CommunicationState":1.5})"), false,
       "failed to parse reposne body: failed to parse JSON: ", "earlier"},
      {"not JSON", Json(200, "Accepted"), false, "failed to parse reposne body: ", "earlier"},
      {"reply of another JSON type", Json(200, "[1]"), false, "failed to parse reposne body: ", "earlier"},
      {"refused", Json(500, "not even read"), false, "remote server returned with 500: 500 Internal Server Error",
       "earlier"},
      {"refused with 201", Json(201, R"({"CommunicationState":1})"), false, "remote server returned with 201: 201 Created",
       "earlier"},
      {"malformed", GatewayReply::Malformed(), false, "failed sending request: ", "earlier"},
      {"no answer", GatewayReply::Hang(), false, "failed sending request: ", "earlier"},
  };
  cfg_.Svc.SmsGatewayTimeoutMs = 300;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fake_.Answer(c.reply);
    sms::teleios::SMSGateway gw(Teleios());
    SMS m = Message();
    auto st = gw.Send(ctx_, m);
    ExpectOutcome(st, m.MomsGID, c.ok, c.wantError, c.wantMomsGID, kSecrets);
    fake_.ReleaseHung();
  }
}

// ---------------------------------------------------------------- twilio

TEST_F(RestGatewaysTest, TwilioRequest) {
  // The reply has both a sid and a status, and it is the status, "queued", that the adapter stores
  // in MomsGID.
  fake_.Answer(Json(201, R"({"sid":"SM1","status":"queued"})"));
  auto gw = sms::NewGateway(Twilio());
  ASSERT_NE(gw, nullptr);
  SMS m = Message();
  m.Reply = "Balance $5 & more";
  ASSERT_TRUE(gw->Send(ctx_, m));
  EXPECT_EQ(m.MomsGID, "queued");
  ASSERT_EQ(fake_.Count(), 1u);
  const GatewayRequest r = fake_.Requests()[0];
  // The form fields are expected in alphabetical order. The plus sign of the sender's number must
  // become %2B, since a bare plus in a form means a blank. The recipient goes out as it stands in
  // the message, here without a plus.
  const std::string body = "Body=Balance+%245+%26+more&From=%2B18765550100&To=18765550100";
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/2010-04-01/Accounts/ACuser/Messages.json");
  EXPECT_EQ(r.body, body);
  // Base64() rebuilds the header from user and token, so this also fixes the form "user:token"
  // that is encoded.
  EXPECT_EQ(r.HeaderLines(),
            (std::vector<std::string>{"accept: */*", "authorization: Basic " + Base64("ACuser:" + kTwilioToken),
                                      "content-length: " + std::to_string(body.size()),
                                      "content-type: application/x-www-form-urlencoded"}));
}

// Acceptance needs status 201 and an error code that is 0, null or absent. Otherwise the reply's
// status, code and text are joined into MomsGID, and a reply that cannot be parsed leaves
// "earlier".
TEST_F(RestGatewaysTest, TwilioReplies) {
  struct Case {
    std::string what;
    GatewayReply reply;
    bool ok;
    std::string wantError, wantMomsGID;
  };
  // The reply with 400 names its members code and message, not error_code and error_message, so
  // they are not picked up: the stored text is " error code:0 message: ", with a blank in front
  // where the missing status would be.
  const std::vector<Case> cases = {
      {"accepted", Json(201, R"({"status":"queued","error_code":null,"error_message":null})"), true, "", "queued"},
      {"accepted, no error code", Json(201, R"({"status":"accepted"})"), true, "", "accepted"},
      {"refused in a 201", Json(201, R"({"status":"failed","error_code":21211,"error_message":"Invalid 'To'"})"),
       false, "failed trynig to send message via Twilio, Twilio code: 21211 message Invalid 'To'",
       "failed error code:21211 message: Invalid 'To'"},
      {"accepted with 200 is refused", Json(200, R"({"status":"queued"})"), false,
       "failed trynig to send message via Twilio, Twilio code: 0 message ", "queued error code:0 message: "},
      {"refused with 400", Json(400, R"({"code":21604,"message":"'To' is required"})"), false,
       "failed trynig to send message via Twilio, Twilio code: 0 message ", " error code:0 message: "},
      {"not JSON", Json(201, "Created"), false, "failed to parse response: ", "earlier"},
      {"code of another type", Json(201, R"({"status":"queued","error_code":"21211"})"), false,
       "failed to parse response: ", "earlier"},
      {"reply of another JSON type", Json(201, R"(true)"), false, "failed to parse response: ", "earlier"},
      {"malformed", GatewayReply::Malformed(), false, "failed to make request: ", "earlier"},
      {"no answer", GatewayReply::Hang(), false, "failed to make request: ", "earlier"},
  };
  cfg_.Svc.SmsGatewayTimeoutMs = 300;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fake_.Answer(c.reply);
    sms::twilio::SMSGateway gw(Twilio());
    SMS m = Message();
    auto st = gw.Send(ctx_, m);
    ExpectOutcome(st, m.MomsGID, c.ok, c.wantError, c.wantMomsGID, kSecrets);
    fake_.ReleaseHung();
  }
}

TEST(TwilioFormat, NumberForSending) {
  // A number that begins with a plus and is at least as long as "+1234567" is returned unchanged,
  // blanks and brackets included. Others get a plus in front, so "+123456", one character shorter,
  // becomes "++123456" and an empty text becomes "+".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"8765550100", "+8765550100"},   {"+18765550100", "+18765550100"}, {"+1 (876) 555-0100", "+1 (876) 555-0100"},
      {"+1234567", "+1234567"},        {"+123456", "++123456"},          {"", "+"},
  };
  for (const auto& [in, want] : cases) {
    auto got = sms::twilio::formatNumberTwilio(in);
    // The result is tested for a value before it is read, and ASSERT ends the test rather than
    // going on to read a failed one.
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, want) << in;
  }
}

// ---------------------------------------------------------------- the number check

// The number check by region, the same in every adapter but twilio's
// additions; a region that does not parse the number is logged at the
// adapter's level.
TEST_F(RestGatewaysTest, NumberCheckByRegion) {
  // wantTo applies to refused numbers as well: the message is rewritten to its digits whether or
  // not a region accepts it.
  struct Case {
    std::vector<std::string> regions;
    std::string to, wantTo;
    bool valid;
  };
  // The rewriting drops punctuation and turns digits of other scripts into ASCII, but it adds no
  // country code and keeps a leading zero: "020 7946 0000" becomes 02079460000. A number is valid
  // as soon as one of the regions accepts it, so GB failing first does not matter when JM follows.
  const std::vector<Case> cases = {
      {{"JM"}, "+1 (876) 555-0100", "18765550100", true},
      {{"GB", "JM"}, "876 555 0100", "8765550100", true},  // the second region accepts it
      {{"JM", "GB"}, "020 7946 0000", "02079460000", true},
      {{"XX", "JM"}, "8765550100", "8765550100", true},  // a region that refuses to parse is skipped
      {{"JM"}, "555", "555", false},
      {{"US"}, "", "", false},
      {{}, "8765550100", "8765550100", false},  // no region: no number
      {{"TT"}, "٨٦٨٧٦٥٤٣٢١", "8687654321", true},  // digits of another script
  };
  // Each adapter is paired with the level it logs at. Twilio is left to a test of its own, because
  // it goes on to a look-up when the regions refuse.
  const std::vector<std::pair<config::SMSConfig, std::string>> adapters = {
      {Alo(), "WARN"}, {Tovin(), "ERROR"}, {Teleios(), "WARN"}};
  for (const auto& [cfg, level] : adapters) {
    for (const auto& c : cases) {
      SCOPED_TRACE(cfg.SendMethod + " " + c.to);
      config::SMSConfig withRegions = cfg;
      withRegions.RegionCode = c.regions;
      auto gw = sms::NewGateway(withRegions);
      SMS m;
      m.ToNum = c.to;
      const size_t mark = testing::TestLogText().size();
      EXPECT_EQ(gw->Validate(ctx_, m), c.valid);
      EXPECT_EQ(m.ToNum, c.wantTo);
      // Looks at the log just for the case with a region that cannot parse; a number that is
      // parsed but not accepted is another matter and is not tested for a log line.
      if (c.regions.size() == 2 && c.regions[0] == "XX") {
        const std::string lines = LogSince(mark);
        EXPECT_NE(lines.find("\t" + level + "\t"), std::string::npos) << lines;
        EXPECT_NE(lines.find("failed to parse the provided phone number"), std::string::npos);
      }
    }
  }
  EXPECT_EQ(fake_.Count(), 0u);  // the check itself asks no provider
}

// twilio: a number no region accepts is looked up (unless TwilioDebug) as
// "+" and its digits.
TEST_F(RestGatewaysTest, TwilioNumberCheck) {
  struct Case {
    std::string what;
    std::vector<std::string> regions;
    bool debug;
    GatewayReply lookup;
    std::string to, wantTo;
    bool valid;
    // How often the provider must be asked: 0 when a region accepts or debug is on, otherwise 1.
    size_t lookups;
  };
  // The unused answers are chosen to expose a needless look-up: 404 where a region accepts, 200
  // where debug should refuse. A number accepted by region is stored as bare digits, while one
  // that reaches the second step gets a plus, even if it is then refused: "12" becomes "+12".
  // Answers 200 and 202 make it valid.
  const std::vector<Case> cases = {
      {"region accepts", {"JM"}, false, GatewayReply::Status(404), "+1 876 555 0100", "18765550100", true, 0},
      {"debug: no look-up", {}, true, GatewayReply::Status(200), "876-555-0100", "+8765550100", false, 0},
      {"look-up 200", {}, false, GatewayReply::Status(200), "876-555-0100", "+8765550100", true, 1},
      {"look-up 202", {"JM"}, false, GatewayReply::Status(202), "44 20 7946 0000", "+442079460000", true, 1},
      {"look-up 404", {}, false, GatewayReply::Status(404), "12", "+12", false, 1},
      {"look-up refused", {"JM"}, false, GatewayReply::Status(401), "12", "+12", false, 1},
      {"look-up malformed", {}, false, GatewayReply::Malformed(), "12", "+12", false, 1},
      {"look-up hangs", {}, false, GatewayReply::Hang(), "12", "+12", false, 1},
  };
  // The look-up is held to the same limit as a send, so the hanging case ends quickly and counts
  // as a refused number.
  cfg_.Svc.SmsGatewayTimeoutMs = 300;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fake_.Clear();
    fake_.Answer(c.lookup);
    config::SMSConfig cfg = Twilio();
    cfg.RegionCode = c.regions;
    cfg.TwilioDebug = c.debug;
    auto gw = sms::NewGateway(cfg);
    SMS m;
    m.ToNum = c.to;
    EXPECT_EQ(gw->Validate(ctx_, m), c.valid);
    EXPECT_EQ(m.ToNum, c.wantTo);
    // Stops the test on a wrong count, since the lines below read the first recorded request.
    ASSERT_EQ(fake_.Count(), c.lookups);
    if (c.lookups == 1) {
      const GatewayRequest r = fake_.Requests()[0];
      EXPECT_EQ(r.method, "GET");
      // The plus sign goes into the path unescaped, and the number asked about is the same text
      // that is left in the message.
      EXPECT_EQ(r.target, "/v1/PhoneNumbers/" + c.wantTo);
      EXPECT_EQ(r.body, "");
      EXPECT_EQ(r.HeaderLines(), (std::vector<std::string>{
                                     "accept: */*", "authorization: Basic " + Base64("ACuser:" + kTwilioToken)}));
    }
    fake_.ReleaseHung();
  }
  // A look-up address that is none fails the check without a request.
  cfg_.Svc.TwilioLookupURL = "not an address/";
  fake_.Clear();
  config::SMSConfig cfg = Twilio();
  // Without regions no region can accept the number, so the check is certain to reach the look-up
  // with its unusable address.
  cfg.RegionCode = {};
  sms::twilio::SMSGateway gw(cfg);
  SMS m;
  m.ToNum = "12";
  // Validate returns just true or false, so the reason for the failure can be seen in the log
  // alone.
  const size_t mark = testing::TestLogText().size();
  EXPECT_FALSE(gw.Validate(ctx_, m));
  EXPECT_EQ(fake_.Count(), 0u);
  EXPECT_NE(LogSince(mark).find("failed to format request: "), std::string::npos);
}

// ---------------------------------------------------------------- the sender

// Through the sender: each adapter's accepted and refused message as stored.
TEST_F(RestGatewaysTest, SenderStoresTheOutcome) {
  // All four providers get the number in the body, so one search serves them. The session request
  // holds no number and is answered alike for both messages, which makes the aloglobal refusal
  // fall on the message itself.
  fake_.OnRequest([](const GatewayRequest& r) {
    const bool refuse = r.body.find("18765550199") != std::string::npos;
    if (r.path == "/api/auth/1/session") return Json(200, R"({"token":")" + kAloToken + R"("})");
    if (r.path == "/api/sms/2/text/single")
      return refuse ? Json(400, R"({"requestError":{"serv_execpt":{"message_id":"E9","text":"barred"}}})")
                    : Json(200, R"({"messages":[{"messageId":"alo-id"}]})");
    if (r.path == "/api/messaging/sms")
      return refuse ? Json(400, R"({"status":"error"})") : Json(202, R"({"status":"queued","messageID":"tv-id"})");
    if (r.path == "/teleios/send")
      return Json(200, refuse ? R"({"CommunicationState":7})" : R"({"CommunicationState":1,"MessageID":"te-id"})");
    if (r.path == "/2010-04-01/Accounts/ACuser/Messages.json")
      return refuse ? Json(400, R"({"status":"failed","error_code":21610,"error_message":"unsubscribed"})")
                    : Json(201, R"({"status":"queued"})");
    return GatewayReply::Status(404);
  });
  struct Case {
    // The key under which the configuration is stored and the portal the messages are queued for;
    // the two must agree for the pass to send them.
    std::string portal;
    config::SMSConfig cfg;
    std::string sentID, refusedID;
  };
  // The refused ids follow each adapter's rule: aloglobal and twilio write the provider's reason
  // into MomsGID, while tovin-rest and teleios leave the queued "earlier".
  const std::vector<Case> cases = {
      {"alo", Alo(), "alo-id", "error id: E9 message: barred"},
      {"tovin", Tovin(), "tv-id", "earlier"},
      {"teleios", Teleios(), "te-id", "earlier"},
      {"twilio", Twilio(), "queued", "failed error code:21610 message: unsubscribed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.portal);
    cfg_.Coms.SMS[c.portal] = c.cfg;
    const int64_t sent = Queue(c.portal, "+1 876 555 0100", "hello");
    // Queued with an id of its own, to show that a refused attempt stores the APIID unchanged. The
    // first message has none, so that tovin-rest must draw one.
    const int64_t refused = Queue(c.portal, "+1 876 555 0199", "hello", "earlier", "kept-id");
    // One pass handles both queued messages, and the outcome of one must not affect the other.
    sms::SendPortalPass(ctx_, *pool_, cfg_, c.portal);
    auto [action, momsgid, apiid] = RowOf(sent);
    EXPECT_EQ(action, "SENT");
    EXPECT_EQ(momsgid, c.sentID);
    if (c.portal == "tovin") {
      EXPECT_EQ(apiid.size(), 36u);  // drawn and stored
    }
    // A refusal is stored for a retry, together with the MomsGID of this attempt and the id it was
    // queued with.
    EXPECT_EQ(RowOf(refused), std::make_tuple(std::string("ERRORWITHRETRY"), c.refusedID, std::string("kept-id")));
  }
}

}  // namespace
}  // namespace vorla
