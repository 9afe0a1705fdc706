#include "Source/System/ErrorStack/ErrorStack.h"

#include "Source/System/Memory/Memory.h"
#include "Source/System/String/String.h"

namespace Tarnwick {
namespace ErrorStack {

namespace {

// This record's line followed by the older text, in a block of its own.
char* MakeFullText(int32_t depth, int32_t code, const char* text, const char* older)
{
    // Two numbers of at most 11 characters each and the 14 characters around them.
    const size_t lineRoom = String::Length(text) + 2 * 11 + 14 + 1;
    const size_t olderLength = String::Length(older);
    char* fullText = static_cast<char*>(Memory::AllocateSimple(lineRoom + olderLength));
    int lineLength = String::Format(fullText, lineRoom, "[%d] err=%d text=%s\n", depth, code, text);
    String::MemCopy(fullText + lineLength, older, olderLength + 1);
    return fullText;
}

void FreeRecord(Record* record)
{
    Memory::FreeSimple(record->fullText);
    Memory::FreeSimple(record->text);
    Memory::RawFree(record);
}

// Drops the oldest record of a full stack. Every full text kept ends with the oldest record's line,
// which is its own full text, so each one is cut by that length.
void DropOldest(Record* stack)
{
    Record* beforeOldest = stack;
    while (beforeOldest->next->next) beforeOldest = beforeOldest->next;
    Record* oldest = beforeOldest->next;
    size_t droppedLength = String::Length(oldest->fullText);
    beforeOldest->next = nullptr;
    FreeRecord(oldest);
    for (Record* record = stack; record; record = record->next)
        record->fullText[String::Length(record->fullText) - droppedLength] = '\0';
}

}  // namespace

Record* Push(Record* stack, int32_t code, const char* text, uint32_t source)
{
    if (!text) text = "";
    if (!stack) {
        Record* record = static_cast<Record*>(Memory::RawAllocate(sizeof(Record)));
        record->next = nullptr;
        record->depth = 0;
        record->code = code;
        record->source = source;
        record->text = String::DuplicateDefault(text);
        record->fullText = MakeFullText(0, code, text, "");
        return record;
    }

    int32_t count = 0;
    for (Record* record = stack; record; record = record->next) ++count;
    if (count >= kMaxRecords) DropOldest(stack);

    // The handle keeps its address: its contents move to a new record below it.
    Record* older = static_cast<Record*>(Memory::RawAllocate(sizeof(Record)));
    *older = *stack;
    stack->next = older;
    stack->depth = older->depth + 1;
    stack->code = code;
    stack->source = source;
    stack->text = String::DuplicateDefault(text);
    stack->fullText = MakeFullText(stack->depth, code, text, older->fullText);
    return stack;
}

void Free(Record* stack)
{
    while (stack) {
        Record* next = stack->next;
        FreeRecord(stack);
        stack = next;
    }
}

bool HasSource(const Record* stack, uint32_t source)
{
    for (; stack; stack = stack->next) {
        if (stack->source == source) return true;
    }
    return false;
}

}  // namespace ErrorStack
}  // namespace Tarnwick
