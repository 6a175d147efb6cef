// The product HTTP client and the online services against the fake web on loopback.
#include "core/curl_https.hpp"
#include "core/fs_util.hpp"
#include "extras/extras.hpp"
#include "extras/http_client.hpp"
#include "support/env_guard.hpp"
#include "support/fake_web_process.hpp"
#include "support/temp_home.hpp"
#include "support/test_tls.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <new>
#include <stdexcept>

namespace qelvane {
namespace {

using namespace std::chrono_literals;
using testing::EnvGuard;
using testing::FakeWebProcess;
using testing::TempHome;
namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;

// Also serves as a proxy address that makes any proxied request fail.
constexpr const char* kNowhere = "http://127.0.0.1:9";  // nothing listens on loopback's discard port

// Reads the file byte for byte, so tests can compare cache files exactly as written.
std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Proxies from the test's own environment would send loopback requests elsewhere.
void clear_proxies(EnvGuard& env) {
  // Both spellings of each name are removed because, as the proxy test below shows, the client
  // honours either one.
  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                           "no_proxy", "NO_PROXY"})
    env.set(name, nullptr);
}

// --- the HTTP client ---

class HttpClientTest : public ::testing::Test {
 protected:
  // Runs before the test body, so no client in these tests is built with a proxy set.
  void SetUp() override { clear_proxies(env); }
  EnvGuard env;
  FakeWebProcess web;
};

TEST_F(HttpClientTest, AnyStatusIsAnAnswerAndTheUserAgentIsTheProducts) {
  auto client = http_client(5s);
  ASSERT_TRUE(client) << client.error();
  // A 503 is still a successful result: any status the server sends comes back as data, not as an
  // error.
  auto answer = client->get(web.origin() + "/status/503");
  ASSERT_TRUE(answer) << answer.error().text;
  EXPECT_EQ(answer->status, 503);
  EXPECT_EQ(answer->body, "status 503");
  // The path mimics a Bot API call. The fake web logs method and body, which the checks below read
  // back.
  auto posted = client->post_json(web.origin() + "/bot1:x/getUpdates", R"({"a":1})");
  ASSERT_TRUE(posted) << posted.error().text;
  json log = web.requests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0]["user_agent"], "QELVANE/0.3.0");
  EXPECT_EQ(log[1]["method"], "POST");
  EXPECT_EQ(log[1]["body"], R"({"a":1})");
}

TEST_F(HttpClientTest, RedirectsAreFollowed) {
  auto answer = http_client(5s)->get(web.origin() + "/redirect?to=/status/204");
  ASSERT_TRUE(answer) << answer.error().text;
  EXPECT_EQ(answer->status, 204);
}

// Three cases, checked in turn. A refused connection and a server that is silent past the 3 s
// limit both fail at the send stage, since no answer began. A body that stalls after its headers
// fails at the body stage.
TEST_F(HttpClientTest, FailuresTellWhetherAnAnswerHadBegun) {
  // The Bot API stand-in waits before its headers; the slow file route after them.
  // Margins wide enough for a loaded machine: the headers come at once or never within the limit.
  web.scenario({{"telegram", {{"getUpdates", {{"delay_ms", 9000}, {"json", {{"ok", true}}}}}}}});
  auto client = http_client(3s);
  ASSERT_TRUE(client);

  auto refused = client->get(std::string(kNowhere) + "/x");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().stage, HttpError::Stage::send);

  auto silent = client->post_json(web.origin() + "/bot1:x/getUpdates", "{}");
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error().stage, HttpError::Stage::send);

  // Headers arrive at once, but 10-byte chunks come 2 s apart, so the 3 s limit runs out during
  // the body.
  auto slow_body = client->get(web.origin() + "/endless?chunk=10&delay_ms=2000");
  ASSERT_FALSE(slow_body);
  EXPECT_EQ(slow_body.error().stage, HttpError::Stage::body) << slow_body.error().text;
}

TEST_F(HttpClientTest, BodiesAreBounded) {
  // The endless route sends 4096-byte chunks without end. About 25 of them pass the 100,000-byte
  // cap, and the client stops with a "too large" body error.
  auto client = http_client(10s, {.max_body = 100'000});
  auto endless = client->get(web.origin() + "/endless?chunk=4096");
  ASSERT_FALSE(endless);
  EXPECT_EQ(endless.error().stage, HttpError::Stage::body);
  EXPECT_NE(endless.error().text.find("too large"), std::string::npos) << endless.error().text;
}

TEST_F(HttpClientTest, StreamDeliversChunksInOrderWithProgress) {
  // The fake web's /slow route serves a file under its root; the endless one needs none.
  std::string got;
  std::uint64_t last_done = 0;
  int calls = 0;
  auto client = http_client(10s);
  // ++calls < 5 returns true for calls 1 to 4 and false on the fifth. The handler's false ends the
  // transfer with the aborted stage after exactly five chunks.
  auto status = client->get_stream(web.origin() + "/endless?chunk=1000", [&](const HttpChunk& chunk) {
    got.append(chunk.data);
    // done is the running byte count, so it must equal everything appended so far and grow with
    // each chunk.
    EXPECT_EQ(chunk.done, got.size());
    EXPECT_GT(chunk.done, last_done);
    EXPECT_FALSE(chunk.total);  // chunked: no announced length
    last_done = chunk.done;
    return ++calls < 5;
  });
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().stage, HttpError::Stage::aborted);
  EXPECT_EQ(calls, 5);
  // The endless route sends nothing but 'e' characters.
  EXPECT_EQ(got, std::string(got.size(), 'e'));

  bool delivered = false;
  // Unlike get, get_stream treats a non-success status as an error. The handler must never run, so
  // no error page is taken for content.
  auto missing = client->get_stream(web.origin() + "/status/404", [&](const HttpChunk&) { return delivered = true; });
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().stage, HttpError::Stage::status);
  EXPECT_NE(missing.error().text.find("404"), std::string::npos) << missing.error().text;
  EXPECT_FALSE(delivered);
}

