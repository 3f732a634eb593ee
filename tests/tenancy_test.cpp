// The tenancy matrix: mallory, a manager of portal demo holding every
// permission, calls every authenticated route that names a portal or finds a
// record by a global key, reaching for the records of portal other. Each call
// is refused or answered as not found, and no table changes.
//
// A new route that names a portal, or finds a meter, customer, location,
// system user, transaction, card or any other record by a key that is unique
// across portals, adds its rows to Calls() below: one row naming the other
// portal, and one naming mallory's own portal (or none) with the other
// portal's record. Records the route needs go into kFixture, on portal other.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest-spi.h>

#include "app/routes.h"
#include "clog/clog.h"
#include "database/systemusers.h"
#include "support/users.h"
#include "support/tenancy.h"
#include "support/testdb.h"
#include "support/testlog.h"
#include "support/testserver.h"
#include "support/tmpdir.h"

namespace vorla {
namespace {

using testing::HttpResponse;
using testing::TenancyCall;
using testing::TestServer;

// A namespace-scope variable so that its initializer runs before main(), because googletest wants
// its environments registered before RUN_ALL_TESTS(). The environment's SetUp() runs before the
// first SetUpTestSuite(), so it is in place when TenancyTest starts its server. googletest owns
// the object and deletes it; the pointer kept here must not be deleted, and nothing reads it.
const auto* const kTmpEnv = ::testing::AddGlobalTestEnvironment(new testing::TmpDirEnv("tenancy"));

// Portal other: customer B1 (a PIN, a unit wallet) at location LO with the
// MultiSpeak meter MO (and its reads), the STS meter SO, the free MLPP meter
// MF, and its manager olga. Portal demo: customer A1 at location L1 with the
// meter MD, the empty location L2, the free meter MD2, and mallory.
constexpr const char* kFixture = R"SQL(
  INSERT INTO portals (portal, portalname, mnytext) VALUES ('demo', 'Demo', 'JMD'), ('other', 'Other', 'USD');
  INSERT INTO customers (portal, account, contract, passwd, name, email1) VALUES
    ('demo', 'A1', 'CA1', 'pin-demo-a1', 'Ann', 'ann@x.test'),
    ('other', 'B1', 'CB1', 'pin-other-b1', 'Bob', 'bob@x.test');
  INSERT INTO unitwallet (portal, account, units, balance) VALUES ('other', 'B1', 'kWh', 12.5);
  INSERT INTO meters (portal, serialnumber, id, account, locid, com, server, meterstate, units, sgc, ststi,
                      subtariff, created) VALUES
    ('other', 'MO', 'D-MO', 'B1', 'LO', 'MultiSpeak', 'srv9', 'CONNECTED', 'kWh', '', '', 'PrePaid',
     '2020-01-01 00:00:00'),
    ('other', 'SO', '', 'B1', 'LO', 'STS', '', 'CONNECTED', 'kWh', '700001', '2', 'PrePaid', '2020-01-01 00:00:00'),
    ('other', 'MF', 'D-MF', 'unassigned', 'unassigned', 'MultiSpeak_MLPP', 'srv9', 'CONNECTED', 'kWh', '', '',
     'PrePaid', '2020-01-01 00:00:00'),
    ('demo', 'MD', 'D-MD', 'A1', 'L1', 'MultiSpeak', 'srv1', 'CONNECTED', 'kWh', '', '', 'PrePaid',
     '2020-01-01 00:00:00'),
    ('demo', 'MD2', 'D-MD2', 'unassigned', 'unassigned', 'MultiSpeak', 'srv1', 'CONNECTED', 'kWh', '', '',
     'PrePaid', '2020-01-01 00:00:00');
  INSERT INTO locations (portal, locid, locname, account, serialnumber, tariff, subtariff, securityseal) VALUES
    ('other', 'LO', 'Other', 'B1', 'MO', 'RES', 'PrePaid', 'S-9'),
    ('demo', 'L1', 'One', 'A1', 'MD', 'RES', 'PrePaid', ''),
    ('demo', 'L2', 'Two', 'unassigned', 'unassigned', 'unassigned', 'PrePaid', '');
  INSERT INTO tariff (portal, tariff, description, muni, tariffgroup) VALUES
    ('other', 'OTH', 'Theirs', 'MoBay', 'G'), ('demo', 'RES', 'Residential', 'Kingston', 'G');
  INSERT INTO rateplan (uniq, portal, tariff, service, tier, rate, startdate, enddate, units) VALUES
    (70, 'other', 'OTH', 'Electricity', '1', 0.5, '2020-01-01 00:00:00', '2099-01-01 00:00:00', 'kWh'),
    (71, 'other', 'OTH', 'Electricity', '1', 0.4, '2018-01-01 00:00:00', '2019-12-31 23:59:59', 'kWh'),
    (72, 'other', 'OTH', 'Electricity', 'A', 1.5, '2099-01-01 00:00:01', '2100-01-01 00:00:00', 'kWh');
  INSERT INTO tarifffixed (uniq, portal, tariff, description, amount, comment, taxable, coa, arcoa) VALUES
    (3, 'other', 'OTH', 'Theirs', 5, '', 0, '4900', '1102');
  INSERT INTO kvafixed (uniq, portal, tariff, voltage, phases, l1desc, l2desc, l3desc) VALUES
    (9, 'other', 'OTH', 120, 1, 'Levy 1', 'Levy 2', 'Levy 3');
  INSERT INTO meterreads (portal, account, locid, serialnumber, deviceid, source, billingtimestamp,
                          sumforwardactive, usagediff) VALUES
    ('other', 'B1', 'LO', 'MO', 'D-MO', 's', '2024-03-01 00:00:00', 700, 0);
  INSERT INTO transactions (uniq, portal, login, account, locid, serialnumber, created, type, ststoken, currency,
                            amount, paid, units) VALUES
    (9001, 'other', 'olga', 'B1', 'LO', 'SO', '2024-03-01 10:00:00', 'cash', '12345678901234567890', 'USD',
     10, 10, 'kWh');
  -- Prepaid cards: other's batch 77 (serial numbers 9101 and 9102); dave, a
  -- cashier of demo's PrePaid group VD, to sell them to.
  INSERT INTO vorlacards (uniq, portal, batch, coupon, value, remainingvalue, created, expires) VALUES
    (9101, 'other', 77, '7700000000009101', 10, 10, '2024-03-01 00:00:00', '2099-01-01 00:00:00'),
    (9102, 'other', 77, '7700000000009102', 10, 10, '2024-03-01 00:00:00', '2099-01-01 00:00:00');
  INSERT INTO vendors (portal, vendornumber, vendorname, vendmode) VALUES ('demo', 'VD', 'Demo shop', 'PrePaid');
  INSERT INTO vendorbalance (portal, login, vendorbalance, batchnum, vendornumber) VALUES ('demo', '*', 50, 0, 'VD');
  INSERT INTO systemusers (portal, login, name, active, vendornumber) VALUES ('demo', 'dave', 'Dave', 1, 'VD');
  -- Wallets and arrears: B1's money and debt, and its MLPP meter MP.
  INSERT INTO wallet (portal, wallet, balance) VALUES ('other', 'B1', 20);
  INSERT INTO specialarrears (portal, account, arrearsid, created, arrearstype, payplan, amount, startdate) VALUES
    ('other', 'B1', 1, '2024-01-01 00:00:00', 'WATER', '100%', -10, '2024-01-01 00:00:00');
  INSERT INTO arrearstype (portal, arrearstype, description, coa, selectable) VALUES ('other', 'WATER', 'W', '4100', 1);
  INSERT INTO meters (portal, serialnumber, id, account, locid, com, server, units, created) VALUES
    ('other', 'MP', 'D-MP', 'B1', 'LO', 'MultiSpeak_MLPP', 'srv9', 'kWh', '2020-01-01 00:00:00');
  INSERT INTO vendors (portal, vendornumber, vendorname, vendmode, external) VALUES
    ('other', 'OV1', 'Their agent', 'Credit', 1), ('other', 'OVP', 'Their prepaid agent', 'PrePaid', 1),
    ('demo', 'DV1', 'Our shop', 'Credit', 0), ('demo', 'DX1', 'Our agent', 'Credit', 1);
  INSERT INTO systemusers (portal, login, name, systemrole, active, vendor, vendornumber) VALUES
    ('other', 'ocash', 'Their cashier', 'CSR', 1, 1, 'OV1'), ('other', 'oadm', 'Their admin', 'VENDORADM', 1, 1, 'OVP');
  INSERT INTO vendorbalance (portal, login, vendorbalance, batchnum, vendornumber) VALUES
    ('other', 'ocash', 50.00, 4, 'OV1'), ('other', '*', 20.00, 2, 'OVP');
  INSERT INTO vendors (portal, vendornumber, vendorname, vendmode) VALUES ('other', 'OV', 'Their Co', 'Credit');
  INSERT INTO vendorbalance (portal, login, vendorbalance, batchnum, vendornumber, batchclosed) VALUES
    ('other', 'olga', 10.00, 4, 'OV', '2024-01-01 00:00:00');
)SQL";

// Given to both mallory and olga in Users(), so the two managers differ by portal and not by
// rights: where mallory is refused and olga is served, a missing permission cannot be the reason.
// "bulkadj" is also the permission that the perms/update rows try to take from olga, so it has to
// stay in her list for that change to mean something.
const std::vector<std::string> kPerms = {"sysadduser", "vendadduse", "config",  "passwd",  "mgvendor", "selfmgvend",
                                         "viewunit",   "trinity",    "vcactivate", "bulkadj", "transdump"};

// Yields the SQL for the two callers of the tests, run after kFixture. The login olga must stay as
// it is: kFixture's transaction 9001 and a vendorbalance row name it, and so do many rows of
// Calls().
std::string Users() {
  // mallory's entry names no portal and takes the default of the record, while olga's sets
  // "other". Role, level and permissions are equal on purpose. Designated initializers have to
  // follow the order in which the fields are declared, so a new field goes in its declared place.
  // Both tokens are also registered as secrets in SetUpTestSuite(); change them in both places.
  return testing::UsersSQL({{.login = "mallory",
                             .role = "SysAdmin",
                             .level = 9,
                             .token = "tok-mallory-1",
                             .name = "Mallory",
                             .perms = kPerms},
                            {.portal = "other",
                             .login = "olga",
                             .role = "SysAdmin",
                             .level = 9,
                             .token = "tok-olga-secret",
                             .name = "Olga",
                             .perms = kPerms}});
}

// Builds the body of a refusal that carries a code and a message and nothing else: Refusal(201,
// "invalid portal given") gives {"error":201,"error_message":"invalid portal given"}. The message
// is pasted in without escaping, so quotes inside it must arrive already written as \", which is
// why such messages are raw strings. A refusal that also has a "data" field cannot be made here
// and is written out in full.
std::string Refusal(int code, const std::string& msg) {
  return R"({"error":)" + std::to_string(code) + R"(,"error_message":")" + msg + R"("})";
}

// The usual answer when a call names portal other outright. Some groups of routes word the same
// refusal differently, see kBadOrNoPortal and kBadOrMissingPortal; the three texts are not
// interchangeable, so a new row must take the one its route really sends.
const std::string kBadPortal = Refusal(201, "invalid portal given");
// The tail of many longer messages: the lookup is made within the portal named, finds nothing, and
// the error text is handed up with a prefix added at each level. Rows put those prefixes in front
// of this constant.
const std::string kNoRows = "sql: no rows in result set";
// Built from kNoRows while the program starts. Variables at namespace scope in one source file are
// initialized from top to bottom, so a constant must stand below every piece it is made of; moved
// above kNoRows it would be joined with a string that is not constructed yet.
const std::string kNoLocation = "failed to lookup location information: " + kNoRows;
// Ends in a colon and a space because it is a prefix: NoCustomer() appends the account message
// directly behind it. The PIN and e-mail rows put one more prefix in front, the Lumo5 row uses it
// alone.
const std::string kNoAccount = "failed to lookup customer account, err: ";
// The empty records some refusals carry.
const std::string kNoMeter =
    R"({"error":300,"error_message":"failed fetching meter information","data":{"portal":"","loc_id":"","account":"",)"
    R"("id":"","serial_number":"","name":"","com":"","tariff":"","subtariff":"","type_id":"","status_type_id":"",)"
    R"("service_status":0,"sgc":"","kva_demand_rating":0,"vendable":0,"meter_location":"","misc_data":"",)"
    R"("meter_state":"","installer":"","units":"","factor":0,"phases":0,"ststi":"","sts_key_rev":0,)"
    R"("sts_exp_num":0,"sts_base_date":0,"sts_version":0,"disco_profile":"","breaker":"","comments":"",)"
    R"("created":"0001-01-01T00:00:00Z","last_mod":"0001-01-01T00:00:00Z","type":"","form_factor":"","wiring":"",)"
    R"("current_per_phase":0,"voltage_per_phase":0,"frequency":0,"ami_wallet":""}})";
// The data object only, not a whole body, unlike kNoMeter: the get-location row splices it in
// behind "data": and adds the closing brace itself. Every field holds its empty value, 0001-01-01
// for the times, which shows that nothing of location LO reaches the answer.
const std::string kEmptyLocation =
    R"({"portal":"","loc_id":"","serial_number":"","account":"","loc_name":"","loc_address_1":"",)"
    R"("loc_address_2":"","loc_city":"","loc_state":"","loc_zip":"","loc_lat":"","loc_long":"","substation":"",)"
    R"("transformer":"","module":"","socket":0,"meter_installed":"0001-01-01T00:00:00Z",)"
    R"("created":"0001-01-01T00:00:00Z","last_mod":"0001-01-01T00:00:00Z","voltage":"","kva":0,"tariff":"",)"
    R"("subtariff":"","type":"","form_factor":"","wiring":"","current_per_phase":0,"feeder":"","unit":""})";

// A customer the portal named does not hold (another portal's included).
std::string NoCustomer(const std::string& prefix, const std::string& portal) {
  // The account B1 is part of the text, so this serves only rows that reach for B1.
  // NoCustomer(kNoAccount, "demo") gives a 300 whose message reads: failed to lookup customer
  // account, err: invalid account or contract number given \"B1\" for portal \"demo\". The PIN and
  // e-mail rows expect this same answer when they name portal other, with "other" in the text,
  // rather than a refusal of the portal.
  return Refusal(300, prefix + R"(invalid account or contract number given \"B1\" for portal \")" + portal + R"(\")");
}
// The wording of get-meter, get-customer, set-customer-lumo5 and get-location. Other routes under
// the same path prefixes answer with kBadPortal, so the prefix of a route does not tell which text
// applies.
const std::string kBadOrNoPortal = Refusal(201, "invalid or no portal given");
// The wording of the /transactions/ rows: dump, receipt, reverse and adjust.
const std::string kBadOrMissingPortal = Refusal(201, "invalid or missing portal");
// The id 9001 is part of the message and must match the transaction in kFixture and the id in the
// receipt row. Unlike kNoMeter, the empty records here leave out their empty fields, so customer,
// meter and tariff are bare {} and only the creation time is spelled out.
const std::string kNoReceipt =
    R"({"error":300,"error_message":"failed to get transaction receipt: failed to get transaction 9001: )"
    R"(failed to get transaction details: sql: no rows in result set","data":{"customer":{},"meter":{},)"
    R"("transaction":{"created":"0001-01-01T00:00:00Z","cc":{},"tariff":{},"arrears":{},"vat":{},"fees":{}}}})";
