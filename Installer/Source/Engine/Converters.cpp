#include "Installer/Source/Engine/Converters.h"

#include "Installer/Source/Engine/InstallerBSDiff.h"
#include "Installer/Source/Engine/InstallerEngine.h"
#include "Installer/Source/Engine/RepackTarget.h"
#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

#include "Installer/Source/Runtime/InstallerFile.h"
#include "Installer/Source/Runtime/InstallerOgg.h"
#include "Installer/Source/Runtime/InstallerStrings.h"
#include "Installer/Source/Runtime/KEGArchive.h"
#include "Installer/Source/Runtime/ProgressRange.h"
#include "Source/Packages/Kegfile/KFileArchive.h"
#include "Source/Packages/Kegfile/WorkerPool.h"
#include "Source/System/ByteOrder/ByteOrder.h"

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
    ForgetOutputsMadeAhead();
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
        if (!Start(uint32_t(size))) return Converter::LoadError(keg_, disk_);
        return result;
    }
    // Open in two steps, for a record read on another thread: Locate finds it as Open does, on
    // the thread that runs the install; OpenLocated then opens a record on disk and reads as Open
    // does, on any thread, and says only whether everything went well.
    OpResult Locate(const std::string& name, const ArchiveStack& stack)
    {
        return Converter::LocateInput(name, stack, &keg_, &diskPath_, nullptr, nullptr);
    }
    bool OpenLocated()
    {
        if (!diskPath_.empty() && disk_.OpenToRead(diskPath_).code != kResultSuccess) return false;
        uint32_t size = 0;
        const bool known = keg_.IsOpen() ? keg_.GetFileSize(&size).code == kResultSuccess
                                         : disk_.GetFileSize(&size).code == kResultSuccess;
        return known && Start(size);
    }
    // Lets go of the record and of what was read of it.
    void Close()
    {
        keg_.Close();
        disk_.Close();
        std::vector<uint8_t>().swap(whole_);
        held_ = false;
    }
    bool NeedsSource() const { return PTCNeedsSource(header_, size_); }
    // The record's type and the size of the new file, as its header gives them.
    uint8_t Type() const { return size_ < kPTCHeaderSize ? 0 : header_[3]; }
    uint32_t OutputSize() const { return Tarnwick::LoadLE32(header_ + 12); }
    // GWUpdate::PTCApply, with a failed read reported as the media error it is.
    OpResult Apply(const std::string& patchName, const void* source, uint32_t sourceSize, uint32_t crc,
                   PTCOutputBuffer& output)
    {
        OpResult result = GWUpdate::PTCApply(patchName.c_str(), source, sourceSize, crc, *this, output);
        return failed_ ? Converter::LoadError(keg_, disk_) : result;
    }
    // The same without the media error, for another thread: whether the record read well.
    OpResult ApplyQuietly(const std::string& patchName, const void* source, uint32_t sourceSize, uint32_t crc,
                          PTCOutputBuffer& output)
    {
        OpResult result = GWUpdate::PTCApply(patchName.c_str(), source, sourceSize, crc, *this, output);
        if (failed_) result.code = kResultError;
        return result;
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

    bool Start(uint32_t size)
    {
        size_ = size;
        // A small record is read whole in one request: applying it asks for its header and then for
        // each of its blocks from the front, which would each be a read of the archive.
        if (size_ <= kReadWholeUpTo) {
            whole_.resize(size_);
            if (!Read(0, size_, whole_.data())) return false;
            held_ = true;
        }
        return Read(0, std::min<uint32_t>(size_, kPTCHeaderSize), header_);
    }

    KEGFile keg_;
    InstallerFile disk_;
    std::string diskPath_;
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
        result.Merge(record.Apply(input1, source.data, source.size, crc, output));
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
        result.Merge(record.Apply(input0, none.data, none.size, 0, output));
        return result;
    };
    return RetryThenWrite(attempt, target, output, to, input0, options);
}

// ---- Patch outputs made ahead

