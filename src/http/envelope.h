// The JSON envelope every reply goes through, the plain-text method refusal,
// and the CSV reader for request bodies.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "clog/clog.h"
#include "common/error.h"
#include "common/texttable.h"
#include "http/http.h"

namespace vorla::http {

using Json = nlohmann::ordered_json;

// Response is the envelope: {"error":N,"error_message":"...","data":...}.
// error_message is left out when empty; data is left out when absent
// (std::nullopt) and written as null when it holds a JSON null.
struct Response {
  int16_t Error = 0;
  std::string ErrorMsg;
  std::optional<Json> Data;
};

// The envelope codes; each goes with the HTTP statuses noted.
enum Code : int16_t {
  kOK = 0,                   // 200: success
  kInvalidCredentials = 100, // 401: the authentication check refused the credentials
  kNotPermitted = 101,       // 401: authenticated, but not permitted
  kUnreadable = 200,         // 400: the request body or a parameter cannot be read
  kInvalidInput = 201,       // 400: invalid or missing input ("invalid portal given")
  kFailed = 300,             // 400 or 500 (401 for a few permission refusals): the operation failed
};

// Longest error_message an envelope carries, in bytes: a longer one is cut
// (at a character boundary) and ends in "...".
inline constexpr size_t kMaxErrorMessage = 1024;

// EncodeResponse gives the exact bytes of the envelope, written by the
// service's one JSON writer (common/jsontext.h): compact, keys in field
// order, <, >, & inside strings written as \u003c, \u003e, \u0026, reals in
// their shortest form that reads back ("100", "0.1", "1e-7"), a byte that is
// not valid UTF-8 as \ufffd. Throws std::domain_error for data JSON cannot
// carry (NaN, infinities).
std::string EncodeResponse(const Response& resp);

// EncodeJSON encodes any value the way the envelope does.
Result<std::string> EncodeJSON(const Json& j);

struct WriteOptions {
  bool credential = false;  // data is a credential: never logged
};

// writeResponse writes one envelope reply with the fixed headers; HEAD requests
// get status and headers only.
void writeResponse(const Context& ctx, ResponseWriter& w, const Request& r, int status, int16_t code,
                   const std::string& msg, std::optional<Json> data, WriteOptions opts = {});

// writeEncodedResponse is writeResponse of a success whose data is already
// encoded (by common/jsontext.h, as the envelope would write it): a long
// list is written as text once, never held as a JSON tree.
void writeEncodedResponse(const Context& ctx, ResponseWriter& w, const Request& r, int status,
                          std::string_view data, WriteOptions opts = {});

// How much of a reply written in parts the log line about it shows (the
// reply's first bytes, beside its size).
inline constexpr size_t kLoggedReplyBytes = 512;

// EnvelopeStream writes one envelope reply whose data is written in parts
// as it is made (a listing or a report read row by row), so that neither
// the data nor the reply is held whole: the same headers and bytes as
// writeResponse, sent chunked once the reply outgrows a part (see
// ResponseWriter::Stream). HEAD requests get the status and headers only.
//   EnvelopeStream out(ctx, w, r);   // 200, code 0; the data follows
//   out.Write("[");  ...  out.Write("]");
//   out.Finish();                    // or out.Fail(...) on an error
class EnvelopeStream {
 public:
  EnvelopeStream(const Context& ctx, ResponseWriter& w, const Request& r);
  // Write appends JSON text of the data as it is (the caller writes valid
  // JSON). False once the client is gone: the caller stops.
  bool Write(std::string_view json);
  // WriteStringPart appends text inside a JSON string the caller opened
  // with Write("\""), escaped as EncodeResponse escapes it. Parts must
  // split the text between characters.
  bool WriteStringPart(std::string_view text);
  // WriteValue appends one value, encoded as EncodeResponse encodes it.
  bool WriteValue(const Json& value);
  // Finish ends the envelope and logs "returning to caller" with the
  // reply's size and its first kLoggedReplyBytes.
  void Finish();
  // Fail answers an error found while the data was being written. Before
  // any of the reply went out it is replaced by writeResponse(status, code,
  // msg, data); after, its status cannot change any more: the connection
  // is closed without the reply's end (ResponseWriter::Abort), and the
  // error is logged.
  void Fail(int status, int16_t code, const std::string& msg, std::optional<Json> data);
  // Bytes of the reply written so far.
  size_t bytes() const { return bytes_; }

 private:
  const Context ctx_;
  ResponseWriter& w_;
  const Request& r_;
  bool head_;
  bool gone_ = false;
  size_t bytes_ = 0;
  std::string start_;  // the reply's first bytes, for the log
  std::string scratch_;
};

// checkRequestMethod answers 405 and returns false when method != want.
bool checkRequestMethod(const clog::Logger& log, ResponseWriter& w, const std::string& method,
                        const std::string& want);

// The two answers to a method a route does not take. RefuseMethod is the
// usual one (checkRequestMethod's): it logs "method not allowed" with got and
// want and answers 405 "Method %s is not allowed for this endpoint".
// RefuseMethodShort logs "method not allowed" with the method and answers
// 405 "Method %s is not allowed".
void RefuseMethod(const clog::Logger& log, ResponseWriter& w, const std::string& method, std::string_view want);
void RefuseMethodShort(const clog::Logger& log, ResponseWriter& w, const std::string& method, std::string_view want);

// readCSVFromPost parses the body as RFC 4180 CSV; every record must have as
// many fields as the first. Errors: "failed to read CSV: ..." naming the line,
// or "empty file or no file given".
Result<std::vector<std::vector<std::string>>> readCSVFromPost(const Request& r);

// The same reader over any text.
Result<std::vector<std::vector<std::string>>> ReadCSV(std::string_view text);

// ReadCSVTable reads the same records as ReadCSV into a table whose text is
// the body's own buffer, the cells written over the text already read: the
// file is held once (its text and four bytes a cell), never twice.
Result<TextTable> ReadCSVTable(std::string body);

}  // namespace vorla::http
