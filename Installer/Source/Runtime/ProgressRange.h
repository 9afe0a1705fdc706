// Progress ranges: the install engine reports progress as a fraction of the current step; a stack
// of sub-ranges maps it onto the whole bar. A position reaches the progress sheet only when it has
// risen by at least 0.001 over the last position reported, so that the install thread does not flood
// the main thread; the sheet is given that position plus 0.001 (at most 1.0), and the position
// without the 0.001 is what is remembered. All arithmetic is in 32-bit floats.
//
// Also the thunks through which the install thread reaches the progress sheet on the main thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct ProgressRange {
    float base;   // position of the range's 0 on the whole bar
    float scale;  // length of the range on the whole bar
    bool timed;
};

class ProgressRangeStack {
public:
    // Where positions go: ProgressUpdateBar unless another output is given.
    using BarOutput = void (*)(float position);

    ProgressRangeStack();
    explicit ProgressRangeStack(BarOutput output);

    // Empties the stack, forgets the last position and the timing, and pushes the root range
    // {0, 1}.
    void Reset();
    // Pushes {start x scale + base, scale x length} of the current range, then SetProgress(0).
    void PushRange(float start, float length);
    // Drops the current range (the root range stays); nothing is sent.
    void PopRange();
    // Reports a fraction of the current range.
    void SetProgress(float fraction);
    // Records the current range and the time, and marks the range as timed.
    void StartTiming();

    const ProgressRange& Current() const { return ranges_.back(); }
    std::size_t Depth() const { return ranges_.size(); }
    float LastPosition() const { return lastPosition_; }
    bool IsTiming() const { return timing_; }

private:
    BarOutput output_;
    std::vector<ProgressRange> ranges_;
    float lastPosition_ = 0.0f;
    bool timing_ = false;
    uint32_t timingStart_ = 0;  // milliseconds
    float timedBase_ = 0.0f;
    float timedScale_ = 0.0f;
};

// The stack of the install.
ProgressRangeStack& GetProgressRangeStack();

// Pushes a sub-range on the global stack and pops it when the scope ends, only if it pushed.
class ScopedProgressRange {
public:
    ScopedProgressRange() = default;
    ~ScopedProgressRange() { Pop(); }
    ScopedProgressRange(const ScopedProgressRange&) = delete;
    ScopedProgressRange& operator=(const ScopedProgressRange&) = delete;

    void Push(float start, float length);
    void Pop();

private:
    bool pushed_ = false;
};

// Thunks to the progress sheet, callable from the install thread. Each posts one call to the main
// thread; the bar, the message and DisableStop do not wait, Show and Hide do. Messages that follow
// one another faster than the eye reads are shown as the latest of them: the sheet is given the
// latest text about once every 10 ms, and always before anything posted after it. WaitForOK turns
// the stop button into an OK button and blocks until the user presses it.
void ProgressUpdateBar(float position);
void ProgressSetMessage(const std::string& text);
void ProgressDisableStop();
void ProgressHide();
void ProgressShow(const std::string& htmlPath);
void ProgressWaitForOK();
