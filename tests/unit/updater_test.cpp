/*
 * Tests the updater at two levels. Version comparison, manifest decoding, signature checking and
 * sibling-file naming are pure functions, each checked against a table of cases.
 * clean_after_update runs in temporary folders, where an "exe.old" that cannot yet be deleted, or
 * a live process started from it, shows how long a start keeps trying. The UpdateInstall fixture
 * points update_install, update_check and settle_last_update at a loopback UpdateWeb service, a
 * program file in a temporary folder and a record path. A fault hook makes named steps fail with
 * an errno, and each test then checks the files beside the program, the record, the shell's
 * progress events and its exit code.
 */
#include "updater/updater.hpp"

#include "core/curl_https.hpp"
#include "core/memory_shell.hpp"
#include "platform/process.hpp"
#include "support/update_web.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <new>
#include <sstream>
#include <thread>

namespace qelvane {
namespace {

namespace fs = std::filesystem;
using testing::PublisherKey;
using testing::UpdateWeb;

// A unique scratch folder for one test, deleted with everything in it when the object goes out of
// scope.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "qelvane-update-XXXXXX").string();
    // mkdtemp fills in the XXXXXX of the writable buffer itself; without a folder no test can run,
    // so failure aborts.
    if (!::mkdtemp(tmpl.data())) std::abort();
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    // Gives the owner full rights on the top folder again before removing it; errors land in ec,
    // so the destructor never throws.
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Creates or truncates the file; a failed write is not reported here and shows up later as a
// content mismatch.
void write(const fs::path& p, std::string_view text) {
  std::ofstream(p, std::ios::binary) << text;
}

// Gives nullopt when the file cannot be opened, so a missing file differs from an empty one;
// otherwise the whole contents, byte for byte.
std::optional<std::string> read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// ---- versions -------------------------------------------------------------------------------

TEST(NewerVersion, ComparesDottedNumbers) {
  // newer is the expected result of newer_version(a, b), that is, whether a counts as later than
  // b.
  struct Case {
    const char* a;
    const char* b;
    bool newer;
  } cases[] = {
      {"0.3.1", "0.3.0", true},
      {"v0.4", "0.3.9", true},
      {"vv0.4.0", "0.3.0", true},          // every leading v goes
      {"1.10", "1.9", true},               // numbers, not text
      {"0.3.0", "0.3.0", false},
      {"0.3.0.0", "0.3.0", false},         // a missing place counts as 0
      {"0.3", "0.3.0", false},
      {"0.3.0-beta", "0.3.0", false},      // the last part is not a number: 0
      {"0.3.1-beta", "0.3.0", false},
      {"0.2.9", "0.3.0", false},
      {"V1.0.0", "0.3.0", false},          // capital V is no prefix: the first part is 0
      {"+1.0", "0.3.0", true},             // one leading plus is allowed
      {"++1.0", "0.3.0", false},
      {"-1.0", "0.3.0", false},
      {"+.4", "0.3.0", true},              // a lone plus counts as 0
      {" 1.0", "0.3.0", false},
      {"18446744073709551615", "0.3.0", true},
      {"18446744073709551616", "0.3.0", false},  // past 64 bits: 0
      {"0..4", "0.3.0", false},            // the empty part is 0, the next place decides
      {"", "0.3.0", false},
      {"0.3.0", "", true},
      {"0.3.0", "v0.2", true},
  };
  for (const auto& c : cases) EXPECT_EQ(newer_version(c.a, c.b), c.newer) << c.a << " over " << c.b;
}

// ---- manifest -------------------------------------------------------------------------------

TEST(Manifest, DecodesObjectAndArrayForms) {
  // error_part "" matches any error, because find("") returns 0; those failing cases only check
  // that decoding fails.
  struct Case {
    const char* text;
    bool ok;
    std::optional<std::string> notes;
    const char* error_part;  // a piece of the error text when it fails
  } cases[] = {
      {R"({"version":"1","url":"u","sha256":"s","signature":"g","notes":"n"})", true, "n", ""},
      {R"({"version":"1","url":"u","sha256":"s","signature":"g"})", true, std::nullopt, ""},
      {R"({"version":"1","url":"u","sha256":"s","signature":"g","notes":null})", true, std::nullopt, ""},
      {R"({"version":"1","url":"u","sha256":"s","signature":"g","extra":[1],"extra":2})", true, std::nullopt, ""},
      {R"(["1","u","s","g"])", true, std::nullopt, ""},
      {R"(["1","u","s","g","n"])", true, "n", ""},
      {R"(["1","u","s","g",null])", true, std::nullopt, ""},
      {R"(["1","u","s"])", false, std::nullopt, "invalid length 3, expected struct Manifest"},
      {R"(["1","u","s","g","n","x"])", false, std::nullopt, "invalid length 6"},
      {R"({"version":"1","url":"u","url":"v","sha256":"s","signature":"g"})", false, std::nullopt, "duplicate field `url`"},
      {R"({"version":"1","url":"u","sha256":"s","signature":"g","notes":null,"notes":"n"})", false, std::nullopt,
       "duplicate field `notes`"},
      {R"({"version":"1","url":"u","sha256":"s"})", false, std::nullopt, "missing field `signature`"},
      {R"({"version":1,"url":"u","sha256":"s","signature":"g"})", false, std::nullopt, "expected a string"},
      {R"({"version":"1","url":"u","sha256":"s","signature":"g","notes":5})", false, std::nullopt, "expected a string"},
      {R"(["1","u",3,"g"])", false, std::nullopt, "expected a string"},
      {R"("1.0")", false, std::nullopt, "expected struct Manifest"},
      {R"({"version":"1")", false, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    // The result holds either the decoded Manifest or the error text that error_part is searched
    // in.
    auto m = decode_manifest_text(c.text);
    ASSERT_EQ(m.has_value(), c.ok) << c.text << (m ? "" : " -> " + m.error());
    if (m) {
      // Every accepted case carries the same four strings, so only notes differs between them.
      EXPECT_EQ(m->version, "1");
      EXPECT_EQ(m->url, "u");
      EXPECT_EQ(m->sha256, "s");
      EXPECT_EQ(m->signature, "g");
      EXPECT_EQ(m->notes, c.notes) << c.text;
    } else {
      EXPECT_NE(m.error().find(c.error_part), std::string::npos) << c.text << " -> " << m.error();
    }
  }
}

// ---- signature ------------------------------------------------------------------------------

// 2^252 + 27742317777372353535851937790883648493, little-endian: the group order of Ed25519.
const unsigned char kOrder[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                  0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                                  0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};

// The same signature with the order added to its scalar half: valid under a lax check only.
std::string unreduced(const std::string& sig_hex) {
  // Parses the 128 hex digits into 64 bytes: bytes 0 to 31 are left alone, and bytes 32 to 63 hold
  // the little-endian scalar that gets the order added.
  std::vector<unsigned char> s(64);
  for (int i = 0; i < 64; ++i) s[i] = static_cast<unsigned char>(std::stoi(sig_hex.substr(2 * i, 2), nullptr, 16));
  unsigned carry = 0;
  // Byte-wise addition with carry, e.g. 0x20 + 0xed gives byte 0x0d and carry 1. Since the scalar
  // is below the order, which is about 2^252, the sum stays below 2^253 and no carry leaves byte
  // 31.
  for (int i = 0; i < 32; ++i) {
    unsigned sum = s[32 + i] + kOrder[i] + carry;
    s[32 + i] = static_cast<unsigned char>(sum);
    carry = sum >> 8;
  }
  return testing::to_hex(s.data(), s.size());
}

TEST(UpdateSignature, ChecksKeyAndSignature) {
  PublisherKey key;
  // The lambda always signs the lower-case digest captured here, whatever sha256 it stores in the
  // manifest. So the capitals case proves the verifier lower-cases the digest, and a digest
  // changed after signing breaks the message.
  const std::string sha = testing::sha256_hex("new build");
  auto signed_for = [&](const std::string& version, const std::string& sha256) {
    return Manifest{version, "https://x/new", sha256, key.sign_hex("QELVANE " + version + " " + sha), std::nullopt};
  };
  // Upper-case copy of the digest for the case whose manifest field differs from the signed text
  // only in case.
  std::string upper = sha;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));