struct PatchAhead::Output {
    RecordInput record;
    bool located = false;
    std::string patchName;
    KEGFile sourceKeg;
    InstallerFile sourceDisk;
    std::string sourcePath;
    uint32_t sourceCrc = 0;
    std::string workingPath;
    // Opened by the thread that took it first; usable when everything opened well.
    bool opened = false;
    bool usable = false;
    uint32_t sourceSize = 0;
    uint32_t made = kUnknownOutputSize;
};

// The buffers of one thread making outputs ahead, the 4 MiB in place included: the repack work
// buffers belong to the install's thread. A thread keeps the blocks of its largest source and output
// for the next ones, as the work buffers do: a fresh block costs a fault for every page it fills.
struct PatchAhead::Buffers {
    RepackWorkBuffer source;
    PTCOutputBuffer output;
    // The bytes of the largest source and output kept, as counted in Shared::held.
    uint64_t keptSource = 0;
    uint64_t keptOutput = 0;

    Buffers()
    {
        source.KeepHeapBlock(true);
        output.KeepHeapBlock(true);
    }
    // Whether either may have had a block beyond its own bytes.
    bool grown = false;

    uint64_t Kept() const { return keptSource + keptOutput; }
    void Keep(uint64_t sourceBytes, uint64_t outputBytes)
    {
        keptSource = sourceBytes;
        keptOutput = outputBytes;
        grown = grown || sourceBytes > kRepackWorkBufferBytes || outputBytes > kRepackWorkBufferBytes;
    }
    // Gives the blocks back to the system at once: the blocks a thread frees would otherwise stay
    // with its arena.
    void Release()
    {
        source.Release();
        output.Release();
        if (grown) Tarnwick::Memory::ReturnFreeMemory();
        grown = false;
    }
};

// What the threads making one PatchAhead share: the outputs to take and the bytes their buffers
// hold. No thread waits for memory: one whose output does not fit beside what the others hold
// gives it back and stops, and one of those goes on to make it; large outputs are thus made by as
// many threads as the budget holds, each keeping its blocks.
struct PatchAhead::Shared {
    std::vector<std::unique_ptr<Output>>* outputs;
    std::mutex lock;
    size_t next = 0;
    std::vector<Output*> givenBack;
    uint64_t held = 0;

    // The next output to make; null when none is left or the install was cancelled, and what the
    // thread's buffers keep counts no more.
    Output* Take(Buffers& own)
    {
        std::lock_guard<std::mutex> hold(lock);
        if (!GetInstallerEngine().IsCanceled()) {
            if (!givenBack.empty()) {
                Output* output = givenBack.back();
                givenBack.pop_back();
                return output;
            }
            if (next < outputs->size()) return (*outputs)[next++].get();
        }
        held -= own.Kept();
        own.Keep(0, 0);
        return nullptr;
    }
    // Whether the thread's buffers may hold the output's source and output: when the growth of what
    // they keep fits the budget, or no other thread holds anything. Otherwise the output is given
    // back, what the buffers keep counts no more, and the thread stops: another that holds memory
    // is still taking outputs and makes it.
    bool Hold(Buffers& own, Output& output)
    {
        std::lock_guard<std::mutex> hold(lock);
        const uint64_t source = std::max(own.keptSource, uint64_t(output.sourceSize));
        const uint64_t made = std::max(own.keptOutput, uint64_t(output.record.OutputSize()));
        const uint64_t others = held - own.Kept();
        if (others == 0 || others + source + made <= kMemoryBudget) {
            held = others + source + made;
            own.Keep(source, made);
            return true;
        }
        held = others;
        own.Keep(0, 0);
        givenBack.push_back(&output);
        return false;
    }
};

struct PatchAhead::Started {
    Shared shared;
    uint32_t helpers = 0;
    WorkerThread* workers[WorkerPool::kMaxWorkersPerCall] = {};
    bool posted[WorkerPool::kMaxWorkersPerCall] = {};
};

PatchAhead::PatchAhead() = default;
PatchAhead::~PatchAhead() { Finish(); }

