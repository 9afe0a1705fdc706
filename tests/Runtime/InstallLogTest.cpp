#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>

#include "Installer/Source/Game/GameHooks.h"
#include "Installer/Source/Runtime/InstallLog.h"
#include "Installer/Source/Runtime/InstallerState.h"
#include "Installer/Source/Runtime/SymbolTable.h"
#include "Installer/Source/Runtime/TemporaryData.h"
#include "Source/System/File/File.h"
#include "fixtures/FaultLayer.h"
#include "fixtures/SameBytes.h"
#include "fixtures/TempDir.h"

namespace {

namespace Filestack = Tarnwick::Filestack;
using TarnwickTest::SameBytes;
using TarnwickTest::ScopedFault;
using TarnwickTest::TempDir;

const std::string kHeader = "<html>\r\n"
                            "<head>\r\n"
                            "  <meta http-equiv=\"Content-Type\" content=\"text/html; charset=UTF-8\">\r\n"
                            "  <title>Demo</title>\r\n"
                            "  <style type=\"text/css\">\r\n"
                            "     pre { font-family: serif }\r\n"
                            "  </style>\r\n"
                            "</head>\r\n"
                            "<body>\r\n";
const std::string kFooter = "</body>\r\n</html>\r\n";
const std::string kTitle = "Emberfall (<span class=\"ver\">1.2</span> - <span class=\"ver\">1.3 &amp; up</span>)";

// The built-in page around one entry's lines.
std::string BuiltInEntry(const std::string& lines)
{
    return "<h2>" + kTitle + "</h2>\r\n<pre>\r\n" + lines + "</pre>\r\n";
}

// The run's temporary data folder is made once per process, so the cache folder it lies in lives as
// long as the process.
const std::string& CacheHome()
{
    static TempDir folder;
    return folder.Path();
}

// The product names the log Demo, the game is in a temporary folder, and the templates (when a test
// writes any) are in the run's temporary data folder, where the data-file search finds them.
class InstallLogTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        setenv("XDG_CACHE_HOME", CacheHome().c_str(), 1);
        GetProductSymbolTable().SetSymbol("LogFileName", "Demo");
        GetProductSymbolTable().SetSymbol("ProductName", "Emberfall");
        GetLocalizationTable().SetSymbol("Warning", "Warnung");
        GetLocalizationTable().SetSymbol("Error", "Fehler");
        InstalledVersionText = "1.2";
        TargetVersionText = "1.3 & up";
        InstallerSetGameHooks(&GetGamePatchHooks());
        std::string internal = game_.Path() + "/";
        for (char& c : internal) c = c == '/' ? '\\' : c;
        GetInstallerState().installFolder = internal;
        logPath_ = GetInstallLogPath();
        templates_ = std::filesystem::path(ToNative(GetTemporaryDataFolder())) / "InstallLogTemplate";
    }
    void TearDown() override
    {
        std::error_code ignored;
        std::filesystem::remove_all(templates_, ignored);
        GetProductSymbolTable().Clear();
        GetLocalizationTable().Clear();
        GetInstallerState().installFolder.clear();
        InstallerSetGameHooks(nullptr);
    }

    static std::string ToNative(std::string path)
    {
        for (char& c : path) c = c == '\\' ? '/' : c;
        return path;
    }

    void WriteTemplate(const std::string& name, const std::string& text)
    {
        std::filesystem::create_directories(templates_);
        std::ofstream((templates_ / name).string(), std::ios::binary | std::ios::trunc) << text;
    }

    // One install: load, the entry's lines, save.
    OpResult Install(InstallLog& log, const std::string& line)
    {
        log.Clear();
        log.Load(logPath_);
        log.AddLine(line);
        const OpResult result = log.Save(logPath_);
        log.Clear();
        return result;
    }

    std::string Log() const { return game_.Read("Demo.html"); }

    TempDir game_;
    std::string logPath_;
    std::filesystem::path templates_;
};

TEST_F(InstallLogTest, ThePathComesFromTheProductData)
{
    EXPECT_EQ(ToNative(logPath_), game_.Join("Demo.html"));
    GetProductSymbolTable().Clear();
    EXPECT_EQ(GetInstallLogPath(), "");
}

