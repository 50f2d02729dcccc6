// Writing the configuration back: the text itself (order, omissions, quoting) and the
// file replacement that Config::write performs.
#include "config/config_writer.hpp"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "config/config_reader.hpp"
#include "text_file.hpp"
#include "tollvane/config.hpp"

namespace tollvane {
namespace {

namespace fs = std::filesystem;
using config_detail::config_to_toml;
using config_detail::parse_config_text;
using test::read_text;
using test::write_text;

// Sets just the base URL; the remaining fields keep their defaults, among them the default
// hotkeys. A test that compares the exact text therefore has to replace the hotkey list first.
Config minimal_config() {
  Config config;
  config.broker.base_url = "https://dx.example";
  return config;
}

// Gives the optional settings values, so that each table appears in the output. Credentials stay
// unset: the writer drops them, and the whole-object comparison after a round trip would otherwise
// fail.
Config full_config() {
  Config config;
  config.theme = "dark";
  config.broker = {BrokerType::Ibkr, "https://dx.example", "127.0.0.1:4002", 2001,
                   std::nullopt,     std::nullopt};
  config.account = {"ACC-1", true};
  config.tui = {250, "/tmp/tui.log"};
  // One hotkey lacks a price offset and the other has one, so the same expected text covers both
  // the omission and the written value.
  config.hotkeys = {{"Shift+!", "limit_buy", 1.0, std::nullopt}, {"Alt+1", "limit_sell", 2.5, 0.05}};
  return config;
}

// Compares the entire text, so order, blank lines and quoting all count. The theme has to come
// before the first table header, because TOML assigns a bare key to the table above it. The
// quantity 1.0 keeps its decimal point, which makes it a TOML float and not an integer.
TEST(ConfigToToml, FullConfigInDeclarationOrder) {
  EXPECT_EQ(config_to_toml(full_config()).value(),
            "theme = \"dark\"\n"
            "\n"
            "[broker]\n"
            "broker_type = \"ibkr\"\n"
            "base_url = \"https://dx.example\"\n"
            "gateway_address = \"127.0.0.1:4002\"\n"
            "client_id = 2001\n"
            "\n"
            "[account]\n"
            "id = \"ACC-1\"\n"
            "allow_live = true\n"
            "\n"
            "[tui]\n"
            "refresh_ms = 250\n"
            "debug_log = \"/tmp/tui.log\"\n"
            "\n"
            "[[hotkeys]]\n"
            "key = \"Shift+!\"\n"
            "action = \"limit_buy\"\n"
            "quantity = 1.0\n"
            "\n"
            "[[hotkeys]]\n"
            "key = \"Alt+1\"\n"
            "action = \"limit_sell\"\n"
            "quantity = 2.5\n"
            "price_offset = 0.05\n");
}

// Unset optionals get no line at all: no theme, gateway address, client id, account id, debug log,
// quantity or price offset. Plain values such as allow_live = false and refresh_ms = 100 are
// written even though nobody changed them.
TEST(ConfigToToml, AbsentValuesAreLeftOut) {
  Config config = minimal_config();
  config.hotkeys = {{"Shift+C", "close_half", std::nullopt, std::nullopt}};
  EXPECT_EQ(config_to_toml(config).value(),
            "[broker]\n"
            "broker_type = \"dxtrade\"\n"
            "base_url = \"https://dx.example\"\n"
            "\n"
            "[account]\n"
            "allow_live = false\n"
            "\n"
            "[tui]\n"
            "refresh_ms = 100\n"
            "\n"
            "[[hotkeys]]\n"
            "key = \"Shift+C\"\n"
            "action = \"close_half\"\n");
}

// Searches for the key names as well as the values, so a line with an empty password would fail
// too.
TEST(ConfigToToml, CredentialsAreNeverWritten) {
  Config config = minimal_config();
  config.broker.username = "alice";
  config.broker.password = "hunter2";
  const std::string text = config_to_toml(config).value();
  EXPECT_EQ(text.find("alice"), std::string::npos);
  EXPECT_EQ(text.find("hunter2"), std::string::npos);
  EXPECT_EQ(text.find("username"), std::string::npos);
  EXPECT_EQ(text.find("password"), std::string::npos);
}

// An absent key means "the six defaults", so an empty list has to be written explicitly.
TEST(ConfigToToml, EmptyHotkeysSurviveTheRoundTrip) {
  Config config = minimal_config();
  config.hotkeys.clear();
  auto back = parse_config_text(config_to_toml(config).value());
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_TRUE(back->hotkeys.empty());
}

// Writes each configuration, parses the text and compares whole objects, so a field that the
// writer forgets or the reader alters shows up here. The generated text is attached to each
// failure message.
TEST(ConfigToToml, ValuesReadBackUnchanged) {
  std::vector<Config> cases;
  cases.push_back(minimal_config());
  cases.push_back(full_config());
  {
    Config tricky = minimal_config();
    // Mixes characters that TOML requires to be escaped in a basic string (quote, backslash,
    // newline, the control character 0x07) with a tab, non-ASCII text and single quotes. The space
    // after \x07 ends the hex escape, which would otherwise take in any hex digits that followed.
    tricky.theme = "quote\" backslash\\ tab\t newline\n bell\x07 ünïcödé 'single'";
    tricky.account.id = "";
    tricky.broker.client_id = std::numeric_limits<std::int32_t>::min();
    // TOML integers are handled as signed 64-bit values, so 9223372036854775807 is the largest
    // refresh_ms that can be written.
    tricky.tui.refresh_ms = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    // Doubles that a short or fixed format would damage: 0.1 + 0.2 is 0.30000000000000004 and
    // needs 17 significant digits, 5e-324 is the smallest positive double, and 1e21 and 1e-7 are
    // commonly printed with an exponent.
    tricky.hotkeys = {{"a", "b", 0.1 + 0.2, 1e21}, {"c", "d", -0.0, 5e-324}, {"e", "f", 1e-7, -123456789.0}};
    cases.push_back(tricky);
  }
  for (const Config& config : cases) {
    auto text = config_to_toml(config);
    ASSERT_TRUE(text.has_value()) << text.error();
    auto back = parse_config_text(*text);
    ASSERT_TRUE(back.has_value()) << back.error() << "\n" << *text;
    EXPECT_EQ(*back, config) << *text;
  }
}

// TOML spells these values inf, -inf and nan; other spellings would not parse back.
TEST(ConfigToToml, NonFiniteNumbersUseTomlSpelling) {
  Config config = minimal_config();
  config.hotkeys = {
      {"a", "b", std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()}};
  auto back = parse_config_text(config_to_toml(config).value());
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(back->hotkeys, config.hotkeys);

  // NaN compares unequal to itself, so the equality check used for the infinities cannot work here
  // and isnan takes its place.
  config.hotkeys = {{"a", "b", std::nan(""), std::nullopt}};
  back = parse_config_text(config_to_toml(config).value());
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_TRUE(std::isnan(back->hotkeys.at(0).quantity.value()));
}

// The field is unsigned 64-bit but a TOML integer is signed. Cast without a check,
// 18446744073709551615 would become -1, so the writer has to return an error that names the value.
TEST(ConfigToToml, RefreshBeyondTomlIntegersFails) {
  Config config = minimal_config();
  config.tui.refresh_ms = std::numeric_limits<std::uint64_t>::max();
  auto text = config_to_toml(config);
  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(text.error(), "refresh_ms 18446744073709551615 does not fit in a TOML integer");
}

// Masks off the file type and keeps the permission bits together with setuid, setgid and sticky.
// It follows symbolic links, and a failed stat gives 0, which matches none of the modes expected
// in these tests.
unsigned mode_of(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 07777;
}

// Gives each test a fresh directory of its own and removes it afterwards, so the directory
// listings contain just what that test and the writer created.
class ConfigWriteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Has to be a writable array and not a pointer to a literal, because mkdtemp replaces the six
    // X characters in place.
    char pattern[] = "/tmp/tollvane-write-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Everything in the directory, to catch temporary files left behind.
  std::vector<std::string> entries(const fs::path& directory) const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(directory))
      names.push_back(entry.path().filename().string());
    // Directory iteration has no defined order, so the names are sorted before they are compared.
    std::sort(names.begin(), names.end());
    return names;
  }

  fs::path dir_;
};

