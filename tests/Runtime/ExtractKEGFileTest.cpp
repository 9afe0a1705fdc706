#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "Installer/Source/Bridge/Bridge.h"
#include "Installer/Source/Bridge/ScriptedFrontEnd.h"
#include "Installer/Source/Runtime/ExtractKEGFile.h"
#include "Installer/Source/Runtime/InstallerOgg.h"
#include "Installer/Source/Runtime/InstallerOptions.h"
#include "Installer/Source/Runtime/InstallerStrings.h"
#include "Installer/Source/Runtime/SymbolTable.h"
#include "Installer/Source/Runtime/TemporaryData.h"
#include "fixtures/ArchiveBuilder.h"
#include "fixtures/MainLoop.h"
#include "fixtures/OggSounds.h"
#include "fixtures/TempDir.h"

namespace {

using TarnwickTest::ArchiveEntry;
using TarnwickTest::MakeArchive;
using TarnwickTest::TempDir;

// Every file below root (links shown as "-> target"), by relative path, with its contents.
void Collect(const std::string& root, const std::string& relative, std::map<std::string, std::string>* out)
{
    DIR* dir = opendir((root + "/" + relative).c_str());
    if (!dir) return;
    while (dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        const std::string path = relative.empty() ? name : relative + "/" + name;
        const std::string full = root + "/" + path;
        struct stat st;
        if (lstat(full.c_str(), &st) != 0) continue;
        if (S_ISLNK(st.st_mode)) {
            char target[1024] = {};
            (*out)[path] = "-> " + std::string(target, size_t(readlink(full.c_str(), target, sizeof target - 1)));
        } else if (S_ISDIR(st.st_mode)) {
            Collect(root, path, out);
        } else {
            FILE* file = std::fopen(full.c_str(), "rb");
            std::string bytes;
            char chunk[65536];
            for (size_t got; file && (got = std::fread(chunk, 1, sizeof chunk, file)) > 0;) bytes.append(chunk, got);
            if (file) std::fclose(file);
            (*out)[path] = bytes;
        }
    }
    closedir(dir);
}

std::map<std::string, std::string> Tree(const std::string& root)
{
    std::map<std::string, std::string> tree;
    Collect(root, "", &tree);
    return tree;
}

std::string Ogg(int channels, int rate, int frames)
{
    std::string ogg;
    EXPECT_TRUE(TarnwickTest::EncodeOgg(TarnwickTest::MakeTone(channels, frames), channels, rate, &ogg));
    return ogg;
}

// What the decoder makes of the sound, for comparing with what the extraction wrote.
std::string Wav(const std::string& ogg)
{
    std::unique_ptr<OggImageBuffer> image(new OggImageBuffer());
    EXPECT_EQ(InstallerDecompressOgg(ogg.data(), uint32_t(ogg.size()), *image).code, kResultSuccess);
    return std::string(image->Text(), image->size);
}

class ExtractKEGFileTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        GetGlobalSymbolTable().Clear();
        GetProductSymbolTable().Clear();
        InstallerSetFrontEnd(nullptr);
    }

    // Opens an archive made of the entries, through the owner that closes it.
    void OpenArchive(KEGArchive& archive, const std::string& file, const std::vector<ArchiveEntry>& entries,
                     int32_t priority = 1000)
    {
        std::string error;
        ASSERT_TRUE(MakeArchive(temp_.Join(file), entries, &error)) << error;
        ASSERT_EQ(archive.Open(temp_.Join(file), priority).code, kResultSuccess);
    }

    TempDir temp_;
};

