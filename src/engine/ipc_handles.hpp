#pragma once
// The relay's libcurl handles, kept between requests so that their connections to the engine are
// kept too: the page polls every 3 s, and a new connection each time cost a thread's worth of
// socket work and wake-ups per poll. Several handles, each leased to one request at a time, rather
// than one connection cache shared through CURLSH: libcurl 7.x does not guard a shared connection
// cache against transfers running in several threads at once.
#include <curl/curl.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace qelvane::engine_detail {

class IpcHandles {
 public:
  // The engine a handle's connection leads to. The password counts as well as the port: an engine
  // that is shutting down still serves the connections it has while a new one listens on the same
  // port, and the new password must never reach the old engine. A digest, so the password itself
  // is not kept here after its engine is gone.
  struct Target {
    std::uint16_t port = 0;
    std::array<unsigned char, 32> password_digest{};
    bool operator==(const Target&) const = default;
  };

  // One handle for one request; given back when the lease ends.
  class Lease {
   public:
    Lease() = default;
    Lease(IpcHandles* owner, CURL* curl, const Target& target) : owner_(owner), curl_(curl), target_(target) {}
    Lease(Lease&& other) noexcept;
    Lease& operator=(Lease&&) = delete;
    ~Lease();

    CURL* get() const { return curl_; }
    explicit operator bool() const { return curl_ != nullptr; }

   private:
    IpcHandles* owner_ = nullptr;
    CURL* curl_ = nullptr;
    Target target_{};
  };

  // Keeps up to `keep` idle handles; more are made while requests overlap and closed afterwards.
  explicit IpcHandles(std::size_t keep) : keep_(keep) {}
  ~IpcHandles();
  IpcHandles(const IpcHandles&) = delete;
  IpcHandles& operator=(const IpcHandles&) = delete;

  // A handle with libcurl's default options for a request to the engine at `port` whose password
  // is `password`; empty when libcurl cannot make one. The first request to another engine closes
  // every idle handle with its connection.
  Lease take(std::uint16_t port, const std::string& password);

 private:
  void give_back(CURL* curl, const Target& target);

  const std::size_t keep_;
  std::mutex mutex_;
  Target target_{};
  std::vector<CURL*> idle_;
};

// The handles of every engine request in the process. Never destroyed: a relay may still be
// running on a task thread while the program's statics go.
IpcHandles& ipc_handles();

}  // namespace qelvane::engine_detail
