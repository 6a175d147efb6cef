// Checks that each download route of the fake web really misbehaves the way its name promises.
#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "child_process.hpp"
#include "test_tls.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Shares one fake web server across every test of the suite, serving a temporary folder that holds
// one known file, so request counts in /_stats add up over the suite.
class FakeWeb : public ::testing::Test {
 protected:
  // Runs once before the first test: it fills the root, starts the server on a port the system
  // picks, and reads that port back from the server's first output line.
  static void SetUpTestSuite() {
    char templ[] = "/tmp/fake_web_test.XXXXXX";
    root_ = ::mkdtemp(templ);
    body_.resize(50'000);
    // Each byte depends on its position, so the 50,000-byte body is not uniform and a short,
    // shifted or reordered body fails the equality checks.
    for (std::size_t i = 0; i < body_.size(); ++i) body_[i] = static_cast<char>(i * 31 % 251);
    std::ofstream(root_ / "engine.zip", std::ios::binary) << body_;
    // Puts a file one level above the root, named after the root folder, as the target for the
    // path-escape test; it must never be served.
    std::ofstream(root_ / ".." / (root_.filename().string() + ".secret")) << "outside";
    server_ = std::make_unique<fakes_test::Child>(FAKE_WEB_PATH, std::vector<std::string>{"--port", "0", "--root", root_.string()},
                                                  "/", std::vector<std::pair<std::string, std::string>>{}, true);
    // Waits at most five seconds for the announcement; if it never comes, the assertion fails
    // before stoi sees an empty line.
    auto line = server_->read_line(5s);
    ASSERT_TRUE(line && line->starts_with("listening on ")) << (line ? *line : "no line");
    // Skips the 13 characters of "listening on ", so a line "listening on 40123" gives port 40123.
    port_ = std::stoi(line->substr(13));
  }
  // Stops the server before deleting the files it serves, and removes the outside file by hand
  // because remove_all on the root does not reach it.
  static void TearDownTestSuite() {
    server_.reset();
    std::error_code ec;
    fs::remove(root_ / ".." / (root_.filename().string() + ".secret"), ec);
    fs::remove_all(root_, ec);
  }

  // Builds a fresh client for each request, so no test inherits another's options, such as
  // follow_location.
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

// The route sends a Content-Length for the whole file but only the number of bytes asked for, so
// the receiver sees the first 1000 bytes and then a broken transfer.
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

// The server never ends this body, so the test ends it: the receiver returns false once 3,000,000
// bytes have come, and the aborted Get counts as a failure.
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
  // Without a Content-Length, a client has no way to know where the stream should end.
  EXPECT_FALSE(has_length);
  EXPECT_GE(got, 3'000'000u);
}

// The status route answers with the code in the path. The redirect is followed only because this
// client turns on follow_location.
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
  // %2E%2E is an encoded "..", so a server that decodes before resolving would reach the secret
  // file beside the root.
  std::string outside = "/files/%2E%2E/" + root_.filename().string() + ".secret";
  // Tries an escape, a missing file and an encoded absolute path; all three must give 404, not an
  // error or a dropped connection.
  for (const std::string &path : {outside, std::string("/files/missing.zip"), std::string("/files/%2Fetc%2Fpasswd")}) {
    auto r = client().Get(path);
    ASSERT_TRUE(r) << path;
    EXPECT_EQ(r->status, 404) << path;
  }
}

// Uses at least one rather than an exact count, because the shared server also counts the same
// path from earlier tests.
TEST_F(FakeWeb, StatsCountRequestsPerPath) {
  client().Get("/files/engine.zip");
  auto r = client().Get("/_stats");
  ASSERT_TRUE(r);
  auto stats = nlohmann::json::parse(r->body);
  EXPECT_GE(stats["/files/engine.zip"].get<int>(), 1);
}