// An exception in the chunk handler (out of memory, say) must never unwind into libcurl: the
// transfer stops with its text instead of the process ending.
TEST_F(HttpClientTest, AChunkHandlerThatThrowsFailsTheTransfer) {
  // Covers a standard allocation failure, an exception carrying its own message, and something
  // thrown that is not an exception at all. Each must become the given error text.
  struct Case {
    std::function<void()> raise;
    const char* text;
  } cases[] = {
      {[] { throw std::bad_alloc(); }, "out of memory"},
      {[] { throw std::runtime_error("disk on fire"); }, "disk on fire"},
      {[] { throw 42; }, "unknown exception"},
  };
  auto client = http_client(10s);
  for (const auto& c : cases) {
    int calls = 0;
    auto status = client->get_stream(web.origin() + "/endless?chunk=1000", [&](const HttpChunk&) -> bool {
      ++calls;
      c.raise();
      return true;
    });
    ASSERT_FALSE(status) << c.text;
    EXPECT_EQ(status.error().stage, HttpError::Stage::body) << c.text;
    EXPECT_EQ(status.error().text, c.text);
    // The throw on the first chunk stops the transfer, so the handler never runs a second time.
    EXPECT_EQ(calls, 1) << "the transfer goes no further";
  }
}

TEST_F(HttpClientTest, StreamAnnouncesTheLengthWhenThereIsOne) {
  // A fixed raw body is served with its length announced, unlike the chunked endless route.
  web.scenario({{"latest", {{"raw", std::string(5000, 'm')}, {"type", "application/octet-stream"}}}});
  std::optional<std::uint64_t> total;
  std::uint64_t done = 0;
  auto status = http_client(10s)->get_stream(web.origin() + "/api/qelvane/latest", [&](const HttpChunk& chunk) {
    total = chunk.total;
    done = chunk.done;
    return true;
  });
  // On success get_stream yields the HTTP status. The last chunk reports done equal to the
  // announced total of 5000.
  ASSERT_TRUE(status) << status.error().text;
  EXPECT_EQ(*status, 200);
  EXPECT_EQ(total, 5000u);
  EXPECT_EQ(done, 5000u);
}

TEST_F(HttpClientTest, ProxiesComeFromEitherSpellingOfTheVariables) {
  struct Case {
    const char* variable;
    const char* no_proxy;
    bool reaches;
  };
  // Each proxy variable points at the dead address, so a request that uses the proxy fails.
  // NO_PROXY listing the loopback address lets the request go direct and reach the fake web.
  const Case cases[] = {
      {"HTTP_PROXY", nullptr, false},  // upper case counts too
      {"http_proxy", nullptr, false},
      {"ALL_PROXY", nullptr, false},
      {"HTTP_PROXY", "127.0.0.1", true},
      {"all_proxy", "localhost,127.0.0.1", true},
  };
  for (const auto& c : cases) {
    // A fresh guard per case, so one case's variables do not leak into the next.
    EnvGuard local;
    local.set(c.variable, kNowhere);
    // Setting nullptr removes NO_PROXY for the first three cases.
    local.set("NO_PROXY", c.no_proxy);
    auto answer = http_client(5s)->get(web.origin() + "/status/204");
    EXPECT_EQ(bool(answer), c.reaches) << c.variable << " no_proxy=" << (c.no_proxy ? c.no_proxy : "-");
  }
}

TEST(HttpClientTls, TheTestCaIsTrustedAndOthersAreNot) {
  EnvGuard env;
  clear_proxies(env);
  TempHome dir;
  auto tls = testing::make_test_tls(dir.root());
  // The prefix keeps the stranger's files apart from the trusted set in the same folder.
  auto stranger = testing::make_test_tls(dir.root(), "stranger-");
  FakeWebProcess web(testing::FakeWebTls{tls.server_cert, tls.server_key, tls.ca_cert});
  ASSERT_TRUE(web.origin().starts_with("https://"));

  auto trusted = http_client(5s, {.ca_file = tls.ca_cert.string()})->get(web.origin() + "/status/204");
  ASSERT_TRUE(trusted) << trusted.error().text;
  EXPECT_EQ(trusted->status, 204);
  // By name as well as by address: the certificate names both.
  auto by_name = http_client(5s, {.ca_file = tls.ca_cert.string()})
                     ->get("https://localhost:" + std::to_string(web.port()) + "/status/204");
  ASSERT_TRUE(by_name) << by_name.error().text;

  // Both a CA from another set and an empty path fail at the send stage, before any status
  // arrives.
  for (const std::string& ca : {stranger.ca_cert.string(), std::string()}) {
    auto refused = http_client(5s, {.ca_file = ca})->get(web.origin() + "/status/204");
    ASSERT_FALSE(refused) << "CA file: " << ca;
    EXPECT_EQ(refused.error().stage, HttpError::Stage::send);
  }
}

// The fake web over HTTPS, and a plain-HTTP twin that redirects may point at.
class SecureAndPlain : public ::testing::Test {
 protected:
  void SetUp() override { clear_proxies(env); }
  EnvGuard env;
  TempHome home;
  // Built after home and before secure, which needs these certificate files.
  testing::TlsFiles tls = testing::make_test_tls(home.root());
  FakeWebProcess secure{testing::FakeWebTls{tls.server_cert, tls.server_key, tls.ca_cert}};
  FakeWebProcess plain;
};

// A transfer that begins on https stays on https: a redirect to plain http is refused before
// anything is sent there (a Bot API address carries the token), one to https is followed.
TEST_F(SecureAndPlain, RedirectsNeverLeaveHttps) {
  // A 302 turns the POST into a GET, which the status route answers.
  secure.scenario({{"telegram", {{"getUpdates", {{"status", 302}, {"headers", {{"Location", plain.origin() + "/status/200"}}}}},
                                 {"getMe", {{"status", 302}, {"headers", {{"Location", "/status/200"}}}}}}}});
  auto client = http_client(5s, {.ca_file = tls.ca_cert.string()});
  ASSERT_TRUE(client) << client.error();
  auto away = secure.origin() + "/redirect?to=" + plain.origin() + "/status/200";
  auto stay = secure.origin() + "/redirect?to=/status/200";
  // Turns a full answer into its status, so get, post_json and get_stream can share one call type
  // in the case table.
  auto to_status = [](const auto& answer) -> std::expected<long, HttpError> {
    if (!answer) return std::unexpected(answer.error());
    return answer->status;
  };
  auto stream = [&](const std::string& url) { return client->get_stream(url, [](const HttpChunk&) { return true; }); };
  struct Case {
    const char* name;
    std::function<std::expected<long, HttpError>()> call;
    bool refused;
  } cases[] = {
      {"GET to http", [&] { return to_status(client->get(away)); }, true},
      {"POST to http", [&] { return to_status(client->post_json(secure.origin() + "/bot1:x/getUpdates", "{}")); }, true},
      {"stream to http", [&] { return stream(away); }, true},
      {"GET to https", [&] { return to_status(client->get(stay)); }, false},
      {"POST to https", [&] { return to_status(client->post_json(secure.origin() + "/bot1:x/getMe", "{}")); }, false},
      {"stream to https", [&] { return stream(stay); }, false},
  };
  for (const auto& c : cases) {
    auto answer = c.call();
    if (c.refused) {
      ASSERT_FALSE(answer) << c.name;
      // A refused redirect has its own stage and a fixed text, distinct from an ordinary send
      // failure.
      EXPECT_EQ(answer.error().stage, HttpError::Stage::redirect) << c.name;
      EXPECT_EQ(answer.error().text, kRedirectLeavesHttps) << c.name;
    } else {
      ASSERT_TRUE(answer) << c.name << ": " << answer.error().text;
      EXPECT_EQ(*answer, 200) << c.name;
    }
  }
  // The plain twin logged nothing, so each refusal happened before anything was sent over plain
  // http.
  EXPECT_EQ(plain.requests(), json::array());
  // From plain http, redirects stay as they were.
  auto from_plain = client->get(plain.origin() + "/redirect?to=" + secure.origin() + "/status/204");
  ASSERT_TRUE(from_plain) << from_plain.error().text;
  EXPECT_EQ(from_plain->status, 204);
}

