/*
 * Applies the header's scheme rules to a curl handle. restrict_schemes runs before the transfer,
 * and refused_redirect runs after a failed one to turn curl's generic code into a clear text.
 */
#include "core/curl_https.hpp"

#include <algorithm>
#include <cctype>

namespace qelvane {
namespace {

bool is_https(std::string_view url) {
  constexpr std::string_view scheme = "https://";
  return url.size() >= scheme.size() && std::equal(scheme.begin(), scheme.end(), url.begin(), [](char a, char b) {
           return a == std::tolower(static_cast<unsigned char>(b));
         });
}

}  // namespace

void restrict_schemes(CURL* curl, std::string_view url) {
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, is_https(url) ? "https" : "http,https");
}

void use_ca_file(CURL* curl, const std::string& ca_file) {
  if (ca_file.empty()) return;
  curl_easy_setopt(curl, CURLOPT_CAINFO, ca_file.c_str());
  // Clearing the certificate folder leaves the given file as the only trust source.
  curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
}

std::optional<std::string> refused_redirect(CURL* curl, CURLcode code, std::string_view url) {
  if (code != CURLE_UNSUPPORTED_PROTOCOL || !is_https(url)) return std::nullopt;
  // The first address's scheme is always allowed: only a followed redirect can be refused.
  long redirects = 0;
  if (curl_easy_getinfo(curl, CURLINFO_REDIRECT_COUNT, &redirects) != CURLE_OK || redirects == 0) return std::nullopt;
  return std::string(kRedirectLeavesHttps);
}

}  // namespace qelvane
