// The converters of the repack operation, one per keyword of its type attribute:
//   raw           the input copied unchanged, streamed in 512 KiB pieces when it is large
//   emptyfile     an empty output
//   kegcopy       the stored bytes of an archived file copied into the target archive
//   deletemarker  a delete marker in the target archive
//   ogg           the Ogg sound decoded into a WAV image
//   patch         a patch record (input1) applied to the old file (input0)
//   copypatch     a patch record that carries its whole output
#pragma once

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