  struct Case {
    const char* name;
    Manifest manifest;
    std::string key;
    std::string answer;  // empty: verifies
  } cases[] = {
      {"signed", signed_for("0.4.0", sha), key.public_hex(), ""},
      {"sha256 in capitals, lower-cased for the message", signed_for("0.4.0", upper), key.public_hex(), ""},
      {"leading v is part of the message", signed_for("v0.4.0", sha), key.public_hex(), ""},
      {"key in capitals", signed_for("0.4.0", sha),
       [&] { std::string k = key.public_hex(); for (auto& ch : k) ch = static_cast<char>(std::toupper(ch)); return k; }(), ""},
  };
  // Copied into a vector so that cases built from a mutated manifest can be appended below.
  std::vector<Case> all(std::begin(cases), std::end(cases));
  {
    Manifest m = signed_for("0.4.0", sha);
    m.signature = " \t" + m.signature + "\r\n\xE2\x80\xA8";  // white space around it, U+2028 included
    all.push_back({"white space around the signature", m, key.public_hex(), ""});
  }
  {
    Manifest m = signed_for("0.4.0", sha);
    // Two digits fewer leaves 126 hex digits; the "0" added next makes 127, an odd count.
    m.signature.pop_back();
    m.signature.pop_back();
    all.push_back({"126 hex digits", m, key.public_hex(), "bad_signature"});
    m.signature += "0";
    all.push_back({"odd length", m, key.public_hex(), "bad_signature"});
    m = signed_for("0.4.0", sha);
    // 'g' at index 10 keeps the length right but is not a hex digit.
    m.signature[10] = 'g';
    all.push_back({"not hex", m, key.public_hex(), "bad_signature"});
    m = signed_for("0.4.0", sha);
    // Same R and a scalar that is congruent but not reduced; a strict verifier must refuse it.
    m.signature = unreduced(m.signature);
    all.push_back({"scalar not reduced", m, key.public_hex(), "bad_signature"});
    m = signed_for("0.4.0", sha);
    // The version is part of the signed message, so changing it after signing, even by adding a
    // "v", must fail.
    m.version = "v0.4.0";
    all.push_back({"v added after signing", m, key.public_hex(), "bad_signature"});
    m = signed_for("0.4.0", sha);
    m.version = " 0.4.0";
    all.push_back({"version is not trimmed", m, key.public_hex(), "bad_signature"});
    m = signed_for("0.4.0", sha);
    m.sha256 = testing::sha256_hex("other build");
    all.push_back({"other digest", m, key.public_hex(), "bad_signature"});
    all.push_back({"another publisher", signed_for("0.4.0", sha), PublisherKey().public_hex(), "bad_signature"});
  }
  // A public key is 64 hex digits; the lengths, non-hex and non-point cases must give
  // bad_public_key, kept apart from bad_signature.
  std::string k = key.public_hex();
  all.push_back({"key of 62 digits", signed_for("0.4.0", sha), k.substr(0, 62), "bad_public_key"});
  all.push_back({"key of 66 digits", signed_for("0.4.0", sha), k + "00", "bad_public_key"});
  all.push_back({"key not hex", signed_for("0.4.0", sha), "zz" + k.substr(2), "bad_public_key"});
  all.push_back({"key is no curve point", signed_for("0.4.0", sha), "02" + std::string(62, '0'), "bad_public_key"});
  // The key the program carries by default is expected to be refused, so the tests here pass their
  // own key.
  all.push_back({"built-in placeholder", signed_for("0.4.0", sha), std::string(update_public_key()), "bad_public_key"});

