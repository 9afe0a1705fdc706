/*
 * Checks how fractions given within nested ranges become positions on one progress bar. The
 * fixture's stack sends positions to Record, which appends them to the shared gSent, where the
 * tests read them; SetUp empties it, and tests empty it again to look at one step alone.
 * ScopedProgressRange is tested on the process-wide stack instead, which is reset before and
 * after.
 */
#include <gtest/gtest.h>

#include <vector>

#include "Installer/Source/Runtime/ProgressRange.h"

namespace {

std::vector<float> gSent;

void Record(float position) { gSent.push_back(position); }

class ProgressRangeTest : public ::testing::Test {
protected:
    void SetUp() override { gSent.clear(); }
    ProgressRangeStack stack{&Record};
};

// A position is sent only once it has risen by 0.001; the sheet gets it plus 0.001, at most 1.
TEST_F(ProgressRangeTest, TheThousandthRule)
{
    struct Step {
        float fraction;
        bool sent;
        float value;       // what the sheet is given
        float remembered;  // the last position afterwards
    };
    // The steps share one stack, so their order matters: each is measured from the position
    // remembered before it. 0.9995 plus 0.001 is capped at 1, and 1.0 is then not sent because it
    // rises by only 0.0005.
    const Step steps[] = {
        {0.0005f, false, 0.0f, 0.0f},   {0.001f, true, 0.002f, 0.001f}, {0.0015f, false, 0.0f, 0.001f},
        {0.5f, true, 0.501f, 0.5f},     {0.6f, true, 0.601f, 0.6f},     {0.4f, false, 0.0f, 0.6f},  // never backwards
        {0.9995f, true, 1.0f, 0.9995f}, {1.0f, false, 0.0f, 0.9995f},
    };
    for (const Step& s : steps) {
        gSent.clear();
        stack.SetProgress(s.fraction);
        ASSERT_EQ(gSent.size(), s.sent ? 1u : 0u) << s.fraction;
        if (s.sent) {
            EXPECT_FLOAT_EQ(gSent[0], s.value) << s.fraction;
        }
        EXPECT_FLOAT_EQ(stack.LastPosition(), s.remembered) << s.fraction;
    }
    gSent.clear();
    // A new stack is needed, since the old one remembers 0.9995 and would send neither position.
    ProgressRangeStack fresh(&Record);
    fresh.SetProgress(0.5f);
    fresh.SetProgress(1.0f);
    ASSERT_EQ(gSent.size(), 2u);
    EXPECT_FLOAT_EQ(gSent[0], 0.501f);
    EXPECT_EQ(gSent[1], 1.0f);  // 1.0, not 1.001
}

TEST_F(ProgressRangeTest, NestedRangesMapOntoTheWholeBar)
{
    stack.PushRange(0.5f, 0.5f);
    ASSERT_EQ(gSent.size(), 1u);  // a push reports the start of its range
    EXPECT_FLOAT_EQ(gSent[0], 0.501f);
    // The inner range is scaled by the outer one: base 0.5 + 0.5 * 0.5 = 0.75 and scale 0.5 * 0.5
    // = 0.25, so its end lands on 1.
    stack.PushRange(0.5f, 0.5f);
    EXPECT_FLOAT_EQ(stack.Current().base, 0.75f);
    EXPECT_FLOAT_EQ(stack.Current().scale, 0.25f);
    stack.SetProgress(1.0f);
    EXPECT_FLOAT_EQ(stack.LastPosition(), 1.0f);
    EXPECT_FLOAT_EQ(gSent.back(), 1.0f);
    stack.PopRange();
    stack.PopRange();
    EXPECT_EQ(stack.Depth(), 1u);
    gSent.clear();
    stack.PushRange(0.2f, 0.1f);  // below the last position: nothing is sent
    EXPECT_TRUE(gSent.empty());
}

TEST_F(ProgressRangeTest, TheRootRangeStaysAndResetStartsAgain)
{
    // Popping the last range is ignored, and the stack stays usable.
    stack.PopRange();
    stack.PopRange();
    EXPECT_EQ(stack.Depth(), 1u);
    stack.SetProgress(0.3f);
    EXPECT_FLOAT_EQ(stack.LastPosition(), 0.3f);
    stack.PushRange(0.5f, 0.5f);
    stack.StartTiming();
    EXPECT_TRUE(stack.IsTiming());
    // Timing started inside a range ends when that range is popped.
    stack.PopRange();
    EXPECT_FALSE(stack.IsTiming());
    stack.Reset();
    EXPECT_EQ(stack.Depth(), 1u);
    EXPECT_FLOAT_EQ(stack.LastPosition(), 0.0f);
    EXPECT_FLOAT_EQ(stack.Current().base, 0.0f);
    EXPECT_FLOAT_EQ(stack.Current().scale, 1.0f);
}

TEST(ScopedProgressRangeTest, PopsOnlyWhatItPushed)
{
    ProgressRangeStack& stack = GetProgressRangeStack();
    stack.Reset();
    {
        ScopedProgressRange unused;
        // A Pop without a Push must leave the stack alone, or it would take away a range that
        // someone else pushed.
        unused.Pop();
        ScopedProgressRange range;
        range.Push(0.0f, 0.5f);
        EXPECT_EQ(stack.Depth(), 2u);
        range.Pop();
        EXPECT_EQ(stack.Depth(), 1u);
        // Left pushed on purpose: the destructor has to pop it at the end of the block.
        range.Push(0.0f, 0.5f);
    }
    EXPECT_EQ(stack.Depth(), 1u);
    stack.Reset();
}

}  // namespace
