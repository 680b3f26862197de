// The lab's side of API faults: "fault api" and "heal api" save the faults in
// the lab's folder and tell the running daemon, whose control service (the
// daemon's own routes, in-process here) hands them to the substitute server.
// A daemon that cannot take them leaves the lab as it was.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>

#include "fake_server_fixture.hpp"
#include "lab/api_faults.hpp"
#include "lab/daemon.hpp"
#include "lab/lab_dir.hpp"
#include "lab/reconciler.hpp"
#include "service/guarded_server.hpp"
#include "support/temp_dir.hpp"

namespace mw::labtest {
namespace {

namespace fs = std::filesystem;

constexpr const char* kControlToken = "ctl-5e1d";

const std::string kNoFaults = R"({
  "ignore": [],
  "refuse": [],
  "strip-peer": []
}
)";

// A lab folder whose daemon is the control service in-process, over the
// fixture's substitute server.
class LabApiFaultsTest : public FakeServerTest {
 protected:
  void SetUp() override {
    ASSERT_EQ(geteuid(), 0U) << "the lab's folder is root's";
    FakeServerTest::SetUp();
    fs::create_directory(labPath_);
    fs::permissions(labPath_, fs::perms::owner_all, fs::perm_options::replace);
    auto dir = lab::LabDir::open(labPath_.string());
    ASSERT_TRUE(dir.has_value()) << dir.error().text;
    dir_.emplace(std::move(*dir));
    lab_.dir = labPath_.string();
    writeFile(lab::kControlTokenFile, std::string(kControlToken) + "\n");

    reconciler_.emplace(lab_, *dir_);
    lab::routeControl(control_, kControlToken, *dir_, server, *reconciler_);
    const int port = control_.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port, 0);
    controlThread_ = std::thread([this] { control_.listen_after_bind(); });
    while (!control_.is_running()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    pointDaemonAt(fmt::format("http://127.0.0.1:{}", port));
  }

  void TearDown() override {
    control_.stop();
    if (controlThread_.joinable()) {
      controlThread_.join();
    }
  }

  void writeFile(const char* name, const std::string& text) {
    ASSERT_TRUE(dir_->writeSecret(name, text).has_value());
  }
  // Where the command line finds the daemon's control service.
  void pointDaemonAt(const std::string& control) {
    writeFile(
        lab::kServicesFile,
        nlohmann::json{{"api", server.baseUrl()}, {"cloud", ""}, {"control", control}}.dump());
  }
  // api_faults.json as saved, or "" when there is none.
  std::string savedFaults() const {
    const auto text = dir_->readFile("api_faults.json");
    return text ? *text : "";
  }
  // What the running server answers to createingress on n3.
  Answer createIngress() { return call("POST", "/api/nodes/harbor/n3/createingress"); }

  const test::TempDir base_;
  const fs::path labPath_ = base_.path() / "lab";
  lab::Lab lab_;
  std::optional<lab::LabDir> dir_;
  std::optional<lab::Reconciler> reconciler_;
  lab::GuardedServer control_;
  std::thread controlThread_;
};

TEST_F(LabApiFaultsTest, AFaultReachesTheRunningServerAndHealTakesItBack) {
  ASSERT_TRUE(lab::faultApi(lab_, "ignore", "createingress").has_value());
  EXPECT_EQ(savedFaults(), R"({
  "ignore": [
    "createingress"
  ],
  "refuse": [],
  "strip-peer": []
}
)");
  EXPECT_EQ(lab::apiFaultStatus(lab_), "fault: api ignore createingress\n");
  EXPECT_EQ(createIngress().status, 200);
  EXPECT_EQ(node("n3").at("isingressgateway"), false);

  // A later fault on the same operation takes the earlier one's place.
  ASSERT_TRUE(lab::faultApi(lab_, "refuse", "createingress").has_value());
  EXPECT_EQ(savedFaults(), R"({
  "ignore": [],
  "refuse": [
    "createingress"
  ],
  "strip-peer": []
}
)");
  EXPECT_EQ(lab::apiFaultStatus(lab_), "fault: api refuse createingress\n");
  const auto refused = createIngress();
  EXPECT_EQ(refused.status, 500);
  EXPECT_EQ(refused.body, R"({"code":500,"message":"createingress refused: a lab fault"})");

  // Faults on other operations stay beside it.
  ASSERT_TRUE(lab::faultApi(lab_, "strip-peer", "extclientfile").has_value());
  EXPECT_EQ(lab::apiFaultStatus(lab_),
            "fault: api refuse createingress\nfault: api strip-peer extclientfile\n");

  ASSERT_TRUE(lab::healApi(lab_).has_value());
  EXPECT_EQ(savedFaults(), kNoFaults);
  EXPECT_EQ(lab::apiFaultStatus(lab_), "");
  EXPECT_EQ(createIngress().status, 200);
  EXPECT_EQ(node("n3").at("isingressgateway"), true);
}

