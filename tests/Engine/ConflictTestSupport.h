// What the conflict manager's tests share: engine paths into a temporary folder, a layer that makes
// chosen files read-only, a byte-for-byte picture of a folder tree, a clock for the retrying helpers,
// and the lines of the HTML install log's pending entry.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "Installer/Source/Engine/ConflictManager.h"
#include "fixtures/FolderTree.h"
#include "fixtures/TempDir.h"

namespace ConflictTest {

// The engine form ("\" separators) of temp.Join(relative).
std::string EnginePath(const TarnwickTest::TempDir& temp, const std::string& relative);

// Whether name is base, a dot, eight lower-case hexadecimal digits, a dot and the suffix ("temp" for
// working names, "Trash" for occupants put aside).
bool IsNameBeside(const std::string& name, const std::string& base, const std::string& suffix);

// File::IsReadOnly answers true for every path that ends with the given text, while the object lives.
class ScopedReadOnly {
public:
    explicit ScopedReadOnly(const std::string& suffix);
    ~ScopedReadOnly();
    ScopedReadOnly(const ScopedReadOnly&) = delete;
    ScopedReadOnly& operator=(const ScopedReadOnly&) = delete;
};

// The byte-for-byte picture of a folder tree (fixtures/FolderTree.h).
using TarnwickTest::ReadTree;
using TarnwickTest::Tree;
using TarnwickTest::TreeDifference;

// A clock for DeleteWithRetry and MoveWithRetry: every pause moves it on by its length and every
// reading by the step given (0: time passes only in the pauses). The system's clock comes back when
// the object goes.
class ScopedRetryClock {
public:
    explicit ScopedRetryClock(uint32_t stepPerReading = 0);
    ~ScopedRetryClock();
    ScopedRetryClock(const ScopedRetryClock&) = delete;
    ScopedRetryClock& operator=(const ScopedRetryClock&) = delete;
    // The pauses taken, in milliseconds each.
    static const std::vector<uint32_t>& Pauses();
};

// The lines of the install log's pending entry as they would be saved (unescaped back); the entry is
// emptied.
std::vector<std::string> TakeInstallLogLines();

// A manager of the test's own, reset before and after each test, and a temporary folder to plan in.
class ConflictManagerTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    std::string At(const std::string& relative) const { return EnginePath(temp_, relative); }

    TarnwickTest::TempDir temp_;
    ConflictManager manager_;
    MessageList list_;
};

}  // namespace ConflictTest
