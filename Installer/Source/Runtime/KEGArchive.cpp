/*
 * Wraps the archive library's handles in owners and turns its return values and last-error codes
 * into OpResults. A KEGArchive's handle can be lent to a KEGFile or KEGEnumerator, which remembers
 * it for names and error causes but never closes it. A file is opened, sized and read by offset,
 * and ReadWholeFile runs that path in one call; an enumerator is stepped until it gives an empty
 * name. When the library refuses an open, the object is left closed.
 */
#include "Installer/Source/Runtime/KEGArchive.h"

#include "Installer/Source/Runtime/InstallerStrings.h"
#include "Source/Packages/Kegfile/ArchiveFileUnit.h"
#include "Source/System/File/File.h"

namespace {

OpResult Failure(const std::string& text) { return OpResult(kResultError, text); }

std::string NativeArchiveName(KFileArchiveHandle archive) { return ToNativePath(GetArchiveDisplayName(archive)); }

}  // namespace

// ---- KEGArchive -------------------------------------------------------------------------------

KEGArchive::~KEGArchive() { Close(); }

std::string KEGArchive::GetName() const { return GetArchiveDisplayName(handle_); }

OpResult KEGArchive::Open(const std::string& path, int32_t priority)
{
    // Opening over a held handle would overwrite it, and the first archive could then no longer be
    // closed through this object.
    if (handle_)
        return Failure(LocalizedFormat("{File%sAlreadyOpenedAs%s} {ContactTechSupport} (KEGArchive::Open)",
                                       ToNativePath(path), ToNativePath(GetName())));
    // The file layer's code says why the archive did not open (no space, no permission); the archive
    // library's own word only says that it did not.
    if (!KFileOpenArchive(path.c_str(), priority, 0, &handle_)) {
        handle_ = nullptr;
        // When the file layer has no error to report, the number shown is the archive library's
        // own code instead.
        const int32_t cause = KFileGetLastFileError();
        return Failure(WithFileCause(LocalizedFormat("{Error%dOpening%s} {ContactTechSupport} (KEGArchive::Open)",
                                                     cause != 0 ? cause : KFileGetLastError(), ToNativePath(path)),
                                     cause));
    }
    return OpResult();
}

OpResult KEGArchive::Close()
{
    if (!handle_) return OpResult();
    // The name has to be taken while the archive is still open; the failure message below needs
    // it.
    const std::string name = NativeArchiveName(handle_);
    const KFileArchiveHandle archive = handle_;
    // Cleared before the close, so that a close that fails is not tried again by the destructor.
    handle_ = nullptr;
    if (!KFileCloseArchive(archive))
        return Failure(LocalizedFormat("{Error%dClosing%s} {ContactTechSupport} (KEGArchive::Close/KFileCloseArchive)",
                                       KFileGetLastError(), name));
    return OpResult();
}

// ---- KEGFile ----------------------------------------------------------------------------------

KEGFile::~KEGFile() { Close(); }

OpResult KEGFile::OpenFromArchive(const std::string& name, KFileArchiveHandle archive)
{
    // This also clears archive_, so after a failed open GetArchiveName gives "<unknown>" and not
    // the previous archive. The message below therefore names the arguments, not the members.
    Close();
    if (KFileOpenFileEx(archive, name.c_str(), 0, &file_) == 0) {
        file_ = nullptr;
        return Failure(WithFileCause(
            LocalizedFormat("{Error%dOpening%sInArchive%s} {ContactTechSupport} (KEGFile::OpenFromArchive)",
                            KFileGetLastError(), ToNativePath(name), NativeArchiveName(archive)),
            KFileGetLastFileError()));
    }
    // Null here when every archive was searched; GetArchiveName then asks the file itself.
    archive_ = archive;
    return OpResult();
}

OpResult KEGFile::OpenFromAnyArchive(const std::string& name) { return OpenFromArchive(name, nullptr); }

IOUnit* KEGFile::GetUnit() const { return file_; }

std::string KEGFile::GetName() const { return file_ ? file_->GetFileName() : "<unknown>"; }

std::string KEGFile::GetArchiveName() const
{
    // A file found in any archive is named by the archive it was found in.
    const KFileArchiveHandle archive = archive_ ? archive_ : file_ ? file_->GetArchive() : nullptr;
    char name[1024];
    if (!archive || !KFileGetArchiveName(archive, name, sizeof name) || name[0] == 0) return "<unknown>";
    return name;
}

uint32_t KEGFile::GetCRC32() const { return file_ ? file_->GetFileCrc32() : 0; }

OpResult KEGFile::GetFileSize(uint32_t* size)
{
    *size = 0;
    // Asked for in 64 bits and checked before the narrowing: a file of 4 GiB plus 10 bytes would
    // otherwise pass as one of 10 bytes.
    uint64_t full = 0;
    if (!file_ || !file_->GetSize(&full))
        return Failure(LocalizedFormat("{Error%dGettingSizeOf%s} (KEGFile::GetFileSize)", KFileGetLastError(),
                                       ToNativePath(GetName())));
    if (full >= Tarnwick::File::kFourGiB)
        return Failure(LocalizedFormat("{File%sIsOver4GB} (KEGFile::GetFileSize)", ToNativePath(GetName())));
    *size = uint32_t(full);
    return OpResult();
}

