// The installer's owners of what it opens through the archive library: an archive, an archived file
// and an enumerator. Each turns every failure into an OpResult with a localized message (names in
// native form) and closes what it holds when it is destroyed.
#pragma once

#include <cstdint>
#include <string>

#include "Installer/Source/Runtime/OpResult.h"
#include "Source/Packages/Kegfile/KFile.h"
#include "Source/Packages/Kegfile/KFileEnumerator.h"
#include "Source/System/Memory/Memory.h"

class IOUnit;

class KEGArchive {
public:
    KEGArchive() = default;
    // Closes the archive; the result is dropped.
    ~KEGArchive();
    KEGArchive(const KEGArchive&) = delete;
    KEGArchive& operator=(const KEGArchive&) = delete;

    bool IsOpen() const { return handle_ != nullptr; }
    KFileArchiveHandle GetHandle() const { return handle_; }
    // The archive's name for messages (GetArchiveDisplayName).
    std::string GetName() const;

    // Opens the archive at path (an archive file or a folder) with the priority. An object that
    // holds an archive already keeps it and gives an error.
    OpResult Open(const std::string& path, int32_t priority);
    // Gives the archive back (its changes are written when nothing else holds it). Without an
    // archive this is success; afterwards the object holds none, even when closing failed.
    OpResult Close();

private:
    KFileArchiveHandle handle_ = nullptr;
};

class KEGFile {
public:
    KEGFile() = default;
    // Closes the file.
    ~KEGFile();
    KEGFile(const KEGFile&) = delete;
    KEGFile& operator=(const KEGFile&) = delete;

    // Opens the archived file from that archive only (0: every registered archive, the first that
    // knows the name deciding). A file held already is closed first.
    OpResult OpenFromArchive(const std::string& name, KFileArchiveHandle archive);
    OpResult OpenFromAnyArchive(const std::string& name);

    bool IsOpen() const { return file_ != nullptr; }
    // The file's stream unit (owned by this object), for reading it as a stream; null when closed.
    IOUnit* GetUnit() const;
    // The name the file was opened by; "<unknown>" when closed.
    std::string GetName() const;
    // The name of the archive the file was asked from; "<unknown>" when there is none.
    std::string GetArchiveName() const;
    // The CRC-32 the archive keeps for the file (0 when it keeps none, or when closed).
    uint32_t GetCRC32() const;

    // The file's size; a file of 4 GiB or more gives an error.
    OpResult GetFileSize(uint32_t* size);
    // Reads exactly size bytes at offset.
    OpResult Read(uint32_t offset, uint32_t size, void* buffer);
    // Success always: releases the file.
    OpResult Close();

    // Reads the whole archived file into out; out is empty when reading failed. The file is closed
    // in every case.
    static OpResult ReadWholeFile(const std::string& name, KFileArchiveHandle archive, Tarnwick::ByteArray* out);
    static OpResult ReadWholeFileFromAnyArchive(const std::string& name, Tarnwick::ByteArray* out);

private:
    KFileArchiveHandle archive_ = nullptr;
    KFileFileHandle file_ = nullptr;
};

class KEGEnumerator {
public:
    KEGEnumerator() = default;
    // Closes the enumerator.
    ~KEGEnumerator();
    KEGEnumerator(const KEGEnumerator&) = delete;
    KEGEnumerator& operator=(const KEGEnumerator&) = delete;

    // Lists the archive's entries below the prefix (KFileEnumFlags). An object that holds an
    // enumerator already keeps it and gives an error.
    OpResult Open(KFileArchiveHandle archive, const std::string& prefix, uint32_t enumFlags);
    // The next file or delete marker, relative to the prefix; an empty name at the end. Any other
    // answer of the archive library (a folder, a name too long, a listfile that does not name every
    // stored file) is an error.
    OpResult Enumerate(std::string* name, bool* deleteMarker);
    // Enumerate without the delete-marker flag.
    OpResult NextName(std::string* name);
    // Success always: releases the enumerator.
    OpResult Close();

private:
    KFileEnumeratorHandle enumerator_ = nullptr;
    KFileArchiveHandle archive_ = nullptr;
};
