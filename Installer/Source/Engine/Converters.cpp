#include "Installer/Source/Engine/Converters.h"

#include "Installer/Source/Engine/InstallerBSDiff.h"
#include "Installer/Source/Engine/InstallerEngine.h"
#include "Installer/Source/Engine/RepackTarget.h"
#include <algorithm>
#include <cstring>
#include <vector>

#include "Installer/Source/Runtime/InstallerFile.h"
#include "Installer/Source/Runtime/InstallerOgg.h"
#include "Installer/Source/Runtime/InstallerStrings.h"
#include "Installer/Source/Runtime/KEGArchive.h"
#include "Installer/Source/Runtime/ProgressRange.h"

namespace {

// 12 MiB in all: static storage, so that no thread's stack has to hold them. Each keeps its heap
// block between operations: the outputs of a patch are mostly of about the same size as the last.
struct WorkBuffers {
    RepackWorkBuffer buffers[3];
    WorkBuffers()
    {
        for (RepackWorkBuffer& buffer : buffers) buffer.KeepHeapBlock(true);
    }
};
WorkBuffers gWorkBuffers;

}  // namespace

RepackWorkBuffer& GetRepackWorkBuffer(int index) { return gWorkBuffers.buffers[index < 0 ? 0 : index > 2 ? 2 : index]; }

void ReleaseRepackWorkBuffers()
{
    for (RepackWorkBuffer& buffer : gWorkBuffers.buffers) buffer.Release();
}

namespace {

// Runs attempt(&stop) under the retry policy until one ends below an error, or one sets stop (a
// failure no retry can mend); then writes the output as one piece.
template <class Attempt>
OpResult RetryThenWrite(Attempt attempt, RepackTarget* target, RepackWorkBuffer& output, const std::string& to,
                        const std::string& inputName, const std::string& options)
{
    RetryState retry;
    OpResult result;
    bool stop = false;
    while (!stop && retry.ShouldRetry(result)) {
        result = attempt(&stop);
        if (result.code < kResultError) break;
    }
    retry.Finish();
    if (!stop && result.code < kResultError)
        result.Merge(Converter::WriteBuffer(target, output, to, inputName, options));
    return result;
}

}  // namespace

// A patch record read from its archive or file in pieces while it is applied, so that only the
// source and the output are held whole.
class RecordInput final : public PTCRecordSource {
public:
    OpResult Open(const std::string& name, const ArchiveStack& stack)
    {
        uint64_t size = 0;
        OpResult result = Converter::OpenSizedInput(name, stack, &keg_, &disk_, &size, nullptr, "Converter::Load");
        if (result.code >= kResultError) return result;
        size_ = uint32_t(size);
        // A small record is read whole in one request: applying it asks for its header and then for
        // each of its blocks from the front, which would each be a read of the archive.
        if (size_ <= kReadWholeUpTo) {
            whole_.resize(size_);
            if (!Read(0, size_, whole_.data())) return Converter::LoadError(keg_, disk_);
            held_ = true;
        }
        if (!Read(0, std::min<uint32_t>(size_, kPTCHeaderSize), header_)) return Converter::LoadError(keg_, disk_);
        return result;
    }
    bool NeedsSource() const { return PTCNeedsSource(header_, size_); }
    // GWUpdate::PTCApply, with a failed read reported as the media error it is.
    OpResult Apply(const std::string& patchName, const RepackWorkBuffer& source, uint32_t crc, RepackWorkBuffer& output)
    {
        OpResult result = GWUpdate::PTCApply(patchName.c_str(), source.data, source.size, crc, *this, output);
        return failed_ ? Converter::LoadError(keg_, disk_) : result;
    }

