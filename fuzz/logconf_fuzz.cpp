// ost_conf.xml through the configuration reader (CConfigXmlParser) and the logger's settings.
//
// The input becomes the XML file of a private folder; the reader loads it, every kind of lookup
// runs on the logger's section, and one record is written by the logger, which takes its level,
// archive count, size limit and keep time from the file. When the file asks for a small size
// limit (or none), the live log is made that large first, so the record rotates it and the
// archive count is used as the rotation uses it. The folder is emptied between inputs.
#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "../tests/common/RemoveTree.h"
#include "common/ConfigXmlParser.h"
#include "common/Log.h"

namespace {

std::string g_dir;
std::string g_xml;
const char kLogName[] = "Velmora.log";
const long kMiB = 1024 * 1024;

void EmptyLogFolder()
{
    DIR* dir = opendir(g_dir.c_str());
    if (dir == nullptr) {
        abort();
    }
    while (dirent* entry = readdir(dir)) {
        std::string name = entry->d_name;
        if (name.compare(0, sizeof(kLogName) - 1, kLogName) == 0) {
            unlink((g_dir + "/" + name).c_str());
        }
    }
    closedir(dir);
}

void RemoveFolder()
{
    testsupport::RemoveTree(g_dir);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    char folder[] = "/tmp/velmora-logconf-fuzz-XXXXXX";
    if (mkdtemp(folder) == nullptr) {
        abort();
    }
    g_dir = folder;
    g_xml = g_dir + "/ost_conf.xml";
    atexit(RemoveFolder);
    CLogger::GetInstance()->Init(kLogName, g_dir);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    EmptyLogFolder();
    FILE* file = fopen(g_xml.c_str(), "we");
    if (file == nullptr || fwrite(data, 1, size, file) != size || fclose(file) != 0) {
        abort();
    }
    CConfigXmlParser* reader = CConfigXmlParser::GetInstance();
    if (reader->Init(g_xml) != 0) {
        return 0;
    }
    std::string text;
    mp_int32 number = 0;
    mp_float real = 0;
    mp_int64 wide = 0;
    mp_uint64 unsignedWide = 0;
    for (const char* key : {"log_level", "log_count", "log_max_size", "log_keep_time", "value", ""}) {
        (void)reader->GetValueString("System", key, text);
        (void)reader->GetValueString("System", "log_level", key, text);
        (void)reader->GetValueBool("System", key, number);
        (void)reader->GetValueInt32("System", key, number);
        (void)reader->GetValueFloat("System", key, real);
        (void)reader->GetValueInt64("System", key, wide);
        (void)reader->GetValueUint64("System", key, unsignedWide);
    }

    // The logger takes the size limit only together with the keep time.
    mp_int32 maxSize = 0;
    mp_int32 keepTime = 0;
    if (reader->GetValueInt32("System", "log_max_size", maxSize) == 0 &&
        reader->GetValueInt32("System", "log_keep_time", keepTime) == 0 && maxSize >= 0 && maxSize <= 2) {
        const std::string live = g_dir + "/" + kLogName;
        FILE* log = fopen(live.c_str(), "we");
        if (log == nullptr || fclose(log) != 0 || truncate(live.c_str(), maxSize * kMiB) != 0) {
            abort();
        }
    }
    CLogger::GetInstance()->Log(LOG_LEVEL_CRI, __LINE__, __FILE__, "LLVMFuzzerTestOneInput()", "record %d", 1);
    return 0;
}
