#include "Installer/Source/Engine/Converters.h"

#include "Installer/Source/Engine/InstallerEngine.h"
#include "Installer/Source/Engine/RepackTarget.h"
#include <algorithm>

#include "Installer/Source/Runtime/InstallerFile.h"
#include "Installer/Source/Runtime/InstallerOgg.h"
#include "Installer/Source/Runtime/InstallerStrings.h"
#include "Installer/Source/Runtime/KEGArchive.h"
#include "Installer/Source/Runtime/ProgressRange.h"

namespace {

// 12 MiB in all: static storage, so that no thread's stack has to hold them.
RepackWorkBuffer gWorkBuffers[3];

}  // namespace

RepackWorkBuffer& GetRepackWorkBuffer(int index) { return gWorkBuffers[index < 0 ? 0 : index > 2 ? 2 : index]; }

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
    const uint32_t chunk =
        target->CanWriteInPieces() && size >= kStreamFrom ? kChunkBytes : uint32_t(size);
    RepackWorkBuffer& buffer = GetRepackWorkBuffer(0);
    buffer.Allocate(0);
    buffer.Allocate(chunk);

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
            if (ReadInput(keg, disk, offset, n, buffer.data).code >= kResultWarning) {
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

OpResult OggConverter::Repack(RepackTarget* target, const std::string& input0, ArchiveStack& stack0,
                              const std::string&, ArchiveStack&, const std::string& to, const std::string& options,
                              uint32_t, bool)
{
    RepackWorkBuffer& ogg = GetRepackWorkBuffer(0);
    RepackWorkBuffer& sound = GetRepackWorkBuffer(1);
    RetryState retry;
    OpResult result;
    while (retry.ShouldRetry(result)) {
        result = Load(input0, stack0, ogg, nullptr);
        if (result.code < kResultError) result.Merge(InstallerDecompressOgg(ogg.data, ogg.size, sound));
        if (result.code < kResultError) break;
    }
    retry.Finish();
    if (result.code < kResultError) result.Merge(WriteBuffer(target, sound, to, input0, options));
    return result;
}
