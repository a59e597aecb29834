// The last handler of every entry point: whatever was thrown, the host gets 2060022 and the
// log says what happened.
#include <errno.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "common/Common.h"
#include "entry/EntryPointGuard.h"
#include "common/VelmoraException.h"
#include "ost/sts_status.h"

namespace {

// Reads the whole log file into one string so the checks below can search it for the lines the
// guard wrote.
std::string LogText() {
  std::ifstream in("/opt/Velmora/log/Velmora.log");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Stands in for an entry point: STS_EOK when the thrower returns, otherwise what EntryPointFailed
// gives from a catch-all, with "stspi_test_v11" as the name it logs.
template <class Thrower>
int Guarded(Thrower thrower) {
  try {
    thrower();
    return STS_EOK;
  } catch (...) {
    return EntryPointFailed("stspi_test_v11");
  }
}

TEST(EntryPointGuard, EveryExceptionBecomesSoftwareError) {
  ASSERT_NE(getenv("VELMORA_SANDBOX"), nullptr);
  // An existing folder (EEXIST) counts as success, so reruns pass.
  for (const char* dir : {"/opt/Velmora/conf", "/opt/Velmora/log"}) {
    ASSERT_TRUE(mkdir(dir, 0755) == 0 || errno == EEXIST);
  }
  std::ofstream("/opt/Velmora/conf/ost_conf.xml")
      << "<Config><System><log_level value=\"0\"/></System></Config>\n";
  ost_common::InitCommonModules();

  // A standard exception, a VelmoraException with a code, a thrown int and bad_alloc must each
  // give STS_EINTERNAL.
  EXPECT_EQ(Guarded([] { throw std::runtime_error("disk on fire"); }), STS_EINTERNAL);
  EXPECT_EQ(Guarded([] { throw VelmoraException("lock failed", 35); }), STS_EINTERNAL);
  EXPECT_EQ(Guarded([] { throw 42; }), STS_EINTERNAL);
  EXPECT_EQ(Guarded([] { throw std::bad_alloc(); }), STS_EINTERNAL);

  std::string log = LogText();
  // The message of what() is kept, a VelmoraException's code is appended, and a thrown value with
  // no message logs the bare phrase.
  EXPECT_NE(log.find("[ERR][stspi_test_v11: unexpected exception: disk on fire]"), std::string::npos) << log;
  EXPECT_NE(log.find("[ERR][stspi_test_v11: unexpected exception: lock failed, code 35]"), std::string::npos) << log;
  EXPECT_NE(log.find("[ERR][stspi_test_v11: unexpected exception]"), std::string::npos) << log;
}

}  // namespace
