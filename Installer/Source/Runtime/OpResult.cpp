#include "Installer/Source/Runtime/OpResult.h"

const char* const kSeverityLabels[5] = {"SUCCESS", "MESSAGE", "WARNING", "  ERROR", " CANCEL"};

const char* SeverityLabel(int32_t code)
{
    if (code < kResultSuccess) code = kResultSuccess;
    if (code > kResultCanceled) code = kResultCanceled;
    return kSeverityLabels[code];
}
