// The converters of the repack operation, one per keyword of its type attribute:
//   raw           the input copied unchanged, streamed in 512 KiB pieces when it is large
//   emptyfile     an empty output
//   kegcopy       the stored bytes of an archived file copied into the target archive
//   deletemarker  a delete marker in the target archive
//   ogg           the Ogg sound decoded into a WAV image
//   patch         a patch record (input1) applied to the old file (input0)
//   copypatch     a patch record that carries its whole output
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "Installer/Source/Engine/Repack.h"

class PassthroughConverter final : public Converter {
public:
    OpResult Repack(RepackTarget* target, const std::string& input0, ArchiveStack& stack0, const std::string& input1,
                    ArchiveStack& stack1, const std::string& to, const std::string& options, uint32_t declaredSize,
                    bool approximate) override;

    // Pieces of a large input bound for a target that takes pieces.
    static constexpr uint32_t kChunkBytes = 0x80000;
    static constexpr uint32_t kStreamFrom = 0x400000;
};

class EmptyFileConverter final : public Converter {
public:
    OpResult Repack(RepackTarget* target, const std::string& input0, ArchiveStack& stack0, const std::string& input1,
                    ArchiveStack& stack1, const std::string& to, const std::string& options, uint32_t declaredSize,
                    bool approximate) override;
    bool AcceptsInputCount(uint32_t count) override { return count == 0; }
};

class KegCopyConverter final : public Converter {
public:
    OpResult Repack(RepackTarget* target, const std::string& input0, ArchiveStack& stack0, const std::string& input1,
                    ArchiveStack& stack1, const std::string& to, const std::string& options, uint32_t declaredSize,
                    bool approximate) override;
    float GetTimeFactor() override { return 0.2f; }
};

class DeleteMarkerConverter final : public Converter {
public:
    OpResult Repack(RepackTarget* target, const std::string& input0, ArchiveStack& stack0, const std::string& input1,
                    ArchiveStack& stack1, const std::string& to, const std::string& options, uint32_t declaredSize,
                    bool approximate) override;
    bool AcceptsInputCount(uint32_t count) override { return count == 0; }
};

class OggConverter final : public Converter {
public:
    OpResult Repack(RepackTarget* target, const std::string& input0, ArchiveStack& stack0, const std::string& input1,
                    ArchiveStack& stack1, const std::string& to, const std::string& options, uint32_t declaredSize,
                    bool approximate) override;
    float GetSizeFactor() override { return 12.0f; }
    float GetTimeFactor() override { return 18.0f; }
};

class PatchConverter final : public Converter {
public:
    OpResult Repack(RepackTarget* target, const std::string& input0, ArchiveStack& stack0, const std::string& input1,
                    ArchiveStack& stack1, const std::string& to, const std::string& options, uint32_t declaredSize,
                    bool approximate) override;
    float GetTimeFactor() override { return 1.5f; }
    bool AcceptsInputCount(uint32_t count) override { return count == 2; }
};

class CopyPatchConverter final : public Converter {
public:
    OpResult Repack(RepackTarget* target, const std::string& input0, ArchiveStack& stack0, const std::string& input1,
                    ArchiveStack& stack1, const std::string& to, const std::string& options, uint32_t declaredSize,
                    bool approximate) override;
};

// The outputs of a run of patch operations into plain files, made together on several threads when
// the first operation of the run has its turn; each operation then reports its own at its turn
// (FileTarget::NoteWrittenAhead). An output that cannot be made here for any reason, or whose
// making says anything at all (a warning of the record, a failed read or write), is simply not
// made: its operation makes it at its turn the ordinary way, so that its failure, retries and
// messages are those of its turn. Nothing here reports, counts or shows anything, and every
// thread that takes part has finished when Make returns.
class PatchAhead {
public:
    // The sources and outputs held at once by the outputs being made are at most this many bytes,
    // except that one output alone is always made: large files are made a few at a time.
    static constexpr uint64_t kMemoryBudget = uint64_t(128) << 20;

    PatchAhead();
    ~PatchAhead();
    PatchAhead(const PatchAhead&) = delete;
    PatchAhead& operator=(const PatchAhead&) = delete;

    // Adds the output of a patch operation (on the thread that runs the install): its inputs are
    // found as the converter would find them, workingPath is where its target would write it. An
    // output whose inputs are not where the converter would read them is added all the same, and
    // never made.
    void Add(const std::string& input0, const ArchiveStack& stack0, const std::string& input1,
             const ArchiveStack& stack1, const std::string& workingPath);
    // The path its source is read from on disk; empty for a source in an archive or none found.
    const std::string& SourcePathOf(size_t i) const;
    // Takes the output added last out again.
    void DropLast();
    // Makes every output added, the calling thread taking part. Stops taking new ones once the
    // install is cancelled.
    void Make();
    // Make in two steps, for a caller with something of its own to do meanwhile: Start sets the
    // pool's workers to the outputs, and Finish has the calling thread take part until all are
    // made. Nothing may be added between them, and a started PatchAhead is finished before it goes.
    void Start();
    void Finish();
    size_t Count() const { return outputs_.size(); }
    // The size of output i once made; kUnknownOutputSize when it was not.
    uint32_t MadeSize(size_t i) const;

private:
    struct Output;
    struct Shared;
    struct Buffers;
    static void MakeShare(void* shared);
    // Makes the output; false when it was given back (Shared::Hold).
    static bool MakeOne(Shared& shared, Buffers& buffers, Output& output);

    std::vector<std::unique_ptr<Output>> outputs_;
    // While started: what the threads share, and the workers making outputs.
    struct Started;
    std::unique_ptr<Started> started_;
};