    uint32_t Size() const override { return size_; }
    bool Read(uint64_t offset, uint32_t count, void* into) override
    {
        if (held_) {
            // Bytes past the end are what the archive could not give either.
            if (offset > size_ || count > size_ - offset) failed_ = true;
            if (!failed_ && count != 0) std::memcpy(into, whole_.data() + offset, count);
            return !failed_;
        }
        if (!failed_ && Converter::ReadInput(keg_, disk_, offset, count, into).code >= kResultWarning) failed_ = true;
        return !failed_;
    }

private:
    static constexpr uint32_t kReadWholeUpTo = 0x10000;

    KEGFile keg_;
    InstallerFile disk_;
    std::vector<uint8_t> whole_;
    bool held_ = false;
    uint32_t size_ = 0;
    uint8_t header_[kPTCHeaderSize] = {};
    bool failed_ = false;
};

OpResult PassthroughConverter::Repack(RepackTarget* target, const std::string& input0, ArchiveStack& stack0,
                                      const std::string&, ArchiveStack&, const std::string& to,
                                      const std::string& options, uint32_t declaredSize, bool approximate)
{
    KEGFile keg;
    InstallerFile disk;
    uint64_t size = 0;
    OpResult overall = OpenSizedInput(input0, stack0, &keg, &disk, &size, nullptr, "PassthroughConverter::Repack");
    if (overall.code >= kResultError) return overall;
    // The targets count in 32 bits; an input they cannot take is refused before anything is written.
    if (size >= kUnknownOutputSize)
        return OpResult(kResultError, PlainFormat("\"%s\" is too large to install (%llu bytes). "
                                                  "(PassthroughConverter::Repack)",
                                                  ToNativePath(input0), static_cast<unsigned long long>(size)));
    const uint32_t chunk = target->CanWriteInPieces() && size >= kStreamFrom ? kChunkBytes : uint32_t(size);
    RepackWorkBuffer& buffer = GetRepackWorkBuffer(0);

    ProgressRangeStack& progress = GetProgressRangeStack();
    RetryState retry;
    OpResult attempt;
    while (retry.ShouldRetry(attempt)) {
        attempt = OpResult();
        overall.Merge(target->Open(to, input0, uint32_t(size), options));
        if (overall.code >= kResultError) {
            retry.Finish();
            return overall;
        }
        bool keep = true;
        for (uint64_t offset = 0; offset < size;) {
            const uint32_t n = uint32_t(std::min<uint64_t>(chunk, size - offset));
            if (ReadInput(keg, disk, offset, n, buffer).code >= kResultWarning) {
                attempt = LoadError(keg, disk);
                break;
            }
            progress.SetProgress(float(double(offset + n / 2) / double(size)));
            if (GetInstallerEngine().IsCanceled()) {
                overall.Merge(OpResult(kResultCanceled, LocalizedFormat("{InstallCanceled}")));
                keep = false;
                break;
            }
            overall.Merge(target->Write(buffer.data, n));
            if (overall.code >= kResultError) {
                keep = false;
                break;
            }
            progress.SetProgress(float(double(offset + n) / double(size)));
            offset += n;
        }
        if (attempt.code < kResultError) {
            // A cancelled or failed copy is discarded rather than left half written.
            overall.Merge(keep ? target->Close() : target->Abort());
            break;
        }
        attempt.Merge(target->Abort());
    }
    retry.Finish();
    overall.Merge(attempt);
    if (overall.code < kResultWarning && size != declaredSize && !approximate)
        overall.Merge(OpResult(kResultWarning,
                               PlainFormat("File size of \"%s\" (%u bytes) doesn't match installer file list size "
                                           "(%u bytes). (PassthroughConverter::Repack)",
                                           ToNativePath(input0), uint32_t(size), declaredSize)));
    return overall;
}

OpResult EmptyFileConverter::Repack(RepackTarget* target, const std::string&, ArchiveStack&, const std::string&,
                                    ArchiveStack&, const std::string& to, const std::string& options, uint32_t, bool)
{
    RepackWorkBuffer& buffer = GetRepackWorkBuffer(0);
    buffer.Allocate(0);
    return WriteBuffer(target, buffer, to, std::string(), options);
}

