// Loading the configuration file: defaults, strict types, error texts, the default path,
// and the move of plain-text credentials into the (private) kernel keyring.
#include "tollvane/config.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "config/config_reader.hpp"
#include "log_capture.hpp"
#include "private_keyring.hpp"
#include "scoped_env.hpp"
#include "store/kernel_keyring.hpp"
#include "text_file.hpp"

namespace tollvane {
namespace {

namespace fs = std::filesystem;
using test::read_text;
using test::ScopedEnv;
using test::write_text;

// Gives each test a fresh directory and a keyring apart from the user's. The parameterised
// fixtures below derive from it, so the same setup and cleanup hold for them.
class ConfigLoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Loading may move credentials into the keyring; it must never be the user's real one.
    ASSERT_TRUE(testing::use_private_keyring());
    // mkdtemp writes the final name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char pattern[] = "/tmp/tollvane-config-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    // Only the path is set; no file exists there until a test writes one. The tests for a missing
    // file and for a directory in its place depend on that.
    path_ = dir_ / "config.toml";
  }
  void TearDown() override {
    fs::remove_all(dir_);
    // The kernel holds the keys, so deleting the directory does not remove them. A key left behind
    // could be found by stored() in a later test.
    for (const char* name : {"username", "password"}) {
      long key = keyctl_search(KEY_SPEC_USER_KEYRING, "user", fmt::format("tollvane:{}", name).c_str(), 0);
      // A negative result from the search is the usual case, since most tests store no
      // credentials.
      if (key >= 0) keyctl_invalidate(static_cast<key_serial_t>(key));
    }
  }

  // The text stays on disk at `path_` after the load, so a test can compare it with what the load
  // left there.
  Result<Config> load_text(const std::string& text) {
    write_text(path_, text);
    return Config::load(path_);
  }

  // Loading `text` gives a configuration without credentials, stores none and leaves the
  // file as it was.
  void expect_loaded_without_credentials(const std::string& text) {
    auto config = load_text(text);
    ASSERT_TRUE(config.has_value()) << config.error().to_string();
    EXPECT_EQ(config->broker.username, std::nullopt);
    EXPECT_EQ(config->broker.password, std::nullopt);
    // The loaded configuration cannot show whether credentials were dropped or moved, since they
    // are absent from it either way. Only the file and the store tell the two apart.
    EXPECT_EQ(read_text(path_), text);
    EXPECT_EQ(stored("username"), std::nullopt);
    EXPECT_EQ(stored("password"), std::nullopt);
  }

  // Any failure of get_password reads as nullopt, whatever its cause.
  static std::optional<std::string> stored(const char* name) {
    auto secret = get_entry(name).value().get_password();
    if (!secret) return std::nullopt;
    return *secret;
  }

  fs::path dir_;
  fs::path path_;
};

// base_url is the one key that has to be given, together with its section; everything checked
// after it is a default.
TEST_F(ConfigLoadTest, MinimalFileGetsEveryDefault) {
  auto config = load_text("[broker]\nbase_url = \"https://dx.example\"\n");
  ASSERT_TRUE(config.has_value()) << config.error().to_string();

  EXPECT_EQ(config->broker.broker_type, BrokerType::DxTrade);
  EXPECT_EQ(config->broker.base_url, "https://dx.example");
  EXPECT_EQ(config->broker.gateway_address, std::nullopt);
  EXPECT_EQ(config->broker.client_id, std::nullopt);
  EXPECT_EQ(config->account, AccountConfig{});
  EXPECT_FALSE(config->account.allow_live);
  EXPECT_EQ(config->tui.refresh_ms, 100u);
  EXPECT_EQ(config->tui.debug_log, std::nullopt);
  EXPECT_EQ(config->theme, std::nullopt);

  // These six bindings apply when the file does not mention hotkeys at all. The fields are key,
  // action, quantity and price offset; the two close actions carry neither of the last two.
  const std::vector<HotkeyBinding> expected_hotkeys{
      {"Shift+!", "limit_buy", 1.0, std::nullopt},
      {"Shift+@", "limit_buy", 2.0, std::nullopt},
      {"Alt+1", "limit_sell", 1.0, 0.05},
      {"Alt+2", "limit_sell", 2.0, 0.05},
      {"Shift+C", "close_half", std::nullopt, std::nullopt},
      {"Shift+X", "close_position", std::nullopt, std::nullopt},
  };
  EXPECT_EQ(config->hotkeys, expected_hotkeys);
}

