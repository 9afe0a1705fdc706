#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Installer/Source/Bridge/PathView.h"
#include "tests/fixtures/TempDir.h"

namespace {

TEST(DetectURLs, LinksWebFtpAndMailWordsThatAreValidAddresses)
{
    struct Case {
        const char* text;
        std::vector<std::string> links;  // "start:length url"
    };
    const std::vector<Case> cases = {
        {"See www.emberfall.example for news.", {"4:21 http://www.emberfall.example"}},
        {"Mirror ftp.example.org\nor mailto:help@example.org",
         {"7:15 ftp://ftp.example.org", "26:23 mailto:help@example.org"}},
        {"https://example.org/a?b=c%20d", {"0:29 https://example.org/a?b=c%20d"}},
        {"plain words, example.org and wwwx", {}},
        // The whole word must be an address: a parenthesis cannot begin a scheme, nor a quote stand in one.
        {"(http://example.org) \"http://x.org\"", {}},
        {"http://bad%zz http://ok%41", {"14:12 http://ok%41"}},
        {"", {}},
        {"   \t\n", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::vector<std::string> found;
        for (const DetectedLink& link : DetectURLs(c.text))
            found.push_back(std::to_string(link.start) + ":" + std::to_string(link.length) + " " + link.url);
        EXPECT_EQ(found, c.links);
    }
}

// The rows above the test folder are the real folders up to the volume that holds it.
std::vector<PathView::PathItem> RowsAbove(const std::string& folder)
{
    PathView view;
    view.SetPath(folder, "");
    return view.Items();
}

TEST(PathView, ShowsNewFoldersDeepestFirstThenTheExistingOnesUpToTheVolume)
{
    TarnwickTest::TempDir temp;
    temp.MakeFolder("Applications");
    const std::vector<PathView::PathItem> above = RowsAbove(temp.Path());
    ASSERT_FALSE(above.empty());
    EXPECT_FALSE(above.back().isNew);

    PathView view(30.0f);
    view.SetPath(temp.Join("Applications"), "Games/World");
    const std::vector<PathView::PathItem>& rows = view.Items();
    ASSERT_EQ(rows.size(), above.size() + 3);
    EXPECT_EQ(rows[0].name, "World");
    EXPECT_TRUE(rows[0].isNew);
    EXPECT_EQ(rows[1].name, "Games");
    EXPECT_TRUE(rows[1].isNew);
    EXPECT_EQ(rows[2].name, "Applications");
    EXPECT_FALSE(rows[2].isNew);
    EXPECT_EQ(rows.back().name, above.back().name);
    EXPECT_FLOAT_EQ(view.Height(), 30.0f + 24.0f * static_cast<float>(rows.size() - 1));
    EXPECT_EQ(view.Path(), temp.Join("Applications"));

    // The text shows the volume first and each folder one step further in.
    const std::string text = view.Text();
    const std::string indent(2 * (rows.size() - 1), ' ');
    EXPECT_NE(text.find("\n" + indent + "+ World\n"), std::string::npos) << text;
    EXPECT_EQ(text.compare(0, 2 + above.back().name.size(), "  " + above.back().name), 0) << text;

    // A folder that exists entirely, named with a trailing separator, has no new rows.
    view.SetPath(temp.Join("Applications") + "/", "");
    ASSERT_EQ(view.Items().size(), above.size() + 1);
    for (const PathView::PathItem& item : view.Items()) EXPECT_FALSE(item.isNew);

    // A relative path that names nothing has no existing part.
    view.SetPath("nowhere-at-all", "x");
    ASSERT_EQ(view.Items().size(), 1u);
    EXPECT_EQ(view.Items()[0].name, "x");
}

}  // namespace
