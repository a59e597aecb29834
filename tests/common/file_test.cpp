// File utilities: reading lines, creating, writing and removing files, with the records that
// failures write.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/ConfigXmlParser.h"
#include "common/File.h"
#include "common/Log.h"
#include "TestSupport.h"

using namespace testsupport;

namespace {

// Keeps the files under test in one temporary directory and the log in another, so LogText reads
// only the records the File calls write.
class FileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string xml = m_logDir.File("ost_conf.xml");
        // Threshold "0" lets the lowest-level records through, including the DBG record that
        // DelFileAndDeleteFileDiffer looks for.
        WriteText(xml, LogConfigXml("0"));
        ASSERT_EQ(CConfigXmlParser::GetInstance()->Init(xml), 0);
        CLogger::GetInstance()->Init("Velmora.log", m_logDir.Path());
    }

    std::string LogText() { return ReadText(m_logDir.Path() + "//Velmora.log"); }

    TempDir m_dir;
    TempDir m_logDir;
};

TEST_F(FileTest, ReadFileLines)
{
    // Each row pairs file content with the lines ReadFile must return: a trailing line feed adds
    // no empty line, "\r" is kept, and a NUL byte ends its line there, so "\0tail\nnext\n" gives
    // "" and "next".
    struct {
        std::string content;
        std::vector<std::string> lines;
    } rows[] = {
        {"a\nb", {"a", "b"}},
        {"a\nb\n", {"a", "b"}},
        {"a\n\nb\n", {"a", "", "b"}},
        {"x\r\n", {"x\r"}},
        {std::string("\0tail\nnext\n", 11), {"", "next"}},
        {std::string("ab\0cd\n", 6), {"ab"}},
        {"\n", {""}},
    };
    for (const auto& row : rows) {
        // Every row writes the same path, and WriteText replaces the previous row's content.
        std::string path = m_dir.File("f");
        WriteText(path, row.content);
        // A new vector for each row, because ReadFile appends to what the vector already holds.
        std::vector<std::string> lines;
        EXPECT_EQ(File::ReadFile(path, lines), 0);
        EXPECT_EQ(lines, row.lines);
    }
}

TEST_F(FileTest, ReadFileAppendsButAnEmptyFileClears)
{
    std::string path = m_dir.File("f");
    std::vector<std::string> lines = {"before"};
    WriteText(path, "a\n");
    EXPECT_EQ(File::ReadFile(path, lines), 0);
    EXPECT_EQ(lines, (std::vector<std::string>{"before", "a"}));
    // An empty file does not append nothing: it empties the vector and writes an INFO record that
    // names only the file's base name.
    WriteText(path, "");
    EXPECT_EQ(File::ReadFile(path, lines), 0);
    EXPECT_TRUE(lines.empty());
    EXPECT_NE(LogText().find("[INFO][File f to be read is empty.]"), std::string::npos);
}

TEST_F(FileTest, ReadFileOfMissingPathOrDirectory)
{
    // All three failures below must leave this one line untouched.
    std::vector<std::string> lines = {"kept"};
    // An absolute path whose directory is missing: the WARN record gives only the base name,
    // "disk_type.txt".
    EXPECT_EQ(File::ReadFile("/opt/Velmora/conf/disk_type.txt", lines), -1);
    EXPECT_EQ(File::ReadFile(m_dir.Path(), lines), -1);
    EXPECT_EQ(File::ReadFile("relative-missing", lines), -1);
    EXPECT_EQ(lines, std::vector<std::string>{"kept"});
    std::string log = LogText();
    EXPECT_NE(log.find("[WARN][Can't find file disk_type.txt.]"), std::string::npos) << log;
    EXPECT_NE(log.find("[WARN][Can't find file relative-missing.]"), std::string::npos) << log;
}

TEST_F(FileTest, ReadFileRefusesFilesTooLargeForItsBuffer)
{
    std::string path = m_dir.File("huge");
    WriteText(path, "a\n");
    // The file is extended without writing data, to one byte past the limit; the ERR record
    // reports that size, 67108865, which is MAX_READ_SIZE plus 1.
    ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(File::MAX_READ_SIZE) + 1), 0);  // sparse
    std::vector<std::string> lines = {"kept"};
    EXPECT_EQ(File::ReadFile(path, lines), -1);
    EXPECT_EQ(lines, std::vector<std::string>{"kept"});
    EXPECT_NE(LogText().find("[ERR][File huge is too large to read, size 67108865.]"), std::string::npos);
}

TEST_F(FileTest, CreateFile)
{
    std::string path = m_dir.File("marker");
    WriteText(path, "content");
    // An existing file is left as it is, content included, and the call still returns 0; an empty
    // path also returns 0.
    EXPECT_EQ(File::CreateFile(path, "a"), 0);
    EXPECT_EQ(ReadText(path), "content");
    EXPECT_EQ(File::CreateFile("", "a"), 0);
    std::string fresh = m_dir.File("fresh");
    EXPECT_EQ(File::CreateFile(fresh, "a"), 0);
    EXPECT_TRUE(Exists(fresh));
    // A directory and a path whose parent is missing both return -1; the second writes an ERR
    // record with the full path and errno 2.
    EXPECT_EQ(File::CreateFile(m_dir.Path(), "a"), -1);
    EXPECT_EQ(File::CreateFile(m_dir.File("no/such/dir"), "a"), -1);
    EXPECT_NE(LogText().find("[ERR][Open file " + m_dir.File("no/such/dir") + " failed, errno[2]:No such file or directory.]"),
              std::string::npos);
}

