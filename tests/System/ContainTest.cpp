#include "Source/System/Contain/Contain.h"

#include <gtest/gtest.h>

#include <string>

using Tarnwick::Contain::CheckRelativeName;
using Tarnwick::Contain::JoinContained;
using Tarnwick::Contain::Refusal;

TEST(Contain, ChecksEveryHostileForm) {
    struct Case { const char* name; Refusal expected; };
    const Case cases[] = {
        {"Data\\Sound\\a.ogg", Refusal::None},
        {"a/b\\c", Refusal::None},
        {"..a\\b..", Refusal::None},
        {".hidden", Refusal::None},
        {"", Refusal::Empty},
        {"\\etc\\passwd", Refusal::LeadingSeparator},
        {"/etc/passwd", Refusal::LeadingSeparator},
        {"a\\\\b", Refusal::EmptyComponent},
        {"a\\", Refusal::EmptyComponent},
        {".", Refusal::DotComponent},
        {"a\\.\\b", Refusal::DotComponent},
        {"..", Refusal::DotDotComponent},
        {"a\\..\\..\\b", Refusal::DotDotComponent},
        {"a/..", Refusal::DotDotComponent},
        {"C:\\x", Refusal::DriveOrColon},
        {"a:b", Refusal::DriveOrColon},
        {"a\nb", Refusal::ControlByte},
        {"a\x7f", Refusal::ControlByte},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CheckRelativeName(c.name), c.expected) << c.name;
    }
    EXPECT_EQ(CheckRelativeName(nullptr), Refusal::Empty);
}

TEST(Contain, JoinsWithNativeSeparatorsAndCutsNothing) {
    char out[32];
    EXPECT_EQ(JoinContained(out, sizeof out, "/tmp/dest", "Data\\a.wav"), Refusal::None);
    EXPECT_STREQ(out, "/tmp/dest/Data/a.wav");
    EXPECT_EQ(JoinContained(out, sizeof out, "/tmp/dest/", "b"), Refusal::None);
    EXPECT_STREQ(out, "/tmp/dest/b");

    // Exactly fitting, then one byte too long: never a shortened path that names something else.
    const std::string folder(20, 'f');
    EXPECT_EQ(JoinContained(out, sizeof out, folder.c_str(), "0123456789"), Refusal::None);
    EXPECT_EQ(std::string(out).size(), 31u);
    EXPECT_EQ(JoinContained(out, sizeof out, folder.c_str(), "0123456789a"), Refusal::TooLong);
    EXPECT_STREQ(out, "");

    EXPECT_EQ(JoinContained(out, sizeof out, "/tmp", "..\\x"), Refusal::DotDotComponent);
    EXPECT_STREQ(out, "");
}
