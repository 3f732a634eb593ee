// The README's "Try it" walk, run as written: every example block of that
// section is read from README.md itself and sent, in order, to the real
// route table over the demo database, loaded by scripts/run.sh's own seeding
// step with the demo configuration; each answer must have the status and
// envelope code the block shows, and hold each shown piece of the reply. A
// changed example, demo row or route answer that no longer agrees fails here.
// Every answer must also match the schema docs/openapi.json gives for its
// route and status, so the reference cannot drift from what is answered.
//
// An example block, in the section between "## Try it" and the next "## ":
//
//   ```sh
//   curl -u LOGIN:PASSWORD -X POST 'localhost:8080/PATH?QUERY' -d 'BODY'
//                                   (a line may go on after a "\" at its end;
//                                   a body may be --data-binary @- <<'EOF' ... EOF)
//   # → 200, error 0
//   # {"error":0,"data":{…}}         (the reply, on one or more "# " lines;
//   ```                               "…" stands for what is left out)
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/config.h"
#include "support/openapicheck.h"
#include "support/readfile.h"
#include "support/rows.h"
#include "support/testdb.h"
#include "support/testlog.h"
#include "support/testserver.h"
#include "systemusers/password.h"

namespace vorla {
namespace {

using testing::HttpResponse;
using testing::ReadFile;
using testing::TestServer;

constexpr std::string_view kEllipsis = "\xE2\x80\xA6";  // "…"
constexpr std::string_view kAnswerMark = "# \xE2\x86\x92 ";  // "# → "
constexpr std::string_view kHost = "localhost:8080";

// Sets the parse error and answers false.
bool Refuse(std::string& err, std::string why) {
  err = std::move(why);
  return false;
}

// One example: the request its curl line sends and the answer it shows.
struct Example {
  int line = 0;  // of the curl line in README.md
  std::string method, target, body, login, password;
  int status = 0;
  int code = -1;
  std::string reply;  // the shown reply; empty when none is shown
};

// The words of a shell command line: blanks split, single quotes keep
// everything, double quotes and a backslash outside quotes keep the next
// character. An unclosed quote is an error.
bool ShellWords(std::string_view s, std::vector<std::string>& words, std::string& err) {
  words.clear();
  std::string cur;
  bool inWord = false;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == ' ' || c == '\t') {
      if (inWord) words.push_back(std::move(cur));
      cur.clear();
      inWord = false;
      continue;
    }
    inWord = true;
    if (c == '\'') {
      const size_t end = s.find('\'', i + 1);
      if (end == std::string_view::npos) return Refuse(err, "unclosed single quote");
      cur.append(s.substr(i + 1, end - i - 1));
      i = end;
    } else if (c == '"') {
      size_t j = i + 1;
      for (; j < s.size() && s[j] != '"'; ++j) {
        if (s[j] == '\\' && j + 1 < s.size() && std::string_view("\"\\$`").find(s[j + 1]) != std::string_view::npos)
          ++j;
        cur.push_back(s[j]);
      }
      if (j >= s.size()) return Refuse(err, "unclosed double quote");
      i = j;
    } else if (c == '\\' && i + 1 < s.size()) {
      cur.push_back(s[++i]);
    } else {
      cur.push_back(c);
    }
  }
  if (inWord) words.push_back(std::move(cur));
  return true;
}

// Reads the curl words into the example; the body of "@-" is stdin.
bool ReadCurl(const std::vector<std::string>& words, const std::string& stdinText, Example& e, std::string& err) {
  if (words.empty() || words[0] != "curl") return Refuse(err, "the command is not a curl call");
  std::string url;
  bool haveBody = false;
  for (size_t i = 1; i < words.size(); ++i) {
    const std::string& w = words[i];
    auto next = [&](std::string& out) {
      if (i + 1 >= words.size()) return Refuse(err, "option " + w + " without its value");
      out = words[++i];
      return true;
    };
    if (w == "-u") {
      std::string cred;
      if (!next(cred)) return false;
      const size_t colon = cred.find(':');
      if (colon == std::string::npos) return Refuse(err, "-u without a password");
      e.login = cred.substr(0, colon);
      e.password = cred.substr(colon + 1);
    } else if (w == "-X") {
      if (!next(e.method)) return false;
    } else if (w == "-d" || w == "--data" || w == "--data-binary") {
      if (!next(e.body)) return false;
      if (e.body == "@-") e.body = stdinText;
      haveBody = true;
    } else if (!w.empty() && w[0] == '-') {
      return Refuse(err, "curl option " + w + " is not one the walk's examples use");
    } else if (url.empty()) {
      url = w;
    } else {
      return Refuse(err, "a second URL: " + w);
    }
  }
  if (url.starts_with("http://")) url.erase(0, 7);
  if (!url.starts_with(kHost)) return Refuse(err, "the URL is not on " + std::string(kHost) + ": " + url);
  e.target = url.substr(kHost.size());
  if (e.target.empty()) e.target = "/";
  if (e.target[0] != '/') return Refuse(err, "the URL has no path: " + url);
  if (e.method.empty()) e.method = haveBody ? "POST" : "GET";
  return true;
}

