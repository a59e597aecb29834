// The parse rules and name checks of the command wrappers, over fixed texts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "commands/CommandOutput.h"
#include "commands/MountCommands.h"
#include "commands/MountListing.h"
#include "common/NameCheck.h"
#include "commands/NetBackupCommands.h"

using namespace ost_common;

namespace {

// OutputLines splits at line feeds and drops only a carriage return that directly precedes one.
// Tabs and trailing blanks stay. An empty output gives no lines, a lone "\n" gives one empty line,
// and a last line without a line feed still counts.
TEST(CommandOutput, LinesLoseTheirLineEnds)
{
    struct Case {
        std::string output;
        std::vector<std::string> lines;
    } cases[] = {
        {"", {}},
        {"\n", {""}},
        {"a\nb\n", {"a", "b"}},
        {"a\nb", {"a", "b"}},  // last line without a line feed
        {"a\r\nb\r\n", {"a", "b"}},
        {"a\r\r\n", {"a\r"}},  // only the carriage return right before the line feed
        {"a\tb \n\n", {"a\tb ", ""}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(OutputLines(c.output), c.lines) << c.output;
    }
}

// The id is cut in two, with the shorter half first when the length is odd. Each half is read as
// hexadecimal and printed in decimal. For example, "000000010000000A" gives 1 and 10, hence
// "rep_1_10", and "12345" splits into "12" (18) and "345" (837). A half with no hex digit reads as
// 0, so "0x10" gives 0 and 16. Values past 64 bits stop at 9223372036854775807, and an empty id
// gives an empty suffix.
TEST(ReplicationTargetSuffix, HalvesOfThePairIdInDecimal)
{
    struct Case {
        std::string id;
        std::string suffix;
    } cases[] = {
        {"000000010000000A", "rep_1_10"},
        {"", ""},
        {"12345", "rep_18_837"},  // odd length: "12" and "345"
        {"0000000A00000001", "rep_10_1"},
        {"ab", "rep_10_11"},
        {"zz", "rep_0_0"},        // no hexadecimal digit
        {"0x10", "rep_0_16"},     // "0x" alone holds no digit
        {std::string(34, 'F'), "rep_9223372036854775807_9223372036854775807"},  // beyond 64 bits
        {"7FFFFFFFFFFFFFFF7FFFFFFFFFFFFFFF", "rep_9223372036854775807_9223372036854775807"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ConstructReplicationTargetSuffix(c.id), c.suffix) << c.id;
    }
}

// Rows after the first header line (each header here begins with "ID") are searched for "Normal".
// The match is case-sensitive, so "Abnormal", "normal" and "NORMAL" do not count, and neither does
// the header itself nor anything above it. Without a header, the search starts at the first line.
// With two header lines, the second is searched as a row, so "first header wins" yields 1.
TEST(RivelinkLinkTable, NormalRowAfterTheHeader)
{
    struct Case {
        const char* what;
        std::vector<std::string> lines;
        mp_bool normal;
    } cases[] = {
        {"header and a normal row",
         {"Storage Object Information", "ID   Storage Name   Status", "1    127.0.0.11     Normal"}, 1},
        {"abnormal row", {"ID   Storage Name   Status", "1    127.0.0.11     Abnormal"}, 0},
        {"header holding Normal, abnormal row", {"ID Status Normal", "1 127.0.0.11 Abnormal"}, 0},
        {"normal row before the header does not count",
         {"Normal", "ID   Storage Name   Status", "1    127.0.0.11     Offline"}, 0},
        {"no header: searched from the first line", {"1 127.0.0.11 Normal"}, 1},
        {"no header, nothing normal", {"There is no corresponding storage object."}, 0},
        {"case matters", {"ID Status", "1 127.0.0.11 normal", "2 127.0.0.12 NORMAL"}, 0},
        {"second row normal", {"ID Status", "1 a Abnormal", "2 b Normal"}, 1},
        {"first header wins", {"ID Status", "ID Status Normal"}, 1},
        {"empty output", {}, 0},
        {"header only", {"ID   Storage Name   Status"}, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(RivelinkTableShowsNormal(c.lines), c.normal) << c.what;
    }
}

// A process is the daemon when its exe is the daemon path, even with " (deleted)" appended, or
// when argv[0] is that path. When the exe is a python3 interpreter, argv[1] being the path also
// counts if comm is "tarnd". By contrast, comm alone, the path deeper in argv, a log file named
// after it, or the path with a character added does not count.
TEST(RivelinkDaemonProcess, FoundByItsProgramNotByAnArgument)
{
    const std::string daemon = "/opt/plenwick/rivelink/bin/tarnd";
    struct Case {
        const char* what;
        std::string exe;
        std::vector<std::string> argv;
        std::string comm;
        bool isDaemon;
    } cases[] = {
        {"the daemon's own program", daemon, {daemon, "-d"}, "tarnd", true},
        {"started by a relative name", daemon, {"./tarnd"}, "tarnd", true},
        {"program replaced while it runs", daemon + " (deleted)", {daemon}, "tarnd", true},
        {"started under the daemon's name", "/usr/bin/sleep", {daemon, "infinity"}, "sleep", true},
        {"the daemon as a script", "/usr/bin/python3", {"/usr/bin/python3", daemon}, "tarnd", true},
        {"executable unknown", "", {daemon}, "tarnd", true},
        {"an editor of the daemon", "/usr/bin/vi", {"vi", daemon}, "vi", false},
        {"a log follower", "/usr/bin/tail", {"tail", "-f", daemon + ".log"}, "tail", false},
        {"the path deeper in the arguments", "/usr/bin/python3", {"python3", "-c", "x", daemon}, "python3", false},
        {"a grep for it", "/usr/bin/grep", {"grep", "/opt/plenwick/rivelink/bin/tarnd"}, "grep", false},
        {"another program of that name", "/usr/local/bin/tarnd", {"tarnd"}, "tarnd", false},
        {"a longer path", daemon + "2", {daemon + "2"}, "tarnd2", false},
        {"no command line", "", {}, "", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(IsRivelinkDaemonProcess(daemon, c.exe, c.argv, c.comm), c.isDaemon) << c.what;
    }
}

// Each entry reads "<source> on <mount point> type <type> (...)". The source may hold blanks ("a
// b"), and the mount point may itself contain " type ". Lines without " on ", empty lines, and a
// line with nothing after "type" give no entry.
TEST(MountListing, EntriesOfTheListing)
{
    const std::string listing =
        "127.0.1.11:/OST_FS1 on /Velmora/127.0.0.11/OST_FS1/127.0.1.11 type nfs (rw,sync,addr=127.0.1.11)\n"
        "/OST_FS1 on /Velmora/127.0.0.11/OST_FS1/rivelink type fuse.rivelink (rw,nosuid)\r\n"
        "proc on /proc type proc (rw,nosuid,nodev,noexec,relatime)\n"
        "no mount here\n"
        "\n"
        "a b on /mnt/with type in it type tmpfs (rw)\n"
        "odd on /x type\n";  // nothing after "type": no entry
    std::vector<MountEntry> entries = ParseMountListing(listing);
    // Four entries remain: the nfs line, the fuse line, proc as entries[2], and the "a b" line as
    // entries[3].
    ASSERT_EQ(entries.size(), 4u);
    EXPECT_EQ(entries[0].source, "127.0.1.11:/OST_FS1");
    EXPECT_EQ(entries[0].mountPoint, "/Velmora/127.0.0.11/OST_FS1/127.0.1.11");
    EXPECT_EQ(entries[0].type, "nfs");
    EXPECT_EQ(entries[1].source, "/OST_FS1");
    EXPECT_EQ(entries[1].type, "fuse.rivelink");
    EXPECT_EQ(entries[3].source, "a b");
    EXPECT_EQ(entries[3].mountPoint, "/mnt/with type in it");
}

TEST(MountListing, ConfirmationNeedsTheExactSourceAndMountPoint)
{
    std::vector<MountEntry> entries = ParseMountListing(
        "127.0.1.11:/OST_FS1 on /Velmora/127.0.0.11/OST_FS1/127.0.1.11 type nfs (rw)\n"
        "127.0.1.1:/OST_FS10 on /Velmora/127.0.0.11/OST_FS10/127.0.1.1 type nfs (rw)\n");
    struct Case {
        std::string source;
        std::string mountPoint;
        bool mounted;
    } cases[] = {
        {"127.0.1.11:/OST_FS1", "/Velmora/127.0.0.11/OST_FS1/127.0.1.11", true},
        {"127.0.1.11:/OST_FS1", "/Velmora/127.0.0.11/OST_FS1/127.0.1.11/", true},
        {"127.0.1.11:/OST_FS1", "/Velmora//127.0.0.11/OST_FS1//127.0.1.11//", true},
        {"127.0.1.11:/OST_FS1", "/Velmora/127.0.0.11/OST_FS1/rivelink", false},  // mounted elsewhere
        {"/OST_FS1", "/Velmora/127.0.0.11/OST_FS1/127.0.1.11", false},          // a part of the source
        {"127.0.1.1:/OST_FS1", "/Velmora/127.0.0.11/OST_FS1/127.0.1.1", false},  // a prefix of it
        {"127.0.1.1:/OST_FS10", "/Velmora/127.0.0.11/OST_FS1", false},
        {"127.0.1.1:/OST_FS10", "/Velmora/127.0.0.11/OST_FS10/127.0.1.1", true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(IsMountedAt(entries, c.source, c.mountPoint), c.mounted) << c.source << " " << c.mountPoint;
    }
    EXPECT_EQ(NormaliseMountPoint("/"), "/");
    EXPECT_EQ(NormaliseMountPoint("//"), "/");
    EXPECT_EQ(NormaliseMountPoint("/a//b/"), "/a/b");
}

// Addresses pass as dotted IPv4, hostnames with dots and hyphens, or IPv6 either bare or in
// brackets. They fail when empty, when they start with "-", or when they contain blanks, shell
// characters, "/", "_", a line feed or ":/". "." and "..", "[]", and a 256-character name are also
// rejected.
TEST(NameCheck, AddressesPathsAndNfsSources)
{
    for (const char* good : {"127.0.0.11", "appliance-1.example", "[fe80::1]", "::1", "A"}) {
        EXPECT_TRUE(IsSafeAddress(good)) << good;
    }
    for (const char* bad : {"", "-o", "a b", "a;b", "$(x)", "`x`", "a/b", "a_b", "a\n", "a:/b", ".", "..", "[]"}) {
        EXPECT_FALSE(IsSafeAddress(bad)) << bad;
    }
    EXPECT_FALSE(IsSafeAddress(std::string(256, 'a')));

    // A path must be absolute and neither "/" nor "//". No component may be "." or "..", and none
    // may start with "-". Blanks, tabs and shell characters are refused, while repeated and
    // trailing slashes are allowed. A path of 4096 characters fails.
    for (const char* good : {"/OST_FS1", "/Velmora/127.0.0.11/OST_FS1/127.0.1.11/", "/OST_FS1/.snapshot/rep_1_10",
                             "/Velmora//x//"}) {
        EXPECT_TRUE(IsSafeAbsolutePath(good)) << good;
    }
    for (const char* bad : {"", "/", "//", "OST_FS1", "/a/../b", "/a/./b", "/a b", "/a;b", "/$(x)", "/-o",
                            "/a/-rf", "/a\tb", "/a|b", "/a`b`"}) {
        EXPECT_FALSE(IsSafeAbsolutePath(bad)) << bad;
    }
    EXPECT_FALSE(IsSafeAbsolutePath("/" + std::string(4095, 'a')));

    // An NFS source is "<host>:/<path>", with the host bracketed when it is IPv6. A missing host,
    // a missing path, a path of just "/", a relative path, or any character refused by the two
    // checks above fails.
    for (const char* good : {"127.0.1.11:/OST_FS1", "127.0.1.11:/OST_FS1/.snapshot/rep_1_10", "[::1]:/OST_FS1"}) {
        EXPECT_TRUE(IsSafeNfsSource(good)) << good;
    }
    for (const char* bad : {"", "127.0.1.11", "127.0.1.11:", "127.0.1.11:/", ":/OST_FS1", "-o:/OST_FS1",
                            "127.0.1.11:OST_FS1", "127.0.1.11:/OST;x", "a b:/OST_FS1", "127.0.1.11:/../x",
                            "$(x):/OST_FS1"}) {
        EXPECT_FALSE(IsSafeNfsSource(bad)) << bad;
    }
}

// Fields split at blanks only: a run of blanks counts as one separator, and leading and trailing
// blanks vanish. A tab stays inside its field. This is why a tab in a listing line leaves the pool
// unmatched in the table test above.
TEST(NetBackupOutput, FieldsSplitAtRunsOfBlanksOnly)
{
    EXPECT_EQ(OutputFields("V7.5 DP_A    Velmora  OST_FS1"),
              (std::vector<std::string>{"V7.5", "DP_A", "Velmora", "OST_FS1"}));
    EXPECT_EQ(OutputFields("  a\tb  c "), (std::vector<std::string>{"a\tb", "c"}));
    EXPECT_TRUE(OutputFields("").empty());
    EXPECT_TRUE(OutputFields("   ").empty());
}

// Each line is cut at its first colon. The part before it must be the word "Status", possibly
// followed by blanks. After the colon, one character is dropped and the next four are compared
// with "DOWN". For example, "Status : DOWNTIME" leaves "DOWNTIME", so it is down. The case
// "Status:DOWN" leaves "OWN", so it is not. One down line among several is enough.
TEST(NetBackupOutput, StatusDownInTheVolumeQuery)
{
    struct Case {
        std::vector<std::string> lines;
        bool down;
    } cases[] = {
        {{"Disk Pool Name      : DP_A", "Status              : DOWN", "Flag                : AdminDown"}, true},
        {{"Status              : UP"}, false},
        {{"Status : DOWN"}, true},
        {{"Status:DOWN"}, false},           // no blank after the colon: the first character is cut
        {{"Status: DOWNTIME"}, true},       // four characters compared
        {{"Status : DOW"}, false},          // too short
        {{"Status :"}, false},
        {{"Status DOWN"}, false},           // without a colon the value is the whole line
        {{"Disk Status : DOWN"}, false},    // key word "Disk"
        {{" Status : DOWN"}, false},        // key word empty
        {{"StatusX : DOWN"}, false},
        {{"Flag : Status: DOWN"}, false},   // cut at the first colon
        {{"Status : UP", "Status : DOWN"}, true},
        {{}, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(VolumeQueryShowsDown(c.lines), c.down) << (c.lines.empty() ? "" : c.lines.back());
    }
}

}  // namespace
