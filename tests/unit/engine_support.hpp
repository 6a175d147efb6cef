// Helpers of the engine tests: a private HOME, zips built in memory, a raw loopback HTTP server
// that records requests byte for byte.
#pragma once

#include "engine/engine.hpp"
#include "core/fs_util.hpp"

#include <openssl/evp.h>
#include <zip.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace engine_test {

namespace fs = std::filesystem;

// Every per-user folder under a fresh temporary HOME, for the life of the object.
class TempHome {
 public:
  TempHome() {
    std::string tmpl = (fs::temp_directory_path() / "qelvane-engine-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
    root = tmpl;
    if (const char* h = std::getenv("HOME")) old_home_ = h;
    ::setenv("HOME", root.c_str(), 1);
    for (const char* v : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"}) ::unsetenv(v);
    data = root / ".local/share/com.brinvale.qelvane";
    engine = data / "asf";
    staging = data / "asf.new";
  }
  ~TempHome() {
    std::error_code ec;
    fs::remove_all(root, ec);
    if (old_home_) ::setenv("HOME", old_home_->c_str(), 1);
  }
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  fs::path root, data, engine, staging;

 private:
  std::optional<std::string> old_home_;
};

inline void put_file(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

inline std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "<missing>";
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Every regular file under `dir` with its contents, paths relative and sorted.
inline std::map<std::string, std::string> tree(const fs::path& dir) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  if (!fs::exists(dir, ec)) return out;
  for (auto& e : fs::recursive_directory_iterator(dir)) {
    auto rel = fs::relative(e.path(), dir).string();
    if (e.is_directory()) out[rel + "/"] = "";
    else out[rel] = slurp(e.path());
  }
  return out;
}

struct ZipEntry {
  std::string name;
  std::string data;
  // With S_IFDIR a folder, with S_IFLNK a symbolic link to `data`; 0 stores no Unix attributes.
  unsigned mode = S_IFREG | 0644;
};

inline std::string make_zip(const std::vector<ZipEntry>& entries) {
  char path[] = "/tmp/qelvane-zip-XXXXXX";
  int fd = ::mkstemp(path);
  if (fd < 0) throw std::runtime_error("mkstemp");
  ::close(fd);
  int err = 0;
  zip_t* zip = zip_open(path, ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (!zip) throw std::runtime_error("zip_open");
  for (const auto& e : entries) {
    zip_int64_t index;
    if (S_ISDIR(e.mode)) {
      index = zip_dir_add(zip, e.name.c_str(), ZIP_FL_ENC_UTF_8);
    } else {
      zip_source_t* src = zip_source_buffer(zip, e.data.data(), e.data.size(), 0);
      index = zip_file_add(zip, e.name.c_str(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
      if (index < 0) zip_source_free(src);
    }
    if (index < 0) throw std::runtime_error("cannot add " + e.name + ": " + zip_strerror(zip));
    if (e.mode) {
      zip_file_set_external_attributes(zip, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX,
                                       static_cast<zip_uint32_t>(e.mode) << 16);
    } else {
      zip_file_set_external_attributes(zip, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_DOS, 0);
    }
  }
  if (zip_close(zip) < 0) throw std::runtime_error("zip_close");
  std::string bytes = slurp(path);
  ::unlink(path);
  return bytes;
}

inline std::string sha512_hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned length = 0;
  EVP_Digest(data.data(), data.size(), md, &length, EVP_sha512(), nullptr);
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < length; ++i) {
    out.push_back(digits[md[i] >> 4]);
    out.push_back(digits[md[i] & 15]);
  }
  return out;
}

// A loopback HTTP/1.1 server that answers with the bytes `respond` gives (nothing: the connection
// stays open and silent until the server goes away; an empty text: it is closed unanswered) and
// keeps every request as it arrived. One request per connection, or with `keep_alive` request after
// request until the client closes it, as the engine serves them.
struct RawServerOptions {
  bool keep_alive = false;
  std::uint16_t port = 0;  // 0: any free one
};

class RawServer {
 public:
  using Respond = std::function<std::optional<std::string>(const std::string& request)>;
  using Options = RawServerOptions;

  explicit RawServer(Respond respond, Options options = {})
      : respond_(std::move(respond)), keep_alive_(options.keep_alive) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // A new server may take the port of one that just went away, as a restarted engine does.
    int on = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(options.port);
    socklen_t len = sizeof a;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener_, 64) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      throw std::runtime_error("RawServer bind");
    }
    port = ntohs(a.sin_port);
    thread_ = std::thread([this] { loop(); });
  }
  ~RawServer() {
    stop_ = true;
    thread_.join();
    if (listener_ >= 0) ::close(listener_);
  }

