#pragma once
// The harness's desktop facilities: what would have been opened or shown is recorded instead.
#include "system/system.hpp"

#include <mutex>
#include <vector>

namespace qelvane {

class SystemRecorder {
 public:
  class RecordingOpener final : public Opener {
   public:
    explicit RecordingOpener(SystemRecorder& r) : r_(r) {}
    std::expected<void, std::string> open(const std::string& target) override {
      std::lock_guard lock(r_.mutex_);
      r_.opened_.push_back(target);
      return {};
    }

   private:
    SystemRecorder& r_;
  };
  class RecordingNotifier final : public Notifier {
   public:
    explicit RecordingNotifier(SystemRecorder& r) : r_(r) {}
    std::expected<void, std::string> show(const std::string& title, const std::string& body) override {
      std::lock_guard lock(r_.mutex_);
      r_.notifications_.push_back({{"title", title}, {"body", body}});
      return {};
    }

   private:
    SystemRecorder& r_;
  };

  // The wiring for the App; the program path stays the harness's own.
  SystemWiring wiring() {
    return SystemWiring{.opener = std::make_shared<RecordingOpener>(*this),
                        .notifier = std::make_shared<RecordingNotifier>(*this),
                        .program_path = running_program_path};
  }

  // {"opened": [target...], "notifications": [{"title", "body"}...]}
  json calls() {
    std::lock_guard lock(mutex_);
    return {{"opened", opened_}, {"notifications", notifications_}};
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> opened_;
  std::vector<json> notifications_;
};

}  // namespace qelvane
