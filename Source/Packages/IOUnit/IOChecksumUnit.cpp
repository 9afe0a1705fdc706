#include "Source/Packages/IOUnit/IOChecksumUnit.h"

#include "Source/Packages/Kegfile/KFileArchive.h"
#include "Source/Packages/Kegfile/WorkerPool.h"
#include "Source/System/Memory/Memory.h"
#include "Source/System/Time/Time.h"

#include <algorithm>

namespace Memory = Tarnwick::Memory;

// What a pool worker digests while the calling thread writes the same bytes to the parent.
struct IOChecksumUnit::WriteDigest {
    IOChecksumUnit* unit;
    const uint8_t* data;
    uint64_t offset;
    uint64_t length;
    bool advanced;
};

namespace {

// Without a parent or a callback there is nothing to digest for: the parent itself stands in.
template <class Kind, class Callback>
IOUnit* MakeChecksumUnit(IOUnitContainer* container, uint64_t totalSize, Callback callback, bool completeOnFinish,
                         IOChecksumUnit** out, IOUnit* parent)
{
    IOChecksumUnit* unit = nullptr;
    if (parent != nullptr && callback != nullptr) {
        unit = IOUnitContainer::New<Kind>(container, totalSize, callback, completeOnFinish, parent);
    }
    if (out != nullptr) {
        *out = unit;
    }
    return unit != nullptr ? unit : parent;
}

}  // namespace

IOChecksumUnit::IOChecksumUnit(uint8_t owns, uint64_t totalSize_, bool completeOnFinish_, IOUnit* parent_)
    : IOUnitOfType(owns, parent_), context(nullptr), position(0), totalSize(totalSize_),
      completeOnFinish(completeOnFinish_)
{}

void IOChecksumUnit::SetContext(void* context_) { context = context_; }

bool IOChecksumUnit::Advance(const uint8_t* data, uint64_t offset, uint64_t length)
{
    // Only bytes that continue the digest in order count.
    if (offset + length <= position || offset > position) {
        return false;
    }
    const uint64_t skip = position - offset;
    Update(data + skip, uint32_t(length - skip));
    position = offset + length;
    return true;
}

bool IOChecksumUnit::Completed(bool advanced)
{
    // The digest completes once, with the bytes that brought the position to the end.
    if (!advanced || position < totalSize) {
        return true;
    }
    return Final();
}

void IOChecksumUnit::DigestJob(void* argument)
{
    WriteDigest* job = static_cast<WriteDigest*>(argument);
    job->advanced = job->unit->Advance(job->data, job->offset, job->length);
}

bool IOChecksumUnit::Read(void* buffer, uint64_t offset, uint32_t size, uint32_t* bytesRead)
{
    if (!Clamp(totalSize, offset, &size, bytesRead) || !parent->Read(buffer, offset, size, bytesRead)) {
        return false;
    }
    const uint32_t got = bytesRead != nullptr ? *bytesRead : size;
    return Completed(Advance(static_cast<const uint8_t*>(buffer), offset, got));
}

bool IOChecksumUnit::Write(const void* buffer, uint64_t offset, uint32_t size)
{
    if (!Clamp(totalSize, offset, &size, nullptr)) {
        return false;
    }
    const uint8_t* bytes = static_cast<const uint8_t*>(buffer);
    if (!(offset <= position && position < offset + size)) {
        return parent->Write(buffer, offset, size);
    }
    // The digest of these bytes runs on a worker while they go to the parent on this thread; the
    // position is the worker's until it is done.
    const uint64_t positionBefore = position;
    KeepState();
    WorkerPool* pool = GetWorkerPool();
    WorkerThread* worker = nullptr;
    pool->Acquire(1, &worker);
    WriteDigest job{this, bytes, offset, size, false};
    const bool posted = worker->Post(DigestJob, &job);
    const bool written = parent->Write(buffer, offset, size);
    if (posted) {
        worker->Wait();
    } else {
        DigestJob(&job);
    }
    pool->Release(1, &worker);
    if (!written) {
        // Bytes the parent did not take are not part of the contents yet.
        position = positionBefore;
        RestoreState();
        return false;
    }
    return Completed(job.advanced);
}

bool IOChecksumUnit::SetSize(uint64_t size) { return size <= totalSize && parent->SetSize(size); }

bool IOChecksumUnit::Finish()
{
    if (!completeOnFinish || position >= totalSize) {
        return true;
    }
    // Read the rest through this unit, so that the digest completes.
    const uint64_t chunk = std::min<uint64_t>(totalSize - position, 0x20000);
    uint8_t* scratch = static_cast<uint8_t*>(Memory::Allocate(size_t(chunk), 0, __FILE__, __LINE__, "IOChecksumUnit"));
    bool ok = true;
    while (ok && position < totalSize) {
        const uint32_t n = uint32_t(std::min<uint64_t>(totalSize - position, chunk));
        ok = Read(scratch, position, n, nullptr);
    }
    Memory::Free(scratch, 0, __FILE__, __LINE__, "IOChecksumUnit");
    return ok;
}

IOUnit* IOCrc32Unit::Create(IOUnitContainer* container, uint64_t totalSize, IOCrc32Callback callback,
                            bool completeOnFinish, IOChecksumUnit** out, IOUnit* parent)
{
    return MakeChecksumUnit<IOCrc32Unit>(container, totalSize, callback, completeOnFinish, out, parent);
}

IOCrc32Unit::IOCrc32Unit(uint8_t owns, uint64_t totalSize, IOCrc32Callback callback_, bool completeOnFinish,
                         IOUnit* parent_)
    : IOChecksumUnit(owns, totalSize, completeOnFinish, parent_), callback(callback_), crc(0)
{}

void IOCrc32Unit::Update(const void* data, uint32_t length) { crc = Tarnwick::CalculateCrc32(data, length, crc); }

bool IOCrc32Unit::Final() { return callback(context, crc); }

IOUnit* IOMd5Unit::Create(IOUnitContainer* container, uint64_t totalSize, IOMd5Callback callback, bool completeOnFinish,
                          IOChecksumUnit** out, IOUnit* parent)
{
    return MakeChecksumUnit<IOMd5Unit>(container, totalSize, callback, completeOnFinish, out, parent);
}

IOMd5Unit::IOMd5Unit(uint8_t owns, uint64_t totalSize, IOMd5Callback callback_, bool completeOnFinish, IOUnit* parent_)
    : IOChecksumUnit(owns, totalSize, completeOnFinish, parent_), callback(callback_)
{
    Tarnwick::MD5Init(&md5);
}

void IOMd5Unit::Update(const void* data, uint32_t length) { Tarnwick::MD5Update(&md5, data, length); }

bool IOMd5Unit::Final()
{
    uint8_t digest[Tarnwick::MD5DigestSize];
    Tarnwick::MD5Final(&md5, digest);
    return callback(context, digest);
}