// --- the maker's feed and free list ---

const json kFeed = {{"v", 1}, {"sales", json::array({{{"name", "Winter"}}})}, {"sets", {{"440", 9}}}};
// Carries unknown keys z and a, which the checks expect kept, and whose order shows the cache
// sorts its keys.
const json kNewFeed = {{"v", 1}, {"sales", json::array()}, {"sets", json::object()}, {"z", "new"}, {"a", {{"b", 1}}}};

class Online : public ::testing::Test {
 protected:
  void SetUp() override { clear_proxies(env); }
  // A fixed clock set to `now` makes cache ages exact to the second, whatever time the test takes
  // to run.
  ExtrasWiring wiring() const {
    ExtrasWiring w{.service_origin = web.origin(), .market_origin = web.origin(), .telegram_origin = web.origin()};
    w.timings.market_pause = 1ms;
    w.timings.feed_limit = w.timings.free_limit = w.timings.market_limit = w.timings.telegram_limit = 5s;
    auto fixed = now;
    w.clock = [fixed] { return fixed; };
    return w;
  }
  fs::path feed_file() const { return home.data() / "feed.json"; }
  // The age is set through the file's modification time: now minus age. A negative age puts the
  // time in the future.
  void write_feed_cache(const std::string& text, std::int64_t age_seconds) const {
    fs::create_directories(home.data());
    std::ofstream(feed_file(), std::ios::binary | std::ios::trunc) << text;
    fs::last_write_time(feed_file(), std::chrono::file_clock::from_sys(now - std::chrono::seconds(age_seconds)));
  }
  // Counts logged requests to one path, so other routes do not disturb the count.
  std::size_t requests_to(const std::string& path) const {
    std::size_t n = 0;
    for (const auto& r : web.requests()) n += r["path"] == path;
    return n;
  }

  EnvGuard env;
  TempHome home;
  FakeWebProcess web;
  // Floored to whole seconds so file times and stored "at" seconds match `now` exactly.
  Clock::time_point now = std::chrono::floor<std::chrono::seconds>(Clock::now());
};

TEST_F(Online, FeedCacheAgeDecidesWhetherToAsk) {
  struct Case {
    std::int64_t age;
    bool asks;
  };
  // The cache is fresh below 86,400 s (one day) and stale from 86,400 on. A future time, as in
  // -3,600, also counts as fresh. For example, 86,399 answers from the file and 86,400 asks the
  // service.
  const Case cases[] = {{0, false}, {86'399, false}, {86'400, true}, {200'000, true}, {-3'600, false}};
  web.scenario({{"feed", {{"json", kNewFeed}}}});
  for (const auto& c : cases) {
    // Rewritten each case because a fetch in the previous case replaced the file.
    write_feed_cache(to_compact(kFeed), c.age);
    web.forget_requests();
    json answer = feed_get(wiring());
    EXPECT_EQ(requests_to("/api/qelvane/feed"), c.asks ? 1u : 0u) << "age " << c.age;
    EXPECT_EQ(answer, c.asks ? kNewFeed : kFeed) << "age " << c.age;
  }
}

TEST_F(Online, ReadFeedCacheGivesAnyJsonAndItsAge) {
  write_feed_cache("[1,2]", 42);
  // Any valid JSON is returned here, even an array, with its age in seconds from the file time.
  // Unparseable text and a missing file both give nothing.
  auto cached = read_feed_cache(feed_file(), now);
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->value, json({1, 2}));
  EXPECT_EQ(cached->age, 42);
  write_feed_cache("{", 0);
  EXPECT_FALSE(read_feed_cache(feed_file(), now));
  EXPECT_FALSE(read_feed_cache(home.data() / "missing.json", now));
}

TEST_F(Online, AnInvalidCacheIsFetchedAgainAndLeftInPlace) {
  // Invalid caches: a v other than 1, v as a float 1.0, no v, sales not an array, sets not an
  // object, not an object at all, and not JSON.
  const char* caches[] = {R"({"v":2,"sales":[],"sets":{}})", R"({"v":1.0,"sales":[],"sets":{}})",
                          R"({"sales":[],"sets":{}})", R"({"v":1,"sales":{},"sets":{}})", R"({"v":1,"sales":[],"sets":[]})",
                          "[]", "not json"};
  for (const char* cache : caches) {
    write_feed_cache(cache, 10);
    web.scenario({{"feed", {{"json", kNewFeed}}}});
    EXPECT_EQ(feed_get(wiring()), kNewFeed) << cache;
    // Rewritten because the successful fetch above replaced the invalid file.
    write_feed_cache(cache, 10);
    web.scenario({{"feed", {{"status", 500}, {"raw", "oops"}}}});
    // With the service failing and no valid cache to fall back on, the answer is null, and the
    // invalid file stays untouched.
    EXPECT_EQ(feed_get(wiring()), json(nullptr)) << cache;
    EXPECT_EQ(read_text(feed_file()), cache);
  }
}

