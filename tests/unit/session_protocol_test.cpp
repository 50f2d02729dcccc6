// The local session's socket side: strict parsing of requests, the peer's uid, bounded line
// reads, and the private directory the socket lives in.
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "scoped_env.hpp"
#include "session/protocol.hpp"
#include "session/session_paths.hpp"
#include "session/unix_socket.hpp"
#include "text_file.hpp"

namespace tollvane::cli::session {
namespace {

namespace fs = std::filesystem;
using ReadLine = std::expected<std::string, ReadError>;

// Wraps the text as a successful read, so a test can compare the whole expected in one step: a
// read that failed, or gave other text, is unequal.
ReadLine line_of(std::string text) {
  return ReadLine(std::move(text));
}
ReadLine failed_with(ReadError error) {
  return ReadLine(std::unexpected(error));
}

// One request line and its outcome. The name becomes part of the test's name, so it may hold only
// letters, digits and underscores and must be unique in the table.
struct RequestCase {
  const char* name;
  const char* line;
  const char* error_code;  // nullptr: parses
};

class ParseRequestTest : public ::testing::TestWithParam<RequestCase> {};

TEST_P(ParseRequestTest, AcceptsOnlyWellFormedRequests) {
  auto request = parse_request(GetParam().line);
  if (GetParam().error_code == nullptr) {
    EXPECT_TRUE(request.has_value()) << request.error().message;
  } else {
    // An assertion that stops the test, because error() may be read only when the request holds no
    // value.
    ASSERT_FALSE(request.has_value());
    EXPECT_EQ(request.error().code, GetParam().error_code);
  }
}

// The accepted cases mark the edges of the strictness: a null account is allowed, and a kind such
// as "quotes" passes with a member of its own, while "stop" with an extra member is malformed.
// Flags depend on each other: "ids" is refused on a status report, and "all" is refused without
// "ids". Only a numeric version other than 1 gives unsupported_version; a missing version or the
// text "1" is malformed. InvalidUtf8 is an ordinary literal because a raw one would keep \xff as
// four characters instead of one byte.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseRequestTest,
    ::testing::Values(
        RequestCase{"Report", R"({"v":1,"kind":"report","report":"status"})", nullptr},
        RequestCase{"OrdersIdsAll", R"({"v":1,"kind":"report","report":"orders","ids":true,"all":true})",
                    nullptr},
        RequestCase{"AccountNull", R"({"v":1,"kind":"report","report":"accounts","account":null})", nullptr},
        RequestCase{"Session", R"({"v":1,"kind":"session"})", nullptr},
        RequestCase{"LaterKind", R"({"v":1,"kind":"quotes","symbols":["AAPL"]})", nullptr},
        RequestCase{"NotJson", "status", "malformed"},
        RequestCase{"TrailingText", R"({"v":1,"kind":"session"} x)", "malformed"},
        RequestCase{"TwoObjects", R"({"v":1,"kind":"session"}{"v":1,"kind":"stop"})", "malformed"},
        RequestCase{"NotAnObject", R"([1,"session"])", "malformed"},
        RequestCase{"NoVersion", R"({"kind":"session"})", "malformed"},
        RequestCase{"VersionText", R"({"v":"1","kind":"session"})", "malformed"},
        RequestCase{"OtherVersion", R"({"v":2,"kind":"session"})", "unsupported_version"},
        RequestCase{"NoKind", R"({"v":1})", "malformed"},
        RequestCase{"DuplicateMember", R"({"v":1,"kind":"report","report":"status","report":"orders"})",
                    "malformed"},
        RequestCase{"UnknownMember", R"({"v":1,"kind":"stop","force":true})", "malformed"},
        RequestCase{"UnknownReport", R"({"v":1,"kind":"report","report":"balances"})", "malformed"},
        RequestCase{"FlagAsText", R"({"v":1,"kind":"report","report":"status","json":"yes"})", "malformed"},
        RequestCase{"IdsOnStatus", R"({"v":1,"kind":"report","report":"status","ids":true})", "malformed"},
        RequestCase{"AllWithoutIds", R"({"v":1,"kind":"report","report":"orders","all":true})", "malformed"},
        RequestCase{"AccountNumber", R"({"v":1,"kind":"report","report":"status","account":10001})",
                    "malformed"},
        RequestCase{"InvalidUtf8", "{\"v\":1,\"kind\":\"report\",\"report\":\"st\xff\"}", "malformed"}),
    [](const ::testing::TestParamInfo<RequestCase>& info) { return std::string(info.param.name); });

// Round trip between the client's writer and the session's parser, so a change to the format on
// one side alone fails here. The parameterised cases register as Cases/ParseRequestTest, which is
// why this plain test can share the name without a fixture clash.
TEST(ParseRequestTest, ClientLineReadsBackAsItsRequest) {
  // Orders is used because it is the report on which ids and all may both be set; every field
  // differs from being absent or false, so a dropped one shows.
  const ReportRequest sent{
      .command = Command::Orders, .account = "10002", .json = true, .ids = true, .all = true};
  const std::string line = report_request_line(sent);
  ASSERT_EQ(line.back(), '\n');
  // The newline only ends the line on the socket; parse_request gets the text without it, as
  // LineReader would hand it over. The view points into line, which must outlive the call.
  auto request = parse_request(std::string_view(line).substr(0, line.size() - 1));
  ASSERT_TRUE(request.has_value()) << request.error().message;
  EXPECT_EQ(request->kind, RequestKind::Report);
  EXPECT_EQ(request->report.command, Command::Orders);
  EXPECT_EQ(request->report.account, std::optional<std::string>("10002"));
  EXPECT_TRUE(request->report.json && request->report.ids && request->report.all);
}

// Gives each test two connected stream sockets, so both sides of a connection can be driven from
// one thread. What is written to one end waits in the kernel until the other end reads it, which
// works here because the texts are short.
class SocketPairTest : public ::testing::Test {
 protected:
  void SetUp() override {
    int fds[2];
    // On failure SetUp returns before the uninitialised numbers in fds are wrapped, so no UniqueFd
    // takes over a descriptor it does not own.
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    near_ = UniqueFd(fds[0]);
    far_ = UniqueFd(fds[1]);
  }
  UniqueFd near_;
  UniqueFd far_;
};

// The kernel's word on the peer decides: this user passes, any other uid is refused. (A
// peer of another uid cannot connect in a test run by one user; the check is the same.)
TEST_F(SocketPairTest, PeerCheckComparesTheKernelsUid) {
  // This process made both ends, so the uid the kernel reports for the peer is its own effective
  // uid.
  ASSERT_EQ(peer_uid(near_.get()), std::optional<uid_t>(::geteuid()));
  EXPECT_TRUE(peer_is_this_user(near_.get()));
  EXPECT_FALSE(peer_is(near_.get(), ::geteuid() + 1));
  EXPECT_FALSE(peer_is(near_.get(), 65534));
  // A descriptor that is no socket names no peer and is refused.
  const UniqueFd file(::dup(STDIN_FILENO));
  EXPECT_FALSE(peer_is_this_user(file.get()));
}

TEST_F(SocketPairTest, LinesSplitAndJoinedAcrossWrites) {
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  ASSERT_TRUE(write_all(far_.get(), "first\nsec", deadline));
  // One reader serves the whole test because it keeps what it has read past a newline: the first
  // write leaves "sec" over, and "ond\n" completes it to "second". A new reader for each line
  // could lose that rest.
  LineReader reader(near_.get(), 64);
  EXPECT_EQ(reader.read_line(deadline), line_of("first"));
  ASSERT_TRUE(write_all(far_.get(), "ond\n", deadline));
  EXPECT_EQ(reader.read_line(deadline), line_of("second"));
  // Closing the far end with no unfinished text left makes the next read report Closed rather than
  // wait for the deadline.
  far_.reset();
  EXPECT_EQ(reader.read_line(deadline), failed_with(ReadError::Closed));
}

// A peer that never ends its line is cut off at the limit, whatever it keeps sending.
TEST_F(SocketPairTest, OverlongLineIsRefusedAtTheLimit) {
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  // 100 bytes without a newline exceed the limit of 64, so the read must fail with TooLong well
  // before its five seconds are up.
  ASSERT_TRUE(write_all(far_.get(), std::string(100, 'x'), deadline));
  LineReader reader(near_.get(), 64);
  EXPECT_EQ(reader.read_line(deadline), failed_with(ReadError::TooLong));
  // A line of exactly the limit is fine.
  LineReader exact(far_.get(), 64);
  ASSERT_TRUE(write_all(near_.get(), std::string(64, 'y') + "\n", deadline));
  EXPECT_EQ(exact.read_line(deadline), line_of(std::string(64, 'y')));
}

TEST_F(SocketPairTest, SilentPeerEndsAtTheDeadlineOrTheStop) {
  LineReader reader(near_.get(), 64);
  // The far end stays open and silent; if it were closed, the result would be Closed instead of
  // Timeout.
  EXPECT_EQ(reader.read_line(Clock::now() + std::chrono::milliseconds(20)), failed_with(ReadError::Timeout));
  int stop[2];
  ASSERT_EQ(::pipe(stop), 0);
  const UniqueFd stop_read(stop[0]);
  const UniqueFd stop_write(stop[1]);
  // One byte makes the pipe readable before the read begins. With the deadline 30 seconds away,
  // the Stopped result can only come from the pipe, and the reader is still usable after its
  // earlier timeout.
  ASSERT_EQ(::write(stop_write.get(), "s", 1), 1);
  EXPECT_EQ(reader.read_line(Clock::now() + std::chrono::seconds(30), stop_read.get()),
            failed_with(ReadError::Stopped));
}

class SessionPathsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, since mkdtemp replaces the six X characters in place; the result is then
    // the directory's real name. Each test so gets its own tree, which TearDown removes.
    char pattern[] = "/tmp/tollvane-session-paths-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    runtime_ = dir_ / "runtime";
    fs::create_directory(runtime_);
    test::write_text(dir_ / "a.toml", "");
    test::write_text(dir_ / "b.toml", "");
    fs::create_symlink(dir_ / "a.toml", dir_ / "link.toml");
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path dir_;
  fs::path runtime_;
};

