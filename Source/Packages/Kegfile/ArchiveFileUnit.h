// Archived-file units: the top unit of every file opened or created through the archive API
// (KFileFileHandle). Stored files live in an archive file; loose files are files on disk, found
// under a folder archive or under the base path.
#pragma once

#include "Source/Packages/IOUnit/IOUnit.h"
#include "Source/Packages/Kegfile/KFile.h"

#include <string>
#include <utility>
#include <vector>

class ArchiveFileUnitBase : public IOUnitOfType<kArchivedFileUnitType> {
public:
    // Gives back the unit's reference on its archive.
    bool Finish() override;

    // The archive the file belongs to (null for a disk file).
    KFileArchive* GetArchive() const { return archive; }
    // The name given at open or creation.
    const char* GetFileName() const { return fileName.c_str(); }
    virtual const char* GetFilePath() const { return GetFileName(); }
    virtual bool GetFileCompressedSize(uint64_t* size) = 0;
    // The unit that holds the stored bytes: the archive's unit, or the disk file's.
    virtual IOUnit* GetOwnerIOUnit() = 0;
    // Where the stored bytes start in the owner unit.
    virtual uint64_t GetFileArchiveOffset() = 0;
    virtual uint64_t GetFileTime() = 0;
    virtual uint32_t GetFileCrc32() = 0;
    virtual const uint8_t* GetFileMd5() = 0;
    virtual uint8_t HasAttributes() = 0;
    virtual bool SetDeleteMarker() = 0;
    virtual bool IsEnciphered() = 0;

    // Where KFileReadFile and KFileWriteFile go on.
    uint32_t position = 0;

protected:
    // Takes one reference on the archive (when there is one) until Finish.
    ArchiveFileUnitBase(uint8_t owns, IOUnit* parent, KFileArchive* archive, const char* name);

    KFileArchive* archive;
    std::string fileName;
};

// A file stored in an archive file: its BlockRecord is blockIndex in the archive's tables.
class StoredFileUnit : public ArchiveFileUnitBase {
public:
    bool GetSize(uint64_t* size) override;
    bool SetSize(uint64_t size) override;

    bool GetFileCompressedSize(uint64_t* size) override;
    IOUnit* GetOwnerIOUnit() override;
    uint64_t GetFileArchiveOffset() override;
    uint64_t GetFileTime() override;
    uint32_t GetFileCrc32() override;
    const uint8_t* GetFileMd5() override;
    uint8_t HasAttributes() override;
    bool SetDeleteMarker() override;
    bool IsEnciphered() override;

    uint32_t GetBlockIndex() const { return blockIndex; }

protected:
    StoredFileUnit(uint8_t owns, IOUnit* parent, KFileArchive* archive, const char* name, uint32_t blockIndex);

    uint32_t blockIndex;
};

class StoredFileReadUnit final : public StoredFileUnit {
public:
    StoredFileReadUnit(uint8_t owns, IOUnit* parent, KFileArchive* archive, const char* name, uint32_t blockIndex);
    // Fails for good once the contents did not match their stored CRC-32: reading again would
    // otherwise hand out the same bytes without the check.
    bool Read(void* buffer, uint64_t offset, uint32_t size, uint32_t* bytesRead) override;
    bool Write(const void* buffer, uint64_t offset, uint32_t size) override;

    void MarkChecksumFailed() { checksumFailed = true; }

private:
    bool checksumFailed = false;
};

// Being created. It counts the bytes that arrive, so that a file written only in part can be taken
// out of the archive again when its stack is released.
class StoredFileWriteUnit final : public StoredFileUnit {
public:
    // At Finish, *whole receives whether every byte of [0, size) was written.
    StoredFileWriteUnit(uint8_t owns, IOUnit* parent, KFileArchive* archive, const char* name, uint32_t blockIndex,
                        uint64_t size, bool* whole);
    bool Read(void* buffer, uint64_t offset, uint32_t size, uint32_t* bytesRead) override;
    bool Write(const void* buffer, uint64_t offset, uint32_t size) override;
    bool Finish() override;

private:
    void Cover(uint64_t from, uint64_t to);

    uint64_t size;
    bool* whole;
    std::vector<std::pair<uint64_t, uint64_t>> covered;  // sorted, disjoint, not touching
};

// A file on disk; its parent is the file unit.
class LooseFileUnit final : public ArchiveFileUnitBase {
public:
    LooseFileUnit(uint8_t owns, IOUnit* parent, KFileArchive* archive, const char* name, const char* diskPath);

    const char* GetFilePath() const override { return diskPath.c_str(); }
    bool GetFileCompressedSize(uint64_t* size) override;
    IOUnit* GetOwnerIOUnit() override { return parent; }
    uint64_t GetFileArchiveOffset() override { return 0; }
    uint64_t GetFileTime() override { return 0; }
    uint32_t GetFileCrc32() override { return 0; }
    const uint8_t* GetFileMd5() override;
    uint8_t HasAttributes() override { return 0; }
    bool SetDeleteMarker() override { return false; }
    bool IsEnciphered() override { return false; }

private:
    std::string diskPath;
};