// This refusal differs from the not-found ones: the message says that the portal given does not
// match the one on the transaction record. The data beside it still has to be blank, with id 0 and
// no account, type or amount, so the answer gives away nothing about the transaction.
const std::string kNoReversal =
    R"({"error":300,"error_message":"failed to reverse the given transaction: portal does not match transaction )"
    R"(record","data":{"id":0,"account":"","type":"","original_created":"0001-01-01T00:00:00Z","amount":""}})";

// Every call, with the refusal it gets.
std::vector<TenancyCall> Calls() {
  // Each row holds, in order, a description, the method, the target with its query, the request
  // body, the expected status and the expected answer. Rows mostly come in pairs: one names portal
  // other and is refused for the portal, the other names demo, or no portal, and must fail to find
  // the record. A few are answered with 200 or 202 although nothing is done, so for those the
  // unchanged tables are the real proof. As no row may change a table, the rows do not depend on
  // each other's order.
  std::vector<TenancyCall> calls = {
      // Transactions: the dump by portal, receipts and reversals by id.
      {"another portal's transaction dump", "GET", "/transactions/dump?portal=other&end_date=2024-03-02T00:00:00Z", "",
       400, kBadOrMissingPortal},
      {"another portal's receipt", "GET", "/transactions/receipt?portal=other&transaction_id=9001", "", 400,
       kBadOrMissingPortal},
      {"another portal's receipt in one's own portal", "GET", "/transactions/receipt?portal=demo&transaction_id=9001",
       "", 400, kNoReceipt},
      {"another portal's transaction reversed", "POST", "/transactions/reverse",
       R"({"portal":"other","id":9001,"life_note":"mine now"})", 400, kBadOrMissingPortal},
      {"another portal's transaction reversed in one's own portal", "POST", "/transactions/reverse",
       R"({"portal":"demo","id":9001,"life_note":"mine now"})", 400, kNoReversal},
      // System users: by portal and login.
      {"another portal's user", "GET", "/systemuser/get?portal=other&user=olga", "", 400, kBadPortal},
      {"another portal's user in one's own portal", "GET", "/systemuser/get?portal=demo&user=olga", "", 400,
       Refusal(300, "failed fetching user information")},
      {"a user created in another portal", "POST", "/systemuser/create",
       R"({"portal":"other","login":"newbie","passwd":"Newbie-pw1","name":"N","system_role":"CSR"})", 400,
       kBadPortal},
      {"another portal's user's profile", "POST", "/systemuser/update",
       R"({"portal":"other","login":"olga","name":"Hijacked"})", 400, kBadPortal},
      {"another portal's user's profile in one's own portal", "POST", "/systemuser/update",
       R"({"portal":"demo","login":"olga","name":"Hijacked"})", 400,
       Refusal(300, "failed to update user information: failed to fetch information for user")},
      {"another portal's user's password", "POST", "/systemuser/password/update",
       R"({"portal":"other","login":"olga","passwd":"Hijack-pw1"})", 400, kBadPortal},
      {"another portal's user's password in one's own portal", "POST", "/systemuser/password/update",
       R"({"portal":"demo","login":"olga","passwd":"Hijack-pw1"})", 400,
       Refusal(300, "failed to update user password: failed to fetch information for user")},
      {"another portal's user's permissions", "GET", "/systemuser/perms/get?login=olga", "", 400,
       Refusal(201, "invalid user name given")},
      {"another portal's user's permissions, old path", "GET", "/systemuser/get-perms?login=olga", "", 400,
       Refusal(201, "invalid user name given")},
      {"another portal's user's permissions changed", "POST", "/systemuser/perms/update",
       R"({"portal":"other","login":"olga","perms":[{"name":"bulkadj","action":"remove"}]})", 400, kBadPortal},
      {"another portal's user's permissions changed in one's own portal", "POST", "/systemuser/perms/update",
       R"({"portal":"demo","login":"olga","perms":[{"name":"bulkadj","action":"remove"}]})", 400,
       Refusal(300, "failed updating list of permissions for user")},
      {"another portal's user's API token", "GET", "/systemuser/token/get?login=olga", "", 400,
       Refusal(201, "invalid user name given")},
      {"another portal's user's API token replaced", "GET", "/systemuser/token/generate?portal=other&user=olga", "",
       400, kBadPortal},
      {"another portal's user's API token replaced in one's own portal", "GET",
       "/systemuser/token/generate?portal=demo&user=olga", "", 400, Refusal(201, "invalid user name given")},
      {"another portal's user's API token replaced, old path", "GET",
       "/systemuser/generate-token?portal=other&user=olga", "", 400, kBadPortal},

      // Meters: by portal and serial number, or by serial number alone.
      {"another portal's meter", "GET", "/meters/get-meter?portal=other&serialnumber=MO", "", 400, kBadOrNoPortal},
      {"another portal's meter in one's own portal", "GET", "/meters/get-meter?portal=demo&serialnumber=MO", "", 400,
       kNoMeter},
      {"another portal's meter by serial number", "GET", "/meters/get-meter?serialnumber=MO", "", 400, kNoMeter},
      {"another portal's meter's last token", "GET", "/meters/get-last-sts-token?serialnumber=SO", "", 500,
       Refusal(300, "failed looking up meter information no meter found with serial number: SO or ID: ")},
      {"another portal's meter's usage", "GET", "/meters/avg-usage?serialnumber=MO", "", 500,
       R"({"error":300,"error_message":"failed to get meter: no meter found with serial number: MO or ID: ",)"
       R"("data":{"avg_usage":0,"disco_days":0}})"},
      {"another portal's meter's com type", "POST", "/meters/com-types/update-meter-coms",
       R"({"portal":"other","serial_number":"MO","com_type":"STS"})", 400, kBadPortal},
      {"another portal's meter's com type in one's own portal", "POST", "/meters/com-types/update-meter-coms",
       R"({"portal":"demo","serial_number":"MO","com_type":"STS"})", 400,
       Refusal(300, "error occurred while updating meter com-type for requested meter failed fetching information "
                    "for meter MO")},
      {"another portal's meter's reported MLPP state", "POST", "/meters/com-types/validate-mlpp",
       R"([{"serial_number":"MO","com_type_source":"multispeak","ppm_active":true},)"
       R"({"serial_number":"MF","com_type_source":"multispeak"}])",
       200, R"({"error":0})"},
      {"reads imported into another portal", "POST", "/meters/reads/insert?portal=other&source=s&format=json",
       R"([{"serialnumber":"MO","datetime":"2024-03-04T10:00:00Z","sumforwardactive":900}])", 400, kBadPortal},
      // The import answers before it runs: the file is taken, another
      // portal's meter in it is passed over as a missing one.
      {"reads of another portal's meter in one's own portal", "POST",
       "/meters/reads/insert?portal=demo&source=s&format=json",
       R"([{"serialnumber":"MO","datetime":"2024-03-04T10:00:00Z","sumforwardactive":900,"meterstate":"disconnected"}])",
       202, R"({"error":0,"data":{"parsed_reads":1}})"},
      {"reads of another portal's meter by serial number", "POST", "/meters/reads/insert?source=s&format=json",
       R"([{"serialnumber":"MO","datetime":"2024-03-04T10:00:00Z","sumforwardactive":900,"portal":"other"}])", 202,
       R"({"error":0,"data":{"parsed_reads":1}})"},
      {"another portal's reads", "GET", "/meters/reads/get?portal=other&serialnumber=MO", "", 400, kBadPortal},
      {"another portal's reads by serial number", "GET", "/meters/reads/get?serialnumber=MO", "", 200,
       R"({"error":0,"data":null})"},

      // Customers: by portal and account.
      {"another portal's customer", "GET", "/customers/get-customer?portal=other&account=B1", "", 400,
       kBadOrNoPortal},
      {"another portal's customer in one's own portal", "GET", "/customers/get-customer?portal=demo&account=B1", "",
       400, Refusal(300, "failed looking up customer account information")},
      {"another portal's customer's PIN", "POST", "/customers/set-customer-pin",
       R"({"portal":"other","account":"B1","pin":"pin-hijack-1"})", 400,
       NoCustomer("failed to update the customer's PIN, err: " + kNoAccount, "other")},
      {"another portal's customer's PIN in one's own portal", "POST", "/customers/set-customer-pin",
       R"({"portal":"demo","account":"B1","pin":"pin-hijack-1"})", 400,
       NoCustomer("failed to update the customer's PIN, err: " + kNoAccount, "demo")},
      {"another portal's customer's e-mail", "POST", "/customers/set-customer-email",
       R"({"portal":"other","account":"B1","email":"evil@x.test"})", 400,
       NoCustomer("failed to update the customer's email address, err: " + kNoAccount, "other")},
      {"another portal's customer's e-mail in one's own portal", "POST", "/customers/set-customer-email",
       R"({"portal":"demo","account":"B1","email":"evil@x.test"})", 400,
       NoCustomer("failed to update the customer's email address, err: " + kNoAccount, "demo")},
      {"another portal's customer's Lumo5", "POST", "/customers/set-customer-lumo5?portal=other&account=B1", "", 400,
       kBadOrNoPortal},
      {"another portal's customer's Lumo5 in one's own portal", "POST",
       "/customers/set-customer-lumo5?portal=demo&account=B1", "", 400, NoCustomer(kNoAccount, "demo")},

      // Locations: by portal and location id; meters joined by serial number.
      {"another portal's location", "GET", "/location/get-location?portal=other&locid=LO", "", 400, kBadOrNoPortal},
      {"another portal's location in one's own portal", "GET", "/location/get-location?portal=demo&locid=LO", "",
       400, R"({"error":300,"error_message":"failed to fetch location information: failed looking up location: )" +
                kNoLocation + R"(",)"
            R"("data":)" + kEmptyLocation + "}"},
      {"another portal's customer moved out", "POST", "/location/move-customer",
       R"({"portal":"other","account":"B1","loc_id":"LO","action":"moveout"})", 400, kBadPortal},
      {"another portal's location emptied from one's own portal", "POST", "/location/move-customer",
       R"({"portal":"demo","loc_id":"LO","action":"moveout"})", 400,
       Refusal(300, "failed to move in/out customer, error: failed looking up location LO: " + kNoLocation)},
      {"another portal's customer moved into one's own location", "POST", "/location/move-customer",
       R"({"portal":"demo","account":"B1","loc_id":"L2","action":"movein"})", 400,
       NoCustomer("failed to move in/out customer, error: failed looking up customer account B1: ", "demo")},
      {"one's own customer moved into another portal's location", "POST", "/location/move-customer",
       R"({"portal":"demo","account":"A1","loc_id":"LO","action":"movein"})", 400,
       Refusal(300, "failed to move in/out customer, error: failed looking up location LO: " + kNoLocation)},
      {"another portal's meter swapped", "POST", "/location/swap-meter",
       R"({"portal":"other","loc_id":"LO","serial_number":"MF","life_note":"x"})", 400, kBadPortal},
      {"another portal's meter swapped into one's own location", "POST", "/location/swap-meter",
       R"({"portal":"demo","loc_id":"L1","serial_number":"MF","life_note":"x"})", 400,
       Refusal(300, "failed to find new meter to swap for current meter on location L1: no meter found with serial "
                    "number: MF or ID: ")},
      {"one's own meter swapped into another portal's location", "POST", "/location/swap-meter",
       R"({"portal":"demo","loc_id":"LO","serial_number":"MD2","life_note":"x"})", 400,
       Refusal(300, "failed looking up location LO, error: " + kNoLocation)},
      {"a meter added in another portal", "POST", "/location/add-meter",
       R"({"portal":"other","loc_id":"LO","serial_number":"MF","life_note":"x"})", 400,
       Refusal(201, "invalid portall given")},
      {"another portal's meter added to one's own location", "POST", "/location/add-meter",
       R"({"portal":"demo","loc_id":"L2","serial_number":"MF","life_note":"x"})", 400,
       Refusal(300, "failed to add meter, error: failed looking up meter MF: no meter found with serial number: MF "
                    "or ID: ")},
      {"one's own meter added to another portal's location", "POST", "/location/add-meter",
       R"({"portal":"demo","loc_id":"LO","serial_number":"MD2","life_note":"x"})", 400,
       Refusal(300, "failed to add meter, error: failed looking up location LO: " + kNoLocation)},
      {"another portal's meter removed", "POST", "/location/remove-meter",
       R"({"portal":"other","loc_id":"LO","serial_number":"MO","life_note":"x"})", 400,
       Refusal(201, "invalid portall given")},
      {"another portal's meter removed from one's own portal", "POST", "/location/remove-meter",
       R"({"portal":"demo","loc_id":"LO","serial_number":"MO","life_note":"x"})", 400,
       Refusal(300, "failed to remove meter, error: failed looking up location LO: " + kNoLocation)},

      // Tariffs: by portal and name; fixed charges by their id.
      {"another portal's tariffs", "GET", "/tariff/all/get?portal=other", "", 400, kBadPortal},
      {"another portal's current plans", "GET", "/tariff/current/get?portal=other&tariff=OTH", "", 400, kBadPortal},
      {"another portal's past plans", "GET", "/tariff/historical/get?portal=other&tariff=OTH", "", 400, kBadPortal},
      {"another portal's future plans", "GET", "/tariff/future/get?portal=other&tariff=OTH", "", 400, kBadPortal},
      {"another portal's plans by start date", "GET",
       "/tariff/all/by-start-date/get?portal=other&tariff=OTH&start_date=2020-01-01T00:00:00Z", "", 400, kBadPortal},
      {"a tariff created in another portal", "POST", "/tariff/create",
       R"({"portal":"other","name":"X","desc":"x","units":"kWh"})", 400, kBadPortal},
      {"another portal's tariff deleted", "DELETE", "/tariff/delete-empty", R"({"portal":"other","tariff":"OTH"})",
       400, kBadPortal},
      {"another portal's meters moved", "POST", "/tariff/move-meters",
       R"({"portal":"other","from_tariff":"OTH","to_tariff":"OTH"})", 400, kBadPortal},
      {"another portal's fixed charge", "POST", "/tariff/fixed/update",
       R"({"id":3,"portal":"other","tariff":"OTH","desc":"mine"})", 400, kBadPortal},
      {"another portal's fixed charge in one's own portal", "POST", "/tariff/fixed/update",
       R"({"id":3,"portal":"demo","tariff":"RES","desc":"mine"})", 400,
       R"({"error":300,"error_message":"fixed charge does not exist","data":{}})"},
      {"another portal's kVA charge", "POST", "/tariff/kva-fixed/update",
       R"({"id":9,"portal":"other","tariff":"OTH"})", 400, kBadPortal},
      {"another portal's kVA charge in one's own portal", "POST", "/tariff/kva-fixed/update",
       R"({"id":9,"portal":"demo","tariff":"RES","voltage":240,"phases":1,"levy":[{"desc":"a"},{"desc":"b"},)"
       R"({"desc":"c"}]})", 400,
       R"({"error":300,"error_message":"kVa fixed charge does not exist",)"
       R"("data":{"levy":[{},{},{}],"last_mod":"0001-01-01T00:00:00Z"}})"},

      // Rate plans: by portal and tariff name; a plan by its id.
      {"a plan scheduled for another portal's tariff", "POST", "/tariff/future/create",
       R"({"portal":"other","tariff":"OTH","start_date":"2099-06-01T00:00:00Z","service":"Electricity","tier":"1"})",
       400, kBadPortal},
      {"another portal's tariff scheduled from one's own portal", "POST", "/tariff/future/create",
       R"({"portal":"demo","tariff":"OTH","start_date":"2099-06-01T00:00:00Z","service":"Electricity","tier":"1"})",
       400, Refusal(300, "failed creating rate plans")},
      {"another portal's current plan", "POST", "/tariff/current/update",
       R"({"id":70,"portal":"other","tariff":"OTH","start_date":"2020-01-01T00:00:00Z","service":"x","tier":"1"})",
       400, kBadPortal},
      {"another portal's current plan through one's own tariff", "POST", "/tariff/current/update",
       R"({"id":70,"portal":"demo","tariff":"RES","start_date":"2020-01-01T00:00:00Z","service":"x","tier":"1"})",
       400, Refusal(300, "failed updating rate plan")},
      {"another portal's ended plan", "DELETE", "/tariff/historical/delete?portal=other&tariff=OTH&rateplan=71", "",
       400, kBadPortal},
      {"another portal's ended plan through one's own tariff", "DELETE",
       "/tariff/historical/delete?portal=demo&tariff=RES&rateplan=71", "", 500,
       Refusal(300, "failed to delete rateplan: rate plan does not exist")},
      {"another portal's ended plan by its tariff's name in one's own portal", "DELETE",
       "/tariff/historical/delete?portal=demo&tariff=OTH&rateplan=71", "", 500,
       Refusal(300, "failed to delete rateplan: rate plan does not exist")},
      {"another portal's future plans", "DELETE", "/tariff/future/delete?portal=other&tariff=OTH", "", 400,
       kBadPortal},
      {"another portal's future plans from one's own portal", "DELETE", "/tariff/future/delete?portal=demo&tariff=OTH",
       "", 400, Refusal(300, "failed to delete future rates: failed to get tariff information: no tariff found")},
      {"another portal's fuel charge average", "GET", "/tariff/fuel-charge/all-tariffs-avg?portal=other", "", 400,
       kBadPortal},
      {"another portal's fuel charges", "POST", "/tariff/fuel-charge/update-all-tariffs",
       R"({"portal":"other","type":"setprice","amt":9})", 400, kBadPortal},

      // Messaging: a phone number checked against another portal's regions.
      {"another portal's SMS regions", "GET", "/messaging/sms/validate?portal=other&phoneNumber=8765551234", "",
       400, kBadPortal},
      // Push devices and notifications: by the body's portal and account.
      {"a device registered in another portal", "POST", "/messaging/fcm/register",
       R"({"portal":"other","account":"B1","fcmid":"device-token-of-mallory"})", 400, kBadPortal},
      {"a device registered to another portal's customer in one's own portal", "POST", "/messaging/fcm/register",
       R"({"portal":"demo","account":"B1","fcmid":"device-token-of-mallory"})", 400,
       Refusal(300, "failed registering device")},
      {"a push notification in another portal", "POST", "/messaging/fcm/send",
       R"({"portal":"other","account":"B1","title":"T","body":"B"})", 400, kBadPortal},
      {"a push notification to another portal's customer in one's own portal", "POST", "/messaging/fcm/send",
       R"({"portal":"demo","account":"CB1","title":"T","body":"B"})", 400,
       R"({"error":300,"error_message":"failed to queue message for delivery",)"
       R"("data":{"msg_uniq":0,"msg_id":"","account":"","action":""}})"},
      // Templates: another portal's customer is not found, whichever portal is named.
      {"a notice for another portal's customer", "POST", "/messaging/format/tokens?template=notice",
       R"({"portal":"other","account":"B1"})", 400,
       R"({"error":300,"error_message":"failed formatting the given message","data":{"sms":"","email":""}})"},
      {"a notice for another portal's customer in one's own portal", "POST", "/messaging/format/tokens?template=notice",
       R"({"portal":"demo","account":"B1"})", 400,
       R"({"error":300,"error_message":"failed formatting the given message","data":{"sms":"","email":""}})"},
  };

  // Vendors: batches and the vend-mode change by portal and login or group;
  // the reports by portal and login.
  const std::string toPrePaid = R"(","vendor_number":"OV","new_vend_mode":"PrePaid",)"
                                R"("balance":{"new":{"amount":100,"currency":"USD"}}})";
  // toPrePaid starts in the middle of a JSON string: its first quote closes the portal name that
  // the row leaves open, so {"portal":"demo plus toPrePaid reads
  // {"portal":"demo","vendor_number":"OV", and so on. A row must therefore end its own part right
  // after the name, without a quote. Group OV is a Credit group in kFixture, so the change to
  // PrePaid asked for here would be a real one.
  calls.insert(calls.end(), {
      {"another portal's batch", "GET", "/vendormgmt/batch/get?portal=other", "", 400, kBadPortal},
      {"another portal's cashier's batch closed", "GET", "/vendormgmt/batch/close?portal=other&user=olga", "", 400,
       kBadPortal},
      {"another portal's cashier's batch closed in one's own portal", "GET",
       "/vendormgmt/batch/close?portal=demo&user=olga", "", 400,
       Refusal(201, "invalid portal, or user login given")},
      {"another portal's scheduled batch close", "GET", "/vendormgmt/batch-close?portal=other", "", 400, kBadPortal},
      {"another portal's vendor group's vend mode", "POST", "/vendormgmt/change-vend-mode",
       R"({"portal":"other)" + toPrePaid, 400, kBadPortal},
      {"another portal's vendor group's vend mode in one's own portal", "POST", "/vendormgmt/change-vend-mode",
       R"({"portal":"demo)" + toPrePaid, 400,
       Refusal(300, "failed to process vending mode change request: failed to lookup vendor group: failed to fetch "
                    "vendor information: sql: no rows in result set")},
      {"another portal's shift report", "GET", "/vendor/report?report=CSRShift&portal=other&login=olga", "", 400,
       kBadPortal},
      {"another portal's user's shift report in one's own portal", "GET",
       "/vendor/report?report=CSRShift&portal=demo&login=olga", "", 400, Refusal(201, "invalid system user given")},
  });

  // Bulk import: by portal, and by the keys a file names (a contract, a
  // location, a meter serial number).
  const std::string customersFile =
      "contract,name,phone1,phone2,sms1,sms2,email,address1,address2,city,state,postalcode,locname,serialnum\n"
      "CB1,Bob Hijack,1,,2,,h@x.test,,,,,,LO,MO\n";
  const std::string locationsFile =
      "locname,locaddr1,locaddr2,loccity,locstate,loczip,loclat,loclong,meterinstalldate,contract,serialnum\n"
      "Hijack,1 Main,,Town,ST,00001,,,,CB1,MO\n";
  // Gives four rows: the customers file and the locations file, each with import and with update.
  // The loop variable is a std::string and not a const char*, since the concatenations below need
  // a string operand; two literals cannot be added.
  for (const std::string mode : {"import", "update"}) {
    // The mode is a part of the path while the table is a query parameter, so import and update
    // are separate paths and each needs its own call for the coverage test. The file holds a full
    // record, yet the answer speaks of the portal and not of a line in the file.
    calls.push_back({"customers file " + mode + " into another portal", "POST",
                     "/file-importer/trinity/" + mode + "?portal=other&table=customers", customersFile, 400,
                     kBadPortal});
    calls.push_back({"locations file " + mode + " into another portal", "POST",
                     "/file-importer/trinity/" + mode + "?portal=other&table=locations", locationsFile, 400,
                     kBadPortal});
  }
  // Files into one's own portal that name another portal's records: each
  // fails as for a record that does not exist.
  const std::string meterCols =
      "serialnum,deviceid,comtype,tariff,sgc,ti,keyrev,keyexp,basedate,sts_version,maxpower,addactiveread,server,"
      "wallet,contract,locname\n";
  // These two are the heads of the import errors; the entries of files hold the tails, which begin
  // with the table's name, and the loop below joins them by mode. In the meters records the last
  // three fields are wallet, contract and locname, so "units,CB1,LO" puts portal other's contract
  // and location into a new meter MNEW.
  const std::string importFailed = "Failed importing new records into ";
  const std::string updateFailed = "Failed updating records into ";
  // The five strings of an entry are the description, the mode, the table, the file's text and the
  // tail of the error. The contract decides how far an import gets: CB1 is stopped as a possible
  // duplicate, so the second entry uses the unused contract CNEW to get past that check and fail
  // at the meter instead. Failing that late, it also shows that nothing written before the failure
  // stays behind. MNEW plays the same part for the meters table, leaving only the contract and the
  // location to fail on.
  const std::vector<std::tuple<std::string, std::string, std::string, std::string, std::string>> files = {
      {"a customer with another portal's contract", "import", "customers", customersFile,
       "customers table, error: possible duplicate customer found on line 2, contract: CB1"},
      {"a customer at another portal's location and meter", "import", "customers",
       "contract,name,phone1,phone2,sms1,sms2,email,address1,address2,city,state,postalcode,locname,serialnum\n"
       "CNEW,Bob Hijack,1,,2,,h@x.test,,,,,,LO,MO\n",
       "customers table, error: failed updating meter information on line 2"},
      {"another portal's customer changed", "update", "customers", customersFile,
       "customers table, error: failed to parse update data: failed to lookup account information on line 2"},
      {"a location with another portal's customer and meter", "import", "locations", locationsFile,
       "locations table, error: failed to create location: failed creating new location on line 2"},
      {"another portal's location changed", "update", "locations",
       "locname,locaddr1,locaddr2,loccity,locstate,loczip,loclat,loclong,meterinstalldate,contract,serialnum\n"
       "Other,1 Main,,Town,ST,00001,,,,unassigned,unassigned\n",
       "locations table, error: failed to parse update data: failed to get location: error on line 2: sql: no rows "
       "in result set"},
      {"a meter linked to another portal's customer and location", "import", "meters",
       meterCols + "MNEW,,MultiSpeak,,,,,,,,,,,units,CB1,LO\n",
       "meters table, error: failed to create trinity: error on line 2: failed to update account: failed to find "
       "location information for LocID or LocName: LO"},
      {"another portal's meter changed", "update", "meters",
       meterCols + "MO,,MultiSpeak,,,,,,,,,,,units,unassigned,unassigned\n",
       "meters table, error: failed to parse update data: error on line 2: no meter found with serial number: MO or "
       "ID: "},
  };
  for (const auto& [what, mode, table, body, err] : files)
    calls.push_back({what + " in one's own portal", "POST",
                     "/file-importer/trinity/" + mode + "?portal=demo&table=" + table, body, 400,
                     Refusal(300, (mode == "import" ? importFailed : updateFailed) + err)});
  // One row is enough: the request names a portal and a table but no record, so there is nothing
  // of portal other to ask for through demo. The refusal has a wording of its own, shared with no
  // other row.
  calls.push_back({"import keys of another portal", "GET", "/file-importer/trinity/get-keys?portal=other&table=customers",
                   "", 400, Refusal(201, "either an invalid or no portal name given")});

  // Prepaid cards: by portal, and by serial number, batch or range of
  // serial numbers. Another portal's cards are not found: nothing is sold.
  const std::string noCards =
      R"({"error":0,"data":{"activated":0,"verified":0,"generated":0,"value":"$0.00","cards":null,"batch":0}})";
  // A std::string, so that a literal can be appended to it in each row below. noCards is a success
  // with every count at zero and a null list; the rows that search by batch, by range or by
  // several serial numbers expect it instead of an error.
  const std::string cardsOf = "/vorlacards/";
  calls.push_back({"another portal's cards verified", "GET", cardsOf + "verify?portal=other&card=9101", "", 400,
                   Refusal(201, R"(invalid portal name given: \"other\")")});
  // A single serial number that is not found is an error, while the batch row below gets an empty
  // success for the same cards. The two spaces after "VorlaCards:" belong to the message and must
  // stay.
  calls.push_back({"another portal's card verified in one's own portal", "GET", cardsOf + "verify?portal=demo&card=9101",
                   "", 400,
                   Refusal(300, "an error occurred while processing VorlaCards:  failed to verify vorlacards: failed "
                                "to get vorlacard '9101': sql: no rows in result set")});
  // Batch 77 holds the cards 9101 and 9102, both of portal other. Searched within demo the batch
  // is empty, which the route reports as 200 with nothing verified.
  calls.push_back({"another portal's batch verified in one's own portal", "GET",
                   cardsOf + "verify?portal=demo&option=batch&card=77", "", 200, noCards});
  // olga is a real user of portal other and 9101 a real card of it, so apart from the caller's
  // portal the sale is plausible. The answer names the portal, not the buyer or the card.
  calls.push_back({"another portal's cards sold", "GET",
                   cardsOf + "activate?portal=other&login=mallory&soldto=olga&card=9101", "", 400,
                   Refusal(201, R"(invalid portal name given: \"other\")")});
  // dave is a user of demo in the PrePaid group VD with a balance of 50, and the two cards are
  // worth 10 each. The buyer is thus found, unlike olga further down, and the row is about the
  // cards alone: none is activated, and both must be unchanged afterwards.
  calls.push_back({"another portal's card sold in one's own portal", "GET",
                   cardsOf + "activate?portal=demo&login=mallory&soldto=dave&card=9101&card=9102", "", 200, noCards});
  calls.push_back({"another portal's batch sold in one's own portal", "GET",
                   cardsOf + "activate?portal=demo&login=mallory&soldto=dave&option=batch&card=77", "", 200, noCards});
  // The bounds 9100 and 9200 are not cards themselves but enclose 9101 and 9102, so the range
  // would select both if it were not limited to the portal named.
  calls.push_back({"another portal's cards sold by range in one's own portal", "GET",
                   cardsOf + "activate?portal=demo&login=mallory&soldto=dave&option=range&card=9100&card=9200", "",
                   200, noCards});
  // Here the buyer is the foreign record: olga exists, but not in demo. Card 9101 is not demo's
  // either, yet the message is about the buyer, so the row depends on the buyer being checked
  // before the cards.
  calls.push_back({"one's own cards sold to another portal's user", "GET",
                   cardsOf + "activate?portal=demo&login=mallory&soldto=olga&card=9101", "", 400,
                   Refusal(201, R"(no system user found with login \"olga\" for portal \"demo\" sale not valid)")});
  // Making cards refers to no existing card, so there is no second row for demo: there mallory
  // would be making cards for her own portal.
  calls.push_back({"cards made in another portal", "GET",
                   cardsOf + "generate?portal=other&login=mallory&qty=1&charset=n&length=16", "", 400,
                   Refusal(201, R"(invalid portal name given: \"other\")")});
  // Balance adjustments and customer notices: by portal, and by the account
  // or transaction a file or message names.
  const std::string adjFile = "account,startdate,amount,paid,payplan\nB1,2024-01-01T00:00:00Z,5,,\n";
  // The same adjustment as adjFile, but with the contract CB1 in the account column. It is sent
  // with foreignkeys=true, where that column is looked up as a contract, as the error about a
  // contract ID shows. Without the parameter the row would not test the contract lookup.
  const std::string contractFile = "account,startdate,amount,paid,payplan\nCB1,2024-01-01T00:00:00Z,5,,\n";
  // The message of NoCustomer() for demo, without the JSON around it, because the adjustment
  // routes place it in the middle or at the end of longer texts. The \" are real characters of the
  // string, as Refusal() does not escape.
  const std::string noB1 = R"(invalid account or contract number given \"B1\" for portal \"demo\")";
  // This route uses the wording of the /transactions/ group, while the balance-adj importers below
  // take the same file and refuse the portal with kBadPortal.
  calls.push_back({"account adjustments in another portal", "POST", "/transactions/adjust?portal=other", adjFile, 400,
                   kBadOrMissingPortal});
  calls.push_back({"another portal's account adjusted from one's own portal", "POST",
                   "/transactions/adjust?portal=demo", adjFile, 400,
                   Refusal(300, "failed processing account adjustment, error on line 2: failed to find matching "
                                "customer with account additional: " + noB1)});
  // One path for each kind of balance: arrears, units and currency. A slash in a target is part of
  // the path. The currency importer is called as debit here and as fund further down, so both of
  // its directions are reached.
  for (const std::string target : {"arrears", "units/fund", "currency/debit"}) {
    calls.push_back({target + " file into another portal", "POST",
                     "/file-importer/balance-adj/" + target + "?portal=other", adjFile, 400, kBadPortal});
  }
  calls.push_back({"arrears on another portal's account from one's own portal", "POST",
                   "/file-importer/balance-adj/arrears?portal=demo", adjFile, 400,
                   Refusal(300, "failed importing new arrears, error: error on line 2: " + noB1)});
  // The counterpart of the row above for files keyed by contract. CB1 belongs to customer B1 in
  // portal other; demo's only contract in kFixture is CA1, so the lookup finds no account.
  calls.push_back({"arrears on another portal's contract from one's own portal", "POST",
                   "/file-importer/balance-adj/arrears?portal=demo&foreignkeys=true", contractFile, 400,
                   Refusal(300, R"(failed importing new arrears, error: error on line 2: could not find account )"
                                R"(with contract ID \"CB1\")")});
  // B1 has a unit wallet of 12.5 kWh in kFixture, so the 5 in the file would have a balance to
  // change if the account were found.
  calls.push_back({"another portal's unit wallet from one's own portal", "POST",
                   "/file-importer/balance-adj/units/fund?portal=demo", adjFile, 400,
                   Refusal(300, "failed importing unit wallet credit adjustments, error: error on line 2: " + noB1)});
  // The line number comes last here, behind the account message, while the arrears and unit wallet
  // errors put it first. The three texts cannot be made by one common helper without losing that
  // difference.
  calls.push_back({"another portal's currency wallet from one's own portal", "POST",
                   "/file-importer/balance-adj/currency/fund?portal=demo", adjFile, 400,
                   Refusal(300, "failed importing currency wallet adjustments, error: " + noB1 + " on line 2")});
  // This route refuses portal other by name, whereas /messaging/format/tokens, called earlier,
  // answers a foreign customer with the general formatting error whichever portal is given.
  calls.push_back({"a receipt notice in another portal", "POST", "/messaging/format",
                   R"({"template":"notice","portal":"other","receipt":{"trans_id":9001}})", 400, kBadPortal});
  // The transaction is named by id 9001 alone, inside the receipt object. The answer has to keep
  // both texts empty, so that no part of the receipt is rendered for the wrong portal.
  calls.push_back({"another portal's receipt notice in one's own portal", "POST", "/messaging/format",
                   R"({"template":"notice","portal":"demo","receipt":{"trans_id":9001}})", 400,
                   R"({"error":300,"error_message":"failed formatting the given message","data":{"sms":"","email":""}})"});
  // Account and meter are both portal other's here, so either lookup may be the one that fails.
  // The row after this one separates them.
  calls.push_back({"another portal's balance notice in one's own portal", "POST", "/messaging/format",
                   R"({"template":"notice","portal":"demo","balance_notice":{"account":"B1","serial_number":"MO"}})",
                   400,
                   R"({"error":300,"error_message":"failed formatting the given message","data":{"sms":"","email":""}})"});
  // A1 is demo's own customer, so the account is found and only the meter MO is foreign. It shows
  // that the meter is looked up in the portal too, and not taken on the strength of a valid
  // account.
  calls.push_back({"another portal's meter in a balance notice of one's own customer", "POST", "/messaging/format",
                   R"({"template":"notice","portal":"demo","balance_notice":{"account":"A1","serial_number":"MO"}})",
                   400,
                   R"({"error":300,"error_message":"failed formatting the given message","data":{"sms":"","email":""}})"});

  // AMI commands: by portal and serial numbers.
  for (const std::string cmd : {"read", "connect", "disconnect", "get-state", "units/add", "units/set"}) {
    // One body serves all six commands, so "units" goes along even with those that are not about
    // units. A command such as "units/add" contains a slash and extends the path by two parts. MO
    // is a real MultiSpeak meter of portal other.
    calls.push_back({"AMI " + cmd + " in another portal", "POST", "/meters/ami-control/" + cmd,
                     R"({"portal":"other","serial_numbers":["MO"],"units":5})", 400, kBadPortal});
    // The answer is a success with empty data: the serial number matches no meter in demo and is
    // left out, without an error. The status therefore proves little by itself; what counts is
    // that data has no entry for MO and that no table changes.
    calls.push_back({"AMI " + cmd + " of another portal's meter in one's own portal", "POST",
                     "/meters/ami-control/" + cmd, R"({"portal":"demo","serial_numbers":["MO"],"units":5})", 200,
                     R"({"error":0,"data":{}})"});
  }
  // STS tokens: by portal and serial number, under both prefixes.
  const std::vector<std::pair<std::string, std::string>> sts = {
      {"changeti", "TI change tokens"},         {"freeissue", "credit issue token"},
      {"addcredit", "credit issue token"},      {"toprepaid", "credit issue token"},
      {"topostpaid", "credit issue token"},     {"clearcredit", "clear credit token"},
      {"tamperreset", "tamper reset token"},    {"changesgc", "SGC change tokens"},
      {"changekrn", "change krn tokens"}};
  // Two prefixes, nine commands and two portals make 36 rows. Both prefixes are walked because
  // they are separate paths in the route table, and each path must be shown to refuse on its own.
  for (const std::string prefix : {"/sts/", "/meters/coms/sts/"}) {
    // The second string of a pair is the wording of the error, not a second command: freeissue,
    // addcredit, toprepaid and topostpaid all report a "credit issue token". A new command needs
    // its pair in sts, with the text the route really sends.
    for (const auto& [cmd, tokens] : sts) {
      // The key revision is written before any token is asked for; it finds
      // no meter of the portal named either.
      const std::string why = cmd == "changekrn" ? "failed to update meter KRN: " : "failed to get meter STS info: ";
      // A body that has the fields for all nine commands, so that one string does for each. The
      // values are chosen to be real changes to SO: its ststi is 2 and the request asks for 3, its
      // sgc is 700001 and the request moves it to 700002, with the correct old value given. A
      // write that got through would thus differ from what kFixture holds.
      const std::string fields = R"("serial_number":"SO","ti":"3","units":5,"old_sgc":"700001","new_sgc":"700002",)"
                                 R"("krn":2)";
      calls.push_back({"STS " + cmd + " in another portal", "POST", prefix + cmd,
                       R"({"portal":"other",)" + fields + "}", 400, kBadPortal});
      // For changeti the pieces join to: Failed generating TI change tokens for meter SO error:
      // failed to get meter STS info: sql: no rows in result set. For changekrn the middle part
      // becomes "failed to update meter KRN: ".
      calls.push_back({"STS " + cmd + " of another portal's meter in one's own portal", "POST", prefix + cmd,
                       R"({"portal":"demo",)" + fields + "}", 400,
                       Refusal(300, "Failed generating " + tokens + " for meter SO error: " + why + kNoRows)});
    }
  }
  // Wallets, unit movements, the reconciliation and the arrears reports: by
  // portal and account, or by meter serial number.
  const std::vector<TenancyCall> wallets = {
      {"another portal's wallets spent on its arrears", "GET", "/wallet/apply-to-arrears?portal=other", "", 400,
       kBadPortal},
      {"another portal's positive wallets", "GET", "/wallet/get-all-wallet-balances?portal=other", "", 400, kBadPortal},
      {"another portal's positive wallets under /customers/", "GET",
       "/customers/get-accounts-with-positive-wallets?portal=other", "", 400, kBadPortal},
      {"another portal's unit movements", "GET", "/customers/units?portal=other&account=B1", "", 400, kBadPortal},
      {"another portal's unit movements in one's own portal", "GET", "/customers/units?portal=demo&account=B1", "", 400,
       R"({"error":300,"error_message":"Error while handling request, failed to get customer: invalid account or )"
       R"(contract number given \"B1\" for portal \"demo\"","data":null})"},
      {"another portal's wallet value", "GET", "/customers/wallet/get-value?portal=other&account=B1&serialnumber=MO",
       "", 400, kBadPortal},
      {"another portal's meter's wallet value in one's own portal", "GET",
       "/customers/wallet/get-value?portal=demo&account=A1&serialnumber=MO", "", 400,
       R"({"error":300,"error_message":"failed to fetch customer's current wallet balance, failed looking up meter )"
       R"(information: no meter found with serial number: MO or ID: MO","data":{}})"},
      {"another portal's wallet values", "GET", "/customers/wallet/get-values?portal=other&account=B1", "", 400,
       kBadPortal},
      {"another portal's wallet values in one's own portal", "GET", "/customers/wallet/get-values?portal=demo&account=B1",
       "", 400,
       R"({"error":300,"error_message":"failed to fetch wallet balances for requested customers, failed looking up )"
       R"(account B1 on portal demo","data":null})"},
      {"another portal's meter reconciled", "POST", "/customers/reconcile-unit-wallet",
       R"([{"portal":"other","account":"B1","serial_number":"MP","balance":1}])", 400, kBadPortal},
      // The reconciliation answers before it runs: another portal's meter is
      // passed over as a missing one.
      {"another portal's meter reconciled by serial number", "POST", "/customers/reconcile-unit-wallet",
       R"([{"serial_number":"MP","balance":1}])", 200, R"({"error":0})"},
      {"another portal's meter reconciled in one's own portal", "POST", "/customers/reconcile-unit-wallet",
       R"([{"portal":"demo","account":"A1","serial_number":"MP","balance":1}])", 200, R"({"error":0})"},
      {"another portal's arrears types", "GET", "/arrears/list-types?portal=other", "", 400, kBadPortal},
      {"another portal's owed arrears", "GET", "/customers/arrears/all-owed-arrears?portal=other", "", 400, kBadPortal},
      {"another portal's arrears by type", "GET", "/customers/arrears/get-arrears/by-type?portal=other&arrears_coa=4100",
       "", 400, kBadPortal},
      {"another portal's customer's arrears", "GET",
       "/customers/arrears/get-arrears/for-customer?portal=other&account=B1", "", 400, kBadPortal},
      {"another portal's customer's arrears in one's own portal", "GET",
       "/customers/arrears/get-arrears/for-customer?portal=demo&account=B1", "", 400,
       R"({"error":300,"error_message":"Failed to fetch list of arrears for given customer account, failed to lookup )"
       R"(customer: invalid account or contract number given \"B1\" for portal \"demo\"","data":{}})"},
  };
  // The fixture gives these calls something to work on: B1 has a wallet of 20 and arrears of -10
  // for apply-to-arrears, and the meter MP for the reconciliation. The row for get-value in demo
  // pairs the own account A1 with the foreign meter MO, so the customer is found and the meter
  // lookup is what fails. The wallets list is copied to the end of calls, so the order of the rows
  // stays as written.
  calls.insert(calls.end(), wallets.begin(), wallets.end());
  // Vendor payments and returns: a group by portal and vendor number, a
  // cashier by login.
  const std::string noPayment =
      R"(","data":{"portal":"","vendor":"","total_amount":"","comment":"","user":null}})";
  // Shared by the payment and the return messages. noPayment begins with the quote that closes
  // error_message and then adds the empty payment record, so a row writes an opened message, then
  // noGroup, then noPayment. Adding a closing quote before noPayment would break the JSON.
  const std::string noGroup = "failed to fetch vendor information: " + kNoRows;
  // A complete body, unlike noPayment. Amount and balances are null and the vendor number is
  // blank, so neither the group's name nor its balance is repeated to the caller.
  const std::string noReturn =
      R"({"error":300,"error_message":"failed to process vendor payment return: failed to get vendor information: )" +
      noGroup + R"(","data":{"vendor_number":"","return_amount":null,"user_balances":null}})";
  // OV1 is a Credit group whose balance is held by its cashier ocash; OVP is a PrePaid group whose
  // balance is held under the login "*". Running the same five rows for both covers the two ways
  // in which a group's balance is stored.
  for (const std::string group : {"OV1", "OVP"}) {
    // The request names a group twice, in the query and in the body. The query has demo's external
    // group DX1, which mallory may use, so the call gets as far as looking up the group in the
    // body. Portal other in the body leads to the same not-found answer as demo in the next row,
    // not to a refusal of the portal.
    calls.push_back({"a payment to another portal's group " + group, "POST",
                     "/vendormgmt/payment/receive?vendor_number=DX1",
                     R"({"portal":"other","vendor_number":")" + group + R"(","amount":10,"over_payment":true})", 400,
                     R"({"error":300,"error_message":"failed to process vendor payment: failed to get vendor )"
                     R"(information: )" + noGroup + noPayment});
    // The same call with the own portal in the body: OV1 and OVP are not groups of demo, so the
    // lookup finds no row and nothing is credited.
    calls.push_back({"a payment to another portal's group " + group + " in one's own portal", "POST",
                     "/vendormgmt/payment/receive?vendor_number=DX1",
                     R"({"portal":"demo","vendor_number":")" + group + R"(","amount":10,"over_payment":true})", 400,
                     R"({"error":300,"error_message":"failed to process vendor payment: failed to get vendor )"
                     R"(information: )" + noGroup + noPayment});
    // With the foreign group in the query the call stops one step earlier, with a 201 about the
    // vendor_number and no payment record. The body names only the portal and an amount, so the
    // group can come from the query alone.
    calls.push_back({"another portal's group " + group + " named in the query", "POST",
                     "/vendormgmt/payment/receive?vendor_number=" + group, R"({"portal":"other","amount":10})", 400,
                     Refusal(201, "failed to lookup vendor group information, possibly invalid vendor_number given")});
    // The amount is in USD because portal other uses that currency in kFixture; the row for demo
    // uses JMD for the same reason. With the matching currency in each, a currency mismatch cannot
    // be what the refusal is about.
    calls.push_back({"a return from another portal's group " + group, "POST", "/vendormgmt/payment/return",
                     R"({"portal":"other","vendor_number":")" + group + R"(","amount":{"amount":100,"currency":"USD"}})",
                     400, noReturn});
    calls.push_back({"a return from another portal's group " + group + " in one's own portal", "POST",
                     "/vendormgmt/payment/return",
                     R"({"portal":"demo","vendor_number":")" + group + R"(","amount":{"amount":100,"currency":"JMD"}})",
                     400, noReturn});
  }
  // DV1 is demo's internal group, external being 0, where payments maps a cashier's login to an
  // amount. The group passes as mallory's own, and the foreign record is the login: ocash belongs
  // to portal other, and the lookup answers "invalid credentials given".
  calls.push_back({"an internal payment to another portal's cashier", "POST",
                   "/vendormgmt/payment/receive?vendor_number=DV1",
                   R"({"vendor_number":"DV1","payments":{"ocash":5},"over_payment":true})", 400,
                   R"({"error":300,"error_message":"failed to process vendor payment: failed to lookup user )"
                   R"(information: invalid credentials given)" + noPayment});
  // The query names the own group DV1 while the body names OV1, and the payments are empty, so no
  // login can be the cause. The message says "vendor group information" where the rows for
  // external groups say "vendor information"; the two must not be merged into one constant.
  calls.push_back({"an internal payment naming another portal's group", "POST",
                   "/vendormgmt/payment/receive?vendor_number=DV1", R"({"vendor_number":"OV1","payments":{}})", 400,
                   R"({"error":300,"error_message":"failed to process vendor payment: failed to get vendor group )"
                   R"(information: )" + noGroup + noPayment});
  return calls;
}

