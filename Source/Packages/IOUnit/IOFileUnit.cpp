#include "Source/Packages/IOUnit/IOFileUnit.h"

#include "Source/System/File/File.h"

namespace File = Tarnwick::File;

IOUnit* IOFileUnit::Create(IOUnitContainer* container, const char* path, uint32_t openFlags)
{
    IOFileUnit* unit = IOUnitContainer::New<IOFileUnit>(container, nullptr);
    if (!File::Open(path, openFlags, &unit->handle)) {
        IOUnitContainer::Discard(unit);
        return nullptr;
    }
    return unit;
}

IOUnit* IOFileUnit::Create(const char* path, uint32_t openFlags) { return Create(nullptr, path, openFlags); }

IOFileUnit::IOFileUnit(uint8_t owns, File::Handle* handle_) : IOUnitOfType(owns, nullptr), handle(handle_) {}

bool IOFileUnit::Read(void* buffer, uint64_t offset, uint32_t size, uint32_t* bytesRead)
{
    if (bytesRead == nullptr) {
        return File::ReadExact(handle, buffer, offset, size);
    }
    *bytesRead = size;
    // Reading nothing is no failure; a read that was asked for bytes and got none is the end.
    return File::Read(handle, buffer, offset, bytesRead) && (*bytesRead > 0 || size == 0);
}

bool IOFileUnit::Write(const void* buffer, uint64_t offset, uint32_t size)
{
    return File::WriteBytesAt(handle, buffer, offset, size);
}

bool IOFileUnit::Flush() { return File::Flush(handle); }

bool IOFileUnit::GetSize(uint64_t* size)
{
    const File::Info* info = File::GetHandleInfo(handle);
    // The layer answers a file it can no longer examine with a size of all ones.
    if (info->size == ~uint64_t(0)) {
        return false;
    }
    *size = info->size;
    return true;
}

bool IOFileUnit::SetSize(uint64_t size) { return File::SetEndOfFile(handle, size, File::kFromStart); }

File::Handle* IOFileUnit::GetHandle() { return handle; }

bool IOFileUnit::Finish()
{
    File::Handle* closing = handle;
    handle = nullptr;
    return closing == nullptr || File::Close(closing);
}
