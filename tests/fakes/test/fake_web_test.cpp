// Checks that each download route of the fake web really misbehaves the way its name promises.
#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "child_process.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

class FakeWeb : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char templ[] = "/tmp/fake_web_test.XXXXXX";
    root_ = ::mkdtemp(templ);
    body_.resize(50'000);
    for (std::size_t i = 0; i < body_.size(); ++i) body_[i] = static_cast<char>(i * 31 % 251);
    std::ofstream(root_ / "engine.zip", std::ios::binary) << body_;
    std::ofstream(root_ / ".." / (root_.filename().string() + ".secret")) << "outside";
    server_ = std::make_unique<fakes_test::Child>(FAKE_WEB_PATH, std::vector<std::string>{"--port", "0", "--root", root_.string()},
                                                  "/", std::vector<std::pair<std::string, std::string>>{}, true);
    auto line = server_->read_line(5s);
    ASSERT_TRUE(line && line->starts_with("listening on ")) << (line ? *line : "no line");
    port_ = std::stoi(line->substr(13));
  }
  static void TearDownTestSuite() {
    server_.reset();
    std::error_code ec;
    fs::remove(root_ / ".." / (root_.filename().string() + ".secret"), ec);
    fs::remove_all(root_, ec);
  }

  static httplib::Client client() {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(5);
    return c;
  }

  static inline fs::path root_;
  static inline std::string body_;
  static inline int port_ = 0;
  static inline std::unique_ptr<fakes_test::Child> server_;
};

TEST_F(FakeWeb, FileComesWithItsLength) {
  auto r = client().Get("/files/engine.zip");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->get_header_value("Content-Length"), std::to_string(body_.size()));
  EXPECT_EQ(r->body, body_);
}

TEST_F(FakeWeb, ChunkedFileHasNoLength) {
  auto r = client().Get("/chunked/engine.zip");
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->has_header("Content-Length"));
  EXPECT_EQ(r->get_header_value("Transfer-Encoding"), "chunked");
  EXPECT_EQ(r->body, body_);
}

TEST_F(FakeWeb, TruncatedFileAnnouncesMoreThanItSends) {
  std::string got;
  std::string length;
  auto r = client().Get(
      "/truncated/engine.zip?bytes=1000",
      [&](const httplib::Response &res) {
        length = res.get_header_value("Content-Length");
        return true;
      },
      [&](const char *data, std::size_t n) {
        got.append(data, n);
        return true;
      });
  EXPECT_FALSE(r) << "the client must see a broken transfer";
  EXPECT_EQ(length, std::to_string(body_.size()));
  EXPECT_EQ(got, body_.substr(0, 1000));
}

TEST_F(FakeWeb, SlowFileArrivesWhole) {
  auto r = client().Get("/slow/engine.zip?delay_ms=5&chunk=10000");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, body_);
}

TEST_F(FakeWeb, EndlessBodyKeepsComingWithoutALength) {
  std::size_t got = 0;
  bool has_length = true;
  auto r = client().Get(
      "/endless?chunk=4096",
      [&](const httplib::Response &res) {
        has_length = res.has_header("Content-Length");
        return true;
      },
      [&](const char *, std::size_t n) {
        got += n;
        return got < 3'000'000;  // far beyond any file here; the client gives up, not the server
      });
  EXPECT_FALSE(r);
  EXPECT_FALSE(has_length);
  EXPECT_GE(got, 3'000'000u);
}

TEST_F(FakeWeb, StatusAndRedirectRoutes) {
  auto r = client().Get("/status/503/engine.zip");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 503);
  auto c = client();
  c.set_follow_location(true);
  auto followed = c.Get("/redirect?to=/files/engine.zip");
  ASSERT_TRUE(followed);
  EXPECT_EQ(followed->body, body_);
}

TEST_F(FakeWeb, NothingOutsideTheRootIsServed) {
  std::string outside = "/files/%2E%2E/" + root_.filename().string() + ".secret";
  for (const std::string &path : {outside, std::string("/files/missing.zip"), std::string("/files/%2Fetc%2Fpasswd")}) {
    auto r = client().Get(path);
    ASSERT_TRUE(r) << path;
    EXPECT_EQ(r->status, 404) << path;
  }
}

TEST_F(FakeWeb, StatsCountRequestsPerPath) {
  client().Get("/files/engine.zip");
  auto r = client().Get("/_stats");
  ASSERT_TRUE(r);
  auto stats = nlohmann::json::parse(r->body);
  EXPECT_GE(stats["/files/engine.zip"].get<int>(), 1);
}

}  // namespace