// An archive made by the library comes out as the exact files below the prefix, sounds as WAV
// images: nothing outside the prefix, no delete marker, nothing else.
TEST_F(ExtractKEGFileTest, AFolderComesOutAsItsFilesWithSoundsAsWav)
{
    const std::string click = Ogg(1, 22050, 11025);
    const std::string loop = Ogg(2, 44100, 30000);
    KEGArchive archive;
    OpenArchive(archive, "internal.keg",
                {{"InstallCD\\Unpack\\Localization.xml", "<localization/>"},
                 {"InstallCD\\Unpack\\deDE\\Localization.xml", "<de/>"},
                 {"InstallCD\\Unpack\\Sounds\\Click.OGG", click},
                 {"InstallCD\\Unpack\\Sounds\\Deep\\Loop.ogg", loop},
                 {"InstallCD\\Unpack\\Empty.txt", ""},
                 {"InstallCD\\Unpack\\Gone.txt", "", true},
                 {"InstallCD\\Notes\\Notes.html", "<html/>"},
                 {"Unpack.txt", "not below the prefix"}});
    const std::string destination = temp_.Join("dest");
    ASSERT_EQ(mkdir(destination.c_str(), 0700), 0);

    const OpResult result = ExtractKEGFolder(archive.GetHandle(), "InstallCD\\Unpack\\", destination);
    ASSERT_EQ(result.code, kResultSuccess) << result.message;
    const std::map<std::string, std::string> expected = {
        {"Localization.xml", "<localization/>"},
        {"deDE/Localization.xml", "<de/>"},
        {"Sounds/Click.wav", Wav(click)},
        {"Sounds/Deep/Loop.wav", Wav(loop)},
        {"Empty.txt", ""},
    };
    const std::map<std::string, std::string> tree = Tree(destination);
    EXPECT_EQ(tree.size(), expected.size());
    for (const auto& file : expected) {
        ASSERT_EQ(tree.count(file.first), 1u) << file.first;
        EXPECT_TRUE(tree.at(file.first) == file.second) << file.first;
    }
    // The sound's header as a player reads it: mono, 22050 Hz, 44100 bytes a second, 2 per frame.
    const std::string& wav = tree.at("Sounds/Click.wav");
    ASSERT_EQ(wav.size(), 44u + 2u * 11025u);
    EXPECT_EQ(wav.substr(20, 16), std::string("\x01\x00\x01\x00\x22\x56\x00\x00\x44\xAC\x00\x00\x02\x00\x10\x00", 16));
}

// Names that would leave the folder are refused with a message naming them, and nothing appears
// outside: not beside the folder, not above it, not at an absolute path.
TEST_F(ExtractKEGFileTest, HostileNamesAreRefusedAndNothingLeavesTheFolder)
{
    const std::string destination = temp_.Join("a/b/dest");
    temp_.MakeFolder("a/b/dest");
    struct Case {
        const char* stored;
        const char* shown;  // the name as the message shows it
        const char* why;
    };
    const Case cases[] = {
        {"P\\..\\..\\escape.txt", "P/../../escape.txt", "the name has a \"..\" component"},
        {"P\\Sub\\..\\..\\..\\escape.txt", "P/Sub/../../../escape.txt", "the name has a \"..\" component"},
        {"P\\\\tmp\\escape.txt", "P//tmp/escape.txt", "the name is absolute"},
        {"P\\/escape.txt", "P//escape.txt", "the name is absolute"},
        {"P\\.\\escape.txt", "P/./escape.txt", "the name has a \".\" component"},
        {"P\\Sub\\\\escape.txt", "P/Sub//escape.txt", "the name has an empty component"},
        {"P\\C:escape.txt", "P/C:escape.txt", "the name has a drive or colon form"},
        {"P\\es\x01"
         "cape.txt",
         "P/es?cape.txt", "the name has a control character"},
        {"P\\..\\..\\escape.ogg", "P/../../escape.ogg", "the name has a \"..\" component"},
    };
    for (const Case& c : cases) {
        KEGArchive archive;
        OpenArchive(archive, "hostile.keg", {{"P\\Good.txt", "good"}, {c.stored, "evil"}, {"P\\Later.txt", "later"}});
        const OpResult result = ExtractKEGFolder(archive.GetHandle(), "P\\", destination);
        EXPECT_EQ(result.code, kResultError) << c.stored;
        EXPECT_EQ(result.message, std::string("The file \"") + c.shown + "\" of " + temp_.Join("hostile.keg") +
                                      " was not extracted: " + c.why + ". <ContactTechSupport> (ExtractKEGFile)")
            << c.stored;
        // Names come in the archive's byte-wise order: those before the hostile one are written,
        // and the extraction stops at the refusal.
        std::string order = c.stored;  // the archive keeps "/" as "\"
        std::replace(order.begin(), order.end(), '/', '\\');
        std::map<std::string, std::string> expected;
        for (const char* good : {"Good.txt", "Later.txt"})
            if (std::string("P\\") + good < order)
                expected["a/b/dest/" + std::string(good)] = good[0] == 'G' ? "good" : "later";
        std::map<std::string, std::string> tree = Tree(temp_.Path());
        tree.erase("hostile.keg");
        EXPECT_EQ(tree, expected) << c.stored;
        EXPECT_NE(access("/tmp/escape.txt", F_OK), 0);
        unlink((destination + "/Good.txt").c_str());
        unlink((destination + "/Later.txt").c_str());
    }
}

