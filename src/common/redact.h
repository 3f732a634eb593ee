// Taking credentials out of texts that might echo them back: a peer's reply
// or error text (an SMTP refusal quoting the AUTH line, a gateway error
// quoting its key), or an address built with one.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vorla {

// The text that stands for a redacted credential.
inline constexpr std::string_view kRedacted = "*****";

// Redact replaces every occurrence of each non-empty secret in text with
// kRedacted. List a credential in every form the peer was sent it (as typed,
// URL-escaped, base64 of an AUTH line): a peer echoes what it received.
std::string Redact(std::string text, const std::vector<std::string_view>& secrets);

}  // namespace vorla
