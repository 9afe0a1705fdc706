/*
 * Checks a four-part version: how it is read from text, ordered, set and cleared, and how it is
 * found in an application bundle's property list. Several tests walk a table of cases and compare
 * the printed form, in which the invalid version shows -1 four times. The bundle tests first write
 * property lists into a temporary folder and then read them back by path.
 */
#include "Shared/Version/Version.h"

#include <gtest/gtest.h>

#include "fixtures/BundlePlist.h"
#include "fixtures/TempDir.h"

namespace {

std::string Text(const Version& v) { return v.ToString(); }

// SetValues stops the process on a part above INT_MAX, so the parts passed here must not exceed
// it.
Version Make(uint32_t a, uint32_t b, uint32_t c, uint32_t d)
{
    Version v;
    v.SetValues(a, b, c, d);
    return v;
}

TEST(Version, ParseReadsFourNumbersOrGivesTheInvalidVersion)
{
    const struct {
        const char* text;
        const char* expected;
    } cases[] = {
        {"1.2.3.4", "1.2.3.4"},
        {"2.0.12.6080", "2.0.12.6080"},
        {"1.2.3.4 (beta)", "1.2.3.4"},  // what follows the fourth number is not read
        {" 1. 2.+3. 4", "1.2.3.4"},     // blanks before a number and a sign are allowed
        {"0.0.0.0", "0.0.0.0"},
        {"1.2.3", "-1.-1.-1.-1"},
        {"1.2.3.-4", "-1.-1.-1.-1"},
        {"1.2..3.4", "-1.-1.-1.-1"},
        {"1 .2.3.4", "-1.-1.-1.-1"},  // the dot must follow the number
        {"v1.2.3.4", "-1.-1.-1.-1"},
        {"", "-1.-1.-1.-1"},
        {"2147483647.0.0.1", "2147483647.0.0.1"},
        {"2147483648.0.0.1", "-1.-1.-1.-1"},  // beyond a part's range
        {"99999999999999999999.0.0.1", "-1.-1.-1.-1"},
    };
    for (const auto& c : cases) EXPECT_EQ(Text(Version::Parse(c.text)), c.expected) << c.text;
    EXPECT_EQ(Text(Version::Parse(nullptr)), "-1.-1.-1.-1");
}

TEST(Version, CompareTakesPartsAsNumbersMostSignificantFirst)
{
    // Compared as text, 1.10 would sort below 1.9. The order must be exactly 1, 0 or -1, as the
    // check uses equality.
    const struct {
        const char* a;
        const char* b;
        int32_t order;
    } cases[] = {
        {"1.10.0.0", "1.9.0.0", 1},
        {"1.9.0.0", "1.10.0.0", -1},
        {"2.0.0.0", "1.99.99.99", 1},
        {"1.2.3.4", "1.2.3.4", 0},
        {"1.2.3.5", "1.2.3.4", 1},
        {"x", "0.0.0.0", -1},  // the invalid version is below every valid one
        {"x", "x", 0},
    };
    for (const auto& c : cases) {
        const Version a = Version::Parse(c.a);
        const Version b = Version::Parse(c.b);
        EXPECT_EQ(Version::Compare(a, b), c.order) << c.a << " " << c.b;
        // Equal versions have order 0, so both operators must be false for them.
        EXPECT_EQ(a > b, c.order == 1);
        EXPECT_EQ(a < b, c.order == -1);
    }
}

TEST(Version, PartsClearAndCopy)
{
    Version v;
    EXPECT_FALSE(v.IsValid());
    EXPECT_EQ(Text(v), "-1.-1.-1.-1");
    EXPECT_EQ(Text(Version::Invalid()), "-1.-1.-1.-1");
    // Clear writes one value to all four parts; 0 gives a valid version, while a new object starts
    // invalid.
    v.Clear(0);
    EXPECT_TRUE(v.IsValid());
    EXPECT_EQ(Text(v), "0.0.0.0");
    v.SetValues(1, 2, 3, 2147483647u);
    EXPECT_EQ(v.Get(0), 1);
    EXPECT_EQ(v.Get(3), 2147483647);
    Version copy;
    copy.CopyFrom(v);
    EXPECT_EQ(Version::Compare(copy, v), 0);
    Version assigned;
    assigned = Make(4, 3, 2, 1);
    EXPECT_EQ(Text(assigned), "4.3.2.1");
    v.Clear(Version::k_invalidValue);
    EXPECT_FALSE(v.IsValid());
}

TEST(VersionDeathTest, MisuseStopsWithTheAssertionText)
{
    Version v;
    // The expected texts are regular expressions, hence the escaped bars, brackets and
    // parentheses.
    EXPECT_DEATH(v.Clear(-2), "Assertion failed: clearTo >= 0 \\|\\| clearTo == k_invalidValue");
    // The largest part is 2147483647, which PartsClearAndCopy sets and reads back; this is one
    // more.
    EXPECT_DEATH(v.SetValues(1, 2, 2147483648u, 4), "Assertion failed: values\\[i\\] <= INT_MAX");
    EXPECT_DEATH(v.Get(-1), "Assertion failed: index >= 0");
    EXPECT_DEATH(v.Get(4), "Assertion failed: index < Size\\(\\)");
    int32_t parts[4];
    EXPECT_DEATH(Version::GetFileVersion(nullptr, parts), "Assertion failed: path != NULL");
    EXPECT_DEATH(Version::GetProductVersion(nullptr, parts), "Assertion failed: path != NULL");
}

TEST(Version, BundleVersionComesFromTheFileVersionThenTheBundleVersion)
{
    TarnwickTest::TempDir temp;
    const struct {
        const char* fileVersion;    // null: no TarnwickFileVersion
        const char* bundleVersion;  // null: no CFBundleVersion
        // Whether four numbers were found, which is less than a valid version: 1.-2.3.4 is read,
        // yet LoadFromBundle refuses it.
        bool read;
        const char* parts;   // the four values ReadBundleVersion hands back
        const char* loaded;  // what LoadFromBundle gives
    } cases[] = {
        {"1.12.3.6080", "9.9", true, "1.12.3.6080", "1.12.3.6080"},
        {nullptr, "3", true, "3.0.0.0", "3.0.0.0"},
        {nullptr, "1.2", true, "1.2.0.0", "1.2.0.0"},
        {"1.2.3", "4.5.6.7", true, "4.5.6.7", "4.5.6.7"},  // an incomplete file version is passed over
        {"junk", nullptr, false, "0.0.0.0", "-1.-1.-1.-1"},
        {nullptr, "beta", false, "0.0.0.0", "-1.-1.-1.-1"},
        {nullptr, nullptr, false, "0.0.0.0", "-1.-1.-1.-1"},
        {"1.-2.3.4", nullptr, true, "1.-2.3.4", "-1.-1.-1.-1"},  // read, but not a valid version
    };
    int index = 0;
    for (const auto& c : cases) {
        // Each case gets a bundle of its own, so no key is left over from the one before.
        const std::string bundle = "B" + std::to_string(index++) + ".app";
        std::vector<std::pair<std::string, std::string>> strings;
        if (c.fileVersion) strings.emplace_back("TarnwickFileVersion", c.fileVersion);
        if (c.bundleVersion) strings.emplace_back("CFBundleVersion", c.bundleVersion);
        TarnwickTest::WriteBundlePlist(temp, bundle, strings);

        // The sevens show that a failed read sets the parts to 0 instead of leaving them as they
        // were.
        int32_t parts[4] = {7, 7, 7, 7};
        EXPECT_EQ(Version::ReadBundleVersion(temp.Join(bundle).c_str(), parts), c.read) << bundle;
        EXPECT_EQ(std::to_string(parts[0]) + "." + std::to_string(parts[1]) + "." + std::to_string(parts[2]) + "." +
                      std::to_string(parts[3]),
                  c.parts)
            << bundle;
        Version loaded = Make(5, 5, 5, 5);
        // The expected result is taken from the table's text, where a leading minus appears just
        // for the invalid version.
        EXPECT_EQ(Version::LoadFromBundle(temp.Join(bundle).c_str(), &loaded), std::string(c.loaded)[0] != '-');
        EXPECT_EQ(Text(loaded), c.loaded) << bundle;
    }
}

TEST(Version, BundlePathsMayUseEitherSeparatorAndAMissingBundleIsNotRead)
{
    TarnwickTest::TempDir temp;
    TarnwickTest::WriteBundlePlist(temp, "Games/Emberfall.app", {{"CFBundleVersion", "2.0.0.5"}});
    std::string internal = temp.Join("Games/Emberfall.app");
    // Turns the whole path, temporary folder included, into the backslash form.
    for (char& c : internal) {
        if (c == '/') c = '\\';
    }
    int32_t parts[4];
    ASSERT_TRUE(Version::GetFileVersion(internal.c_str(), parts));
    EXPECT_EQ(parts[3], 5);
    ASSERT_TRUE(Version::GetProductVersion(temp.Join("Games/Emberfall.app").c_str(), parts));
    EXPECT_EQ(parts[0], 2);
    EXPECT_FALSE(Version::GetFileVersion(temp.Join("Games/Missing.app").c_str(), parts));
    // A bundle folder that exists but holds no property list fails like a missing one.
    temp.MakeFolder("Games/Empty.app");
    EXPECT_FALSE(Version::GetFileVersion(temp.Join("Games/Empty.app").c_str(), parts));
}

}  // namespace
