#pragma once
// Which start is the program when no session bus can tell: an exclusive lock on one file per
// user, held until the process ends.
#include "platform/process.hpp"

#include <expected>
#include <filesystem>
#include <string>

namespace qelvane {

inline constexpr const char* kInstanceLockFile = "com.brinvale.qelvane.lock";

// $XDG_RUNTIME_DIR/com.brinvale.qelvane.lock, or the same name in the configuration folder when
// the variable is unset or not an absolute path (the XDG rule); the error is "unknown path".
std::expected<std::filesystem::path, std::string> instance_lock_path();

class InstanceLock {
 public:
  enum class State {
    held,     // this process is the program
    another,  // another process holds it: that one is the program
    failed,   // the lock could not be taken or asked (see error())
  };

  // Takes the lock at `path`, creating the file (owner-only) and its missing folders. A symbolic
  // link there is not followed: it fails. The descriptor is close-on-exec: no child keeps the
  // program's claim alive.
  static InstanceLock take(const std::filesystem::path& path);
  // The lock at instance_lock_path(). When the runtime folder's lock fails (it is not another
  // process's), the configuration folder's decides instead; a start that holds the runtime
  // folder's takes that one too when it can, so that it also keeps out a start that had to fall
  // back. Failed only when no lock could be had anywhere; error() then names every path tried.
  static InstanceLock take();

  // Closing the descriptors (with the object) gives the lock up; a program that runs keeps it
  // until it ends.

  State state() const { return state_; }
  const std::string& error() const { return error_; }

 private:
  static InstanceLock take_at(const std::filesystem::path& path, bool make_folders);

  State state_ = State::failed;
  std::string error_;
  UniqueFd fd_;
  UniqueFd fallback_fd_;  // the configuration folder's, beside the runtime folder's
};

}  // namespace qelvane