// The values differ from the defaults, so a key that is skipped shows up in the comparison.
// client_id is the smallest 32-bit integer and refresh_ms the largest signed 64-bit one, which
// tests both at the edge of their range.
TEST_F(ConfigLoadTest, EveryKeyIsRead) {
  auto config = load_text(R"(theme = "dark"
[broker]
broker_type = "ibkr"
base_url = "https://unused.example"
gateway_address = "10.0.0.5:4001"
client_id = -2147483648
[account]
id = "ACC-7"
allow_live = true
[tui]
refresh_ms = 9223372036854775807
debug_log = "/var/log/tui.log"
[[hotkeys]]
key = "F1"
action = "buy"
quantity = 3
price_offset = -0.25
)");
  ASSERT_TRUE(config.has_value()) << config.error().to_string();
  Config expected;
  expected.theme = "dark";
  // The two empty values at the end are the username and password, which the file does not give.
  expected.broker = {BrokerType::Ibkr, "https://unused.example", "10.0.0.5:4001", -2147483648, std::nullopt,
                     std::nullopt};
  expected.account = {"ACC-7", true};
  expected.tui = {9223372036854775807u, "/var/log/tui.log"};
  // The list in the file replaces the six default bindings and is not added to them. The quantity
  // is written as the integer 3 and read as 3.0, whereas client_id does not accept a float.
  expected.hotkeys = {{"F1", "buy", 3.0, -0.25}};
  EXPECT_EQ(*config, expected);
}

// Defaults are filled in key by key, so a [tui] section that sets only debug_log keeps a refresh
// of 100.
TEST_F(ConfigLoadTest, TuiTableWithoutRefreshKeepsTheDefault) {
  auto config = load_text("[broker]\nbase_url = \"u\"\n[tui]\ndebug_log = \"x.log\"\n");
  ASSERT_TRUE(config.has_value()) << config.error().to_string();
  EXPECT_EQ(config->tui.refresh_ms, 100u);
  EXPECT_EQ(config->tui.debug_log, "x.log");
}

TEST_F(ConfigLoadTest, EmptyHotkeyArrayStaysEmpty) {
  // An empty list is a choice of its own and does not bring back the default bindings. The line
  // has to stand before [broker], or TOML would make it a key of that section.
  auto config = load_text("hotkeys = []\n[broker]\nbase_url = \"u\"\n");
  ASSERT_TRUE(config.has_value()) << config.error().to_string();
  EXPECT_TRUE(config->hotkeys.empty());
}

// Covers an unknown key at the top level, in each kind of section and in a hotkey entry, as well
// as a whole unknown section. Values of other types, such as the inline table, must not stop the
// load either.
TEST_F(ConfigLoadTest, UnknownKeysAreIgnoredEverywhere) {
  auto config = load_text(R"(colour = 7
[broker]
base_url = "u"
proxy = { host = "h", port = 1 }
[account]
nickname = "main"
[tui]
font = "mono"
[[hotkeys]]
key = "A"
action = "b"
repeat = true
[extra]
whatever = [1, 2]
)");
  ASSERT_TRUE(config.has_value()) << config.error().to_string();
  EXPECT_EQ(config->broker.base_url, "u");
  EXPECT_EQ(config->hotkeys, (std::vector<HotkeyBinding>{{"A", "b", std::nullopt, std::nullopt}}));
}

// A key the program does not know leaves the value it was meant for at its default: the
// load goes on, and names each one once, with the nearest known name when one is close.
TEST_F(ConfigLoadTest, UnknownKeysAreNamedOnceEachOnStandardError) {
  test::LogCapture logged;
  auto config = load_text("[acount]\nid = \"A\"\n[broker]\nbase_url = \"u\"\nbroker_typ = \"ibkr\"\n");
  // Stopped right after the load, so the text holds the lines of that load and nothing from the
  // checks below.
  const std::string lines = logged.stop();
  ASSERT_TRUE(config.has_value()) << config.error().to_string();
  // The misspelt key asked for ibkr, but the broker stays at the default.
  EXPECT_EQ(config->broker.broker_type, BrokerType::DxTrade);
  EXPECT_EQ(lines,
            fmt::format("[config] WARNING: {0}: unknown section [acount] at line 1; did you mean [account]?\n"
                        "[config] WARNING: {0}: unknown key `broker_typ` in [broker] at line 5; did you "
                        "mean `broker_type`?\n",
                        path_.string()));
}