// The built-in pieces byte for byte; the lines escaped, the game's title not; results as lines.
TEST_F(InstallLogTest, FirstInstallWithTheBuiltInPieces)
{
    InstallLog log;
    EXPECT_EQ(log.Load(logPath_).code, kResultSuccess);
    EXPECT_TRUE(log.IsEmpty());
    log.AddLine("Installed <Data> & \"Music\"");
    log.AddResult(OpResult(kResultWarning, "W"));
    log.AddResult(OpResult(kResultError, "E"));
    log.AddResult(OpResult(kResultInformation, "I"));
    log.AddResult(OpResult(kResultCanceled, "C"));
    log.AddResult(OpResult(kResultSuccess, "S"));
    log.AddResult(OpResult(kResultError, ""));
    EXPECT_FALSE(log.IsEmpty());
    EXPECT_EQ(log.Save(logPath_).code, kResultSuccess);

    const std::string lines = "Installed &lt;Data&gt; &amp; &quot;Music&quot;\r\n"
                              "Warnung: W\r\n"
                              "Fehler: E\r\n"
                              "I\r\n"
                              "C\r\n"
                              "S\r\n";
    EXPECT_TRUE(SameBytes(Log(), kHeader + BuiltInEntry(lines) + kFooter));
    EXPECT_FALSE(game_.Has("Demo.html.new"));
    EXPECT_FALSE(game_.Has("Demo.html.old"));
}

TEST_F(InstallLogTest, TheNewestEntryComesFirst)
{
    InstallLog log;
    EXPECT_EQ(Install(log, "first").code, kResultSuccess);
    EXPECT_EQ(Install(log, "second").code, kResultSuccess);
    EXPECT_EQ(Install(log, "third").code, kResultSuccess);
    EXPECT_TRUE(SameBytes(Log(), kHeader + BuiltInEntry("third\r\n") + BuiltInEntry("second\r\n") +
                                     BuiltInEntry("first\r\n") + kFooter));
}