  for (const auto& c : all) {
    // Success is mapped to the empty string, so one comparison covers both the verifying and the
    // refused cases.
    auto r = verify_update_signature(c.manifest, c.key);
    EXPECT_EQ(r ? std::string() : r.error(), c.answer) << c.name;
  }
}

// ---- files beside the program ---------------------------------------------------------------

TEST(SiblingExePath, ReplacesTheExtension) {
  struct Case {
    const char* program;
    const char* ext;
    const char* expected;
  } cases[] = {
      {"/opt/q/qelvane", "exe.new", "/opt/q/qelvane.exe.new"},
      {"/opt/q/qelvane", "exe.old", "/opt/q/qelvane.exe.old"},
      {"/opt/q/qelvane.exe", "exe.new", "/opt/q/qelvane.exe.new"},
      {"/opt/q/qelvane.bin", "exe.old", "/opt/q/qelvane.exe.old"},
      {"/opt/q/app.tar.gz", "exe.new", "/opt/q/app.tar.exe.new"},
      {"/opt/q.d/qelvane", "exe.new", "/opt/q.d/qelvane.exe.new"},  // a dot in a folder is no extension
  };
  // Replaces only the file name's last extension, or appends when there is none: "qelvane.bin"
  // with "exe.old" gives "qelvane.exe.old", and "app.tar.gz" gives "app.tar.exe.new".
  for (const auto& c : cases) EXPECT_EQ(sibling_exe_path(c.program, c.ext), fs::path(c.expected)) << c.program;
}

TEST(CleanAfterUpdate, DeletesWhatAnUpdateLeft) {
  // Deletable leftovers go at any start, plain or after an update, and the program itself is kept.
  for (bool updated : {false, true}) {
    TempDir dir;
    fs::path program = dir.path() / "qelvane";
    write(program, "program");
    write(dir.path() / "qelvane.exe.old", "old");
    write(dir.path() / "qelvane.exe.new", "half");
    std::vector<std::string> args{program.string()};
    if (updated) args.push_back("--updated");
    // An interval of 1 ms keeps any retrying short.
    clean_after_update(args, program, {.clean_interval = std::chrono::milliseconds(1)});
    EXPECT_FALSE(fs::exists(dir.path() / "qelvane.exe.old")) << updated;
    EXPECT_FALSE(fs::exists(dir.path() / "qelvane.exe.new")) << updated;
    EXPECT_EQ(read(program), "program");
  }
}

// "exe.old" cannot be deleted at first (a folder in its place); it becomes a plain file a moment
// later. Only a start with "--updated" keeps trying long enough to delete it.
TEST(CleanAfterUpdate, RetriesOnlyAfterAnUpdate) {
  for (bool updated : {false, true}) {
    TempDir dir;
    fs::path program = dir.path() / "qelvane";
    fs::path old_file = dir.path() / "qelvane.exe.old";
    write(program, "program");
    // A folder holding a file makes the delete fail until the thread below turns it into a plain
    // file.
    fs::create_directories(old_file / "busy");
    std::vector<std::string> args{program.string(), "--minimized"};
    if (updated) args.push_back("--updated");
    std::atomic<bool> freed{false};
    std::thread release;
    if (updated) {
      // After 200 ms the obstacle becomes a plain file that a later try can delete.
      release = std::thread([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        fs::remove_all(old_file);
        write(old_file, "old");
        freed = true;
      });
    }
    // 80 tries at 100 ms give a start with "--updated" about 8 s, far more than the 200 ms the
    // thread needs.
    clean_after_update(args, program, {.clean_interval = std::chrono::milliseconds(100), .clean_tries_updated = 80});
    // Joined before checking, so freed and the file state are final.
    if (release.joinable()) release.join();
    if (updated) {
      EXPECT_TRUE(freed);
      EXPECT_FALSE(fs::exists(old_file));
    } else {
      EXPECT_TRUE(fs::is_directory(old_file)) << "one try, then the start goes on";
    }
  }
}

// The previous program still runs from "exe.old" while the new one starts: after an update the
// start waits until it has ended, then deletes the file; a plain start does not wait for it.
// The previous program runs either under the name "exe.old", or, as after the install's swap,
// from the file that the program's path named when it started and that "exe.old" names now.
TEST(CleanAfterUpdate, WaitsForThePreviousProgramAfterAnUpdate) {
  // Four runs: plain start or "--updated", each with the previous program started as "exe.old" or
  // as the program path that is then swapped.
  for (bool swapped : {false, true})
  for (bool updated : {false, true}) {
    SCOPED_TRACE(std::string(updated ? "--updated" : "plain start") + (swapped ? ", swapped" : ", started as exe.old"));
    TempDir dir;
    fs::path program = dir.path() / "qelvane";
    fs::path old_file = dir.path() / "qelvane.exe.old";
    fs::path started_as = swapped ? program : old_file;
    // A copy of sleep under the chosen name, so the running process's program file is one inside
    // the scratch folder.
    fs::copy_file("/bin/sleep", started_as);
    fs::permissions(started_as, fs::perms(0755));
    // end_with_parent makes the sleep end with the test process as well.
    auto previous = spawn_process({.program = started_as, .args = {"60"}, .working_dir = {}, .end_with_parent = true,
                                   .new_session = false});
    ASSERT_TRUE(previous) << previous.error();
    // Kills and reaps the sleep on every way out of the iteration, including a failed ASSERT.
    struct EndIt {
      ChildProcess& child;
      ~EndIt() {
        child.kill();
        child.wait();
      }
    } end_it{*previous};
    // Running: /proc shows the file as its program.
    for (int i = 0; i < 200 && fs::read_symlink("/proc/" + std::to_string(previous->pid()) + "/exe") != started_as; ++i) {
      // Up to 200 × 10 ms for the exec to finish, after which /proc/<pid>/exe names the copied
      // file.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (swapped) {
      // The same steps as the install's swap: "exe.old" becomes a second name of the running file,
      // and a new file is renamed over the program path.
      ASSERT_EQ(::link(program.c_str(), old_file.c_str()), 0);
      write(dir.path() / "qelvane.exe.new", "program");
      fs::rename(dir.path() / "qelvane.exe.new", program);
    } else {
      // Without the swap the program path is an unrelated new file, while the previous program
      // keeps running as "exe.old".
      write(program, "program");
    }
    std::atomic<bool> ending{false};
    std::thread ender;
    if (updated) {
      // ending is set before the kill, so if clean_after_update returns with it already true, it
      // did not return before the 300 ms mark.
      ender = std::thread([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        ending = true;
        previous->kill();
        previous->wait();
      });
    }
    std::vector<std::string> args{program.string()};
    if (updated) args.push_back("--updated");
    // 400 tries at 50 ms allow up to 20 s of waiting for the previous program to end.
    clean_after_update(args, program, {.clean_interval = std::chrono::milliseconds(50), .clean_tries_updated = 400});
    // Read straight after the return and before the join, which would always make it true.
    bool waited = ending;
    if (ender.joinable()) ender.join();
    if (updated) {
      EXPECT_TRUE(waited) << "deleted while the previous program still ran";
      EXPECT_FALSE(fs::exists(old_file));
    } else {
      // A plain start must not delete the file a live process still runs from.
      EXPECT_TRUE(fs::exists(old_file)) << "deleted under the running program";
    }
  }
}

TEST(CleanAfterUpdate, ArgumentMustMatchExactly) {
  TempDir dir;
  fs::path program = dir.path() / "qelvane";
  // The folder makes the delete fail. With 1,000,000 tries at 1 ms a long wait would last about 17
  // minutes, so a quick return shows that no argument here counted as "--updated".
  fs::create_directories(dir.path() / "qelvane.exe.old" / "busy");
  // Neither of these asks for the long wait: this returns after one try.
  clean_after_update({program.string(), "--Updated", "--updated=1", "qelvane://--updated"}, program,
                     {.clean_interval = std::chrono::milliseconds(1), .clean_tries_updated = 1'000'000});
  EXPECT_TRUE(fs::is_directory(dir.path() / "qelvane.exe.old"));
}

// ---- check and install against the loopback service -----------------------------------------

// The new build is a script that records how it was started, beside itself.
constexpr std::string_view kNewBuild = "#!/bin/sh\nprintf '%s' \"$*\" > \"$0.started\"\n";

class UpdateInstall : public ::testing::Test {
 public:
  // Each test gets its own service, an executable program holding "old build", and wiring that
  // names the service, its CA, the test key, the program path and the record path.
  void SetUp() override {
    fs::create_directories(dir_.path() / "web");
    fs::create_directories(dir_.path() / "app");
    web_ = std::make_unique<UpdateWeb>(dir_.path() / "web");
    web_->set_file(std::string(kNewBuild));
    program_ = dir_.path() / "app" / "qelvane";
    write(program_, "old build");
    fs::permissions(program_, fs::perms(0755));
    wiring_.service_origin = web_->origin();
    wiring_.ca_file = web_->ca_file().string();
    wiring_.public_key = key_.public_hex();
    // The lambdas capture the paths by value, so copies of wiring_ made inside tests stay valid.
    wiring_.program_path = [p = program_]() -> std::expected<fs::path, std::string> { return p; };
    // The record lives in a data folder that SetUp does not create; record() reads null until
    // something writes the file.
    record_ = dir_.path() / "data" / "update.json";
    wiring_.record_path = [p = record_]() -> std::expected<fs::path, std::string> { return p; };
  }