struct UnknownKeysCase {
  const char* name;
  const char* text;
  // One message per unknown key or section, without the log prefix and the path. Empty means
  // nothing is reported.
  std::vector<std::string> expected;
};

// unknown_keys works on the text alone, so this suite needs neither the temporary file nor the
// keyring of ConfigLoadTest.
class UnknownKeysTest : public ::testing::TestWithParam<UnknownKeysCase> {};

TEST_P(UnknownKeysTest, NamesEachInTheOrderOfTheFile) {
  EXPECT_EQ(config_detail::unknown_keys(GetParam().text), GetParam().expected);
}

// A suggestion appears only when a known name is close: `base_ulr` gets one, while `proxy` and
// `qty` do not. A key that is known elsewhere is sent to its section instead, as with `base_url`
// at the top level. KnownKeysOnly has to grow with the reader's keys if it is to go on guarding
// against false warnings. Text that is not TOML gives an empty list here, since the load itself
// reports the syntax error.
INSTANTIATE_TEST_SUITE_P(
    Cases, UnknownKeysTest,
    ::testing::Values(
        UnknownKeysCase{
            "KnownKeysOnly",
            "theme = \"dark\"\n[broker]\nbase_url = \"u\"\nbroker_type = \"ibkr\"\nclient_id = 3\n"
            "[account]\nid = \"A\"\nallow_live = false\n[credentials]\nstore = \"auto\"\n"
            "[tui]\nrefresh_ms = 5\n[session]\nidle = \"30m\"\n[[hotkeys]]\nkey = \"A\"\naction = \"b\"\n"
            "quantity = 1\n",
            {}},
        UnknownKeysCase{"KeyInEachSection",
                        "[broker]\nbase_url = \"u\"\nbase_ulr = \"v\"\n[account]\nallowlive = true\n"
                        "[credentials]\nstores = \"kernel\"\n[tui]\nwatch_list = []\n",
                        {"unknown key `base_ulr` in [broker] at line 3; did you mean `base_url`?",
                         "unknown key `allowlive` in [account] at line 5; did you mean `allow_live`?",
                         "unknown key `stores` in [credentials] at line 7; did you mean `store`?",
                         "unknown key `watch_list` in [tui] at line 9; did you mean `watchlist`?"}},
        UnknownKeysCase{"NothingClose",
                        "[broker]\nbase_url = \"u\"\nproxy = \"p\"\n[extra]\n",
                        {"unknown key `proxy` in [broker] at line 3", "unknown section [extra] at line 4"}},
        UnknownKeysCase{"HotkeyEntry",
                        "[broker]\nbase_url = \"u\"\n[[hotkeys]]\nkey = \"A\"\naction = \"b\"\nqty = 1\n",
                        {"unknown key `qty` in [[hotkeys]] at line 6"}},
        UnknownKeysCase{"TopLevelKeyOfASection",
                        "base_url = \"u\"\ntheme = \"x\"\ntheem = \"y\"\n[broker]\n",
                        {"unknown key `base_url` at line 1; it belongs in [broker]",
                         "unknown key `theem` at line 3; did you mean `theme`?"}},
        UnknownKeysCase{"NotToml", "[broker\n", {}}),
    [](const ::testing::TestParamInfo<UnknownKeysCase>& info) { return std::string(info.param.name); });

// Ties the example file to the code: its keys must all be known, and apart from base_url its
// values must equal the defaults. Changing a default that the example spells out means changing
// the example as well. The load runs on the file in the source tree, not on a copy, so putting
// both credentials in it would move them to the keyring and rewrite it.
TEST_F(ConfigLoadTest, ExampleFileLoads) {
  const fs::path example = fs::path(TOLLVANE_SOURCE_DIR) / "config.example.toml";
  EXPECT_EQ(config_detail::unknown_keys(read_text(example)), std::vector<std::string>{});
  auto config = Config::load(example);
  ASSERT_TRUE(config.has_value()) << config.error().to_string();
  Config expected;
  expected.broker.base_url = "https://trade.example.com";
  EXPECT_EQ(*config, expected);
}

struct ParseFailure {
  // Becomes the end of the test's name, so it must be unique in the suite and made of letters,
  // digits or underscores.
  const char* name;
  const char* text;
  const char* expected;  // the text after "Failed to parse {path}: "
};