// The stand-ins for the maker's service, the market and the Bot API, driven by a scenario.
class FakeWebScenario : public ::testing::Test {
 protected:
  // Unlike the suite above, each test gets its own server and scenario file, so counters, turns
  // and the request log start empty.
  void SetUp() override {
    char templ[] = "/tmp/fake_web_scenario.XXXXXX";
    dir_ = ::mkdtemp(templ);
    scenario_ = dir_ / "scenario.json";
    // Writes an empty scenario before the launch, so the server finds a file at its start.
    write_scenario(nlohmann::json::object());
    server_ = std::make_unique<fakes_test::Child>(FAKE_WEB_PATH, std::vector<std::string>{"--port", "0", "--scenario", scenario_.string()},
                                                  "/", std::vector<std::pair<std::string, std::string>>{}, true);
    auto line = server_->read_line(5s);
    ASSERT_TRUE(line && line->starts_with("listening on ")) << (line ? *line : "no line");
    port_ = std::stoi(line->substr(13));
  }
  void TearDown() override {
    server_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // Truncates and rewrites the whole file; the test below shows the server picks up the new
  // content on the next request.
  void write_scenario(const nlohmann::json &value) { std::ofstream(scenario_, std::ios::trunc) << value.dump(); }
  httplib::Client client() {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(5);
    return c;
  }

  fs::path dir_, scenario_;
  int port_ = 0;
  std::unique_ptr<fakes_test::Child> server_;
};

TEST_F(FakeWebScenario, ServiceAnswersFollowTheFileAsItChanges) {
  auto missing = client().Get("/api/qelvane/feed");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);

  // The feed entry answers with its JSON and status 200. The free entry answers with a raw body
  // and its own status.
  write_scenario({{"feed", {{"json", {{"v", 1}}}}}, {"free", {{"status", 503}, {"raw", "<html>down</html>"}}}});
  auto feed = client().Get("/api/qelvane/feed");
  ASSERT_TRUE(feed);
  EXPECT_EQ(feed->status, 200);
  EXPECT_EQ(feed->body, R"({"v":1})");
  auto free = client().Get("/api/qelvane/free");
  ASSERT_TRUE(free);
  EXPECT_EQ(free->status, 503);
  EXPECT_EQ(free->body, "<html>down</html>");

  // A scenario put through the control route wins over the file.
  auto put = client().Put("/_scenario", R"({"latest":{"raw":"manifest text","type":"text/plain"}})", "application/json");
  ASSERT_TRUE(put);
  EXPECT_EQ(put->status, 204);
  auto latest = client().Get("/api/qelvane/latest");
  ASSERT_TRUE(latest);
  EXPECT_EQ(latest->body, "manifest text");
  // The scenario sent by PUT replaces the whole file scenario, so feed, which only the file named,
  // gives 404 again.
  auto gone = client().Get("/api/qelvane/feed");
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->status, 404);
}

// The maker's service and the Bot API alike: each route that a list answers counts on its own.
TEST_F(FakeWebScenario, AListAnswersInTurnAndRepeatsItsLast) {
  // Sends the same scenario each time. A second call resets every list to its first answer.
  auto put = [&] {
    auto r = client().Put("/_scenario",
                          R"({"latest":[{"raw":"first"},{"raw":"second"}],"feed":{"raw":"feed"},)"
                          R"("telegram":{"token":"1:good","getUpdates":[{"raw":"no chat yet"},{"raw":"chat"}],)"
                          R"("sendMessage":[{"raw":"sent"}]}})",
                          "application/json");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 204);
  };
  auto body = [&](const char* path) {
    // Bot API paths are sent as POST with an empty JSON body; all other paths are sent as GET.
    auto r = std::string_view(path).starts_with("/bot") ? client().Post(path, "{}", "application/json") : client().Get(path);
    return r ? std::to_string(r->status) + " " + r->body : std::string("no answer");
  };
  put();
  EXPECT_EQ(body("/api/qelvane/latest"), "200 first");
  EXPECT_EQ(body("/api/qelvane/feed"), "200 feed");
  EXPECT_EQ(body("/bot1:good/getUpdates"), "200 no chat yet");
  EXPECT_EQ(body("/bot1:good/sendMessage"), "200 sent");
  // A refused token takes no turn.
  EXPECT_EQ(body("/bot1:bad/getUpdates").substr(0, 3), "401");
  // Latest has only been asked once, so its list gives the second answer. Meanwhile getUpdates and
  // the refused call have not moved it.
  EXPECT_EQ(body("/api/qelvane/latest"), "200 second");
  EXPECT_EQ(body("/bot1:good/getUpdates"), "200 chat");
  // Past the end, a list keeps repeating its last answer.
  EXPECT_EQ(body("/api/qelvane/latest"), "200 second");
  EXPECT_EQ(body("/bot1:good/getUpdates"), "200 chat");
  EXPECT_EQ(body("/bot1:good/sendMessage"), "200 sent");
  put();  // a new scenario starts the count again
  EXPECT_EQ(body("/api/qelvane/latest"), "200 first");
  EXPECT_EQ(body("/bot1:good/getUpdates"), "200 no chat yet");
}

