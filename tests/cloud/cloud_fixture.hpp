#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "cloud/api.hpp"
#include "fake_cloud/fake_cloud.hpp"

namespace mw::cloud {

// A substitute API on a free loopback port, named by DIGITALOCEAN_API_URL for
// the length of one test.
class CloudTest : public testing::Test {
 protected:
  static constexpr const char* kToken = "dop_v1_test_token";

  void SetUp() override {
    const auto port = cloud_.start();
    ASSERT_TRUE(port.has_value()) << port.error();
    ::setenv(std::string(ApiUrlVariable).c_str(), cloud_.url().c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv(std::string(ApiUrlVariable).c_str());
    cloud_.stop();
  }

  lab::FakeCloud cloud_{kToken};
};

}  // namespace mw::cloud
