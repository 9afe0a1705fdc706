#include "Source/System/ErrorStack/ErrorStack.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace Tarnwick {
namespace ErrorStack {

namespace {

char* CopyText(const std::string& text) {
    char* copy = new char[text.size() + 1];
    memcpy(copy, text.c_str(), text.size() + 1);
    return copy;
}

std::string LineOf(int32_t depth, int32_t code, const char* text) {
    int length = snprintf(nullptr, 0, "[%d] err=%d text=%s\n", depth, code, text);
    std::string line(static_cast<size_t>(length), '\0');
    snprintf(&line[0], line.size() + 1, "[%d] err=%d text=%s\n", depth, code, text);
    return line;
}

void FreeRecord(Record* record) {
    delete[] record->fullText;
    delete[] record->text;
    delete record;
}

// Drops the oldest record of a full stack. Every full text kept ends with the oldest record's line,
// which is its own full text, so each one is cut by that length.
void DropOldest(Record* stack) {
    Record* beforeOldest = stack;
    while (beforeOldest->next->next)
        beforeOldest = beforeOldest->next;
    Record* oldest = beforeOldest->next;
    size_t droppedLength = strlen(oldest->fullText);
    beforeOldest->next = nullptr;
    FreeRecord(oldest);
    for (Record* record = stack; record; record = record->next)
        record->fullText[strlen(record->fullText) - droppedLength] = '\0';
}

}  // namespace

Record* Push(Record* stack, int32_t code, const char* text, uint32_t source) {
    if (!text)
        text = "";
    if (!stack) {
        Record* record = new Record;
        record->next = nullptr;
        record->depth = 0;
        record->code = code;
        record->source = source;
        record->text = CopyText(text);
        record->fullText = CopyText(LineOf(0, code, text));
        return record;
    }

    int32_t count = 0;
    for (Record* record = stack; record; record = record->next)
        ++count;
    if (count >= kMaxRecords)
        DropOldest(stack);

    // The handle keeps its address: its contents move to a new record below it.
    Record* older = new Record(*stack);
    int32_t depth = older->depth + 1;
    std::string fullText = LineOf(depth, code, text) + older->fullText;
    stack->next = older;
    stack->depth = depth;
    stack->code = code;
    stack->source = source;
    stack->text = CopyText(text);
    stack->fullText = CopyText(fullText);
    return stack;
}

void Free(Record* stack) {
    while (stack) {
        Record* next = stack->next;
        FreeRecord(stack);
        stack = next;
    }
}

bool HasSource(const Record* stack, uint32_t source) {
    for (; stack; stack = stack->next) {
        if (stack->source == source)
            return true;
    }
    return false;
}

}  // namespace ErrorStack
}  // namespace Tarnwick
