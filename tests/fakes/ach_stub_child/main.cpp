// A stand-in for the achievements child: prints canned output and behaves as the environment says.
//   ACH_STUB_PID=FILE     write the pid first
//   ACH_STUB_RECORD=FILE  read the whole input, then write {"args", "env", "stdin"} as JSON
//                         (without it the input is never read)
//   ACH_STUB_STDERR=TEXT  write TEXT to standard error
//   ACH_STUB_GRANDCHILD=FILE  start a process of its own that sleeps a minute, and write its pid
//   ACH_STUB_SLEEP_MS=N   sleep before the output
//   ACH_STUB_OUT=FILE     copy FILE's bytes to standard output
//   ACH_STUB_EXIT=N|abort exit code after the output, or abort before it
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

std::string escape(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

const char* env(const char* name) { return std::getenv(name); }

}  // namespace

int main(int argc, char** argv) {
  if (const char* pid = env("ACH_STUB_PID")) std::ofstream(pid) << ::getpid();
  if (const char* record = env("ACH_STUB_RECORD")) {
    std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    std::ostringstream out;
    out << "{\"args\":[";
    for (int i = 1; i < argc; ++i) out << (i > 1 ? "," : "") << escape(argv[i]);
    const char* appid = env("SteamAppId");
    out << "],\"env\":" << (appid ? escape(appid) : "null") << ",\"stdin\":" << escape(input) << "}";
    std::ofstream(record) << out.str();
  }
  if (const char* text = env("ACH_STUB_STDERR")) std::fputs(text, stderr);
  if (const char* file = env("ACH_STUB_GRANDCHILD")) {
    pid_t pid = ::fork();
    if (pid == 0) {
      ::sleep(60);
      ::_exit(0);
    }
    std::ofstream(file) << pid;
  }
  if (const char* ms = env("ACH_STUB_SLEEP_MS")) std::this_thread::sleep_for(std::chrono::milliseconds(std::atol(ms)));
  const char* code = env("ACH_STUB_EXIT");
  if (code && std::string(code) == "abort") std::abort();
  if (const char* path = env("ACH_STUB_OUT")) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream whole;
    whole << in.rdbuf();
    const std::string bytes = whole.str();
    std::fwrite(bytes.data(), 1, bytes.size(), stdout);
    std::fflush(stdout);
  }
  return code ? std::atoi(code) : 0;
}