// WithParamInterface adds the parameter to a fixture that already derives from Test; TestWithParam
// would bring in Test a second time.
class ConfigParseFailureTest : public ConfigLoadTest, public ::testing::WithParamInterface<ParseFailure> {};

TEST_P(ConfigParseFailureTest, FailsWithTheReadersTextAndPosition) {
  auto config = load_text(GetParam().text);
  ASSERT_FALSE(config.has_value());
  EXPECT_EQ(config.error().kind, Error::Kind::Config);
  // The whole message is compared, so a change of wording, line or column in the reader has to be
  // made in the table below too.
  EXPECT_EQ(config.error().to_string(),
            fmt::format("config error: Failed to parse {}: {}", path_.string(), GetParam().expected));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ConfigParseFailureTest,
    ::testing::Values(
        ParseFailure{"Syntax", "[broker\nbase_url = \"u\"\n",
                     "Error while parsing table header: expected ']', saw '\\n' at line 1, column 8"},
        ParseFailure{
            "DuplicateKey", "[broker]\nbase_url = \"u\"\nbase_url = \"v\"\n",
            "Error while parsing key-value pair: cannot redefine existing string 'base_url' at line 3, "
            "column 12"},
        ParseFailure{
            "MissingBroker", "theme = \"dark\"\n",
            "missing field `broker` at line 1, column 1 (the file needs a [broker] section with base_url)"},
        ParseFailure{"BrokerNotATable", "broker = 5\n",
                     "invalid type: integer, expected a table at line 1, column 10"},
        ParseFailure{"MissingBaseUrl", "\n[broker]\nbroker_type = \"ibkr\"\n",
                     "missing field `base_url` at line 2, column 1 ([broker] needs `base_url`)"},
        ParseFailure{"BaseUrlNotText", "[broker]\nbase_url = 5\n",
                     "invalid type: integer, expected a string at line 2, column 12"},
        ParseFailure{"BrokerTypeWrongCase", "[broker]\nbase_url = \"u\"\nbroker_type = \"IBKR\"\n",
                     "unknown variant `IBKR`, expected `dxtrade` or `ibkr` at line 3, column 15"},
        ParseFailure{"BrokerTypeNotText", "[broker]\nbase_url = \"u\"\nbroker_type = 1\n",
                     "invalid type: integer, expected `dxtrade` or `ibkr` at line 3, column 15"},
        ParseFailure{"ClientIdAboveI32", "[broker]\nbase_url = \"u\"\nclient_id = 2147483648\n",
                     "invalid value: integer `2147483648`, expected i32 at line 3, column 13"},
        ParseFailure{"ClientIdBelowI32", "[broker]\nbase_url = \"u\"\nclient_id = -2147483649\n",
                     "invalid value: integer `-2147483649`, expected i32 at line 3, column 13"},
        ParseFailure{"ClientIdFloat", "[broker]\nbase_url = \"u\"\nclient_id = 1.0\n",
                     "invalid type: float, expected i32 at line 3, column 13"},
        ParseFailure{"NegativeRefresh", "[broker]\nbase_url = \"u\"\n[tui]\nrefresh_ms = -5\n",
                     "invalid value: integer `-5`, expected u64 at line 4, column 14"},
        ParseFailure{
            "RefreshBeyond64Bits", "[broker]\nbase_url = \"u\"\n[tui]\nrefresh_ms = 18446744073709551615\n",
            "Error while parsing decimal integer: '18446744073709551615' is not representable in 64 bits "
            "at line 4, column 34"},
        ParseFailure{"AllowLiveText", "[broker]\nbase_url = \"u\"\n[account]\nallow_live = \"yes\"\n",
                     "invalid type: string, expected a boolean at line 4, column 14"},
        ParseFailure{"HotkeysNotArray", "hotkeys = 1\n[broker]\nbase_url = \"u\"\n",
                     "invalid type: integer, expected a sequence at line 1, column 11"},
        ParseFailure{"HotkeyNotTable", "hotkeys = [\"a\"]\n[broker]\nbase_url = \"u\"\n",
                     "invalid type: string, expected struct HotkeyBinding at line 1, column 12"},
        ParseFailure{"HotkeyWithoutAction", "[broker]\nbase_url = \"u\"\n[[hotkeys]]\nkey = \"A\"\n",
                     "missing field `action` at line 3, column 1 (each [[hotkeys]] entry needs `action`)"},
        ParseFailure{"HotkeyQuantityText",
                     "[broker]\nbase_url = \"u\"\n[[hotkeys]]\nkey = \"A\"\naction = "
                     "\"b\"\nquantity = \"one\"\n",
                     "invalid type: string, expected f64 at line 6, column 12"},
        ParseFailure{"ThemeNotText", "theme = true\n[broker]\nbase_url = \"u\"\n",
                     "invalid type: boolean, expected a string at line 1, column 9"},
        ParseFailure{
            "IdleWithoutUnit", "[broker]\nbase_url = \"u\"\n[session]\nidle = \"30\"\n",
            "invalid value `30` for `idle`, expected a duration such as `90s`, `30m` or `2h`, or `off` "
            "at line 4, column 8"},
        ParseFailure{
            "IdleZero", "[broker]\nbase_url = \"u\"\n[session]\nidle = \"0m\"\n",
            "invalid value `0m` for `idle`, expected a duration such as `90s`, `30m` or `2h`, or `off` "
            "at line 4, column 8"},
        ParseFailure{
            "IdleInDays", "[broker]\nbase_url = \"u\"\n[session]\nidle = \"1d\"\n",
            "invalid value `1d` for `idle`, expected a duration such as `90s`, `30m` or `2h`, or `off` "
            "at line 4, column 8"},
        ParseFailure{
            "IdleSigned", "[broker]\nbase_url = \"u\"\n[session]\nidle = \"-5m\"\n",
            "invalid value `-5m` for `idle`, expected a duration such as `90s`, `30m` or `2h`, or `off` "
            "at line 4, column 8"},
        ParseFailure{
            "IdleNumber", "[broker]\nbase_url = \"u\"\n[session]\nidle = 30\n",
            "invalid type: integer, expected a duration such as `30m`, or `off` at line 4, column 8"}),
    [](const ::testing::TestParamInfo<ParseFailure>& info) { return std::string(info.param.name); });

