// Libraries loaded on first use: not in the process before it, forwarded faithfully after.
#include "core/curl_global.hpp"
#include "core/lazy_library.hpp"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

namespace {

using qelvane::curl_library;
using qelvane::lazy_loaded;

// Each case runs in a process of its own (gtest_discover_tests), so "not loaded yet" holds at the
// start of each.
TEST(LazyLibrary, CurlIsLoadedAtItsFirstCallOnly) {
  // This check must come before any curl call in the case. curl_version_info is the call that
  // loads the library, after which lazy_loaded turns true.
  ASSERT_FALSE(lazy_loaded(curl_library())) << "libcurl was loaded with the program";
  curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  ASSERT_NE(info, nullptr);
  EXPECT_NE(std::string(info->version), "");
  EXPECT_TRUE(lazy_loaded(curl_library()));
}

// EXPECT_DEATH runs each statement in a child process and matches the pattern against its stderr.
// A missing file is reported by its name. A missing function in a present library is reported by
// the function and the library.
TEST(LazyLibraryDeathTest, AMissingLibraryEndsTheProgramNamingIt) {
  EXPECT_DEATH(
      {
        static qelvane::LazyLibrary missing{"libqelvane-missing.so.0"};
        qelvane::lazy_symbol(missing, "anything");
      },
      "cannot load the library from libqelvane-missing.so.0");
  EXPECT_DEATH((void)qelvane::lazy_symbol(curl_library(), "curl_no_such_function"),
               "cannot load curl_no_such_function from libcurl");
}

// Binds a free loopback port before listening, then polls until the listening thread runs, so the
// first request finds it ready. /hello echoes the X-Probe header, so "hello 1" proves the header
// list arrived.
class Server {
 public:
  Server() {
    server_.Get("/hello", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content("hello " + req.get_header_value("X-Probe"), "text/plain");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~Server() {
    // stop comes first: the join would otherwise wait forever on listen_after_bind.
    server_.stop();
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/hello"; }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
};

// libcurl write callback. Returning fewer bytes than size * count would make libcurl abort the
// transfer.
size_t collect(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

struct Easy {
  Easy() : handle(curl_easy_init()) {}
  ~Easy() {
    // The handle is cleaned up before the header list it points to is freed.
    curl_easy_cleanup(handle);
    curl_slist_free_all(headers);
  }
  CURL* handle;
  curl_slist* headers = nullptr;
};

// curl_easy_setopt's one argument is a long, a pointer, a function or a curl_off_t by the option's
// range; each must arrive as such.
TEST(LazyLibrary, CurlOptionsAndInfoOfEveryTypeArrive) {
  // Global setup must precede the first curl_easy_init.
  qelvane::curl_global_once();
  Server server;
  struct Case {
    const char* name;
    long nobody;              // long
    curl_off_t max_size;      // curl_off_t (0: no limit)
    CURLcode code;
    std::string body;
    curl_off_t downloaded;
  };
  // "hello 1" is 7 bytes. NOBODY=1 makes a HEAD request with nothing downloaded. A 3-byte limit is
  // below those 7, so the transfer fails with CURLE_FILESIZE_EXCEEDED before any body is written,
  // yet the 200 status still arrives.
  const std::array<Case, 3> cases{{
      {"whole body", 0, 0, CURLE_OK, "hello 1", 7},
      {"head only", 1, 0, CURLE_OK, "", 0},
      {"over the size limit", 0, 3, CURLE_FILESIZE_EXCEEDED, "", 0},
  }};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Easy easy;
    ASSERT_NE(easy.handle, nullptr);
    std::string url = server.url();
    std::string body;
    easy.headers = curl_slist_append(easy.headers, "X-Probe: 1");
    EXPECT_EQ(curl_easy_setopt(easy.handle, CURLOPT_URL, url.c_str()), CURLE_OK);
    EXPECT_EQ(curl_easy_setopt(easy.handle, CURLOPT_HTTPHEADER, easy.headers), CURLE_OK);
    EXPECT_EQ(curl_easy_setopt(easy.handle, CURLOPT_WRITEFUNCTION, collect), CURLE_OK);
    EXPECT_EQ(curl_easy_setopt(easy.handle, CURLOPT_WRITEDATA, &body), CURLE_OK);
    EXPECT_EQ(curl_easy_setopt(easy.handle, CURLOPT_NOBODY, c.nobody), CURLE_OK);
    // An empty proxy string turns off any proxy from the environment, so the request goes straight
    // to the loopback server.
    EXPECT_EQ(curl_easy_setopt(easy.handle, CURLOPT_PROXY, ""), CURLE_OK);
    // A max_size of 0 means no limit, so the option is left unset.
    if (c.max_size) {
      EXPECT_EQ(curl_easy_setopt(easy.handle, CURLOPT_MAXFILESIZE_LARGE, c.max_size), CURLE_OK);
    }
    CURLcode code = curl_easy_perform(easy.handle);
    EXPECT_EQ(code, c.code) << curl_easy_strerror(code);
    EXPECT_EQ(body, c.body);
    long status = 0;
    curl_off_t downloaded = -1;
    // getinfo fills a long and a curl_off_t through pointers, checking that both pointer kinds are
    // forwarded.
    EXPECT_EQ(curl_easy_getinfo(easy.handle, CURLINFO_RESPONSE_CODE, &status), CURLE_OK);
    EXPECT_EQ(curl_easy_getinfo(easy.handle, CURLINFO_SIZE_DOWNLOAD_T, &downloaded), CURLE_OK);
    EXPECT_EQ(status, 200);
    EXPECT_EQ(downloaded, c.downloaded);
  }
  EXPECT_STREQ(curl_easy_strerror(CURLE_OK), "No error");
}

// The program itself names none of the libraries it loads later: linking one of them again would
// put its loading and constructors back before the window.
TEST(LazyLibrary, TheProgramDoesNotLinkTheLaterLibraries) {
  std::string program = std::string(QELVANE_BINARY_DIR) + "/qelvane";
  if (FILE* probe = std::fopen(program.c_str(), "rb")) {
    std::fclose(probe);
  } else {
    // QELVANE_BINARY_DIR is fixed at build time. Without a built program there is nothing to
    // inspect.
    GTEST_SKIP() << "no program at " << program;
  }
  // readelf -d lists each dependency as a NEEDED line naming the library in brackets. Searching
  // for "[libcurl" therefore matches any version of its file name.
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(("readelf -d '" + program + "'").c_str(), "r"), pclose);
  ASSERT_TRUE(pipe);
  std::string dynamic;
  std::array<char, 4096> chunk{};
  while (std::fgets(chunk.data(), chunk.size(), pipe.get())) dynamic += chunk.data();
  // Guards against empty output, such as readelf being absent, which would otherwise pass the
  // checks below.
  ASSERT_NE(dynamic.find("NEEDED"), std::string::npos) << dynamic;
  for (const char* later : {"libcurl", "libzip", "libnotify", "libayatana-appindicator"}) {
    EXPECT_EQ(dynamic.find(std::string("[") + later), std::string::npos) << later << " is linked";
  }
}

}  // namespace
