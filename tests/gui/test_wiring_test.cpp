// The test build's wiring file: what it may set, and that a file it refuses changes nothing.
#include <gtest/gtest.h>

#include "app/app.hpp"
#include "core/memory_shell.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace qelvane {
// Applies the file named by QELVANE_TEST_WIRING to the App's wiring; the tests below expect
// success when the variable is unset, and an error text prefixed with the variable's name when a
// file is refused.
std::expected<void, std::string> apply_test_wiring(App& app);
}

namespace {

using namespace qelvane;
namespace fs = std::filesystem;

class TestWiring : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the trailing XXXXXX in place, so the template must be a writable array, and
    // dir_ then names the created folder.
    char pattern[] = "/tmp/qelvane-wiring-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  // Unsetting the variable keeps one test's file from reaching the next; the error_code overload
  // of remove_all does not throw.
  void TearDown() override {
    ::unsetenv("QELVANE_TEST_WIRING");
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  void use(const std::string& text) {
    // The temporary stream is flushed and closed at the end of this statement, so the file is
    // complete before the variable points at it.
    std::ofstream(dir_ / "wiring.json") << text;
    ::setenv("QELVANE_TEST_WIRING", (dir_ / "wiring.json").c_str(), 1);
  }

  fs::path dir_;
  // Shared by every App a test builds.
  MemoryShell shell;
  Runtime runtime;
};

TEST_F(TestWiring, SetsEveryWiringItNames) {
  // Names every section and member the tests use, each with a distinct value, so a value copied
  // into the wrong field shows up.
  use(R"({"engine":{"version":"9.9","archive_url":"https://127.0.0.1:1/e.zip","sha512":"ab"},
          "extras":{"service_origin":"https://127.0.0.1:2","market_origin":"https://127.0.0.1:3",
                    "telegram_origin":"https://127.0.0.1:4","ca_file":"/ca.pem"},
          "updater":{"service_origin":"https://127.0.0.1:5","ca_file":"/ca2.pem","public_key":"00"},
          "achievements":{"program":"/child","steam_folder":"/steam"}})");
  App app{.shell = shell, .runtime = runtime, .args = {}, .engine = {}, .pending = {}};
  ASSERT_TRUE(apply_test_wiring(app));
  EXPECT_EQ(app.engine_wiring.version, "9.9");
  EXPECT_EQ(app.engine_wiring.archive_url, "https://127.0.0.1:1/e.zip");
  EXPECT_EQ(app.engine_wiring.sha512, "ab");
  EXPECT_EQ(app.extras.service_origin, "https://127.0.0.1:2");
  EXPECT_EQ(app.extras.market_origin, "https://127.0.0.1:3");
  EXPECT_EQ(app.extras.telegram_origin, "https://127.0.0.1:4");
  EXPECT_EQ(app.extras.ca_file, "/ca.pem");
  EXPECT_EQ(app.updater.service_origin, "https://127.0.0.1:5");
  EXPECT_EQ(app.updater.ca_file, "/ca2.pem");
  EXPECT_EQ(app.updater.public_key, "00");
  EXPECT_EQ(app.achievements.program, "/child");
  // steam_folder is callable; it must be set before it is called below.
  ASSERT_TRUE(app.achievements.steam_folder);
  EXPECT_EQ(app.achievements.steam_folder(), "/steam");
}

TEST_F(TestWiring, WithoutTheVariableOrWithAPartialFileTheRestStaysBuiltIn) {
  App app{.shell = shell, .runtime = runtime, .args = {}, .engine = {}, .pending = {}};
  // A default EngineWiring supplies the built-in values to compare against.
  const EngineWiring built_in;
  ASSERT_TRUE(apply_test_wiring(app));
  EXPECT_EQ(app.engine_wiring.archive_url, built_in.archive_url);
  EXPECT_EQ(app.updater.public_key, std::string(update_public_key()));

  // The same App is reused: a file naming only updater.public_key changes that member and leaves
  // the rest built-in.
  use(R"({"updater":{"public_key":"11"}})");
  ASSERT_TRUE(apply_test_wiring(app));
  EXPECT_EQ(app.updater.public_key, "11");
  EXPECT_EQ(app.updater.service_origin, std::string(kServiceOrigin));
  EXPECT_EQ(app.engine_wiring.archive_url, built_in.archive_url);
}

TEST_F(TestWiring, ARefusedFileChangesNothing) {
  struct Case {
    const char* name;
    const char* text;
  } cases[] = {
      {"not JSON", "{"},
      {"not an object", "[]"},
      {"unknown section", R"({"engine":{"version":"1"},"telegram":{}})"},
      {"unknown member", R"({"updater":{"public_key":"11","url":"x"}})"},
      {"not a string", R"({"updater":{"public_key":"11","ca_file":1}})"},
      {"section not an object", R"({"updater":{"public_key":"11"},"extras":"x"})"},
      {"duplicate member", R"({"updater":{"public_key":"11","public_key":"22"}})"},
  };
  // Each case gets a fresh App, so a refused file is checked against built-in values and not
  // against an earlier case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    use(c.text);
    App app{.shell = shell, .runtime = runtime, .args = {}, .engine = {}, .pending = {}};
    auto applied = apply_test_wiring(app);
    ASSERT_FALSE(applied);
    EXPECT_TRUE(applied.error().starts_with("QELVANE_TEST_WIRING: ")) << applied.error();
    EXPECT_EQ(app.updater.public_key, std::string(update_public_key()));
    EXPECT_EQ(app.engine_wiring.version, std::string(kEngineVersion));
  }
  ::setenv("QELVANE_TEST_WIRING", (dir_ / "missing.json").c_str(), 1);
  App app{.shell = shell, .runtime = runtime, .args = {}, .engine = {}, .pending = {}};
  EXPECT_FALSE(apply_test_wiring(app));
}

}  // namespace