// The tests of this suite share one server and one database, set up once. They do not rely on
// running in a given order: the matrix must leave the tables alone, the second test only reads,
// and the third changes a field of customer B1 that the others do not look at.
class TenancyTest : public ::testing::Test {
 protected:
  // The order matters. The server comes first, since its dbName() tells RunSQL() where to write;
  // the portals and their records come next, then the users, and the secrets are registered before
  // the first request is sent. A failure in a step leaves the later tests with an incomplete
  // database.
  static void SetUpTestSuite() {
    srv_ = std::make_unique<TestServer>(testing::UniqueDBName("tenancy"), [](config::Config& c) {
      c.FifoPrefix = "tenancy";
      c.Svc.PipeOpenTimeoutMs = 100;
    });
    testing::RunSQL(srv_->dbName(), kFixture);
    testing::RunSQL(srv_->dbName(), Users());
    // Values are looked for in the log only once they are registered. The list has the callers'
    // passwords and API tokens, the customers' PINs, the passwords and the PIN that rows of
    // Calls() try to set, the token of transaction 9001 and the coupons of both cards. When a row
    // or the fixture gains another such value, it belongs here as well, spelled exactly as it is
    // sent or stored.
    for (const char* secret : {"mallory-pw", "olga-pw", "tok-mallory-1", "tok-olga-secret", "pin-demo-a1",
                               "pin-other-b1", "pin-hijack-1", "Newbie-pw1", "Hijack-pw1", "12345678901234567890",
                               "7700000000009101", "7700000000009102"})
      testing::AddSecret(secret);
  }
  // Stops the server right after the last test of the suite. Left to the destruction of static
  // objects it would outlive the global test environments, whose TearDown() runs before the
  // program ends.
  static void TearDownTestSuite() { srv_.reset(); }

