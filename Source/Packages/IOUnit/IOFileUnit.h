// The file unit: the bottom of every stack. It turns unit calls into File calls on one open file.
#pragma once

#include "Source/Packages/IOUnit/IOUnit.h"

class IOFileUnit final : public IOUnitOfType<kIOFileUnitType> {
public:
    // Opens path with the File::OpenFlags given. Null when the file does not open (the cause is
    // in the File module's last error); the unit's memory is then freed when it owns it.
    static IOUnit* Create(IOUnitContainer* container, const char* path, uint32_t openFlags);
    static IOUnit* Create(const char* path, uint32_t openFlags);

    // With bytesRead, a read that reaches the end of the file delivers fewer bytes; it fails when
    // it delivers none but was asked for some. Without bytesRead it fails unless all came.
    bool Read(void* buffer, uint64_t offset, uint32_t size, uint32_t* bytesRead) override;
    bool Write(const void* buffer, uint64_t offset, uint32_t size) override;
    bool Flush() override;
    // False when the file can no longer be examined.
    bool GetSize(uint64_t* size) override;
    // Cuts or extends the file to size.
    bool SetSize(uint64_t size) override;
    Tarnwick::File::Handle* GetHandle() override;
    // Closes the file; a failed close fails the release of the stack.
    bool Finish() override;

    IOFileUnit(uint8_t owns, Tarnwick::File::Handle* handle);

private:
    Tarnwick::File::Handle* handle;
};