// Parses one block (its lines, without the fences).
bool ParseBlock(const std::vector<std::string>& lines, int firstLine, Example& e, std::string& err) {
  size_t i = 0;
  while (i < lines.size() && lines[i].empty()) ++i;
  if (i == lines.size()) return Refuse(err, "an empty block");
  e.line = firstLine + static_cast<int>(i);
  std::string cmd = lines[i++];
  while (!cmd.empty() && cmd.back() == '\\') {
    if (i == lines.size()) return Refuse(err, "a continued line ends the block");
    cmd.pop_back();
    cmd += lines[i++];
  }
  // A here-document: <<'WORD' (or <<WORD) on the command, its lines next.
  std::string stdinText;
  if (const size_t hd = cmd.find("<<"); hd != std::string::npos) {
    std::string word = cmd.substr(hd + 2);
    cmd.erase(hd);
    while (!word.empty() && word.front() == ' ') word.erase(0, 1);
    if (word.size() >= 2 && word.front() == '\'' && word.back() == '\'') word = word.substr(1, word.size() - 2);
    if (word.empty()) return Refuse(err, "a here-document without its end word");
    bool ended = false;
    while (i < lines.size()) {
      if (lines[i++] == word) {
        ended = true;
        break;
      }
      stdinText += lines[i - 1] + "\n";
    }
    if (!ended) return Refuse(err, "the here-document does not end with " + word);
  }
  std::vector<std::string> words;
  if (!ShellWords(cmd, words, err)) return false;
  if (!ReadCurl(words, stdinText, e, err)) return false;

  if (i == lines.size() || !lines[i].starts_with(kAnswerMark))
    return Refuse(err, "no \"# → STATUS, error CODE\" line after the command");
  const std::string answer = lines[i++].substr(kAnswerMark.size());
  int status = 0, code = 0;
  char rest = 0;
  if (std::sscanf(answer.c_str(), "%d, error %d%c", &status, &code, &rest) != 2)
    return Refuse(err, "the answer line is not \"# → STATUS, error CODE\": " + answer);
  e.status = status;
  e.code = code;
  for (; i < lines.size(); ++i) {
    if (!lines[i].starts_with("# ")) return Refuse(err, "a line after the answer that is not a \"# \" reply line");
    e.reply += lines[i].substr(2);
  }
  return true;
}

// The examples of the "Try it" section, in their order. Every ```sh block
// there must be one: a block the parser cannot read is an error, never
// skipped.
bool ParseTryIt(const std::string& readme, std::vector<Example>& out, std::string& err) {
  out.clear();
  std::vector<std::string> lines;
  {
    std::istringstream in(readme);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
  }
  size_t i = 0;
  while (i < lines.size() && lines[i] != "## Try it") ++i;
  if (i == lines.size()) return Refuse(err, "README.md has no \"## Try it\" section");
  for (++i; i < lines.size() && !lines[i].starts_with("## "); ++i) {
    if (!lines[i].starts_with("```")) continue;
    if (lines[i] != "```sh") return Refuse(err, "line " + std::to_string(i + 1) + ": a block that is not ```sh");
    const int first = static_cast<int>(i) + 2;  // 1-based number of the line after the fence
    std::vector<std::string> block;
    for (++i; i < lines.size() && lines[i] != "```"; ++i) block.push_back(lines[i]);
    if (i == lines.size()) return Refuse(err, "line " + std::to_string(first - 1) + ": the block is not closed");
    Example e;
    if (!ParseBlock(block, first, e, err)) {
      err = "README.md line " + std::to_string(first) + ": " + err;
      return false;
    }
    out.push_back(std::move(e));
  }
  return true;
}

// Whether each piece of the shown reply between the "…" stands in the body,
// in their order.
bool ShownIn(std::string_view shown, std::string_view body, std::string* missing = nullptr) {
  size_t at = 0;
  while (!shown.empty()) {
    const size_t cut = shown.find(kEllipsis);
    const std::string_view piece = shown.substr(0, cut);
    if (!piece.empty()) {
      const size_t found = body.find(piece, at);
      if (found == std::string_view::npos) {
        if (missing) *missing = std::string(piece);
        return false;
      }
      at = found + piece.size();
    }
    if (cut == std::string_view::npos) break;
    shown.remove_prefix(cut + kEllipsis.size());
  }
  return true;
}

