#include "Source/Packages/IOUnit/IOUnit.h"

#include "Source/System/File/File.h"

void IOUnit::PostRangeError(const char* text) {
    Tarnwick::File::SetLastError(Tarnwick::File::kErrorRange);
    Tarnwick::File::PostError(Tarnwick::File::kErrorRange, text, Tarnwick::File::kSourceFile);
}