struct IdleCase {
  const char* name;
  const char* text;
  // Empty stands for "off", which means no idle limit.
  std::optional<std::uint64_t> seconds;
};

class SessionIdleTest : public ConfigLoadTest, public ::testing::WithParamInterface<IdleCase> {};

// The idle limit reads in each unit, and a written file reads back the same.
TEST_P(SessionIdleTest, ReadsAndWritesBack) {
  auto config =
      load_text(fmt::format("[broker]\nbase_url = \"u\"\n[session]\nidle = \"{}\"\n", GetParam().text));
  ASSERT_TRUE(config.has_value()) << config.error().to_string();
  EXPECT_EQ(config->session.idle_seconds, GetParam().seconds);
  // Writes over the file just loaded, so the second load can see only what write() produced.
  ASSERT_TRUE(config->write(path_).has_value());
  auto again = Config::load(path_);
  ASSERT_TRUE(again.has_value()) << again.error().to_string();
  // Comparing the whole configuration also catches a default that is lost or changed by the
  // writing. On failure the written file is printed.
  EXPECT_EQ(*again, *config) << read_text(path_);
}

// 150m is 9000 seconds, which is not a whole number of hours, so writing it back as 2h or 3h would
// change the limit. In the same way 90s is no whole number of minutes.
INSTANTIATE_TEST_SUITE_P(Cases, SessionIdleTest,
                         ::testing::Values(IdleCase{"Seconds", "90s", 90}, IdleCase{"Minutes", "30m", 1800},
                                           IdleCase{"Hours", "2h", 7200},
                                           IdleCase{"MinutesBeyondAnHour", "150m", 9000},
                                           IdleCase{"Off", "off", std::nullopt}),
                         [](const ::testing::TestParamInfo<IdleCase>& info) {
                           return std::string(info.param.name);
                         });

// Nothing has been written to `path_`, and the message names that path both as the missing file
// and as the place to copy the example to.
TEST_F(ConfigLoadTest, MissingFileNamesTheExample) {
  auto config = Config::load(path_);
  ASSERT_FALSE(config.has_value());
  EXPECT_EQ(config.error().to_string(),
            fmt::format("config error: Config file not found: {0}. Copy config.example.toml to {0}",
                        path_.string()));
}

