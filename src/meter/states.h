// The AMI state words of a meter, stored in meters.meterstate. A connector
// answering a GETSTATE request may report any other word, which is stored
// as it comes.
#pragma once

#include <string>
#include <string_view>

namespace vorla::meter {

using State = std::string;

inline constexpr std::string_view kStateConnect = "CONNECT";              // a connect was asked for
inline constexpr std::string_view kStateConnecting = "CONNECTING";        // the connect went to the connector
inline constexpr std::string_view kStateConnected = "CONNECTED";          // supply on
inline constexpr std::string_view kStatePendingDisco = "PENDINGDISCO";    // a disconnect is held or about to go
inline constexpr std::string_view kStateDisconnecting = "DISCONNECTING";  // the disconnect went to the connector
inline constexpr std::string_view kStateDisconnected = "DISCONNECTED";    // supply off
inline constexpr std::string_view kStateUnknown = "UNKNOWN";              // a reading said "unknown"

}  // namespace vorla::meter
