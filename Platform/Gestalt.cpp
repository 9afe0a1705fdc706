/*
 * Answers the system version selector from an atomic number, so one thread may set it while others
 * read it without a lock.
 */
#include "Platform/Gestalt.h"

#include <atomic>

namespace Platform {
namespace {

std::atomic<int32_t> gSystemVersion{kReportedSystemVersion};

}  // namespace

bool Gestalt(uint32_t selector, int32_t* response)
{
    if (selector != kGestaltSystemVersion || response == nullptr) return false;
    *response = gSystemVersion.load();
    return true;
}

void SetReportedSystemVersion(int32_t version) { gSystemVersion.store(version); }

}  // namespace Platform
