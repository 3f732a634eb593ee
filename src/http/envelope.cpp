#include "http/envelope.h"

#include "clog/bodyfield.h"

#include <cstring>

#include <algorithm>
#include <stdexcept>
#include <string_view>

#include "common/jsontext.h"
#include "common/strings.h"

namespace vorla::http {

namespace {

std::string Encode(int16_t code, const std::string& msg, const Json* data) {
  std::string out;
  out.reserve(64 + std::min(msg.size(), kMaxErrorMessage));
  out += "{\"error\":";
  out += std::to_string(code);
  if (!msg.empty()) {
    out += ",\"error_message\":";
    if (msg.size() <= kMaxErrorMessage) {
      json::AppendString(out, msg);
    } else {
      // Messages quote input; a long one is cut, and says so.
      std::string cut = msg.substr(0, UTF8CutPoint(msg, kMaxErrorMessage));
      cut += "...";
      json::AppendString(out, cut);
    }
  }
  if (data) {
    out += ",\"data\":";
    json::Append(out, *data);
  }
  out += '}';
  return out;
}

// The fixed headers of an envelope reply, and its status.
void WriteEnvelopeHeader(ResponseWriter& w, int status) {
  Header& h = w.header();
  h.Set("Content-Type", "application/json; charset=utf-8");
  h.Set("Connection", "keep-alive");
  h.Set("X-Vorla-Media-Type", "vorla." VORLA_API_VERSION);
  h.Set("Cache-Control", "max-age=0, private, must-revalidate");
  h.Set("X-Content-Type-Options", "nosniff");
  std::string statusLine = std::to_string(status);
  statusLine.push_back(' ');
  statusLine.append(StatusText(status));
  h.Set("Status", statusLine);
  if (status == 401) h.Set("WWW-Authenticate", kBasicChallenge);
  w.WriteHeader(status);
}

}  // namespace

EnvelopeStream::EnvelopeStream(const Context& ctx, ResponseWriter& w, const Request& r)
    : ctx_(ctx), w_(w), r_(r), head_(r.method == "HEAD") {
  WriteEnvelopeHeader(w_, 200);
  w_.Stream();
  Write("{\"error\":0,\"data\":");
}

bool EnvelopeStream::Write(std::string_view json) {
  if (gone_) return false;
  bytes_ += json.size();
  if (start_.size() < kLoggedReplyBytes) start_.append(json.substr(0, kLoggedReplyBytes - start_.size()));
  if (head_) return true;
  if (!w_.Write(json)) gone_ = true;
  return !gone_;
}

bool EnvelopeStream::WriteStringPart(std::string_view text) {
  scratch_.clear();
  json::AppendString(scratch_, text);
  return Write(std::string_view(scratch_).substr(1, scratch_.size() - 2));  // without the quotes
}

bool EnvelopeStream::WriteValue(const Json& value) {
  scratch_.clear();
  json::Append(scratch_, value);
  return Write(scratch_);
}

void EnvelopeStream::Finish() {
  Write("}");
  clog::Logger log = clog::Get(&ctx_);
  if (head_) {
    // A HEAD reply is held whole (never sent in parts): it declares the
    // length GET would have.
    w_.header().Set("Content-Length", std::to_string(bytes_));
    return;
  }
  if (gone_) {
    log.Error("error writing response to client",
              {{"error", "failed writing response to client: connection closed"}, {"response_bytes", bytes_}});
    return;
  }
  log.LogLazy(clog::Level::Info, "returning to caller", [&] {
    return clog::Fields{{"response_bytes", bytes_},
                        {"response", start_.substr(0, UTF8CutPoint(start_, kLoggedReplyBytes))}};
  });
}

void EnvelopeStream::Fail(int status, int16_t code, const std::string& msg, std::optional<Json> data) {
  if (w_.Reset()) {
    gone_ = true;
    writeResponse(ctx_, w_, r_, status, code, msg, std::move(data));
    return;
  }
  clog::Get(&ctx_).Error("reply cut short: failed after part of it was sent",
                         {{"error", msg}, {"response_bytes", bytes_}});
  gone_ = true;
  w_.Abort();
}

Result<std::string> EncodeJSON(const Json& j) {
  std::string out;
  try {
    json::Append(out, j);
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
  return out;
}

std::string EncodeResponse(const Response& resp) {
  return Encode(resp.Error, resp.ErrorMsg, resp.Data ? &*resp.Data : nullptr);
}

namespace {

// send writes an encoded envelope with the fixed headers.
void send(const clog::Logger& log, ResponseWriter& w, const Request& r, int status, const std::string& body,
          WriteOptions opts) {
  WriteEnvelopeHeader(w, status);

  if (r.method == "HEAD") {
    // No body, and the length GET would get (the server sends it).
    w.header().Set("Content-Length", std::to_string(body.size()));
    return;
  }
  if (opts.credential) {
    log.Info("returning to caller");
  } else {
    // The copy of the body is made only for a line that is written.
    // A large reply (a file's key list) is logged cut, with its size.
    log.LogLazy(clog::Level::Info, "returning to caller", [&] { return clog::BodyFields("response", body); });
  }
  if (!w.Write(body)) {
    log.Error("error writing response to client",
              {{"error", "failed writing response to client: connection closed"}});
  }
}

}  // namespace

void writeResponse(const Context& ctx, ResponseWriter& w, const Request& r, int status, int16_t code,
                   const std::string& msg, std::optional<Json> data, WriteOptions opts) {
  clog::Logger log = clog::Get(&ctx);
  std::string body;
  try {
    body = Encode(code, msg, data ? &*data : nullptr);
  } catch (const std::exception& e) {
    log.Error("error writing response to client", {{"error", e.what()}});
    Error(w, e.what(), 500);
    return;
  }
  data.reset();  // the tree is not needed beside its text
  send(log, w, r, status, body, opts);
}

void writeEncodedResponse(const Context& ctx, ResponseWriter& w, const Request& r, int status,
                          std::string_view data, WriteOptions opts) {
  std::string body;
  body.reserve(data.size() + 20);
  body += "{\"error\":0,\"data\":";
  body += data;
  body += '}';
  send(clog::Get(&ctx), w, r, status, body, opts);
}

bool checkRequestMethod(const clog::Logger& log, ResponseWriter& w, const std::string& method,
                        const std::string& want) {
  if (method == want) return true;
  RefuseMethod(log, w, method, want);
  return false;
}

void RefuseMethod(const clog::Logger& log, ResponseWriter& w, const std::string& method, std::string_view want) {
  log.Error("method not allowed", {{"got", method}, {"want", want}});
  RefuseMethodWith(w, "Method " + method + " is not allowed for this endpoint", want);
}

void RefuseMethodShort(const clog::Logger& log, ResponseWriter& w, const std::string& method, std::string_view want) {
  log.Error("method not allowed", {{"method", method}});
  RefuseMethodWith(w, "Method " + method + " is not allowed", want);
}

namespace {

// RFC 4180 reader: comma separated, fields optionally quoted with doubled
// quotes inside, leading spaces kept, LF or CRLF line ends, blank lines
// skipped, every record as wide as the first. A UTF-8 byte-order mark at the
// start (spreadsheets save "CSV UTF-8" with one) is skipped, so the first
// header name reads as typed.
class CSVReader {
 public:
  explicit CSVReader(std::string_view in) : in_(in) {
    constexpr std::string_view kBOM = "\xEF\xBB\xBF";
    if (in_.starts_with(kBOM)) off_ = kBOM.size();
  }

  // Reads the next record into rec. Returns false at the end of the input;
  // err is set on a malformed record.
  bool Next(std::vector<std::string>& rec, std::string& err) {
    rec.clear();
    Line line;
    bool eof = false;
    for (;;) {
      eof = !ReadLine(line);
      if (!eof && line.text.empty()) continue;  // blank line
      break;
    }
    if (eof) return false;

    const int recLine = numLine_;
    int posLine = numLine_;
    int col = 1;
    std::string field;
    for (;;) {
      if (line.text.empty() || line.text[0] != '"') {
        // Unquoted field.
        size_t comma = line.text.find(',');
        std::string_view f = comma == std::string_view::npos ? line.text : line.text.substr(0, comma);
        if (size_t q = f.find('"'); q != std::string_view::npos) {
          err = PosError(recLine, numLine_, col + static_cast<int>(q), "bare \" in non-quoted-field");
          return true;
        }
        rec.emplace_back(f);
        if (comma == std::string_view::npos) break;
        line.text.remove_prefix(comma + 1);
        col += static_cast<int>(comma) + 1;
        continue;
      }
      // Quoted field.
      field.clear();
      line.text.remove_prefix(1);
      col += 1;
      bool endRecord = false;
      for (;;) {
        size_t q = line.text.find('"');
        if (q != std::string_view::npos) {
          field.append(line.text.substr(0, q));
          line.text.remove_prefix(q + 1);
          col += static_cast<int>(q) + 1;
          if (!line.text.empty() && line.text[0] == '"') {
            field.push_back('"');  // doubled quote
            line.text.remove_prefix(1);
            col += 1;
          } else if (!line.text.empty() && line.text[0] == ',') {
            line.text.remove_prefix(1);
            col += 1;
            break;
          } else if (line.text.empty()) {
            endRecord = true;
            break;
          } else {
            err = PosError(recLine, numLine_, col - 1, "extraneous or missing \" in quoted-field");
            return true;
          }
        } else if (!line.text.empty() || line.nl) {
          // The field goes on past the end of this line.
          field.append(line.text);
          if (line.nl) field.push_back('\n');
          col += static_cast<int>(line.text.size()) + (line.nl ? 1 : 0);
          ReadLine(line);
          if (!line.text.empty() || line.nl) {
            ++posLine;
            col = 1;
          }
        } else {
          // Input ended inside the quotes.
          err = PosError(recLine, posLine, col, "extraneous or missing \" in quoted-field");
          return true;
        }
      }
      rec.push_back(field);
      if (endRecord) break;
    }
    if (fieldsPerRecord_ == 0) {
      fieldsPerRecord_ = rec.size();
    } else if (rec.size() != fieldsPerRecord_) {
      err = "record on line " + std::to_string(recLine) + ": wrong number of fields";
    }
    return true;
  }

 private:
  struct Line {
    std::string_view text;  // without its line end
    bool nl = false;        // the line ended with LF or CRLF
  };

  // Reads one line; false once the input is used up.
  bool ReadLine(Line& line) {
    ++numLine_;
    if (off_ >= in_.size()) {
      line = Line{};
      return false;
    }
    size_t lf = in_.find('\n', off_);
    if (lf == std::string_view::npos) {
      line.text = in_.substr(off_);
      line.nl = false;
      off_ = in_.size();
      // A carriage return right before the end of input is dropped.
      if (!line.text.empty() && line.text.back() == '\r') line.text.remove_suffix(1);
      return true;
    }
    line.text = in_.substr(off_, lf - off_);
    line.nl = true;
    off_ = lf + 1;
    if (!line.text.empty() && line.text.back() == '\r') line.text.remove_suffix(1);
    return true;
  }

  static std::string PosError(int recLine, int line, int col, std::string_view what) {
    std::string out;
    if (recLine != line) out = "record on line " + std::to_string(recLine) + "; ";
    out += "parse error on line " + std::to_string(line) + ", column " + std::to_string(col) + ": ";
    out += what;
    return out;
  }

  std::string_view in_;
  size_t off_ = 0;
  int numLine_ = 0;
  size_t fieldsPerRecord_ = 0;
};

}  // namespace

Result<std::vector<std::vector<std::string>>> ReadCSV(std::string_view text) {
  CSVReader reader(text);
  std::vector<std::vector<std::string>> records;
  std::vector<std::string> rec;
  std::string err;
  while (reader.Next(rec, err)) {
    if (!err.empty()) return Fail("failed to read CSV: " + err, ErrorKind::InvalidInput);
    records.push_back(std::move(rec));
  }
  if (records.empty()) return Fail("empty file or no file given", ErrorKind::InvalidInput);
  return records;
}

Result<TextTable> ReadCSVTable(std::string body) {
  TextTable t;
  std::string& text = t.Text();
  text = std::move(body);
  // Sized once: a record or a cell ends at a line feed or a comma at most.
  size_t commas = 0, lines = 1;
  for (char c : text) {
    commas += c == ',';
    lines += c == '\n';
  }
  t.Reserve(commas + lines, lines);
  CSVReader reader(text);
  std::vector<std::string> rec;
  std::string err;
  size_t end = 0;  // the cells written so far, never past what the reader has read
  while (reader.Next(rec, err)) {
    if (!err.empty()) return Fail("failed to read CSV: " + err, ErrorKind::InvalidInput);
    for (const auto& cell : rec) {
      if (!cell.empty()) std::memcpy(text.data() + end, cell.data(), cell.size());
      end += cell.size();
      t.MarkCell(cell.size());
    }
    t.EndRecord();
  }
  if (t.empty()) return Fail("empty file or no file given", ErrorKind::InvalidInput);
  text.resize(end);
  return t;
}

Result<std::vector<std::vector<std::string>>> readCSVFromPost(const Request& r) { return ReadCSV(r.body); }

}  // namespace vorla::http