TEST_F(ConfigLoadTest, UnreadableFileGivesTheOsText) {
  // A directory makes the read fail for every user, including root, whom a file without read
  // permission would not stop.
  fs::create_directory(path_);  // metadata readable, contents not
  auto config = Config::load(path_);
  ASSERT_FALSE(config.has_value());
  EXPECT_EQ(config.error().to_string(),
            fmt::format("config error: Failed to read {}: Is a directory", path_.string()));
}

TEST_F(ConfigLoadTest, InvalidUtf8IsAReadFailure) {
  // The byte FF is never valid in UTF-8. The error is a read failure without line or column,
  // unlike the parse failures above.
  auto config = load_text("[broker]\nbase_url = \"\xff\"\n");
  ASSERT_FALSE(config.has_value());
  EXPECT_EQ(
      config.error().to_string(),
      fmt::format("config error: Failed to read {}: stream did not contain valid UTF-8", path_.string()));
}

TEST_F(ConfigLoadTest, DefaultPathComesFromHome) {
  {
    ScopedEnv home("HOME", "/home/someone");
    EXPECT_EQ(default_config_path().value(), fs::path("/home/someone/.config/tollvane/config.toml"));
  }
  {
    // An empty HOME still counts as set and gives a path relative to the working directory.
    ScopedEnv home("HOME", "");
    EXPECT_EQ(default_config_path().value(), fs::path(".config/tollvane/config.toml"));
  }
  // An unset HOME and one that is not valid UTF-8 end in the same error. The path of the file
  // itself is not held to that rule, as the test with the odd file name shows.
  for (const auto& bad : {std::optional<std::string>(), std::optional<std::string>("/home/\xff")}) {
    ScopedEnv home("HOME", bad);
    auto path = default_config_path();
    ASSERT_FALSE(path.has_value());
    EXPECT_EQ(path.error().to_string(), "config error: Cannot determine home directory");
  }
}

TEST_F(ConfigLoadTest, LoadWithoutPathReadsUnderHome) {
  ScopedEnv home("HOME", dir_.string());
  fs::create_directories(dir_ / ".config" / "tollvane");
  write_text(dir_ / ".config" / "tollvane" / "config.toml", "[broker]\nbase_url = \"from-home\"\n");
  auto config = Config::load(std::nullopt);
  ASSERT_TRUE(config.has_value()) << config.error().to_string();
  EXPECT_EQ(config->broker.base_url, "from-home");

  // The file from above is still on disk, so the failure can only come from the missing HOME.
  ScopedEnv no_home("HOME", std::nullopt);
  auto failed = Config::load(std::nullopt);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().to_string(), "config error: Cannot determine home directory");
}

// The rewrite goes back to the file that was loaded, even when its name is not valid text,
// and never to the default location, which may hold another configuration.
TEST_F(ConfigLoadTest, MigrationRewritesTheLoadedFileWhateverItsName) {
  // HOME points into the test directory, so the default location is a real file with other
  // contents and a rewrite sent there by mistake would be seen.
  ScopedEnv home("HOME", dir_.string());
  const fs::path default_file = dir_ / ".config" / "tollvane" / "config.toml";
  fs::create_directories(default_file.parent_path());
  write_text(default_file, "[broker]\nbase_url = \"other\"\n");
  // Linux allows any byte but the slash and NUL in a file name, so the path must not be passed
  // through text that has to be valid UTF-8.
  const fs::path odd_name = dir_ / "conf\xff.toml";
  write_text(odd_name, "[broker]\nbase_url = \"u\"\nusername = \"alice\"\npassword = \"pw\"\n");

  auto config = Config::load(odd_name);
  ASSERT_TRUE(config.has_value()) << config.error().to_string();
  EXPECT_EQ(stored("password"), "pw");
  // The password reached the store and left the odd-named file, which shows that the rewrite went
  // to the file that was loaded.
  EXPECT_EQ(read_text(odd_name).find("pw"), std::string::npos);
  EXPECT_EQ(read_text(default_file), "[broker]\nbase_url = \"other\"\n");
}

// Files whose credentials must not be moved: only one of the two, or an empty one.
class ConfigIncompleteCredentialsTest : public ConfigLoadTest,
                                        public ::testing::WithParamInterface<const char*> {};

TEST_P(ConfigIncompleteCredentialsTest, FileUntouchedStoreUntouchedValuesDropped) {
  // The parameter's lines follow [broker] and so belong to that section. The leading remark makes
  // a rewrite visible, because a rewritten file loses its remarks.
  const std::string text = std::string("# keep me\n[broker]\nbase_url = \"u\"\n") + GetParam();
  expect_loaded_without_credentials(text);
}

