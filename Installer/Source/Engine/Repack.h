// The repack operation and the repack_into block around it.
//
// A repack element produces one output of the installation from zero, one or two inputs: the
// inputs are read from the KEG archives open on their archive channels (or from disk when a channel
// has none), passed through a converter chosen by the type attribute (raw copy when none) and
// handed to the current repack target, which repack_into creates in every phase and
// </repack_into> releases.
//
// The converters share three 4 MiB work buffers, the opening and loading of inputs, the writing of a
// whole buffer as one output, and the retry policy for failed reads: at most 49 attempts within
// 60 seconds of the first failure, the archives reopened without caching for the retries and once
// more normally afterwards.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Installer/Source/Engine/ConflictResolution.h"
#include "Installer/Source/Engine/Operation.h"
#include "Installer/Source/Engine/UninstallInfo.h"
#include "Installer/Source/Runtime/InstallerState.h"
#include "Installer/Source/Runtime/OpResult.h"
#include "Source/System/Memory/Memory.h"

class InstallerFile;
class KEGFile;
class RepackTarget;

using ArchiveStack = std::vector<ArchiveStackEntry>;

constexpr uint32_t kRepackWorkBufferBytes = 0x400000;
using RepackWorkBuffer = Tarnwick::StackBuffer<kRepackWorkBufferBytes>;

// The three work buffers (index 0 to 2), made once for the whole run and used by one operation at a
// time. They live in static storage, never on a thread's stack. Beyond their 4 MiB they keep the
// heap block of their largest use for the next operations, until ReleaseRepackWorkBuffers (at the
// end of the execute phase) frees the blocks and empties the buffers.
RepackWorkBuffer& GetRepackWorkBuffer(int index);
void ReleaseRepackWorkBuffers();
// What was made ahead of its turn for operations that did not have it (the phase stopped) is
// forgotten; ReleaseRepackWorkBuffers does it at the end of the execute phase.
void ForgetOutputsMadeAhead();

class Converter {
public:
    Converter() = default;
    virtual ~Converter();
    Converter(const Converter&) = delete;
    Converter& operator=(const Converter&) = delete;

    virtual OpResult Repack(RepackTarget* target, const std::string& input0, ArchiveStack& stack0,
                            const std::string& input1, ArchiveStack& stack1, const std::string& to,
                            const std::string& options, uint32_t declaredSize, bool approximate) = 0;
    virtual float GetSizeFactor() { return 1.0f; }
    virtual float GetTimeFactor() { return 1.0f; }
    virtual bool AcceptsInputCount(uint32_t count) { return count == 1; }

    // Opens the input: from disk at its working path before the current pass when the stack is
    // empty (disk must then be given), else from the stack's archives, the newest first. path gets
    // the path used; crc, when given, the CRC-32 the archive keeps for the file (0 from disk).
    static OpResult OpenInput(const std::string& name, const ArchiveStack& stack, KEGFile* keg, InstallerFile* disk,
                              std::string* path, uint32_t* crc);
    // OpenInput without opening a disk input: *diskPath (when disk inputs are allowed) gets the path
    // OpenInput would open, and stays empty for an input opened in keg.
    static OpResult LocateInput(const std::string& name, const ArchiveStack& stack, KEGFile* keg, std::string* diskPath,
                                std::string* path, uint32_t* crc);
    // The whole input in the buffer.
    static OpResult Load(const std::string& name, const ArchiveStack& stack, RepackWorkBuffer& buffer, uint32_t* crc);
    // The media error of a failed read from whichever of the two is open.
    static OpResult LoadError(const KEGFile& keg, const InstallerFile& disk);
    // One whole output: Open, Write (unless empty), then Close, or Abort after a warning or worse.
    static OpResult WriteBuffer(RepackTarget* target, RepackWorkBuffer& buffer, const std::string& to,
                                const std::string& inputName, const std::string& options);
    // OpenInput, then the input's size; a size that cannot be told is an error naming the caller.
    static OpResult OpenSizedInput(const std::string& name, const ArchiveStack& stack, KEGFile* keg,
                                   InstallerFile* disk, uint64_t* size, uint32_t* crc, const char* caller);
    // Exactly size bytes at offset from whichever of the two is open.
    static OpResult ReadInput(KEGFile& keg, InstallerFile& disk, uint64_t offset, uint32_t size, void* buffer);
    // The same into the buffer, which then holds size bytes: it grows only as they arrive, since an
    // archive's record may claim more than it holds.
    static OpResult ReadInput(KEGFile& keg, InstallerFile& disk, uint64_t offset, uint32_t size,
                              RepackWorkBuffer& buffer);
};

