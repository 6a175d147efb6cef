// engine_log_tail: the newest lines of the engine's log, read from the end backwards. The log has no
// size cap during a run and sits in a folder anyone with the user's rights can change, so what is
// read is bounded and anything but a regular file answers at once.
#include "engine/detail.hpp"
#include "core/fs_util.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace qelvane {
namespace {

// At most `max_bytes` of valid UTF-8 text, never ending inside a character.
void cut_at_char(std::string& text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return;
  std::size_t end = max_bytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  text.resize(end);
}

// Lines met from the end of the file towards its start, newest first.
class Lines {
 public:
  Lines(std::uint64_t wanted, std::size_t line_bytes)
      : wanted_(wanted), line_bytes_(line_bytes), keep_(line_bytes + 4) {}

  bool full() const { return found_.size() >= wanted_; }

  // Takes in bytes that come right before those taken in so far.
  void take_before(const char* data, std::size_t size) {
    while (size > 0 && !full()) {
      const void* feed = ::memrchr(data, '\n', size);
      std::size_t from = feed ? static_cast<std::size_t>(static_cast<const char*>(feed) - data) + 1 : 0;
      prepend(data + from, size - from);
      if (!feed) return;
      // The line feed ends the line before it and starts the one taken in so far.
      finish();
      current_ = Current{};
      current_.ended_by_feed = true;
      size = from - 1;
    }
  }

  // The start of the file: the line taken in so far is whole.
  void at_start() {
    if (!full()) finish();
  }

  json oldest_first() const {
    json out = json::array();
    for (auto it = found_.rbegin(); it != found_.rend(); ++it) out.push_back(*it);
    return out;
  }

 private:
  // The line whose start has not been met yet: its first bytes (as far as they are kept), its length
  // and how it ends.
  struct Current {
    std::string head;
    std::uint64_t length = 0;
    bool ends_with_cr = false;
    bool ended_by_feed = false;
  };

  void prepend(const char* data, std::size_t size) {
    if (size == 0) return;
    if (current_.length == 0) current_.ends_with_cr = data[size - 1] == '\r';
    current_.length += size;
    std::size_t take = std::min(size, keep_);
    std::string head(data, take);
    head.append(current_.head, 0, keep_ - take);
    current_.head = std::move(head);
  }

  void finish() {
    // A final line feed ends the last line; no empty line follows it.
    if (current_.length == 0 && !current_.ended_by_feed) return;
    std::uint64_t length = current_.length - (current_.ended_by_feed && current_.ends_with_cr ? 1 : 0);
    std::string line = current_.head.substr(0, static_cast<std::size_t>(std::min<std::uint64_t>(length, keep_)));
    // A line the engine was writing when it was killed may end inside a character: the rest of the
    // log, the sign-in failure lines among it, stays readable.
    if (!is_valid_utf8(line)) line = replace_invalid_utf8(line);
    cut_at_char(line, line_bytes_);
    found_.push_back(std::move(line));
  }

  std::uint64_t wanted_;
  std::size_t line_bytes_;
  std::size_t keep_;  // enough for the last character that starts within line_bytes
  Current current_;
  std::vector<std::string> found_;
};

bool read_at(int fd, char* out, std::size_t size, off_t offset) {
  while (size > 0) {
    ssize_t n = ::pread(fd, out, size, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    out += n;
    size -= static_cast<std::size_t>(n);
    offset += n;
  }
  return true;
}

}  // namespace

json read_log_tail(const std::filesystem::path& path, std::uint64_t wanted, const LogTailLimits& limits) {
  Lines lines(wanted, limits.line_bytes);
  if (lines.full()) return lines.oldest_first();
  // Without O_NONBLOCK, opening a FIFO waits for a writer that may never come.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat st {};
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return lines.oldest_first();

  std::string chunk(std::max<std::size_t>(limits.chunk, 1), '\0');
  std::size_t budget = limits.budget;
  // Lines the engine appends meanwhile wait for the next call.
  off_t offset = st.st_size;
  while (offset > 0 && budget > 0 && !lines.full()) {
    std::size_t size = std::min({chunk.size(), budget, static_cast<std::size_t>(offset)});
    offset -= static_cast<off_t>(size);
    budget -= size;
    // A log cut short meanwhile (a new run began it anew): what was whole so far is the answer.
    if (!read_at(fd.get(), chunk.data(), size, offset)) return lines.oldest_first();
    lines.take_before(chunk.data(), size);
  }
  if (offset == 0) lines.at_start();
  return lines.oldest_first();
}

EngineResult engine_log_tail(std::optional<std::uint64_t> lines) {
  auto dir = engine_dir();
  if (!dir) return std::unexpected(dir.error());
  return read_log_tail(*dir / "log.txt", lines.value_or(40));
}

}  // namespace qelvane