  // Sends a row as the given user with HTTP basic authentication. The password is formed from the
  // login, so "olga" signs in with "olga-pw". Only method, target and body are used; comparing the
  // answer with the expected status and text is left to the caller. Being static, it can be called
  // from the lambdas below, which capture nothing.
  static HttpResponse As(const std::string& login, const TenancyCall& call) {
    return srv_->DoBasic(login, login + "-pw", call.method, call.target, call.body);
  }

  // Null before SetUpTestSuite() and after TearDownTestSuite(). Static because those two functions
  // are static and the value has to last from test to test, while googletest makes a new fixture
  // object for each one.
  static inline std::unique_ptr<TestServer> srv_;
};

// Sends every row as mallory. ExpectRefused() is handed the database as well as the function that
// sends the call, because the answer alone is not enough: rows answered with 200 or 202 look like
// successes, and only the tables show that nothing was done.
TEST_F(TenancyTest, AnotherPortalsRecordsAreOutOfReach) {
  for (const auto& call : Calls()) {
    testing::ExpectRefused(call, srv_->db(), [](const TenancyCall& c) { return As("mallory", c); });
  }
}

// The records the matrix reaches for are there: their own portal's manager
// reads each of them.
TEST_F(TenancyTest, TheRecordsExistForTheirOwnPortal) {
  // Many rows of the matrix expect a not-found answer, which an empty database would give too.
  // Reading the same records as olga shows that they exist and that the refusals come from the
  // caller's portal. The targets are GET requests and cover records by portal and by global key. A
  // record added to kFixture for the matrix deserves a target here, or its rows could pass for the
  // wrong reason.
  for (const std::string target :
       {"/systemuser/perms/get?login=olga", "/meters/get-meter?portal=other&serialnumber=MO",
        "/meters/get-meter?serialnumber=SO", "/meters/get-meter?serialnumber=MF", "/meters/avg-usage?serialnumber=MO",
        "/customers/get-customer?portal=other&account=B1", "/location/get-location?portal=other&locid=LO",
        "/tariff/current/get?portal=other&tariff=OTH", "/tariff/historical/get?portal=other&tariff=OTH",
        "/tariff/future/get?portal=other&tariff=OTH", "/transactions/receipt?portal=other&transaction_id=9001",
        "/transactions/dump?portal=other&end_date=2024-03-02T00:00:00Z",
        "/vorlacards/verify?portal=other&card=9101&card=9102",
        "/wallet/get-all-wallet-balances?portal=other", "/customers/units?portal=other&account=B1",
        "/customers/wallet/get-value?portal=other&account=B1&serialnumber=MO",
        "/customers/arrears/get-arrears/for-customer?portal=other&account=B1",
        "/vendor/report?report=CSRShift&portal=other&login=olga"}) {
    // Adds the target to any failure reported in this pass of the loop. It has to stand inside the
    // body, as the trace ends with its scope.
    SCOPED_TRACE(target);
    // Only the method and the target matter here; the description, the expected status 0 and the
    // expected answer are fillers that As() does not read.
    auto res = As("olga", {"", "GET", target, "", 0, ""});
    EXPECT_EQ(res.status, 200) << res.body;
  }
  // The status cannot settle this one: the route answers 200 with null data when it finds no
  // reads, which is just what mallory gets for MO. So the body is searched for 700, the
  // sumforwardactive of the one read in kFixture.
  auto reads = As("olga", {"", "GET", "/meters/reads/get?serialnumber=MO", "", 0, ""});
  EXPECT_NE(reads.body.find("700"), std::string::npos) << reads.body;
}