// The retry decision of one converter run, asked before every attempt with the previous result.
struct RetryState {
    uint32_t attempts = 0;
    uint32_t start = 0;

    bool ShouldRetry(const OpResult& previous);
    // After a run that retried: the archives reopened the normal way.
    void Finish();
};

// Reopens every open archive of both channels under the same name and priority. Flag 64 puts the
// stream under an uncached, aligned reader. False when any reopening failed. An archive whose file
// cannot be opened again keeps its old stream; one that was closed and did not open again leaves its
// entry lost: an input that no newer archive of the channel holds then fails with the reopening's
// error, and no older archive stands in for the lost one.
constexpr uint32_t kReopenUncached = 64;
bool ReopenArchives(uint32_t flags);

// The retry policy's clock (seconds) and limits; tests replace them. Null clock: the system's.
struct RetryPolicy {
    uint32_t (*seconds)() = nullptr;
    uint32_t maximumAttempts = 49;
    uint32_t maximumSeconds = 60;
};
void SetRetryPolicy(const RetryPolicy& policy);

class Repack final : public Operation {
public:
    static OpResult Create(std::unique_ptr<Operation>& out, const char* const* attributes);

    OpResult Validate() override;
    OpResult CalculateDiskSpace() override;
    OpResult ConflictCheck() override;
    OpResult Preflight() override;
    OpResult Execute() override;
    OpResult Postflight() override;

    // Gives the operation its converter; a second one is an error.
    OpResult SetConverterTo(std::unique_ptr<Converter> converter);
    // Picks the converter by its keyword.
    OpResult SetConverterType(const char* keyword);

    uint32_t input0Channel = 0;
    uint32_t input1Channel = 1;
    std::string input0;
    std::string input1;
    std::string to;
    std::string options;
    std::unique_ptr<Converter> converter;
    uint32_t declaredSize = kNoDeclaredSize;
    uint8_t approximate = 0;

    static constexpr uint32_t kNoDeclaredSize = 0xFFFFFFFFu;
};

class OpenRepackTarget final : public Operation {
public:
    enum TargetType : uint32_t { kTypeNone = 0, kTypeKEG = 1, kTypeFile = 2, kTypeFork = 3 };

    static OpResult Create(std::unique_ptr<Operation>& out, const char* const* attributes);

    OpResult Validate() override;
    OpResult CalculateDiskSpace() override;
    OpResult ConflictCheck() override;
    OpResult Preflight() override;
    OpResult Execute() override;
    OpResult Postflight() override;

    OpResult SetRepackType(const char* keyword);

    uint32_t type = kTypeNone;
    ConflictResolution conflict;
    UninstallInfo uninstall;
    std::string container;
    std::string options;

private:
    // Makes the phase's target and makes it the current one. Blocks do not nest: a target that is
    // still current is refused, so every target made is released at the end of its phase.
    OpResult CreateTarget();
};

class CloseRepackTarget final : public Operation {
public:
    static OpResult Create(std::unique_ptr<Operation>& out, const char* const* attributes);

    OpResult Validate() override { return OpResult(); }
    OpResult CalculateDiskSpace() override;
    OpResult ConflictCheck() override;
    OpResult Preflight() override;
    OpResult Execute() override;
    OpResult Postflight() override;
};
