// Conditions: names that are either set or not, tested by the if blocks of an installation script
// while it is read.
//
// The system set holds the built-in conditions that describe the machine (set once at start-up) and
// the few that operations set; the flow set holds the names of the conditions option and the
// completion condition, and is emptied at the start of every run. Names are case-sensitive.
//
// ConditionStack is the reader's record of the open if blocks: one bit per block, the innermost in
// bit 0, a bit of 1 meaning that the block's current branch is not taken. While any bit is set the
// reader creates nothing.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_set>

#include "Installer/Source/Runtime/OpResult.h"
#include "Source/System/Memory/Memory.h"

class Conditions {
public:
    Conditions();
    ~Conditions();
    Conditions(const Conditions&) = delete;
    Conditions& operator=(const Conditions&) = delete;

    // The name is in the system set or in the flow set.
    bool IsSet(const std::string& name) const;
    // With on, the name joins the set (no change when it is there); without, it leaves it.
    void SetSystemCondition(const std::string& name, bool on);
    void SetFlowCondition(const std::string& name, bool on);
    void ClearFlowConditions();

    // The built-in conditions: MacOS always; IsAdmin and SupportedOS when the platform says so;
    // EnoughRAM and EnoughCPU against the product data's suggestions; then the game's hook.
    void SetSystemConditions();

    // Whether memory of this many bytes meets a suggestion of this many MiB.
    static bool HasEnoughMemory(uint64_t bytes, uint32_t suggestedMegabytes);
    // Whether a processor of this frequency meets a suggestion of this many MHz. A frequency of 0
    // means the system does not tell (virtual machines often hide it), and such a processor is
    // taken to meet any suggestion rather than fail every install.
    static bool HasEnoughProcessor(uint64_t hertz, uint32_t suggestedMegahertz);

private:
    using Set = std::unordered_set<Tarnwick::SharedString, Tarnwick::SharedStringHasher, Tarnwick::SharedStringEqual>;
    static void SetCondition(Set& set, const std::string& name, bool on);

    const char* moduleName_;
    Set system_;
    Set flow_;
};

// The conditions of the run.
Conditions& GetConditions();

class ConditionStack {
public:
    // Blocks nested deeper than this cannot be tracked; opening one is an error.
    static constexpr uint32_t kMaximumDepth = 32;

    // The if start tag: folds the condition attributes, left to right, into a truth value that starts
    // false, and opens a block taken when it is true. An attribute the if element does not know is an
    // error and opens nothing.
    OpResult PushIf(const char* const* attributes);
    // The else start and end tags: the innermost block switches to its other branch.
    OpResult FlipElse();
    // The if end tag: the innermost block closes.
    OpResult PopIf();
    // Some open block's current branch is not taken.
    bool IsSkipping() const { return word_ != 0 || untracked_ != 0; }

    uint32_t GetWord() const { return word_; }

private:
    uint32_t word_ = 0;
    uint32_t depth_ = 0;      // open blocks the word tracks
    uint32_t untracked_ = 0;  // blocks opened beyond the depth the word can track
};