// A file that already exists passes its mode on to the replacement, whatever the umask is. Mode
// 0444 is the telling case: an ordinary user cannot open such a file for writing, but can replace
// it through the directory.
TEST_F(ConfigWriteTest, ReplacedFileKeepsItsPermissionBits) {
  for (unsigned mode : {0600u, 0640u, 0444u}) {
    fs::path path = dir_ / fmt::format("config-{:o}.toml", mode);
    write_text(path, "old");
    // chmod sets exactly these bits, whereas the mode of a newly created file would be narrowed by
    // the umask.
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
    ASSERT_TRUE(full_config().write(path).has_value());
    EXPECT_EQ(mode_of(path), mode);
    EXPECT_EQ(read_text(path), config_to_toml(full_config()).value());
  }
}

TEST_F(ConfigWriteTest, NewFileFollowsTheUmask) {
  // The umask belongs to the whole process, so it is restored right after the write, before an
  // assertion can leave the test early.
  mode_t old_mask = ::umask(027);
  auto written = minimal_config().write(dir_ / "new.toml");
  ::umask(old_mask);
  ASSERT_TRUE(written.has_value()) << written.error().to_string();
  // 0640 is the usual 0666 with the 027 bits cleared.
  EXPECT_EQ(mode_of(dir_ / "new.toml"), 0640u);
}