TEST_F(SessionPathsTest, OneSocketPerConfigurationFile) {
  test::ScopedEnv runtime("XDG_RUNTIME_DIR", runtime_.string());
  // The first call makes the directory; the two after it must accept the one already there.
  auto a = session_paths(dir_ / "a.toml", true);
  auto b = session_paths(dir_ / "b.toml", true);
  auto link = session_paths(dir_ / "link.toml", true);
  ASSERT_TRUE(a && b && link);
  EXPECT_EQ(a->directory, runtime_ / "tollvane");
  EXPECT_EQ(a->socket.parent_path(), a->directory);
  EXPECT_NE(a->socket, b->socket);
  EXPECT_EQ(a->socket, link->socket);  // the same file under another name
  // st_mode also holds the file type, so the mask keeps just the permission bits: 0700 lets the
  // owner in and nobody else.
  struct stat info {};
  ASSERT_EQ(::stat(a->directory.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
}

TEST_F(SessionPathsTest, WithoutRuntimeDirectoryAPrivateOneUnderTmpdir) {
  test::ScopedEnv runtime("XDG_RUNTIME_DIR", std::nullopt);
  test::ScopedEnv tmpdir("TMPDIR", runtime_.string());
  auto paths = session_paths(dir_ / "a.toml", true);
  ASSERT_TRUE(paths) << paths.error();
  // The uid in the name keeps users who share a temporary directory apart: uid 1000 gets
  // "tollvane-1000".
  EXPECT_EQ(paths->directory, runtime_ / ("tollvane-" + std::to_string(::geteuid())));
}

// Without create, a missing directory means no session (an empty error), and nothing is made.
TEST_F(SessionPathsTest, LookingForASessionCreatesNothing) {
  test::ScopedEnv runtime("XDG_RUNTIME_DIR", runtime_.string());
  auto paths = session_paths(dir_ / "a.toml", false);
  ASSERT_FALSE(paths);
  EXPECT_EQ(paths.error(), "");
  EXPECT_FALSE(fs::exists(runtime_ / "tollvane"));
}

TEST_F(SessionPathsTest, DirectoryOpenToOthersOrALinkIsRefused) {
  test::ScopedEnv runtime("XDG_RUNTIME_DIR", runtime_.string());
  // The mode create_directory leaves depends on the umask, so the chmod sets exactly 0755, the
  // mode the message must name.
  fs::create_directory(runtime_ / "tollvane");
  ::chmod((runtime_ / "tollvane").c_str(), 0755);
  auto open = session_paths(dir_ / "a.toml", true);
  ASSERT_FALSE(open);
  EXPECT_NE(open.error().find("is open to other users (mode 0755)"), std::string::npos) << open.error();

  // The first directory has to go before a link can take its name. The target gets mode 0700, so
  // the link itself is the one thing left to refuse, not the permissions behind it.
  fs::remove(runtime_ / "tollvane");
  fs::create_directory(dir_ / "elsewhere", runtime_);
  ::chmod((dir_ / "elsewhere").c_str(), 0700);
  fs::create_directory_symlink(dir_ / "elsewhere", runtime_ / "tollvane");
  auto linked = session_paths(dir_ / "a.toml", true);
  ASSERT_FALSE(linked);
  EXPECT_NE(linked.error().find("is not a directory"), std::string::npos) << linked.error();
}

}  // namespace
}  // namespace tollvane::cli::session