TEST_F(FileTest, WriteFileModes)
{
    std::string path = m_dir.File("list");
    std::vector<std::string> lines = {"one", "two"};
    // "w+" replaces the content and "a+" appends, with a line feed after each line; an empty
    // vector leaves the file alone under "a+" but empties it under "w+".
    EXPECT_EQ(File::WriteFile(path, lines, "w+"), 0);
    EXPECT_EQ(ReadText(path), "one\ntwo\n");
    std::vector<std::string> more = {"three"};
    EXPECT_EQ(File::WriteFile(path, more, "a+"), 0);
    EXPECT_EQ(ReadText(path), "one\ntwo\nthree\n");
    std::vector<std::string> none;
    EXPECT_EQ(File::WriteFile(path, none, "a+"), 0);
    EXPECT_EQ(ReadText(path), "one\ntwo\nthree\n");
    EXPECT_EQ(File::WriteFile(path, none, "w+"), 0);
    EXPECT_EQ(ReadText(path), "");
    EXPECT_EQ(File::WriteFile(m_dir.File("no/dir/x"), lines, "w+"), -1);
}

TEST_F(FileTest, DelFileAndDeleteFileDiffer)
{
    // DelFile returns 0 for a missing path, an empty path and a directory, which it leaves in
    // place; DeleteFile returns -1 for a missing path, 0 for a directory and 1 once it has removed
    // a file.
    std::string missing = m_dir.File("missing");
    EXPECT_EQ(File::DelFile(missing), 0);
    EXPECT_EQ(File::DelFile(""), 0);
    EXPECT_EQ(File::DeleteFile(missing), -1);
    EXPECT_EQ(File::DelFile(m_dir.Path()), 0);
    EXPECT_EQ(File::DeleteFile(m_dir.Path()), 0);
    EXPECT_TRUE(Exists(m_dir.Path()));
    std::string file = m_dir.File("file");
    WriteText(file, "x");
    EXPECT_EQ(File::DeleteFile(file), 1);
    EXPECT_FALSE(Exists(file));
    WriteText(file, "x");
    EXPECT_EQ(File::DelFile(file), 0);
    EXPECT_FALSE(Exists(file));
    // The missing path gives a DBG record for the failed stat; the directory gives an ERR record
    // naming it.
    std::string log = LogText();
    EXPECT_NE(log.find("[DBG][Get file status " + missing + " failed, errno[2]:No such file or directory.]"),
              std::string::npos);
    EXPECT_NE(log.find("[ERR][File " + m_dir.Path() + " is dir.]"), std::string::npos);
}

TEST_F(FileTest, FileExistFollowsLinks)
{
    std::string target = m_dir.File("target");
    WriteText(target, "x");
    std::string link = m_dir.File("link");
    std::string dangling = m_dir.File("dangling");
    std::string fifo = m_dir.File("fifo");
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    ASSERT_EQ(symlink(m_dir.File("nothing").c_str(), dangling.c_str()), 0);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // FileExist returns 1 for a regular file, a link to one and a FIFO, and 0 for a dangling link
    // and a directory.
    EXPECT_EQ(File::FileExist(target), 1);
    EXPECT_EQ(File::FileExist(link), 1);
    EXPECT_EQ(File::FileExist(dangling), 0);
    EXPECT_EQ(File::FileExist(fifo), 1);
    EXPECT_EQ(File::FileExist(m_dir.Path()), 0);
}

TEST_F(FileTest, StatusQueries)
{
    EXPECT_EQ(File::CheckDirAccess(m_dir.Path()), 0);
    EXPECT_EQ(File::CheckDirAccess(""), -1);
    EXPECT_EQ(File::CheckDirAccess(m_dir.File("none")), -1);
    // Each failing call below must leave this value as it was; only the successful call sets it to
    // the file's modification time.
    time_t when = 1234;
    EXPECT_EQ(File::GetlLastModifyTime(nullptr, when), -1);
    EXPECT_EQ(when, 1234);
    EXPECT_EQ(File::GetlLastModifyTime(m_dir.File("none").c_str(), when), -1);
    EXPECT_EQ(when, 1234);
    std::string file = m_dir.File("f");
    WriteText(file, "x");
    SetModifyTime(file, 1600000000);
    EXPECT_EQ(File::GetlLastModifyTime(file.c_str(), when), 0);
    EXPECT_EQ(when, 1600000000);
    // These two ERR records come from the empty and the null paths passed above.
    std::string log = LogText();
    EXPECT_NE(log.find("[ERR][File Path is empty!]"), std::string::npos);
    EXPECT_NE(log.find("[ERR][Input File path is NULL!]"), std::string::npos);
}

}  // namespace
