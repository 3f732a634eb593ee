// The service log of a test binary, and the check that no secret reaches it.
//
// Every binary that starts a TestServer writes the process log, debug lines
// included, to one file of its own (TestLogPath). Tests register the secrets
// they seed or send (passwords, PINs, API tokens, STS tokens, card numbers,
// Authorization values); after each test the lines written since the last
// check are searched for every registered secret, and a line that holds one
// fails the test that was running. TestServer registers the credentials of
// its own fixture and every credential its Do* helpers send, so a test only
// registers what it seeds in the database itself:
//   testing::AddSecret("pin-0000");
#pragma once

#include <string>

namespace vorla::testing {

// StartTestLog builds the process logger once, writing to TestLogPath(): at
// debug level (console lines) or, with debug false, JSON lines at info level.
// The first call decides; TestServer calls it with debug true, so a test that
// wants JSON lines calls it before starting its server. Throws
// std::runtime_error when the process logger was built elsewhere (with
// clog::NewLogger): its lines would escape the check.
void StartTestLog(bool debug = true);

const std::string& TestLogPath();

// TestLogText returns the whole log written so far (flushed first).
std::string TestLogText();

// AddSecret registers a value that no log line may carry. Values shorter
// than 6 characters are ignored: they match ordinary words.
void AddSecret(const std::string& value);

// CheckLogForSecrets searches the log lines written since the last check and
// reports each line holding a registered secret as a failure of the running
// test (or of the suite, between tests). Runs by itself after every test and
// when a TestServer stops.
void CheckLogForSecrets();

}  // namespace vorla::testing
