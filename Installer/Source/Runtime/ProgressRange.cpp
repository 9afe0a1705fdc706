/*
 * Maps nested step fractions onto one bar by storing each pushed range already converted to
 * whole-bar coordinates, so reporting needs only the top of the stack. Pushes and pops have to be
 * paired, which ScopedProgressRange does for the shared stack.
 */
#include "Installer/Source/Runtime/ProgressRange.h"

#include "Source/System/Time/Time.h"

namespace {

// The smallest rise that is reported, and what is added to the position the sheet is given.
constexpr float kProgressStep = 0.001f;

}  // namespace

ProgressRangeStack::ProgressRangeStack() : ProgressRangeStack(&ProgressUpdateBar) {}

ProgressRangeStack::ProgressRangeStack(BarOutput output) : output_(output) { Reset(); }

void ProgressRangeStack::Reset()
{
    ranges_.clear();
    lastPosition_ = 0.0f;
    timing_ = false;
    ranges_.push_back({0.0f, 1.0f, false});
}

void ProgressRangeStack::PushRange(float start, float length)
{
    const ProgressRange& current = ranges_.back();
    // Computed before push_back, which may move the vector and leave current dangling. In a range
    // of base 0.5 and scale 0.4, pushing (0.25, 0.5) gives base 0.6 and scale 0.2.
    const ProgressRange range = {start * current.scale + current.base, current.scale * length, false};
    ranges_.push_back(range);
    SetProgress(0.0f);
}

// The root range is never dropped: an unbalanced pop would leave SetProgress without a range.
void ProgressRangeStack::PopRange()
{
    if (ranges_.size() <= 1) return;
    if (ranges_.back().timed) timing_ = false;
    ranges_.pop_back();
}

void ProgressRangeStack::SetProgress(float fraction)
{
    const ProgressRange& current = ranges_.back();
    const float position = fraction * current.scale + current.base;
    // Falls are dropped too, so the bar does not move back. With 0.5 remembered, 0.5005 is
    // skipped, while 0.502 is sent as 0.503.
    if (position - lastPosition_ < kProgressStep) return;
    float sent = position + kProgressStep;
    if (sent >= 1.0f) sent = 1.0f;
    if (output_ != nullptr) output_(sent);
    lastPosition_ = position;
}

void ProgressRangeStack::StartTiming()
{
    ProgressRange& current = ranges_.back();
    timing_ = true;
    timedBase_ = current.base;
    timedScale_ = current.scale;
    timingStart_ = Tarnwick::Time::GetMilliseconds();
    current.timed = true;
}

ProgressRangeStack& GetProgressRangeStack()
{
    static ProgressRangeStack stack;
    return stack;
}

void ScopedProgressRange::Push(float start, float length)
{
    GetProgressRangeStack().PushRange(start, length);
    pushed_ = true;
}

void ScopedProgressRange::Pop()
{
    // With the flag cleared below, the destructor's Pop after an early one does not drop an outer
    // range.
    if (!pushed_) return;
    GetProgressRangeStack().PopRange();
    pushed_ = false;
}