  // Publishes a manifest signed with the test key for version at origin + route, whose digest is
  // of body.
  void offer(const std::string& version, const std::string& route, std::string_view body = kNewBuild) {
    web_->set_manifest(key_.manifest(version, web_->origin() + route, body).dump());
  }

  // Uses the function under test to name the sibling, so the tests look where the installer
  // writes.
  fs::path sibling(const char* ext) const { return sibling_exe_path(program_, ext); }

  // Waits for the started program's record; the script ends by itself right after writing it.
  std::optional<std::string> started_with() {
    fs::path record = program_.string() + ".started";
    // Up to 400 × 50 ms; an empty file counts as not yet written, because the script's redirection
    // creates the file before printf fills it.
    for (int i = 0; i < 400; ++i) {
      if (auto text = read(record); text && !text->empty()) return text;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return std::nullopt;
  }

  // The old program is still in place and no "exe.old" was kept for it.
  void expect_untouched() {
    EXPECT_EQ(read(program_), "old build");
    EXPECT_FALSE(fs::exists(sibling("exe.old")));
  }

  // What is remembered of the last install: {"state","version"}, or null without a record.
  json record() const {
    // A missing record reads as null, which the tests take as "no earlier install".
    auto text = read(record_);
    return text ? json::parse(*text) : json(nullptr);
  }

  // Declared first, so it is destroyed last, after the service whose files live inside it.
  TempDir dir_;
  PublisherKey key_;
  std::unique_ptr<UpdateWeb> web_;
  fs::path program_;
  fs::path record_;
  // The working configuration; tests that change a field change a copy of it.
  UpdaterWiring wiring_;
  MemoryShell shell_;
};

// A shell that runs out of memory whenever it is asked to tell the page something.
class StarvedShell : public MemoryShell {
 public:
  // update_install reports progress through emit, so throwing here fails the install partway
  // through the download.
  void emit(std::string_view, const json&) override { throw std::bad_alloc(); }
};

TEST_F(UpdateInstall, SwapsStartsTheNewFileAndExits) {
  struct Case {
    const char* route;
    const char* version;
    bool capital_sha;
    // The Content-Length announced by the service; with none sent, every event carries 0.
    std::uint64_t total;  // announced in every progress event
  } cases[] = {
      {"/new", "0.3.1", false, kNewBuild.size()},
      {"/nolength", "v0.4.0", false, 0},  // no Content-Length: total 0
      {"/new", "1.0", true, kNewBuild.size()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.route + std::string(" ") + c.version);
    // Each case installs over the program again, so the old build and the records are put back
    // first.
    write(program_, "old build");
    fs::remove(program_.string() + ".started");
    // A leftover from an earlier update must give way to the newly kept old build.
    write(sibling("exe.old"), "left by an earlier update");
    MemoryShell shell;
    json manifest = key_.manifest(c.version, web_->origin() + c.route, kNewBuild);
    // An upper-case digest in the manifest must still match the downloaded file and its signature.
    if (c.capital_sha) {
      std::string sha = manifest["sha256"];
      for (auto& ch : sha) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      manifest["sha256"] = sha;
    }
    web_->set_manifest(manifest.dump());

    // Success answers null and asks the shell to exit with 0, so the started new program takes
    // over.
    auto answer = update_install(shell, wiring_);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, json(nullptr));
    EXPECT_EQ(shell.exit_code(), 0);
    EXPECT_EQ(read(program_), std::string(kNewBuild));
    // The old build stays beside the program as "exe.old" after the swap.
    EXPECT_EQ(read(sibling("exe.old")), "old build");
    EXPECT_FALSE(fs::exists(sibling("exe.new")));
    // The new file keeps the owner's execute bit, which it needs to start.
    EXPECT_EQ(fs::status(program_).permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
    EXPECT_EQ(started_with(), "--updated");

    auto events = shell.events();
    ASSERT_FALSE(events.empty());
    std::uint64_t last = 0;
    // Each event is update-progress, done grows strictly with every chunk, and the last one equals
    // the file size.
    for (const auto& e : events) {
      EXPECT_EQ(e.name, "update-progress");
      EXPECT_EQ(e.payload["total"], c.total);
      EXPECT_GT(e.payload["done"].get<std::uint64_t>(), last) << "one event after each chunk, none empty";
      last = e.payload["done"];
    }
    EXPECT_EQ(last, kNewBuild.size());
  }
}

TEST_F(UpdateInstall, ConcurrentInstallsSwapOneWholeNewProgram) {
  offer("0.3.1", "/slow");
  // Sized before the threads start, so the reference each thread holds stays valid.
  std::vector<std::expected<json, std::string>> answers(3);
  {
    std::vector<std::jthread> calls;
    // The jthreads join when the block ends, so all three answers are final below.
    for (auto& answer : answers) calls.emplace_back([&] { answer = update_install(shell_, wiring_); });
  }
  for (const auto& answer : answers) {
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, json(nullptr));
  }
  // Whichever calls got through, the program is one complete new file and "exe.old" holds the old
  // one.
  EXPECT_EQ(read(program_), std::string(kNewBuild));
  EXPECT_EQ(read(sibling("exe.old")), "old build");
  EXPECT_FALSE(fs::exists(sibling("exe.new")));
  EXPECT_EQ(started_with(), "--updated");
}

TEST_F(UpdateInstall, RefusesBeforeAnyDownload) {
  PublisherKey stranger;
  struct Case {
    const char* name;
    // Built per case from the fixture, because the service's origin is only known after SetUp.
    std::function<json(UpdateInstall&)> manifest;
    std::string key;  // empty: the test key
    const char* answer;
  } cases[] = {
      {"same version", [](UpdateInstall& t) { return t.key_.manifest("0.3.0", t.web_->origin() + "/new", kNewBuild); }, "",
       "no_update"},
      {"older version", [](UpdateInstall& t) { return t.key_.manifest("0.2.9", t.web_->origin() + "/new", kNewBuild); }, "",
       "no_update"},
      {"plain http", [](UpdateInstall& t) { return t.key_.manifest("0.4.0", t.web_->plain_origin() + "/new", kNewBuild); },
       "", "bad_url"},
      {"scheme in capitals",
       [](UpdateInstall& t) {
         std::string url = t.web_->origin() + "/new";
         // Replaces the five characters "https" with "HTTPS"; only the lower-case scheme is
         // expected to be taken.
         url.replace(0, 5, "HTTPS");
         return t.key_.manifest("0.4.0", url, kNewBuild);
       },
       "", "bad_url"},
      {"signed by someone else",
       [&stranger](UpdateInstall& t) { return stranger.manifest("0.4.0", t.web_->origin() + "/new", kNewBuild); }, "",
       "bad_signature"},
      {"signature for another digest",
       [](UpdateInstall& t) {
         json m = t.key_.manifest("0.4.0", t.web_->origin() + "/new", kNewBuild);
         m["sha256"] = testing::sha256_hex("other");
         return m;
       },
       "", "bad_signature"},
      {"bad built-in key", [](UpdateInstall& t) { return t.key_.manifest("0.4.0", t.web_->origin() + "/new", kNewBuild); },
       std::string(update_public_key()), "bad_public_key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    web_->set_manifest(c.manifest(*this).dump());
    // A copy, so a key changed here does not carry over to later cases.
    UpdaterWiring wiring = wiring_;
    if (!c.key.empty()) wiring.public_key = c.key;
    MemoryShell shell;
    auto answer = update_install(shell, wiring);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), c.answer);
    // The manifest itself was fetched, so the empty list requires that the file was never
    // requested.
    EXPECT_TRUE(web_->downloads().empty()) << web_->downloads().front();
    EXPECT_TRUE(shell.events().empty());
    // No exit was requested, so the running program carries on.
    EXPECT_FALSE(shell.exit_code());
    EXPECT_FALSE(fs::exists(sibling("exe.new")));
    expect_untouched();
  }
}

