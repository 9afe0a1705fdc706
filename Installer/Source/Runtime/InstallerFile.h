// The installer's file objects.
//
// InstallerFile is one disk file opened through a file stream unit, with every failure turned into an
// OpResult with a localized message, and the two Finder attributes the installer sets: the type and
// creator codes and the Finder flags. A file's resource fork is opened as a file of its own.
// BufferedFileWriter collects text output (message log, install log, uninstall record, generated
// script) in 4096-byte batches.
//
// Paths may be given in either form; the file keeps the native form ("/" separators), which is also
// the form its messages show. Offsets and sizes are 64-bit inside, so a file of 4 GiB or more is read
// and appended to where it should be; only GetFileSize reports a 32-bit size, with a warning for such
// a file.
#pragma once

#include <cstdint>
#include <string>

#include "Installer/Source/Runtime/OpResult.h"
#include "Source/System/Memory/Memory.h"

class IOUnit;

class InstallerFile {
public:
    InstallerFile();
    // Closes the file; the result is dropped.
    virtual ~InstallerFile();
    InstallerFile(const InstallerFile&) = delete;
    InstallerFile& operator=(const InstallerFile&) = delete;

    // Opens an existing file for reading and writing, else for reading only. An object that already
    // holds a file keeps it and gives an error.
    OpResult Open(const std::string& path);
    // Opens an existing file for reading only, as an input is read: its access time stays as it was.
    OpResult OpenToRead(const std::string& path);
    // Opens the resource fork of the file at path, as Open does.
    OpResult OpenRF(const std::string& path);
    // Creates the file for reading and writing, emptying one that exists. An object that already holds
    // a file keeps it and gives an error.
    virtual OpResult Create(const std::string& path);
    // Closes the file; the object is closed afterwards even when closing failed. Closing a closed
    // object is success.
    virtual OpResult Close();

    bool IsOpen() const { return !path_.empty(); }
    // The native path of the open file; empty when none is open.
    const std::string& GetPath() const { return path_; }
    // The file's stream unit, for streaming it (XMLParser::InternalLoad); null when none is open.
    IOUnit* GetUnit() const { return unit_; }

    // Cuts or extends the file to newSize bytes.
    OpResult Resize(uint64_t newSize);
    // The file's size. A file of 4 GiB or more gives 4294967295 and a warning.
    OpResult GetFileSize(uint32_t* size);
    // Reads exactly size bytes at offset.
    OpResult Read(uint64_t offset, uint32_t size, void* buffer);
    // Writes size bytes at offset.
    OpResult Overwrite(uint64_t offset, uint32_t size, const void* bytes);
    // Starts writing what was written to the disk, without waiting for it; a head start for a later
    // sync. False when it could not be started (nothing is lost: the sync still writes it).
    bool StartFlush();

    // Replaces the file's type and creator codes (the first character in the highest byte); failures
    // are warnings.
    OpResult SetTypeAndCreator(uint32_t type, uint32_t creator);
    // Replaces the file's 16-bit Finder flags; failures are errors.
    OpResult SetFinderFlags(uint16_t flags);

    // Reads the whole file at path into out. A failed read leaves out empty; a file of 4 GiB or more
    // is not read and gives an error.
    static OpResult ReadWholeFile(const std::string& path, Tarnwick::ByteArray* out);

protected:
    // The file's size as it is (64-bit).
    OpResult GetFileSize64(uint64_t* size, const char* caller);

private:
    OpResult AlreadyOpen(const std::string& native, const char* caller) const;
    // Keeps the unit as the open file; a null unit gives the failure text filled with the path.
    OpResult Hold(IOUnit* unit, const std::string& native, const char* failure);
    // Replaces count bytes at offset of the Finder information. failureCode is the code of every
    // failure; caller names the operation in the messages.
    OpResult ChangeFinderInfo(uint32_t offset, const uint8_t* bytes, uint32_t count, int32_t failureCode,
                              const char* caller);

    std::string path_;
    IOUnit* unit_;
};

// The file's path, or "<unknown>" when it has none open (for messages).
std::string PathOrUnknown(const InstallerFile& file);

class BufferedFileWriter : public InstallerFile {
public:
    static constexpr uint32_t kBatchSize = 4096;

    BufferedFileWriter();
    // Closes the file, writing what is buffered; the result is dropped.
    ~BufferedFileWriter() override;

    // Opens the file; what is written goes after its present end.
    OpResult OpenForAppend(const std::string& path);
    // Starts a new file: writing begins at offset 0. Bytes already buffered are kept and go first.
    OpResult Create(const std::string& path) override;

    // Appends the text to the buffer and flushes once the buffer holds a whole batch. Without an open
    // file the bytes stay buffered until a file is opened and flushed or closed.
    OpResult Write(const std::string& text);
    // Write of the text followed by CR LF.
    OpResult WriteLine(const std::string& text);
    // Writes the buffer at the write offset. The offset advances and the buffer empties even when the
    // write fails, so later text lands where it would have.
    OpResult Flush();
    // Flush, then close.
    OpResult Close() override;

private:
    uint64_t writeOffset_;
    std::string buffer_;
};
