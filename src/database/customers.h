// Customers: one account of a portal, one row of table customers, with its
// contact data, PIN and notification switches. New rows come from the bulk
// importer; the service reads and rewrites them here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/context.h"
#include "common/error.h"
#include "database/database.h"
#include "database/meters.h"

namespace date { class time_zone; }

namespace vorla::database {

struct Customer {
  int64_t Uniq = 0;
  std::string Account;
  std::string Contract;
  std::string Portal;
  // The customer's PIN as the client sent it, in the form the other programs
  // of the vending system read. Never in a reply or a log line.
  std::string Passwd;
  std::string Name;
  std::string LastName;
  std::string FirstName;
  std::string Phone1;
  std::string Phone2;
  std::string Sms1;
  std::string Sms2;
  std::string Email1;
  std::string Email2;
  std::string Address1;
  std::string Address2;
  std::string City;
  std::string State;
  std::string PostalCode;
  int64_t SecLevel = 0;
  std::string Group1;
  std::string Group2;
  std::string Group3;
  Time LastLogin = ZeroTime();
  std::string FromIP;
  Time Created = ZeroTime();
  Time LastMod = ZeroTime();
  int64_t NotifyDays = 0;
  std::optional<std::string> InvTo;
  bool EmailNotify = false;
  bool SMSNotify = false;
  bool PhoneNotify = false;  // column fcmnotify: push notifications
  std::string MAID;          // master account
  std::string DefaultLang;
  bool Lumo5 = false;
};

// JSON form: account to lumo5 in field order; never the PIN, security level,
// groups, last login, source address, invto or language; master_account only
// when set. Times in RFC 3339 in zone (nullptr: UTC).
nlohmann::ordered_json ToJSON(const Customer& c, const date::time_zone* zone);

// Log form: "uniq" to "default_lang"; never the PIN, invto or lumo5.
nlohmann::ordered_json LogObject(const Customer& c);

// The error of a customer that the portal does not hold:
// "invalid account or contract number given \"<number>\" for portal \"<portal>\"" (kind NotFound).
Error CustomerNotFound(const std::string& number, const std::string& portal);

// The columns of a customer row, each prefixed with a ("" or
// "c." for a statement that reads it beside other rows), in the order
// ScanCustomerFrom maps them.
#define VORLA_CUSTOMER_COLUMNS(a)                                                                                \
  a "uniq, " a "account, " a "contract, " a "portal, " a "passwd, " a "name, " a "phone1, " a "phone2, "         \
  a "sms1, " a "sms2, " a "email1, " a "email2, " a "seclevel, " a "group1, " a "group2, " a "group3, "          \
  a "lastlogin, " a "fromip, " a "created, " a "lastmod, " a "address1, " a "address2, " a "city, " a "state, "  \
  a "postalcode, " a "smsnotify, " a "emailnotify, " a "notifydays, " a "maid, " a "firstname, " a "lastname, "  \
  a "defaultlang, " a "fcmnotify, " a "lumo5, " a "invto"

// ScanCustomerFrom maps the customer columns from column first of row on.
Result<Customer> ScanCustomerFrom(const Row& row, size_t first);

// GetCustomer reads the portal's customer whose account or contract number is
// number. Errors: "no user login provided" (empty number, no query),
// CustomerNotFound, "failed to lookup customer information: ...".
Result<Customer> GetCustomer(const Context& ctx, Database& db, const std::string& portal,
                             const std::string& number);

// FindCustomerRefs finds, for each number of the list, the customer of the
// portal that GetCustomer finds for it, in one statement: the customer whose
// account the number is, else the first (by uniq) whose contract number it
// is. An entry is empty when there is none (an empty number finds none, as
// does a customer without an account number). The statement's error comes
// unwrapped.
Result<std::vector<std::optional<CustomerRef>>> FindCustomerRefs(const Context& ctx, Database& db,
                                                                 const std::string& portal,
                                                                 const std::vector<std::string>& numbers);

// GetCustomerForUpdate is GetCustomer that also locks the row until the
// caller's transaction ends; db must be that transaction.
Result<Customer> GetCustomerForUpdate(const Context& ctx, Tx& db, const std::string& portal,
                                      const std::string& number);

// UpdateCustomer rewrites the changeable columns (passwd to lumo5, the times
// as read) of the row of the record's portal and account. Contract, address,
// names, master account and language are not written. An unset time is
// written as NULL, an absent InvTo as NULL. A record that matches no row
// changes nothing and is no error. Errors: "invalid customer provided" (empty
// account), otherwise the database's error unwrapped.
Status UpdateCustomer(const Context& ctx, Database& db, const Customer& c);

// GetCustomerByPhone reads the first customer of any portal with the number as
// phone1, phone2, sms1 or sms2; only the columns uniq to lastmod are read.
// Errors: "no phone number provided", "invalid credentials given" (no row),
// "failed to lookup customer account by phone number: ...". On failure the
// record is empty.
Result<Customer> GetCustomerByPhone(const Context& ctx, Database& db, const std::string& phone);

// GetCustomerByPhoneInPortal is GetCustomerByPhone within one portal only.
Result<Customer> GetCustomerByPhoneInPortal(const Context& ctx, Database& db, const std::string& portal,
                                            const std::string& phone);

// The serial number of a meter and the location ID of a location on the
// account; "unassigned" for a missing one.
struct MeterAndLocID {
  std::string SerialNumber;
  std::string LocID;
};
// GetCustomerMeterAndLocID: on a failure other than a missing row, the
// database's error unwrapped.
Result<MeterAndLocID> GetCustomerMeterAndLocID(Database& db, const std::string& portal, const std::string& account);

// SetCustomerGroup6 writes group6 of the portal's customer. The statement's
// error comes unwrapped.
Status SetCustomerGroup6(const Context& ctx, Database& db, const std::string& portal, const std::string& account,
                         std::string_view group6);

}  // namespace vorla::database