void PatchAhead::Add(const std::string& input0, const ArchiveStack& stack0, const std::string& input1,
                     const ArchiveStack& stack1, const std::string& workingPath)
{
    std::unique_ptr<Output> output(new Output);
    output->patchName = input1;
    output->workingPath = workingPath;
    output->located =
        !workingPath.empty() && output->record.Locate(input1, stack1).code == kResultSuccess &&
        Converter::LocateInput(input0, stack0, &output->sourceKeg, &output->sourcePath, nullptr, &output->sourceCrc)
                .code == kResultSuccess;
    if (!output->located) output->sourcePath.clear();
    outputs_.push_back(std::move(output));
}

void PatchAhead::DropLast()
{
    if (!outputs_.empty()) outputs_.pop_back();
}

const std::string& PatchAhead::SourcePathOf(size_t i) const { return outputs_[i]->sourcePath; }

uint32_t PatchAhead::MadeSize(size_t i) const { return i < outputs_.size() ? outputs_[i]->made : kUnknownOutputSize; }

bool PatchAhead::MakeOne(Shared& shared, Buffers& buffers, Output& output)
{
    // An output given back by another thread was opened by it.
    if (!output.opened) {
        output.opened = true;
        // A sound is left to its turn: its decoder is the install thread's.
        output.usable = output.located && output.record.OpenLocated() && output.record.Type() != kPTCTypeOgg;
        if (output.usable && output.record.NeedsSource()) {
            output.usable =
                output.sourcePath.empty() || output.sourceDisk.OpenToRead(output.sourcePath).code == kResultSuccess;
            output.usable =
                output.usable &&
                (output.sourceKeg.IsOpen() ? output.sourceKeg.GetFileSize(&output.sourceSize).code == kResultSuccess
                                           : output.sourceDisk.GetFileSize(&output.sourceSize).code == kResultSuccess);
        }
    }
    if (!output.usable) return true;
    if (!shared.Hold(buffers, output)) return false;
    RepackWorkBuffer& source = buffers.source;
    PTCOutputBuffer& made = buffers.output;
    source.Allocate(0);
    made.Allocate(0);
    const bool loaded =
        !output.record.NeedsSource() ||
        Converter::ReadInput(output.sourceKeg, output.sourceDisk, 0, output.sourceSize, source).code == kResultSuccess;
    if (loaded &&
        output.record.ApplyQuietly(output.patchName, source.data, source.size, output.sourceCrc, made).code ==
            kResultSuccess &&
        FileTarget::WriteAhead(output.workingPath, made.data, made.size))
        output.made = made.size;
    return true;
}

void PatchAhead::MakeShare(void* argument)
{
    Shared& shared = *static_cast<Shared*>(argument);
    std::unique_ptr<Buffers> buffers(new Buffers);
    while (Output* output = shared.Take(*buffers)) {
        if (!MakeOne(shared, *buffers, *output)) break;
        // Its inputs are not wanted any more: a run holds only the outputs' sizes at its end.
        output->record.Close();
        output->sourceKeg.Close();
        output->sourceDisk.Close();
    }
    buffers->Release();
}

void PatchAhead::Make()
{
    Start();
    Finish();
}

void PatchAhead::Start()
{
    if (outputs_.empty() || started_) return;
    started_.reset(new Started);
    started_->shared.outputs = &outputs_;
    started_->helpers = uint32_t(std::min<size_t>(WorkerPool::kMaxWorkersPerCall, outputs_.size() - 1));
    GetWorkerPool()->Acquire(started_->helpers, started_->workers);
    for (uint32_t k = 0; k < started_->helpers; ++k)
        started_->posted[k] = started_->workers[k]->Post(&MakeShare, &started_->shared);
}

void PatchAhead::Finish()
{
    if (!started_) return;
    MakeShare(&started_->shared);
    for (uint32_t k = 0; k < started_->helpers; ++k)
        if (started_->posted[k]) started_->workers[k]->Wait();
    GetWorkerPool()->Release(started_->helpers, started_->workers);
    started_.reset();
}