OpResult KEGFile::Read(uint32_t offset, uint32_t size, void* buffer)
{
    // Only a read of every byte asked for succeeds: the size of an archived file is known.
    if (file_ && file_->Read(buffer, offset, size, nullptr)) return OpResult();
    // Fetched before the names are looked up, since those calls could replace the last error.
    const int32_t cause = Tarnwick::File::GetLastError();
    const std::string archive = ToNativePath(GetArchiveName());
    return Failure(
        WithFileCause(LocalizedFormat("{MediaError%dReading%sin%sonDisk%s} {ContactTechSupport} (KEGFile::Read)", cause,
                                      ToNativePath(GetName()), archive, GetVolumeRoot(archive)),
                      cause));
}

OpResult KEGFile::Close()
{
    // Reached with a null file_ as well, from OpenFromArchive and the destructor. The archive is
    // only forgotten, as this object does not own it.
    IOUnit::Release(file_);
    file_ = nullptr;
    archive_ = nullptr;
    return OpResult();
}

OpResult KEGFile::ReadWholeFile(const std::string& name, KFileArchiveHandle archive, Tarnwick::ByteArray* out)
{
    // Emptied first, so the early returns below leave no old bytes in out.
    out->SetSize(0);
    KEGFile file;
    OpResult result = file.OpenFromArchive(name, archive);
    if (result.code >= kResultError) return result;
    uint32_t size = 0;
    result.Merge(file.GetFileSize(&size));
    if (result.code >= kResultError) return result;
    // The size is what the archive claims: the buffer grows only with the bytes read.
    bool refused = false;
    // The first callback grows the buffer and notes a refusal in refused; the second reads the
    // next piece and gives false once a read has failed.
    const bool whole = Tarnwick::Memory::FillGrowing(
        size, [&](uint64_t bytes) { return !(refused = !out->TrySetSize(uint32_t(bytes))); },
        [&](uint64_t offset, uint32_t count) {
            // The data pointer is read anew for each piece because growing may move the buffer.
            // The offset fits 32 bits, as GetFileSize has already refused 4 GiB or more.
            result.Merge(file.Read(uint32_t(offset), count, out->data + offset));
            return result.code < kResultError;
        });
    // A failed read has already put its error into result, but a refused growth has not, and would
    // otherwise be returned as a success with no bytes.
    if (refused)
        result.Merge(Failure(PlainFormat("There is not enough memory to read \"%s\" (%u bytes) from \"%s\". "
                                         "(KEGFile::ReadWholeFile)",
                                         ToNativePath(name), size, NativeArchiveName(archive))));
    if (!whole) out->SetSize(0);
    return result;
}

OpResult KEGFile::ReadWholeFileFromAnyArchive(const std::string& name, Tarnwick::ByteArray* out)
{
    return ReadWholeFile(name, nullptr, out);
}

// ---- KEGEnumerator ----------------------------------------------------------------------------

KEGEnumerator::~KEGEnumerator() { Close(); }

OpResult KEGEnumerator::Open(KFileArchiveHandle archive, const std::string& prefix, uint32_t enumFlags)
{
    if (enumerator_)
        return Failure(LocalizedFormat("{File%sAlreadyOpenedAs%s} {ContactTechSupport} (KEGEnumerator::Open)",
                                       NativeArchiveName(archive), NativeArchiveName(archive_)));
    if (!KFileOpenArchiveEnumerator(archive, prefix.c_str(), enumFlags, &enumerator_)) {
        enumerator_ = nullptr;
        return Failure(WithFileCause(
            LocalizedFormat("{ErrorReading%s} {ContactTechSupport} (KEGEnumerator::Open)", NativeArchiveName(archive)),
            KFileGetArchiveFileError(archive)));
    }
    archive_ = archive;
    return OpResult();
}

OpResult KEGEnumerator::Enumerate(std::string* name, bool* deleteMarker)
{
    char buffer[1024];
    const uint32_t result = KFileEnumerate(enumerator_, buffer, sizeof buffer);
    *deleteMarker = result == KFILE_ENUM_DELETED_FILE;
    // The end is a success just like a file, so a caller's loop must stop on the empty name and
    // not on the code.
    switch (result) {
    case KFILE_ENUM_FILE:
    case KFILE_ENUM_DELETED_FILE: name->assign(buffer); return OpResult();
    case KFILE_ENUM_END: name->clear(); return OpResult();
    default:
        name->clear();
        // A listing cut short by a read of the archive that failed ends with that read's cause.
        return Failure(
            WithFileCause(LocalizedFormat("{Error%dReading%s} {ContactTechSupport} (KEGEnumerator::Enumerate)", result,
                                          NativeArchiveName(archive_)),
                          KFileGetArchiveFileError(archive_)));
    }
}

OpResult KEGEnumerator::NextName(std::string* name)
{
    bool deleteMarker = false;
    return Enumerate(name, &deleteMarker);
}

OpResult KEGEnumerator::Close()
{
    KFileCloseEnumerator(enumerator_);
    enumerator_ = nullptr;
    archive_ = nullptr;
    return OpResult();
}
