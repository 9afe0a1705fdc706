// Small helpers shared by the archive library's tests.
#pragma once

#include "MemoryUnit.h"

#include "Source/Packages/IOUnit/IOFileUnit.h"
#include "Source/Packages/Kegfile/KFile.h"
#include "Source/System/ErrorStack/ErrorStack.h"
#include "Source/System/File/File.h"

#include <string>
#include <vector>

namespace KegTest {

// Opens an archive over a memory unit holding the bytes; the unit stays reachable through *unitOut
// (with a reference of the caller's) when asked.
inline KFileArchiveHandle OpenImage(const std::vector<uint8_t>& bytes, int32_t priority = 0, uint32_t flags = 0,
                                    StreamsTest::MemoryUnit** unitOut = nullptr, const char* name = "image")
{
    StreamsTest::MemoryUnit* unit = StreamsTest::MemoryUnit::Create(bytes);
    KFileArchiveHandle archive = nullptr;
    const bool opened = KFileOpenArchiveUnit(unit, name, priority, flags, &archive);
    if (unitOut) {
        *unitOut = unit;
        return opened ? archive : nullptr;
    }
    IOUnit::Release(unit);
    return opened ? archive : nullptr;
}

// A new, empty archive made by the library over a memory unit, which stays reachable through
// *unitOut with a reference of the caller's; null when it cannot be made.
inline KFileArchiveHandle CreateInMemory(StreamsTest::MemoryUnit** unitOut, const char* name = "memory")
{
    *unitOut = StreamsTest::MemoryUnit::Create();
    KFileArchiveHandle archive = nullptr;
    return KFileCreateArchiveUnit(*unitOut, name, 0, 0, &archive) ? archive : nullptr;
}

// The whole file, or "<missing>" when it does not load.
inline std::string Load(KFileArchiveHandle archive, const char* name, uint32_t lookupFlags = 0)
{
    void* data = nullptr;
    uint32_t size = 0;
    if (!KFileLoadFile(archive, name, &data, &size, 1, lookupFlags)) return "<missing>";
    std::string text(static_cast<const char*>(data), size);
    KFileUnloadFile(data);
    return text;
}

// The text of the newest record on the calling thread's error stack.
inline std::string LastPosted()
{
    const Tarnwick::ErrorStack::Record* record = Tarnwick::File::GetErrorStack();
    return record && record->text ? record->text : "";
}

// A new archive file at path, made through the library; null when it cannot be made.
inline KFileArchiveHandle CreateArchiveFile(const std::string& path)
{
    IOUnit* unit = IOFileUnit::Create(path.c_str(), 0x407);
    if (!unit) return nullptr;
    KFileArchiveHandle archive = nullptr;
    KFileCreateArchiveUnit(unit, path.c_str(), 0, 0, &archive);
    IOUnit::Release(unit);
    return archive;
}

inline bool WriteFile(KFileArchiveHandle archive, const char* name, const std::string& data, uint32_t flags = 0)
{
    KFileFileHandle file = nullptr;
    if (!KFileCreateFile(archive, name, data.size(), flags, &file)) return false;
    const bool written = data.empty() || KFileWriteFile(file, data.data(), uint32_t(data.size()));
    return KFileCloseFile(file) && written;
}

}  // namespace KegTest