// Whatever ends a download, nothing of it stays beside the program: an endless body would
// otherwise leave up to the size limit behind, at every start that tries again.
TEST_F(UpdateInstall, DownloadFailuresLeaveNothingBehind) {
  // The fault hook returns an errno for the named step and 0 for the rest; ENOSPC on "write"
  // surfaces as its strerror text.
  auto fail_writes = [](UpdaterWiring& w) { w.fault = [](std::string_view step) { return step == "write" ? ENOSPC : 0; }; };
  struct Case {
    const char* name;
    std::string route;
    std::string_view signed_body;  // the file the manifest's digest is of
    std::function<void(UpdaterWiring&)> wire;
    bool starved_shell;
    // A trailing "..." marks a prefix, for messages whose remainder varies.
    std::string answer;  // exact, or its beginning when it ends with "..."
  } cases[] = {
      {"digest differs", "/new", "not the file that is served", {}, false, "checksum"},
      {"complete but short", "/short", kNewBuild, {}, false, "checksum"},
      {"connection cut", "/dropped", kNewBuild, {}, false, "transfer closed..."},
      {"endless body", "/endless", kNewBuild, [](UpdaterWiring& w) { w.max_download = 100'000; }, false,
       "response body too large (more than 100000 bytes)"},
      {"disk full", "/new", kNewBuild, fail_writes, false, "No space left on device"},
      {"out of memory while telling the page", "/nolength", kNewBuild, {}, true, "out of memory"},
      // The plain twin serves the same file: following would have installed it.
      {"redirect to plain http", "/redirect?to=" + web_->plain_origin() + "/new", kNewBuild, {}, false,
       std::string(kRedirectLeavesHttps)},
      {"not found", "/missing", kNewBuild, {}, false, "The requested URL returned error: 404"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    offer("0.4.0", c.route, c.signed_body);
    // Counted before each case, so each one must add exactly one file request.
    std::size_t asked_before = web_->downloads().size();
    UpdaterWiring wiring = wiring_;
    if (c.wire) c.wire(wiring);
    StarvedShell starved;
    MemoryShell plain;
    // Both shells are built every time; the reference picks the one this case uses.
    MemoryShell& shell = c.starved_shell ? starved : plain;
    auto answer = update_install(shell, wiring);
    ASSERT_FALSE(answer);
    if (c.answer.ends_with("...")) {
      EXPECT_TRUE(answer.error().starts_with(c.answer.substr(0, c.answer.size() - 3))) << answer.error();
    } else {
      EXPECT_EQ(answer.error(), c.answer);
    }
    // Also proves the redirect to plain http was not followed.
    EXPECT_EQ(web_->downloads().size(), asked_before + 1) << "one request, no redirect followed";
    EXPECT_FALSE(fs::exists(sibling("exe.new")));
    expect_untouched();
    // A failed download writes no record.
    EXPECT_EQ(record(), json(nullptr));
    EXPECT_FALSE(shell.exit_code());
  }
}

TEST_F(UpdateInstall, ReadOnlyFolder) {
  offer("0.4.0", "/new");
  if (::geteuid() == 0) {
    // Permissions do not stop root: a folder of the proc file system does.
    wiring_.program_path = []() -> std::expected<fs::path, std::string> { return fs::path("/proc/qelvane"); };
  } else {
    // Without write permission on the folder nothing can be created beside the program.
    fs::permissions(program_.parent_path(), fs::perms(0555));
  }
  auto answer = update_install(shell_, wiring_);
  // Restored before any ASSERT can leave the test, so TempDir can still delete the folder.
  fs::permissions(program_.parent_path(), fs::perms(0755));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "folder_not_writable");
  expect_untouched();
  EXPECT_FALSE(shell_.exit_code());
}

// A failure after the download leaves the old program in its place, the download gone, and the
// record of an earlier install as it was, so a version that failed before stays refused.
TEST_F(UpdateInstall, FailedSwapOrStartPutsTheProgramBack) {
  // The record of an earlier install that each failing case must leave exactly as it was.
  const std::string earlier = R"({"state":"reported","version":"0.3.5"})";
  struct Case {
    const char* step;
    const char* answer;
  } cases[] = {
      {"create", "folder_not_writable"},
      {"keep_old", "folder_not_writable"},
      {"place_new", "Permission denied"},
      {"record", "Permission denied"},
      {"start", "Permission denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    fs::create_directories(record_.parent_path());
    write(record_, earlier);
    offer("0.4.0", "/new");
    UpdaterWiring wiring = wiring_;
    // Only the step named by the case fails, with EACCES. Failures at create and keep_old are
    // reported as folder_not_writable; the later steps give strerror text.
    wiring.fault = [&](std::string_view step) { return step == c.step ? EACCES : 0; };
    MemoryShell shell;
    auto answer = update_install(shell, wiring);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), c.answer);
    expect_untouched();
    EXPECT_FALSE(fs::exists(sibling("exe.new")));
    // The record is unchanged even when the failing step is the one that writes it.
    EXPECT_EQ(read(record_), earlier);
    EXPECT_FALSE(shell.exit_code());
    EXPECT_FALSE(fs::exists(program_.string() + ".started"));
  }
}

