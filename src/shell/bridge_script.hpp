#pragma once
// The script that the shell injects at document start into the page's main frame: it defines the
// frozen global object window.__QELVANE__ over WebKit's script-message channel.
#include <string_view>

namespace qelvane {

// The name of the script message handler the injected object posts to.
inline constexpr const char* kBridgeHandler = "qelvane";

// Internal message: the injected object exists, so events can be delivered to it.
inline constexpr std::string_view kBridgeReady = "bridge:ready";

std::string_view bridge_script();

}  // namespace qelvane
