// A key lookup gives what the map of the whole section (ParseNodeValue) gives, for every shape of
// section: duplicates, elements without attribute, nested elements, comments, text, empty values.
#include <gtest/gtest.h>
#include <tinyxml2.h>
#include <map>
#include <random>
#include <string>
#include "common/ConfigXmlParser.h"
#include "TestSupport.h"
using namespace testsupport;
namespace {
// Builds a random body of 0 to 7 elements for section S, with names that include case (K) and
// prefix (k2) neighbours of k.
std::string RandomSection(std::mt19937& rng)
{
    static const char* names[] = {"k", "log_level", "a", "b", "K", "k2"};
    std::string s;
    int n = rng() % 8;
    for (int i = 0; i < n; ++i) {
        const char* name = names[rng() % 6];
        // Seven shapes: no attribute, a value, an empty value, a first attribute other than value,
        // a comment holding a k element, a k nested inside n, and an element with text and a child
        // k.
        switch (rng() % 7) {
            case 0: s += std::string("<") + name + "/>"; break;
            case 1: s += std::string("<") + name + " value=\"v" + std::to_string(i) + "\"/>"; break;
            case 2: s += std::string("<") + name + " value=\"\"/>"; break;
            case 3: s += std::string("<") + name + " x=\"f" + std::to_string(i) + "\" value=\"s\"/>"; break;
            case 4: s += "<!-- <k value=\"c\"/> -->"; break;
            case 5: s += std::string("<n><") + name + " value=\"deep" + std::to_string(i) + "\"/></n>"; break;
            default: s += std::string("<") + name + " value=\"t" + std::to_string(i) + "\">text<k value=\"in\"/></" + name + ">"; break;
        }
        // About one time in three, loose text follows the element.
        if (rng() % 3 == 0) s += " text ";
    }
    return s;
}
TEST(XmlLookupEquivalence, SameAsTheMapOfTheSection)
{
    TempDir dir;
    std::string path = dir.File("ost_conf.xml");
    CConfigXmlParser* reader = CConfigXmlParser::GetInstance();
    // A fixed seed makes every round reproducible from the doc printed on failure.
    std::mt19937 rng(12345);
    time_t stamp = 1700000000;
    for (int round = 0; round < 2000; ++round) {
        std::string doc = "<r><S>" + RandomSection(rng) + "</S></r>";
        WriteText(path, doc);
        // A new modification time each round makes the reader see each round's file as changed.
        SetModifyTime(path, ++stamp);
        ASSERT_EQ(reader->Init(path), 0) << doc;
        tinyxml2::XMLDocument parsed(true, tinyxml2::PRESERVE_WHITESPACE);
        ASSERT_EQ(parsed.Parse(doc.c_str()), tinyxml2::XML_SUCCESS);
        std::map<std::string, std::string> expected;
        // The expected map comes from ParseNodeValue on the same section, parsed separately here
        // with whitespace kept.
        reader->ParseNodeValue(parsed.RootElement()->FirstChildElement("S"), expected);
        // Besides the generated names, the lookup also tries a name used only as a wrapping
        // element (n) and names that appear only as attributes (x, value).
        for (const char* key : {"k", "log_level", "a", "b", "K", "k2", "n", "", "x", "value"}) {
            // The sentinel shows that a key missing from the map returns -1 and leaves the output
            // alone.
            std::string value = "unchanged";
            int result = reader->GetValueString("S", key, value);
            auto found = expected.find(key);
            if (found == expected.end()) {
                EXPECT_EQ(result, -1) << doc << " key " << key;
                EXPECT_EQ(value, "unchanged") << doc << " key " << key;
            } else {
                EXPECT_EQ(result, 0) << doc << " key " << key;
                EXPECT_EQ(value, found->second) << doc << " key " << key;
            }
        }
    }
}
}  // namespace
