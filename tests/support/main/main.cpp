#include <gtest/gtest.h>

#include <cstdio>
#include <string_view>

#include "support/netns.hpp"

int main(int argc, char** argv) {
  // Listing the tests (test discovery at build time) needs no namespaces.
  bool listing = false;
  for (int i = 1; i < argc; ++i) {
    listing = listing || std::string_view(argv[i]).starts_with("--gtest_list_tests");
  }
  if (!listing) {
    // Before InitGoogleTest: no thread may exist yet.
    if (auto entered = mw::test::enterPrivateNamespaces(); !entered) {
      std::fprintf(stderr, "cannot set up the private test namespaces: %s\n",
                   entered.error().c_str());
      return 1;
    }
  }
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