TEST_F(FakeWebScenario, MarketPagesByStartWithOverrides) {
  nlohmann::json items = nlohmann::json::array();
  for (int i = 0; i < 13; ++i) items.push_back({{"hash_name", "7-Card " + std::to_string(i)}, {"sell_price", i}, {"type", "T Trading Card"}});
  // The pages table is keyed by the start value as text, so only start=20 gets the 429 override.
  write_scenario({{"market", {{"items", items}, {"pages", {{"20", {{"status", 429}, {"raw", ""}}}}}}}});
  // With 13 items, start=10 and count=10 give items 10, 11 and 12, so three results, while
  // total_count stays 13.
  auto second = client().Get("/market/search/render/?norender=1&start=10&count=10");
  ASSERT_TRUE(second);
  auto page = nlohmann::json::parse(second->body);
  EXPECT_EQ(page["success"], true);
  EXPECT_EQ(page["total_count"], 13);
  ASSERT_EQ(page["results"].size(), 3u);
  EXPECT_EQ(page["results"][0]["hash_name"], "7-Card 10");
  // The item's type comes back nested under asset_description.
  EXPECT_EQ(page["results"][0]["asset_description"]["type"], "T Trading Card");
  auto limited = client().Get("/market/search/render/?start=20&count=10");
  ASSERT_TRUE(limited);
  EXPECT_EQ(limited->status, 429);
}

TEST_F(FakeWebScenario, MarketPerAppFromTheQueryAndAnswerHeaders) {
  nlohmann::json one = {{"items", {{{"hash_name", "7-A"}, {"sell_price", 5}}}}};
  nlohmann::json two = {{"items", {{{"hash_name", "8-A"}, {"sell_price", 6}}, {{"hash_name", "8-B"}, {"sell_price", 7}}}}};
  // Items are grouped per app, and the app is chosen by the tag_app_N filter. The getUpdates
  // answer adds its own headers.
  write_scenario({{"market", {{"apps", {{"7", one}, {"8", two}}}}},
                  {"telegram", {{"getUpdates", {{"status", 302}, {"headers", {{"Location", "/status/418"}}}}}}}});
  // %5B%5D is the encoded "[]" in the parameter name category_753_Game[].
  auto seven = client().Get("/market/search/render/?start=0&count=10&category_753_Game%5B%5D=tag_app_7");
  ASSERT_TRUE(seven);
  EXPECT_EQ(nlohmann::json::parse(seven->body)["total_count"], 1);
  auto eight = client().Get("/market/search/render/?start=0&count=10&category_753_Game%5B%5D=tag_app_8");
  ASSERT_TRUE(eight);
  EXPECT_EQ(nlohmann::json::parse(eight->body)["results"][1]["hash_name"], "8-B");
  auto unknown = client().Get("/market/search/render/?start=0&count=10&category_753_Game%5B%5D=tag_app_9");
  ASSERT_TRUE(unknown);
  // An app missing from the apps table gets a 500.
  EXPECT_EQ(unknown->status, 500);
  // This scenario sets no token, so the token 1:x is not refused and the scripted answer comes
  // back.
  auto moved = client().Post("/bot1:x/getUpdates", "{}", "application/json");
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->status, 302);
  // The client does not follow redirects here, so the 302 and its Location reach the test
  // unchanged.
  EXPECT_EQ(moved->get_header_value("Location"), "/status/418");
}