TEST(ReadmeTryParser, ReadsTheExampleForms) {
  const std::string readme =
      "# X\n## Try it\ntext\n\n```sh\ncurl localhost:8080/health-check\n# \xE2\x86\x92 200, error 0\n```\n\n"
      "```sh\ncurl -u demo:pw -X POST 'localhost:8080/a/b?x=1&y=2' \\\n  -d '{\"k\":\"v w\"}'\n"
      "# \xE2\x86\x92 400, error 201\n# {\"error\":201,\n# \"error_message\":\"no\"}\n```\n\n"
      "```sh\ncurl -u a:b \"http://localhost:8080/f?t=c\" --data-binary @- <<'EOF'\nh1,h2\nv1,v2\nEOF\n"
      "# \xE2\x86\x92 200, error 0\n```\n## Next\n```sh\nnot read\n```\n";
  std::vector<Example> got;
  std::string err;
  ASSERT_TRUE(ParseTryIt(readme, got, err)) << err;
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].method, "GET");
  EXPECT_EQ(got[0].target, "/health-check");
  EXPECT_EQ(got[0].login, "");
  EXPECT_EQ(got[0].line, 6);
  EXPECT_EQ(got[1].method, "POST");
  EXPECT_EQ(got[1].target, "/a/b?x=1&y=2");
  EXPECT_EQ(got[1].body, "{\"k\":\"v w\"}");
  EXPECT_EQ(got[1].login + "/" + got[1].password, "demo/pw");
  EXPECT_EQ(got[1].status, 400);
  EXPECT_EQ(got[1].code, 201);
  EXPECT_EQ(got[1].reply, "{\"error\":201,\"error_message\":\"no\"}");
  EXPECT_EQ(got[2].method, "POST");
  EXPECT_EQ(got[2].target, "/f?t=c");
  EXPECT_EQ(got[2].body, "h1,h2\nv1,v2\n");
}

