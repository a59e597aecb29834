// The verifier that ties a cached session to the credentials of its login.
#include <string>

#include <gtest/gtest.h>

#include "appliance/SessionVerifier.h"

namespace {

TEST(SessionVerifier, MatchesOnlyTheCredentialsItWasMadeFrom)
{
    const std::string verifier = MakeSessionVerifier("nbuser", "sim-password-A");
    // The expected length 100 is 3 + 32 + 1 + 64, but only the total is checked, so changing the
    // width of any part fails here first.
    ASSERT_EQ(verifier.size(), 3u + 32 + 1 + 64) << verifier;
    EXPECT_EQ(verifier.compare(0, 3, "v1$"), 0) << verifier;
    // The verifier must hold no space or line break because it is stored as a single field of a
    // session line.
    EXPECT_EQ(verifier.find_first_of(" \n\r"), std::string::npos) << "one field of a session line";
    // The password must never appear in plain text inside the verifier.
    EXPECT_EQ(verifier.find("sim-password-A"), std::string::npos);
    std::string upper = verifier;
    // Upper-casing also changes the prefix to "V1$", so that case can be rejected by the prefix as
    // well as the digits.
    for (char& c : upper) c = static_cast<char>(toupper(c));
    // The "split elsewhere" row shows that matching keeps user and password apart rather than
    // checking their joined bytes.
    struct Case {
        const char* what;
        std::string verifier, user, password;
        bool matches;
    } cases[] = {
        {"same credentials", verifier, "nbuser", "sim-password-A", true},
        {"other password", verifier, "nbuser", "not-the-password", false},
        {"other user", verifier, "nbuser2", "sim-password-A", false},
        {"same bytes split elsewhere", verifier, "nbuse", "rsim-password-A", false},
        {"empty password", verifier, "nbuser", "", false},
        {"no verifier (older line)", "", "nbuser", "sim-password-A", false},
        {"cut short", verifier.substr(0, verifier.size() - 2), "nbuser", "sim-password-A", false},
        {"upper-case digits", upper, "nbuser", "sim-password-A", false},
        {"other version", "v2" + verifier.substr(2), "nbuser", "sim-password-A", false},
        {"not hexadecimal", verifier.substr(0, 10) + "zz" + verifier.substr(12), "nbuser", "sim-password-A", false},
    };
    for (const Case& c : cases) {
        // Each failure is labelled with its row's name.
        SCOPED_TRACE(c.what);
        EXPECT_EQ(SessionVerifierMatches(c.verifier, c.user, c.password), c.matches);
    }
}

TEST(SessionVerifier, EachVerifierHasItsOwnSalt)
{
    const std::string first = MakeSessionVerifier("nbuser", "pw");
    const std::string second = MakeSessionVerifier("nbuser", "pw");
    // The same credentials give different verifiers, so each call adds something of its own, yet
    // both still match.
    EXPECT_NE(first, second);
    EXPECT_TRUE(SessionVerifierMatches(first, "nbuser", "pw"));
    EXPECT_TRUE(SessionVerifierMatches(second, "nbuser", "pw"));
}

}  // namespace