// The parameters are pieces of TOML and cannot serve as test names, so the names are looked up by
// position. They must stay in the order of the values below, and a new value needs a new name
// here, or the index runs past the array.
std::string incomplete_case_name(const ::testing::TestParamInfo<const char*>& info) {
  static const char* const names[] = {"UsernameOnly", "PasswordOnly", "EmptyPassword", "EmptyUsername"};
  return names[info.index];
}

INSTANTIATE_TEST_SUITE_P(Cases, ConfigIncompleteCredentialsTest,
                         ::testing::Values("username = \"alice\"\n", "password = \"hunter2\"\n",
                                           "username = \"alice\"\npassword = \"\"\n",
                                           "username = \"\"\npassword = \"hunter2\"\n"),
                         incomplete_case_name);

// The full move: both values go to the store, the file is rewritten without them, and the loaded
// configuration does not carry them either. The other settings must survive the rewrite.
TEST_F(ConfigLoadTest, BothCredentialsMoveToTheStoreAndLeaveTheFile) {
  write_text(path_,
             "# my settings\ntheme = \"dark\"\n[broker]\nbase_url = \"u\"\nusername = \"alice\"\n"
             "password = \"s3cr3t pass\"\nclient_id = 7\n");
  ::chmod(path_.c_str(), 0600);

  auto config = Config::load(path_);
  ASSERT_TRUE(config.has_value()) << config.error().to_string();
  EXPECT_EQ(config->broker.username, std::nullopt);
  EXPECT_EQ(config->broker.password, std::nullopt);
  EXPECT_EQ(stored("username"), "alice");
  EXPECT_EQ(stored("password"), "s3cr3t pass");

  const std::string rewritten = read_text(path_);
  EXPECT_EQ(rewritten.find("alice"), std::string::npos);
  EXPECT_EQ(rewritten.find("s3cr3t"), std::string::npos);
  // The key itself has to go, not just its value: an empty username left in the file would still
  // be a credential entry.
  EXPECT_EQ(rewritten.find("username"), std::string::npos);
  // Remarks are not carried over by the rewrite, and this check holds that behaviour in place.
  EXPECT_EQ(rewritten.find("# my settings"), std::string::npos);
  struct stat info {};
  ASSERT_EQ(::stat(path_.c_str(), &info), 0);
  // The mask drops the file type and keeps the permission bits. The rewritten file must stay
  // readable by its owner alone, as it was before the load.
  EXPECT_EQ(info.st_mode & 07777, 0600u);

  // What is left loads back to the same configuration.
  auto again = Config::load(path_);
  ASSERT_TRUE(again.has_value()) << again.error().to_string();
  // The second load finds no credentials to move, so it must give the same result as the first.
  EXPECT_EQ(*again, *config);
  EXPECT_EQ(again->broker.client_id, 7);
  EXPECT_EQ(again->theme, "dark");
}

// The kernel refuses a user key payload above 32767 bytes, which makes a store that
// rejects one write without any fault injection.
TEST_F(ConfigLoadTest, RefusedUsernameStoresNothingAndKeepsTheFile) {
  // At 40000 bytes the username is above the limit, while the short password would be accepted.
  // Neither may end up in the store, so a refused username must keep the password from being
  // stored.
  const std::string text = fmt::format("[broker]\nbase_url = \"u\"\nusername = \"{}\"\npassword = \"pw\"\n",
                                       std::string(40000, 'n'));
  expect_loaded_without_credentials(text);
}

// The username is written first and stays in the store when the password is refused. The file must
// then keep both values, since it holds the only copy of the password.
TEST_F(ConfigLoadTest, RefusedPasswordKeepsTheStoredUsernameAndTheFile) {
  const std::string text = fmt::format(
      "[broker]\nbase_url = \"u\"\nusername = \"alice\"\npassword = \"{}\"\n", std::string(40000, 'p'));
  auto config = load_text(text);
  // A store that refuses a value does not fail the load; the configuration is still returned.
  ASSERT_TRUE(config.has_value()) << config.error().to_string();
  EXPECT_EQ(read_text(path_), text);
  EXPECT_EQ(stored("username"), "alice");
  EXPECT_EQ(stored("password"), std::nullopt);
}

}  // namespace
}  // namespace tollvane