TEST_F(UpdateInstall, TheProgramPathNeverGoesMissing) {
  offer("0.4.0", "/new");
  // Looked at just before the rename that places the new file, and again just before its start.
  std::vector<std::pair<std::string, std::optional<std::string>>> seen;
  // The hook only records what the program path holds at these two steps and never fails one.
  wiring_.fault = [&](std::string_view step) {
    if (step == "place_new" || step == "start") seen.emplace_back(std::string(step), read(program_));
    return 0;
  };
  auto answer = update_install(shell_, wiring_);
  ASSERT_TRUE(answer) << answer.error();
  using Seen = std::vector<std::pair<std::string, std::optional<std::string>>>;
  // Before place_new the old build is still at the path, since keeping it as "exe.old" adds a name
  // and does not move it; by the start the new build is there.
  EXPECT_EQ(seen, (Seen{{"place_new", "old build"}, {"start", std::string(kNewBuild)}}));
  EXPECT_EQ(read(sibling("exe.old")), "old build");
  EXPECT_EQ(started_with(), "--updated");
}

// Where the file system makes no hard links, the old program moves to "exe.old" instead, and a
// failure after that still puts it back.
TEST_F(UpdateInstall, WithoutHardLinksTheOldFileMoves) {
  struct Case {
    const char* failing;  // besides the hard link
    std::optional<std::string> answer;  // none: success
  } cases[] = {{"", std::nullopt}, {"move_old", "folder_not_writable"}, {"place_new", "Permission denied"},
               {"start", "Permission denied"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failing);
    write(program_, "old build");
    fs::remove(sibling("exe.old"));
    fs::remove(program_.string() + ".started");
    // Without this the same version would be refused as already installed.
    fs::remove(record_);  // each case installs the same version afresh
    offer("0.4.0", "/new");
    UpdaterWiring wiring = wiring_;
    // keep_old fails with EPERM, which sends the installer to move_old; c.failing adds a second
    // failure, and the first case expects success.
    wiring.fault = [&](std::string_view step) { return step == "keep_old" ? EPERM : step == c.failing ? EACCES : 0; };
    MemoryShell shell;
    auto answer = update_install(shell, wiring);
    if (!c.answer) {
      ASSERT_TRUE(answer) << answer.error();
      EXPECT_EQ(read(program_), std::string(kNewBuild));
      EXPECT_EQ(read(sibling("exe.old")), "old build");
      EXPECT_EQ(started_with(), "--updated");
    } else {
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error(), *c.answer);
      expect_untouched();
      EXPECT_FALSE(fs::exists(sibling("exe.new")));
    }
  }
}

