// A chain of error records, newest first, with the text of the whole chain kept ready in the
// newest record. The File module keeps one chain per thread; at most 16 records are kept.
#pragma once

#include <cstdint>

namespace Tarnwick {
namespace ErrorStack {

enum : int32_t { kMaxRecords = 16 };

struct Record {
    Record* next;    // the older record; null for the oldest
    char* fullText;  // "[depth] err=code text=text\n" of this record and of every older record kept
    int32_t depth;   // counts every push: 0 for the first record, one more for each after it
    int32_t code;
    char* text;
    uint32_t source;  // who posted it: 1 the file layer and stream units, 4 the archive library
};

// Adds a record on top. With a null stack the new record is returned; otherwise the pointer passed
// in stays the stack's handle and now holds the new record (the same pointer is returned). Once 16
// records are kept, each push drops the oldest.
Record* Push(Record* stack, int32_t code, const char* text, uint32_t source);

// Frees every record of the stack (null is fine).
void Free(Record* stack);

// True when any record of the stack has that source.
bool HasSource(const Record* stack, uint32_t source);

}  // namespace ErrorStack
}  // namespace Tarnwick
