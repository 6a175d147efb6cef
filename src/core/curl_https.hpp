#pragma once
// The schemes our transfers may use. One that begins on https stays on https through every
// redirect: a redirect to plain http would send the request, and whatever its address carries (the
// Bot API token), unencrypted, and would let anyone on the way swap a download.
#include <curl/curl.h>

#include <optional>
#include <string>
#include <string_view>

namespace qelvane {

inline constexpr std::string_view kRedirectLeavesHttps = "refused a redirect that leaves https";

// Sets the schemes of the first request (http and https) and of redirects (https only when `url`
// is https).
void restrict_schemes(CURL* curl, std::string_view url);

// Trusts only the certificates in `ca_file` (a test's own authority); an empty name keeps the
// system's.
void use_ca_file(CURL* curl, const std::string& ca_file);

// After a transfer that began at `url` failed with `code`: kRedirectLeavesHttps when a redirect was
// refused for leaving https, otherwise nothing.
std::optional<std::string> refused_redirect(CURL* curl, CURLcode code, std::string_view url);

}  // namespace qelvane
