// A self-signed certificate for 127.0.0.1, for tests of TLS servers.
#pragma once

#include <string>

namespace vorla::testing {

enum class KeyType { EC, RSA };

// WriteSelfSigned writes a certificate (CN 127.0.0.1, valid for an hour
// either side of now) and its private key to PEM files: a P-256 key, or a
// 2048-bit RSA key (which static RSA key exchange needs). False on failure.
bool WriteSelfSigned(const std::string& certPath, const std::string& keyPath, KeyType type = KeyType::EC);

}  // namespace vorla::testing
