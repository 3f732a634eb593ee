/*
 * Works through the secrets in list order, each pass searching the text as the pass before left
 * it.
 */
#include "common/redact.h"

namespace vorla {

std::string Redact(std::string text, const std::vector<std::string_view>& secrets) {
  for (std::string_view s : secrets) {
    // An empty string matches at every position, so the loop below would never end.
    if (s.empty()) continue;
    // Resumes after the mark, so a secret found within the mark cannot match again.
    for (size_t pos = text.find(s); pos != std::string::npos; pos = text.find(s, pos + kRedacted.size())) {
      text.replace(pos, s.size(), kRedacted);
    }
  }
  return text;
}

}  // namespace vorla
