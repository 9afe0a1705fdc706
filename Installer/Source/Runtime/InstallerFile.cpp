#include "Installer/Source/Runtime/InstallerFile.h"

#include <algorithm>
#include <cstddef>

#include "Installer/Source/Runtime/InstallerStrings.h"
#include "Source/Packages/IOUnit/IOFileUnit.h"
#include "Source/System/File/File.h"
#include "Source/System/File/FinderInfo.h"
#include "Source/System/Memory/Memory.h"

namespace File = Tarnwick::File;

namespace {

// Read and write, never locked, existing files only; the same for reading only; and read and write
// creating or emptying the file.
constexpr uint32_t kOpenReadWrite = File::kOpenRead | File::kOpenWrite | File::kOpenNoLock | File::kOpenExisting;
constexpr uint32_t kOpenReadOnly = File::kOpenRead | File::kOpenNoLock | File::kOpenExisting;
constexpr uint32_t kOpenNew = File::kOpenRead | File::kOpenWrite | File::kOpenNoLock | File::kOpenCreateOrTruncate;

// Larger writes are handed to the system in pieces of this size: on Linux one call of tens of MiB
// into the page cache took several times as long as the same bytes in pieces (25 MiB: 56 ms in one
// call, 14 ms in pieces of 1 MiB, in the install itself).
constexpr uint32_t kWritePiece = uint32_t(1) << 20;

OpResult NotOpen(const char* caller)
{
    return OpResult(kResultError, LocalizedFormat("{CouldntOpenFile} {ContactTechSupport} (%s)", caller));
}

}  // namespace

InstallerFile::InstallerFile() : unit_(nullptr) {}

InstallerFile::~InstallerFile() { InstallerFile::Close(); }

OpResult InstallerFile::AlreadyOpen(const std::string& native, const char* caller) const
{
    return OpResult(kResultError,
                    LocalizedFormat("{File%sAlreadyOpenedAs%s} {ContactTechSupport} (%s)", native, path_, caller));
}

OpResult InstallerFile::Hold(IOUnit* unit, const std::string& native, const char* failure)
{
    if (unit == nullptr) return OpResult(kResultError, WithFileCause(LocalizedFormat(failure, native)));
    unit_ = unit;
    path_ = native;
    return OpResult();
}

OpResult InstallerFile::Open(const std::string& path)
{
    const std::string native = ToNativePath(path);
    if (IsOpen()) return AlreadyOpen(native, "InstallerFile::Open");
    // A file we may not write (a read-only install, a file on a disc) can still be read.
    IOUnit* unit = IOFileUnit::Create(native.c_str(), kOpenReadWrite);
    if (unit == nullptr) unit = IOFileUnit::Create(native.c_str(), kOpenReadOnly);
    return Hold(unit, native, "{CouldntOpenFile%s} {ContactTechSupport} (InstallerFile::Open)");
}

OpResult InstallerFile::OpenToRead(const std::string& path)
{
    const std::string native = ToNativePath(path);
    if (IsOpen()) return AlreadyOpen(native, "InstallerFile::OpenToRead");
    return Hold(IOFileUnit::Create(native.c_str(), kOpenReadOnly), native,
                "{CouldntOpenFile%s} {ContactTechSupport} (InstallerFile::OpenToRead)");
}

OpResult InstallerFile::OpenRF(const std::string& path)
{
    if (IsOpen()) return AlreadyOpen(ToNativePath(path), "InstallerFile::OpenRF");
    // Joined without a length limit: a cut fork path would name another file.
    return Open(path + File::kResourceForkSuffix);
}

OpResult InstallerFile::Create(const std::string& path)
{
    const std::string native = ToNativePath(path);
    // Replacing the held unit would leave its file open for the rest of the run.
    if (IsOpen()) return AlreadyOpen(native, "InstallerFile::Create");
    return Hold(IOFileUnit::Create(native.c_str(), kOpenNew), native,
                "{CouldntCreateFile%s} {ContactTechSupport} (InstallerFile::Create)");
}

OpResult InstallerFile::Close()
{
    if (!IsOpen()) return OpResult();
    OpResult result;
    if (!IOUnit::Release(unit_)) {
        result =
            OpResult(kResultError, LocalizedFormat("{Error%dClosing%s} {ContactTechSupport} (InstallerFile::Close)",
                                                   File::GetLastError(), path_));
    }
    unit_ = nullptr;
    path_.clear();
    return result;
}