TEST_F(LabApiFaultsTest, AFaultTheLabDoesNotKnowIsRefusedBeforeAnythingChanges) {
  const struct {
    std::string kind;
    std::string operation;
    std::string error;
  } rows[] = {
      {"drop", "createingress", "unknown API fault drop; known: refuse, ignore, strip-peer"},
      {"strip-peer", "getextclient", "strip-peer applies to extclientfile only, not getextclient"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.kind + " " + row.operation);
    const auto done = lab::faultApi(lab_, row.kind, row.operation);
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error().text, row.error);
    EXPECT_EQ(savedFaults(), "");
    EXPECT_TRUE(server.apiFaults().list().empty());
  }
}

TEST_F(LabApiFaultsTest, WhenTheDaemonCannotTakeAFaultTheLabStaysAsItWas) {
  ASSERT_TRUE(lab::faultApi(lab_, "refuse", "createingress").has_value());
  const std::string before = savedFaults();

  // The daemon refuses a command line without its token.
  writeFile(lab::kControlTokenFile, "not-the-token\n");
  auto done = lab::faultApi(lab_, "ignore", "createrelay");
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error().text, "the lab could not apply the change: unauthorized");
  EXPECT_EQ(savedFaults(), before);
  done = lab::healApi(lab_);
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error().text, "the lab could not apply the change: unauthorized");
  EXPECT_EQ(savedFaults(), before);
  writeFile(lab::kControlTokenFile, std::string(kControlToken) + "\n");

  // No daemon listens where it said it would.
  const int closed = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(addr);
  ASSERT_EQ(::bind(closed, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(::getsockname(closed, reinterpret_cast<sockaddr*>(&addr), &length), 0);
  ::close(closed);
  pointDaemonAt(fmt::format("http://127.0.0.1:{}", ntohs(addr.sin_port)));
  done = lab::faultApi(lab_, "ignore", "createrelay");
  ASSERT_FALSE(done.has_value());
  EXPECT_THAT(done.error().text, ::testing::StartsWith("the lab's servers did not answer: "));
  EXPECT_EQ(savedFaults(), before);

  // No daemon at all.
  ASSERT_EQ(::unlink((labPath_ / lab::kServicesFile).c_str()), 0);
  done = lab::healApi(lab_);
  ASSERT_FALSE(done.has_value());
  EXPECT_THAT(done.error().text, ::testing::StartsWith("the lab's servers are not running ("));
  EXPECT_EQ(savedFaults(), before);

  // The server kept the one fault it took.
  EXPECT_EQ(createIngress().status, 500);
}

TEST(LabApiFaultsFile, ReadsWhatItCanAndOneFaultPerOperation) {
  ASSERT_EQ(geteuid(), 0U) << "the lab's folder is root's";
  const test::TempDir base;
  const fs::path labPath = base.path() / "lab";
  fs::create_directory(labPath);
  fs::permissions(labPath, fs::perms::owner_all, fs::perm_options::replace);
  const auto dir = lab::LabDir::open(labPath.string());
  ASSERT_TRUE(dir.has_value()) << dir.error().text;
  const struct {
    std::string file;  // "" for none
    std::vector<std::string> faults;
  } rows[] = {
      {"", {}},
      {"not json", {}},
      {R"(["refuse"])", {}},
      {R"({"refuse": "createrelay"})", {}},
      {R"({"refuse": ["createrelay", 7, "nothing"], "drop": ["getnodes"]})",
       {"refuse createrelay"}},
      // ignore is read after refuse: of two faults on one operation it stays.
      {R"({"ignore": ["createrelay"], "refuse": ["createrelay", "getnodes"]})",
       {"refuse getnodes", "ignore createrelay"}},
      {R"({"ignore": ["getnodes"], "strip-peer": ["extclientfile"]})",
       {"strip-peer extclientfile"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.file);
    if (row.file.empty()) {
      (void)::unlink((labPath / "api_faults.json").c_str());
    } else {
      ASSERT_TRUE(dir->writeSecret("api_faults.json", row.file).has_value());
    }
    std::vector<std::string> got;
    for (const auto& fault : lab::loadApiFaults(*dir)) {
      got.push_back(lab::apiFaultText(fault));
    }
    EXPECT_EQ(got, row.faults);
  }
}

}  // namespace
}  // namespace mw::labtest
