// The engine manager without a real engine: the IPC relay against a raw loopback server, the
// engine state, the reports, and the install against an in-test download server and zips built
// here.
#include "engine_support.hpp"

#include "app/dispatcher.hpp"
#include "engine/engine.hpp"
#include "engine/release.hpp"
#include "engine/unzip.hpp"
#include "core/curl_https.hpp"
#include "core/memory_shell.hpp"
#include "core/text.hpp"
#include "support/fake_web_process.hpp"
#include "support/guarded.hpp"
#include "support/test_tls.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <csignal>
#include <cstdio>
#include <future>
#include <new>
#include <random>
#include <set>

using namespace qelvane;
using namespace engine_test;
using qelvane::testing::guarded;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

namespace {

// Sixty-four bytes of 'a'. Tests look for it in the Authentication header, check that no error
// text contains it, and the passwords lambda further down cuts exactly 64 bytes after the header
// name, so the length matters.
const std::string kPassword(64, 'a');

// Keeps the request line and every header up to the CRLF that ends the last one. A search for
// "\r\nName: value\r\n" therefore also matches the last header, while the body can never match.
std::string header_block(const std::string& request) { return request.substr(0, request.find("\r\n\r\n") + 2); }
// Everything after the blank line that ends the head. For a GET sent without a body this is the
// empty string the tests compare against.
std::string body_of(const std::string& request) { return request.substr(request.find("\r\n\r\n") + 4); }
// Both the head and the key are lowercased, so the match ignores case. The key starts with "\r\n"
// and ends with ':', so the name must begin a line and be followed directly by the colon. For
// example, "X-User-Agent:" does not count as "User-Agent".
bool has_header(const std::string& request, std::string_view name) {
  std::string head = header_block(request);
  for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string key = "\r\n" + std::string(name) + ":";
  for (auto& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return head.find(key) != std::string::npos;
}

// A live child that ignores everything but SIGKILL and SIGTERM.
ChildProcess sleeper() {
  // Sleeps 30 s, long enough for any test here. The stop sequence ends it with SIGTERM well before
  // that.
  auto child = spawn_process({.program = "/bin/sleep", .args = {"30"}, .working_dir = {}});
  // spawn_process reports failure as an error value. Throwing turns that into a failed test
  // instead of a test that runs with no child.
  if (!child) throw std::runtime_error(child.error());
  return std::move(*child);
}

// One that ignores SIGTERM too (an ignored signal stays ignored across exec).
ChildProcess deaf_sleeper() {
  // The shell must set the trap itself before it execs sleep, so the ignored disposition is what
  // sleep inherits.
  auto child = spawn_process({.program = "/bin/sh", .args = {"-c", "trap '' TERM; exec sleep 30"}, .working_dir = {}});
  if (!child) throw std::runtime_error(child.error());
  // Until the trap is set, SIGTERM would still end the shell.
  for (int i = 0; i < 500; ++i) {
    // comm reads "sleep\n" only once the shell has exec'd, and it execs only after the trap line.
    // The loop gives up after 500 × 5 ms = 2.5 s and returns the child anyway.
    if (slurp("/proc/" + std::to_string(child->pid()) + "/comm") == "sleep\n") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return std::move(*child);
}

// A child that has already ended (not reaped yet).
ChildProcess ended_child() {
  // /bin/true exits at once, so the stored child is already dead when a test first looks at it.
  auto child = spawn_process({.program = "/bin/true", .args = {}, .working_dir = {}});
  if (!child) throw std::runtime_error(child.error());
  // Wait for the zombie without reaping it: the engine state must find out by itself.
  for (int i = 0; i < 500; ++i) {
    // /proc/PID/stat reads "PID (comm) STATE ...". The command name can itself hold ')', so the
    // last ')' is the one that closes it. The state letter sits two bytes later, after a space.
    // For "812 (true) Z 1 ...", close + 2 is the 'Z'.
    std::string stat = slurp("/proc/" + std::to_string(child->pid()) + "/stat");
    auto close = stat.rfind(')');
    if (close != std::string::npos && stat.size() > close + 2 && stat[close + 2] == 'Z') break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Returned unreaped. Reaping the child is left to whichever engine call first notices that it
  // ended.
  return std::move(*child);
}

// Puts a running engine into the slot, as an engine start would leave it, without starting any
// real engine. The port may be a RawServer's, or a number such as 9 or 4242 where nothing answers.
void store(Engine& engine, ChildProcess child, std::uint16_t port, bool headless = true, bool keep_awake = false) {
  RunningEngine running;
  running.child = std::move(child);
  running.password = kPassword;
  running.port = port;
  running.headless = headless;
  running.keep_awake = keep_awake;
  // The slot is assigned while the guard holds the engine lock. The lock is released when the
  // function returns.
  auto guard = engine.lock();
  guard.slot() = std::move(running);
}

// The guard is destroyed while the thrown exception unwinds out of its scope.
// APoisonedLockStaysPoisoned expects every later use of the lock to report it poisoned after that.
void poison(Engine& engine) {
  try {
    auto guard = engine.lock();
    throw std::runtime_error("stopped while holding the lock");
  } catch (const std::runtime_error&) {
  }
}

// Folds success and failure into one string so EXPECT_EQ can compare either. A value becomes "<ok
// " plus its dump plus ">", for example "<ok null>", and an error stays its own text.
std::string error_of(const EngineResult& r) { return r ? "<ok " + r->dump() + ">" : r.error(); }

// A port whose listener takes no more connections: the kernel drops a new connection's SYNs, so a
// connect waits, and once the listener is closed its next try is refused. An engine that went away
// between a relay's look at the running engine and its connect.
class FullListener {
 public:
  // Binding port 0 lets the kernel pick a free port, which getsockname then reads back into `a`.
  FullListener() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // A backlog of 0 queues one connection; the filler takes it.
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener_, 0) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      throw std::runtime_error("FullListener bind");
    }
    port = ntohs(a.sin_port);
    // Nothing ever accepts on the listener, so this connect completes into the single backlog slot
    // and stays there, leaving no room for anyone else.
    filler_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(filler_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      throw std::runtime_error("FullListener fill");
    }
  }
  ~FullListener() { close(); }
  FullListener(const FullListener&) = delete;
  FullListener& operator=(const FullListener&) = delete;

  // Closing the listener turns later connect attempts into refusals. The relay test relies on this
  // when it resets the optional holding this object. Setting both descriptors to -1 keeps the
  // destructor from closing them a second time.
  void close() {
    if (listener_ >= 0) ::close(listener_);
    if (filler_ >= 0) ::close(filler_);
    listener_ = filler_ = -1;
  }

  std::uint16_t port = 0;

 private:
  int listener_ = -1;
  int filler_ = -1;
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// IPC relay

TEST(AsfCall, RelaysAnyJsonWhateverTheStatusAndMapsTheRest) {
  // response is the raw bytes the server sends. answer is the JSON the call must return, or
  // nullopt when it must fail with exactly `error`.
  struct Case {
    std::string response;
    std::optional<json> answer;
    std::string error;
  } cases[] = {
      {RawServer::reply(200, R"({"Success":true,"Message":"OK","Result":{"Version":"6.3.11.7"}})"),
       json::parse(R"({"Success":true,"Message":"OK","Result":{"Version":"6.3.11.7"}})"), ""},
      {RawServer::reply(500, R"({"Success":false,"Message":"boom","Result":null})"),
       json::parse(R"({"Success":false,"Message":"boom","Result":null})"), ""},
      {RawServer::reply(401, R"({"Success":false,"Message":"Unauthorized"})"),
       json::parse(R"({"Success":false,"Message":"Unauthorized"})"), ""},
      {RawServer::reply(200, "[1,2]"), json::parse("[1,2]"), ""},
      {RawServer::reply(500, ""), std::nullopt, "http_500"},
      {RawServer::reply(404, "<html>not here</html>", "text/html"), std::nullopt, "http_404"},
      {RawServer::reply(200, "{\"Success\": tru"), std::nullopt, "http_200"},
      // The answer's head arrives but its body never completes: not a transport failure.
      {"HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\n{\"Succ", std::nullopt, "http_200"},
  };
  // Each case gets a fresh server on a fresh port. The cases show that any body that parses as
  // JSON is returned whatever the status. Anything else fails as "http_" followed by the status.
  // The last case sends 6 of 50 announced body bytes and then closes, which still counts as an
  // HTTP answer.
  for (const auto& c : cases) {
    RawServer server([&](const std::string&) { return c.response; });
    auto r = asf_call("GET", "/Api/ASF", std::nullopt, server.port, kPassword, std::chrono::milliseconds(3000));
    if (c.answer) {
      ASSERT_TRUE(r) << c.response << " -> " << r.error();
      EXPECT_EQ(*r, *c.answer);
    } else {
      EXPECT_EQ(error_of(r), c.error) << c.response;
    }
  }
}

// An answer is taken in up to 32 MiB: a larger one, announced or not, fails with its own text
// instead of filling memory.
TEST(AsfCall, AnAnswerOver32MiBIsRefused) {
  // 32 MiB is 33,554,432 bytes. json_text(n) builds a JSON string of exactly n bytes: two quotes
  // around n - 2 'a's. At the cap, the parsed string therefore holds cap - 2 characters.
  const std::size_t cap = std::size_t{32} << 20;
  auto json_text = [](std::size_t bytes) { return "\"" + std::string(bytes - 2, 'a') + "\""; };
  struct Case {
    const char* name;
    std::string response;
    bool taken;
  } cases[] = {
      {"exactly 32 MiB", RawServer::reply(200, json_text(cap)), true},
      {"one byte more, announced", RawServer::reply(200, json_text(cap + 1)), false},
      {"one byte more, until the connection closes",
       "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + json_text(cap + 1), false},
  };
  for (const auto& c : cases) {
    RawServer server([&](const std::string&) { return c.response; });
    // The limit is 30 s rather than 3 s because the answer moves a full 32 MiB over loopback.
    auto r = asf_call("GET", "/Api/ASF", std::nullopt, server.port, kPassword, std::chrono::milliseconds(30'000));
    if (c.taken) {
      ASSERT_TRUE(r) << c.name << ": " << r.error();
      EXPECT_EQ(r->get_ref<const std::string&>().size(), cap - 2) << c.name;
    } else {
      EXPECT_EQ(error_of(r), "the engine's answer is larger than 32 MiB") << c.name;
    }
  }
}

TEST(AsfCall, SendsMethodPathBodyAndPasswordAsGiven) {
  // request_line is the exact first line the server must see. sent_body is the exact body, which
  // is empty when no JSON is given.
  struct Case {
    std::string method;
    std::string path;
    std::optional<json> body;
    std::string request_line;
    std::string sent_body;
  } cases[] = {
      {"GET", "/Api/ASF", std::nullopt, "GET /Api/ASF HTTP/1.1", ""},
      {"get", "/Api/ASF", std::nullopt, "get /Api/ASF HTTP/1.1", ""},
      {"POST", "/Api/ASF/Exit", std::nullopt, "POST /Api/ASF/Exit HTTP/1.1", ""},
      {"DELETE", "/Api/Bot/main", std::nullopt, "DELETE /Api/Bot/main HTTP/1.1", ""},
      {"POST", "/Api/Bot/main/Input", json{{"Value", "Выход"}, {"Type", 3}}, "POST /Api/Bot/main/Input HTTP/1.1",
       R"({"Type":3,"Value":"Выход"})"},
      {"GET", "/Api/Bot/main,acc2?x=1&y=a.b", std::nullopt, "GET /Api/Bot/main,acc2?x=1&y=a.b HTTP/1.1", ""},
      // A large body goes out at once: no "Expect: 100-continue" round trip.
      {"POST", "/Api/Command", json{{"Command", std::string(5000, 'x')}}, "POST /Api/Command HTTP/1.1",
       "{\"Command\":\"" + std::string(5000, 'x') + "\"}"},
  };
  // A fresh server for each case means requests()[0] is this case's only request.
  for (const auto& c : cases) {
    RawServer server([](const std::string&) { return RawServer::reply(200, "{}"); });
    auto r = asf_call(c.method, c.path, c.body, server.port, kPassword, std::chrono::milliseconds(3000));
    ASSERT_TRUE(r) << c.method << " " << c.path << ": " << r.error();
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    const std::string& req = requests[0];
    // The method goes out exactly as given, case included, as the lowercase "get" case shows.
    EXPECT_THAT(req, StartsWith(c.request_line + "\r\n"));
    // The password travels in an "Authentication" header, and Host names the loopback address with
    // the server's port.
    EXPECT_THAT(header_block(req), HasSubstr("\r\nAuthentication: " + kPassword + "\r\n"));
    EXPECT_THAT(header_block(req), HasSubstr("\r\nHost: 127.0.0.1:" + std::to_string(server.port) + "\r\n"));
    EXPECT_FALSE(has_header(req, "User-Agent")) << req;
    EXPECT_FALSE(has_header(req, "Expect")) << req;
    EXPECT_EQ(body_of(req), c.sent_body);
    // Content-Type appears only when there is a JSON body. Without a body, a GET carries no
    // Content-Length at all, while POST and DELETE carry "Content-Length: 0".
    if (c.body) {
      EXPECT_THAT(header_block(req), HasSubstr("\r\nContent-Type: application/json\r\n"));
    } else {
      EXPECT_FALSE(has_header(req, "Content-Type")) << req;
      if (c.method == "GET") {
        EXPECT_FALSE(has_header(req, "Content-Length")) << req;
      } else {
        EXPECT_THAT(header_block(req), HasSubstr("\r\nContent-Length: 0\r\n"));
      }
    }
  }
}

TEST(AsfCall, RefusesMethodsThatAreNoHttpToken) {
  RawServer server([](const std::string&) { return RawServer::reply(200, "{}"); });
  // The empty string, a space, CRLF, a lone LF, a parenthesis and non-ASCII letters are all
  // outside the token characters. Each is refused before any connection, which the empty request
  // list right after proves.
  for (std::string method : {"", "GE T", "GET\r\nX-Evil: 1", "G(ET", "GET\n", "ПОСТ"}) {
    auto r = asf_call(method, "/Api/ASF", std::nullopt, server.port, kPassword, std::chrono::milliseconds(3000));
    EXPECT_EQ(error_of(r), "invalid HTTP method") << method;
  }
  EXPECT_TRUE(server.requests().empty());
  // The third name uses every punctuation character that HTTP allows in a token, so the whole set
  // must pass.
  for (std::string method : {"PATCH", "M-SEARCH", "x~!#$%&'*+.^_`|"}) {
    EXPECT_TRUE(asf_call(method, "/Api/ASF", std::nullopt, server.port, kPassword, std::chrono::milliseconds(3000)))
        << method;
  }
}

TEST(AsfCall, IgnoresEveryProxySetting) {
  RawServer server([](const std::string&) { return RawServer::reply(200, "{\"direct\":true}"); });
  const char* vars[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"};
  // Both spellings are set because different clients read different ones. NO_PROXY is then removed
  // so that no exemption covers loopback.
  for (const char* v : vars) ::setenv(v, "http://127.0.0.1:9", 1);
  ::unsetenv("NO_PROXY");
  ::unsetenv("no_proxy");
  auto r = asf_call("GET", "/Api/ASF", std::nullopt, server.port, kPassword, std::chrono::milliseconds(3000));
  // The variables are removed before any assertion can end the test, so they never leak into the
  // tests after it.
  for (const char* v : vars) ::unsetenv(v);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["direct"], true);
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_THAT(server.requests()[0], StartsWith("GET /Api/ASF HTTP/1.1\r\n"));
}

TEST(AsfCall, TransportFailuresGiveTheClientsTextWithoutThePassword) {
  // Nothing answers at all within the limit.
  {
    // Returning nullopt keeps the connection open and silent, so only the 200 ms limit can end the
    // call.
    RawServer silent([](const std::string&) { return std::nullopt; });
    auto r = asf_call("GET", "/Api/ASF", std::nullopt, silent.port, kPassword, std::chrono::milliseconds(200));
    ASSERT_FALSE(r);
    // Errors starting with "http_" are kept for answers the engine did give. A timeout must read
    // differently, and it must not be empty.
    EXPECT_THAT(r.error(), Not(StartsWith("http_")));
    EXPECT_THAT(r.error(), Not(HasSubstr(kPassword)));
    EXPECT_FALSE(r.error().empty());
  }
  // Nobody listens on the port.
  std::uint16_t closed;
  {
    // The server's destructor closes its listener, so by the next call nothing listens on `closed`
    // and the connect is refused.
    RawServer gone([](const std::string&) { return std::nullopt; });
    closed = gone.port;
  }
  auto r = asf_call("POST", "/Api/ASF/Exit", std::nullopt, closed, kPassword, std::chrono::milliseconds(3000));
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error(), Not(HasSubstr(kPassword)));
  EXPECT_THAT(r.error(), Not(StartsWith("http_")));
}

// Whether the engine may have received a request decides whether a relay cut off by the engine's
// restart may be sent again: only a request that never left this process is surely not received.
TEST(AsfCall, TheReportSaysWhetherTheEngineMayHaveReceivedTheRequest) {
  // answers replies normally. closes_unanswered closes after reading the request.
  // goes_away_unanswered closes and also stops listening, so a retry is refused. absent means no
  // server at all.
  enum class Then { answers, closes_unanswered, goes_away_unanswered, absent };
  struct Case {
    const char* name;
    Then then;
    bool kept;  // an earlier request left its connection open
    // status is what the report must hold, 0 when no HTTP answer came. sent says whether the
    // engine may have received the request.
    long status;
    bool sent;
  } cases[] = {
      {"answered", Then::answers, false, 200, true},
      {"nobody listens", Then::absent, false, 0, false},
      {"read, then closed unanswered", Then::closes_unanswered, false, 0, true},
      // libcurl sends a request whose kept connection was closed unanswered again on a fresh one;
      // with the engine gone that one is refused, and the error tells nothing of the first.
      {"read on a kept connection, then gone", Then::goes_away_unanswered, true, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> seen{0};
    std::optional<RawServer> server;
    server.emplace(
        [&](const std::string&) -> std::optional<std::string> {
          // `seen` counts requests on this server. In the kept cases the first one is answered
          // without "Connection: close", so the client keeps that connection for the POST.
          if (c.kept && ++seen == 1) return RawServer::reply(200, "{}", "application/json", false);
          if (c.then == Then::answers) return RawServer::reply(200, R"({"ok":1})");
          // The listener is closed before the empty answer goes out, so the client's retry on a
          // fresh connection finds the port refused.
          if (c.then == Then::goes_away_unanswered) server->stop_listening();
          return "";
        },
        RawServer::Options{.keep_alive = c.kept});
    const std::uint16_t port = server->port;
    // Resetting the optional destroys the server before the call, leaving the port with no
    // listener.
    if (c.then == Then::absent) server.reset();
    if (c.kept) {
      ASSERT_TRUE(asf_call("GET", "/Api/ASF", std::nullopt, port, kPassword, std::chrono::milliseconds(3000)));
    }

    // Each field starts as the opposite of what is expected, so the checks below prove that
    // asf_call wrote both fields.
    CallReport report{.status = -1, .sent = !c.sent};
    auto r = asf_call("POST", "/Api/Command", json{{"Command", "addlicense ASF sub/1"}}, port, kPassword,
                      std::chrono::milliseconds(3000), nullptr, &report);
    // Only an answered request succeeds. Every other case fails, whether or not the request was
    // sent.
    EXPECT_EQ(r.has_value(), c.status == 200) << error_of(r);
    EXPECT_EQ(report.status, c.status);
    EXPECT_EQ(report.sent, c.sent);
    if (c.then == Then::goes_away_unanswered) {
      EXPECT_THAT(r.error(), HasSubstr("connect"));
      // Two requests: the warm-up GET and the POST the server read before going away. The refused
      // retry leaves no trace on the server, which is why the error mentions only the connect.
      EXPECT_EQ(server->requests().size(), 2u);
    }
  }
}

// The engine's web server keeps a connection open between requests, and the page polls every 3 s:
// every relay after the first goes over the connection the one before used.
TEST(AsfCall, KeepsItsConnectionToTheEngine) {
  // Every answer omits "Connection: close", so the server keeps reading requests on a connection
  // until the client closes it.
  RawServer server(
      [](const std::string&) { return RawServer::reply(200, R"({"Success":true})", "application/json", false); },
      {.keep_alive = true});
  struct Step {
    std::string method;
    std::string path;
    std::optional<json> body;
  } steps[] = {
      {"GET", "/Api/Bot/main", std::nullopt},
      {"POST", "/Api/Bot/main/Pause", json{{"Permanent", false}, {"ResumeInSeconds", 0}}},
      {"POST", "/Api/Bot/main/Resume", std::nullopt},
      {"DELETE", "/Api/Bot/gone", std::nullopt},
      {"POST", "/Api/Command", json{{"Command", std::string(5000, 'x')}}},
  };
  // Five steps in each of three rounds make 15 relays, counted in `sent`.
  std::size_t sent = 0;
  for (int round = 0; round < 3; ++round) {
    for (const auto& step : steps) {
      auto r = asf_call(step.method, step.path, step.body, server.port, kPassword, std::chrono::milliseconds(3000));
      ASSERT_TRUE(r) << step.method << " " << step.path << ": " << r.error();
      EXPECT_EQ(*r, json({{"Success", true}}));
      ++sent;
    }
  }
  // A single accepted connection shows that each relay reused the one before it. connections_to
  // then shows that connection still open from this process, in the established state.
  EXPECT_EQ(server.connections(), 1);
  EXPECT_EQ(connections_to(server.port), std::vector<int>{kEstablished});
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), sent);
  for (std::size_t i = 0; i < sent; ++i) {
    // i % 5 maps each recorded request back to the step that sent it, since the rounds repeat the
    // steps in order.
    const auto& step = steps[i % std::size(steps)];
    EXPECT_THAT(requests[i], StartsWith(step.method + " " + step.path + " HTTP/1.1\r\n"));
    EXPECT_THAT(header_block(requests[i]), HasSubstr("\r\nAuthentication: " + kPassword + "\r\n"));
    EXPECT_FALSE(has_header(requests[i], "User-Agent")) << requests[i];
    EXPECT_EQ(body_of(requests[i]), step.body ? to_compact(*step.body) : "");
  }
}

// A kept connection that the engine has closed (it went away and another took its port, or it
// closed the connection just as the next request came) costs a new connection, never the relay.
TEST(AsfCall, AKeptConnectionTheEngineClosedIsReplaced) {
  // Every answer keeps the connection open, so each server below holds on to the client's
  // connection.
  const auto kept = [](const std::string&) { return RawServer::reply(200, R"({"n":1})", "application/json", false); };
  {
    // An optional, so the old server can be destroyed partway through the scope. Its destructor
    // ends the serving threads, and they close the kept connection.
    std::optional<RawServer> old_engine(std::in_place, kept, RawServer::Options{.keep_alive = true});
    std::uint16_t port = old_engine->port;
    ASSERT_TRUE(asf_call("GET", "/Api/Bot/main", std::nullopt, port, kPassword, std::chrono::milliseconds(3000)));
    ASSERT_TRUE(asf_call("GET", "/Api/Bot/main", std::nullopt, port, kPassword, std::chrono::milliseconds(3000)));
    EXPECT_EQ(old_engine->connections(), 1);
    old_engine.reset();
    // RawServer sets SO_REUSEADDR, so the new server can bind the port the old one just left.
    RawServer new_engine(kept, {.keep_alive = true, .port = port});
    auto r = asf_call("POST", "/Api/Bot/main/Start", std::nullopt, port, kPassword, std::chrono::milliseconds(3000));
    // The relay must succeed with the new server's answer, although it first finds its kept
    // connection closed.
    EXPECT_EQ(error_of(r), R"(<ok {"n":1}>)");
    EXPECT_EQ(new_engine.requests().size(), 1u);
  }
  struct Case {
    std::string method;
    std::optional<json> body;
  } cases[] = {{"GET", std::nullopt}, {"POST", json{{"Command", "owns ASF app/620"}}}, {"DELETE", std::nullopt}};
  for (const auto& c : cases) {
    std::atomic<int> seen{0};
    RawServer engine(
        [&](const std::string&) -> std::optional<std::string> {
          // The second request, the first after the warm-up on the kept connection, is read and
          // then closed unanswered. The client has to open a second connection and send it again.
          if (++seen == 2) return "";  // closed unanswered
          return RawServer::reply(200, R"({"n":2})", "application/json", false);
        },
        {.keep_alive = true});
    ASSERT_TRUE(asf_call("GET", "/Api/ASF", std::nullopt, engine.port, kPassword, std::chrono::milliseconds(3000)));
    auto r = asf_call(c.method, "/Api/Command", c.body, engine.port, kPassword, std::chrono::milliseconds(3000));
    EXPECT_EQ(error_of(r), R"(<ok {"n":2}>)") << c.method;
    // Two connections and three requests: the warm-up, the dropped one, and its repeat.
    EXPECT_EQ(engine.connections(), 2) << c.method;
    auto requests = engine.requests();
    ASSERT_EQ(requests.size(), 3u) << c.method;
    // The request the engine dropped went out again whole, body and all.
    EXPECT_EQ(requests[2], requests[1]) << c.method;
    EXPECT_EQ(body_of(requests[2]), c.body ? to_compact(*c.body) : "") << c.method;
  }
}

// A restarted engine has a new password and may have the old one's port while the old one still
// serves the connections it has: a kept connection must never carry the new password to the old
// engine, and one to an engine we no longer talk to is closed.
TEST(AsfCall, AKeptConnectionServesOnlyItsOwnEngine) {
  const std::string other_password(64, 'b');
  const auto kept = [](const std::string&) { return RawServer::reply(200, "{}", "application/json", false); };
  // Collects the value of each request's Authentication header: the 64 bytes after
  // "\r\nAuthentication: ", which is 18 characters long. A request without the header adds the
  // empty string.
  auto passwords = [](RawServer& server) {
    std::set<std::string> out;
    for (const auto& request : server.requests()) {
      auto at = request.find("\r\nAuthentication: ");
      out.insert(at == std::string::npos ? "" : request.substr(at + 18, 64));
    }
    return out;
  };
  auto call = [](std::uint16_t port, const std::string& password) {
    return asf_call("GET", "/Api/Bot/main", std::nullopt, port, password, std::chrono::milliseconds(3000));
  };

  // On another port.
  {
    RawServer old_engine(kept, {.keep_alive = true});
    RawServer new_engine(kept, {.keep_alive = true});
    // Three calls per engine: each engine must see one connection and only its own password.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(call(old_engine.port, kPassword));
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(call(new_engine.port, other_password));
    EXPECT_EQ(old_engine.connections(), 1);
    EXPECT_EQ(new_engine.connections(), 1);
    EXPECT_EQ(passwords(old_engine), std::set<std::string>{kPassword});
    EXPECT_EQ(passwords(new_engine), std::set<std::string>{other_password});
    // Once relays go to the new port, this process holds no connection to the old one. The loop
    // then waits up to 2 s for the old server to notice the close on its side.
    EXPECT_EQ(connections_to(old_engine.port), std::vector<int>{});
    for (int i = 0; i < 200 && old_engine.open_connections() > 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(old_engine.open_connections(), 0);
  }
  // On the same port, the old engine shutting down.
  {
    RawServer old_engine(kept, {.keep_alive = true});
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(call(old_engine.port, kPassword));
    // The old server frees its port but keeps serving its open connection. The new server can then
    // take the same port, just as a restarted engine would.
    old_engine.stop_listening();
    RawServer new_engine(kept, {.keep_alive = true, .port = old_engine.port});
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(call(new_engine.port, other_password));
    EXPECT_EQ(old_engine.connections(), 1);
    // The old server has only its three requests. The new password's relays came over a new
    // connection, never the old kept one.
    EXPECT_EQ(old_engine.requests().size(), 3u);
    EXPECT_EQ(passwords(old_engine), std::set<std::string>{kPassword});
    EXPECT_EQ(new_engine.requests().size(), 3u);
    EXPECT_EQ(passwords(new_engine), std::set<std::string>{other_password});
  }
}

// Relays run at once on the task pool; each gets its own answer, and the connections they opened
// are kept for the ones after.
TEST(AsfCall, ConcurrentRelaysEachGetTheirOwnAnswer) {
  RawServer server(
      [](const std::string& request) {
        // Skips "GET " and cuts at " HTTP/1.1", so the answer echoes the exact path and each
        // caller can check that it got its own.
        std::string path = request.substr(4, request.find(" HTTP/1.1") - 4);
        return RawServer::reply(200, json{{"path", path}}.dump(), "application/json", false);
      },
      {.keep_alive = true});
  // Eight threads of ten relays each run at once against one server.
  constexpr int kThreads = 8, kEach = 10;
  std::vector<std::string> wrong;
  std::mutex mutex;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        std::string path = "/Api/Bot/t" + std::to_string(t) + "r" + std::to_string(i);
        auto r = asf_call("GET", path, std::nullopt, server.port, kPassword, std::chrono::milliseconds(10'000));
        // A failure is recorded under the mutex instead of asserted, because gtest assertions here
        // would run on worker threads.
        if (!r || (*r)["path"] != path) {
          std::lock_guard lock(mutex);
          wrong.push_back(path + " -> " + error_of(r));
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong, std::vector<std::string>{});
  EXPECT_EQ(server.requests().size(), std::size_t{kThreads * kEach});
  // However many connections the burst opened, five more relays in a row must reuse them and open
  // none.
  int opened = server.connections();
  for (int i = 0; i < 5; ++i) {
    auto r = asf_call("GET", "/Api/Bot/main", std::nullopt, server.port, kPassword, std::chrono::milliseconds(3000));
    ASSERT_TRUE(r) << r.error();
  }
  EXPECT_EQ(server.connections(), opened);
}

TEST(AsfRequest, ChecksThePathBeforeAnythingElse) {
  struct Case {
    std::string path;
    bool accepted;
  } cases[] = {
      {"/Api", false},           {"/api/ASF", false},          {"/API/ASF", false},
      {"", false},               {"Api/ASF", false},           {"/Api/Bot/a..b", false},
      {"/Api/../etc", false},    {"/Api/Bot/x?name=..", false}, {"/Api/Bot/x/..", false},
      {"/Api/", true},           {"/Api/ASF", true},           {"/Api/Bot/a.b", true},
      {"/Api/Bot/x?y=.z.", true},
      // Escapes that an engine decoding before it resolves dot segments would turn into "..".
      {"/Api/%2e%2e/x", false},  {"/Api/%2E%2E/x", false},       {"/Api/.%2e/x", false},
      {"/Api/%2e./x", false},    {"/Api/Bot/x?y=%2e%2e", false}, {"/Api/%252e%252e/x", false},
      // Separators that only decoding reveals, before the query.
      {"/Api/ASF%2f%2E%2E%2fx", false}, {"/Api/Bot/main%2fStop", false}, {"/Api/Bot/main%2FStop", false},
      {"/Api/Bot/main%5cStop", false},  {"/Api/Bot/main%252fStop", false}, {"/Api/Bot/x%3f%2fy", false},
      // Other escapes, and escaped slashes inside a query, are the engine's business.
      {"/Api/Bot/a%2eb", true},  {"/Api/Bot/a%20b,%D0%AF", true}, {"/Api/Bot/x?to=a%2Fb", true},
      {"/Api/Bot/100%", true},   {"/Api/Bot/%zz%2", true},
      // Control bytes and DEL: libcurl would cut the address at a NUL and send the rest as "/Api/".
      {std::string("/Api/\0x", 7), false}, {std::string("/Api/ASF\0", 9), false}, {"/Api/Bot/a\tb", false},
      {"/Api/ASF\r\nX-Injected: 1", false}, {"/Api/Bot/x?y=\n", false},   {"/Api/Bot/\x1f", false},
      {"/Api/Bot/\x7f", false},             {"/Api/Bot/\x80\xff", true},  {"/Api/Bot/a~b", true},
  };
  // With no engine stored, an accepted path fails as "engine_not_running" and a refused one as
  // "bad_path". That shows the path is checked before the engine is looked at.
  Engine none;
  for (const auto& c : cases) {
    EXPECT_EQ(is_engine_api_path(c.path), c.accepted) << c.path;
    auto r = asf_request(none, {}, "GET", c.path, std::nullopt);
    EXPECT_EQ(error_of(r), c.accepted ? "engine_not_running" : "bad_path") << c.path;
  }

  // With an engine, the bare prefix goes out as it is.
  RawServer server([](const std::string&) { return RawServer::reply(200, "{\"ok\":1}"); });
  Engine engine;
  store(engine, sleeper(), server.port);
  // "/Api/" is accepted and reaches the server unchanged.
  auto r = asf_request(engine, {}, "GET", "/Api/", std::nullopt);
  ASSERT_TRUE(r) << r.error();
  EXPECT_THAT(server.requests().at(0), StartsWith("GET /Api/ HTTP/1.1\r\n"));
  EXPECT_EQ(error_of(asf_request(engine, {}, "GET", "/Api/a..b", std::nullopt)), "bad_path");
  EXPECT_EQ(error_of(asf_request(engine, {}, "GET", std::string("/Api/\0x", 7), std::nullopt)), "bad_path");
  // Only the "/Api/" request arrived. The two refused paths never left the process, even with an
  // engine running.
  EXPECT_EQ(server.requests().size(), 1u);
  // A 1 ms interval with a single check means the sleeper is sent SIGTERM almost at once.
  stop_engine(engine, {.stop_interval = std::chrono::milliseconds(1), .stop_checks = 1});
}

// While the ban restart runs, a relay waits and goes to the new engine; the exit ends the wait.
TEST(AsfRequest, ARelayDuringTheBanRestartWaitsForTheNewEngine) {
  for (bool exiting : {false, true}) {
    SCOPED_TRACE(exiting ? "the program exits meanwhile" : "the restart ends");
    RawServer old_engine([](const std::string&) { return RawServer::reply(200, R"({"engine":"old"})"); });
    RawServer new_engine([](const std::string&) { return RawServer::reply(200, R"({"engine":"new"})"); });
    Engine engine;
    store(engine, sleeper(), old_engine.port);
    // The ban restart is begun with a copy of the running engine's details, the same values
    // engine_run_info hands out.
    ASSERT_TRUE(engine.begin_ban_restart(*engine_run_info(engine)));
    CancelFlag cancel{false};
    // The relay runs on its own thread and gets the cancel flag. While the restart is open, it
    // must wait instead of talking to the old engine.
    auto relay = std::async(std::launch::async, [&] { return asf_request(engine, {}, "GET", "/Api/ASF", std::nullopt, &cancel); });
    // After 300 ms the relay is still waiting.
    EXPECT_EQ(relay.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    if (exiting) {
      cancel = true;
      EXPECT_EQ(error_of(relay.get()), kCancelledByExit);
    } else {
      // This mirrors the restart: stop the old engine (its exit request is the old server's only
      // request), store the new one, then end the restart so the waiting relay goes on.
      stop_engine(engine, {.stop_interval = std::chrono::milliseconds(1), .stop_checks = 1});
      store(engine, sleeper(), new_engine.port);
      engine.end_ban_restart();
      EXPECT_EQ(error_of(relay.get()), "<ok {\"engine\":\"new\"}>");
    }
    EXPECT_EQ(old_engine.requests().size(), exiting ? 0u : 1u) << "no relay, only the stop's exit request";
    EXPECT_EQ(new_engine.requests().size(), exiting ? 0u : 1u);
    // Ending the restart again and stopping the engine cleans up in both runs, including the
    // exiting run, whose restart was still open.
    engine.end_ban_restart();
    stop_engine(engine, {.stop_interval = std::chrono::milliseconds(1), .stop_checks = 1});
  }
}

// The engine acts while a request runs (a command talks to Steam before it answers): a relay that
// the ban restart cut off may have been carried out by the old engine, and sent again a claim could
// be made twice. It goes to the new engine only when it is a GET or never reached the old one, and
// otherwise answers "engine_restarted".
TEST(AsfRequest, ARelayCutOffByTheBanRestartIsSentAgainOnlyWhenThatIsSafe) {
  // after_reading: the old engine read the request, then closed unanswered.
  // kept_connection_then_gone: the same, and the retry on a fresh connection is refused.
  // before_connecting: the connect never completed.
  enum class Cut { after_reading, kept_connection_then_gone, before_connecting };
  struct Case {
    const char* name;
    std::string method;
    Cut cut;
    bool sent_again;
  } cases[] = {
      {"GET, cut off after the engine read it", "GET", Cut::after_reading, true},
      {"POST, cut off after the engine read it", "POST", Cut::after_reading, false},
      {"DELETE, cut off after the engine read it", "DELETE", Cut::after_reading, false},
      // libcurl's own retry on a fresh connection is refused: still the old engine had it.
      {"POST on a kept connection, cut off", "POST", Cut::kept_connection_then_gone, false},
      {"POST to an engine gone before the connection", "POST", Cut::before_connecting, true},
      {"DELETE to an engine gone before the connection", "DELETE", Cut::before_connecting, true},
  };
  // Shared stop timings: one check 1 ms apart, so each stop goes straight on to SIGTERM.
  const EngineTimings quick_stop{.stop_interval = std::chrono::milliseconds(1), .stop_checks = 1};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer new_engine([](const std::string&) { return RawServer::reply(200, R"({"engine":"new"})"); });
    std::atomic<int> received{0};
    std::atomic<bool> cut{false};
    std::optional<RawServer> old_engine;
    std::optional<FullListener> unreachable;
    std::uint16_t old_port = 0;
    // A FullListener stands in for the old engine here, so the relay's connect hangs until the
    // listener is closed.
    if (c.cut == Cut::before_connecting) {
      old_port = unreachable.emplace().port;
    } else {
      old_engine.emplace(
          [&](const std::string& request) -> std::optional<std::string> {
            // Anything but the tested request, such as the warm-up GET or the stop's exit request,
            // is answered on a kept connection. The trailing space makes the match exact.
            if (!request.starts_with(c.method + " /Api/Bot/main ")) {
              return RawServer::reply(200, "{}", "application/json", false);
            }
            // Carried out now; the answer would come at the end, but the restart comes first.
            ++received;
            while (!cut) std::this_thread::sleep_for(std::chrono::milliseconds(5));
            // Closing the listener before the empty answer means libcurl's retry on a fresh
            // connection is refused.
            if (c.cut == Cut::kept_connection_then_gone) old_engine->stop_listening();
            return "";
          },
          RawServer::Options{.keep_alive = true});
      old_port = old_engine->port;
    }
    Engine engine;
    store(engine, sleeper(), old_port);
    // The warm-up relay opens the connection that the tested request will then travel on.
    if (c.cut == Cut::kept_connection_then_gone) {
      ASSERT_TRUE(asf_request(engine, {}, "GET", "/Api/ASF", std::nullopt));
    }

    auto relay = std::async(std::launch::async, [&] {
      return asf_request(engine, {}, c.method, "/Api/Bot/main", std::nullopt);
    });
    // Without a listener that accepts, the relay stays inside its connect. The test only checks
    // that it is still pending after 300 ms. In the other cases it waits up to 5 s for the old
    // engine to have read the request.
    if (c.cut == Cut::before_connecting) {
      EXPECT_EQ(relay.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    } else {
      for (int i = 0; i < 1000 && received == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      ASSERT_EQ(received, 1);
    }
    // The order matters. The restart begins first, then the old handler is released, then the
    // FullListener closes so the hanging connect is refused. Only after that are the old engine
    // stopped and the new one stored.
    ASSERT_TRUE(engine.begin_ban_restart(*engine_run_info(engine)));
    cut = true;
    unreachable.reset();
    stop_engine(engine, quick_stop);
    store(engine, sleeper(), new_engine.port);
    engine.end_ban_restart();

    // A GET, or a request that never reached the old engine, goes to the new engine. A POST or
    // DELETE the old engine may have carried out answers kEngineRestarted instead.
    EXPECT_EQ(error_of(relay.get()), c.sent_again ? R"(<ok {"engine":"new"}>)" : kEngineRestarted);
    EXPECT_EQ(new_engine.requests().size(), c.sent_again ? 1u : 0u);
    if (old_engine) {
      EXPECT_EQ(received, 1);
    }
    stop_engine(engine, quick_stop);
  }
}

TEST(AsfRequest, ConcurrentRequestsEachGetTheirOwnAnswer) {
  // Each answer takes 100 ms, so the eight relays overlap. The path is read between "GET " and the
  // next space.
  RawServer server([](const std::string& req) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::string path = req.substr(4, req.find(' ', 4) - 4);
    return RawServer::reply(200, json{{"path", path}}.dump());
  });
  Engine engine;
  store(engine, sleeper(), server.port);
  std::vector<std::thread> threads;
  // One slot per thread; each thread writes only its own element, so no lock is needed.
  std::vector<EngineResult> results(8);
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      results[i] = asf_request(engine, {}, "GET", "/Api/Bot/b" + std::to_string(i), std::nullopt);
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < 8; ++i) {
    ASSERT_TRUE(results[i]) << results[i].error();
    EXPECT_EQ((*results[i])["path"], "/Api/Bot/b" + std::to_string(i));
  }
  stop_engine(engine, {.stop_interval = std::chrono::milliseconds(1), .stop_checks = 1});
}

// ---------------------------------------------------------------------------------------------
// Engine state

TEST(EngineState, AnEndedEngineIsClearedByWhoeverLooksFirst) {
  using Look = std::function<void(Engine&)>;
  // Each look is a different engine call that must notice the dead child on its own, without any
  // help from the test.
  struct Case {
    const char* name;
    Look look;
  } cases[] = {
      {"run_info", [](Engine& e) { EXPECT_EQ(engine_run_info(e).error(), "engine_not_running"); }},
      {"mode", [](Engine& e) { EXPECT_FALSE(engine_mode(e)); }},
      {"relay", [](Engine& e) { EXPECT_EQ(error_of(asf_request(e, {}, "GET", "/Api/ASF", std::nullopt)), "engine_not_running"); }},
      {"stop", [](Engine& e) { EXPECT_EQ(stop_engine(e, {}), StopOutcome::nothing_stored); }},
  };
  for (const auto& c : cases) {
    Engine engine;
    // The dead child is stored with a port nothing listens on and the mode flags flipped from
    // their defaults. After the look, the slot must be empty and no mode reported.
    store(engine, ended_child(), 9, false, true);
    c.look(engine);
    EXPECT_FALSE(engine.lock().slot().has_value()) << c.name;
    EXPECT_FALSE(engine_mode(engine)) << c.name;
  }
}

TEST(EngineState, ARunningEngineReportsItsCopiesAndMode) {
  Engine engine;
  EXPECT_FALSE(engine_mode(engine));
  // headless false and keep_awake true are stored here. They must come back unchanged from
  // engine_mode.
  store(engine, sleeper(), 4242, false, true);
  auto info = engine_run_info(engine);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->port, 4242);
  EXPECT_EQ(info->password, kPassword);
  auto mode = engine_mode(engine);
  ASSERT_TRUE(mode);
  EXPECT_EQ(*mode, (EngineMode{.headless = false, .keep_awake = true}));
  // Nothing listens on 4242, so the exit request fails. The sleeper then heeds SIGTERM within the
  // two checks, which makes the outcome "terminated".
  EXPECT_EQ(stop_engine(engine, {.stop_interval = std::chrono::milliseconds(1), .stop_checks = 2}),
            StopOutcome::terminated);
  EXPECT_FALSE(engine_mode(engine));
}

TEST(EngineState, APoisonedLockStaysPoisoned) {
  TempHome home;
  Engine engine;
  ChildProcess child = sleeper();
  pid_t pid = child.pid();
  RawServer server([](const std::string&) { return RawServer::reply(200, "{}"); });
  store(engine, std::move(child), server.port);
  poison(engine);

  // After poisoning, each call fails in its own way: run info and relays report the poisoned lock,
  // and mode is empty. The path check still comes first, so "/api" stays "bad_path".
  EXPECT_EQ(engine_run_info(engine).error(), "engine lock poisoned");
  EXPECT_FALSE(engine_mode(engine));
  EXPECT_EQ(error_of(asf_request(engine, {}, "GET", "/api", std::nullopt)), "bad_path");
  EXPECT_EQ(error_of(asf_request(engine, {}, "GET", "/Api/ASF", std::nullopt)), "engine lock poisoned");
  // engine_info still answers, and it reports no running engine. The stop finds nothing stored,
  // and the server gets no request at all.
  auto info = engine_info(engine, {});
  ASSERT_TRUE(info);
  EXPECT_EQ((*info)["running"], false);
  EXPECT_EQ((*info)["headless"], true);
  EXPECT_EQ(stop_engine(engine, {}), StopOutcome::nothing_stored);
  EXPECT_TRUE(server.requests().empty());
  ::kill(pid, SIGKILL);
}

// After the exit request and its wait (none when the engine refused it, a short one when nothing
// answered) SIGTERM, then SIGKILL for a child that ignores that too.
TEST(EngineStop, AsksThenWaitsThenTerminatesThenKills) {
  // How the server meets the exit request. exits also sends SIGTERM to the child, as an engine
  // leaving on request would. refuses401 and refuses403 refuse the request, and nothing never
  // answers it.
  enum class Reply { exits, answers, refuses401, refuses403, nothing };
  struct Case {
    const char* name;
    Reply reply;
    bool heeds_sigterm;
    StopOutcome outcome;
  } cases[] = {
      {"exits when asked", Reply::exits, true, StopOutcome::exited},
      {"takes the request, does not end", Reply::answers, true, StopOutcome::terminated},
      {"takes the request, does not end, ignores SIGTERM", Reply::answers, false, StopOutcome::killed},
      {"refuses the request (401)", Reply::refuses401, true, StopOutcome::terminated},
      {"refuses the request (403)", Reply::refuses403, true, StopOutcome::terminated},
      {"refuses the request, ignores SIGTERM", Reply::refuses403, false, StopOutcome::killed},
      {"never answers", Reply::nothing, true, StopOutcome::terminated},
      {"never answers, ignores SIGTERM", Reply::nothing, false, StopOutcome::killed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Engine engine;
    ChildProcess child = c.heeds_sigterm ? sleeper() : deaf_sleeper();
    pid_t pid = child.pid();
    // The lambda captures pid by reference. That lets the exits case kill the very child the
    // engine is stopping.
    RawServer server([&](const std::string&) -> std::optional<std::string> {
      switch (c.reply) {
        case Reply::exits: ::kill(pid, SIGTERM); return RawServer::reply(200, R"({"Success":true})");
        case Reply::answers: return RawServer::reply(200, R"({"Success":true})");
        case Reply::refuses401: return RawServer::reply(401, R"({"Message":"Failed!","Success":false})");
        case Reply::refuses403: return RawServer::reply(403, R"({"Message":"Failed!","Success":false})");
        case Reply::nothing: return std::nullopt;
      }
      return std::nullopt;
    });
    store(engine, std::move(child), server.port);
    // Were the wrong wait taken, a refused or unanswered request would wait an hour.
    bool long_wait = c.reply != Reply::answers;
    // With 10 ms checks, 360,000 checks make one hour. stop_checks_unanswered of 5 gives 50 ms
    // after an unanswered request. term_checks of 20 gives 200 ms after SIGTERM before SIGKILL.
    // When the request is answered, 20 checks give 200 ms.
    EngineTimings timings{.stop_interval = std::chrono::milliseconds(10),
                          .stop_checks = long_wait ? 360'000 : 20,
                          .stop_checks_unanswered = 5,
                          .term_checks = 20,
                          .ipc_timeout = std::chrono::milliseconds(300)};
    EXPECT_EQ(stop_engine(engine, timings), c.outcome);
    auto requests = server.requests();
    // Exactly one request reaches the server: the exit request, sent with the password.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_THAT(requests[0], StartsWith("POST /Api/ASF/Exit HTTP/1.1\r\n"));
    EXPECT_THAT(requests[0], HasSubstr("Authentication: " + kPassword));
    // The slot is cleared whatever the outcome.
    EXPECT_FALSE(engine.lock().slot().has_value());
    // Reaped: the pid names no process of ours any more.
    EXPECT_NE(::kill(pid, 0), 0);
  }
  // An empty engine has nothing to stop. engine_stop answers null, and stop_engine_on_exit must
  // simply return.
  Engine empty;
  EXPECT_EQ(stop_engine(empty, {}), StopOutcome::nothing_stored);
  EXPECT_EQ(engine_stop(empty, {}), json(nullptr));
  stop_engine_on_exit(empty);
}

// ---------------------------------------------------------------------------------------------
// Bot files

namespace {

// Every file name of the bot "main" in the engine's config folder, including the ".new" copies.
// Each one must go when "main" is deleted.
const std::vector<std::string> kMainFiles = {
    "main.json", "main.db", "main.bin", "main.maFile", "main.keys", "main.keys.invalid", "main.keys.unused",
    "main.keys.used", "main.json.new", "main.db.new", "main.keys.used.new",
};
// Files of other bots, the engine's own and what is no bot file at all.
const std::vector<std::string> kOtherFiles = {
    "acc2.json", "acc2.db", "main2.json", "xmain.db", "main.json.bak", "main.txt", "ASF.json", "ASF.db",
    "ASF.json.new", "ASF.crash", "IPC.config", "asf.db", ".main.json", ".ASF.json.tmp-abc123",
};

// Names directly inside `dir`, without recursion, so a subfolder shows up as a single name.
std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

}  // namespace

TEST(BotFiles, DeletingABotTakesEveryFileOfItAndNothingElse) {
  TempHome home;
  fs::path config = home.engine / "config";
  // The config folder holds every file of "main" and all the near misses, and a file just outside
  // it that must survive.
  for (const auto& f : kMainFiles) put_file(config / f, "x");
  for (const auto& f : kOtherFiles) put_file(config / f, "x");
  put_file(home.engine / "outside.json", "x");
  fs::create_directories(config / "main.bin.new");  // a folder of that name is no file of the bot

  // Names the engine never takes for a bot delete nothing, whatever files they would name.
  ASSERT_TRUE(delete_bot_files(config, {"main", "ASF", "asf", "../outside", ".main", "", "acc2/..", std::string(300, 'z')}));
  // Only the near misses and the "main.bin.new" folder remain. Every file of "main" is gone, while
  // "ASF", "../outside" and the other invalid names deleted nothing.
  std::set<std::string> expected(kOtherFiles.begin(), kOtherFiles.end());
  expected.insert("main.bin.new");
  EXPECT_EQ(names_in(config), expected);
  EXPECT_TRUE(fs::exists(home.engine / "outside.json"));

  // Deleting what is gone already is no failure; a config folder that is none is.
  EXPECT_TRUE(delete_bot_files(config, {"main"}));
  // A missing folder counts as already empty. A path that names a file fails with the system's
  // text for ENOTDIR.
  EXPECT_TRUE(delete_bot_files(home.root / "no-such-folder", {"main"}));
  put_file(home.root / "a-file", "x");
  EXPECT_EQ(delete_bot_files(home.root / "a-file", {"main"}).error(), "Not a directory");
}

TEST(BotFiles, PruningKeepsOurBotsAndTheEnginesOwnFiles) {
  TempHome home;
  fs::path config = home.engine / "config";
  for (const auto& f : kMainFiles) put_file(config / f, "x");
  for (const auto& f : kOtherFiles) put_file(config / f, "x");
  // A file in a subfolder, a folder with a bot-like name, and a link to a file outside show which
  // entries pruning looks at and what it does with each.
  put_file(config / "sub/ghost.json", "x");
  fs::create_directories(config / "folder.json");
  put_file(home.root / "target.json", "kept");
  fs::create_symlink(home.root / "target.json", config / "link.json");

  // "main" and "absent" are the bots to keep, and "absent" has no files. acc2's files, main2.json,
  // xmain.db and link.json are the ones that must go.
  ASSERT_TRUE(prune_bot_files(config, {"main", "absent"}));
  std::set<std::string> expected(kMainFiles.begin(), kMainFiles.end());
  for (const char* f : {"main.json.bak", "main.txt", "ASF.json", "ASF.db", "ASF.json.new", "ASF.crash",
                        "IPC.config", "asf.db", ".main.json", ".ASF.json.tmp-abc123", "sub", "folder.json"}) {
    expected.insert(f);
  }
  EXPECT_EQ(names_in(config), expected);
  EXPECT_TRUE(fs::exists(config / "sub/ghost.json"));
  EXPECT_EQ(slurp(home.root / "target.json"), "kept") << "the link goes, not what it points to";

  // With no bots to keep, every file of "main" goes, while the engine's own ASF.json stays. A
  // missing folder is no failure.
  ASSERT_TRUE(prune_bot_files(config, {}));
  for (const auto& f : kMainFiles) EXPECT_FALSE(fs::exists(config / f)) << f;
  EXPECT_TRUE(fs::exists(config / "ASF.json"));
  EXPECT_TRUE(prune_bot_files(home.root / "no-such-folder", {}));
}

// ---------------------------------------------------------------------------------------------
// Reports

TEST(EngineReports, InstalledVersionAndInfo) {
  struct Case {
    const char* name;
    // Each case sets up the program entry, the marker text (or no marker), the version
    // installed_engine_version must read, and whether the engine then counts as up to date.
    bool program;           // "ArchiSteamFarm" is a file (else a folder)
    std::optional<std::string> marker;
    std::optional<std::string> version;
    bool up_to_date;
  } cases[] = {
      {"marker exact", true, "6.3.11.7", "6.3.11.7", true},
      {"marker with line end", true, "6.3.11.7\r\n", "6.3.11.7", true},
      {"marker with spaces", true, " \t6.3.11.7  \n", "6.3.11.7", true},
      {"marker with Unicode spaces", true, "\u00A06.3.11.7\u2028", "6.3.11.7", true},
      {"older marker", true, "6.3.10.1", "6.3.10.1", false},
      {"empty marker", true, "", "", false},
      {"marker not UTF-8", true, "6.3.11.7\xFF", std::nullopt, false},
      {"no marker", true, std::nullopt, std::nullopt, false},
      {"program is a folder", false, "6.3.11.7", std::nullopt, false},
  };
  for (const auto& c : cases) {
    TempHome home;
    if (c.program) put_file(home.engine / "ArchiSteamFarm", "#!/bin/sh\n");
    else fs::create_directories(home.engine / "ArchiSteamFarm");
    // The marker is trimmed of any whitespace, Unicode spaces included. An empty marker still
    // counts as installed, with an empty version. A marker that is not UTF-8, a missing marker, or
    // a program that is a folder means not installed.
    if (c.marker) put_file(home.engine / ".qelvane-engine", *c.marker);
    EXPECT_EQ(installed_engine_version(home.engine), c.version) << c.name;
    Engine engine;
    auto info = engine_info(engine, {});
    ASSERT_TRUE(info) << c.name;
    EXPECT_EQ(info->dump(), json({{"installed", c.version.has_value()},
                                  {"upToDate", c.up_to_date},
                                  {"version", "6.3.11.7"},
                                  {"running", false},
                                  {"headless", true}})
                                .dump())
        << c.name;
  }
}

TEST(EngineReports, LogTailLines) {
  struct Case {
    std::string text;
    std::uint64_t lines;
    std::vector<std::string> expected;
    // Lines longer than line_bytes are cut to that many bytes. Most cases use 4096, which none of
    // them reach.
    std::size_t line_bytes = 4096;
  } cases[] = {
      {"", 40, {}},
      {"a\r\nb\r\nc\r\n", 3, {"a", "b", "c"}},
      {"a\r\nb\r\nc\r\n", 2, {"b", "c"}},
      {"a\r\nb\r\nc\r\n", 0, {}},
      {"a\nb", 40, {"a", "b"}},
      {"a\n\nb\n", 40, {"a", "", "b"}},
      {"\n", 5, {""}},
      {"\n\nx", 5, {"", "", "x"}},
      {"only\r", 5, {"only\r"}},            // a carriage return counts only before a line feed
      {"x\r\r\ny\n", 5, {"x\r", "y"}},      // one carriage return is removed, not two
      {"\r\n\r\n", 5, {"", ""}},
      {"1\n2\n3\n", 1000000000000ull, {"1", "2", "3"}},
      {"bad \xC3\x28 byte\ncut \xE2\x82", 5, {"bad \uFFFD( byte", "cut \uFFFD"}},
      // A long line keeps its start.
      {"abcdefgh\r\nxy\r\n", 5, {"abcd", "xy"}, 4},
      {"abcd\r\n", 5, {"abcd"}, 4},
      {"abcd\r", 5, {"abcd"}, 4},
  };
  TempHome home;
  fs::path log = home.root / "log.txt";
  // Read in one piece, and in pieces that split every line feed from its carriage return.
  for (std::size_t chunk : {std::size_t{65536}, std::size_t{1}, std::size_t{2}, std::size_t{3}}) {
    for (const auto& c : cases) {
      put_file(log, c.text);
      EXPECT_EQ(read_log_tail(log, c.lines, {.chunk = chunk, .line_bytes = c.line_bytes}), json(c.expected))
          << json(c.text).dump() << " " << c.lines << " in pieces of " << chunk;
    }
  }
}

// The tail reads no more than its budget: a line whose start lies before it is left out with all
// older ones, even when it starts right at the budget's edge.
TEST(EngineReports, LogTailReadsWithinItsBudget) {
  TempHome home;
  fs::path log = home.root / "log.txt";
  put_file(log, "aaaa\nbbbb\ncccc\n");
  struct Case {
    std::size_t budget;
    std::vector<std::string> expected;
  } cases[] = {{15, {"aaaa", "bbbb", "cccc"}}, {11, {"bbbb", "cccc"}}, {10, {"cccc"}}, {6, {"cccc"}}, {5, {}}};
  for (const auto& c : cases) {
    // The file holds "aaaa\n" at offsets 0–4, "bbbb\n" at 5–9 and "cccc\n" at 10–14. A budget of
    // 11 starts at offset 4, the line feed after "aaaa", so "bbbb" is known to begin inside the
    // budget and is kept. A budget of 5 starts exactly at "cccc", and that line is left out.
    EXPECT_EQ(read_log_tail(log, 10, {.chunk = 3, .budget = c.budget}), json(c.expected)) << c.budget;
  }
}

TEST(EngineReports, LogTailReadsTheEnginesLog) {
  TempHome home;
  // No log file yet gives an empty array, not an error.
  EXPECT_EQ(engine_log_tail(std::nullopt), json::array());  // no log yet
  std::string log;
  for (int i = 1; i <= 50; ++i) log += "2026-01-01 00:00:00|ArchiSteamFarm-1|INFO|ASF|line " + std::to_string(i) + "\r\n";
  put_file(home.engine / "log.txt", log);
  auto tail = engine_log_tail(std::nullopt);
  ASSERT_TRUE(tail);
  ASSERT_EQ(tail->size(), 40u);
  EXPECT_EQ(tail->front(), "2026-01-01 00:00:00|ArchiSteamFarm-1|INFO|ASF|line 11");
  EXPECT_EQ(tail->back(), "2026-01-01 00:00:00|ArchiSteamFarm-1|INFO|ASF|line 50");
  EXPECT_EQ(engine_log_tail(3)->size(), 3u);
}

// A log caught half-way through a write holds bytes that are no UTF-8: its lines come with those
// replaced, and the sign-in failure the page looks for is still there.
TEST(EngineReports, LogTailReplacesBytesThatAreNoUtf8) {
  TempHome home;
  const std::string failure = "2026-12-13 18:01:52|ArchiSteamFarm-1|WARN|main|OnLoggedOn() Unable to login to Steam: "
                              "InvalidPassword/InvalidPassword";
  // Both broken sequences are replaced. The failure line between them arrives intact, so the page
  // can still match it.
  put_file(home.engine / "log.txt", "2026-12-13 18:01:50|ArchiSteamFarm-1|INFO|main|Nickname \xC3\x28 set\n" + failure +
                                        "\n2026-12-13 18:01:53|ArchiSteamFarm-1|INFO|main|cut \xE2\x82");
  EXPECT_EQ(engine_log_tail(5), json::array({"2026-12-13 18:01:50|ArchiSteamFarm-1|INFO|main|Nickname \uFFFD( set",
                                             failure, "2026-12-13 18:01:53|ArchiSteamFarm-1|INFO|main|cut \uFFFD"}));
}

// What may stand in place of a file the engine or the user can replace: a FIFO without a writer
// would block an open, a device or a link to one would be read without end.
namespace {
// Each entry names an object that stands where a regular file is expected and says how to create
// it at a given path.
struct NoRegularFile {
  const char* name;
  std::function<void(const fs::path&)> make;
};
std::vector<NoRegularFile> no_regular_files() {
  return {
      {"FIFO without a writer", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"link to /dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }},
      {"link to /dev/urandom", [](const fs::path& p) { fs::create_symlink("/dev/urandom", p); }},
      {"folder", [](const fs::path& p) { fs::create_directories(p / "inside"); }},
  };
}
}  // namespace

// Whatever stands in the log's place, the inline command answers at once.
TEST(EngineReports, LogTailAnswersAtOnceForWhatIsNoRegularFile) {
  // Each case puts something other than a regular file where the log should be. The tail must
  // answer an empty array rather than an error.
  for (const auto& c : no_regular_files()) {
    TempHome home;
    fs::create_directories(home.engine);
    c.make(home.engine / "log.txt");
    auto tail = guarded(c.name, [] { return engine_log_tail(80); });
    EXPECT_EQ(error_of(tail), "<ok []>") << c.name;
  }
}

// The version marker is read on the main thread at every engine_info: whatever stands in its place,
// the command answers at once that no engine is installed, an inline command right behind it
// answers too, and the start refuses as it does without a marker.
TEST(EngineReports, InfoAnswersAtOnceWhateverStandsInTheMarkersPlace) {
  auto cases = no_regular_files();
  cases.push_back({"a marker past its cap",
                   [](const fs::path& p) { put_file(p, "6.3.11.7" + std::string(kEngineMarkerMaxBytes, ' ')); }});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    put_file(home.engine / "ArchiSteamFarm", "#!/bin/sh\n");
    c.make(home.engine / ".qelvane-engine");
    MemoryShell shell;
    Runtime runtime;
    App app{.shell = shell, .runtime = runtime, .args = {"qelvane"}, .engine = {}, .pending = {}};
    // dispatch_command gets a callback. If the callback has not run by the time dispatch returns,
    // the result is "<no answer>", so this checks that each command answers inline.
    auto inline_answer = [&](std::string_view name) {
      std::optional<Answer> answer;
      dispatch_command(app, name, json::object(), [&](Answer a) { answer = std::move(a); });
      return answer ? error_of(*answer) : std::string("<no answer>");
    };
    auto answers =
        guarded(c.name, [&] { return std::pair(inline_answer("engine_info"), inline_answer("link_take")); });
    EXPECT_EQ(answers.first,
              R"(<ok {"headless":true,"installed":false,"running":false,"upToDate":false,"version":"6.3.11.7"}>)");
    // link_take, the command right after engine_info, must answer null too.
    EXPECT_EQ(answers.second, "<ok null>");
    // The start treats each of these markers like a missing one, and refuses.
    auto started =
        guarded(c.name, [&] { return engine_start(app.engine, app.engine_wiring, std::nullopt, std::nullopt); });
    EXPECT_EQ(error_of(started), "engine_not_installed");
  }
}

// The log has no size cap during a run: the tail reads its end only, cuts a long line at a UTF-8
// boundary (4096 bytes) and leaves out a line that begins more than 2 MiB before the end.
TEST(EngineReports, LogTailCutsLongLinesAndReadsOnlyTheEnd) {
  std::string e_acute = "\xC3\xA9";
  // 3000 two-byte characters make 6000 bytes. Behind "a", 2047 of them fill 4095 bytes, and the
  // 2048th would take bytes 4096 and 4097. It is dropped whole, so the kept line is 4095 bytes.
  std::string wide;  // the cut falls inside the 2048th two-byte character
  for (int i = 0; i < 3000; ++i) wide += e_acute;
  std::string kept_wide = "a";
  for (int i = 0; i < 2047; ++i) kept_wide += e_acute;
  const std::string failure = "2026-12-13 18:01:52|ArchiSteamFarm-1|WARN|main|OnLoggedOn() Unable to login to Steam: "
                              "InvalidPassword/InvalidPassword";
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> expected;
  } cases[] = {
      {"a long line", std::string(5000, 'x') + "\r\n" + failure + "\n", {std::string(4096, 'x'), failure}},
      {"a cut inside a character", "a" + wide + "\nnext\n", {kept_wide, "next"}},
      {"a line begun more than 2 MiB before the end",
       "early\n" + std::string(3u << 20, 'y') + "\n" + failure + "\n", {failure}},
  };
  for (const auto& c : cases) {
    TempHome home;
    put_file(home.engine / "log.txt", c.text);
    auto tail = guarded(c.name, [] { return engine_log_tail(80); });
    EXPECT_EQ(error_of(tail), "<ok " + json(c.expected).dump() + ">") << c.name;
  }

  // One line of 200 MB without a line feed: nothing of it is whole within the budget.
  TempHome home;
  // An empty file resized to 200,000,000 bytes is all zero bytes without a line feed, so no line
  // in it is whole within the budget.
  fs::create_directories(home.engine);
  {
    std::ofstream out(home.engine / "log.txt");
  }
  fs::resize_file(home.engine / "log.txt", 200'000'000);
  EXPECT_EQ(error_of(guarded("a 200 MB line", [] { return engine_log_tail(80); })), "<ok []>");
}

TEST(Text, InvalidUtf8IsReplacedPartByPart) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain ascii", "plain ascii"},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},  // é € 😀 stay
      {"a\xFF" "b", "a\uFFFD" "b"},
      {"\xC3\x28", "\uFFFD("},                      // a lead byte without its continuation
      {"\xE2\x82", "\uFFFD"},                       // cut short: one replacement for the part
      {"\xE2\x82x", "\uFFFDx"},
      {"\xC0\xAF", "\uFFFD\uFFFD"},                 // overlong
      {"\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},      // a surrogate
      {"\xF4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},  // past U+10FFFF
      {"\x80\x80", "\uFFFD\uFFFD"},                 // stray continuation bytes
      {"\xF0\x9F\x98", "\uFFFD"},
  };
  for (const auto& c : cases) {
    // Each replacement must also leave text that is valid UTF-8, so a second pass would change
    // nothing.
    EXPECT_EQ(replace_invalid_utf8(c.in), c.out) << json(c.out).dump();
    EXPECT_TRUE(is_valid_utf8(replace_invalid_utf8(c.in)));
  }
}

// With neither HOME nor XDG_DATA_HOME set, the data folder cannot be found. Info, the log tail and
// the start all fail with "unknown path".
TEST(EngineReports, AnUnresolvableDataFolderIsTheOnlyFailure) {
  const char* home = std::getenv("HOME");
  std::string saved = home ? home : "";
  ::unsetenv("HOME");
  ::unsetenv("XDG_DATA_HOME");
  Engine engine;
  EXPECT_EQ(error_of(engine_info(engine, {})), "unknown path");
  EXPECT_EQ(error_of(engine_log_tail(std::nullopt)), "unknown path");
  EXPECT_EQ(error_of(engine_start(engine, {}, std::nullopt, std::nullopt)), "unknown path");
  // HOME is restored only if it was set before. Otherwise it stays unset, as it was before the
  // test.
  if (home) ::setenv("HOME", saved.c_str(), 1);
}

TEST(EngineReports, ProgressPayload) {
  EXPECT_EQ(serialize_progress({5, 10}), R"({"done":5,"total":10})");
  // The largest 64-bit value must come out as every one of its digits, not rounded to a floating
  // point number.
  EXPECT_EQ(serialize_progress({18446744073709551615ull, 0}), R"({"done":18446744073709551615,"total":0})");
}

// ---------------------------------------------------------------------------------------------
// Safe extraction

TEST(Unzip, EntryNames) {
  // name is the entry name as stored in the zip. path is what it must normalize to, or nullopt
  // when the entry must be refused.
  struct Case {
    std::string name;
    std::optional<std::string> path;
  } cases[] = {
      {"ArchiSteamFarm", "ArchiSteamFarm"},
      {"config/", "config"},
      {"config/ASF.json", "config/ASF.json"},
      {"a/./b", "a/b"},
      {"a//b", "a/b"},
      {"win\\style\\name.dll", "win/style/name.dll"},
      {"..foo/bar..", "..foo/bar.."},
      {"../evil", std::nullopt},
      {"a/../../evil", std::nullopt},
      {"a/..", std::nullopt},
      {"a\\..\\..\\evil", std::nullopt},
      {"/etc/passwd", std::nullopt},
      {"\\root\\evil", std::nullopt},
      {"C:/evil", std::nullopt},
      {"c:evil", std::nullopt},
      {"", std::nullopt},
      {"./", std::nullopt},
  };
  // Backslashes count as separators, "." and empty segments go, and a segment that only starts or
  // ends with ".." is kept. A climb above the root, an absolute path, a drive letter, or a name
  // that leaves nothing is refused.
  for (const auto& c : cases) {
    auto p = safe_entry_path(c.name);
    if (c.path) {
      ASSERT_TRUE(p) << c.name << ": " << p.error();
      EXPECT_EQ(p->string(), *c.path);
    } else {
      EXPECT_FALSE(p) << c.name << " -> " << p->string();
    }
  }
}

// The stored mode is masked with 0755. So 0777 becomes 0755, setuid 04755 loses its high bit, and
// 0600 stays. An entry without Unix attributes gets 0644.
TEST(Unzip, KeepsPermissionBitsMaskedTo0755) {
  struct Case {
    unsigned mode;
    unsigned expected;
  } cases[] = {
      {S_IFREG | 0755, 0755}, {S_IFREG | 0777, 0755}, {S_IFREG | 0600, 0600},
      {S_IFREG | 04755, 0755}, {S_IFREG | 0644, 0644}, {0, 0644},
  };
  for (const auto& c : cases) {
    TempHome home;
    // The folder entry comes before its file, and every case puts "data" into the same file.
    std::string zip = make_zip({{"dir/", "", S_IFDIR | 0755}, {"dir/file", "data", c.mode}});
    ASSERT_TRUE(extract_zip(zip, home.staging));
    struct stat st {};
    ASSERT_EQ(::stat((home.staging / "dir/file").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.expected) << std::oct << c.mode;
    EXPECT_EQ(slurp(home.staging / "dir/file"), "data");
  }
}

TEST(Unzip, RefusesEntriesThatLeaveTheTargetOrLink) {
  struct Case {
    const char* name;
    std::vector<ZipEntry> entries;
    // Each case gives its entries and a word the extract's error must contain.
    const char* reason;
  } cases[] = {
      {"parent steps", {{"ok.txt", "1"}, {"../evil", "x"}}, "climbs out"},
      {"deep parent steps", {{"a/b/../../../evil", "x"}}, "climbs out"},
      {"backslash parent steps", {{"a\\..\\..\\evil", "x"}}, "climbs out"},
      {"absolute", {{"/tmp/qelvane-evil", "x"}}, "absolute"},
      {"drive", {{"C:/evil", "x"}}, "drive"},
      {"backslash root", {{"\\evil", "x"}}, "root"},
      {"symbolic link", {{"link", "/etc", S_IFLNK | 0777}, {"link/passwd", "x"}}, "symbolic link"},
  };
  for (const auto& c : cases) {
    TempHome home;
    // The target sits two levels down, so the check below can tell a write beside it from one
    // inside it.
    fs::path target = home.root / "a/b/target";
    auto r = extract_zip(make_zip(c.entries), target);
    ASSERT_FALSE(r) << c.name;
    EXPECT_THAT(r.error(), HasSubstr(c.reason)) << c.name;
    // Nothing was written outside the target folder.
    for (auto& [path, _] : tree(home.root)) {
      EXPECT_TRUE(path.starts_with("a/b/target") || path == "a/" || path == "a/b/") << c.name << ": " << path;
    }
    EXPECT_FALSE(fs::exists("/tmp/qelvane-evil"));
  }
  TempHome home;
  // Bytes that are no zip at all must fail with some text.
  auto r = extract_zip("not a zip at all", home.staging);
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().empty());
}

// ---------------------------------------------------------------------------------------------
// Install

namespace {

// Serves the archive at /asf.zip (with its length), /chunked.zip (without), /truncated.zip (the
// length announced, half sent), /status/CODE and /redirect.
class ArchiveServer {
 public:
  ArchiveServer() {
    // Each route first counts the request and records its User-Agent, then sends its body. The
    // body is read under the lock at request time, so set_body between installs changes what the
    // next request gets.
    server_.Get("/asf.zip", [this](const httplib::Request& req, httplib::Response& res) {
      count(req);
      res.set_content(body(), "application/zip");
    });
    server_.Get("/chunked.zip", [this](const httplib::Request& req, httplib::Response& res) {
      count(req);
      auto data = std::make_shared<std::string>(body());
      // Without a length, the body goes out in chunks of up to 64 KiB, and done() marks the end.
      res.set_chunked_content_provider("application/zip", [data](size_t offset, httplib::DataSink& sink) {
        if (offset < data->size()) return sink.write(data->data() + offset, std::min<size_t>(65536, data->size() - offset));
        sink.done();
        return true;
      });
    });
    server_.Get("/truncated.zip", [this](const httplib::Request& req, httplib::Response& res) {
      count(req);
      auto data = std::make_shared<std::string>(body());
      // Half the announced bytes go out on the first call. Returning false then ends the response
      // short of its Content-Length.
      res.set_content_provider(data->size(), "application/zip", [data](size_t offset, size_t, httplib::DataSink& sink) {
        if (offset == 0) sink.write(data->data(), data->size() / 2);
        return false;
      });
    });
    // The archive with its length, in `pieces` pieces `delay_ms` apart.
    server_.Get("/slow.zip", [this](const httplib::Request& req, httplib::Response& res) {
      count(req);
      auto data = std::make_shared<std::string>(body());
      // The pieces and delay_ms query parameters shape the response. Each piece is the size
      // divided by pieces and rounded up; for example, 1000 bytes in 20 pieces is 50 bytes each,
      // one every delay.
      size_t pieces = std::stoul(req.get_param_value("pieces"));
      auto delay = std::chrono::milliseconds(std::stoi(req.get_param_value("delay_ms")));
      size_t piece = (data->size() + pieces - 1) / pieces;
      res.set_content_provider(data->size(), "application/zip",
                               [data, piece, delay](size_t offset, size_t length, httplib::DataSink& sink) {
                                 std::this_thread::sleep_for(delay);
                                 return sink.write(data->data() + offset, std::min(piece, length));
                               });
    });
    // A body that never ends, without a length; `delay_ms` makes it trickle.
    server_.Get("/endless.zip", [this](const httplib::Request& req, httplib::Response& res) {
      count(req);
      // With delay_ms, each call waits that long and writes 16 bytes. Without it, each call writes
      // 16 KiB at once, so only the client's own bound ends the body.
      auto delay = std::chrono::milliseconds(req.has_param("delay_ms") ? std::stoi(req.get_param_value("delay_ms")) : 0);
      res.set_chunked_content_provider("application/zip", [delay](size_t, httplib::DataSink& sink) {
        if (delay.count() > 0) std::this_thread::sleep_for(delay);
        static const std::string piece(16384, 'e');
        return sink.write(piece.data(), delay.count() > 0 ? 16 : piece.size());
      });
    });
    // Announces 10 GB, then sends until the client goes away.
    server_.Get("/announced-huge.zip", [this](const httplib::Request& req, httplib::Response& res) {
      count(req);
      // The announced length is 10 GB, and 16 KiB pieces follow until the client gives up.
      res.set_content_provider(10'000'000'000ull, "application/zip", [](size_t, size_t, httplib::DataSink& sink) {
        static const std::string piece(16384, 'h');
        return sink.write(piece.data(), piece.size());
      });
    });
    server_.Get(R"(/status/(\d+))", [this](const httplib::Request& req, httplib::Response& res) {
      count(req);
      // The status is the number captured from the path, for example /status/404 gives 404, with a
      // short text body.
      res.status = std::stoi(req.matches[1]);
      res.set_content("no", "text/plain");
    });
    server_.Get("/redirect", [this](const httplib::Request& req, httplib::Response& res) {
      count(req);
      // The redirect points at /asf.zip on the same server, so following it makes two hits.
      res.set_redirect("/asf.zip", 302);
    });
    // Binding to any port on loopback gives a free one. The constructor returns only once the
    // server runs, so a request made right after construction finds it listening.
    port = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~ArchiveServer() {
    // The server stops before its thread is joined, since listen_after_bind returns only after
    // stop.
    server_.stop();
    thread_.join();
  }

  // Handlers read the body on server threads, so it is replaced under the same mutex they take.
  void set_body(std::string data) {
    std::lock_guard lock(mutex_);
    body_ = std::move(data);
  }
  int hits() {
    std::lock_guard lock(mutex_);
    return hits_;
  }
  std::vector<std::string> user_agents() {
    std::lock_guard lock(mutex_);
    return user_agents_;
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }

  int port = 0;

 private:
  std::string body() {
    std::lock_guard lock(mutex_);
    return body_;
  }
  void count(const httplib::Request& req) {
    std::lock_guard lock(mutex_);
    ++hits_;
    user_agents_.push_back(req.get_header_value("User-Agent"));
  }

  httplib::Server server_;
  std::thread thread_;
  std::mutex mutex_;
  std::string body_;
  int hits_ = 0;
  std::vector<std::string> user_agents_;
};

// An executable program, the archive's own ASF.json, and a 10,000-byte library make up a minimal
// release.
std::vector<ZipEntry> release_entries() {
  return {
      {"ArchiSteamFarm", "#!/bin/sh\nexit 0\n", S_IFREG | 0755},
      {"config/", "", S_IFDIR | 0755},
      {"config/ASF.json", "{\"archive\": true}"},
      {"lib/", "", S_IFDIR | 0755},
      {"lib/ArchiSteamFarm.dll", std::string(10000, 'd')},
  };
}

// Members are built in declaration order, so home sets HOME before anything else runs, and it is
// destroyed last, after the server has stopped.
class Install : public ::testing::Test {
 protected:
  void SetUp() override {
    // Every test starts with the release served at /asf.zip, its digest already in wiring, and
    // short engine timings.
    serve(make_zip(release_entries()));
    wiring.timings = quick_timings();
  }
  void serve(std::string zip, const std::string& path = "/asf.zip") {
    // The digest is computed from the same bytes that are served, so the checksum passes unless a
    // test replaces one of them.
    wiring.sha512 = sha512_hex(zip);
    wiring.archive_url = web.url(path);
    web.set_body(std::move(zip));
  }
  EngineResult install() { return engine_install(shell, engine, wiring); }
  // Every event the shell received must be "engine-progress". Their payloads are returned in
  // order.
  std::vector<json> progress() {
    std::vector<json> out;
    for (auto& e : shell.events()) {
      EXPECT_EQ(e.name, "engine-progress");
      out.push_back(e.payload);
    }
    return out;
  }
  // An installed engine whose configuration the user has filled in.
  void old_engine(bool with_config) {
    put_file(home.engine / "ArchiSteamFarm", "old program");
    put_file(home.engine / ".qelvane-engine", "6.3.10.1");
    put_file(home.engine / "old-only.dll", "gone after the install");
    if (with_config) {
      put_file(home.engine / "config/ASF.json", "{\"user\": true}");
      put_file(home.engine / "config/main.json", "{\"SteamLogin\": \"user\"}");
      put_file(home.engine / "config/main.db", "bot sign-in data");
    }
  }

  TempHome home;
  ArchiveServer web;
  MemoryShell shell;
  Engine engine;
  EngineWiring wiring;
};

// The user's config as tree() lists it, with "config/" as the folder's own entry.
const std::map<std::string, std::string> kUserConfig = {
    {"config/", ""},
    {"config/ASF.json", "{\"user\": true}"},
    {"config/main.db", "bot sign-in data"},
    {"config/main.json", "{\"SteamLogin\": \"user\"}"},
};

// The tree a successful install leaves: the marker naming the release, the program, and the
// library folder, merged with the config the case expects.
std::map<std::string, std::string> with_release(const std::map<std::string, std::string>& config) {
  std::map<std::string, std::string> out = {
      {".qelvane-engine", "6.3.11.7"},
      {"ArchiSteamFarm", "#!/bin/sh\nexit 0\n"},
      {"lib/", ""},
      {"lib/ArchiSteamFarm.dll", std::string(10000, 'd')},
  };
  out.insert(config.begin(), config.end());
  return out;
}

}  // namespace

TEST_F(Install, FirstInstallUnpacksTheReleaseAndWritesTheMarkerLast) {
  // Success is a null json. install() runs again in the message only when the assertion fails.
  ASSERT_EQ(install(), json(nullptr)) << error_of(install());
  EXPECT_EQ(tree(home.engine), with_release({{"config/", ""}, {"config/ASF.json", "{\"archive\": true}"}}));
  EXPECT_FALSE(fs::exists(home.staging));
  struct stat st {};
  ASSERT_EQ(::stat((home.engine / "ArchiSteamFarm").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_EQ(installed_engine_version(home.engine), "6.3.11.7");
  // A single request, carrying the program's own User-Agent.
  EXPECT_EQ(web.user_agents(), std::vector<std::string>{"Qelvane/0.3.0"});
}

TEST_F(Install, ReinstallCarriesTheOldConfigOrKeepsTheArchives) {
  struct Case {
    const char* name;
    bool old_config;
    std::map<std::string, std::string> config;
  } cases[] = {
      {"old config replaces the archive's", true, kUserConfig},
      {"no old config: the archive's stays", false, {{"config/", ""}, {"config/ASF.json", "{\"archive\": true}"}}},
  };
  for (const auto& c : cases) {
    fs::remove_all(home.engine);
    old_engine(c.old_config);
    // The folders are widened to 0755 before the install, so the checks below show that the
    // install itself narrows them to 0700.
    fs::permissions(home.data, fs::perms(0755));
    if (c.old_config) fs::permissions(home.engine / "config", fs::perms(0755));
    ASSERT_EQ(install(), json(nullptr)) << c.name;
    // With old config, the user's files replace the archive's ASF.json. Without it, the archive's
    // stays. old-only.dll never reaches the new tree.
    EXPECT_EQ(tree(home.engine), with_release(c.config)) << c.name;
    EXPECT_FALSE(fs::exists(home.staging)) << c.name;
    // It holds the IPC password and the bots' sign-in data, whatever the archive or an earlier
    // version made of the folders.
    EXPECT_EQ(fs::status(home.data).permissions(), fs::perms::owner_all) << c.name;
    EXPECT_EQ(fs::status(home.engine / "config").permissions(), fs::perms::owner_all) << c.name;
  }
}

TEST_F(Install, FailuresBeforeUnpackingLeaveTheDiskAsItWas) {
  old_engine(true);
  put_file(home.staging / "leftover", "from an earlier failure");
  // The snapshot includes the staging leftover. A failure before unpacking must not even remove
  // that.
  auto before = tree(home.data);
  std::string gone_url;
  {
    ArchiveServer tmp;
    // The temporary server is destroyed at the end of this block, so its URL has no listener
    // anymore.
    gone_url = tmp.url("/asf.zip");
  }  // nobody listens there any more

  std::string good_digest = wiring.sha512;
  struct Case {
    const char* name;
    std::string url;
    std::string digest;
    std::string error;  // exact, or a prefix when it ends with ": "
  } cases[] = {
      {"digest differs", web.url("/asf.zip"), sha512_hex("something else"), "checksum_mismatch"},
      {"truncated archive", web.url("/truncated.zip"), good_digest, "download_failed: "},
      {"not found", web.url("/status/404"), good_digest, "download_failed: The requested URL returned error: 404"},
      {"server error", web.url("/status/503"), good_digest, "download_failed: The requested URL returned error: 503"},
      {"nobody listens", gone_url, good_digest, "download_failed: "},
  };
  for (const auto& c : cases) {
    wiring.archive_url = c.url;
    wiring.sha512 = c.digest;
    auto r = install();
    ASSERT_FALSE(r) << c.name;
    // An expected text ending in ": " is checked as a prefix, because libcurl's wording for a
    // truncated body or a refused connect varies.
    if (c.error.ends_with(": ")) {
      EXPECT_THAT(r.error(), StartsWith(c.error)) << c.name;
    } else {
      EXPECT_EQ(r.error(), c.error) << c.name;
    }
    EXPECT_EQ(tree(home.data), before) << c.name;
  }
}

TEST_F(Install, FollowsRedirectsAndRemovesALeftoverStagingFolder) {
  old_engine(true);
  put_file(home.staging / "leftover", "from an earlier failure");
  put_file(home.staging / "config/ASF.json", "{\"archive\": true}");
  // The digest is set for the archive, and the URL points at the redirect that leads to it.
  serve(make_zip(release_entries()), "/redirect");
  ASSERT_EQ(install(), json(nullptr)) << error_of(install());
  EXPECT_EQ(tree(home.engine), with_release(kUserConfig));
  EXPECT_FALSE(fs::exists(home.staging));
  // Two hits: the redirect and the archive it leads to.
  EXPECT_EQ(web.hits(), 2);
}

TEST_F(Install, RefusesUnsafeArchivesAndKeepsTheOldEngine) {
  old_engine(true);
  auto before = tree(home.engine);
  // Each unsafe entry is added to an otherwise complete release: a parent step, a drive letter,
  // and a link to the root.
  for (auto bad : std::vector<ZipEntry>{{"../escaped", "x"}, {"C:/escaped", "x"}, {"link", "/", S_IFLNK | 0777}}) {
    auto entries = release_entries();
    entries.push_back(bad);
    serve(make_zip(entries));
    auto r = install();
    ASSERT_FALSE(r) << bad.name;
    EXPECT_THAT(r.error(), StartsWith("unpack_failed: ")) << bad.name;
    EXPECT_EQ(tree(home.engine), before) << bad.name;
    // A failed unpack must leave the old engine unchanged and remove the staging folder, and
    // nothing may appear beside it.
    EXPECT_FALSE(fs::exists(home.staging)) << bad.name;  // nothing half-extracted stays behind
    EXPECT_FALSE(fs::exists(home.data / "escaped"));
  }
  // serve() sets the right digest, so this body passes the checksum and then fails to unpack.
  serve("PK but not really a zip");
  EXPECT_THAT(error_of(install()), StartsWith("unpack_failed: "));
  EXPECT_EQ(tree(home.engine), before);
}

TEST_F(Install, RefusedWhileAnEngineRunsButNotAfterItEnded) {
  // A live sleeper is stored, so the install refuses before any download. No hit, and the engine
  // folder is never created.
  store(engine, sleeper(), 9);
  EXPECT_EQ(error_of(install()), "engine_running");
  EXPECT_EQ(web.hits(), 0);
  EXPECT_FALSE(fs::exists(home.engine));
  stop_engine(engine, {.stop_interval = std::chrono::milliseconds(1), .stop_checks = 1});

  // A dead child no longer blocks the install, which clears the slot as it goes.
  store(engine, ended_child(), 9);
  EXPECT_EQ(install(), json(nullptr));
  EXPECT_FALSE(engine.lock().slot().has_value());
}

// An engine started while the new release downloads keeps its folder: the install answers
// "engine_running" instead of swapping the folder away under it.
TEST_F(Install, AStartDuringTheDownloadKeepsTheRunningEnginesFolder) {
  // The fake engine is put in place as an installed, executable engine with an older marker.
  put_file(home.engine / "ArchiSteamFarm", slurp(FAKE_ENGINE));
  fs::permissions(home.engine / "ArchiSteamFarm", fs::perms(0755));
  put_file(home.engine / ".qelvane-engine", "6.3.10.1");
  std::string release = slurp(FAKE_ENGINE_ZIP);
  // Twenty pieces 100 ms apart keep the download running about 2 s, so the start below lands in
  // the middle of it.
  serve(release, "/slow.zip?pieces=20&delay_ms=100");

  EngineResult installed;
  std::thread installing([&] { installed = install(); });
  while (web.hits() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  auto started = engine_start(engine, wiring, std::nullopt, std::nullopt);
  installing.join();
  ASSERT_EQ(started, json(nullptr)) << error_of(started);
  pid_t pid = engine.lock().slot()->child.pid();

  EXPECT_EQ(error_of(installed), "engine_running");
  // The running engine's working folder, read through /proc, must still be the engine folder, and
  // the version must still be the old one.
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(pid) + "/cwd"), home.engine) << "the folder was swapped";
  EXPECT_EQ(installed_engine_version(home.engine), "6.3.10.1");
  EXPECT_FALSE(fs::exists(home.staging));
  auto answer = asf_request(engine, wiring, "GET", "/Api/ASF", std::nullopt);
  EXPECT_TRUE(answer && answer->value("Success", false)) << error_of(answer);

  // Once the engine has stopped, the same release installs.
  stop_engine(engine, wiring.timings);
  serve(release);
  EXPECT_EQ(install(), json(nullptr));
  EXPECT_EQ(installed_engine_version(home.engine), "6.3.11.7");
}

// A start that comes while the install replaces the folders waits, then runs the new engine.
TEST_F(Install, AStartDuringTheSwapWaitsForTheNewEngine) {
  put_file(home.engine / "ArchiSteamFarm", slurp(FAKE_ENGINE));
  fs::permissions(home.engine / "ArchiSteamFarm", fs::perms(0755));
  put_file(home.engine / ".qelvane-engine", "6.3.10.1");
  put_file(home.engine / "config/main.json", "{\"SteamLogin\": \"user\"}");
  serve(slurp(FAKE_ENGINE_ZIP));

  EngineResult started;
  std::thread starting;
  bool ran_meanwhile = true;
  // The fault hook is called with the name of each swap step. Returning 0 lets the step go on. At
  // "remove_old" a start is launched, and after 500 ms the hook records whether an engine has been
  // stored in the meantime.
  wiring.fault = [&](std::string_view step) {
    if (step == "remove_old") {
      starting = std::thread([&] { started = engine_start(engine, wiring, std::nullopt, std::nullopt); });
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      ran_meanwhile = engine.lock().slot().has_value();
    }
    return 0;
  };
  EXPECT_EQ(install(), json(nullptr));
  starting.join();
  EXPECT_FALSE(ran_meanwhile) << "an engine started in the middle of the swap";
  // The start finishes once the swap is done. It runs the new engine from the engine folder, with
  // the user's bot config intact.
  ASSERT_EQ(started, json(nullptr)) << error_of(started);
  pid_t pid = engine.lock().slot()->child.pid();
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(pid) + "/cwd"), home.engine);
  EXPECT_EQ(installed_engine_version(home.engine), "6.3.11.7");
  EXPECT_EQ(slurp(home.engine / "config/main.json"), "{\"SteamLogin\": \"user\"}");
  stop_engine(engine, wiring.timings);
}

TEST_F(Install, ProgressWithAnnouncedLength) {
  // Random bytes do not compress, so the archive is large enough for several steps.
  std::mt19937 rng(7);
  std::string noise(1'500'000, '\0');
  for (auto& ch : noise) ch = static_cast<char>(rng());
  std::string zip = make_zip({{"ArchiSteamFarm", "x", S_IFREG | 0755}, {"noise.bin", noise}});
  serve(zip);
  ASSERT_EQ(install(), json(nullptr));
  auto events = progress();
  // With 1.5 MB of noise and more than 262,144 bytes between events, at least five events are
  // expected. Every event reports the full size as its total.
  ASSERT_GE(events.size(), 5u);
  std::uint64_t last = 0;
  for (size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(events[i]["total"], zip.size());
    std::uint64_t done = events[i]["done"];
    if (i + 1 < events.size()) {
      EXPECT_GT(done - last, 262144u) << i;
    }
    last = done;
  }
  // The last event, which may follow a smaller step, reports the whole archive, and it serializes
  // exactly like serialize_progress.
  EXPECT_EQ(events.back()["done"], zip.size());
  EXPECT_EQ(to_compact(events.back()), serialize_progress({zip.size(), zip.size()}));
}

TEST_F(Install, ProgressWithoutAnnouncedLength) {
  std::mt19937 rng(11);
  std::string noise(1'000'000, '\0');
  for (auto& ch : noise) ch = static_cast<char>(rng());
  std::string zip = make_zip({{"ArchiSteamFarm", "x", S_IFREG | 0755}, {"noise.bin", noise}});
  serve(zip, "/chunked.zip");
  ASSERT_EQ(install(), json(nullptr));
  auto events = progress();
  ASSERT_GE(events.size(), 2u);
  std::uint64_t last = 0;
  for (auto& e : events) {
    // Without a length, total stays 0. Each event, the last one included, must come more than
    // 262,144 bytes after the one before.
    EXPECT_EQ(e["total"], 0);
    std::uint64_t done = e["done"];
    EXPECT_GT(done - last, 262144u);
    last = done;
  }
  EXPECT_LE(last, zip.size());
}

TEST_F(Install, ExactlyOneStepInOneGoGivesOneEvent) {
  // Exactly 262,144 bytes, one step, arriving at once, give a single event with done equal to
  // total. The body is no zip, so the install then fails to unpack.
  std::string body(262144, 'q');
  serve(body);
  EXPECT_THAT(error_of(install()), StartsWith("unpack_failed: "));
  auto events = progress();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(to_compact(events[0]), R"({"done":262144,"total":262144})");
}

// The swap can fail after the user's configuration moved into the staging folder; it must find
// its way back into the engine folder and survive the next install.
TEST_F(Install, TheUsersConfigSurvivesAFailedSwap) {
  struct Case {
    const char* name;
    std::vector<std::string> failing;
    // config_back_at_once says whether the user's config is back in the engine folder after the
    // failure, or still waiting in staging.
    bool config_back_at_once;
  } cases[] = {
      {"old folder cannot be removed", {"remove_old"}, true},
      {"staging cannot be renamed", {"swap"}, true},
      {"staging cannot be renamed nor the config moved back", {"swap", "restore"}, false},
  };
  for (const auto& c : cases) {
    fs::remove_all(home.engine);
    fs::remove_all(home.staging);
    old_engine(true);
    std::vector<std::string> failing = c.failing;
    // The hook fails each listed step with EIO, and the install reports that error's text.
    wiring.fault = [&failing](std::string_view step) {
      for (auto& f : failing) {
        if (f == step) return EIO;
      }
      return 0;
    };
    EXPECT_EQ(error_of(install()), "Input/output error") << c.name;
    std::map<std::string, std::string> config_now;
    // The user's config is looked for in the engine folder or in staging, depending on the case.
    // It must be whole in either place.
    for (auto& [k, v] : tree(c.config_back_at_once ? home.engine : home.staging)) {
      if (k.starts_with("config/")) config_now[k] = v;
    }
    EXPECT_EQ(config_now, kUserConfig) << c.name;
    EXPECT_NE(installed_engine_version(home.engine), "6.3.11.7") << c.name;
    // The staging folder stays only while it holds the user's configuration.
    EXPECT_EQ(fs::exists(home.staging), !c.config_back_at_once) << c.name;

    // The next install, with nothing failing, carries the configuration into the new engine.
    wiring.fault = nullptr;
    ASSERT_EQ(install(), json(nullptr)) << c.name;
    EXPECT_EQ(tree(home.engine), with_release(kUserConfig)) << c.name;
    EXPECT_FALSE(fs::exists(home.staging)) << c.name;
  }
}

// An archive packed where files carry no Unix permissions (or lose them) must still give a
// program that starts.
TEST_F(Install, TheProgramIsExecutableWhateverTheArchiveSays) {
  struct Case {
    const char* name;
    unsigned mode;
  } cases[] = {
      {"no Unix attributes", 0},
      {"0644", S_IFREG | 0644},
      {"0600", S_IFREG | 0600},
      {"0755", S_IFREG | 0755},
  };
  for (const auto& c : cases) {
    fs::remove_all(home.engine);
    auto entries = release_entries();
    // entries[0] is the program. A library file with the same mode shows which file the install
    // changes.
    entries[0].mode = c.mode;
    entries.push_back({"lib/data.json", "{}", c.mode});
    serve(make_zip(entries));
    ASSERT_EQ(install(), json(nullptr)) << c.name;
    struct stat st {};
    ASSERT_EQ(::stat((home.engine / "ArchiSteamFarm").c_str(), &st), 0) << c.name;
    // Whatever the archive gives, the program ends up 0755 and can be executed.
    EXPECT_EQ(st.st_mode & 07777, 0755u) << c.name;
    EXPECT_EQ(::access((home.engine / "ArchiSteamFarm").c_str(), X_OK), 0) << c.name;
    // Only the program is changed; other files keep what the archive gives.
    ASSERT_EQ(::stat((home.engine / "lib/data.json").c_str(), &st), 0) << c.name;
    // The library file keeps the execute bits the archive gave it. No attributes means 0644, so no
    // execute bits.
    EXPECT_EQ(st.st_mode & 0111, c.mode & 0111) << c.name;
  }
}

TEST_F(Install, TheDownloadIsBoundedBySize) {
  old_engine(true);
  auto before = tree(home.data);
  // 1 MiB is 1,048,576 bytes, the number the error text must give.
  wiring.max_archive_bytes = 1 << 20;
  struct Case {
    const char* name;
    std::string path;
  } cases[] = {
      {"endless body without a length", "/endless.zip"},
      {"announced length above the bound", "/announced-huge.zip"},
  };
  for (const auto& c : cases) {
    wiring.archive_url = web.url(c.path);
    EXPECT_EQ(error_of(install()), "download_failed: the archive is larger than 1048576 bytes") << c.name;
    EXPECT_EQ(tree(home.data), before) << c.name;
    // No progress event may report more than the bound, and the data folder stays as it was.
    for (auto& e : progress()) EXPECT_LE(e["done"].get<std::uint64_t>(), 1u << 20) << c.name;
  }
  // An archive of exactly the bound is fine.
  std::string zip = make_zip(release_entries());
  // An archive exactly at the bound must install.
  wiring.max_archive_bytes = zip.size();
  serve(zip);
  EXPECT_EQ(install(), json(nullptr));
}

namespace {

// Rewrites the uncompressed size that the local header and the central directory give for the
// first entry of a zip made by make_zip (one entry, no zip64).
std::string with_declared_size(std::string zip, std::uint32_t size) {
  // Writes `size` as four little-endian bytes. For example, 1000 (0x3E8) becomes E8 03 00 00.
  auto put = [&](size_t at) {
    for (int i = 0; i < 4; ++i) zip[at + i] = static_cast<char>((size >> (8 * i)) & 0xff);
  };
  if (zip.compare(0, 4, "PK\x03\x04") != 0) throw std::runtime_error("no local header");
  // In a zip's local file header, the uncompressed size is the 4-byte field at offset 22, after
  // the signature, versions, flags, method, time, date, CRC and compressed size.
  put(22);
  size_t central = zip.find("PK\x01\x02");
  if (central == std::string::npos) throw std::runtime_error("no central directory");
  // In the central directory record, the same field sits at offset 24, which is two bytes later
  // because of the extra "version made by" field.
  put(central + 24);
  return zip;
}

}  // namespace

TEST_F(Install, TheUnpackedSizeIsBoundedAndNothingIsLeftBehind) {
  old_engine(true);
  auto before = tree(home.engine);
  wiring.max_unpacked_bytes = 1 << 20;
  // Two MiB of zero bytes compress to little, so the download stays small while the unpacked size
  // grows large.
  std::string zeros(2 << 20, '\0');  // compresses to a few kilobytes
  struct Case {
    const char* name;
    std::string zip;
  } cases[] = {
      {"entries declare more than the bound", make_zip({{"ArchiSteamFarm", "x", S_IFREG | 0755}, {"big.bin", zeros}})},
      {"many entries together", make_zip({{"a.bin", std::string(600'000, 'a')}, {"b.bin", std::string(600'000, 'b')}})},
      {"one entry declares 3 GB", with_declared_size(make_zip({{"sparse.bin", "tiny"}}), 3'000'000'000u)},
      {"one entry declares less than it holds", with_declared_size(make_zip({{"liar.bin", zeros}}), 1000)},
  };
  for (const auto& c : cases) {
    serve(c.zip);
    auto r = install();
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), "unpack_failed: the archive unpacks to more than 1048576 bytes") << c.name;
    EXPECT_FALSE(fs::exists(home.staging)) << c.name;
    EXPECT_EQ(tree(home.engine), before) << c.name;
  }
}

TEST_F(Install, FiveAtOnceEachFinishAndLeaveACompleteEngine) {
  auto entries = release_entries();
  // Two hundred extra library files make the unpack take long enough for the five installs to
  // overlap.
  for (int i = 0; i < 200; ++i) entries.push_back({"lib/part" + std::to_string(i) + ".dll", std::string(2000, 'p')});
  serve(make_zip(entries));
  old_engine(true);
  std::vector<EngineResult> results(5);
  std::vector<std::thread> threads;
  for (int i = 0; i < 5; ++i) threads.emplace_back([&, i] { results[i] = install(); });
  for (auto& t : threads) t.join();
  for (auto& r : results) EXPECT_EQ(error_of(r), "<ok null>");
  EXPECT_EQ(installed_engine_version(home.engine), "6.3.11.7");
  auto now = tree(home.engine);
  // The complete tree is the release plus the user's config plus the 200 parts, and every expected
  // entry has its content.
  EXPECT_EQ(now.size(), with_release(kUserConfig).size() + 200);
  for (auto& [k, v] : with_release(kUserConfig)) EXPECT_EQ(now[k], v) << k;
  EXPECT_FALSE(fs::exists(home.staging));
}

TEST_F(Install, AnExitStopsADownloadInFlight) {
  CancelFlag exiting{false};
  wiring.archive_url = web.url("/endless.zip?delay_ms=100");
  // At 16 bytes every 100 ms, 1600 bytes would take 100 pieces, about 10 s. Only the exit can end
  // the download sooner.
  wiring.max_archive_bytes = 1600;  // without the exit, this would end it after about 10 s
  std::thread exit_path([&] {
    while (web.hits() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The exit is set 300 ms after the download's first request reaches the server.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    exiting = true;
  });
  auto r = engine_install(shell, engine, wiring, &exiting);
  exit_path.join();
  EXPECT_EQ(error_of(r), "download_failed: cancelled: the program is exiting");
  EXPECT_FALSE(fs::exists(home.engine));
  EXPECT_FALSE(fs::exists(home.staging));
  // Once the exit has begun, a new install gives up at once as well.
  wiring.archive_url = web.url("/asf.zip");
  // The flag is still set, so a second install fails with the same text before it gets anywhere.
  EXPECT_EQ(error_of(engine_install(shell, engine, wiring, &exiting)), "download_failed: cancelled: the program is exiting");
}

// Over https the archive comes through redirects that stay on https; one to plain http is refused
// before anything is asked there, where anyone on the way could hand over another archive.
TEST_F(Install, TheDownloadNeverLeavesHttps) {
  fs::path files = home.root / "web";
  std::string zip = make_zip(release_entries());
  put_file(files / "asf.zip", zip);
  // A test CA signs the secure server's certificate. wiring.ca_file makes the download trust that
  // CA.
  auto tls = qelvane::testing::make_test_tls(home.root);
  qelvane::testing::FakeWebProcess secure(qelvane::testing::FakeWebTls{tls.server_cert, tls.server_key, tls.ca_cert},
                                          {"--root", files.string()});
  qelvane::testing::FakeWebProcess plain(std::nullopt, {"--root", files.string()});
  wiring.sha512 = sha512_hex(zip);
  wiring.ca_file = tls.ca_cert.string();

  // The secure server redirects to the plain server. The install must refuse the redirect, and the
  // plain server must log no request at all.
  wiring.archive_url = secure.origin() + "/redirect?to=" + plain.origin() + "/files/asf.zip";
  EXPECT_EQ(error_of(install()), "download_failed: " + std::string(kRedirectLeavesHttps));
  EXPECT_EQ(plain.requests(), json::array());
  EXPECT_FALSE(fs::exists(home.engine));
  EXPECT_FALSE(fs::exists(home.staging));

  // A relative redirect stays on https, and that archive installs.
  wiring.archive_url = secure.origin() + "/redirect?to=/files/asf.zip";
  ASSERT_EQ(install(), json(nullptr)) << error_of(install());
  EXPECT_EQ(installed_engine_version(home.engine), "6.3.11.7");
}

// Memory running out in the middle of the download stops it with that text; it must not unwind
// through libcurl and end the program.
TEST_F(Install, RunningOutOfMemoryFailsTheDownloadOnly) {
  class StarvedShell : public MemoryShell {
   public:
    // Every progress event throws bad_alloc from inside the download. The install must turn it
    // into its own failure text and leave nothing on disk.
    void emit(std::string_view, const json&) override { throw std::bad_alloc(); }
  } starved;
  EXPECT_EQ(error_of(engine_install(starved, engine, wiring)), "download_failed: out of memory");
  EXPECT_FALSE(fs::exists(home.engine));
  EXPECT_FALSE(fs::exists(home.staging));
}

TEST(AsfCall, AnExitEndsARequestTheEngineDoesNotAnswer) {
  // The server never answers, so only the exit flag can end the request.
  RawServer silent([](const std::string&) { return std::nullopt; });
  CancelFlag exiting{false};
  std::thread exit_path([&] {
    while (silent.requests().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    exiting = true;
  });
  auto begin = std::chrono::steady_clock::now();
  // The limit is the real one: only the exit can end this request early.
  auto r = asf_call("GET", "/Api/ASF", std::nullopt, silent.port, kPassword, std::chrono::milliseconds(60'000), &exiting);
  auto took = std::chrono::steady_clock::now() - begin;
  exit_path.join();
  EXPECT_EQ(error_of(r), "cancelled: the program is exiting");
  EXPECT_LT(took, std::chrono::seconds(20));
}
