#pragma once
// The script that the shell injects at document start into the page's main frame: it defines the
// frozen global object window.__QELVANE__ over WebKit's script-message channel.
#include <string>
#include <string_view>

namespace qelvane {

// The name of the script message handler the injected object posts to.
inline constexpr const char* kBridgeHandler = "qelvane";

// Internal message: the injected object exists, so events can be delivered to it.
inline constexpr std::string_view kBridgeReady = "bridge:ready";

std::string_view bridge_script();

// The frozen window.__QELVANE__ over any transport. `transport` runs first inside the script's
// function, sees `freeze` and `isBytes`, and must define invoke(cmd, args) (it may return early);
// `start` runs once the object is defined. The transport's functions can call dispatch(event, payload).
std::string bridge_object_script(std::string_view transport, std::string_view start);

}  // namespace qelvane
