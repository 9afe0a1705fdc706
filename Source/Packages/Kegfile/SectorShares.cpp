/*
 * Splits a run of sectors into near-equal consecutive shares, under a process-wide cap that can
 * change between calls.
 */
#include "Source/Packages/Kegfile/SectorUnits.h"

#include "Source/System/Time/Time.h"

#include <algorithm>
#include <atomic>

namespace {

// Short runs are not worth a hand-over to another thread.
constexpr uint32_t kShortRun = 8;

std::atomic<uint32_t> gShareLimit{0};

}  // namespace

SectorShares PlanSectorShares(uint32_t sectorCount)
{
    SectorShares plan = {};
    plan.count = 1;
    if (sectorCount >= kShortRun) {
        plan.count = std::min({sectorCount / 4, Tarnwick::System::GetCpuCount(), SectorShares::kMax});
        const uint32_t limit = gShareLimit.load(std::memory_order_relaxed);
        if (limit) plan.count = std::min(plan.count, limit);
        // Only a processor count of 0 could bring the minimum down to 0, and the count is a
        // divisor below.
        plan.count = std::max(plan.count, 1u);
    }
    const uint32_t each = sectorCount / plan.count;
    const uint32_t longer = sectorCount % plan.count;
    uint32_t first = 0;
    for (uint32_t i = 0; i < plan.count; ++i) {
        plan.first[i] = first;
        // With 19 sectors and 4 shares, each is 4 and longer is 3: the shares hold 5, 5, 5 and 4
        // sectors, starting at 0, 5, 10 and 15.
        plan.sectors[i] = each + (i < longer ? 1 : 0);
        first += plan.sectors[i];
    }
    return plan;
}

void LimitSectorShares(uint32_t maxShares) { gShareLimit.store(maxShares, std::memory_order_relaxed); }
