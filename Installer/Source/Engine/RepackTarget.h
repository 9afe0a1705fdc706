// Where the outputs of repack operations go. A repack_into block makes one target for every phase:
// FileTarget writes each output as a plain file, ForkTarget into the data or resource fork of a file
// (the input's "DF." or "RF." prefix decides), KEGTarget as a stored file of one KEG archive. Every
// target plans what it writes with the conflict manager, writes under the working paths the plan
// assigned, and counts the bytes it wrote in the installer state.
//
// For each output a converter calls Open, then Write once or more (once when CanWriteInPieces is
// false), then Close or Abort. Names are relative to the installer state's current target path.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Installer/Source/Engine/ConflictResolution.h"
#include "Installer/Source/Engine/UninstallInfo.h"
#include "Installer/Source/Runtime/InstallerFile.h"
#include "Installer/Source/Runtime/OpResult.h"
#include "Source/Packages/Kegfile/KFile.h"

class KEGFile;

// The size announced at Open when the converter does not know it.
constexpr uint32_t kUnknownOutputSize = 0xFFFFFFFFu;

class RepackTarget {
public:
    RepackTarget(const ConflictResolution& conflict, const UninstallInfo* uninstall);
    virtual ~RepackTarget();
    RepackTarget(const RepackTarget&) = delete;
    RepackTarget& operator=(const RepackTarget&) = delete;

    // Whether one output may arrive in several Write calls.
    virtual bool CanWriteInPieces() = 0;
    // Plans an output of the name (conflict check).
    virtual OpResult ConflictCheckFile(const std::string& name) = 0;
    // Plans the container itself (conflict check).
    virtual OpResult ConflictCheckContainer() = 0;
    // Waits until nothing running holds the output (preflight).
    virtual OpResult WaitUntilClosed(const std::string& name) = 0;
    virtual OpResult Open(const std::string& name, const std::string& inputName, uint32_t size,
                          const std::string& options) = 0;
    virtual OpResult Write(const void* data, uint32_t size) = 0;
    virtual OpResult Close() = 0;
    // Discards the output begun by Open.
    virtual OpResult Abort() = 0;
    virtual OpResult Postflight(const std::string& name) = 0;
    // Finishes the target and destroys it; the pointer is invalid afterwards.
    virtual OpResult ReleaseTarget() = 0;
    virtual float GetTimeFactor() = 0;
    virtual float GetSizeFactor() = 0;
    // A stored copy of an archived file; only a KEG target has one.
    virtual OpResult DoKEGCopy(KEGFile& source, const std::string& name);
    // The target's archive, opened or created on first use; only a KEG target has one.
    virtual OpResult GetKEGArchive(KFileArchiveHandle* archive);

    // ---- What the repack operation tells the target about each output (execute phase). An output
    // that its operation did not complete is never committed: what stood at its place stays.

    // A new output begins.
    void BeginOutput() { outputAborted_ = false; }
    // The output begun was discarded (Abort) and not written again since.
    bool OutputAborted() const { return outputAborted_; }
    // The operation completed the output.
    void KeepOutput() { ++keptOutputs_; }
    // The operation did not complete the output of the name: what it made goes, and what stood at
    // its place stays.
    virtual OpResult DropOutput(const std::string& name);
    // The end of the block in the execute phase, before the release.
    virtual OpResult EndOutputs() { return OpResult(); }

protected:
    ConflictResolution conflict_;
    const UninstallInfo* uninstall_;
    bool outputAborted_ = false;
    uint32_t keptOutputs_ = 0;
};

// What the two targets that write disk files share: each output is a file planned with the
// conflict manager, and a discarded output is cut to 0 bytes.
class DiskFileTarget : public RepackTarget {
public:
    DiskFileTarget(const ConflictResolution& conflict, const UninstallInfo* uninstall);

    OpResult ConflictCheckFile(const std::string& name) override;
    OpResult ConflictCheckContainer() override { return OpResult(); }
    OpResult Abort() override;
    OpResult DropOutput(const std::string& name) override;
    OpResult ReleaseTarget() override;
    float GetTimeFactor() override { return 1.0f; }
    float GetSizeFactor() override { return 1.0f; }

protected:
    // Opens the working file of target path + name after the current pass and notes its size.
    OpResult OpenOutput(const std::string& name, bool resourceFork);
    // Writes to the open file and notes the size it has afterwards.
    OpResult WriteOutput(uint64_t offset, uint32_t size, const void* bytes);
    // Counts the bytes, cuts the file to the length written and closes it. A file that holds exactly
    // that length already is left as it is: an output written from the start over an empty working
    // file needs no cut.
    OpResult Finish(uint64_t counted, uint64_t length);

    InstallerFile file_;

private:
    static constexpr uint64_t kUnknownSize = ~uint64_t(0);
    uint64_t fileSize_ = kUnknownSize;  // what the open file holds
};

class FileTarget final : public DiskFileTarget {
public:
    FileTarget(const ConflictResolution& conflict, const UninstallInfo* uninstall);

    bool CanWriteInPieces() override { return true; }
    OpResult WaitUntilClosed(const std::string& name) override;
    OpResult Open(const std::string& name, const std::string& inputName, uint32_t size,
                  const std::string& options) override;
    OpResult Write(const void* data, uint32_t size) override;
    // Cuts the file to what was written, so that a shorter output over a longer one leaves no tail.
    OpResult Close() override;
    OpResult Postflight(const std::string& name) override;