TEST_F(Online, AStaleCacheStandsInWhenTheServiceFails) {
  // Each failure makes a stale cache (90,000 s, past one day) the answer: an error status, HTML, a
  // v of 2, and v as a float.
  const json failures[] = {
      {{"status", 503}, {"json", kNewFeed}},
      {{"raw", "<html>portal</html>"}},
      {{"json", {{"v", 2}, {"sales", json::array()}, {"sets", json::object()}}}},
      {{"json", {{"v", 1.0}, {"sales", json::array()}, {"sets", json::object()}}}},
  };
  for (const auto& failure : failures) {
    write_feed_cache(to_compact(kFeed), 90'000);
    web.scenario({{"feed", failure}});
    EXPECT_EQ(feed_get(wiring()), kFeed) << failure.dump();
    EXPECT_EQ(read_text(feed_file()), to_compact(kFeed)) << "the cache must not be overwritten";
  }
  // No service at all.
  auto offline = wiring();
  offline.service_origin = kNowhere;
  EXPECT_EQ(feed_get(offline), kFeed);
}

TEST_F(Online, AFetchedFeedIsCachedCompactWithSortedKeys) {
  // Spaced and unsorted on the wire. The check below expects it stored compact with keys sorted.
  web.scenario({{"feed", {{"raw", R"({ "z": "new", "v": 1, "sets": {}, "sales": [], "a": {"b": 1} })"}, {"type", "application/json"}}}});
  EXPECT_EQ(feed_get(wiring()), kNewFeed);
  EXPECT_EQ(read_text(feed_file()), R"({"a":{"b":1},"sales":[],"sets":{},"v":1,"z":"new"})");
  // The cache file is readable and writable by its owner only.
  EXPECT_EQ(fs::status(feed_file()).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  // The next call stays on the PC.
  web.forget_requests();
  EXPECT_EQ(feed_get(wiring()), kNewFeed);
  EXPECT_EQ(requests_to("/api/qelvane/feed"), 0u);
}

TEST_F(Online, WithoutADataFolderTheFeedIsNullAndNothingIsSent) {
  web.scenario({{"feed", {{"json", kNewFeed}}}, {"free", {{"json", {{"v", 1}, {"steam", json::array()}, {"keys", json::array()}}}}}});
  // With neither HOME nor XDG_DATA_HOME set there is no data folder, so the feed is null and not
  // even asked for.
  env.set("HOME", nullptr);
  env.set("XDG_DATA_HOME", nullptr);
  EXPECT_EQ(feed_get(wiring()), json(nullptr));
  EXPECT_EQ(requests_to("/api/qelvane/feed"), 0u);
  // The free list has no cache to place, so it is still fetched.
  EXPECT_TRUE(free_get(wiring()).is_object());
}

TEST_F(Online, FreeListIsAnsweredAsItCameOrNull) {
  // The extra key must come back unchanged: the free list is returned as received once its shape
  // passes.
  const json good = {{"v", 1}, {"steam", json::array({{{"appid", 1}}})}, {"keys", json::array()}, {"extra", true}};
  struct Case {
    const char* what;
    json answer;
    bool valid;
  };
  // The free list has no cache. Any error status, non-JSON, a missing keys list, or a v other than
  // integer 1 gives null.
  const Case cases[] = {
      {"valid", {{"json", good}}, true},
      {"503", {{"status", 503}, {"json", good}}, false},
      {"html", {{"raw", "<html></html>"}}, false},
      {"keys missing", {{"json", {{"v", 1}, {"steam", json::array()}}}}, false},
      {"v 1.0", {{"json", {{"v", 1.0}, {"steam", json::array()}, {"keys", json::array()}}}}, false},
      {"v 2", {{"json", {{"v", 2}, {"steam", json::array()}, {"keys", json::array()}}}}, false},
  };
  for (const auto& c : cases) {
    web.scenario({{"free", c.answer}});
    EXPECT_EQ(free_get(wiring()), c.valid ? good : json(nullptr)) << c.what;
  }
  auto offline = wiring();
  offline.service_origin = kNowhere;
  EXPECT_EQ(free_get(offline), json(nullptr));
}

// --- card-set prices ---

json item(const std::string& hash_name, json price, json type = "Game Trading Card") {
  // The fake web's market scenario takes items in this flat shape and serves them as search
  // results.
  return {{"hash_name", hash_name}, {"sell_price", price}, {"type", type}};
}

json items_for(std::uint32_t appid, int n, int price = 5) {
  json items = json::array();
  // Hash names start with "<appid>-", so every item counts for that appid.
  for (int i = 0; i < n; ++i) items.push_back(item(std::to_string(appid) + "-Card " + std::to_string(i), price));
  return items;
}

// One search result as the market sends it.
json listed(const std::string& hash_name, json price, json type = "Game Trading Card") {
  // Here the type sits under asset_description, as in a real search page.
  return {{"hash_name", hash_name}, {"sell_price", price}, {"asset_description", {{"type", type}}}};
}

TEST(SumCardSet, CountsOnlyTheAppsItemsAndNamesTheSet) {
  auto result = [](json r) { return json{{"success", true}, {"total_count", 7}, {"results", json::array({r})}}; };
  struct Case {
    const char* what;
    json page;
    std::optional<CardSetPage> expected;
  };
  // A result counts only when its hash name is the appid followed by a hyphen, so 12345 does not
  // count for 1234. The reported total becomes total_count, or 0 when missing or negative. A
  // negative or fractional price adds nothing but still names the set. "X Trading Card Trading
  // Card" gives "X", and text without the ending stays whole. A page without success true, or
  // whose results are not an array, gives no result.
  const Case cases[] = {
      {"counting", result(listed("1234-A", 12, "Game Trading Card")), CardSetPage{7, 12, "Game"}},
      {"longer app id is another app", result(listed("12345-A", 12)), CardSetPage{7, 0, ""}},
      {"no hyphen", result(listed("1234A", 12)), CardSetPage{7, 0, ""}},
      {"ending twice", result(listed("1234-A", 1, "X Trading Card Trading Card")), CardSetPage{7, 1, "X"}},
      {"no ending", result(listed("1234-A", 1, "Foil Trading Card ")), CardSetPage{7, 1, "Foil Trading Card "}},
      {"type not text", result(listed("1234-A", 1, 5)), CardSetPage{7, 1, ""}},
      {"negative price", result(listed("1234-A", -3)), CardSetPage{7, 0, "Game"}},
      {"fractional price", result(listed("1234-A", 2.5)), CardSetPage{7, 0, "Game"}},
      {"hash name not text", result({{"hash_name", 1234}, {"sell_price", 3}}), CardSetPage{7, 0, ""}},
      {"total missing", {{"success", true}, {"results", json::array()}}, CardSetPage{0, 0, ""}},
      {"total negative", {{"success", true}, {"total_count", -1}, {"results", json::array()}}, CardSetPage{0, 0, ""}},
      {"success false", {{"success", false}, {"total_count", 7}, {"results", json::array()}}, std::nullopt},
      {"success text", {{"success", "true"}, {"results", json::array()}}, std::nullopt},
      {"results not array", {{"success", true}, {"results", json::object()}}, std::nullopt},
      {"not an object", json::array(), std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = sum_card_set(c.page, 1234);
    ASSERT_EQ(bool(got), bool(c.expected)) << c.what;
    if (!got) continue;
    EXPECT_EQ(got->total_count, c.expected->total_count) << c.what;
    EXPECT_EQ(got->cents, c.expected->cents) << c.what;
    EXPECT_EQ(got->name, c.expected->name) << c.what;
  }
}

TEST(SumCardSet, TheFirstNonEmptyNameWinsAndPricesAdd) {
  json page = {{"success", true}, {"total_count", 3},
               {"results", json::array({listed("9-a", 1, " Trading Card"), listed("9-b", 2, "Late Trading Card"),
                                        listed("9-c", 3, "Later Trading Card")})}};
  // The first type, " Trading Card", leaves an empty name and is skipped, so "Late" wins. Prices
  // add: 1 + 2 + 3 = 6.
  auto got = sum_card_set(page, 9);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->cents, 6u);
  EXPECT_EQ(got->name, "Late");
}

TEST(MarketSearch, QueryKeepsItsOrderAndFormEncoding) {
  // The order is fixed, brackets are percent-encoded, and the second argument becomes start.
  EXPECT_EQ(market_search_query(1234, 10),
            "norender=1&appid=753&count=10&start=10&sort_column=price&sort_dir=asc"
            "&category_753_Game%5B%5D=tag_app_1234&category_753_item_class%5B%5D=tag_item_class_2"
            "&category_753_cardborder%5B%5D=tag_cardborder_0");
}

TEST_F(Online, CardSetReadsAtMostThreePages) {
  struct Case {
    int items;
    json total;  // what the search reports
    std::vector<std::string> starts;
    std::uint64_t cards, cents;
  };
  // Pages hold 10 results and at most three are read. cards is the reported total and cents sums
  // only the results counted. With 40 items and a total of 100, pages 0, 10 and 20 give 30 × 5
  // cents while cards stays 100. With 3 items and a total of 0, only the first page is read.
  const Case cases[] = {
      {0, 0, {"0"}, 0, 0},
      {3, 0, {"0"}, 0, 3 * 5},  // the counted results still add up
      {10, 10, {"0"}, 10, 10 * 5},
      {11, 11, {"0", "10"}, 11, 11 * 5},
      {25, 25, {"0", "10", "20"}, 25, 25 * 5},
      {40, 100, {"0", "10", "20"}, 100, 30 * 5},
  };
  std::uint32_t appid = 700;
  for (const auto& c : cases) {
    // A new appid per case keeps the results from matching a card_sets.json entry written by an
    // earlier case.
    ++appid;
    web.scenario({{"market", {{"items", items_for(appid, c.items)}, {"total_count", c.total}}}});
    web.forget_requests();
    auto answer = card_set(wiring(), appid);
    ASSERT_TRUE(answer) << answer.error();
    // "at" is the fixed clock's time in whole seconds.
    std::uint64_t at = std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
    std::string name = c.items > 0 ? "Game" : "";  // no counting result names nothing
    EXPECT_EQ(*answer, (json{{"at", at}, {"cards", c.cards}, {"cents", c.cents}, {"name", name}})) << c.items;
    json log = web.requests();
    ASSERT_EQ(log.size(), c.starts.size()) << c.items;
    for (std::size_t i = 0; i < log.size(); ++i) {
      EXPECT_EQ(log[i]["path"], "/market/search/render/");
      // Each page asks with its own start, 0, 10 or 20, in that order, and with an empty body.
      EXPECT_EQ(log[i]["query"], market_search_query(appid, std::stoull(c.starts[i])));
      EXPECT_EQ(log[i]["body"], "");
    }
  }
}

TEST_F(Online, CardSetFailuresEndTheLookupWithoutCaching) {
  struct Case {
    const char* what;
    json market;
    const char* error;
  };
  const json items = items_for(55, 25);
  // A 429 on any page gives "rate", even after a good first page or with a JSON body. Any other
  // failed or malformed page gives "steam". Nothing is written to the cache.
  const Case cases[] = {
      {"429 on the second page", {{"items", items}, {"pages", {{"10", {{"status", 429}, {"raw", ""}}}}}}, "rate"},
      {"429 with a body", {{"pages", {{"0", {{"status", 429}, {"json", {{"success", true}}}}}}}}, "rate"},
      {"500 failed search", {{"pages", {{"0", {{"status", 500}, {"json", {{"success", false}}}}}}}}, "steam"},
      {"html", {{"items", items}, {"pages", {{"20", {{"raw", "<html>busy</html>"}}}}}}, "steam"},
      {"results not an array", {{"pages", {{"0", {{"json", {{"success", true}, {"results", 1}}}}}}}}, "steam"},
  };
  for (const auto& c : cases) {
    web.scenario({{"market", c.market}});
    auto answer = card_set(wiring(), 55);
    ASSERT_FALSE(answer) << c.what;
    EXPECT_EQ(answer.error(), c.error) << c.what;
    EXPECT_FALSE(fs::exists(home.data() / "card_sets.json")) << c.what;
  }
  auto offline = wiring();
  offline.market_origin = kNowhere;
  EXPECT_EQ(card_set(offline, 55), std::unexpected(std::string("offline")));
  // No answer within the limit is "offline" as well.
  web.scenario({{"market", {{"pages", {{"0", {{"delay_ms", 3000}, {"json", {{"success", true}}}}}}}}}});
  // The first page is held back 3 s against a 500 ms limit, and a timeout counts as "offline".
  auto impatient = wiring();
  impatient.timings.market_limit = 500ms;
  EXPECT_EQ(card_set(impatient, 55), std::unexpected(std::string("offline")));
}

TEST_F(Online, CardSetCacheIsFreshForADayPerApp) {
  const std::int64_t t = std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
  struct Case {
    const char* what;
    json at;
    bool asks;
  };
  // An entry is fresh when "at" is an integer no more than 86,399 s old, or in the future. A
  // missing, negative, fractional or text "at" forces a new lookup. The scenario answers 2 cards,
  // the stored entry 99, so the count shows which was used.
  const Case cases[] = {
      {"just made", t, false},
      {"86,399 s old", t - 86'399, false},
      {"86,400 s old", t - 86'400, true},
      {"in the future", t + 5'000, false},
      {"missing", nullptr, true},
      {"negative", -5, true},
      {"fractional", static_cast<double>(t) + 0.5, true},
      {"text", std::to_string(t), true},
  };
  web.scenario({{"market", {{"items", items_for(42, 2, 7)}}}});
  for (const auto& c : cases) {
    json entry = {{"cards", 99}, {"cents", 1}, {"name", "Old"}};
    if (!c.at.is_null()) entry["at"] = c.at;
    // The second app's entry must survive the rewrite untouched.
    json cache = {{"42", entry}, {"7", {{"at", t}, {"cards", 1}, {"cents", 2}, {"name", "Other"}}}};
    fs::create_directories(home.data());
    std::ofstream(home.data() / "card_sets.json", std::ios::trunc) << to_compact(cache);
    web.forget_requests();
    auto answer = card_set(wiring(), 42);
    ASSERT_TRUE(answer) << c.what << ": " << answer.error();
    EXPECT_EQ(web.requests().size(), c.asks ? 1u : 0u) << c.what;
    EXPECT_EQ((*answer)["cards"], c.asks ? 2 : 99) << c.what;
    if (c.asks) {
      // The new entry replaces the old one and the other app's entry stays.
      cache["42"] = *answer;
      EXPECT_EQ(read_text(home.data() / "card_sets.json"), to_compact(cache)) << c.what;
    } else {
      // A fresh entry comes back as stored, "at" included, not rebuilt.
      EXPECT_EQ(*answer, entry) << "answered exactly as stored: " << c.what;
    }
  }
}

TEST_F(Online, CardSetTreatsAnUnusableCacheAsEmpty) {
  web.scenario({{"market", {{"items", items_for(8, 1)}}}});
  // Unparseable text, null, an array and a string each count as an empty cache. The file is
  // rewritten as an object holding only the new entry.
  for (const char* text : {"not json", "null", "[1,2]", "\"x\""}) {
    fs::create_directories(home.data());
    std::ofstream(home.data() / "card_sets.json", std::ios::trunc) << text;
    auto answer = card_set(wiring(), 8);
    ASSERT_TRUE(answer) << text << ": " << answer.error();
    auto stored = read_json_file(home.data() / "card_sets.json");
    ASSERT_TRUE(stored) << text;
    EXPECT_EQ(*stored, (json{{"8", *answer}})) << text;
  }
  env.set("HOME", nullptr);
  env.set("XDG_DATA_HOME", nullptr);
  // With no data folder the lookup fails with this text rather than fetching without caching.
  EXPECT_EQ(card_set(wiring(), 8), std::unexpected(std::string("unknown path")));
}

TEST_F(Online, CardSetPausesBetweenPages) {
  web.scenario({{"market", {{"items", items_for(3, 25)}}}});
  auto w = wiring();
  w.timings.market_pause = 300ms;
  auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(card_set(w, 3));
  // 25 items need three pages, so there are two 300 ms pauses, at least 600 ms in all.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 600ms);  // two pauses between three pages
}

// --- Telegram ---

constexpr const char* kToken = "123456:AAbbCCdd_ee-FF0011223";

TEST(Telegram, TokenShapes) {
  struct Case {
    std::string token;
    bool valid;
  };
  // The cases accept one or more ASCII digits, a colon, then at least 20 characters; kToken shows
  // letters, digits, underscore and hyphen are allowed. A dot, a space, a second colon, a
  // non-ASCII byte, a missing digit part or no colon makes the token invalid. There is no upper
  // length limit up to 500 characters.
  const Case cases[] = {
      {kToken, true},
      {"1:" + std::string(20, 'a'), true},
      {"1:" + std::string(19, 'a'), false},
      {"1:" + std::string(500, 'Z'), true},
      {":" + std::string(20, 'a'), false},
      {"12a:" + std::string(20, 'a'), false},
      {"-1:" + std::string(20, 'a'), false},
      {"\xD9\xA1:" + std::string(20, 'a'), false},  // a non-ASCII digit
      {"1:" + std::string(20, 'a') + ".", false},
      {"1:" + std::string(20, 'a') + " x", false},
      {"1:" + std::string(10, 'a') + ":" + std::string(10, 'a'), false},
      {"1:" + std::string(19, 'a') + "\xC3\xA9", false},
      {"1" + std::string(20, 'a'), false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(valid_bot_token(c.token), c.valid) << c.token;
}

TEST(Telegram, ChatSearchGoesFromTheNewestUpdate) {
  auto message = [](json chat) { return json{{"message", {{"chat", chat}}}}; };
  auto member = [](json chat) { return json{{"my_chat_member", {{"chat", chat}}}}; };
  auto chat = [](json id, const char* type) { return json{{"id", id}, {"type", type}}; };
  auto updates = [](json list) { return json{{"ok", true}, {"result", list}}; };
  auto status = [](json id, json new_status) {
    return json{{"my_chat_member", {{"chat", {{"id", id}, {"type", "private"}}}, {"new_chat_member", {{"status", new_status}}}}}};
  };
  struct Case {
    const char* what;
    json answer;
    std::optional<std::int64_t> id;
  };
  // Updates are read from last to first, and only private chats count. When an update has a
  // message, that message decides it, even if it names a group. The id must be an integer that
  // fits in 64 bits. A newer kicked or left status for a chat rules out that chat's older
  // messages, though other chats still count. A later member status restores the chat, and a
  // non-text status counts as joining.
  const Case cases[] = {
      {"newest group, older private", updates({message(chat(1, "private")), message(chat(-2, "group"))}), 1},
      {"newest private wins", updates({message(chat(1, "private")), message(chat(3, "private"))}), 3},
      {"my_chat_member alone", updates({member(chat(5, "private"))}), 5},
      {"message names a group, member a private chat",
       updates({json{{"message", {{"chat", chat(-7, "group")}}}, {"my_chat_member", {{"chat", chat(8, "private")}}}}}),
       std::nullopt},
      {"message not an object", updates({json{{"message", nullptr}, {"my_chat_member", {{"chat", chat(8, "private")}}}}}),
       std::nullopt},
      {"fractional id", updates({message(chat(9.5, "private"))}), std::nullopt},
      {"id as text", updates({message(chat("9", "private"))}), std::nullopt},
      {"id past 64 bits", updates({message(chat(json(18446744073709551615ull), "private"))}), std::nullopt},
      {"largest id", updates({message(chat(json(9223372036854775807ll), "private"))}), 9223372036854775807ll},
      {"smallest id", updates({message(chat(json(-9223372036854775807ll - 1), "private"))}), -9223372036854775807ll - 1},
      {"type case matters", updates({message(chat(1, "Private"))}), std::nullopt},
      {"neither member", updates({json{{"channel_post", {{"chat", chat(1, "private")}}}}}), std::nullopt},
      {"the user blocked the bot", updates({status(1, "kicked")}), std::nullopt},
      {"blocked after writing: the older message does not count",
       updates({message(chat(1, "private")), status(1, "kicked")}), std::nullopt},
      {"left", updates({message(chat(1, "private")), status(1, "left")}), std::nullopt},
      {"another chat that blocked the bot is passed over",
       updates({message(chat(2, "private")), message(chat(1, "private")), status(1, "kicked")}), 2},
      {"blocked, then unblocked", updates({message(chat(1, "private")), status(1, "kicked"), status(1, "member")}), 1},
      {"started the bot", updates({status(4, "member")}), 4},
      {"status not a text", updates({status(4, 5)}), 4},
      {"empty", updates(json::array()), std::nullopt},
      {"result not an array", json{{"ok", true}, {"result", json::object()}}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(chat_from_updates(c.answer), c.id) << c.what;
}

TEST_F(Online, TelegramCallsCarryTheTrimmedTokenAndACompactBody) {
  web.scenario({{"telegram", {{"token", kToken},
                              {"getUpdates", {{"json", {{"ok", true}, {"result", json::array({{{"message", {{"chat", {{"id", 77}, {"type", "private"}}}}}}})}}}}}}}});
  // Leading and trailing whitespace around the token is trimmed before use.
  auto link = telegram_link(wiring(), std::string(" \t") + kToken + "\r\n");
  ASSERT_TRUE(link) << link.error();
  EXPECT_EQ(*link, json(77));
  // Other leading bytes before the token are trimmed as well, and a negative chat id is sent
  // unchanged.
  auto sent = telegram_send(wiring(), std::string("\xC2\xA0") + kToken + "\n", -100, "hi \"you\"");
  ASSERT_TRUE(sent) << sent.error();
  EXPECT_EQ(*sent, json(nullptr));
  json log = web.requests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0]["path"], std::string("/bot") + kToken + "/getUpdates");
  // The body is compact JSON with sorted keys. getUpdates asks for at most 50 updates and does not
  // wait.
  EXPECT_EQ(log[0]["body"], R"({"limit":50,"timeout":0})");
  EXPECT_EQ(log[1]["path"], std::string("/bot") + kToken + "/sendMessage");
  // The text's quotes are escaped by JSON, and link previews are always turned off.
  EXPECT_EQ(log[1]["body"], R"({"chat_id":-100,"disable_web_page_preview":true,"text":"hi \"you\""})");
}

TEST_F(Online, TelegramFailuresBecomeCodesAndNeverShowTheToken) {
  struct Case {
    const char* what;
    json answer;
    std::string error;  // empty: only checked for the token
  };
  // 401 and 404 become bad_token, and a description is passed on as given. ok:false alone, ok as
  // text, error_code as text, or a non-object gives telegram_error, and HTML gives a fixed text.
  // Any part of the token quoted in a description, such as the bot id with its colon, the secret
  // part or a short piece of either, becomes <token>.
  const Case cases[] = {
      {"401", {{"status", 401}, {"json", {{"ok", false}, {"error_code", 401}, {"description", "Unauthorized"}}}}, "bad_token"},
      {"404", {{"status", 404}, {"json", {{"ok", false}, {"error_code", 404}, {"description", "Not Found"}}}}, "bad_token"},
      {"description", {{"status", 400}, {"json", {{"ok", false}, {"error_code", 400}, {"description", "Bad Request: chat not found"}}}},
       "Bad Request: chat not found"},
      {"ok false alone", {{"json", {{"ok", false}}}}, "telegram_error"},
      {"ok as text", {{"json", {{"ok", "true"}, {"result", json::array()}}}}, "telegram_error"},
      {"error code as text", {{"json", {{"ok", false}, {"error_code", "401"}}}}, "telegram_error"},
      {"not an object", {{"json", json::array()}}, "telegram_error"},
      {"captive portal", {{"raw", std::string("<html>") + kToken + "</html>"}}, "error decoding response body: not JSON"},
      {"description quoting the token",
       {{"json", {{"ok", false}, {"description", std::string("bad ") + kToken + " here"}}}}, "bad <token> here"},
      {"description quoting the bot's part",
       {{"json", {{"ok", false}, {"description", "Forbidden: bot 123456: was blocked"}}}},
       "Forbidden: bot <token> was blocked"},
      {"description quoting the secret part",
       {{"json", {{"ok", false}, {"description", "no bot AAbbCCdd_ee-FF0011223, sorry"}}}}, "no bot <token>, sorry"},
      {"description quoting a piece of it",
       {{"json", {{"ok", false}, {"description", "seen /bot123456:AAbbCC... and dd_ee-F"}}}},
       "seen /bot<token>... and <token>"},
  };
  for (const auto& c : cases) {
    // The same answer serves both endpoints, so send and link are checked against each case alike.
    web.scenario({{"telegram", {{"sendMessage", c.answer}, {"getUpdates", c.answer}}}});
    auto sent = telegram_send(wiring(), kToken, 1, "x");
    auto link = telegram_link(wiring(), kToken);
    for (const auto& result : {sent, link}) {
      ASSERT_FALSE(result) << c.what;
      if (!c.error.empty()) {
        EXPECT_EQ(result.error(), c.error) << c.what;
      }
      EXPECT_EQ(result.error().find(kToken), std::string::npos) << c.what << ": " << result.error();
      EXPECT_EQ(result.error().find("123456:"), std::string::npos) << c.what << ": " << result.error();
      const std::string token = kToken;
      // No 4-character piece of the token may remain anywhere in the error, which catches partial
      // quotes as well as whole ones.
      for (std::size_t i = 0; i + 4 <= token.size(); ++i) {
        EXPECT_EQ(result.error().find(token.substr(i, 4)), std::string::npos) << c.what << ": " << result.error();
      }
    }
  }
  // HTML in place of JSON is a short text of its own, not the JSON library's words about the body.
  web.scenario({{"telegram", {{"getUpdates", {{"raw", "<html>login</html>"}}}}}});
  auto portal = telegram_link(wiring(), kToken);
  ASSERT_FALSE(portal);
  EXPECT_EQ(portal.error(), "error decoding response body: not JSON");

  web.scenario({{"telegram", {{"getUpdates", {{"json", {{"ok", true}, {"result", json::array()}}}}}}}});
  // A well-formed answer with no usable chat gives no_chat.
  EXPECT_EQ(telegram_link(wiring(), kToken), std::unexpected(std::string("no_chat")));

  auto offline = wiring();
  offline.telegram_origin = kNowhere;
  EXPECT_EQ(telegram_send(offline, kToken, 1, "x"), std::unexpected(std::string("offline")));
}

// A server or proxy that echoes the request in other letter case still must not show the token.
TEST_F(Online, TelegramErrorsHideTheTokenInAnyLetterCase) {
  // Builds echoed tokens in capitals, small letters and swapped case.
  auto swap_case = [](std::string s) {
    for (char& c : s) c = std::isupper(static_cast<unsigned char>(c)) ? static_cast<char>(std::tolower(c))
                                                                      : static_cast<char>(std::toupper(c));
    return s;
  };
  auto upper = [](std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
  };
  auto lower = [](std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  const std::string token = kToken;
  struct Case {
    const char* what;
    std::string description;
    std::string error;
  };
  const Case cases[] = {
      {"in capitals", "bad " + upper(token) + " here", "bad <token> here"},
      {"in small letters", "bad " + lower(token) + " here", "bad <token> here"},
      {"case swapped", "bad /BOT" + swap_case(token) + "/SENDMESSAGE", "bad /BOT<token>/SENDMESSAGE"},
      {"a piece in capitals", "seen AABBCC and nothing else", "seen <token> and nothing else"},
      {"ordinary words stay", "Bad Request: chat not found", "Bad Request: chat not found"},
  };
  for (const auto& c : cases) {
    web.scenario({{"telegram", {{"sendMessage", {{"json", {{"ok", false}, {"description", c.description}}}}}}}});
    auto sent = telegram_send(wiring(), kToken, 1, "x");
    ASSERT_FALSE(sent) << c.what;
    EXPECT_EQ(sent.error(), c.error) << c.what;
    // Lower-casing both sides repeats the 4-character check without regard to case.
    const std::string shown = lower(sent.error());
    for (std::size_t i = 0; i + 4 <= token.size(); ++i) {
      EXPECT_EQ(shown.find(lower(token.substr(i, 4))), std::string::npos) << c.what << ": " << sent.error();
    }
  }
}

// The newest event of the Bot API is the user blocking the bot: linking finds no chat rather than
// one that refuses every message.
TEST_F(Online, LinkingPassesOverAChatThatBlockedTheBot) {
  auto update = [](std::int64_t id, json event) {
    event["chat"] = {{"id", id}, {"type", "private"}};
    return event;
  };
  json message = update(41, json::object());
  json blocked = update(41, {{"new_chat_member", {{"status", "kicked"}}}, {"old_chat_member", {{"status", "member"}}}});
  json other = update(42, json::object());
  auto answer = [](json list) { return json{{"getUpdates", {{"json", {{"ok", true}, {"result", list}}}}}}; };

  // A message, then a kick from the same chat, gives no_chat. An older message from another chat,
  // 42, is still found.
  web.scenario({{"telegram", answer({{{"message", message}}, {{"my_chat_member", blocked}}})}});
  EXPECT_EQ(telegram_link(wiring(), kToken), std::unexpected(std::string("no_chat")));
  web.scenario({{"telegram", answer({{{"message", other}}, {{"message", message}}, {{"my_chat_member", blocked}}})}});
  EXPECT_EQ(telegram_link(wiring(), kToken), json(42));
}

TEST_F(Online, ABadlyShapedTokenSendsNothing) {
  // Each token fails the shape check, so neither call sends anything.
  for (std::string token : {"1:" + std::string(19, 'a'), std::string("abc"), "1:" + std::string(20, 'a') + ".x"}) {
    EXPECT_EQ(telegram_send(wiring(), token, 1, "x"), std::unexpected(std::string("bad_token"))) << token;
    EXPECT_EQ(telegram_link(wiring(), token), std::unexpected(std::string("bad_token"))) << token;
  }
  EXPECT_EQ(web.requests().size(), 0u);
}

// Every service call over https, each answered with a redirect to the plain twin: none follows it,
// and each ends in its usual fall-back; Telegram's says why rather than "offline".
TEST_F(SecureAndPlain, NoServiceFollowsARedirectOffHttps) {
  // The plain twin would answer all of these, so any request that reached it would show in its
  // log.
  plain.scenario({{"feed", {{"json", kFeed}}}, {"free", {{"json", {{"v", 1}, {"steam", json::array()}, {"keys", json::array()}}}}}});
  auto away = [&](const std::string& path) { return json{{"status", 302}, {"headers", {{"Location", plain.origin() + path}}}}; };
  secure.scenario({{"feed", away("/api/qelvane/feed")},
                   {"free", away("/api/qelvane/free")},
                   {"market", {{"pages", {{"0", away("/market/search/render/")}}}}},
                   {"telegram", {{"getUpdates", away("/bot1:x/getUpdates")}}}});
  ExtrasWiring wiring{.service_origin = secure.origin(), .market_origin = secure.origin(),
                      .telegram_origin = secure.origin(), .ca_file = tls.ca_cert.string()};
  wiring.timings.feed_limit = wiring.timings.free_limit = wiring.timings.market_limit = wiring.timings.telegram_limit = 5s;

  // No feed cache exists in the home folder, so the refused redirect falls back to null.
  EXPECT_EQ(feed_get(wiring), json(nullptr));
  EXPECT_EQ(free_get(wiring), json(nullptr));
  auto prices = card_set(wiring, 440);
  ASSERT_FALSE(prices);
  // card_set reports the refused first page as "steam". Telegram reports the redirect text itself.
  EXPECT_EQ(prices.error(), "steam");
  auto chat = telegram_link(wiring, "123:abcdefghijklmnopqrstuvwxyz");
  ASSERT_FALSE(chat);
  EXPECT_EQ(chat.error(), kRedirectLeavesHttps);
  EXPECT_EQ(plain.requests(), json::array());
  // Each of the four calls reached the https server exactly once, and the plain twin got nothing.
  EXPECT_EQ(secure.requests().size(), 4u);
}

}  // namespace
}  // namespace qelvane
