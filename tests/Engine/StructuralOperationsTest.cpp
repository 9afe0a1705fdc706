/*
 * Checks the operations that give an install its structure: its begin and end, passes, source and
 * target paths, nonfatal blocks and size padding. A test either builds a list in the shared engine
 * and runs its phases, or creates single operations and calls their phase methods directly. Probes
 * placed between the operations copy the installer state into a global list, which the tests then
 * filter by phase and probe. Engine, state, symbol tables, conflict manager and log are reached
 * through global getters, so the fixture resets them before and after a test to keep one from
 * leaking into the next.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Installer/Source/Bridge/Bridge.h"
#include "Installer/Source/Bridge/ScriptedFrontEnd.h"
#include "Installer/Source/Engine/ConflictManager.h"
#include "Installer/Source/Engine/InstallerEngine.h"
#include "Installer/Source/Engine/StructuralOperations.h"
#include "Installer/Source/Runtime/InstallLog.h"
#include "Installer/Source/Runtime/InstallerState.h"
#include "Installer/Source/Runtime/InstallerStrings.h"
#include "Installer/Source/Runtime/ProgressRange.h"
#include "Installer/Source/Runtime/SymbolTable.h"
#include "fixtures/RedirectedFolders.h"
#include "fixtures/TempDir.h"

namespace {

// What a probe saw of the state when a phase reached it.
struct Sight {
    // The values are copied, because the operations change the shared state while a phase runs and
    // a reference would show just what the last one left.
    std::string phase;
    int probe;
    uint32_t pass;
    std::string source, target;
    int32_t nonfatal;
};
// Kept outside the probes, so a test needs no pointer to a probe once the engine has it. Sights
// pile up over all phases in the order of the calls until SetUp clears them.
std::vector<Sight> gSights;

// An operation that records the state in every phase, and answers one phase with a result.
class Probe : public Operation {
public:
    Probe(int id, const char* failingPhase = "", OpResult failure = OpResult())
        : id_(id), failingPhase_(failingPhase), failure_(failure)
    {}
    OpResult Validate() override { return See("Validate"); }
    OpResult CalculateDiskSpace() override { return See("CalculateDiskSpace"); }
    OpResult ConflictCheck() override { return See("ConflictCheck"); }
    OpResult Preflight() override { return See("Preflight"); }
    OpResult Execute() override { return See("Execute"); }
    OpResult Postflight() override { return See("Postflight"); }

private:
    // Records first and answers afterwards, so a phase that is told to fail still leaves its
    // sight. The failing phase is compared letter for letter with the names the overrides pass; a
    // misspelled one would make the probe give the default result everywhere.
    OpResult See(const std::string& phase)
    {
        const InstallerState& state = GetInstallerState();
        gSights.push_back({phase, id_, state.passNumber, state.sourcePath, state.targetPath, state.GetNonfatalDepth()});
        return phase == failingPhase_ ? failure_ : OpResult();
    }
    int id_;
    std::string failingPhase_;
    OpResult failure_;
};

// Builds an operation through its own Create, as a list of name and value pointers. The list must
// end with a null pointer, since Create gets a bare pointer and no length; the default is such a
// list with no attributes.
template <class T>
std::unique_ptr<Operation> Make(std::vector<const char*> attributes = {nullptr})
{
    std::unique_ptr<Operation> op;
    const OpResult result = T::Create(op, attributes.data());
    // EXPECT is used rather than ASSERT because a fatal assertion returns without a value, which
    // does not compile in a function that returns one. Codes below kResultError are accepted.
    EXPECT_LT(result.code, kResultError) << result.message;
    EXPECT_NE(op, nullptr);
    return op;
}

class StructuralOperationsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The engine's calls to the user go to this fixture's scripted front end. It is a member,
        // so TearDown has to take the pointer back before the fixture is destroyed.
        InstallerSetFrontEnd(&frontEnd);
        gSights.clear();
        engine().ClearOperations();
        engine().SetResultLog(nullptr);
        GetInstallerState().Reset();
        GetProgressRangeStack().Reset();
        // Error messages carry the text of this symbol, which is why the expected strings below
        // contain "Call us." between the complaint and the name of the method.
        GetLocalizationTable().SetSymbol("ContactTechSupport", "Call us.");
        GetConflictManager().Reset();
        GetInstallLog().Clear();
    }
    void TearDown() override
    {
        engine().ClearOperations();
        GetInstallerState().Reset();
        GetProgressRangeStack().Reset();
        GetLocalizationTable().Clear();
        GetProductSymbolTable().Clear();
        GetConflictManager().Reset();
        GetInstallLog().Clear();
        InstallerSetFrontEnd(nullptr);
    }
    static InstallerEngine& engine() { return GetInstallerEngine(); }

    // The sights of one probe in one phase.
    std::vector<Sight> SightsOf(const std::string& phase, int probe) const
    {
        // An empty result means the phase never reached the probe, and more than one sight means
        // it was visited repeatedly; the callers test for both.
        std::vector<Sight> found;
        for (const Sight& s : gSights) {
            if (s.phase == phase && s.probe == probe) found.push_back(s);
        }
        return found;
    }

    ScriptedFrontEnd frontEnd;
};

TEST_F(StructuralOperationsTest, PassesPathsAndNonfatalBlocksShapeEveryPhase)
{
    InstallerState& state = GetInstallerState();
    // Two different folders, so that a source and a target that were mixed up would show in the
    // sights.
    state.installFolder = "\\Games\\Emberfall\\";
    state.uninstallFolder = "\\Games\\Emberfall\\Uninstall\\";
    // install is multipass_install with its first pass.
    engine().AddOperation(Make<BeginInstall>());
    engine().AddOperation(Make<OpenPass>());
    // Probes go in as raw pointers while Make gives a unique_ptr; in both cases the test does not
    // delete the operation itself.
    engine().AddOperation(new Probe(1));
    engine().AddOperation(Make<OpenTargetPath>({"location", "user", nullptr}));
    engine().AddOperation(Make<OpenSourcePath>({"destination", "uninstall", nullptr}));
    engine().AddOperation(new Probe(2));
    engine().AddOperation(Make<CloseSourcePath>());
    engine().AddOperation(Make<BeginNonfatal>());
    // The error is raised in Execute alone. Because the block lowers it, Execute still returns
    // true, probe 4 is still reached and the list stays empty.
    engine().AddOperation(new Probe(3, "Execute", OpResult(kResultError, "lowered")));
    engine().AddOperation(Make<EndNonfatal>());
    engine().AddOperation(new Probe(4));
    // An inner target replaces the outer one, and its end leaves none.
    engine().AddOperation(Make<OpenTargetPath>({"location", "root", nullptr}));
    engine().AddOperation(new Probe(5));
    engine().AddOperation(Make<CloseTargetPath>());
    // Probe 6 sees an empty target although the outer path was never closed: ending the inner path
    // does not bring the install folder back.
    engine().AddOperation(new Probe(6));
    engine().AddOperation(Make<CloseTargetPath>());
    engine().AddOperation(Make<OpenPass>());
    engine().AddOperation(new Probe(7));
    engine().AddOperation(Make<PadInstallSize>({"megabytes", "4000", nullptr}));
    engine().AddOperation(Make<EndInstall>());

    // One list collects the messages of all six phases, which run in the order of a real install,
    // so a single check at the end covers them together.
    MessageList list;
    EXPECT_TRUE(engine().Validate(list));
    EXPECT_TRUE(engine().CalculateDiskSpace(list));
    EXPECT_TRUE(engine().ConflictCheck(list));
    EXPECT_TRUE(engine().Preflight(list));
    EXPECT_TRUE(engine().Execute(list));
    EXPECT_TRUE(engine().Postflight(list));
    // The lowered execute error and the closing information are not among the messages.
    EXPECT_TRUE(list.empty());

    for (const char* phase :
         {"Validate", "CalculateDiskSpace", "ConflictCheck", "Preflight", "Execute", "Postflight"}) {
        const std::string p = phase;
        // The size estimate does not set the paths.
        const bool paths = p != "CalculateDiskSpace";
        const std::string install = paths ? "\\Games\\Emberfall\\" : "";
        const std::string uninstall = paths ? "\\Games\\Emberfall\\Uninstall\\" : "";
        // The nonfatal depth rises in Execute alone. In the other phases probe 3 sits in the same
        // block and must still see 0.
        const int32_t nonfatal = p == "Execute" ? 1 : 0;
        struct Expected {
            int probe;
            uint32_t pass;
            std::string source, target;
            int32_t nonfatal;
        };
        // Probe 2 stands inside both paths, probe 3 after the source was closed, and probe 7 after
        // the second OpenPass, which takes the pass from 1 to 2. The pass is expected in the size
        // estimate too, even though the paths are not.
        const Expected expected[] = {
            {1, 1, "", "", 0},
            {2, 1, uninstall, install, 0},
            {3, 1, "", install, nonfatal},
            {4, 1, "", install, 0},
            {5, 1, "", "", 0},
            {6, 1, "", "", 0},
            {7, 2, "", "", 0},
        };
        for (const Expected& e : expected) {
            const std::vector<Sight> sights = SightsOf(p, e.probe);
            // Exactly one sight per phase and probe. This must be fatal, since the lines below
            // index the first element.
            ASSERT_EQ(sights.size(), 1u) << p << " " << e.probe;
            EXPECT_EQ(sights[0].pass, e.pass) << p << " " << e.probe;
            EXPECT_EQ(sights[0].source, e.source) << p << " " << e.probe;
            EXPECT_EQ(sights[0].target, e.target) << p << " " << e.probe;
            EXPECT_EQ(sights[0].nonfatal, e.nonfatal) << p << " " << e.probe;
        }
    }
    // The end of the install puts the counters back to 0, so the next phase or install starts
    // counting afresh.
    EXPECT_EQ(state.passNumber, 0u);
    EXPECT_EQ(state.GetNonfatalDepth(), 0);
    // The padding is the whole size: 4000 * 1048576 = 4194304000, which still fits an unsigned
    // 32-bit number (up to 4294967295) but not a signed one.
    EXPECT_EQ(engine().GetTotalSize(), 4194304000u);
}

TEST_F(StructuralOperationsTest, ANonfatalBlockDoesNotLowerValidationErrors)
{
    engine().AddOperation(Make<BeginNonfatal>());
    engine().AddOperation(new Probe(1, "Validate", OpResult(kResultError, "kept")));
    engine().AddOperation(new Probe(2));
    engine().AddOperation(Make<EndNonfatal>());
    MessageList list;
    // Unlike in Execute, the error keeps its level here: Validate returns false, the message
    // reaches the list, and the engine stops before probe 2.
    EXPECT_FALSE(engine().Validate(list));
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].message, "kept");
    EXPECT_TRUE(SightsOf("Validate", 2).empty());
}

TEST_F(StructuralOperationsTest, ElementsWithoutAttributesRefuseAnyAndTheEndsIgnoreThem)
{
    struct Case {
        OpResult (*create)(std::unique_ptr<Operation>&, const char* const*);
        const char* refusal;  // null: made whatever the attributes
    };
    const Case cases[] = {
        {BeginInstall::Create, "Unrecognized attribute. Call us. (BeginInstall::Create)"},
        {OpenPass::Create, "Unrecognized attribute. Call us. (OpenPass::Create)"},
        {BeginNonfatal::Create, "Unrecognized attribute. Call us. (BeginNonfatal::Create)"},
        {EndInstall::Create, nullptr},
        {EndNonfatal::Create, nullptr},
        {CloseSourcePath::Create, nullptr},
        {CloseTargetPath::Create, nullptr},
    };
    for (const Case& c : cases) {
        // One attribute that no operation knows, followed by the null that ends the list.
        const char* attributes[] = {"any", "1", nullptr};
        std::unique_ptr<Operation> op;
        const OpResult result = c.create(op, attributes);
        if (c.refusal != nullptr) {
            EXPECT_EQ(result.code, kResultError);
            EXPECT_EQ(result.message, c.refusal);
            EXPECT_EQ(op, nullptr) << c.refusal;
            const char* none[] = {nullptr};
            // A refusal leaves op null, so this second call, now without attributes, has to fill
            // it for the check after the branches.
            EXPECT_EQ(c.create(op, none).code, kResultSuccess);
        } else {
            EXPECT_EQ(result.code, kResultSuccess);
        }
        EXPECT_NE(op, nullptr);
    }
}

TEST_F(StructuralOperationsTest, LocationsGiveTheirFolders)
{
    TarnwickTest::TempDir temp;
    // Must be in place before the table of cases is built, because the table calls the folder
    // getters right away. It is declared after temp and so is undone before the temporary folder
    // goes.
    TarnwickTest::RedirectedFolders folders(temp.Path());
    temp.MakeFolder("home/Desktop");
    InstallerState& state = GetInstallerState();
    state.installFolder = "\\Games\\Emberfall\\";
    state.uninstallFolder = "\\Games\\Uninstall\\";
    struct Case {
        std::vector<const char*> attributes;
        std::string folder;
        const char* error;
    };
    // Location and destination are both accepted as names, and where both are given the later
    // destination decides: root followed by user gives the install folder. Values are
    // case-sensitive, so "Root" is refused just like a missing location.
    const Case cases[] = {
        {{"location", "root", nullptr}, "", nullptr},
        {{"location", "user", nullptr}, "\\Games\\Emberfall\\", nullptr},
        {{"location", "uninstall", nullptr}, "\\Games\\Uninstall\\", nullptr},
        {{"destination", "desktop", nullptr}, ToInternalPath(temp.Join("home/Desktop/")), nullptr},
        {{"location", "start_menu", nullptr}, InstallerGetStartMenuFolder(), nullptr},
        {{"location", "start_menu_user", nullptr}, InstallerGetUserStartMenuFolder(), nullptr},
        {{"location", "root", "destination", "user", nullptr}, "\\Games\\Emberfall\\", nullptr},
        {{nullptr}, "unchanged", "Location not specified. Call us. (OpenSourceOrTargetPath::Validate)"},
        {{"location", "Root", nullptr},
         "unchanged",
         "Location not specified. Call us. (OpenSourceOrTargetPath::Validate)"},
    };
    for (const Case& c : cases) {
        for (bool target : {false, true}) {
            std::unique_ptr<Operation> op;
            if (target) {
                OpenTargetPath::Create(op, c.attributes.data());
            } else {
                OpenSourcePath::Create(op, c.attributes.data());
            }
            ASSERT_NE(op, nullptr);
            // A marker that is no real folder tells a path set to the empty root from one left
            // alone, and shows that an operation touches its own side and not the other.
            state.sourcePath = state.targetPath = "unchanged";
            const OpResult validate = op->Validate();
            EXPECT_EQ(validate.code, c.error ? kResultError : kResultSuccess) << c.folder;
            EXPECT_EQ(validate.message, c.error ? c.error : "") << c.folder;
            EXPECT_EQ(target ? state.targetPath : state.sourcePath, c.folder) << c.folder;
            EXPECT_EQ(target ? state.sourcePath : state.targetPath, "unchanged") << c.folder;
            if (c.error == nullptr) {
                // The paths are emptied so that Execute has to set its side by itself instead of
                // passing on what Validate left there.
                state.sourcePath = state.targetPath = "";
                EXPECT_EQ(op->Execute().code, kResultSuccess);
                EXPECT_EQ(target ? state.targetPath : state.sourcePath, c.folder) << c.folder;
            }
        }
    }
}

TEST_F(StructuralOperationsTest, PaddingUpTo4000MegabytesRaisesTheSizeWithoutWeight)
{
    // The second case reads its amount from this symbol: {Pad} becomes 25, giving 25 * 1048576 =
    // 26214400 bytes.
    GetGlobalSymbolTable().SetSymbol("Pad", "25");
    struct Case {
        std::vector<const char*> attributes;
        bool valid;
        uint32_t size;
    };
    // The limit is 4000 inclusive. 4294967296000 is 1000 * 2^32, so cut to 32 bits it would become
    // 0 and pass as a valid amount; it has to be refused at its full value.
    const Case cases[] = {
        {{"megabytes", "4000", nullptr}, true, 4194304000u},
        {{"megabytes", "{Pad}", nullptr}, true, 25u * 1048576u},
        {{"megabytes", "0", nullptr}, true, 0},
        {{"megabytes", "4001", nullptr}, false, 0},
        {{"megabytes", "-1", nullptr}, false, 0},
        {{"megabytes", "4294967296000", nullptr}, false, 0},
        {{nullptr}, false, 0},
    };
    for (const Case& c : cases) {
        std::unique_ptr<Operation> op;
        // Create succeeds even for the bad amounts, which are reported by Validate.
        EXPECT_EQ(PadInstallSize::Create(op, c.attributes.data()).code, kResultSuccess);
        ASSERT_NE(op, nullptr);
        const OpResult validate = op->Validate();
        EXPECT_EQ(validate.code, c.valid ? kResultSuccess : kResultError) << c.size;
        if (!c.valid) {
            EXPECT_EQ(validate.message,
                      "Amount of padding is unspecified or too large. Call us. (PadInstallSize::Validate)");
            continue;
        }
        // Starts from a weight other than zero, so the 0 checked below must come from
        // CalculateDiskSpace.
        op->weight = 0.5f;
        EXPECT_EQ(op->CalculateDiskSpace().code, kResultSuccess);
        EXPECT_EQ(op->size, c.size);
        EXPECT_EQ(op->weight, 0.0f);
    }
    // TearDown does not name the global symbol table, so the test empties it itself.
    GetGlobalSymbolTable().Clear();
}

TEST_F(StructuralOperationsTest, TheInstallWritesItsLogHeadingPlansTheLogAndEndsSuccessfully)
{
    TarnwickTest::TempDir temp;
    GetInstallerState().installFolder = ToInternalPath(temp.Path() + "/");
    // The three places take the product name, the install folder and the date, in that order.
    GetLocalizationTable().SetSymbol("Installing%sTo%sOn%s", "Installing %s into %s on %s.");
    GetLocalizationTable().SetSymbol("InstallSuccessful", "Done.");
    GetProductSymbolTable().SetSymbol("ProductName", "Emberfall");

    std::unique_ptr<Operation> begin = Make<BeginInstall>();
    std::unique_ptr<Operation> end = Make<EndInstall>();
    // Without a log file name there is no log to plan.
    EXPECT_EQ(end->ConflictCheck().code, kResultSuccess);
    EXPECT_EQ(GetConflictManager().GetObject(temp.Join("Emberfall.html")), nullptr);

    // The name is given without an extension; the log path adds .html and puts the file in the
    // install folder.
    GetProductSymbolTable().SetSymbol("LogFileName", "Emberfall");
    const std::string log = GetInstallLogPath();
    EXPECT_EQ(log, ToInternalPath(temp.Join("Emberfall.html")));
    EXPECT_EQ(end->ConflictCheck().code, kResultSuccess);
    // Pass 1, whatever the current pass, and optional.
    EXPECT_EQ(GetConflictManager().GetTypeAfterPass(1, log), ConflictManager::kKindFile);
    const KnownObject* planned = GetConflictManager().GetObject(log);
    ASSERT_NE(planned, nullptr);
    EXPECT_EQ(planned->optional, 1);

    // Preflight of the begin puts the heading into the log, so it has to run before the log is
    // saved below.
    EXPECT_EQ(begin->Preflight().code, kResultSuccess);
    const OpResult last = end->Postflight();
    EXPECT_EQ(last.code, kResultInformation);
    EXPECT_EQ(last.message, "Done.");

    // The heading is already in the log at this point and must outlast the Load, since the saved
    // page is searched for it.
    GetInstallLog().Load(ToNativePath(log));
    EXPECT_EQ(GetInstallLog().Save(ToNativePath(log)).code, kResultSuccess);
    const std::string page = temp.Read("Emberfall.html");
    const std::string heading = "Installing Emberfall into " + temp.Path() + "/ on ";
    const std::string::size_type at = page.find(heading);
    ASSERT_NE(at, std::string::npos) << page;
    // The date is the C library's, without its newline: "Thu Dec 17 10:13:24 2026".
    const std::string date = page.substr(at + heading.size(), 24);
    EXPECT_EQ(date.size(), 24u);
    EXPECT_EQ(date[3], ' ');
    EXPECT_EQ(date[13], ':');
    // The period comes from the localized format and directly follows the 24 characters of the
    // date; a newline left on the date would push it away.
    EXPECT_EQ(page.substr(at + heading.size() + 24, 3), ".\r\n");
}

}  // namespace
