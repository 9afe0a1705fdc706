/*
 * Runs short install scripts through the engine and checks how the archive, base and disc elements
 * load, validate and execute. Each test builds its files in a temporary folder, loads a script
 * body, runs one phase at a time and then reads the recorded steps, which hold the result, the two
 * archive channel stacks, the source and base paths and the discs as they stood after that step.
 * Checks on step numbers therefore depend on the exact order of start and end tags in the script.
 * Symbols, command-line options, installer state and the conflict manager are shared across the
 * process, so tests set what they need before a load or run.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Installer/Source/Engine/ArchiveOperations.h"
#include "Installer/Source/Engine/ConflictManager.h"
#include "Installer/Source/Engine/ConflictResolution.h"
#include "Installer/Source/Engine/StructuralOperations.h"
#include "Installer/Source/Engine/UninstallInfo.h"
#include "Installer/Source/Runtime/InstallerOptions.h"
#include "Installer/Source/Runtime/InstallerState.h"
#include "Installer/Source/Runtime/InstallerStrings.h"
#include "Installer/Source/Runtime/SymbolTable.h"
#include "ScriptRunSupport.h"
#include "fixtures/ArchiveBuilder.h"
#include "fixtures/FakeDiscs.h"
#include "fixtures/SignedArchive.h"

namespace {

using Texts = std::vector<std::string>;

class ArchiveOperationsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // These texts make the failure messages predictable, so tests can compare them whole.
        // "Call us." at the end of an expected message comes from the first one.
        GetLocalizationTable().SetSymbol("ContactTechSupport", "Call us.");
        GetLocalizationTable().SetSymbol("File%sNotFound", "File %s not found.");
        GetLocalizationTable().SetSymbol("Error%dOpening%s", "Error %d opening %s.");
        GetLocalizationTable().SetSymbol("File%sIsCorrupt", "File %s is corrupt.");
        GetLocalizationTable().SetSymbol("TryDownloadingAgain", "Download it again.");
        GetLocalizationTable().SetSymbol("InstallCanceled", "Canceled.");
        // Archives with origin "installer" and the check files of discs are looked up under the
        // bootstrap path, so pointing it at the temporary folder lets a test place them by writing
        // a file there.
        SetBootstrapPath(run.temp.Path() + "/");
        SetCommandLineOption(InstallerOption::WeakSignatureCheck, "");
    }
    void TearDown() override
    {
        // Both settings outlive the fixture object, so they are emptied here to keep a later test
        // from inheriting this folder or the weak check.
        SetBootstrapPath("");
        SetCommandLineOption(InstallerOption::WeakSignatureCheck, "");
    }

    // The script's elements inside an installation bracket, loaded; a load error fails the test.
    void LoadBody(const std::string& body)
    {
        // The wrapper adds one step before the body and one after it. Step 0 is thus the start of
        // the install, and the body's first element is step 1. The assertion leaves only this
        // helper when it fails, and the caller carries on with the failure recorded.
        const OpResult loaded = run.Load("<multipass_install>" + body + "</multipass_install>");
        ASSERT_EQ(loaded.code, kResultSuccess) << loaded.message;
    }

    // The first operation of class T in the list.
    template <class T>
    T* First()
    {
        // Walks the operations in list order and returns null when none has the type. The pointer
        // is borrowed: the engine's list keeps ownership.
        for (const auto& op : run.engine().GetOperations()) {
            if (T* found = dynamic_cast<T*>(op.get())) return found;
        }
        return nullptr;
    }

    void MakeArchive(const std::string& name, const std::vector<TarnwickTest::ArchiveEntry>& entries)
    {
        // The parent folder has to exist before the archive is written, so "Game/patch.keg" first
        // makes "Game", while a plain "a.keg" needs no folder.
        const std::string::size_type folder = name.rfind('/');
        if (folder != std::string::npos) run.temp.MakeFolder(name.substr(0, folder));
        std::string error;
        ASSERT_TRUE(TarnwickTest::MakeArchive(run.temp.Join(name), entries, &error)) << error;
    }

    // Signs the archive file as the makers' tool does, with a key made here, and gives the key as a
    // script's signature value takes it ("modulus/exponent", hex of the little-endian bytes).
    std::string SignArchive(const std::string& name, const std::string& text)
    {
        return TarnwickTest::SignArchiveFile(run.temp.Join(name), text);
    }

    // GoogleTest builds a new fixture for each test, so every test starts with its own script run.
    TarnwickTest::ScriptRun run;
};

TEST_F(ArchiveOperationsTest, AttributesBindAsTheElementGivesThem)
{
    // No phase runs in this test, so the values checked are the ones bound while loading. The
    // symbol must be set before the load for {Patch} to expand.
    GetGlobalSymbolTable().SetSymbol("Patch", "Update");
    // "channel" and "input" set the same field and the one written later wins: channel="1"
    // input="0" gives 0. Numbers read up to the first character that doesn't fit, so "7x" gives 7,
    // and a flag is true for any nonzero number, so "2" is true and "yes", which reads as 0, is
    // false. Channels 7 and -1 are stored as they are, because the range is checked in Validate
    // and not at load.
    struct Case {
        const char* attributes;
        const char* path;
        const char* view;
        uint32_t origin;
        int32_t channel;
        bool optional;
    } cases[] = {
        {R"(path="{Patch}.keg")", "Update.keg", "", OpenArchive::kOriginSource, 0, false},
        {R"(origin="target" channel="1" input="0")", "", "", OpenArchive::kOriginTarget, 0, false},
        {R"(input="1" origin="installer")", "", "", OpenArchive::kOriginInstaller, 1, false},
        {R"(origin="bundle" channel="7x" view="Data\{Patch}")", "", "Data\\Update", OpenArchive::kOriginBundle, 7,
         false},
        {R"(origin="root" channel="-1" optional="2")", "", "", OpenArchive::kOriginRoot, -1, true},
        {R"(origin="disc" optional="yes")", "", "", OpenArchive::kOriginSource, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.attributes);
        LoadBody(std::string("<archive ") + c.attributes + "/>");
        OpenArchive* archive = First<OpenArchive>();
        ASSERT_NE(archive, nullptr);
        EXPECT_EQ(archive->path, c.path);
        EXPECT_EQ(archive->view, c.view);
        EXPECT_EQ(archive->origin, c.origin);
        EXPECT_EQ(archive->channel, c.channel);
        EXPECT_EQ(archive->optional, c.optional);
        EXPECT_FALSE(archive->checkSignature);
        // Even a self-closed element produces its closing operation, which is what keeps opens and
        // closes paired.
        EXPECT_NE(First<CloseArchive>(), nullptr);
    }

    // Origins are keywords as written: neither expanded nor matched ignoring case.
    for (const char* origin : {"Disc", "{Origin}", "cd"}) {
        // Calls the loader directly because LoadBody would fail the test on the very error
        // expected here. The message quotes the value as written, so "{Origin}" comes back with
        // its braces.
        const OpResult loaded = run.Load(std::string("<multipass_install><archive origin=\"") + origin +
                                         "\" path=\"a.keg\"/></multipass_install>");
        EXPECT_EQ(loaded.code, kResultError);
        EXPECT_EQ(loaded.message,
                  std::string("Unrecognized origin \"") + origin + "\". Call us. (OpenArchive::SetOrigin)");
    }
}

TEST_F(ArchiveOperationsTest, SignatureValuesGiveTheKeyAndText)
{
    // The symbol holds two of the three parts, so the first case passes only if expansion comes
    // before the split at the slashes.
    GetGlobalSymbolTable().SetSymbol("PublicKey", "0A0b/010001");
    // A value is modulus/exponent/text. Hex is read in pairs and kept in written order, so "abc"
    // gives ab and drops the c, and the text ends at the next slash, so "a/b" gives "a". An empty
    // or absent exponent discards the modulus and the text as well. A pair that can't be read
    // becomes a zero byte and raises keyUnreadable, while the text is still kept.
    struct Case {
        const char* value;
        std::vector<uint8_t> modulus;
        std::vector<uint8_t> exponent;
        const char* text;
        bool unreadable;
    } cases[] = {
        {"{PublicKey}/Emberfall 1.2", {0x0a, 0x0b}, {0x01, 0x00, 0x01}, "Emberfall 1.2", false},
        {"abc/03/a/b", {0xab}, {0x03}, "a", false},  // an odd last digit is dropped
        {"1", {}, {}, "", false},                    // no exponent: the library's own key
        {"ab//text", {}, {}, "", false},
        {"0g/03/t", {0x00}, {0x03}, "t", true},
        {"ab/ 3/t", {0xab}, {0x00}, "t", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        LoadBody(std::string("<archive path=\"a.keg\" signature=\"") + c.value + "\"/>");
        OpenArchive* archive = First<OpenArchive>();
        ASSERT_NE(archive, nullptr);
        // The check is switched on by the attribute's presence in all the cases, including those
        // that yield no key of their own. A malformed key must not turn checking off.
        EXPECT_TRUE(archive->checkSignature);
        EXPECT_EQ(archive->keyModulus, c.modulus);
        EXPECT_EQ(archive->keyExponent, c.exponent);
        EXPECT_EQ(archive->signatureText, c.text);
        EXPECT_EQ(archive->keyUnreadable, c.unreadable);
    }
}

TEST_F(ArchiveOperationsTest, ValidationNamesTheMissingPathAndABadChannel)
{
    // The accepted channels are 0 and 1. The message speaks of a channel even when the script
    // wrote "input", since both names fill one field.
    struct Case {
        const char* element;
        const char* message;
    } cases[] = {
        {R"(<archive channel="1"/>)", "Path left unspecified. Call us. (OpenArchive::Validate)"},
        {R"(<archive path="a.keg" channel="2"/>)", "Invalid channel 2. Call us. (OpenArchive::Validate)"},
        {R"(<archive path="a.keg" input="-1"/>)", "Invalid channel -1. Call us. (OpenArchive::Validate)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.element);
        LoadBody(c.element);
        EXPECT_FALSE(run.Run(&InstallerEngine::Validate));
        ASSERT_EQ(run.Messages().size(), 1u);
        EXPECT_EQ(run.Messages()[0].code, kResultError);
        EXPECT_EQ(run.Messages()[0].message, c.message);
    }
    // The upper limit, channel 1, with a path present is valid and guards against a range check
    // that is one too strict.
    LoadBody(R"(<archive path="a.keg" input="1"/>)");
    EXPECT_TRUE(run.Run(&InstallerEngine::Validate));
}

TEST_F(ArchiveOperationsTest, ArchivesOpenOnTheirChannelsInExecuteOnlyAndCloseLastFirst)
{
    MakeArchive("a.keg", {{"x.txt", "a"}});
    MakeArchive("b.keg", {{"Data\\y.txt", "b"}});
    MakeArchive("c.keg", {{"z.txt", "c"}});
    // The three archives nest across channels: a on channel 0, b on channel 1 with a view, c on
    // channel 0 again. This makes the order of closing differ from what either stack alone would
    // show.
    LoadBody(R"(
<archive origin="installer" path="a.keg">
  <archive origin="root" path=")" +
             run.temp.Join("b.keg") + R"(" input="1" view="Data">
    <archive origin="installer" path="c.keg"/>
  </archive>
</archive>)");

    // Nothing is opened outside the execute phase.
    for (auto phase : {&InstallerEngine::Validate, &InstallerEngine::ConflictCheck}) {
        ASSERT_TRUE(run.Run(phase));
        for (const TarnwickTest::StepRecord& step : run.Steps()) {
            // The stacks are looked at after each step, so an archive opened and closed again
            // within the phase would be noticed too.
            EXPECT_TRUE(step.channel[0].empty() && step.channel[1].empty());
        }
    }

    ASSERT_TRUE(run.Run(&InstallerEngine::Execute));
    const std::vector<TarnwickTest::StepRecord>& steps = run.Steps();
    ASSERT_EQ(steps.size(), 8u);  // install, 3 archives, 3 closes, end of install
    // An entry reads name@priority, with the archive opened last at the end. Both channels draw
    // from one counter: a takes 6001, b takes 6002 for the archive and 6003 for its view, and c
    // takes 6004.
    EXPECT_EQ(steps[1].channel[0], (Texts{"a.keg@6001"}));
    // The view comes one priority after its archive; the stack holds the view.
    EXPECT_EQ(steps[2].channel[1], (Texts{"b.keg@6003"}));
    EXPECT_EQ(steps[3].channel[0], (Texts{"a.keg@6001", "c.keg@6004"}));
    // Each close takes the archive opened last, whatever its channel.
    EXPECT_EQ(steps[4].channel[0], (Texts{"a.keg@6001"}));
    // Step 4 closes c, so b on the other channel must stay. Step 5 then closes b and step 6 closes
    // a.
    EXPECT_EQ(steps[4].channel[1], (Texts{"b.keg@6003"}));
    EXPECT_TRUE(steps[5].channel[1].empty());
    EXPECT_EQ(steps[5].channel[0], (Texts{"a.keg@6001"}));
    EXPECT_TRUE(steps[6].channel[0].empty());
    for (const TarnwickTest::StepRecord& step : steps)
        EXPECT_LE(step.result.code, kResultInformation) << step.result.message;

    // The end of the phase leaves nothing behind, and the next phase counts from 6000 again.
    EXPECT_EQ(GetInstallerState().archivePriority, kFirstArchivePriority);
    // The same loaded script runs a second time without a new load, which shows that executing
    // leaves the operations reusable.
    ASSERT_TRUE(run.Run(&InstallerEngine::Execute));
    EXPECT_EQ(run.Steps()[1].channel[0], (Texts{"a.keg@6001"}));
}

TEST_F(ArchiveOperationsTest, FailedOpensAreReportedAndKeepTheEndTagBalanced)
{
    // This file exists but is no archive, so opening it gives an open error and not the "not
    // found" message.
    run.temp.Write("plain.txt", "not an archive at all");
    MakeArchive("a.keg", {{"x.txt", "a"}});
    const std::string missing = run.temp.Join("missing.keg");

    // An optional archive that is missing leaves an empty entry, so its end tag closes nothing else.
    LoadBody(R"(<archive origin="installer" path="a.keg"><archive origin="installer" path="missing.keg" optional="1"/>
<progress message="after"/></archive>)");
    ASSERT_TRUE(run.Run(&InstallerEngine::Execute));
    // A dash marks an entry with no archive behind it. It still uses up a priority, 6002 here, and
    // step 3, its end tag, removes it and leaves a.keg open.
    EXPECT_EQ(run.Steps()[2].channel[0], (Texts{"a.keg@6001", "-@6002"}));
    EXPECT_EQ(run.Steps()[2].result.code, kResultSuccess);
    EXPECT_EQ(run.Steps()[3].channel[0], (Texts{"a.keg@6001"}));
    EXPECT_EQ(run.Steps()[5].channel[0], (Texts{}));
    EXPECT_TRUE(run.Messages().empty());

    struct Case {
        const char* attributes;
        // The open error carries a number this test doesn't fix, so for that case only the start
        // and the end of the message are compared.
        std::string message;  // empty: an open error naming plain.txt
    } cases[] = {
        {R"(origin="installer" path="missing.keg")", "File " + missing + " not found. Call us. (OpenArchive::Execute)"},
        {R"(origin="installer" path="plain.txt")", ""},
        // Without a source path the name stands alone and names no file.
        {R"(origin="source" path="Data\a.keg")", "File Data/a.keg not found. Call us. (OpenArchive::Execute)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.attributes);
        const std::string inner = std::string("<archive ") + c.attributes + "/>";
        LoadBody(R"(<archive origin="installer" path="a.keg">)" + inner + "</archive>");
        EXPECT_FALSE(run.Run(&InstallerEngine::Execute));
        ASSERT_EQ(run.Messages().size(), 1u);
        const OpResult failure = run.Messages()[0];
        EXPECT_EQ(failure.code, kResultError);
        if (!c.message.empty()) {
            EXPECT_EQ(failure.message, c.message);
        } else {
            EXPECT_EQ(failure.message.find("Error "), 0u) << failure.message;
            EXPECT_NE(failure.message.find(run.temp.Join("plain.txt") + ". Call us. (OpenArchive::Execute)"),
                      std::string::npos)
                << failure.message;
        }
        // The phase stops at the failed open: install, a.keg and the failure are the only steps.
        // No end tag ran, yet the stack must be empty once the phase is over.
        ASSERT_EQ(run.Steps().size(), 3u);
        EXPECT_TRUE(GetInstallerState().GetArchiveStack(0).empty());

        // Inside a non-fatal block the failure is information and the install goes on; the failed
        // open's end tag closes the empty entry, never the archive around it.
        LoadBody(R"(<archive origin="installer" path="a.keg"><nonfatal>)" + inner +
                 R"(</nonfatal><progress message="still reading a.keg"/></archive>)");
        EXPECT_TRUE(run.Run(&InstallerEngine::Execute));
        EXPECT_TRUE(run.Messages().empty());
        const std::vector<TarnwickTest::StepRecord>& steps = run.Steps();
        // The steps are install, a.keg, nonfatal, the failed open, its end tag, the end of
        // nonfatal, progress, the end of a.keg and the end of the install. Step 6 is the progress
        // element, which must still see a.keg open.
        ASSERT_EQ(steps.size(), 9u);
        EXPECT_EQ(steps[3].result.code, kResultInformation);
        // The block lowers only the result code. The text stays the same as in the fatal run, but
        // it no longer reaches the list of messages.
        EXPECT_EQ(steps[3].result.message, failure.message);
        EXPECT_EQ(steps[3].channel[0], (Texts{"a.keg@6001", "-@6002"}));
        EXPECT_EQ(steps[4].channel[0], (Texts{"a.keg@6001"}));
        EXPECT_EQ(steps[6].channel[0], (Texts{"a.keg@6001"}));
        EXPECT_TRUE(steps[7].channel[0].empty());
    }
}

TEST_F(ArchiveOperationsTest, AnArchiveAnEarlierPassMakesIsOpenedUnderItsWorkingName)
{
    MakeArchive("Game/patch.keg", {{"old.txt", "old"}});
    const std::string archive = ToInternalPath(run.temp.Join("Game/patch.keg"));
    // The conflict manager is shared by the whole process, so it is cleared before the file is
    // claimed and again at the end. Otherwise the claim on this path could carry over into other
    // tests.
    GetConflictManager().Reset();
    // The first pass replaces the archive; until the commit the new one stands under its working name.
    ASSERT_EQ(
        GetConflictManager().AddFile(1, archive, GetDefaultUninstallInfo(), GetDefaultReplaceResolution(), false).code,
        kResultSuccess);
    const std::string working = GetConflictManager().GetWorkingPath(1, archive);
    // If the two names were equal, the next archive would overwrite the old one and the test could
    // not tell which was opened.
    ASSERT_NE(working, archive);
    // MakeArchive takes a name relative to the temporary folder, so the folder's path and one
    // separator are cut off. With the folder "/tmp/t", "/tmp/t/Game/x" loses 7 characters and
    // leaves "Game/x".
    MakeArchive(ToNativePath(working).substr(run.temp.Path().size() + 1), {{"new.txt", "new"}});

    LoadBody(R"(<pass/><archive origin="root" path=")" + archive + R"("/><pass/><archive origin="root" path=")" +
             archive + R"("/>)");
    ASSERT_TRUE(run.Run(&InstallerEngine::Execute));
    const std::vector<TarnwickTest::StepRecord>& steps = run.Steps();
    ASSERT_EQ(steps.size(), 8u);
    const std::string workingName = ToNativePath(working).substr(ToNativePath(working).rfind('/') + 1);
    // The archive opened after the first pass element is still the old file under its own name.
    // After the second pass element the same script path leads to the working name.
    EXPECT_EQ(steps[2].channel[0], (Texts{"patch.keg@6001"}));
    // The priority goes on to 6002 although the first archive is already closed, because neither a
    // close nor a new pass resets the counter within a phase.
    EXPECT_EQ(steps[5].channel[0], (Texts{workingName + "@6002"}));
    GetConflictManager().Reset();
}

TEST_F(ArchiveOperationsTest, SignaturesAreCheckedAndAFailedCheckIsNotExcusedByANonfatalBlock)
{
    MakeArchive("signed.keg", {{"x.txt", "a"}});
    const std::string key = SignArchive("signed.keg", "Emberfall");
    ASSERT_FALSE(key.empty());
    MakeArchive("tampered.keg", {{"x.txt", "a"}});
    const std::string tamperedKey = SignArchive("tampered.keg", "Emberfall");
    std::string bytes = run.temp.Read("tampered.keg");
    // One bit is flipped after signing while the key and the text stay right, so the changed
    // content alone must fail the check.
    bytes[bytes.size() / 3] ^= 0x01;
    run.temp.Write("tampered.keg", bytes);
    MakeArchive("unsigned.keg", {{"x.txt", "a"}});
    const std::string corrupt = " is corrupt. Download it again.";

    // A failed check normally gives an error and an empty entry. With the weak option it gives a
    // warning and the archive stays open. The "zz" case spoils only the first hex pair of a
    // genuine key, which must fail the check. The value "1" names no key or text and still demands
    // a signature.
    struct Case {
        const char* archive;
        std::string signature;
        bool weak;
        int32_t code;         // the open's result
        const char* entry;    // what the stack holds after it
        bool phaseCompletes;  // inside a nonfatal block
    } cases[] = {
        {"signed.keg", key + "/Emberfall", false, kResultSuccess, "signed.keg@6001", true},
        {"signed.keg", key + "/Other text", false, kResultError, "-@6001", false},
        {"tampered.keg", tamperedKey + "/Emberfall", false, kResultError, "-@6001", false},
        {"tampered.keg", tamperedKey + "/Emberfall", true, kResultWarning, "tampered.keg@6001", true},
        {"signed.keg", "zz" + key.substr(2) + "/Emberfall", false, kResultError, "-@6001", false},
        {"unsigned.keg", "1", false, kResultError, "-@6001", false},
        {"unsigned.keg", "1", true, kResultWarning, "unsigned.keg@6001", true},
    };
    for (const Case& c : cases) {
        // Several cases use the same archive, so the trace adds the index, taken from the distance
        // of the case to the start of the array.
        SCOPED_TRACE(std::string(c.archive) + (c.weak ? " weak, case " : ", case ") + std::to_string(&c - cases));
        SetCommandLineOption(InstallerOption::WeakSignatureCheck, c.weak ? "1" : "");
        LoadBody(std::string(R"(<nonfatal><archive origin="installer" path=")") + c.archive + R"(" signature=")" +
                 c.signature + R"("><progress message="read"/></archive></nonfatal>)");
        EXPECT_EQ(run.Run(&InstallerEngine::Execute), c.phaseCompletes);
        const std::vector<TarnwickTest::StepRecord>& steps = run.Steps();
        ASSERT_GE(steps.size(), 3u);
        // Step 0 is the install and step 1 the nonfatal block, so step 2 is the open.
        EXPECT_EQ(steps[2].result.code, c.code) << steps[2].result.message;
        EXPECT_EQ(steps[2].channel[0], (Texts{c.entry}));
        if (c.code != kResultSuccess) {
            // The warning and the error share one text, and both are reported as a message. A weak
            // check therefore lets the install go on but doesn't keep quiet about it.
            EXPECT_EQ(steps[2].result.message, "File " + run.temp.Join(c.archive) + corrupt);
            ASSERT_EQ(run.Messages().size(), 1u);
        }
        if (c.phaseCompletes) {
            // The end tag pops what the open pushed, and nothing is left unbalanced.
            ASSERT_EQ(steps.size(), 7u);
            EXPECT_EQ(steps[4].result.code, kResultSuccess) << steps[4].result.message;
            EXPECT_TRUE(steps[4].channel[0].empty());
        } else {
            // The phase ends at the open itself, so the progress element inside the archive never
            // runs.
            EXPECT_EQ(steps.size(), 3u);
        }
    }
}

TEST_F(ArchiveOperationsTest, BaseAndDiscSetTheirPathsInExecuteAndTheirEndsClearThem)
{
    // The file lies under the bootstrap path at the place the first disc's with_file names, which
    // is what lets that disc be satisfied without a request.
    run.temp.Write("Setup/Check.txt", "here");
    GetGlobalSymbolTable().SetSymbol("Disc1", "Emberfall Disc 1");
    LoadBody(R"(
<base path="Data\Sounds\">
  <disc name="{Disc1}" with_title="EMBER1" with_file="Setup\Check.txt">
    <disc name="Disc 2" with_title="EMBER2">
      <source location="user"/>
    </disc>
  </disc>
</base>)");
    // The source element with location "user" takes this folder as the source path. It is set
    // after the load, so the value must be read when the step executes.
    GetInstallerState().installFolder = "\\Games\\Emberfall\\";
    // One answer is queued, for the second disc only.
    run.frontEnd.AnswerDiscRequest("\\media\\EMBER2\\");

    ASSERT_TRUE(run.Run(&InstallerEngine::Validate));
    for (const TarnwickTest::StepRecord& step : run.Steps()) EXPECT_TRUE(step.basePath.empty() && step.discs.empty());

    ASSERT_TRUE(run.Run(&InstallerEngine::Execute));
    const std::vector<TarnwickTest::StepRecord>& steps = run.Steps();
    // The source element accounts for two steps, 4 and 5. Steps 6 and 7 are therefore the ends of
    // the inner and outer disc, step 8 is the end of base and step 9 the end of the install.
    ASSERT_EQ(steps.size(), 10u);
    EXPECT_EQ(steps[1].basePath, "Data\\Sounds\\");
    // The check file beside the installer stands in for the first disc: no disc is recorded and
    // nobody is asked.
    const std::string bootstrap = GetBootstrapPath();
    EXPECT_EQ(steps[2].sourcePath, bootstrap);
    EXPECT_TRUE(steps[2].discs.empty());
    // The second disc is asked for by its name and title; its root becomes the source path.
    EXPECT_EQ(steps[3].sourcePath, "\\media\\EMBER2\\");
    // A disc record reads title|file|name. The second disc gives no check file, so its middle part
    // is empty.
    EXPECT_EQ(steps[3].discs, (Texts{"EMBER2||Disc 2"}));
    EXPECT_EQ(steps[4].sourcePath, "\\Games\\Emberfall\\");
    // The end of a disc empties the source path, even one a source element set inside it.
    EXPECT_EQ(steps[6].sourcePath, "");
    EXPECT_TRUE(steps[6].discs.empty());
    EXPECT_EQ(steps[7].sourcePath, "");
    // Ending a disc clears the source path alone. The base path lasts until its own end tag in
    // step 8.
    EXPECT_EQ(steps[7].basePath, "Data\\Sounds\\");
    EXPECT_EQ(steps[8].basePath, "");

    int requests = 0;
    for (const ScriptedFrontEnd::Call& call : run.frontEnd.Calls()) {
        // Other front-end calls are passed over, so only disc requests count. A single one
        // confirms that the first disc was settled without asking.
        if (call.name != "DoCDRequestDialog") continue;
        ++requests;
        EXPECT_EQ(call.arguments, (Texts{"EMBER2", "", "Disc 2"}));
    }
    EXPECT_EQ(requests, 1);
}

TEST_F(ArchiveOperationsTest, AMountedDiscIsTakenWithoutAskingAndArchivesOpenFromIt)
{
    // Stands in for the system's drives with a device, label and mount built under the temporary
    // folder. The number "11:0" ties the three together.
    TarnwickTest::FakeDiscs discs(run.temp.Path());
    discs.AddDevice("sr0", "11:0", TarnwickTest::FakeDiscs::Optical);
    discs.SetLabel("11:0", "EMBER1");
    const std::string mount = discs.Mount("11:0", "media/u/EMBER1");
    // The archive doubles as the disc's check file. It lies under the mount and not beside the
    // installer, so the disc can only be satisfied by finding the mounted volume.
    MakeArchive("media/u/EMBER1/Data/setup.keg", {{"x.txt", "a"}});
    LoadBody(R"(<disc name="Disc 1" with_title="ember1" with_file="Data\setup.keg">
  <archive origin="disc" path="Data\setup.keg"/>
</disc>)");

    ASSERT_TRUE(run.Run(&InstallerEngine::Execute));
    const std::vector<TarnwickTest::StepRecord>& steps = run.Steps();
    ASSERT_EQ(steps.size(), 6u);
    // The root is in internal form and ends with its separator, so paths inside join to it.
    EXPECT_EQ(steps[1].sourcePath, ToInternalPath(mount + "/"));
    // The script asks for "ember1" and the label is "EMBER1", so titles match without regard to
    // case. The record keeps the title as the script wrote it.
    EXPECT_EQ(steps[1].discs, (Texts{"ember1|Data\\setup.keg|Disc 1"}));
    EXPECT_EQ(steps[2].channel[0], (Texts{"setup.keg@6001"}));
    EXPECT_TRUE(run.frontEnd.CallNames().empty());
}

TEST_F(ArchiveOperationsTest, DiscElementsNeedANameAndATitleOrFileAndACancelledRequestCancelsTheInstall)
{
    // A name is required, and besides it a title or a check file. Either of the two is enough: the
    // earlier nested disc gives only a title and the one below only a file.
    struct Case {
        const char* element;
        const char* message;
    } cases[] = {
        {R"(<disc with_title="EMBER1"/>)", "CD name left unspecified. Call us. (RequestCD::Validate)"},
        {R"(<disc name="Disc 1"/>)", "CD title and check file left unspecified. Call us. (RequestCD::Validate)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.element);
        LoadBody(c.element);
        EXPECT_FALSE(run.Run(&InstallerEngine::Validate));
        ASSERT_EQ(run.Messages().size(), 1u);
        EXPECT_EQ(run.Messages()[0].message, c.message);
    }

    // A check file that is a folder beside the installer does not count.
    run.temp.MakeFolder("Setup");
    LoadBody(R"(<disc name="Disc 1" with_file="Setup"><progress message="never"/></disc>)");
    // An empty answer stands for the user cancelling the request.
    run.frontEnd.AnswerDiscRequest("");
    EXPECT_FALSE(run.Run(&InstallerEngine::Execute));
    ASSERT_EQ(run.Messages().size(), 1u);
    EXPECT_EQ(run.Messages()[0].code, kResultCanceled);
    // A cancel shows the plain text, without the support line and operation name that errors
    // carry.
    EXPECT_EQ(run.Messages()[0].message, "Canceled.");
    EXPECT_TRUE(run.engine().IsCanceled());
    // Only the install and the disc ran. The progress element inside the disc must not be reached
    // after a cancel.
    EXPECT_EQ(run.Steps().size(), 2u);
    EXPECT_EQ(run.frontEnd.CallNames(), (Texts{"DoCDRequestDialog", "DisableStop"}));
}

}  // namespace