OpResult KegCopyConverter::Repack(RepackTarget* target, const std::string& input0, ArchiveStack& stack0,
                                  const std::string&, ArchiveStack&, const std::string& to, const std::string&,
                                  uint32_t, bool)
{
    KEGFile keg;
    std::string path;
    OpResult result = OpenInput(input0, stack0, &keg, nullptr, &path, nullptr);
    if (result.code >= kResultError) return result;
    result.Merge(target->DoKEGCopy(keg, to));
    return result;
}

OpResult DeleteMarkerConverter::Repack(RepackTarget* target, const std::string&, ArchiveStack&, const std::string&,
                                       ArchiveStack&, const std::string& to, const std::string&, uint32_t, bool)
{
    KFileArchiveHandle archive = nullptr;
    OpResult result = target->GetKEGArchive(&archive);
    if (result.code >= kResultError) return result;
    if (!KFileCreateDeleteMarker(archive, to.c_str()))
        return OpResult(kResultError, LocalizedFormat("{ErrorWriting%s} {ContactTechSupport} "
                                                      "(DeleteMarkerConverter::Repack)",
                                                      ToNativePath(GetArchiveDisplayName(archive))));
    return result;
}

OpResult OggConverter::Repack(RepackTarget* target, const std::string& input0, ArchiveStack& stack0, const std::string&,
                              ArchiveStack&, const std::string& to, const std::string& options, uint32_t, bool)
{
    RepackWorkBuffer& ogg = GetRepackWorkBuffer(0);
    RepackWorkBuffer& sound = GetRepackWorkBuffer(1);
    const auto attempt = [&](bool*) {
        OpResult result = Load(input0, stack0, ogg, nullptr);
        if (result.code < kResultError) result.Merge(InstallerDecompressOgg(ogg.data, ogg.size, sound));
        return result;
    };
    return RetryThenWrite(attempt, target, sound, to, input0, options);
}

OpResult PatchConverter::Repack(RepackTarget* target, const std::string& input0, ArchiveStack& stack0,
                                const std::string& input1, ArchiveStack& stack1, const std::string& to,
                                const std::string& options, uint32_t, bool)
{
    RepackWorkBuffer& source = GetRepackWorkBuffer(0);
    RepackWorkBuffer& output = GetRepackWorkBuffer(2);
    const auto attempt = [&](bool*) {
        RecordInput record;
        OpResult result = record.Open(input1, stack1);
        if (result.code >= kResultError) return result;
        uint32_t crc = 0;
        source.Allocate(0);
        if (record.NeedsSource()) {
            result.Merge(Load(input0, stack0, source, &crc));
            if (result.code >= kResultError) return result;
        }
        result.Merge(record.Apply(input1, source, crc, output));
        return result;
    };
    return RetryThenWrite(attempt, target, output, to, input0, options);
}

OpResult CopyPatchConverter::Repack(RepackTarget* target, const std::string& input0, ArchiveStack& stack0,
                                    const std::string&, ArchiveStack&, const std::string& to,
                                    const std::string& options, uint32_t, bool)
{
    RepackWorkBuffer& none = GetRepackWorkBuffer(0);
    RepackWorkBuffer& output = GetRepackWorkBuffer(1);
    const auto attempt = [&](bool* stop) {
        RecordInput record;
        OpResult result = record.Open(input0, stack0);
        if (result.code >= kResultError) return result;
        if (record.NeedsSource()) {
            *stop = true;
            return OpResult(kResultError,
                            PlainFormat("The source data for a patch file could not be located. (Patch: \"%s\". "
                                        "Output: \"%s\".) (CopyPatchConverter::Repack)",
                                        ToNativePath(input0), ToNativePath(to)));
        }
        none.Allocate(0);
        result.Merge(record.Apply(input0, none, 0, output));
        return result;
    };
    return RetryThenWrite(attempt, target, output, to, input0, options);
}
