#pragma once
// Which start is the program: an exclusive lock on one file in the data folder, held until the
// process ends. The engine folder lives there, so every start that would run an engine on it asks
// for the same lock, whatever session bus or runtime folder it has.
#include "platform/process.hpp"

#include <expected>
#include <filesystem>
#include <string>

namespace qelvane {

inline constexpr const char* kInstanceLockFile = "com.brinvale.qelvane.lock";

// The data folder's com.brinvale.qelvane.lock; the error is "unknown path".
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
  // The lock at instance_lock_path(); the data folder is made owner-only when it is missing.
  static InstanceLock take();

  // Closing the descriptor (with the object) gives the lock up; a program that runs keeps it
  // until it ends.

  State state() const { return state_; }
  const std::string& error() const { return error_; }

 private:
  static InstanceLock take_at(const std::filesystem::path& path, bool private_folder);

  State state_ = State::failed;
  std::string error_;
  UniqueFd fd_;
};

}  // namespace qelvane
