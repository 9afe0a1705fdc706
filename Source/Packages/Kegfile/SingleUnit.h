// The single-unit stored form: a whole file kept as one unit, enciphered and compressed as a
// whole, without a sector table or checksums. These units sit on the range unit over the stored
// data; the align unit above them (block size = the file size) hands them the whole file at once.
#pragma once

#include "Source/Packages/IOUnit/IOUnit.h"
#include "Source/Packages/Kegfile/KFile.h"

#include <vector>

// Turns the stored unit back into the file's contents.
class SingleUnitReadUnit final : public IOUnitOfType<kSectorReadUnitType> {
public:
    // A file of size 0 has no stored unit: the parent itself is given back.
    static IOUnit* Create(IOUnitContainer* container, uint32_t fileSize, uint32_t storedSize, uint32_t blockFlags,
                          uint32_t fileKey, IOUnit* parent);

    // Reads the whole contents from offset 0; a shorter read is cut from it.
    bool Read(void* buffer, uint64_t offset, uint32_t size, uint32_t* bytesRead) override;
    bool Write(const void* buffer, uint64_t offset, uint32_t size) override;
    bool Flush() override;
    bool GetSize(uint64_t* size) override;
    bool SetSize(uint64_t size) override;

    SingleUnitReadUnit(uint8_t owns, uint32_t fileSize, uint32_t storedSize, uint32_t blockFlags, uint32_t fileKey,
                       IOUnit* parent);

private:
    uint32_t fileSize;
    uint32_t storedSize;
    uint32_t blockFlags;
    uint32_t fileKey;
};

// Called once, when the whole file has been stored, with the stored size.
typedef void (*StoredSizeCallback)(void* context, uint32_t storedSize);

// Compresses the whole contents into one unit with the best of the candidates (raw when none
// gains, or when there are none) and reports the stored size.
class SingleUnitWriteUnit final : public IOUnitOfType<kSectorWriteUnitType> {
public:
    // A file of size 0 stores nothing: the parent itself is given back. *out receives the new unit
    // (null when none was made).
    static IOUnit* Create(IOUnitContainer* container, const std::vector<KFileCompressionMethod>& candidates,
                          uint32_t fileSize, StoredSizeCallback callback, SingleUnitWriteUnit** out, IOUnit* parent);

    // Takes the whole contents in one write at offset 0.
    bool Read(void* buffer, uint64_t offset, uint32_t size, uint32_t* bytesRead) override;
    bool Write(const void* buffer, uint64_t offset, uint32_t size) override;
    bool GetSize(uint64_t* size) override;
    bool SetSize(uint64_t size) override;

    void SetContext(void* context) { this->context = context; }

    SingleUnitWriteUnit(uint8_t owns, const std::vector<KFileCompressionMethod>& candidates, uint32_t fileSize,
                        StoredSizeCallback callback, IOUnit* parent);

private:
    std::vector<KFileCompressionMethod> candidates;
    uint32_t fileSize;
    bool written = false;
    StoredSizeCallback callback;
    void* context = nullptr;
};