  std::vector<std::string> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  // Connections accepted so far, and those still open.
  int connections() const { return accepted_; }
  int open_connections() const { return accepted_ - ended_; }

  // Takes no new connection from now on but goes on serving those it has, as an engine that is
  // shutting down does; the port is free when this returns.
  void stop_listening() {
    listening_ = false;
    while (!listener_closed_) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }

  // A complete response with a JSON or text body; `close` announces the end of the connection.
  static std::string reply(int status, std::string_view body, std::string_view type = "application/json",
                           bool close = true) {
    std::string out = "HTTP/1.1 " + std::to_string(status) + " X\r\n";
    if (close) out += "Connection: close\r\n";
    if (!body.empty()) out += "Content-Type: " + std::string(type) + "\r\n";
    out += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    out += body;
    return out;
  }

  std::uint16_t port = 0;

 private:
  void loop() {
    std::vector<std::thread> held;
    while (!stop_) {
      if (!listening_) {
        if (listener_ >= 0) ::close(listener_);
        listener_ = -1;
        listener_closed_ = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      ++accepted_;
      // Each connection on its own thread, so concurrent requests are answered concurrently.
      held.emplace_back([this, fd] { serve(fd); });
    }
    for (auto& t : held) t.join();
  }

  void serve(int fd) {
    do {
      std::string request = read_request(fd);
      if (keep_alive_ && request.empty()) break;  // the client closed it
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
      }
      auto answer = respond_(request);
      if (!answer) {
        while (!stop_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        break;
      }
      size_t off = 0;
      while (off < answer->size()) {
        ssize_t n = ::send(fd, answer->data() + off, answer->size() - off, MSG_NOSIGNAL);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
      }
      if (answer->empty()) break;
    } while (keep_alive_ && !stop_);
    ::close(fd);
    ++ended_;
  }

  std::string read_request(int fd) {
    std::string data;
    char buf[4096];
    size_t body_from = std::string::npos;
    size_t length = 0;
    while (!stop_) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      data.append(buf, static_cast<size_t>(n));
      if (body_from == std::string::npos) {
        auto end = data.find("\r\n\r\n");
        if (end == std::string::npos) continue;
        body_from = end + 4;
        std::string head = data.substr(0, end);
        for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (auto at = head.find("\r\ncontent-length:"); at != std::string::npos) {
          length = std::strtoul(head.c_str() + at + 17, nullptr, 10);
        }
      }
      if (data.size() >= body_from + length) break;
    }
    return data;
  }

  Respond respond_;
  const bool keep_alive_;
  int listener_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<bool> listening_{true};
  std::atomic<bool> listener_closed_{false};
  std::atomic<int> accepted_{0};
  std::atomic<int> ended_{0};
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> requests_;
};

// The states of this process's TCP connections to 127.0.0.1:`port`, as /proc/net/tcp numbers them
// (kEstablished, kCloseWait: the other side has closed it). Connections this process has closed
// already are not counted.
inline constexpr int kEstablished = 0x01;
inline constexpr int kCloseWait = 0x08;
inline std::vector<int> connections_to(std::uint16_t port) {
  std::set<std::string> ours;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    std::string target = fs::read_symlink(entry.path(), ec).string();
    if (!ec && target.rfind("socket:[", 0) == 0) ours.insert(target.substr(8, target.size() - 9));
  }
  char peer[16];
  std::snprintf(peer, sizeof peer, "0100007F:%04X", port);
  std::vector<int> states;
  std::ifstream table("/proc/self/net/tcp");
  std::string line;
  std::getline(table, line);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
    if (remote == peer && ours.count(inode)) states.push_back(std::stoi(state, nullptr, 16));
  }
  return states;
}

// Short timings so that "never answers" cases take seconds, not minutes.
inline qelvane::EngineTimings quick_timings() {
  qelvane::EngineTimings t;
  t.ready_interval = std::chrono::milliseconds(50);
  t.ready_attempts = 200;
  t.stop_interval = std::chrono::milliseconds(50);
  t.stop_checks = 40;
  t.ipc_timeout = std::chrono::milliseconds(3000);
  return t;
}

}  // namespace engine_test