std::string PathOrUnknown(const InstallerFile& file)
{
    return file.IsOpen() ? file.GetPath() : std::string("<unknown>");
}

OpResult InstallerFile::Resize(uint64_t newSize)
{
    if (!IsOpen()) return NotOpen("InstallerFile::Resize");
    if (unit_->SetSize(newSize)) return OpResult();
    return OpResult(kResultError,
                    LocalizedFormat("{Error%dCreating%sWith%dBytes} {ContactTechSupport} (InstallerFile::Resize)",
                                    File::GetLastError(), path_, newSize));
}

OpResult InstallerFile::GetFileSize64(uint64_t* size, const char* caller)
{
    *size = 0;
    if (!IsOpen()) return NotOpen(caller);
    if (unit_->GetSize(size)) return OpResult();
    *size = 0;
    return OpResult(kResultError, LocalizedFormat("{Error%dGettingSizeOf%s} {ContactTechSupport} (%s)",
                                                  File::GetLastError(), path_, caller));
}

OpResult InstallerFile::GetFileSize(uint32_t* size)
{
    uint64_t wide = 0;
    OpResult result = GetFileSize64(&wide, "InstallerFile::GetFileSize");
    if (result.code > kResultWarning) {
        *size = 0;
        return result;
    }
    if (wide >= File::kFourGiB) {
        *size = 0xFFFFFFFFu;
        return OpResult(kResultWarning,
                        LocalizedFormat("{File%sIsOver4GB} {ContactTechSupport} (InstallerFile::GetFileSize)", path_));
    }
    *size = static_cast<uint32_t>(wide);
    return result;
}

OpResult InstallerFile::Read(uint64_t offset, uint32_t size, void* buffer)
{
    if (!IsOpen()) return NotOpen("InstallerFile::Read");
    if (unit_->Read(buffer, offset, size, nullptr)) return OpResult();
    return OpResult(kResultError,
                    LocalizedFormat("{MediaError%dReading%sonDisk%s} {ContactTechSupport} (InstallerFile::Read)",
                                    File::GetLastError(), path_, GetVolumeRoot(path_)));
}

OpResult InstallerFile::Overwrite(uint64_t offset, uint32_t size, const void* bytes)
{
    if (!IsOpen()) return NotOpen("InstallerFile::Overwrite");
    const char* start = static_cast<const char*>(bytes);
    // An empty write still reaches the file once.
    const bool written = size == 0 ? unit_->Write(bytes, offset, 0)
                                   : Tarnwick::Memory::ForEachPiece(
                                         bytes, size,
                                         [&](const char* piece, uint32_t count) {
                                             return unit_->Write(piece, offset + uint64_t(piece - start), count);
                                         },
                                         kWritePiece);
    if (written) return OpResult();
    return OpResult(kResultError, WithFileCause(LocalizedFormat(
                                      "{ErrorWriting%s} {ContactTechSupport} (InstallerFile::Overwrite)", path_)));
}

bool InstallerFile::StartFlush()
{
    Tarnwick::File::Handle* handle = IsOpen() ? unit_->GetHandle() : nullptr;
    return handle != nullptr && File::StartFlush(handle);
}

OpResult InstallerFile::ReadWholeFile(const std::string& path, Tarnwick::ByteArray* out)
{
    out->SetSize(0);
    InstallerFile file;
    OpResult result = file.Open(path);
    if (result.code > kResultWarning) return result;

    uint64_t size = 0;
    result.Merge(file.GetFileSize64(&size, "InstallerFile::GetFileSize"));
    if (result.code <= kResultWarning && size >= File::kFourGiB) {
        // The whole file cannot be held in memory at once; reading it would need more than the
        // 32-bit byte count can say.
        result.Merge(OpResult(kResultError, LocalizedFormat("{File%sIsOver4GB} {ContactTechSupport} "
                                                            "(InstallerFile::ReadWholeFile)",
                                                            file.GetPath())));
    }
    if (result.code <= kResultWarning && size > 0) {
        out->SetSize(static_cast<uint32_t>(size));
        result.Merge(file.Read(0, out->size, out->data));
        if (result.code > kResultWarning) out->SetSize(0);
    }
    result.Merge(file.Close());
    return result;
}