// Links planted in the folder: a link standing for a folder is never entered, a link standing for a
// file is replaced by the file, and what they point to stays as it was.
TEST_F(ExtractKEGFileTest, PlantedLinksAreNotFollowed)
{
    TempDir outside;
    outside.Write("target.txt", "keep");
    const std::string destination = temp_.Join("dest");
    temp_.MakeFolder("dest");
    ASSERT_EQ(symlink(outside.Join("target.txt").c_str(), (destination + "/Readme.txt").c_str()), 0);
    ASSERT_EQ(symlink(outside.Path().c_str(), (destination + "/Sounds").c_str()), 0);

    KEGArchive archive;
    OpenArchive(archive, "links.keg", {{"P\\Readme.txt", "readme"}, {"P\\Sounds\\x.txt", "x"}});
    const OpResult result = ExtractKEGFolder(archive.GetHandle(), "P\\", destination);
    EXPECT_EQ(result.code, kResultError);
    EXPECT_EQ(result.message, "The file \"P/Sounds/x.txt\" of " + temp_.Join("links.keg") +
                                  " was not extracted: a folder of the path is a symbolic link or a file: \"" +
                                  destination + "/Sounds\". <ContactTechSupport> (ExtractKEGFile)");
    EXPECT_EQ(Tree(destination),
              (std::map<std::string, std::string>{{"Readme.txt", "readme"}, {"Sounds", "-> " + outside.Path()}}));
    EXPECT_EQ(Tree(outside.Path()), (std::map<std::string, std::string>{{"target.txt", "keep"}}));
}

// A sound that does not decode ends the extraction with the decoder's message; the empty WAV file
// stays behind and nothing after it is extracted.
TEST_F(ExtractKEGFileTest, ASoundThatDoesNotDecodeEndsTheExtraction)
{
    KEGArchive archive;
    OpenArchive(archive, "bad.keg", {{"P\\Bad.ogg", std::string(2000, 'x')}, {"P\\Later.txt", "later"}});
    const std::string destination = temp_.Join("dest");
    temp_.MakeFolder("dest");
    const OpResult result = ExtractKEGFolder(archive.GetHandle(), "P\\", destination);
    EXPECT_EQ(result.code, kResultError);
    EXPECT_EQ(result.message.rfind("Couldn't decompress Ogg data: ov_open_callbacks=", 0), 0u) << result.message;
    EXPECT_EQ(Tree(destination), (std::map<std::string, std::string>{{"Bad.wav", ""}}));
}

// The source is the archive named, whichever archive the registry holds first.
TEST_F(ExtractKEGFileTest, TheArchiveAskedForIsTheSource)
{
    KEGArchive internal, newer;
    OpenArchive(internal, "internal.keg", {{"InstallCD\\Unpack\\Mine.txt", "internal"}}, 1000);
    OpenArchive(newer, "newer.keg", {{"InstallCD\\Unpack\\Other.txt", "newer"}}, 6000);
    ASSERT_EQ(KFileGetNextArchive(nullptr), newer.GetHandle());

    const std::string folder = ToNativePath(GetTemporaryDataFolder());
    ASSERT_FALSE(folder.empty());
    const OpResult result = ExtractKEGFile("InstallCD\\Unpack\\", kExtractFromArchive, internal.GetHandle());
    ASSERT_EQ(result.code, kResultSuccess) << result.message;
    const std::map<std::string, std::string> tree = Tree(folder);
    EXPECT_EQ(tree.count("Mine.txt"), 1u);
    EXPECT_EQ(tree.count("Other.txt"), 0u);
    unlink((folder + "Mine.txt").c_str());

    EXPECT_EQ(ExtractKEGFile("InstallCD\\Unpack\\", kExtractFromArchive).code, kResultError);
    EXPECT_EQ(ExtractKEGFolder(internal.GetHandle(), "InstallCD\\Unpack\\", "").message,
              "<CouldntCreateFolder<temporary data>> <ContactTechSupport> (ExtractKEGFile)");
}

