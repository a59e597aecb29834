// ost-host events: pull and push channels on the events another process added, until a count.
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixture.h"

namespace host_test {
namespace {

int AddEvents(int count, const std::string& tag) {
  std::string out, err;
  return Run({VELMORA_EVENT_WRITER, "Velmora:127.0.0.1", std::to_string(count), tag}, &out, &err);
}

class OstHostEvents : public ::testing::TestWithParam<Deliverable> {
 protected:
  void SetUp() override {
    PrepareProductFolders();
    setenv("VELMORA_USER", "nbuser", 1);
    setenv("VELMORA_PASSWORD", "secret", 1);
  }
  // Builds the host command line as the host binary, "--plugin", the deliverable's path, then
  // args, and clears out and err so each check sees only this run's output.
  int Host(const std::vector<std::string>& args, std::string* out, std::string* err) {
    std::vector<std::string> argv = {VELMORA_OST_HOST, "--plugin", GetParam().path};
    argv.insert(argv.end(), args.begin(), args.end());
    out->clear();
    err->clear();
    return host_test::Run(argv, out, err);
  }
};

// Three events are added first. A pull with count 3 reads all three; a push from number 2 with
// count 2 reads events 2 and 3; a pull from 4 finds nothing and ends after its one second, still
// exiting 0.
TEST_P(OstHostEvents, PullAndPushUntilACount) {
  ASSERT_EQ(AddEvents(3, "job"), 0);
  const std::string expected =
      "event 1 type 1 payload 13\n"
      "event 2 type 1 payload 13\n"
      "event 3 type 1 payload 13\n";
  std::string out, err;
  ASSERT_EQ(Host({"events", "Velmora:127.0.0.1", "pull", "--count", "3", "--seconds", "30"}, &out, &err), 0) << err;
  EXPECT_EQ(out, expected);
  EXPECT_NE(err.find("3 event(s)"), std::string::npos) << err;
  // A push channel gets the backlog from its start number on.
  ASSERT_EQ(Host({"events", "Velmora:127.0.0.1", "push", "--count", "2", "--seconds", "30", "--from", "2"}, &out, &err),
            0)
      << err;
  EXPECT_EQ(out, "event 2 type 1 payload 13\nevent 3 type 1 payload 13\n");
  // Nothing arrives: the time ends the watch.
  ASSERT_EQ(Host({"events", "Velmora:127.0.0.1", "pull", "--seconds", "1", "--from", "4"}, &out, &err), 0) << err;
  EXPECT_EQ(out, "");
  // Exit code 2 covers an unknown channel mode and a "--count" with no value after it.
  EXPECT_EQ(Host({"events", "Velmora:127.0.0.1", "sideways"}, &out, &err), 2);
  EXPECT_EQ(Host({"events", "Velmora:127.0.0.1", "pull", "--count"}, &out, &err), 2);
  // A server name without an address fails with exit code 1, and its error text carries 2060026.
  EXPECT_EQ(Host({"events", "Velmora", "pull", "--count", "1"}, &out, &err), 1);
  EXPECT_NE(err.find("2060026"), std::string::npos) << err;
}

// Each instance is named after its deliverable's name.
INSTANTIATE_TEST_SUITE_P(Deliverables, OstHostEvents, ::testing::ValuesIn(Deliverables()),
                         [](const ::testing::TestParamInfo<Deliverable>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace host_test