OpResult InstallerFile::ChangeFinderInfo(uint32_t offset, const uint8_t* bytes, uint32_t count, int32_t failureCode,
                                         const char* caller)
{
    if (!IsOpen()) return NotOpen(caller);
    // The information belongs to the file (of a fork path, to its data file); the file must still be
    // there under the path it was opened by.
    if (File::Exists(path_.c_str()) == File::kPathNone) {
        return OpResult(failureCode, LocalizedFormat("{Error%dReading%s} {ContactTechSupport} (%s/FSPathMakeRef)",
                                                     static_cast<int32_t>(File::kErrorFileNotFound), path_, caller));
    }
    uint8_t info[File::kFinderInfoSize];
    if (!File::GetFinderInfo(path_.c_str(), info)) {
        return OpResult(failureCode, LocalizedFormat("{Error%dReading%s} {ContactTechSupport} (%s)",
                                                     File::GetLastError(), path_, caller));
    }
    for (uint32_t i = 0; i < count; ++i) info[offset + i] = bytes[i];
    if (!File::SetFinderInfo(path_.c_str(), info)) {
        return OpResult(failureCode, LocalizedFormat("{Error%dWriting%s} {ContactTechSupport} (%s)",
                                                     File::GetLastError(), path_, caller));
    }
    return OpResult();
}

OpResult InstallerFile::SetTypeAndCreator(uint32_t type, uint32_t creator)
{
    // Big-endian, as the Finder lays out its information.
    const uint8_t codes[8] = {
        uint8_t(type >> 24),    uint8_t(type >> 16),    uint8_t(type >> 8),    uint8_t(type),
        uint8_t(creator >> 24), uint8_t(creator >> 16), uint8_t(creator >> 8), uint8_t(creator),
    };
    return ChangeFinderInfo(File::kFinderInfoTypeOffset, codes, sizeof codes, kResultWarning,
                            "InstallerFile::SetTypeAndCreator");
}

OpResult InstallerFile::SetFinderFlags(uint16_t flags)
{
    const uint8_t word[2] = {uint8_t(flags >> 8), uint8_t(flags)};
    return ChangeFinderInfo(File::kFinderInfoFlagsOffset, word, sizeof word, kResultError,
                            "InstallerFile::SetFinderFlags");
}

// ---- BufferedFileWriter

BufferedFileWriter::BufferedFileWriter() : writeOffset_(0) { buffer_.reserve(kBatchSize); }

BufferedFileWriter::~BufferedFileWriter() { BufferedFileWriter::Close(); }

OpResult BufferedFileWriter::OpenForAppend(const std::string& path)
{
    OpResult result = Open(path);
    if (result.code > kResultWarning) return result;
    // The size as it is: an offset cut to 32 bits would overwrite the start of a large file.
    uint64_t size = 0;
    result.Merge(GetFileSize64(&size, "InstallerFile::GetFileSize"));
    writeOffset_ = size;
    return result;
}

OpResult BufferedFileWriter::Create(const std::string& path)
{
    OpResult result = InstallerFile::Create(path);
    if (result.code <= kResultWarning) writeOffset_ = 0;
    return result;
}

OpResult BufferedFileWriter::Write(const std::string& text)
{
    buffer_ += text;
    if (buffer_.size() >= kBatchSize) return Flush();
    return OpResult();
}

OpResult BufferedFileWriter::WriteLine(const std::string& text)
{
    buffer_ += text;
    return Write("\r\n");
}

OpResult BufferedFileWriter::Flush()
{
    if (!IsOpen() || buffer_.empty()) return OpResult();
    // Text collected while no file was open can outgrow the 32-bit count of one write.
    OpResult result;
    const char* start = buffer_.data();
    Tarnwick::Memory::ForEachPiece(start, buffer_.size(), [&](const char* piece, uint32_t count) {
        result.Merge(Overwrite(writeOffset_ + static_cast<uint64_t>(piece - start), count, piece));
        return true;
    });
    writeOffset_ += buffer_.size();
    buffer_.clear();
    return result;
}

OpResult BufferedFileWriter::Close()
{
    OpResult result = Flush();
    result.Merge(InstallerFile::Close());
    return result;
}