TEST_F(UpdateInstall, AStaleDownloadIsNeverReused) {
  // A stale "exe.new" that links elsewhere: the file it names keeps its bytes.
  write(dir_.path() / "victim", "someone else's file");
  // The stale "exe.new" is a symbolic link; the installer must not write through it.
  fs::create_symlink(dir_.path() / "victim", sibling("exe.new"));
  offer("0.4.0", "/new");
  auto answer = update_install(shell_, wiring_);
  ASSERT_TRUE(answer) << answer.error();
  // The linked-to file keeps its bytes, and the program ends up a regular file holding the new
  // build.
  EXPECT_EQ(read(dir_.path() / "victim"), "someone else's file");
  EXPECT_FALSE(fs::is_symlink(program_));
  EXPECT_EQ(read(program_), std::string(kNewBuild));
  ASSERT_EQ(started_with(), "--updated");

  // A stale "exe.new" still open elsewhere: what is written through that handle after the check
  // never reaches the program that was verified.
  write(program_, "old build");
  fs::remove(program_.string() + ".started");
  fs::remove(record_);  // the same version afresh
  write(sibling("exe.new"), "stale");
  // Opened before the install, so the handle names the stale file.
  int held = ::open(sibling("exe.new").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(held, 0);
  answer = update_install(shell_, wiring_);
  ASSERT_TRUE(answer) << answer.error();
  struct stat held_stat{}, program_stat{};
  ASSERT_EQ(::fstat(held, &held_stat), 0);
  ASSERT_EQ(::stat(program_.c_str(), &program_stat), 0);
  // A different inode shows the installer made a new file rather than reusing the stale one.
  EXPECT_NE(held_stat.st_ino, program_stat.st_ino);
  EXPECT_EQ(::pwrite(held, "evil", 4, 0), 4);
  ::close(held);
  // Bytes written through the old handle never reach the installed program.
  EXPECT_EQ(read(program_), std::string(kNewBuild));
  EXPECT_EQ(started_with(), "--updated");
}

// A publisher's file for 0.4.0 that still starts as 0.3.0: installed once, then the start tells,
// the page hears why once, and the version is left alone until a newer one is published.
TEST_F(UpdateInstall, TheSameVersionIsNeverInstalledTwiceInARow) {
  // Builds the expected record, e.g. {"state":"installed","version":"0.4.0"}.
  auto remembered = [](const char* state, const char* version) { return json{{"state", state}, {"version", version}}; };
  auto downloads = [&] { return web_->downloads().size(); };
  offer("0.4.0", "/new");
  auto answer = update_install(shell_, wiring_);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(started_with(), "--updated");
  // A successful install leaves "installed" with the version it placed.
  EXPECT_EQ(record(), remembered("installed", "0.4.0"));

  // Asked again before the new program has looked: refused, nothing downloaded.
  write(program_, "old build");
  fs::remove(program_.string() + ".started");
  MemoryShell again;
  // The record says "installed" and no start has settled it yet, so a second install of the same
  // version is refused before any download.
  answer = update_install(again, wiring_);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), kUpdateNotApplied);
  EXPECT_EQ(downloads(), 1u);
  EXPECT_FALSE(again.exit_code());

  // The new program starts as 0.3.0: the page is offered the version once, and its install says why.
  settle_last_update(wiring_, "0.3.0");
  EXPECT_EQ(record(), remembered("failed", "0.4.0"));
  // A "failed" record still lets the check offer the version once.
  EXPECT_EQ(update_check(wiring_)["available"], true);
  answer = update_install(again, wiring_);
  ASSERT_FALSE(answer);
  // That install answers kUpdateNotApplied and moves the record to "reported".
  EXPECT_EQ(answer.error(), kUpdateNotApplied);
  EXPECT_EQ(record(), remembered("reported", "0.4.0"));
  EXPECT_EQ(update_check(wiring_)["available"], false);
  // Later starts as 0.3.0 leave "reported" alone, so the version stays refused.
  settle_last_update(wiring_, "0.3.0");  // later starts
  EXPECT_EQ(update_check(wiring_)["available"], false);
  EXPECT_FALSE(update_install(again, wiring_));
  // Still only the first download happened.
  EXPECT_EQ(downloads(), 1u);
  EXPECT_EQ(read(program_), "old build");

  // A newer version is installed as usual, and a start as that version forgets the record.
  offer("0.5.0", "/new");
  // A newer version than the recorded one is offered again.
  EXPECT_EQ(update_check(wiring_)["available"], true);
  answer = update_install(shell_, wiring_);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(record(), remembered("installed", "0.5.0"));
  // A start as the installed version clears the record.
  settle_last_update(wiring_, "0.5.0");
  EXPECT_EQ(record(), json(nullptr));
}

