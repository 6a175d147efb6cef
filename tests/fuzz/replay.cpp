// Runs a fuzz entry without libFuzzer, so that every reader is fuzzed under the build's own
// compiler and sanitizers on every test run: first the saved inputs, then seeded rounds of random
// bytes and of mutations of the saved inputs.
//   <entry>_replay [--rounds N] [--seconds S] [--seed N] FILE|FOLDER...
// The seed (printed) also comes from QELVANE_FUZZ_SEED; --seconds bounds the rounds by time instead.
// An input that makes the entry crash is written to crash-<entry>-<seed> in the working folder
// before the process dies, ready to be added to the saved corpus once fixed.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
// Present only when the program runs under a sanitizer, which then calls back before it dies.
extern "C" void __sanitizer_set_death_callback(void (*callback)()) __attribute__((weak));

namespace {

// The input being run, for the crash handlers.
const std::string* g_current = nullptr;
char g_crash_path[512] = "crash-input";

void save_current() {
  static volatile sig_atomic_t saved = 0;
  if (saved || !g_current) return;
  saved = 1;
  int fd = ::open(g_crash_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  const char* p = g_current->data();
  std::size_t left = g_current->size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n <= 0) break;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  ::close(fd);
}

void on_fatal_signal(int sig) {
  save_current();
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

void run(const std::string& input) {
  g_current = &input;
  LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
  g_current = nullptr;
}

// Byte values and tokens that the readers treat specially.
constexpr std::string_view kTokens[] = {
    "{", "}", "[", "]", "\"", ":", ",", "\\", "\\u0000", "\\ud800", "null", "true", "1e999", "-0", "..", "/",
    "//", "\r\n", "\xEF\xBB\xBF", "\xff", "\xc0\x80", "\x00", "\x08", "\x0b", "0x", "[$WIN32]", "PK\x03\x04",
    "PK\x01\x02", "PK\x05\x06",
};
constexpr std::uint32_t kInteresting[] = {0, 1, 0x7f, 0x80, 0xff, 0x7fff, 0xffff, 0x7fffffff, 0x80000000, 0xffffffff};

class Mutator {
 public:
  explicit Mutator(std::uint64_t seed) : rng_(seed) {}
  std::uint64_t below(std::uint64_t n) { return n == 0 ? 0 : std::uniform_int_distribution<std::uint64_t>(0, n - 1)(rng_); }

  std::string random_bytes() {
    std::string out(below(below(8) == 0 ? 65536 : 512), '\0');
    for (char& c : out) c = static_cast<char>(below(256));
    return out;
  }

  std::string mutate(std::string s, const std::vector<std::string>& corpus) {
    for (std::uint64_t steps = below(6) + 1; steps > 0; --steps) {
      std::size_t at = below(s.size() + 1);
      switch (below(9)) {
        case 0:
          if (!s.empty()) s[at % s.size()] ^= static_cast<char>(1u << below(8));
          break;
        case 1:
          if (!s.empty()) s[at % s.size()] = static_cast<char>(below(256));
          break;
        case 2: {
          std::string bytes(below(16) + 1, '\0');
          for (char& c : bytes) c = static_cast<char>(below(256));
          s.insert(at, bytes);
          break;
        }
        case 3: s.erase(at, below(s.size() - at + 1)); break;
        case 4: {  // repeat a piece, which deepens nesting and lengthens runs
          if (s.empty()) break;
          std::size_t len = below(std::min<std::size_t>(s.size() - at, 64)) + 1;
          std::string piece = s.substr(at < s.size() ? at : 0, len);
          for (std::uint64_t n = below(64) + 1; n > 0 && s.size() < (1u << 20); --n) s.insert(at, piece);
          break;
        }
        case 5: {
          std::string_view t = kTokens[below(std::size(kTokens))];
          s.insert(at, t.data(), t.size());
          break;
        }
        case 6: {  // a little-endian number in place, for the binary formats' sizes and types
          std::uint32_t v = kInteresting[below(std::size(kInteresting))];
          std::size_t width = std::size_t{1} << below(3);
          for (std::size_t i = 0; i < width && at + i < s.size(); ++i) s[at + i] = static_cast<char>(v >> (8 * i));
          break;
        }
        case 7: {  // splice with another saved input
          if (corpus.empty()) break;
          const std::string& other = corpus[below(corpus.size())];
          std::size_t from = below(other.size() + 1);
          s = s.substr(0, at) + other.substr(from, below(other.size() - from + 1));
          break;
        }
        default: s.resize(at); break;  // truncate
      }
    }
    return s;
  }

 private:
  std::mt19937_64 rng_;
};

std::vector<std::string> read_inputs(const std::vector<std::filesystem::path>& paths) {
  std::vector<std::filesystem::path> files;
  for (const auto& p : paths) {
    if (std::filesystem::is_directory(p)) {
      for (const auto& e : std::filesystem::recursive_directory_iterator(p)) {
        if (e.is_regular_file()) files.push_back(e.path());
      }
    } else {
      files.push_back(p);
    }
  }
  std::vector<std::string> out;
  for (const auto& f : files) {
    std::ifstream in(f, std::ios::binary);
    out.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t rounds = 0;
  double seconds = 0;
  std::uint64_t seed = std::random_device{}();
  if (const char* s = std::getenv("QELVANE_FUZZ_SEED"); s && *s) seed = std::strtoull(s, nullptr, 10);
  std::vector<std::filesystem::path> paths;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--rounds" && i + 1 < argc) rounds = std::strtoull(argv[++i], nullptr, 10);
    else if (arg == "--seconds" && i + 1 < argc) seconds = std::strtod(argv[++i], nullptr);
    else if (arg == "--seed" && i + 1 < argc) seed = std::strtoull(argv[++i], nullptr, 10);
    else paths.emplace_back(arg);
  }
  const std::vector<std::string> corpus = read_inputs(paths);
  if (corpus.empty()) {
    std::fprintf(stderr, "no inputs\n");
    return 1;
  }
  std::snprintf(g_crash_path, sizeof g_crash_path, "crash-%s-%llu",
                std::filesystem::path(argv[0]).filename().string().c_str(), static_cast<unsigned long long>(seed));
  for (int sig : {SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL}) ::signal(sig, on_fatal_signal);
  if (__sanitizer_set_death_callback) __sanitizer_set_death_callback(save_current);

  for (const auto& input : corpus) run(input);
  std::printf("replayed %zu inputs\n", corpus.size());
  if (rounds == 0 && seconds <= 0) return 0;

  std::printf("seed %llu (replay with QELVANE_FUZZ_SEED=%llu)\n", static_cast<unsigned long long>(seed),
              static_cast<unsigned long long>(seed));
  std::fflush(stdout);
  Mutator m(seed);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  std::uint64_t done = 0;
  for (;; ++done) {
    if (seconds > 0 ? std::chrono::steady_clock::now() >= deadline : done >= rounds) break;
    // One round in five is plain random bytes, the rest are mutations of a saved input.
    std::string input = m.below(5) == 0 ? m.random_bytes() : m.mutate(corpus[m.below(corpus.size())], corpus);
    run(input);
  }
  std::printf("ran %llu generated inputs\n", static_cast<unsigned long long>(done));
  return 0;
}
