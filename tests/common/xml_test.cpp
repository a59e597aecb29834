// The XML configuration reader: layout rules, conversions, reload on change, and what it does
// with missing and broken files.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "common/ConfigXmlParser.h"
#include "TestSupport.h"
#include "UnderFault.h"

using namespace testsupport;

namespace {

class XmlReaderTest : public ::testing::Test {
protected:
    void SetUp() override { m_xml = m_dir.File("ost_conf.xml"); }

    // Writes the file with a modification time in a second of its own.
    void Write(const std::string& text)
    {
        WriteText(m_xml, text);
        SetModifyTime(m_xml, ++m_stamp);
    }

    std::string Value(const std::string& section, const std::string& key, int* result = nullptr)
    {
        std::string value = "unchanged";
        int ret = Reader()->GetValueString(section, key, value);
        if (result != nullptr) {
            *result = ret;
        }
        return value;
    }

    static CConfigXmlParser* Reader() { return CConfigXmlParser::GetInstance(); }

    TempDir m_dir;
    std::string m_xml;
    time_t m_stamp = 1700000000;
};

TEST_F(XmlReaderTest, LayoutRules)
{
    Write("<AnyRoot>\n"
          "  <System>\n"
          "    <log_level a=\"3\" value=\"1\"/>\n"   // the first attribute counts
          "    <log_count value=\"4\"/>\n"
          "    <log_count value=\"6\"/>\n"          // the later duplicate key wins
          "    <bare/>\n"                           // no attribute: not a key
          "    <kept value=\"7\"/><kept/>\n"    // a later element without attribute changes nothing
          "    <!-- comment --> text\n"
          "    <empty value=\"\"/>\n"
          "  </System>\n"
          "  <System><log_level value=\"9\"/><only_second value=\"x\"/></System>\n"  // only the first section counts
          "  <Parent><Child><key value=\"deep\"/></Child></Parent>\n"
          "</AnyRoot>\n");
    ASSERT_EQ(Reader()->Init(m_xml), 0);
    struct {
        const char* section;
        const char* key;
        int result;
        const char* value;
    } rows[] = {
        {"System", "log_level", 0, "3"},
        {"System", "log_count", 0, "6"},
        {"System", "bare", -1, "unchanged"},
        {"System", "kept", 0, "7"},
        {"System", "empty", 0, ""},
        {"System", "only_second", -1, "unchanged"},
        {"Missing", "log_level", -1, "unchanged"},
        {"Child", "key", -1, "unchanged"},
    };
    for (const auto& row : rows) {
        int result = 99;
        EXPECT_EQ(Value(row.section, row.key, &result), row.value) << row.section << "/" << row.key;
        EXPECT_EQ(result, row.result) << row.section << "/" << row.key;
    }
    std::string deep;
    EXPECT_EQ(Reader()->GetValueString("Parent", "Child", "key", deep), 0);
    EXPECT_EQ(deep, "deep");
    EXPECT_EQ(Reader()->GetValueString("Parent", "Nope", "key", deep), -1);
}

TEST_F(XmlReaderTest, NothingOnStandardOutput)
{
    Write("<r><System><k value=\"1\"/></System></r>");
    ASSERT_EQ(Reader()->Init(m_xml), 0);
    std::string value;
    testing::internal::CaptureStdout();
    EXPECT_EQ(Reader()->GetValueString("System", "nokey", value), -1);
    EXPECT_EQ(Reader()->GetValueString("NoSection", "k", value), -1);  // silent
    EXPECT_EQ(Reader()->GetValueString("A", "B", "C", value), -1);     // silent
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");  // nothing on the host's output
}

TEST_F(XmlReaderTest, Conversions)
{
    Write("<r><S>"
          "<i value=\" 42abc\"/><n value=\"abc\"/><t value=\"true\"/><seven value=\"7\"/>"
          "<f value=\"2.5x\"/><big value=\"9000000000\"/><neg value=\"-3\"/>"
          "</S></r>");
    ASSERT_EQ(Reader()->Init(m_xml), 0);
    int32_t i = -1;
    EXPECT_EQ(Reader()->GetValueInt32("S", "i", i), 0);
    EXPECT_EQ(i, 42);
    EXPECT_EQ(Reader()->GetValueInt32("S", "n", i), 0);
    EXPECT_EQ(i, 0);
    int32_t b = -1;
    EXPECT_EQ(Reader()->GetValueBool("S", "t", b), 0);
    EXPECT_EQ(b, 0);
    EXPECT_EQ(Reader()->GetValueBool("S", "seven", b), 0);
    EXPECT_EQ(b, 1);
    float f = 0;
    EXPECT_EQ(Reader()->GetValueFloat("S", "f", f), 0);
    EXPECT_FLOAT_EQ(f, 2.5f);
    int64_t big = 0;
    EXPECT_EQ(Reader()->GetValueInt64("S", "big", big), 0);
    EXPECT_EQ(big, 9000000000LL);
    uint64_t ubig = 0;
    EXPECT_EQ(Reader()->GetValueUint64("S", "big", ubig), 0);
    EXPECT_EQ(ubig, 9000000000ULL);
    EXPECT_EQ(Reader()->GetValueInt32("S", "neg", i), 0);
    EXPECT_EQ(i, -3);
    // A failed lookup leaves the output alone.
    i = 77;
    EXPECT_EQ(Reader()->GetValueInt32("S", "absent", i), -1);
    EXPECT_EQ(i, 77);
}

TEST_F(XmlReaderTest, ReloadsOnlyWhenTheModificationTimeChanges)
{
    Write("<r><System><log_level value=\"1\"/></System></r>");
    ASSERT_EQ(Reader()->Init(m_xml), 0);
    EXPECT_EQ(Value("System", "log_level"), "1");
    // Same second as the load: not seen.
    WriteText(m_xml, "<r><System><log_level value=\"2\"/></System></r>");
    SetModifyTime(m_xml, m_stamp);
    EXPECT_EQ(Value("System", "log_level"), "1");
    // Another second: seen.
    SetModifyTime(m_xml, ++m_stamp);
    EXPECT_EQ(Value("System", "log_level"), "2");
}

TEST_F(XmlReaderTest, MissingAtInitThenCreated)
{
    testing::internal::CaptureStdout();
    EXPECT_EQ(Reader()->Init(m_xml), -1);
    int result = 0;
    EXPECT_EQ(Value("System", "k", &result), "unchanged");
    EXPECT_EQ(result, -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    Write("<r><System><k value=\"v\"/></System></r>");
    EXPECT_EQ(Value("System", "k"), "v");
}

TEST_F(XmlReaderTest, BrokenFileFailsUntilRepairedAndDeletedFileKeepsTheLastDocument)
{
    Write("<r><System><k value=\"v1\"/></System></r>");
    ASSERT_EQ(Reader()->Init(m_xml), 0);
    Write("<r><System><k value=\"v2\"/></System>");  // not closed
    int result = 0;
    testing::internal::CaptureStdout();
    EXPECT_EQ(Value("System", "k", &result), "unchanged");
    EXPECT_EQ(result, -1);
    EXPECT_EQ(Value("System", "k", &result), "unchanged");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    Write("<r><System><k value=\"v3\"/></System></r>");
    EXPECT_EQ(Value("System", "k"), "v3");
    ASSERT_EQ(unlink(m_xml.c_str()), 0);
    EXPECT_EQ(Value("System", "k"), "v3");
}

TEST_F(XmlReaderTest, GarbageAndEmptyFilesNeverCrash)
{
    const char* texts[] = {"", "not xml at all", "<", "<r>", "<?xml version=\"1.0\"?>", "\xff\xfe\x00\x01",
                           "<r><System><k value=\"unterminated/></System></r>"};
    for (const char* text : texts) {
        WriteText(m_xml, text);
        SetModifyTime(m_xml, ++m_stamp);
        testing::internal::CaptureStdout();
        (void)Reader()->Init(m_xml);
        int32_t value = 5;
        EXPECT_EQ(Reader()->GetValueInt32("System", "k", value), -1) << text;
        EXPECT_EQ(value, 5);
        (void)testing::internal::GetCapturedStdout();
    }
}

// A read of the file that fails is a failed load, never a shorter or empty document: the first
// load fails, and a reload after a change keeps the document read before.
struct XmlReadFault {
    const char* what;
    bool loadedBefore;
};

void PrintTo(const XmlReadFault& c, std::ostream* os) { *os << c.what; }

class XmlReaderReadFault : public XmlReaderTest, public ::testing::WithParamInterface<XmlReadFault> {};

TEST_P(XmlReaderReadFault, FailedReadIsAFailedLoad)
{
    const XmlReadFault& c = GetParam();
    OneFault fault{"read", 1, "EIO", "ost_conf.xml"};
    fault.dirs = "/tmp";
    if (c.loadedBefore) {
        fault.n = 3;  // the reload's first read (the load reads to the end: twice)
    }
    RUN_CASE_UNDER_FAULT(fault);

    if (c.loadedBefore) {
        Write("<r><System><k value=\"v1\"/></System></r>");
        ASSERT_EQ(Reader()->Init(m_xml), 0);
        Write("<r><System><k value=\"v2\"/></System></r>");
        int result = -1;
        EXPECT_EQ(Value("System", "k", &result), "unchanged");
        EXPECT_EQ(result, -1);
        // the next look reads the file again, whole
        EXPECT_EQ(Value("System", "k"), "v2");
        return;
    }
    Write("<r><System><k value=\"v1\"/></System></r>");
    EXPECT_EQ(Reader()->Init(m_xml), -1);
    int result = 0;
    EXPECT_EQ(Value("System", "k", &result), "v1");  // read again, whole, at the next look
    EXPECT_EQ(result, 0);
}

INSTANTIATE_TEST_SUITE_P(Reads, XmlReaderReadFault,
                         ::testing::Values(XmlReadFault{"first_load", false}, XmlReadFault{"reload", true}));

TEST_F(XmlReaderTest, SetValue)
{
    Write("<r><System><k value=\"old\"/><other first=\"f\"/></System></r>");
    ASSERT_EQ(Reader()->Init(m_xml), 0);
    EXPECT_EQ(Reader()->SetValue("System", "k", "new"), 0);
    EXPECT_EQ(Value("System", "k"), "new");
    EXPECT_NE(ReadText(m_xml).find("value=\"new\""), std::string::npos);
    // An absent key: nothing added, the document saved unchanged.
    EXPECT_EQ(Reader()->SetValue("System", "absent", "x"), 0);
    EXPECT_EQ(ReadText(m_xml).find("absent"), std::string::npos);
    // A key whose first attribute has another name: "value" is added, lookups keep the first.
    EXPECT_EQ(Reader()->SetValue("System", "other", "second"), 0);
    EXPECT_EQ(Value("System", "other"), "f");
    EXPECT_NE(ReadText(m_xml).find("value=\"second\""), std::string::npos);
    testing::internal::CaptureStdout();
    EXPECT_EQ(Reader()->SetValue("Nope", "k", "x"), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

}  // namespace