    // ---- Outputs made ahead of their turn (execute phase): a run of patch operations has its
    // outputs written on several threads when the first has its turn, and each reports its own at
    // its turn (PatchAhead).

    // The working path an output of the name goes to; empty when it has none.
    static std::string WorkingPathOf(const std::string& name);
    // Writes a whole output to its working file, from any thread: what Open, Write and Close do to
    // the file, without their message and count. False when anything failed or said anything; the
    // file may then hold anything, which the output's turn writes again or drops.
    static bool WriteAhead(const std::string& workingPath, const void* data, uint32_t size);
    // At its turn, the message and the count of an output of the name made ahead, as Open, Write
    // and Close give them.
    OpResult NoteWrittenAhead(const std::string& name, uint32_t size);

private:
    uint64_t writeOffset_ = 0;
};

class ForkTarget final : public DiskFileTarget {
public:
    ForkTarget(const ConflictResolution& conflict, const UninstallInfo* uninstall);

    bool CanWriteInPieces() override { return false; }
    OpResult WaitUntilClosed(const std::string&) override { return OpResult(); }
    OpResult Open(const std::string& name, const std::string& inputName, uint32_t size,
                  const std::string& options) override;
    // The whole output at offset 0. A data-fork output that ends in a ":VER" trailer of eight
    // little-endian words has its flags applied: 1 drops the trailer, 2 sets the type and creator
    // codes (words 3 and 4), 8 the Finder flags (the upper half of word 2).
    OpResult Write(const void* data, uint32_t size) override;
    OpResult Close() override;
    OpResult Postflight(const std::string&) override { return OpResult(); }

private:
    uint32_t fork_ = 0;  // 0 data fork, 1 resource fork
    uint32_t announcedSize_ = 0;
    uint64_t written_ = 0;
};

class KEGTarget final : public RepackTarget {
public:
    // archivePath: target path + container. Options: "type_and_creator/TTTTCCCC",
    // "compression_ratio/<float>", "disable_compression/<int>".
    KEGTarget(const std::string& archivePath, const ConflictResolution& conflict, const UninstallInfo* uninstall,
              const std::string& options);
    ~KEGTarget() override;

    bool CanWriteInPieces() override { return true; }
    OpResult ConflictCheckFile(const std::string&) override { return OpResult(); }
    OpResult ConflictCheckContainer() override;
    OpResult WaitUntilClosed(const std::string&) override { return OpResult(); }
    // Outputs named *.keg, *.avi, *.zip, *.mp3, *.smk and *.bik are stored uncompressed. The option
    // "delete_marker/<any>" puts a delete marker of the name first.
    OpResult Open(const std::string& name, const std::string& inputName, uint32_t size,
                  const std::string& options) override;
    OpResult Write(const void* data, uint32_t size) override;
    // An output that was never written makes no entry.
    OpResult Close() override;
    // Removes the entry only when this output made it.
    OpResult Abort() override;
    // Removes what the output made and puts back the entry of the name as the archive that stood
    // there held it (a file or a delete marker).
    OpResult DropOutput(const std::string& name) override;
    // A block that kept no output leaves what stood at the archive's place as it was, and where
    // nothing stood makes nothing.
    OpResult EndOutputs() override;
    OpResult Postflight(const std::string&) override { return OpResult(); }
    // Flushes and closes the archive (always, even after a failure), then sets the archive file's
    // codes; the first failure is the result.
    OpResult ReleaseTarget() override;
    float GetTimeFactor() override { return 6.0f; }
    float GetSizeFactor() override { return compressionRatio_; }
    OpResult DoKEGCopy(KEGFile& source, const std::string& name) override;
    OpResult GetKEGArchive(KFileArchiveHandle* archive) override;

    uint32_t GetTypeCode() const { return typeCode_; }
    uint32_t GetCreatorCode() const { return creatorCode_; }
    bool IsCompressionDisabled() const { return compressionDisabled_; }

    // Bytes written through the target after which the archive is flushed.
    static constexpr uint32_t kFlushInterval = 0x3FFFFFF;

private:
    OpResult FlushIfNeeded();
    // Adds the growth of the archive file since the last measurement to the installer state.
    OpResult MeasureArchive(const char* caller);
    std::string EntryName() const;

    KFileArchiveHandle archive_ = nullptr;
    std::string archivePath_;
    uint64_t knownArchiveSize_ = 0;
    KFileFileHandle file_ = nullptr;
    bool fileWritten_ = false;
    std::string name_;
    uint32_t createFlags_ = 0;
    uint32_t remaining_ = 0;
    uint32_t written_ = 0;
    uint32_t writtenAtLastFlush_ = 0;
    float compressionRatio_ = 0.5f;
    uint32_t typeCode_ = 0;
    uint32_t creatorCode_ = 0;
    bool compressionDisabled_ = false;
};

// The pairs of "name/value/name/value...", up to the first empty name or value.
std::vector<std::pair<std::string, std::string>> ReadRepackOptions(const std::string& options);

// The type and creator codes of an 8-character "type_and_creator" value (first character in the
// highest byte); false for another length.
bool ParseTypeAndCreator(const std::string& value, uint32_t* type, uint32_t* creator);
