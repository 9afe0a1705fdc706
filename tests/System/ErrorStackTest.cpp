/*
 * Checks a linked list of error records, newest first, that grows by Push and is limited in
 * length. The caller's pointer stays the head: a push puts the new error there and the former
 * head's values appear in the next record. Each record also carries the joined text of itself and
 * the older ones kept, so dropping the oldest changes the text of the rest.
 */
#include "Source/System/ErrorStack/ErrorStack.h"

#include <string>

#include <gtest/gtest.h>

namespace Tarnwick {
namespace {

int Count(const ErrorStack::Record* stack)
{
    int count = 0;
    for (; stack; stack = stack->next) ++count;
    return count;
}

// Builds the text expected for records pushed with code 100 + depth and text "t" + depth: Lines(5,
// 4) gives "[5] err=105 text=t5" and then "[4] err=104 text=t4".
std::string Lines(int newest, int oldest)
{
    std::string text;
    for (int depth = newest; depth >= oldest; --depth)
        text += "[" + std::to_string(depth) + "] err=" + std::to_string(100 + depth) + " text=t" +
                std::to_string(depth) + "\n";
    return text;
}

TEST(ErrorStackTest, PushKeepsTheHandleAndChainsTheText)
{
    ErrorStack::Record* stack = ErrorStack::Push(nullptr, 5, "a", 1);
    ASSERT_NE(nullptr, stack);
    EXPECT_EQ(0, stack->depth);
    EXPECT_STREQ("[0] err=5 text=a\n", stack->fullText);

    EXPECT_EQ(stack, ErrorStack::Push(stack, 7, "b", 4));
    EXPECT_EQ(1, stack->depth);
    EXPECT_EQ(7, stack->code);
    EXPECT_STREQ("b", stack->text);
    EXPECT_EQ(4u, stack->source);
    EXPECT_STREQ("[1] err=7 text=b\n[0] err=5 text=a\n", stack->fullText);
    ASSERT_NE(nullptr, stack->next);
    EXPECT_EQ(nullptr, stack->next->next);
    EXPECT_EQ(5, stack->next->code);
    EXPECT_STREQ("a", stack->next->text);
    EXPECT_STREQ("[0] err=5 text=a\n", stack->next->fullText);

    // The result can be ignored because the head does not move. A null text is stored as an empty
    // one.
    ErrorStack::Push(stack, 9, nullptr, 1);
    EXPECT_STREQ("", stack->text);
    EXPECT_STREQ("[2] err=9 text=\n[1] err=7 text=b\n[0] err=5 text=a\n", stack->fullText);
    ErrorStack::Free(stack);
    ErrorStack::Free(nullptr);
}

TEST(ErrorStackTest, KeepsSixteenRecordsAndOnlyTheirText)
{
    ErrorStack::Record* stack = nullptr;
    ErrorStack::Record* kept = nullptr;  // a record that stays: it must stay valid across drops
    for (int depth = 0; depth < 20; ++depth) {
        std::string text = "t" + std::to_string(depth);
        stack = ErrorStack::Push(stack, 100 + depth, text.c_str(), 1);
        // Depth 10 has just become the head, so next is the record of depth 9, young enough to
        // survive the drops.
        if (depth == 10) kept = stack->next;
    }
    // Twenty pushes give depths 0 to 19, of which 4 to 19 remain. Depth goes on counting past the
    // limit.
    EXPECT_EQ(16, Count(stack));
    EXPECT_EQ(19, stack->depth);
    // The whole text holds the kept records, not every record ever pushed.
    EXPECT_EQ(Lines(19, 4), stack->fullText);
    int expected = 19;
    const ErrorStack::Record* oldest = stack;
    for (const ErrorStack::Record* record = stack; record; record = record->next, --expected) {
        EXPECT_EQ(expected, record->depth);
        EXPECT_EQ(Lines(expected, 4), record->fullText);
        oldest = record;
    }
    EXPECT_EQ(4, oldest->depth);
    EXPECT_EQ(9, kept->depth);
    EXPECT_STREQ("t9", kept->text);
    ErrorStack::Free(stack);
}

TEST(ErrorStackTest, HasSourceLooksAtTheKeptRecords)
{
    EXPECT_FALSE(ErrorStack::HasSource(nullptr, 1));
    ErrorStack::Record* stack = ErrorStack::Push(nullptr, 1, "transport", 21);
    ErrorStack::Push(stack, 2, "file", 1);
    EXPECT_TRUE(ErrorStack::HasSource(stack, 21));
    EXPECT_TRUE(ErrorStack::HasSource(stack, 1));
    EXPECT_FALSE(ErrorStack::HasSource(stack, 4));
    // The two records and kMaxRecords - 1 more are one over the limit, so just the oldest, with
    // source 21, drops out.
    for (int i = 0; i < ErrorStack::kMaxRecords - 1; ++i) ErrorStack::Push(stack, 3, "more", 1);
    EXPECT_FALSE(ErrorStack::HasSource(stack, 21));
    ErrorStack::Free(stack);
}

}  // namespace
}  // namespace Tarnwick