// The two shared checks catch what they guard: a call that changes a table,
// and a log line that carries a registered secret.
TEST_F(TenancyTest, TheSharedChecksCatchWhatTheyGuard) {
  // Passes only if the statement reports exactly one non-fatal failure and its text contains
  // "customers". olga's own change is answered as the row expects, with 200 and no error, so the
  // changed table is the one thing left to report. If the status or the answer differed as well,
  // there would be two failures and this check would fail. Commas are allowed here only inside
  // parentheses, since the macro would otherwise take them as separating its arguments.
  EXPECT_NONFATAL_FAILURE(
      testing::ExpectRefused({"the owner's own change", "POST", "/customers/set-customer-lumo5?portal=other&account=B1",
                              "", 200, R"({"error":0})"},
                             srv_->db(), [](const TenancyCall& c) { return As("olga", c); }),
      "customers");
  // The three steps must keep this order: the secret is registered, then logged, then the log is
  // searched. The value is used nowhere else, so the one failure expected can only come from the
  // line written here, and the check is shown to work on structured fields and not just on the
  // message text.
  EXPECT_NONFATAL_FAILURE(
      {
        testing::AddSecret("a-secret-of-the-check");
        clog::Get().Debug("oops", {{"value", "a-secret-of-the-check"}});
        testing::CheckLogForSecrets();
      },
      "a log line carries the secret");
}