TEST_F(FakeWebScenario, BotApiChecksTheTokenAndAnswersPerMethod) {
  write_scenario({{"telegram", {{"token", "1:good"}, {"sendMessage", {{"json", {{"ok", false}, {"description", "Bad Request: chat not found"}}}, {"status", 400}}}}}});
  auto wrong = client().Post("/bot1:bad/getUpdates", "{}", "application/json");
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong->status, 401);
  // A refused token gets a JSON body that carries the same 401 as error_code.
  EXPECT_EQ(nlohmann::json::parse(wrong->body)["error_code"], 401);
  auto updates = client().Post("/bot1:good/getUpdates", R"({"limit":50})", "application/json");
  ASSERT_TRUE(updates);
  // getUpdates without a scripted answer defaults to ok with an empty result.
  EXPECT_EQ(nlohmann::json::parse(updates->body), (nlohmann::json{{"ok", true}, {"result", nlohmann::json::array()}}));
  auto send = client().Post("/bot1:good/sendMessage", "{}", "application/json");
  ASSERT_TRUE(send);
  EXPECT_EQ(send->status, 400);
  EXPECT_EQ(nlohmann::json::parse(send->body)["description"], "Bad Request: chat not found");
}

TEST_F(FakeWebScenario, RequestLogKeepsOrderRawQueriesAndBodies) {
  client().Get("/market/search/render/?a=1&category_753_Game%5B%5D=tag_app_7");
  client().Post("/bot1:x/getUpdates", R"({"limit":50})", "application/json");
  client().Get("/_stats");
  auto r = client().Get("/_requests");
  ASSERT_TRUE(r);
  auto log = nlohmann::json::parse(r->body);
  // The log holds only the two service requests; /_stats is not logged.
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0]["query"], "a=1&category_753_Game%5B%5D=tag_app_7");
  EXPECT_EQ(log[1]["method"], "POST");
  EXPECT_EQ(log[1]["body"], R"({"limit":50})");
  // DELETE empties the log, so the next read finds an empty array.
  ASSERT_TRUE(client().Delete("/_requests"));
  EXPECT_EQ(nlohmann::json::parse(client().Get("/_requests")->body).size(), 0u);
}

// Makes two unrelated certificate sets in one folder; the "other-" prefix keeps the second set
// from overwriting the first.
TEST(FakeWebTls, ServesHttpsWithACertificateMadeForTheTest) {
  char templ[] = "/tmp/fake_web_tls.XXXXXX";
  fs::path dir = ::mkdtemp(templ);
  auto files = qelvane::testing::make_test_tls(dir);
  auto other = qelvane::testing::make_test_tls(dir, "other-");
  {
    // Given a certificate and key, the server speaks HTTPS on the port it announces.
    fakes_test::Child server(FAKE_WEB_PATH,
                             {"--port", "0", "--cert", files.server_cert.string(), "--key", files.server_key.string()}, "/", {}, true);
    auto line = server.read_line(5s);
    ASSERT_TRUE(line && line->starts_with("listening on ")) << (line ? *line : "no line");
    int port = std::stoi(line->substr(13));
    httplib::SSLClient trusted("127.0.0.1", port);
    trusted.set_ca_cert_path(files.ca_cert.c_str());
    trusted.enable_server_certificate_verification(true);
    auto r = trusted.Get("/status/204");
    ASSERT_TRUE(r) << httplib::to_string(r.error());
    EXPECT_EQ(r->status, 204);
    httplib::SSLClient stranger("127.0.0.1", port);
    stranger.set_ca_cert_path(other.ca_cert.c_str());
    stranger.enable_server_certificate_verification(true);
    // A client that trusts only the other CA has to fail the handshake, so no response comes back.
    EXPECT_FALSE(stranger.Get("/status/204"));
  }
  // Runs after the inner block, so the server has stopped before its certificate files are
  // deleted.
  fs::remove_all(dir);
}

}  // namespace
