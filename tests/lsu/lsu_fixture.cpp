/*
 * Makes the product's configuration and log folders, writes a level-0 configuration and starts the
 * common modules; then reads the log file back whole and parses JSON with jsoncpp, failing the
 * current test on text that does not parse.
 */
#include "lsu_fixture.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>

#include <gtest/gtest.h>

#include "common/Common.h"

namespace lsutest {

void Prepare() {
  // Without the sandbox variable the test stops here, before anything is written under /opt.
  ASSERT_NE(getenv("VELMORA_SANDBOX"), nullptr);
  for (const char* dir : {"/opt/Velmora/conf", "/opt/Velmora/log"}) {
    ASSERT_TRUE(mkdir(dir, 0755) == 0 || errno == EEXIST);
  }
  std::ofstream("/opt/Velmora/conf/ost_conf.xml")
      << "<Config><System><log_level value=\"0\"/></System></Config>\n";
  ost_common::InitCommonModules();
}

std::string LogText() {
  std::ifstream in("/opt/Velmora/log/Velmora.log");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

Json::Value Parse(const std::string& text) {
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value value;
  std::string errors;
  EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &value, &errors)) << text;
  return value;
}

}  // namespace lsutest