// Renaming a new file onto the link would replace the link itself, so the write has to resolve it
// and replace the file it points to. That file keeps its 0600 mode and the link keeps its relative
// text.
TEST_F(ConfigWriteTest, SymlinkStaysAndItsTargetIsReplaced) {
  fs::create_directory(dir_ / "real");
  write_text(dir_ / "real" / "config.toml", "old");
  ASSERT_EQ(::chmod((dir_ / "real" / "config.toml").c_str(), 0600), 0);
  fs::create_directory(dir_ / "home");
  // A relative link, resolved against the link's own directory.
  fs::create_symlink("../real/config.toml", dir_ / "home" / "config.toml");

  ASSERT_TRUE(full_config().write(dir_ / "home" / "config.toml").has_value());

  EXPECT_TRUE(fs::is_symlink(dir_ / "home" / "config.toml"));
  EXPECT_EQ(fs::read_symlink(dir_ / "home" / "config.toml"), fs::path("../real/config.toml"));
  EXPECT_EQ(read_text(dir_ / "real" / "config.toml"), config_to_toml(full_config()).value());
  EXPECT_EQ(mode_of(dir_ / "real" / "config.toml"), 0600u);
  // Both directories are listed, since a leftover temporary file could sit next to the link or
  // next to its target.
  EXPECT_EQ(entries(dir_ / "home"), std::vector<std::string>{"config.toml"});
  EXPECT_EQ(entries(dir_ / "real"), std::vector<std::string>{"config.toml"});
}

// Neither a nor b exists beforehand, so more than one level has to be created.
TEST_F(ConfigWriteTest, MissingDirectoriesAreCreated) {
  fs::path path = dir_ / "a" / "b" / "config.toml";
  ASSERT_TRUE(minimal_config().write(path).has_value());
  EXPECT_EQ(read_text(path), config_to_toml(minimal_config()).value());
}