// Authenticated routes that name no portal and find no record by a key that
// is unique across portals: the matrix has nothing to reach across with.
// Each is listed with why.
const std::set<std::string, std::less<>> kRoutesWithoutTenancy = {
    "/auth-test",   // answers who the caller is
    "/units/list",  // the shared reference list of units
    // Queued for the caller's own portal; the account or phone number an SMS
    // names is looked up in that portal only, the e-mail's recipient is text.
    "/messaging/sms/send",
    "/messaging/email/send",
    "/messaging/email/validate",  // checks an address, reads no record
    // The balances of the caller's own vendor group: no parameter names a
    // portal or a record.
    "/vendormgmt/get-balances-group",
    "/vendormgmt/get-balances-vendors",
    "/vendormgmt/get-balances",
    // The catch-all rows of a subtree: they answer the paths below them that
    // no other row serves (the 404 texts, an empty 200) and read nothing.
    "/systemuser/",
    "/meters/",
    "/customers/",
    "/location/",
    "/tariff/",
    "/transactions/",
    "/wallet/",
    "/arrears/",
    "/vendormgmt/",
    "/messaging/",
};

// The route of the table that serves path: the exact row, else the longest
// subtree row above it.
const app::Route* RouteFor(std::string_view path) {
  // Stays null when no row serves the path, which callers must test for. The pointer returned
  // refers to an element of app::Routes(), so it is usable after the loop only because the table
  // outlives the call; a table returned by value would leave it dangling.
  const app::Route* best = nullptr;
  for (const auto& r : app::Routes()) {
    // A row ending in a slash stands for everything below it, any other row for its own path
    // alone: "/meters/" matches "/meters/get-meter", while "/units/list" does not match
    // "/units/list/x". The method is not compared, so rows that differ only by method are the same
    // to this function.
    const bool match = r.path == path || (r.path.ends_with('/') && path.starts_with(r.path));
    // The exact row needs no case of its own. It is as long as the path, and a subtree row that
    // matches can be no longer than the path, so the exact one wins by length wherever it stands
    // in the table. The comparison is strict, so among rows with equal paths the first is kept.
    if (match && (!best || r.path.size() > best->path.size())) best = &r;
  }
  return best;
}

