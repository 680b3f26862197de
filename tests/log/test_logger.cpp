/*
 * Checks the logger from the caller's side: what the free logging calls write as JSON lines, what
 * record sinks receive, and how setup chooses, opens and replaces the log file. The calls reach
 * whichever logger was last made the default, so a test first installs one, either with sinks that
 * collect into local variables or through setup with TMPDIR pointing at a scratch directory, then
 * logs and inspects the result. That default and the environment are shared by the whole process,
 * so the fixture puts the logger and TMPDIR back after each of its tests, and the time format test
 * does the same for TZ.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "log/logger.hpp"
#include "support/temp_dir.hpp"

namespace mw::log {
namespace {

using Json = nlohmann::ordered_json;

// Captures every record a logger writes.
struct Capture {
  std::mutex mutex;
  std::vector<std::string> records;
  // The returned sink holds a pointer to this object, so the Capture must outlive the last record
  // written through the sink. The mutex member also makes it impossible to copy or move, which
  // keeps that pointer valid.
  Sink sink() {
    return [this](std::string_view record) {
      const std::lock_guard lock(mutex);
      // The view is copied into a string of its own, so the stored record does not depend on the
      // logger's buffer.
      records.emplace_back(record);
    };
  }
};

// Returns the top-level keys in the order they stand in the text. That works because Json is the
// ordered variant; plain nlohmann::json would sort them, and the order checks would mean nothing.
std::vector<std::string> keysOf(const std::string& record) {
  std::vector<std::string> keys;
  const Json json = Json::parse(record);
  for (const auto& item : json.items()) {
    keys.push_back(item.key());
  }
  return keys;
}

// Restores the default logger and the environment after a test that changes them.
class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = defaultLogger();
    // The text is copied because a later setenv may invalidate the pointer from getenv. An unset
    // variable leaves savedTmp_ empty, which keeps it apart from one set to an empty string.
    if (const char* tmp = std::getenv("TMPDIR")) {
      savedTmp_ = tmp;
    }
  }
  void TearDown() override {
    // Runs even when an ASSERT ended the test early. The sinks refer to locals of the test body,
    // which are gone by now, so nothing may log between the end of the body and this call.
    setDefaultLogger(saved_);
    if (savedTmp_) {
      setenv("TMPDIR", savedTmp_->c_str(), 1);
    } else {
      unsetenv("TMPDIR");
    }
  }

 private:
  std::shared_ptr<Logger> saved_;
  std::optional<std::string> savedTmp_;
};

TEST_F(LoggerTest, RecordMembersComeInFixedOrderWithAttributesLast) {
  Capture capture;
  setDefaultLogger(
      std::make_shared<Logger>(std::string("ping"), std::vector<Sink>{capture.sink()}));
  info("ping from", {{"host", "alpha"}, {"ip", "198.18.0.2"}});
  ASSERT_EQ(capture.records.size(), 1U);
  const std::string& record = capture.records[0];
  EXPECT_EQ(record.back(), '\n');
  EXPECT_EQ(keysOf(record),
            (std::vector<std::string>{"time", "level", "source", "msg", "TEST", "host", "ip"}));
  const auto json = Json::parse(record);
  EXPECT_EQ(json["level"], "INFO");
  EXPECT_EQ(json["msg"], "ping from");
  EXPECT_EQ(json["TEST"], "ping");
  EXPECT_EQ(json["host"], "alpha");
  EXPECT_EQ(json["ip"], "198.18.0.2");
}

TEST_F(LoggerTest, SourceIsBaseNameAndLineOfTheCall) {
  Capture capture;
  setDefaultLogger(
      std::make_shared<Logger>(std::string("ping"), std::vector<Sink>{capture.sink()}));
  // The expected number is that of the next line, so the logging call has to stay directly below
  // this one.
  const int line = __LINE__ + 1;
  warn("packet loss");
  ASSERT_EQ(capture.records.size(), 1U);
  EXPECT_EQ(Json::parse(capture.records[0])["source"], "test_logger.cpp:" + std::to_string(line));
}

TEST_F(LoggerTest, AttributeValuesAreEncodedByKind) {
  Capture capture;
  setDefaultLogger(std::make_shared<Logger>(std::string("t"), std::vector<Sink>{capture.sink()}));
  const std::map<std::string, bool> set = {{"10.0.0.1", true}, {"10.0.0.2", true}};
  const std::vector<std::string> list = {"a", "b"};
  // The bad value is written as two literals because a hex escape takes in all hex digits that
  // follow: joined, \xffb would be read as one escape, b being a hex digit.
  error("values", {{"text", std::string("two\nlines")},
                   {"number", 42},
                   {"negative", -7LL},
                   {"flag", true},
                   {"err", Error{"error connecting to host 1.2.3.4 refused"}},
                   {"set", set},
                   {"list", list},
                   {"bad", std::string("a\xff"
                                       "b")}});
  ASSERT_EQ(capture.records.size(), 1U);
  const std::string& record = capture.records[0];
  // Multi-line text stays on one log line.
  EXPECT_EQ(record.find('\n'), record.size() - 1);
  const auto json = Json::parse(record);
  EXPECT_EQ(json["text"], "two\nlines");
  EXPECT_EQ(json["number"], 42);
  EXPECT_EQ(json["negative"], -7);
  EXPECT_EQ(json["flag"], true);
  EXPECT_EQ(json["err"], "error connecting to host 1.2.3.4 refused");
  // A map becomes a JSON object and a vector an array. Comparing ordered objects also compares key
  // order, which here is the map's sorted order.
  EXPECT_EQ(json["set"], Json::parse(R"({"10.0.0.1":true,"10.0.0.2":true})"));
  EXPECT_EQ(json["list"], Json::parse(R"(["a","b"])"));
  // Invalid UTF-8 is replaced, the record is still written whole.
  EXPECT_EQ(json["bad"],
            "a\xEF\xBF\xBD"
            "b");
}

TEST_F(LoggerTest, RepeatedKeysAreKeptInCallOrder) {
  Capture capture;
  setDefaultLogger(std::make_shared<Logger>(std::string("t"), std::vector<Sink>{capture.sink()}));
  info("creating ext client", {{"road-warrior", "harbor"}, {"", "x"}});
  ASSERT_EQ(capture.records.size(), 1U);
  EXPECT_EQ(keysOf(capture.records[0]).back(), "");
  // The raw text is searched as well, since this pins the exact bytes and shows that the empty key
  // is written as an ordinary member at the end of the line.
  EXPECT_NE(capture.records[0].find(R"("road-warrior":"harbor","":"x"})"), std::string::npos);
}

// The records as values carry what the line carries, and the file beside
// them holds exactly the line it held without them.
TEST_F(LoggerTest, RecordSinkGetsValuesAndTheFileKeepsItsBytes) {
  const test::TempDir dir;
  const auto path = dir.path() / "ping.log";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  std::vector<Record> seen;
  {
    // The third argument takes sinks that get the record as values, next to those that get the
    // finished line. Both kinds hang on the same logger, so one call can be compared in both
    // forms.
    auto logger = std::make_shared<Logger>(
        std::string("ping"), std::vector<Sink>{fdSink(fd)},
        std::vector<RecordSink>{[&](const Record& record) { seen.push_back(record); }});
    setDefaultLogger(logger);
    const int line = __LINE__ + 1;
    // The key host is given twice on purpose: the attributes are a list of pairs, so both alpha
    // and beta must survive in place, where a JSON object would keep one.
    error("failed to ping", {{"host", "alpha"}, {"loss", 100}, {"host", "beta"}, {"ok", false}});
    debug("not shown");
    // The debug call is below the default level, so it must not reach the record sink either; only
    // the error record counts.
    ASSERT_EQ(seen.size(), 1U);
    const Record& record = seen[0];
    EXPECT_EQ(record.level, Level::Error);
    EXPECT_EQ(record.msg, "failed to ping");
    EXPECT_EQ(record.source, "test_logger.cpp:" + std::to_string(line));
    EXPECT_EQ(record.test, std::optional<std::string>("ping"));
    ASSERT_EQ(record.attrs.size(), 4U);
    EXPECT_EQ(record.attrs[0], (std::pair<std::string, Json>{"host", "alpha"}));
    EXPECT_EQ(record.attrs[1], (std::pair<std::string, Json>{"loss", 100}));
    EXPECT_EQ(record.attrs[2], (std::pair<std::string, Json>{"host", "beta"}));
    EXPECT_EQ(record.attrs[3], (std::pair<std::string, Json>{"ok", false}));
    ::close(fd);
    std::ifstream in(path, std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // The expected time is formatted from the record's own time field, so the comparison also
    // proves that the line and the record carry the same instant.
    EXPECT_EQ(bytes,
              "{\"time\":\"" + rfc3339Nano(record.time) +
                  "\",\"level\":\"ERROR\",\"source\":\"test_logger.cpp:" + std::to_string(line) +
                  "\",\"msg\":\"failed to ping\",\"TEST\":\"ping\",\"host\":\"alpha\","
                  "\"loss\":100,\"host\":\"beta\",\"ok\":false}\n");
  }
}

TEST_F(LoggerTest, LevelFiltersRecordsAndCanBeLowered) {
  Capture capture;
  auto logger = std::make_shared<Logger>(std::string("t"), std::vector<Sink>{capture.sink()});
  setDefaultLogger(logger);
  debug("calling api", {{"endpoint", "http://x/api/nodes"}});
  info("shown");
  // At the default level the first debug call is dropped and info passes, giving one record. Once
  // the level is lowered the same debug call becomes the second, at index 1.
  EXPECT_EQ(capture.records.size(), 1U);
  logger->setLevel(Level::Debug);
  debug("calling api", {{"endpoint", "http://x/api/nodes"}});
  ASSERT_EQ(capture.records.size(), 2U);
  EXPECT_EQ(Json::parse(capture.records[1])["level"], "DEBUG");
}

TEST(Rfc3339Nano, FormatsZoneAndTrimsFraction) {
  struct Case {
    const char* tz;
    long sec;
    long nsec;
    const char* want;
  };
  // In a POSIX TZ string the offset is what must be added to local time to get UTC, so its sign is
  // the reverse of the printed one: EST5 prints -05:00 and IST-5:30 prints +05:30. Trailing zeros
  // of the fraction go, so 120000000 ns becomes .12, and a zero fraction loses its point too.
  const Case cases[] = {
      {"UTC0", 0, 0, "1970-01-01T00:00:00Z"},
      {"UTC0", 0, 500000000, "1970-01-01T00:00:00.5Z"},
      {"UTC0", 1, 123456789, "1970-01-01T00:00:01.123456789Z"},
      {"UTC0", 1, 1000, "1970-01-01T00:00:01.000001Z"},
      {"EST5", 0, 120000000, "1969-12-31T19:00:00.12-05:00"},
      {"IST-5:30", 0, 0, "1970-01-01T05:30:00+05:30"},
  };
  const char* saved = std::getenv("TZ");
  const std::string savedTz = saved != nullptr ? saved : "";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    setenv("TZ", c.tz, 1);
    // The C library takes up the changed TZ here; localtime_r, for one, need not reread the
    // variable by itself.
    tzset();
    struct timespec ts {};
    ts.tv_sec = c.sec;
    ts.tv_nsec = c.nsec;
    EXPECT_EQ(rfc3339Nano(ts), c.want);
  }
  // The pointer serves only to tell unset from set; the text comes from the copy made before the
  // loop changed TZ.
  if (saved != nullptr) {
    setenv("TZ", savedTz.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

TEST_F(LoggerTest, ParallelRecordsNeverInterleave) {
  // A sink that writes byte by byte would mix lines if records were not written under one lock.
  std::string out;
  Sink slow = [&out](std::string_view record) {
    for (const char c : record) {
      out += c;
      std::this_thread::yield();
    }
  };
  setDefaultLogger(std::make_shared<Logger>(std::string("ping"), std::vector<Sink>{slow}));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 50; ++i) {
        info("ping success", {{"host", "host" + std::to_string(t)}, {"i", i}});
      }
    });
  }
  // All writers must be done before out is read, because the string has no lock of its own.
  for (auto& thread : threads) {
    thread.join();
  }
  size_t lines = 0;
  size_t start = 0;
  while (start < out.size()) {
    const size_t end = out.find('\n', start);
    // This has to stop the test: with npos, end + 1 wraps to 0 and the loop would start over
    // without end.
    ASSERT_NE(end, std::string::npos);
    EXPECT_TRUE(Json::accept(out.substr(start, end - start)));
    ++lines;
    start = end + 1;
  }
  // Four threads with 50 records each make 200 lines; a lost or split record changes the count or
  // fails the parse above.
  EXPECT_EQ(lines, 200U);
}

TEST_F(LoggerTest, SetupWritesStderrAndTruncatedFileInTmpdir) {
  test::TempDir dir;
  setenv("TMPDIR", dir.path().c_str(), 1);
  dir.write("ping.log", std::string(1000, 'x'));
  ASSERT_TRUE(setupLoging("ping", false).has_value());
  info("first");
  debug("hidden");
  // The file is read straight after the calls, without a flush or closing the logger, so a record
  // must be in the file when info returns.
  const std::string text = dir.read("ping.log");
  // The search is for a single x anywhere, so neither the message nor the rest of the record may
  // contain that letter.
  EXPECT_EQ(text.find('x'), std::string::npos) << "earlier content must be gone";
  EXPECT_NE(text.find(R"("msg":"first","TEST":"ping"})"), std::string::npos);
  EXPECT_EQ(text.find("hidden"), std::string::npos);

  // A second run starts the file afresh; with the debug option DEBUG records appear.
  ASSERT_TRUE(setupLoging("ping", true).has_value());
  debug("second");
  const std::string again = dir.read("ping.log");
  EXPECT_EQ(again.find("first"), std::string::npos);
  EXPECT_NE(again.find(R"("level":"DEBUG")"), std::string::npos);
}

TEST_F(LoggerTest, SetupPathRules) {
  struct Case {
    std::optional<std::string> tmpdir;
    std::string name;
    std::string want;
  };
  // An unset and an empty TMPDIR both lead to /tmp. Otherwise the value is joined with a slash as
  // it stands, so a trailing slash yields a double one. Only the path is computed here; no file is
  // opened.
  const Case cases[] = {
      {std::nullopt, "ping", "/tmp/ping.log"},
      {std::string(""), "ping", "/tmp/ping.log"},
      {std::string("/var/tmp/"), "peerupdate", "/var/tmp//peerupdate.log"},
      {std::string("/x"), "relay", "/x/relay.log"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    if (c.tmpdir) {
      setenv("TMPDIR", c.tmpdir->c_str(), 1);
    } else {
      unsetenv("TMPDIR");
    }
    EXPECT_EQ(logFilePath(c.name), c.want);
  }
}

TEST_F(LoggerTest, SetupFailsOnMissingDirectory) {
  test::TempDir dir;
  setenv("TMPDIR", (dir.path() / "missing").c_str(), 1);
  auto missing = setupLoging("ping", false);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text,
            "open " + (dir.path() / "missing").string() + "/ping.log: no such file or directory");
}

// The log's path is predictable and its directory shared. Whatever is found
// there is opened without blocking and used only when it is a regular file of
// ours with one link; anything else is replaced by a new file, and what it
// pointed at is left as it was.
TEST_F(LoggerTest, SetupReplacesAnythingButItsOwnFileAtThePath) {
  // One thing that may lie at the log's path. The text in what also names the row's directory, so
  // it must be unique and free of slashes.
  struct Row {
    const char* what;
    // Puts something at path; returns a file whose content must stay "keep me".
    std::function<std::filesystem::path(const std::filesystem::path& dir,
                                        const std::filesystem::path& path)>
        plant;
    bool sameFile;  // the file found is the one written to
  };
  const std::vector<Row> rows = {
      {"our own regular file",
       [](const std::filesystem::path&, const std::filesystem::path& path) {
         std::ofstream(path) << "old records\n";
         // An empty path tells the loop that there is no other file whose content must be checked.
         return std::filesystem::path();
       },
       true},
      {"a symbolic link",
       [](const std::filesystem::path& dir, const std::filesystem::path& path) {
         const auto victim = dir / "victim";
         // The temporary stream closes at the end of the statement, so the content is on file
         // before the next step links to it.
         std::ofstream(victim) << "keep me";
         std::filesystem::create_symlink(victim, path);
         return victim;
       },
       false},
      {"a dangling symbolic link",
       [](const std::filesystem::path& dir, const std::filesystem::path& path) {
         std::filesystem::create_symlink(dir / "nowhere", path);
         return std::filesystem::path();
       },
       false},
      {"a FIFO without a reader",
       [](const std::filesystem::path&, const std::filesystem::path& path) {
         // Opening a FIFO for writing normally waits for a reader, and none comes here, so a
         // blocking open in setup would hang the test.
         EXPECT_EQ(::mkfifo(path.c_str(), 0666), 0);
         return std::filesystem::path();
       },
       false},
      {"another user's file",
       [](const std::filesystem::path&, const std::filesystem::path& path) {
         std::ofstream(path) << "keep me";
         // Giving a file to another user takes root's privilege, so this row passes only when the
         // tests run with it.
         EXPECT_EQ(::chown(path.c_str(), 4242, 4242), 0);
         const auto kept = path.parent_path() / "foreign-copy";
         // The second name keeps the planted content reachable after the log's path has been given
         // a new file, so the loop can still read it.
         std::filesystem::create_hard_link(path, kept);
         return kept;
       },
       false},
      {"a hard link to another file",
       [](const std::filesystem::path& dir, const std::filesystem::path& path) {
         const auto victim = dir / "victim";
         std::ofstream(victim) << "keep me";
         std::filesystem::create_hard_link(victim, path);
         return victim;
       },
       false},
  };
  const test::TempDir root;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const auto dir = root.path() / row.what;
    std::filesystem::create_directory(dir);
    setenv("TMPDIR", dir.c_str(), 1);
    const auto path = dir / "clean.log";
    const auto victim = row.plant(dir, path);
    // Held open, the planted inode cannot be freed and its number reused.
    const int pinned = ::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    ASSERT_GE(pinned, 0);
    struct stat before {};
    // O_PATH with O_NOFOLLOW opens the entry itself: for a symbolic link this is the link's inode,
    // not its target's, and a FIFO does not block.
    ASSERT_EQ(::fstat(pinned, &before), 0);

    const auto opened = setupLoging("clean", false);
    // A failing row is reported and skipped, so the remaining rows still run.
    if (!opened) {
      ADD_FAILURE() << opened.error().text;
      ::close(pinned);
      continue;
    }
    info("written");

    struct stat after {};
    // lstat does not follow links, so a symbolic link left in place shows up as one instead of
    // passing as its target.
    ASSERT_EQ(::lstat(path.c_str(), &after), 0);
    if (!S_ISREG(after.st_mode)) {
      ADD_FAILURE() << "not a regular file";  // reading a FIFO back would wait for ever
      ::close(pinned);
      continue;
    }
    EXPECT_EQ(after.st_uid, ::geteuid());
    EXPECT_EQ(after.st_nlink, 1U);
    // The inode number stays the same only for our own regular file, which is emptied and reused;
    // in the other rows a new file must have taken the path.
    EXPECT_EQ(after.st_ino == before.st_ino, row.sameFile);
    ::close(pinned);
    const std::string text = root.read(row.what + std::string("/clean.log"));
    EXPECT_EQ(text.find("old records"), std::string::npos);
    EXPECT_NE(text.find(R"("msg":"written","TEST":"clean"})"), std::string::npos);
    if (!victim.empty()) {
      EXPECT_EQ(root.read(row.what + ("/" + victim.filename().string())), "keep me");
    }
    // A logger without sinks takes over, so nothing logged later lands in this row's file.
    setDefaultLogger(std::make_shared<Logger>(std::nullopt, std::vector<Sink>{}));
  }
}

TEST_F(LoggerTest, SetupFailsWhereNothingCanReplaceWhatIsThere) {
  test::TempDir dir;
  setenv("TMPDIR", dir.path().c_str(), 1);
  // The entry inside keeps the directory from being removed even by a call that deletes empty
  // ones, so setup has no way to free the path and must report the failed removal.
  std::filesystem::create_directories(dir.path() / "relay.log" / "inside");
  auto opened = setupLoging("relay", false);
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().text,
            "remove " + (dir.path() / "relay.log").string() + ": is a directory");
}

TEST_F(LoggerTest, LogFileIsCreatedWithMode0666LessUmask) {
  test::TempDir dir;
  setenv("TMPDIR", dir.path().c_str(), 1);
  // The umask belongs to the whole process, so it is fixed for the setup call and put back right
  // after. 0666 without the bits of 022 gives the expected 0644.
  const mode_t old = umask(022);
  ASSERT_TRUE(setupLoging("egress", false).has_value());
  umask(old);
  struct stat st {};
  ASSERT_EQ(stat((dir.path() / "egress.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644U);
}

}  // namespace
}  // namespace mw::log