TEST_F(UpdateInstall, StartsSettleTheRecord) {
  struct Case {
    const char* name;
    std::optional<std::string> text;  // the record file; none: no file
    const char* running;
    json after;  // null: no file
    // Whether the check offers the published 0.4.0 to a program at 0.3.0 after the settle.
    bool offered;  // update_check of a 0.4.0 manifest, for a program of 0.3.0
  } cases[] = {
      {"the version it installed", R"({"state":"installed","version":"0.4.0"})", "0.4.0", nullptr, true},
      {"the same version written otherwise", R"({"state":"installed","version":"v0.4"})", "0.4.0.0", nullptr, true},
      {"another version", R"({"state":"installed","version":"0.4.0"})", "0.3.0",
       {{"state", "failed"}, {"version", "0.4.0"}}, true},
      {"already reported", R"({"state":"reported","version":"0.4.0"})", "0.3.0",
       {{"state", "reported"}, {"version", "0.4.0"}}, false},
      {"failed for an older version", R"({"state":"failed","version":"0.3.5"})", "0.3.0",
       {{"state", "failed"}, {"version", "0.3.5"}}, true},
      {"no record", std::nullopt, "0.3.0", nullptr, true},
  };
  // One manifest serves every case.
  offer("0.4.0", "/new");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from its own record, or from none.
    fs::remove(record_);
    if (c.text) {
      fs::create_directories(record_.parent_path());
      write(record_, *c.text);
    }
    settle_last_update(wiring_, c.running);
    EXPECT_EQ(record(), c.after);
    EXPECT_EQ(update_check(wiring_)["available"], c.offered);
  }
  // A record that cannot be read means no earlier install: it is installed, and replaced.
  for (const char* unreadable : {"{", R"({"state":"lost","version":"0.4.0"})", R"(["installed","0.4.0"])"}) {
    SCOPED_TRACE(unreadable);
    // Each install swaps the program, so the old build goes back first.
    write(program_, "old build");
    // A malformed record, an unknown state and the array form are each treated as no record: the
    // install goes ahead and writes a fresh "installed" record.
    write(record_, unreadable);
    settle_last_update(wiring_, "0.3.0");
    MemoryShell shell;
    auto answer = update_install(shell, wiring_);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(record(), json({{"state", "installed"}, {"version", "0.4.0"}}));
  }
  // The ".started" file is not removed between the installs above; it only has to show a start
  // with "--updated".
  EXPECT_EQ(started_with(), "--updated");
}

TEST_F(UpdateInstall, CheckAlwaysAnswers) {
  struct Case {
    const char* name;
    std::function<void(UpdateInstall&)> serve;
    // Compared as a whole, except for the error text, which only has to contain error_part.
    json expected;         // members compared exactly
    const char* error_part;  // when "error" is expected
  } cases[] = {
      {"same version", [](UpdateInstall& t) { t.offer("0.3.0", "/new"); },
       {{"current", "0.3.0"}, {"latest", "0.3.0"}, {"available", false}, {"notes", nullptr}}, nullptr},
      {"newer with notes",
       [](UpdateInstall& t) {
         t.web_->set_manifest(t.key_.manifest("v0.4.0", t.web_->origin() + "/new", kNewBuild, "faster").dump());
       },
       {{"current", "0.3.0"}, {"latest", "v0.4.0"}, {"available", true}, {"notes", "faster"}}, nullptr},
      {"array of four", [](UpdateInstall& t) { t.web_->set_manifest(R"(["0.3.5","https://x","ab","cd"])"); },
       {{"current", "0.3.0"}, {"latest", "0.3.5"}, {"available", true}, {"notes", nullptr}}, nullptr},
      {"array of three", [](UpdateInstall& t) { t.web_->set_manifest(R"(["0.4.0","https://x","ab"])"); },
       {{"current", "0.3.0"}, {"available", false}}, "invalid length 3"},
      {"no manifest", [](UpdateInstall& t) { t.web_->set_manifest(""); }, {{"current", "0.3.0"}, {"available", false}},
       "The requested URL returned error: 404"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.serve(*this);
    json answer = update_check(wiring_);
    json expected = c.expected;
    if (c.error_part) {
      ASSERT_TRUE(answer.contains("error")) << answer.dump();
      EXPECT_NE(answer["error"].get<std::string>().find(c.error_part), std::string::npos) << answer.dump();
      // Copied from the answer after the substring check, so the equality below checks the
      // remaining members exactly.
      expected["error"] = answer["error"];
    }
    EXPECT_EQ(answer, expected);
  }
  // An untrusted certificate is a fetch failure too.
  UpdaterWiring untrusted = wiring_;
  // Without the CA file the service's certificate is not trusted, so the manifest fetch fails.
  untrusted.ca_file.clear();
  json answer = update_check(untrusted);
  EXPECT_EQ(answer["available"], false);
  EXPECT_FALSE(answer["error"].get<std::string>().empty());
  // The failed check asked for no file.
  EXPECT_TRUE(web_->downloads().empty());
}

}  // namespace
}  // namespace qelvane