// Every authenticated route of the table has rows in Calls() or is listed
// above: a route added without its rows fails here, by name.
TEST(TenancyCoverage, EveryAuthenticatedRouteHasRowsOrIsListed) {
  // Holds the paths of table rows and not those of the calls, because a call below a subtree row
  // has to count for that row. Later lookups can then compare with the path of a route directly.
  std::set<std::string, std::less<>> covered;
  // Calls() only builds strings and sends nothing, so this test works without the server and is a
  // plain TEST outside the TenancyTest suite.
  for (const auto& c : Calls()) {
    // Cuts the query off: "/wallet/apply-to-arrears?portal=other" becomes
    // "/wallet/apply-to-arrears". With no question mark find() returns npos, and substr() then
    // keeps the whole target.
    const std::string path = c.target.substr(0, c.target.find('?'));
    // A mistyped path does not slip by where a catch-all row stands above it. "/meters/get-metr"
    // would be served by "/meters/", which then counts as covered and fails below, since it is
    // listed in kRoutesWithoutTenancy. A path that no row serves at all adds nothing here.
    if (const auto* r = RouteFor(path)) covered.insert(std::string(r->path));
  }
  for (const auto& r : app::Routes()) {
    // Routes open to callers without a login are outside the matrix, which is about what a
    // signed-in user can reach. A route that starts to require a login is picked up here by itself
    // and then needs rows or an entry in the list.
    if (!r.access.authenticated) continue;
    const std::string path(r.path);
    if (kRoutesWithoutTenancy.contains(path)) {
      // Keeps the list honest in the other direction: a route cannot have rows and also be listed
      // as having nothing to reach. Once a listed route gains a portal or a record key and its
      // rows are added, its entry must go.
      EXPECT_FALSE(covered.contains(path)) << path << " has rows in Calls(): take it off kRoutesWithoutTenancy";
      continue;
    }
    // One row is enough to pass, as the test counts paths and cannot tell whether both the row for
    // portal other and the one for demo are there; the message asks for both. EXPECT and not
    // ASSERT, so that one run names all the routes that lack rows. An empty methods field is
    // printed as "(any method)".
    EXPECT_TRUE(covered.contains(path))
        << "route " << (r.methods.empty() ? std::string("(any method)") : std::string(r.methods)) << " " << path
        << " has no rows in the tenancy matrix: add its calls to Calls() (one naming portal other, one naming "
           "portal demo with other's record), or, when it names no portal and finds no record by a global key, "
           "add it to kRoutesWithoutTenancy with the reason";
  }
}

}  // namespace
}  // namespace vorla
