/*
 * Keeps reusable libcurl handles for one engine at a time. take hashes the port and password into
 * a Target, reuses an idle handle or makes one, and wraps it in a Lease whose destructor hands it
 * to give_back. A new Target empties the idle list, and give_back keeps a reset handle only for
 * the current Target while fewer than keep_ sit idle.
 */
#include "engine/ipc_handles.hpp"

#include <openssl/evp.h>

#include <utility>

namespace qelvane::engine_detail {

namespace {

IpcHandles::Target target_of(std::uint16_t port, const std::string& password) {
  IpcHandles::Target target;
  target.port = port;
  unsigned length = 0;
  // SHA-256 fills all 32 digest bytes, so two Targets match only for the same port and the same
  // password.
  EVP_Digest(password.data(), password.size(), target.password_digest.data(), &length, EVP_sha256(), nullptr);
  return target;
}

void close_all(std::vector<CURL*>& handles) {
  for (CURL* curl : handles) curl_easy_cleanup(curl);
  handles.clear();
}

}  // namespace

IpcHandles::Lease::Lease(Lease&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)),
      curl_(std::exchange(other.curl_, nullptr)),
      target_(other.target_) {}

IpcHandles::Lease::~Lease() {
  if (curl_) owner_->give_back(curl_, target_);
}

IpcHandles::~IpcHandles() { close_all(idle_); }

IpcHandles::Lease IpcHandles::take(std::uint16_t port, const std::string& password) {
  Target target = target_of(port, password);
  std::vector<CURL*> stale;
  CURL* curl = nullptr;
  {
    std::lock_guard lock(mutex_);
    if (!(target == target_)) {
      stale.swap(idle_);
      target_ = target;
    }
    if (!idle_.empty()) {
      curl = idle_.back();
      idle_.pop_back();
    }
  }
  // Closed after unlocking, so other takers do not wait on this cleanup.
  close_all(stale);
  if (!curl) curl = curl_easy_init();
  if (!curl) return {};
  return Lease(this, curl, target);
}

void IpcHandles::give_back(CURL* curl, const Target& target) {
  // The options pointed into the finished request's buffers; the connection stays.
  curl_easy_reset(curl);
  {
    std::lock_guard lock(mutex_);
    if (target == target_ && idle_.size() < keep_) {
      idle_.push_back(curl);
      return;
    }
  }
  curl_easy_cleanup(curl);
}

IpcHandles& ipc_handles() {
  static auto* handles = new IpcHandles(4);
  return *handles;
}

}  // namespace qelvane::engine_detail
