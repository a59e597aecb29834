/*
 * Gives the adapter and session-cache suites a product layout under /opt inside the sandbox: a log
 * configuration at level 0 and a started logger. After that they read back the log's records.
 * PrepareProduct must run first in each suite, because the other helpers read or write the files
 * it sets up. Messages splits each record into level and message, and CountRecords matches on that
 * pair. ClearLog removes the log so that later checks see only newer records.
 */
#include "adapter_fixture.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "common/Common.h"

namespace adaptertest {

const char kLogFile[] = "/opt/Velmora/log//Velmora.log";

void PrepareProduct()
{
    // The helpers write under /opt, so they are refused outside the sandbox, which is marked by
    // the VELMORA_SANDBOX variable.
    ASSERT_NE(getenv("VELMORA_SANDBOX"), nullptr) << "these tests write product folders: run them in testbed/sandbox";
    for (const char* dir : {"/opt/Velmora/conf", "/opt/Velmora/log", "/opt/Velmora/torv"}) {
        // EEXIST counts as success, so a second call in the same sandbox passes; errno is read
        // only when mkdir failed.
        ASSERT_TRUE(mkdir(dir, 0755) == 0 || errno == EEXIST) << dir << ": " << strerror(errno);
    }
    std::ofstream xml("/opt/Velmora/conf/ost_conf.xml", std::ios::trunc);
    xml << "<?xml version=\"1.0\"?>\n<Config>\n  <System>\n    <log_level value=\"0\"/>\n"
           "    <log_count value=\"5\"/>\n    <log_max_size value=\"50\"/>\n"
           "    <log_keep_time value=\"180\"/>\n  </System>\n</Config>\n";
    // The XML is closed before InitCommonModules, so the logger reads the complete file.
    xml.close();
    ASSERT_EQ(ost_common::InitCommonModules(), 0);
}

std::string LogText()
{
    std::ifstream in(kLogFile, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> Messages()
{
    // A record: [time][LEVEL][message][module, function:line][pid][tid][user]
    std::vector<std::string> out;
    std::istringstream lines(LogText());
    std::string line;
    while (std::getline(lines, line)) {
        size_t level = line.find("][");
        if (level == std::string::npos) continue;
        size_t message = line.find("][", level + 2);
        // A record has six "][" separators, and the message ends at the fourth counted from the
        // end. Counting from the end keeps a message that itself contains "][" whole. For example,
        // "[t][ERR][boom][m, f:1][1][2][u]" gives "ERR|boom".
        size_t end = line.rfind("][", line.rfind("][", line.rfind("][", line.rfind("][") - 1) - 1) - 1);
        // Lines that are not full records, such as a message split over lines, are skipped.
        if (message == std::string::npos || end == std::string::npos || end < message) continue;
        out.push_back(line.substr(level + 2, message - level - 2) + "|" + line.substr(message + 2, end - message - 2));
    }
    return out;
}

int CountRecords(const std::string& level, const std::string& message)
{
    int n = 0;
    for (const std::string& m : Messages()) {
        if (m == level + "|" + message) ++n;
    }
    return n;
}

void WriteOstConf(const std::string& text)
{
    std::ofstream conf("/opt/Velmora/conf/ost.conf", std::ios::trunc);
    conf << text;
}

std::string RunPython(const std::string& script, const std::vector<std::string>& args, int* status)
{
    const char* src = getenv("VELMORA_SOURCE_DIR");
    // Scripts are found under VELMORA_SOURCE_DIR, or under the current directory when it is unset.
    std::vector<std::string> argv = {"/usr/bin/python3", std::string(src != nullptr ? src : ".") + "/" + script};
    argv.insert(argv.end(), args.begin(), args.end());
    ost_common::CommandResult result;
    *status = ost_common::RunCommand(argv, result) == 0 ? result.exitStatus : -1;
    return result.output;
}

void ClearLog()
{
    (void)unlink(kLogFile);
}

}  // namespace adaptertest