// The parent of the requested path is a regular file, so creating the directory fails. The message
// names that parent, not the configuration file.
TEST_F(ConfigWriteTest, DirectoryThatCannotBeCreatedIsReported) {
  write_text(dir_ / "plain", "x");
  auto written = minimal_config().write(dir_ / "plain" / "config.toml");
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().to_string(),
            fmt::format("config error: Failed to create config directory {}: Not a directory",
                        (dir_ / "plain").string()));
}

// A replacement that fails at the last step leaves the old contents whole and no debris.
TEST_F(ConfigWriteTest, FailedReplaceLeavesTheOriginalAndNoTemporaryFile) {
  fs::path path = dir_ / "config.toml";
  fs::create_directory(path);  // rename(2) of a file over a directory fails
  write_text(path / "inside", "untouched");
  auto written = minimal_config().write(path);
  ASSERT_FALSE(written.has_value());
  // The error carries the path the caller asked for, not the name of a temporary file.
  EXPECT_EQ(written.error().to_string(),
            fmt::format("config error: Failed to write {}: Is a directory", path.string()));
  EXPECT_EQ(read_text(path / "inside"), "untouched");
  EXPECT_EQ(entries(dir_), std::vector<std::string>{"config.toml"});
}

// A full disk mid-write, simulated with the file-size limit: the old file must survive whole
// (writing in place would already have truncated it).
TEST_F(ConfigWriteTest, WriteFailureMidwayKeepsTheOldContents) {
  fs::path path = dir_ / "config.toml";
  const std::string original = "[broker]\nbase_url = \"keep\"\n";
  write_text(path, original);

  struct sigaction ignore {};
  // The default action of SIGXFSZ ends the process. With the signal ignored, a write past the
  // limit fails with "File too large" instead, and the writer can report it.
  ignore.sa_handler = SIG_IGN;
  struct sigaction previous {};
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &previous), 0);
  struct rlimit old_limit {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  // Copies the old limits and lowers just the soft one. The hard limit stays, so the soft limit
  // can be raised again without special rights.
  struct rlimit small = old_limit;
  small.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // The full text is much longer than 64 bytes, so the write fails partway. Limit and signal
  // action are process-wide, so both are put back before the first check on the result.
  auto written = full_config().write(path);
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  ::sigaction(SIGXFSZ, &previous, nullptr);

  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().to_string(),
            fmt::format("config error: Failed to write {}: File too large", path.string()));
  EXPECT_EQ(read_text(path), original);
  EXPECT_EQ(entries(dir_), std::vector<std::string>{"config.toml"});
}

// Missing parents of the requested path are created, but here that parent exists and it is the
// link's target directory that is missing. The write fails, reports the link's path and leaves the
// link in place.
TEST_F(ConfigWriteTest, DanglingLinkIntoAMissingDirectoryFails) {
  fs::create_symlink(dir_ / "gone" / "config.toml", dir_ / "config.toml");
  auto written = minimal_config().write(dir_ / "config.toml");
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().to_string(),
            fmt::format("config error: Failed to write {}: No such file or directory",
                        (dir_ / "config.toml").string()));
  EXPECT_TRUE(fs::is_symlink(dir_ / "config.toml"));
}

// The text has to be produced before the file is touched, so a value that cannot be written leaves
// the old contents alone. The writer's own message follows the "Failed to serialize config"
// prefix.
TEST_F(ConfigWriteTest, SerializeFailureWritesNothing) {
  fs::path path = dir_ / "config.toml";
  write_text(path, "old");
  Config config = minimal_config();
  config.tui.refresh_ms = std::numeric_limits<std::uint64_t>::max();
  auto written = config.write(path);
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().to_string(),
            "config error: Failed to serialize config: refresh_ms 18446744073709551615 does not fit in a "
            "TOML integer");
  EXPECT_EQ(read_text(path), "old");
}

}  // namespace
}  // namespace tollvane
