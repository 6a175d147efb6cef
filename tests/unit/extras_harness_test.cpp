// The five online commands through the real command layer in the harness, against the fake web
// over HTTPS with a CA made for the test.
#include "support/fake_web_process.hpp"
#include "support/harness_process.hpp"
#include "support/temp_home.hpp"
#include "support/test_tls.hpp"

#include <gtest/gtest.h>

namespace qelvane {
namespace {

using testing::FakeWebProcess;
using testing::HarnessProcess;
using testing::TempHome;

// Shaped as digits, a colon and 26 letters so it passes the token check. The fake web's telegram
// scenario below is keyed to this exact token, so a different token of the same shape is answered
// with bad_token.
constexpr const char* kToken = "4242:abcdefghijklmnopqrstuvwxyz";

class ExtrasHarness : public ::testing::Test {
 protected:
  // Every origin points at the one fake web, which serves all four services. The CA file is passed
  // in so a test can trust the right CA or a stranger's. A 1 ms market pause keeps the
  // page-by-page card lookup quick.
  std::vector<std::string> options(const std::string& ca) const {
    return {"--home", home.root().string(), "--service-origin", web.origin(), "--market-origin", web.origin(),
            "--telegram-origin", web.origin(), "--ca-file", ca, "--market-pause-ms", "1"};
  }
  TempHome home;
  // Members are built in declaration order, so home exists before the TLS files are written under
  // it, and those files exist before web starts with them.
  testing::TlsFiles tls = testing::make_test_tls(home.root());
  FakeWebProcess web{testing::FakeWebTls{tls.server_cert, tls.server_key, tls.ca_cert}};
};

TEST_F(ExtrasHarness, TheFiveCommandsAnswerFromTheFakeWeb) {
  const json feed = {{"v", 1}, {"sales", json::array()}, {"sets", {{"10", 8}}}};
  const json free = {{"v", 1}, {"steam", json::array({{{"appid", 5}}})}, {"keys", json::array()}};
  json items = json::array();
  // Twelve items at 3 cents each give the 12 cards and 36 cents checked below. Every hash name
  // starts with "620-", so all of them count for appid 620.
  for (int i = 0; i < 12; ++i) items.push_back({{"hash_name", "620-C" + std::to_string(i)}, {"sell_price", 3}, {"type", "Portal 2 Trading Card"}});
  web.scenario({{"feed", {{"json", feed}}},
                {"free", {{"json", free}}},
                {"market", {{"items", items}}},
                {"telegram", {{"token", kToken},
                              {"getUpdates", {{"json", {{"ok", true}, {"result", json::array({{{"message", {{"chat", {{"id", 31}, {"type", "private"}}}}}}})}}}}}}}});
  // Started after the scenario is set, so the harness's first calls already meet the scripted
  // answers.
  HarnessProcess harness(options(tls.ca_cert.string()));

  EXPECT_EQ(harness.invoke("feed_get"), json({{"ok", feed}}));
  EXPECT_EQ(harness.invoke("free_get"), json({{"ok", free}}));
  json set = harness.invoke("card_set", {{"appid", 620}});
  ASSERT_TRUE(set.contains("ok")) << set.dump();
  EXPECT_EQ(set["ok"]["cards"], 12);
  EXPECT_EQ(set["ok"]["cents"], 36);
  EXPECT_EQ(set["ok"]["name"], "Portal 2");
  // The trailing newline is trimmed before use, and 31 is the id of the one private chat in the
  // scripted updates.
  EXPECT_EQ(harness.invoke("telegram_link", {{"token", std::string(kToken) + "\n"}}), json({{"ok", 31}}));
  EXPECT_EQ(harness.invoke("telegram_send", {{"token", kToken}, {"chatId", 31}, {"text", "done"}}), json({{"ok", nullptr}}));
  EXPECT_EQ(harness.invoke("telegram_send", {{"token", "4242:short"}, {"chatId", 31}, {"text", "x"}}),
            json({{"error", "bad_token"}}));
  EXPECT_EQ(harness.invoke("telegram_link", {{"token", "4242:zyxwvutsrqponmlkjihgfedcba"}}), json({{"error", "bad_token"}}));

  // The cached answers stay on the PC.
  web.forget_requests();
  EXPECT_EQ(harness.invoke("feed_get"), json({{"ok", feed}}));
  EXPECT_EQ(harness.invoke("card_set", {{"appid", 620}}), set);
  EXPECT_EQ(web.requests().size(), 0u);
}

// The client trusts a CA the server was not issued by, so every connection fails in the handshake.
// The fake web therefore never logs a request. Commands with a null fall-back (feed, free list)
// give null, and the others give "offline".
TEST_F(ExtrasHarness, AnUnknownCertificateAuthorityIsRefused) {
  TempHome other;
  auto stranger = testing::make_test_tls(other.root());
  web.scenario({{"feed", {{"json", {{"v", 1}, {"sales", json::array()}, {"sets", json::object()}}}}},
                {"free", {{"json", {{"v", 1}, {"steam", json::array()}, {"keys", json::array()}}}}},
                {"market", {{"items", json::array()}}}});
  HarnessProcess harness(options(stranger.ca_cert.string()));
  EXPECT_EQ(harness.invoke("feed_get"), json({{"ok", nullptr}}));
  EXPECT_EQ(harness.invoke("free_get"), json({{"ok", nullptr}}));
  EXPECT_EQ(harness.invoke("card_set", {{"appid", 1}}), json({{"error", "offline"}}));
  EXPECT_EQ(harness.invoke("telegram_link", {{"token", kToken}}), json({{"error", "offline"}}));
  EXPECT_EQ(web.requests().size(), 0u);
}

}  // namespace
}  // namespace qelvane