// From the installer data archive a folder is extracted once per run: the second request is success
// without opening anything, while a folder whose extraction failed is tried again.
TEST_F(ExtractKEGFileTest, TheInstallerDataFolderIsExtractedOncePerRun)
{
    const std::string internal = temp_.Join("internal.keg");
    ASSERT_TRUE(MakeArchive(
        internal, {{"InstallCD\\OnceNotes\\Notes.html", "notes"}, {"InstallCD\\OnceBroken\\Bad.ogg", "not a sound"}}));
    GetGlobalSymbolTable().SetSymbol("InternalArchive", internal);
    const std::string folder = ToNativePath(GetTemporaryDataFolder());

    EXPECT_EQ(ExtractKEGFile("InstallCD\\OnceNotes\\", kExtractFromInstallerData).code, kResultSuccess);
    EXPECT_EQ(Tree(folder).count("Notes.html"), 1u);
    // The archive is closed again and gone from the disk: a second extraction cannot open it.
    EXPECT_EQ(KFileGetNextArchive(nullptr), nullptr);
    ASSERT_EQ(unlink(internal.c_str()), 0);
    unlink((folder + "Notes.html").c_str());
    EXPECT_EQ(ExtractKEGFile("InstallCD\\OnceNotes\\", kExtractFromInstallerData).code, kResultSuccess);
    EXPECT_EQ(Tree(folder).count("Notes.html"), 0u);

    ASSERT_TRUE(MakeArchive(internal, {{"InstallCD\\OnceBroken\\Bad.ogg", "not a sound"}}));
    for (int attempt = 0; attempt < 2; ++attempt)
        EXPECT_EQ(ExtractKEGFile("InstallCD\\OnceBroken\\", kExtractFromInstallerData).code, kResultError) << attempt;
    unlink((folder + "Bad.wav").c_str());
}

// "MacOS_InstallerData" names a file beside the bootstrap bundle or on a disc, asked for when it is not
// there; the user may cancel.
TEST_F(ExtractKEGFileTest, TheInstallerDataArchiveComesFromBesideTheBundleOrFromADisc)
{
    ScriptedFrontEnd frontEnd;
    InstallerSetFrontEnd(&frontEnd);
    temp_.MakeFolder("bundle");
    temp_.MakeFolder("disc/Data");
    ASSERT_TRUE(MakeArchive(temp_.Join("disc/Data/setup.keg"), {{"x", "x"}}));
    SetBootstrapPath(ToInternalPath(temp_.Join("bundle")) + "\\");
    GetProductSymbolTable().SetSymbol("MacOS_InstallerData", "Emberfall Disc:EMBER:Data\\setup.keg");

    // The install thread asks; the main thread shows the request.
    auto open = [](KEGArchive& archive) {
        OpResult result;
        std::atomic<bool> done{false};
        std::thread worker([&] {
            result = OpenInstallerDataArchive(archive);
            done = true;
        });
        EXPECT_TRUE(PumpMainThreadUntil([&] { return done.load(); }));
        worker.join();
        return result;
    };

    frontEnd.AnswerDiscRequest("");
    KEGArchive cancelled;
    const OpResult none = open(cancelled);
    EXPECT_EQ(none.code, kResultCanceled);
    EXPECT_EQ(none.message, "");
    EXPECT_FALSE(cancelled.IsOpen());

    frontEnd.AnswerDiscRequest(ToInternalPath(temp_.Join("disc")) + "\\");
    KEGArchive fromDisc;
    ASSERT_EQ(open(fromDisc).code, kResultSuccess);
    EXPECT_EQ(fromDisc.GetName(), temp_.Join("disc/Data/setup.keg"));
    int32_t priority = 0;
    EXPECT_TRUE(KFileGetArchivePriority(fromDisc.GetHandle(), &priority));
    EXPECT_EQ(priority, 2000);
    const std::vector<ScriptedFrontEnd::Call> calls = frontEnd.Calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1].name, "DoCDRequestDialog");
    EXPECT_EQ(calls[1].arguments, (std::vector<std::string>{"EMBER", "Data\\setup.keg", "Emberfall Disc"}));

    // Beside the bundle: no disc is asked for.
    temp_.MakeFolder("bundle/Data");
    ASSERT_TRUE(MakeArchive(temp_.Join("bundle/Data/setup.keg"), {{"x", "x"}}));
    KEGArchive beside;
    ASSERT_EQ(open(beside).code, kResultSuccess);
    EXPECT_EQ(beside.GetName(), temp_.Join("bundle/Data/setup.keg"));
    EXPECT_EQ(frontEnd.Calls().size(), 2u);

    GetProductSymbolTable().SetSymbol("MacOS_InstallerData", "Emberfall Disc:EMBER:..\\disc\\Data\\setup.keg");
    KEGArchive refused;
    const OpResult escaped = open(refused);
    EXPECT_EQ(escaped.code, kResultError);
    EXPECT_EQ(escaped.message, "The installer data file \"../disc/Data/setup.keg\" was refused: the name has a "
                               "\"..\" component. <ContactTechSupport> (OpenInstallerDataArchive)");
}

}  // namespace
