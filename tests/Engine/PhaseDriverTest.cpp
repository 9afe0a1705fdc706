/*
 * Drives the engine's phases over lists of TestOperation objects whose results, weights and sizes
 * are set by each test. A test adds operations, runs a phase and then looks at what was left
 * behind: gSeen holds each step with the progress range it ran in, gLogged the folded results, and
 * the MessageList those collected for the user. The engine, the installer state, the progress
 * stack and the localization table are shared by the whole program, so the fixture puts them back
 * to a known state before each test. CalculateDiskSpace has to run before a weighted phase if the
 * operations' shares are to be scaled.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Installer/Source/Bridge/Bridge.h"
#include "Installer/Source/Bridge/ScriptedFrontEnd.h"
#include "Installer/Source/Engine/InstallerEngine.h"
#include "Installer/Source/Engine/Repack.h"
#include "Installer/Source/Runtime/InstallLog.h"
#include "Installer/Source/Runtime/InstallerState.h"
#include "Installer/Source/Runtime/ProgressRange.h"
#include "Installer/Source/Runtime/SymbolTable.h"

namespace {

// What the operations saw, in the order their steps ran.
struct Seen {
    std::string step;
    int id;
    ProgressRange range;
};
// LogResult is a free function with no test object to write to, so what it records has to live at
// namespace scope. SetUp empties both lists, or the records of one test would be counted in the
// next.
std::vector<Seen> gSeen;
std::vector<OpResult> gLogged;

void LogResult(const OpResult& result) { gLogged.push_back(result); }

// An operation whose steps return results set by the test, and which records each call.
class TestOperation : public Operation {
public:
    explicit TestOperation(int id) : id_(id) {}

    OpResult validate, diskSpace, conflict, preflight, execute, postflight;
    float setWeight = -1.0f;  // CalculateDiskSpace sets the weight when not negative
    uint32_t setSize = 0;
    // Execute runs this first (a nonfatal element's depth change, a pass context...).
    void (*executeEffect)() = nullptr;

    OpResult Validate() override { return Step("Validate", validate); }
    OpResult CalculateDiskSpace() override
    {
        // A setWeight left at -1 keeps the weight the operation already had, which
        // ZeroWeightsShareTheBarEqually depends on. The size has no such exception and is
        // overwritten each time, with 0 unless the test set it.
        if (setWeight >= 0.0f) weight = setWeight;
        size = setSize;
        return Step("CalculateDiskSpace", diskSpace);
    }
    OpResult ConflictCheck() override { return Step("ConflictCheck", conflict); }
    OpResult Preflight() override { return Step("Preflight", preflight); }
    OpResult Execute() override
    {
        // The effect runs before the result is returned, so a state it changes, such as the
        // nonfatal depth, is already in force when this same result is folded.
        if (executeEffect != nullptr) executeEffect();
        return Step("Execute", execute);
    }
    OpResult Postflight() override { return Step("Postflight", postflight); }

private:
    OpResult Step(const char* name, const OpResult& result)
    {
        // The range has to be read during the step: the driver takes an operation's share off the
        // stack again, and after the phase only the outer range is left.
        gSeen.push_back({name, id_, GetProgressRangeStack().Current()});
        return result;
    }
    int id_;
};

class PhaseDriverTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        InstallerSetFrontEnd(&frontEnd);
        gSeen.clear();
        gLogged.clear();
        engine().ClearOperations();
        // Cancel sets a flag that outlives the phase, so a test that canceled would otherwise end
        // every phase of the next test at its first operation.
        engine().ClearCancel();
        engine().SetResultLog(&LogResult);
        GetInstallerState().Reset();
        GetProgressRangeStack().Reset();
        GetLocalizationTable().Clear();
    }
    void TearDown() override
    {
        engine().ClearOperations();
        engine().ClearCancel();
        engine().SetResultLog(nullptr);
        GetInstallerState().Reset();
        GetProgressRangeStack().Reset();
        // frontEnd is a member of the fixture and dies with it, so the global pointer to it must
        // be cleared first.
        InstallerSetFrontEnd(nullptr);
    }
    static InstallerEngine& engine() { return GetInstallerEngine(); }
    TestOperation& Add(int id)
    {
        // The engine takes ownership, so the returned reference is good only until
        // ClearOperations. The plain pointer is kept because the unique_ptr is handed over before
        // the return.
        TestOperation* op = new TestOperation(id);
        engine().AddOperation(std::unique_ptr<Operation>(op));
        return *op;
    }
    std::vector<int> IdsOf(const char* step) const
    {
        std::vector<int> ids;
        for (const Seen& s : gSeen) {
            if (s.step == step) ids.push_back(s.id);
        }
        return ids;
    }
    ScriptedFrontEnd frontEnd;
};

void SetPassContext()
{
    // Fills every field that AnErrorStopsThePhaseAndThePassIsResetAfterwards looks at later, so an
    // empty field there shows a real reset and not one that was never set.
    InstallerState& state = GetInstallerState();
    state.passNumber = 1;
    state.sourcePath = "\\Data\\";
    state.targetPath = "\\Game\\";
    state.basePath = "\\Base\\";
    state.AddDisc({"EMBERFALL", "Install.KEG", "Disc"});
}

void EnterNonfatal() { GetInstallerState().EnterNonfatal(); }

TEST_F(PhaseDriverTest, AnErrorStopsThePhaseAndThePassIsResetAfterwards)
{
    Add(1).executeEffect = &SetPassContext;
    Add(2).execute = OpResult(kResultError, "broken");
    Add(3);
    MessageList list;
    EXPECT_FALSE(engine().Execute(list));
    EXPECT_EQ(IdsOf("Execute"), (std::vector<int>{1, 2}));
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].code, kResultError);
    EXPECT_EQ(list[0].message, "broken");
    // Operation 1 had set the whole pass context, and it is gone although the phase stopped on an
    // error: the reset does not depend on the phase completing.
    const InstallerState& state = GetInstallerState();
    EXPECT_EQ(state.passNumber, 0u);
    EXPECT_TRUE(state.sourcePath.empty() && state.targetPath.empty() && state.basePath.empty());
    EXPECT_TRUE(state.GetDiscs().empty());
}

TEST_F(PhaseDriverTest, AnErrorInsideNonfatalIsLoweredAndLoggedAsInformation)
{
    Add(1).executeEffect = &EnterNonfatal;
    Add(2).execute = OpResult(kResultError, "optional part missing");
    Add(3);
    MessageList list;
    EXPECT_TRUE(engine().Execute(list));
    EXPECT_EQ(IdsOf("Execute"), (std::vector<int>{1, 2, 3}));
    EXPECT_TRUE(list.empty());
    ASSERT_EQ(gLogged.size(), 3u);
    // Index 1 is the second operation, since the first one's success was logged before it. Its
    // error has become information, which is logged but not collected, so the list stays empty and
    // operation 3 still runs.
    EXPECT_EQ(gLogged[1].code, kResultInformation);
    EXPECT_EQ(gLogged[1].message, "optional part missing");
    // The depth belongs to the run, not the pass: the driver leaves it as the operations set it.
    EXPECT_TRUE(GetInstallerState().IsNonfatal());
}

// The fold, case by case: what the result becomes, whether it is collected, whether the phase
// goes on.
TEST_F(PhaseDriverTest, FoldRules)
{
    struct Case {
        bool canceled;
        bool nonfatal;
        OpResult in;
        int32_t code;
        const char* message;
        bool collected;
        bool goesOn;
    };
    // A pending cancel turns success, a warning and even an error inside nonfatal into code 4 with
    // the cancel text; a result that is already 4 keeps its own message. The text appears as the
    // bracketed symbol name because SetUp cleared the localization table.
    const Case cases[] = {
        {false, false, OpResult(), 0, "", false, true},
        {false, false, OpResult(1, "info"), 1, "info", false, true},
        {false, false, OpResult(2, ""), 2, "", true, true},
        {false, false, OpResult(3, "err"), 3, "err", true, false},
        {false, false, OpResult(4, "stop"), 4, "stop", true, false},
        {false, true, OpResult(3, "err"), 1, "err", false, true},
        {false, true, OpResult(4, "stop"), 4, "stop", true, false},  // a cancel is never lowered
        {false, true, OpResult(2, "warn"), 2, "warn", true, true},
        {true, false, OpResult(), 4, "<InstallCanceled>", true, false},
        {true, false, OpResult(2, "warn"), 4, "<InstallCanceled>", true, false},
        {true, true, OpResult(3, "err"), 4, "<InstallCanceled>", true, false},
        {true, false, OpResult(4, "own"), 4, "own", true, false},
    };
    for (const Case& c : cases) {
        engine().ClearCancel();
        if (c.canceled) engine().Cancel();
        // Both the cancel flag and the nonfatal depth would carry over from the case before, so
        // each is cleared before the case sets what it needs.
        GetInstallerState().Reset();
        if (c.nonfatal) GetInstallerState().EnterNonfatal();
        gLogged.clear();
        // FoldPhaseResult rewrites the result it is given, so it gets a copy and the table entry
        // stays as it was for the label below.
        OpResult result = c.in;
        MessageList list;
        bool keepGoing = true;
        FoldPhaseResult(result, list, keepGoing);
        const std::string label =
            std::to_string(c.in.code) + (c.canceled ? " canceled" : "") + (c.nonfatal ? " nonfatal" : "");
        EXPECT_EQ(result.code, c.code) << label;
        EXPECT_EQ(result.message, c.message) << label;
        EXPECT_EQ(list.size(), c.collected ? 1u : 0u) << label;
        EXPECT_EQ(keepGoing, c.goesOn) << label;
        ASSERT_EQ(gLogged.size(), 1u) << label;  // every result goes to the install log
        EXPECT_EQ(gLogged[0].code, c.code) << label;
    }
}

TEST_F(PhaseDriverTest, CancelEndsThePhaseAtTheNextOperation)
{
    GetLocalizationTable().SetSymbol("InstallCanceled", "The installation was canceled.");
    Add(1);
    Add(2);
    // The cancel comes before the phase begins, yet operation 1 still runs: the flag takes effect
    // when a result is folded, not before a step. The success of operation 1 becomes the cancel,
    // and operation 2 is never called.
    engine().Cancel();
    EXPECT_FALSE(frontEnd.IsStopEnabled());
    MessageList list;
    EXPECT_FALSE(engine().Preflight(list));
    EXPECT_EQ(IdsOf("Preflight"), (std::vector<int>{1}));
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].code, kResultCanceled);
    EXPECT_EQ(list[0].message, "The installation was canceled.");
    // The flag stays set: every later phase ends at its first operation too.
    list.clear();
    EXPECT_FALSE(engine().Validate(list));
    EXPECT_EQ(IdsOf("Validate"), (std::vector<int>{1}));
    EXPECT_TRUE(engine().IsCanceled());
}

TEST_F(PhaseDriverTest, WeightsAreScaledToOneAndEachOperationRunsInItsShare)
{
    Add(1).setWeight = 2.0f;
    Add(2).setWeight = 1.0f;
    Add(3).setWeight = 1.0f;
    MessageList list;
    ASSERT_TRUE(engine().CalculateDiskSpace(list));
    const auto& ops = engine().GetOperations();
    // The weights 2, 1 and 1 add up to 4, so dividing by the sum gives 0.5, 0.25 and 0.25.
    EXPECT_FLOAT_EQ(ops[0]->weight, 0.5f);
    EXPECT_FLOAT_EQ(ops[1]->weight, 0.25f);
    EXPECT_FLOAT_EQ(ops[2]->weight, 0.25f);

    {
        // The block ends the outer range before the stack depth is checked below; otherwise the
        // depth would still include it.
        ScopedProgressRange phase;
        phase.Push(0.01f, 0.97f);  // the execute phase's part of the bar
        ASSERT_TRUE(engine().Execute(list));
    }
    ASSERT_EQ(IdsOf("Execute").size(), 3u);
    std::vector<Seen> executed;
    // gSeen also holds the steps of CalculateDiskSpace, which ran before any range was pushed, so
    // only the Execute steps are picked out.
    for (const Seen& s : gSeen) {
        if (s.step == "Execute") executed.push_back(s);
    }
    EXPECT_FLOAT_EQ(executed[0].range.base, 0.01f);
    // Each share is laid inside the outer range, starting where the shares before it end.
    // Operation 2 starts at 0.01 + 0.97 * 0.5 = 0.495 and is 0.97 * 0.25 = 0.2425 wide; operation
    // 3 starts at 0.7375.
    EXPECT_FLOAT_EQ(executed[1].range.base, 0.01f + 0.97f * 0.5f);
    EXPECT_FLOAT_EQ(executed[1].range.scale, 0.97f * 0.25f);
    EXPECT_FLOAT_EQ(executed[2].range.base, 0.01f + 0.97f * 0.75f);
    // The bar reached the start of every share, though the operations reported nothing.
    EXPECT_NEAR(frontEnd.BarPosition(), 0.01f + 0.97f * 0.75f + 0.001f, 1e-6);
    EXPECT_EQ(GetProgressRangeStack().Depth(), 1u);
    // The unweighted phases push no range.
    gSeen.clear();
    ASSERT_TRUE(engine().ConflictCheck(list));
    for (const Seen& s : gSeen) {
        EXPECT_EQ(s.range.base, 0.0f);
        EXPECT_EQ(s.range.scale, 1.0f);
    }
    EXPECT_TRUE(list.empty());
}

TEST_F(PhaseDriverTest, ZeroWeightsShareTheBarEqually)
{
    Add(1);
    Add(2);
    Add(3);
    Add(4);
    MessageList list;
    ASSERT_TRUE(engine().CalculateDiskSpace(list));
    // The weights add up to zero, so scaling by the sum is impossible; the four operations get 1/4
    // each instead.
    for (const auto& op : engine().GetOperations()) EXPECT_FLOAT_EQ(op->weight, 0.25f);
    ASSERT_TRUE(engine().Postflight(list));
    // The bases should be 0, 0.25, 0.5 and 0.75. Starting from -1 lets the first base, 0, pass the
    // strict comparison.
    float last = -1.0f;
    for (const Seen& s : gSeen) {
        if (s.step != "Postflight") continue;
        EXPECT_GT(s.range.base, last);
        EXPECT_FLOAT_EQ(s.range.scale, 0.25f);
        last = s.range.base;
    }
}

TEST_F(PhaseDriverTest, SizesAreTotalledInSixtyFourBits)
{
    // 4294967295 is the largest 32-bit value, so adding 2 in 32 bits would wrap round to 1 instead
    // of giving 4294967297.
    Add(1).setSize = 4294967295u;
    Add(2).setSize = 2;
    MessageList list;
    ASSERT_TRUE(engine().CalculateDiskSpace(list));
    EXPECT_EQ(engine().GetTotalSize(), 4294967297ull);
    engine().ClearOperations();
    EXPECT_EQ(engine().GetTotalSize(), 0u);
}

TEST_F(PhaseDriverTest, AStoppedSizeEstimateLeavesTotalAndWeightsAlone)
{
    TestOperation& first = Add(1);
    first.setWeight = 3.0f;
    first.setSize = 100;
    Add(2).diskSpace = OpResult(kResultError, "cannot size");
    MessageList list;
    EXPECT_FALSE(engine().CalculateDiskSpace(list));
    EXPECT_EQ(engine().GetTotalSize(), 0u);
    // Operation 1 had already set its weight and size when operation 2 failed. The total and the
    // scaling are done only after a complete phase, so the weight is still the raw 3 and the total
    // does not show the 100.
    EXPECT_FLOAT_EQ(engine().GetOperations()[0]->weight, 3.0f);
    ASSERT_EQ(list.size(), 1u);
}

TEST_F(PhaseDriverTest, WarningsAreCollectedAndThePhaseGoesOn)
{
    Add(1).validate = OpResult(kResultWarning, "");
    Add(2).validate = OpResult(kResultInformation, "note");
    Add(3).validate = OpResult(kResultWarning, "second");
    MessageList list;
    EXPECT_TRUE(engine().Validate(list));
    // A warning is collected even with no text, while information is not: three results are
    // logged, but only the two warnings are listed.
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].message, "");
    EXPECT_EQ(list[1].message, "second");
    EXPECT_EQ(gLogged.size(), 3u);
}

TEST_F(PhaseDriverTest, AnEmptyListSucceedsInEveryPhase)
{
    MessageList list;
    EXPECT_TRUE(engine().Validate(list));
    EXPECT_TRUE(engine().CalculateDiskSpace(list));
    EXPECT_TRUE(engine().ConflictCheck(list));
    EXPECT_TRUE(engine().Preflight(list));
    EXPECT_TRUE(engine().Execute(list));
    EXPECT_TRUE(engine().Postflight(list));
    EXPECT_EQ(engine().GetTotalSize(), 0u);
    EXPECT_TRUE(list.empty());
}

}  // namespace

TEST(InstallerEngineLog, FoldedResultsGoToTheInstallLogUnlessSetOtherwise)
{
    // A new engine is used because the fixture replaces the result log of the shared one, which
    // would hide the default. The install log itself is shared, so it is emptied before the check
    // and again after it.
    InstallerEngine fresh;
    ASSERT_NE(fresh.GetResultLog(), nullptr);
    GetInstallLog().Clear();
    fresh.GetResultLog()(OpResult(kResultInformation, "Copied Data\\a.keg"));
    EXPECT_FALSE(GetInstallLog().IsEmpty());
    GetInstallLog().Clear();
}

// The repack work buffers' blocks, kept between operations, are given back when the execute
// phase ends, completed or stopped.
void FillWorkBuffers()
{
    // Asking for one byte more than kRepackWorkBufferBytes is meant to push each buffer out of its
    // in-place storage; a smaller request could leave nothing to give back, and the IsInPlace
    // check would prove nothing.
    for (int i = 0; i < 3; ++i) GetRepackWorkBuffer(i).Allocate(kRepackWorkBufferBytes + 1);
}

TEST_F(PhaseDriverTest, TheExecutePhaseLetsTheWorkBuffersGoWhenItEnds)
{
    for (bool stopped : {false, true}) {
        // Without this the second round would still hold the operation of the first. In that round
        // operation 2 fails after operation 1 has filled the buffers, so the release is checked on
        // the stopped path too.
        engine().ClearOperations();
        Add(1).executeEffect = &FillWorkBuffers;
        if (stopped) Add(2).execute = OpResult(kResultError, "broken");
        MessageList list;
        EXPECT_EQ(engine().Execute(list), !stopped);
        for (int i = 0; i < 3; ++i) {
            EXPECT_TRUE(GetRepackWorkBuffer(i).IsInPlace()) << i;
            EXPECT_EQ(GetRepackWorkBuffer(i).size, 0u) << i;
        }
    }
}