TEST(ReadmeTryParser, RefusesWhatItCannotRun) {
  const std::string ok = "# \xE2\x86\x92 200, error 0\n";
  struct Case {
    const char* what;
    std::string block;
    std::string wantErr;
  };
  const std::vector<Case> cases = {
      {"no answer line", "curl localhost:8080/x\n", "no \"# \xE2\x86\x92 STATUS, error CODE\" line"},
      {"an answer without the code", "curl localhost:8080/x\n# \xE2\x86\x92 200\n", "the answer line is not"},
      {"another command", "wget localhost:8080/x\n" + ok, "not a curl call"},
      {"an option the walk does not know", "curl -k localhost:8080/x\n" + ok, "curl option -k"},
      {"another host", "curl example.test/x\n" + ok, "is not on localhost:8080"},
      {"an unclosed quote", "curl 'localhost:8080/x\n" + ok, "unclosed single quote"},
      {"a here-document without its end", "curl --data-binary @- localhost:8080/x <<'EOF'\na\n" + ok,
       "does not end with EOF"},
      {"text after the answer", "curl localhost:8080/x\n" + ok + "more\n", "not a \"# \" reply line"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<Example> got;
    std::string err;
    EXPECT_FALSE(ParseTryIt("## Try it\n```sh\n" + c.block + "```\n", got, err));
    EXPECT_NE(err.find(c.wantErr), std::string::npos) << err;
  }
  std::vector<Example> got;
  std::string err;
  EXPECT_FALSE(ParseTryIt("## Try it\n```\ncurl localhost:8080/x\n" + ok + "```\n", got, err));
  EXPECT_FALSE(ParseTryIt("## Try it\n```sh\ncurl localhost:8080/x\n" + ok, got, err));
  EXPECT_FALSE(ParseTryIt("## Other\n", got, err));
}

TEST(ReadmeTryParser, ShownPiecesStandInTheReplyInOrder) {
  const std::string body = R"({"error":0,"data":{"a":1,"b":"two","c":[3]}})";
  struct Case {
    std::string shown;
    bool want;
  };
  const std::vector<Case> cases = {
      {body, true},
      {"", true},
      {"{\"error\":0,\xE2\x80\xA6\"c\":[3]}}", true},
      {"\xE2\x80\xA6\"b\":\"two\"\xE2\x80\xA6", true},
      {"{\"error\":0,\xE2\x80\xA6\"b\":\"three\"\xE2\x80\xA6", false},  // a changed value
      {"\xE2\x80\xA6\"c\":[3]\xE2\x80\xA6\"a\":1\xE2\x80\xA6", false},  // out of order
      {"{\"error\":1,\xE2\x80\xA6", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ShownIn(c.shown, body), c.want) << c.shown;
}

// The demo configuration as scripts/run.sh writes it, on the test database.
config::Config DemoConfig(const std::string& dbName) {
  std::string text = ReadFile(std::string(VORLA_SOURCE_DIR) + "/scripts/demo-config.toml");
  const char* socket = std::getenv("VORLA_DB_SOCKET");
  for (auto [from, to] : {std::pair<std::string, std::string>{"@SOCKET@", socket ? socket : ""},
                          std::pair<std::string, std::string>{"@PORT@", "0"}}) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
      text.replace(at, from.size(), to);
  }
  auto cfg = config::ParseConfig(text);
  if (!cfg) throw std::runtime_error("scripts/demo-config.toml: " + cfg.error().msg);
  cfg->Port = "127.0.0.1:0";
  cfg->Databases["master"].Name = dbName;
  return std::move(*cfg);
}

TEST(ReadmeTryIt, EveryExampleAnswersAsShown) {
  std::vector<Example> examples;
  std::string err;
  ASSERT_TRUE(ParseTryIt(ReadFile(std::string(VORLA_SOURCE_DIR) + "/README.md"), examples, err)) << err;
  ASSERT_FALSE(examples.empty()) << "the Try it section holds no example";

  const std::string dbName = testing::UniqueDBName("readme_try");
  TestServer srv(dbName, [&](config::Config& cfg) {
    cfg = DemoConfig(dbName);
    // The database exactly as the run script loads it: its own seeding step.
    const std::string cmd = "bash '" + std::string(VORLA_SOURCE_DIR) + "/scripts/run.sh' --seed '" + dbName + "'";
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("failed: " + cmd);
  });
  // What the demo rows hold that no log line may carry: the passwords (and
  // their stored digests), the STS tokens and the card numbers.
  for (const auto& e : examples) {
    if (e.password.empty()) continue;
    testing::AddSecret(e.password);
    testing::AddSecret(systemusers::EncryptPass(e.password));
  }
  for (const char* sql : {"SELECT passwd FROM systemusers", "SELECT coupon FROM vorlacards"})
    for (const auto& v : testing::Cells(srv.db(), sql)) testing::AddSecret(v);
  for (const auto& token : testing::Cells(srv.db(), "SELECT ststoken FROM transactions WHERE ststoken <> ''")) {
    testing::AddSecret(token);
    std::string grouped;  // as a receipt prints it: groups of four
    for (size_t i = 0; i < token.size(); i += 4) grouped += (i ? " " : "") + token.substr(i, 4);
    testing::AddSecret(grouped);
  }

  nlohmann::json replies = nlohmann::json::array();  // for the reference's schemas
  for (const auto& e : examples) {
    SCOPED_TRACE("README.md line " + std::to_string(e.line) + ": " + e.method + " " + e.target);
    testing::HttpHeaders headers;
    if (!e.login.empty())
      headers.emplace_back("Authorization", "Basic " + testing::Base64(e.login + ":" + e.password));
    const HttpResponse res = srv.Do(e.method, e.target, e.body, headers);
    replies.push_back({{"line", e.line},
                       {"method", e.method},
                       {"path", e.target.substr(0, e.target.find('?'))},
                       {"status", res.status},
                       {"content_type", res.Header("Content-Type")},
                       {"body", res.body}});
    EXPECT_EQ(res.status, e.status) << res.body;
    const auto j = nlohmann::json::parse(res.body, nullptr, false);
    ASSERT_TRUE(j.is_object() && j.contains("error")) << "not an envelope: " << res.body;
    EXPECT_EQ(j["error"], e.code) << res.body;
    std::string missing;
    EXPECT_TRUE(ShownIn(e.reply, res.body, &missing)) << "the reply lacks " << missing << "\nreply: " << res.body;
  }

  // Each answer against docs/openapi.json.
  char dir[] = "/tmp/vorla-readme-try-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string file = std::string(dir) + "/replies.json";
  std::ofstream(file) << replies.dump();
  const testing::CheckRun run = testing::RunOpenAPICheck("validate", file);
  std::filesystem::remove_all(dir);
  EXPECT_EQ(run.rc, 0) << "replies that do not match docs/openapi.json:\n" << run.output;
}

}  // namespace
}  // namespace vorla
