/*
 * Checks how conditions are stored, how hardware is measured against suggested values, and how if
 * blocks turn conditions into a skip or take decision. The fixture keeps A and B set and C unset
 * in the shared condition set, which a ConditionStack consults when an if block is pushed. Tests
 * of the storage itself use a local Conditions object, so they don't disturb that set. Symbols go
 * into the shared tables before the call that reads them, and the teardown empties those tables
 * for the next test.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Installer/Source/Engine/Conditions.h"
#include "Installer/Source/Runtime/SymbolTable.h"
#include "Source/System/Time/Time.h"

namespace {

class ConditionsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The set outlives a single test, so it is emptied first. C is deliberately never set: the
        // tables below use it as the false condition.
        GetConditions().ClearFlowConditions();
        GetConditions().SetFlowCondition("A", true);
        GetConditions().SetFlowCondition("B", true);
    }
    void TearDown() override
    {
        GetConditions().ClearFlowConditions();
        GetProductSymbolTable().Clear();
        GetLocalizationTable().Clear();
    }
};

TEST_F(ConditionsTest, SetsAreCaseSensitiveAndKeepTheirOwnCopies)
{
    Conditions conditions;
    std::string name = "EnoughRAM";
    conditions.SetSystemCondition(name, true);
    // Changing the caller's string after the call shows that the set kept its own text: a stored
    // reference would now answer to "Other".
    name = "Other";
    EXPECT_TRUE(conditions.IsSet("EnoughRAM"));
    EXPECT_FALSE(conditions.IsSet("enoughram"));
    EXPECT_FALSE(conditions.IsSet("Other"));

    conditions.SetFlowCondition("Win32", true);
    conditions.SetFlowCondition("Win32", true);
    EXPECT_TRUE(conditions.IsSet("Win32"));
    // One false undoes two trues, so settings are not counted. The repeated false further down
    // shows that removing an absent name does no harm.
    conditions.SetFlowCondition("Win32", false);
    EXPECT_FALSE(conditions.IsSet("Win32"));
    conditions.SetFlowCondition("Win32", false);

    conditions.SetFlowCondition("Beta", true);
    // Clearing drops only flow conditions; EnoughRAM, set as a system condition, must survive.
    conditions.ClearFlowConditions();
    EXPECT_FALSE(conditions.IsSet("Beta"));
    EXPECT_TRUE(conditions.IsSet("EnoughRAM"));
}

TEST_F(ConditionsTest, MemoryAndProcessorAgainstTheSuggestions)
{
    const uint64_t MiB = 1048576;
    struct MemoryCase {
        uint64_t bytes;
        uint32_t suggested;
        bool enough;
    };
    // Suggestions are in MiB and the limit itself is enough. In the last row 2^52 bytes are
    // 4294967296 MiB, one more than the largest 32-bit suggestion, so the comparison has to be
    // made in 64 bits.
    const MemoryCase memory[] = {
        {1023 * MiB, 1024, false},
        {1024 * MiB, 1024, true},
        {0, 0, true},
        {1024 * MiB, 4294967295u, false},
        {uint64_t(1) << 52, 4294967295u, true},
    };
    for (const MemoryCase& c : memory) {
        EXPECT_EQ(Conditions::HasEnoughMemory(c.bytes, c.suggested), c.enough) << c.bytes << " " << c.suggested;
    }
    struct ProcessorCase {
        uint64_t hertz;
        uint32_t suggested;
        bool enough;
    };
    // Hertz are compared with a suggestion in MHz, with some tolerance: 2000 is met from
    // 1980000000 Hz, and one hertz less fails. The 2^62 row guards against overflow, since
    // multiplying that value by 100 in 64 bits would wrap to 0.
    const ProcessorCase processor[] = {
        {1980000000, 2000, true},
        {1979000000, 2000, false},
        {1979999999, 2000, false},
        {2400000000, 0, true},
        // The system does not tell the frequency: the processor is taken to be fast enough.
        {0, 2000, true},
        {uint64_t(1) << 62, 4294967295u, true},
    };
    for (const ProcessorCase& c : processor) {
        EXPECT_EQ(Conditions::HasEnoughProcessor(c.hertz, c.suggested), c.enough) << c.hertz << " " << c.suggested;
    }
}

TEST_F(ConditionsTest, BuiltInConditionsFollowTheProductData)
{
    {
        // No suggestions: every machine meets them.
        Conditions conditions;
        conditions.SetSystemConditions();
        EXPECT_TRUE(conditions.IsSet("MacOS"));
        EXPECT_TRUE(conditions.IsSet("IsAdmin"));
        EXPECT_TRUE(conditions.IsSet("SupportedOS"));
        EXPECT_TRUE(conditions.IsSet("EnoughRAM"));
        EXPECT_TRUE(conditions.IsSet("EnoughCPU"));
    }
    {
        // Suggestions no machine meets; a number too large for 32 bits is read as the largest one.
        GetProductSymbolTable().SetSymbol("MacOS_SuggestedRAM", "99999999999");
        GetProductSymbolTable().SetSymbol("Intel_SuggestedMHz", "4000000000");
        // The symbols must be in the table before SetSystemConditions runs. The RAM figure is
        // capped at 4294967295 MiB, while 4000000000 MHz still fits in 32 bits.
        Conditions conditions;
        conditions.SetSystemConditions();
        EXPECT_TRUE(conditions.IsSet("MacOS"));
        EXPECT_FALSE(conditions.IsSet("EnoughRAM"));
        // EnoughCPU can hold here only if the system reports no frequency, which counts as fast
        // enough.
        EXPECT_EQ(conditions.IsSet("EnoughCPU"), Tarnwick::System::GetCpuFrequency() == 0);
    }
    {
        // The general suggestion stands in when the product's own is 0.
        GetProductSymbolTable().Clear();
        GetProductSymbolTable().SetSymbol("MacOS_SuggestedRAM", "0");
        // This value fits in 32 bits without capping. A suggestion of 0 alone would be met by any
        // machine, so a false EnoughRAM proves that the general value was used.
        GetProductSymbolTable().SetSymbol("SuggestedRAM", "2000000000");
        Conditions conditions;
        conditions.SetSystemConditions();
        EXPECT_FALSE(conditions.IsSet("EnoughRAM"));
    }
}

// Whether an if with these attributes opens a block that is taken (with A and B set, C not).
struct IfCase {
    // Name and value pairs in order, ended by a null pointer as PushIf expects.
    std::vector<const char*> attributes;
    bool taken;
};

TEST_F(ConditionsTest, IfAttributesFoldLeftToRightFromFalse)
{
    // Each attribute is combined with the result so far, in array order. The last row runs: not A
    // is false, or not B stays false, or A gives true, and C gives false.
    const IfCase cases[] = {
        {{nullptr}, false},
        {{"true_condition", "A", nullptr}, true},
        {{"true_condition", "C", nullptr}, false},
        {{"true_condition", "a", nullptr}, false},
        {{"false_condition", "A", nullptr}, false},
        {{"false_condition", "C", nullptr}, true},
        {{"or_true_condition", "C", "or_true_condition3", "B", nullptr}, true},
        {{"or_false_condition", "A", "or_false_condition9", "C", nullptr}, true},
        // and_ before anything else is always false: the value starts false.
        {{"and_true_condition", "A", nullptr}, false},
        {{"and_false_condition", "C", nullptr}, false},
        {{"true_condition", "A", "and_true_condition", "B", nullptr}, true},
        {{"true_condition", "A", "and_true_condition1", "C", nullptr}, false},
        {{"and_true_condition", "C", "true_condition", "A", nullptr}, true},
        {{"true_condition", "A", "and_false_condition2", "B", nullptr}, false},
        {{"true_condition", "A", "and_false_condition", "C", "or_true_condition", "C", nullptr}, true},
        {{"false_condition", "A", "or_false_condition1", "B", "or_true_condition2", "A", "and_true_condition9", "C",
          nullptr},
         false},
    };
    for (const IfCase& c : cases) {
        ConditionStack stack;
        const OpResult result = stack.PushIf(c.attributes.data());
        std::string label;
        // The closing null is replaced by an empty string, because a std::string can't be built
        // from a null pointer.
        for (const char* a : c.attributes) label += a ? std::string(a) + " " : "";
        EXPECT_EQ(result.code, kResultSuccess) << label;
        EXPECT_EQ(stack.IsSkipping(), !c.taken) << label;
        stack.FlipElse();
        EXPECT_EQ(stack.IsSkipping(), c.taken) << label;
        stack.FlipElse();
        stack.PopIf();
        EXPECT_FALSE(stack.IsSkipping()) << label;
    }
}

TEST_F(ConditionsTest, TheFortyTwoNamesAreKnownAndOthersOpenNothing)
{
    std::vector<std::string> names;
    for (const char* kind : {"or_true_condition", "or_false_condition", "and_true_condition", "and_false_condition"}) {
        names.push_back(kind);
        for (int i = 1; i <= 9; ++i) names.push_back(kind + std::to_string(i));
    }
    names.push_back("true_condition");
    names.push_back("false_condition");
    // Four kinds, each bare and with suffixes 1 to 9, make 40; the two plain names make 42.
    ASSERT_EQ(names.size(), 42u);
    for (const std::string& name : names) {
        ConditionStack stack;
        const char* attributes[] = {name.c_str(), "A", nullptr};
        EXPECT_EQ(stack.PushIf(attributes).code, kResultSuccess) << name;
    }

    for (const char* name : {"or_true_condition0", "and_false_condition10", "True_condition", "condition"}) {
        ConditionStack stack;
        const char* outer[] = {"false_condition", "A", nullptr};
        stack.PushIf(outer);
        // A valid, true attribute comes first, so the error must win even after the value has
        // become true.
        const char* attributes[] = {"true_condition", "A", name, "A", nullptr};
        const OpResult result = stack.PushIf(attributes);
        EXPECT_EQ(result.code, kResultError) << name;
        EXPECT_EQ(result.message, std::string("Unrecognized attribute \"") + name + "\". (AttributeParser::Parse)");
        // The skipped outer block is the single set bit. Had the refused block been pushed as
        // well, the word would have shifted to 2 or 3.
        EXPECT_EQ(stack.GetWord(), 1u) << name;
    }
}

TEST_F(ConditionsTest, NestingBeyondWhatTheStackHoldsIsAnErrorAndChangesNoBranch)
{
    GetLocalizationTable().SetSymbol("ContactTechSupport", "Call us.");
    ConditionStack stack;
    const char* no[] = {"true_condition", "C", nullptr};
    const char* yes[] = {"true_condition", "A", nullptr};
    ASSERT_EQ(stack.PushIf(no).code, kResultSuccess);
    // Starts at 2 because the false block already takes the first level.
    for (uint32_t depth = 2; depth <= ConditionStack::kMaximumDepth; ++depth) {
        ASSERT_EQ(stack.PushIf(yes).code, kResultSuccess) << depth;
    }
    const OpResult deeper = stack.PushIf(yes);
    EXPECT_EQ(deeper.code, kResultError);
    EXPECT_EQ(deeper.message, "If blocks can be nested at most 32 deep. Call us. (ConditionStack::PushIf)");
    EXPECT_TRUE(stack.IsSkipping());
    // An else of the block that could not be tracked flips nothing that is tracked.
    stack.FlipElse();
    stack.FlipElse();
    // Each push shifts the word left and sets the low bit for a skipped block. The outermost
    // block's bit has moved up 31 places, and the 31 taken blocks left zeros below it.
    EXPECT_EQ(stack.GetWord(), 0x80000000u);
    // There were 33 pushes, one of them refused. The first pop answers the refused one and the
    // other 31 remove taken blocks, which leaves the outermost block's bit at the bottom as 1.
    for (uint32_t i = 0; i < ConditionStack::kMaximumDepth; ++i) {
        stack.PopIf();
        // The outermost block's condition is false, so everything inside it stays skipped.
        EXPECT_TRUE(stack.IsSkipping()) << i;
    }
    EXPECT_EQ(stack.GetWord(), 1u);
    stack.PopIf();
    EXPECT_FALSE(stack.IsSkipping());
}

}  // namespace