// An earlier log is kept only when it is longer than the five pieces together, shorter than 256 KiB,
// and begins with the header and ends with the footer.
TEST_F(InstallLogTest, WhichEarlierLogsAreKept)
{
    const std::string pieces = kHeader + "<h2>" + "</h2>\r\n<pre>\r\n" + "</pre>\r\n" + kFooter;
    const auto logOfSize = [&](std::size_t size) {
        const std::size_t fill = size - kHeader.size() - kFooter.size();
        return kHeader + std::string(fill, 'x') + kFooter;
    };
    struct Case {
        const char* name;
        std::string old;
        bool kept;
    };
    const Case cases[] = {
        {"one earlier entry", kHeader + BuiltInEntry("first\r\n") + kFooter, true},
        {"as long as the pieces", pieces, false},
        {"one byte longer", pieces.substr(0, kHeader.size()) + "x" + pieces.substr(kHeader.size()), true},
        {"one byte under 256 KiB", logOfSize(262143), true},
        {"256 KiB", logOfSize(262144), false},
        {"300000 bytes", logOfSize(300000), false},
        {"another header", "<html >" + logOfSize(1000).substr(6), false},
        {"another footer", logOfSize(1000) + "\r\n", false},
        {"not a log", std::string(1000, 'z'), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        game_.Write("Demo.html", c.old);
        InstallLog log;
        EXPECT_EQ(Install(log, "new").code, kResultSuccess);
        const std::string earlier = c.kept ? c.old.substr(kHeader.size()) : kFooter;
        EXPECT_TRUE(SameBytes(Log(), kHeader + BuiltInEntry("new\r\n") + earlier));
    }
}

// With all five template files the page is made of them byte for byte; the built-in header's title
// is not used. With one missing, the built-in set is used whole.
TEST_F(InstallLogTest, TemplateFiles)
{
    ASSERT_FALSE(templates_.empty());
    const char* const names[5] = {"BaseHeader.html", "EntryStartToTitle.html", "EntryTitleToContent.html",
                                  "EntryContentToEnd.html", "BaseFooter.html"};
    const std::string texts[5] = {"<!doctype html><body class=\"log\">\n", "<section><h1>", "</h1><pre>",
                                  "</pre></section>\n", "</body>\n"};
    for (int i = 0; i < 4; ++i) WriteTemplate(names[i], texts[i]);
    {
        InstallLog log;
        EXPECT_EQ(Install(log, "four").code, kResultSuccess);
        EXPECT_TRUE(SameBytes(Log(), kHeader + BuiltInEntry("four\r\n") + kFooter));
    }

    WriteTemplate(names[4], texts[4]);
    InstallLog log;
    EXPECT_EQ(Install(log, "a < b").code, kResultSuccess);
    const std::string entryA = texts[1] + kTitle + texts[2] + "a &lt; b\r\n" + texts[3];
    // The log made with the built-in pieces has another header: it is started afresh.
    EXPECT_TRUE(SameBytes(Log(), texts[0] + entryA + texts[4]));
    EXPECT_EQ(Install(log, "c").code, kResultSuccess);
    const std::string entryC = texts[1] + kTitle + texts[2] + "c\r\n" + texts[3];
    EXPECT_TRUE(SameBytes(Log(), texts[0] + entryC + entryA + texts[4]));

    // The pieces are read once per run: changing a file later does not change this log's pages.
    WriteTemplate(names[1], "<article>");
    EXPECT_EQ(Install(log, "d").code, kResultSuccess);
    const std::string entryD = texts[1] + kTitle + texts[2] + "d\r\n" + texts[3];
    EXPECT_TRUE(SameBytes(Log(), texts[0] + entryD + entryC + entryA + texts[4]));
}

// The new log is complete before it replaces the old one: a failed write leaves the earlier log as
// it was, and nothing of the attempt behind.
TEST_F(InstallLogTest, AFailedSaveKeepsTheEarlierLog)
{
    InstallLog log;
    ASSERT_EQ(Install(log, "first").code, kResultSuccess);
    const std::string before = Log();

    struct Case {
        const char* name;
        uint32_t operation;
        uint32_t nth;
        const char* pathPart;
    };
    const Case cases[] = {
        {"a write fails", Filestack::kWriteAt, 3, ""},
        {"the last write fails", Filestack::kWriteAt, 7, ""},
        {"the new file cannot be made", Filestack::kOpen, 1, "Demo.html.new"},
        {"the old log cannot be moved aside", Filestack::kMove, 1, ""},
        {"the new log cannot take its place", Filestack::kMove, 2, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log.Clear();
        log.Load(logPath_);
        log.AddLine("second");
        TarnwickTest::Fault fault;
        fault.operation = c.operation;
        fault.nth = c.nth;
        fault.pathPart = c.pathPart;
        ScopedFault armed(fault);
        const OpResult result = log.Save(logPath_);
        EXPECT_TRUE(armed.Fired());
        EXPECT_EQ(result.code, kResultError);
        EXPECT_EQ(Log(), before);
        EXPECT_FALSE(game_.Has("Demo.html.new"));
        EXPECT_FALSE(game_.Has("Demo.html.old"));
    }
    log.Clear();
}

// An entry of many lines is held in memory only up to kHeldEntryBytes, the rest waiting in a side
// file, and the page holds every line in order. When the side file cannot be made, or a later write
// to it fails, what did not go there stays in memory: nothing is lost either way.
TEST_F(InstallLogTest, ALongEntryWaitsInASideFileAndIsSavedWhole)
{
    struct Case {
        const char* name;
        uint32_t operation;  // the side file's operation that fails; 0: none
        uint32_t nth;
        bool bounded;  // the memory held stays bounded
    };
    const Case cases[] = {
        {"everything goes aside", 0, 0, true},
        {"the side file cannot be made", Filestack::kOpen, 1, false},
        {"a later write to it fails", Filestack::kWriteAt, 3, false},
    };
    InstallLog log;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log.Clear();
        log.Load(logPath_);
        TarnwickTest::Fault fault;
        fault.operation = c.operation ? c.operation : Filestack::kWriteAt;
        fault.nth = c.nth;
        fault.pathPart = "Install log entry";
        fault.matchHandles = true;
        std::string lines;
        size_t mostHeld = 0;
        {
            ScopedFault armed(fault);
            for (int i = 0; i < 20000; ++i) {
                const std::string line = "Installed file /game/Data/folder" + std::to_string(i / 100) + "/file" +
                                         std::to_string(i) + ".dat & more";
                log.AddLine(line);
                lines += "Installed file /game/Data/folder" + std::to_string(i / 100) + "/file" + std::to_string(i) +
                         ".dat &amp; more\r\n";
                mostHeld = std::max(mostHeld, log.HeldBytes());
            }
            EXPECT_EQ(armed.Fired(), c.operation != 0);
        }
        ASSERT_GT(lines.size(), 3u * InstallLog::kHeldEntryBytes);
        if (c.bounded) {
            EXPECT_LE(mostHeld, 2u * InstallLog::kHeldEntryBytes);
        }
        EXPECT_FALSE(log.IsEmpty());
        EXPECT_EQ(log.Save(logPath_).code, kResultSuccess);
        EXPECT_TRUE(SameBytes(Log(), kHeader + BuiltInEntry(lines) + kFooter));
        game_.Write("Demo.html", "");
    }
    log.Clear();
    EXPECT_TRUE(log.IsEmpty());
}

// Saving without an earlier Load (or after Clear) still writes a whole page.
TEST_F(InstallLogTest, SaveWithoutLoad)
{
    game_.Write("Demo.html", kHeader + BuiltInEntry("old\r\n") + kFooter);
    InstallLog log;
    log.AddLine("only");
    EXPECT_EQ(log.Save(logPath_).code, kResultSuccess);
    EXPECT_TRUE(SameBytes(Log(), kHeader + BuiltInEntry("only\r\n") + kFooter));
}

}  // namespace
