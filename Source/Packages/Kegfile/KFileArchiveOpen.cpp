// Opening and closing archives: archive files found by path or given as a unit, new archives, views
// of a folder inside an archive, folders that stand for archives; closes and flushes.
#include "Source/Packages/Kegfile/KFileArchive.h"

#include "Source/Packages/IOUnit/IOFileUnit.h"
#include "Source/Packages/IOUnit/IOUnit.h"
#include "Source/Packages/Kegfile/KFileSignature.h"
#include "Source/System/Contain/Contain.h"
#include "Source/System/File/File.h"
#include "Source/System/Path/Path.h"
#include "Source/System/String/String.h"

#include <cstring>

using namespace Tarnwick;

namespace Kegfile {

namespace {

// A folder that stands for an archive: whatever lies under it is its contents.
bool OpenFolderArchive(const char* folder, int32_t priority, uint32_t openFlags, KFileArchiveHandle* out)
{
    // Making the folder absolute ties the archive to one place even if the current directory
    // changes later; a path that cannot be made absolute is used as given. The unit stays null,
    // which is what marks the object as a folder archive for IsArchiveFile().
    char absolute[kKFilePathBufferSize];
    if (!File::MakeAbsolutePath(folder, absolute, sizeof absolute, 0)) String::Copy(absolute, folder, sizeof absolute);
    KFileArchive* archive = NewArchiveObject();
    archive->priority = priority;
    archive->openFlags = openFlags;
    archive->prefix = FolderPrefix(absolute);
    RegisterArchive(archive);
    *out = archive;
    return true;
}

// An archive object over a unit (one more reference on it), with the settings every archive file
// starts with.
KFileArchive* NewUnitArchive(IOUnit* unit, const char* name, int32_t priority, uint32_t openFlags)
{
    // The object comes back unregistered and with its own reference on the unit. The caller must
    // either enter it with RegisterArchive or give it to Destroy, which returns that reference.
    KFileArchive* archive = NewArchiveObject();
    IOUnit::AddRef(unit);
    archive->unit = unit;
    archive->name = name ? name : "";
    archive->priority = priority;
    archive->openFlags = openFlags;
    archive->checksumFlags = KFILE_CHECKSUM_CRC32;
    archive->compressionMethods.assign(1, KFileCompressionMethod{0x02, 0});
    return archive;
}

}  // namespace

}  // namespace Kegfile

using namespace Kegfile;

// ---- opening and closing ----------------------------------------------------------------------

bool KFileOpenArchive(const char* path, int32_t priority, uint32_t openFlags, KFileArchiveHandle* out)
{
    // After ClearedOut, out is not null and *out is, so the failures below can return without
    // touching it.
    KFileArchiveHandle ignored;
    out = ClearedOut(out, &ignored);
    if (!path) path = "";

    char tried[kKFilePathBufferSize];
    String::Copy(tried, path, sizeof tried);
    uint32_t type = File::Exists(path);
    // A path that exists as given wins over the base path; only a relative, non-empty one that was
    // not found is looked up there. When the join fits, tried holds the joined path, and the
    // folder, the unit and the error texts below use it.
    if (type == File::kPathNone && !File::IsAbsolutePath(path) && path[0] != 0) {
        if (JoinBasePath(path, tried, sizeof tried)) type = File::Exists(tried);
    }
    if (type == File::kPathDirectory) return OpenFolderArchive(tried, priority, openFlags, out);
    if (type == File::kPathFile) {
        const uint32_t fileFlags = (openFlags & KFILE_OPEN_WRITABLE) ? 0x1007 : 0x1005;
        if (IOUnit* unit = IOFileUnit::Create(tried, fileFlags)) {
            // The archive object adds its own reference on the unit, so the one from Create is
            // given back whether the open worked or not.
            const bool opened = KFileOpenArchiveUnit(unit, tried, priority, openFlags, out);
            IOUnit::Release(unit);
            return opened;
        }
        // The file layer's code is fetched before PostError and stored after it, because PostError
        // clears the recorded cause.
        const int32_t cause = File::GetLastError();
        PostError(KFILE_ERROR_FILE_NOT_FOUND, "KFileOpenArchive - KFILE_ERROR_FILE_NOT_FOUND - %s", tried);
        SetFileCause(cause);
        return false;
    }
    PostError(KFILE_ERROR_FILE_NOT_FOUND, "KFileOpenArchive - KFILE_ERROR_FILE_NOT_FOUND - %s", tried);
    return false;
}

bool KFileOpenArchiveUnit(IOUnit* unit, const char* name, int32_t priority, uint32_t openFlags, KFileArchiveHandle* out)
{
    KFileArchiveHandle ignored;
    out = ClearedOut(out, &ignored);
    if (!unit) return false;

    KFileArchive* archive = NewUnitArchive(unit, name, priority, openFlags);
    // The archive is registered only after the header is found and the optional signature check
    // has passed, so a search of the registry cannot meet a half-opened one. That is also why the
    // failures here use Destroy and not a handle release. NoSize posts no error at this point.
    switch (FindArchiveHeader(archive, (openFlags & KFILE_OPEN_HEADER_AT_START) != 0)) {
    case HeaderSearch::Found: break;
    case HeaderSearch::NotArchive:
        // A read of the file that failed ends the search as well: its cause says why.
        PostError(KFILE_ERROR_NOT_ARCHIVE, "OpenArchive - KFILE_ERROR_NOT_ARCHIVE - %s", archive->name.c_str());
        SetFileCause(archive->fileError);
        Destroy(archive);
        return false;
    case HeaderSearch::HttpError:
        PostError(KFILE_ERROR_NOT_ARCHIVE, "OpenArchive - HTTP error - %s", archive->name.c_str());
        Destroy(archive);
        return false;
    case HeaderSearch::NoSize: Destroy(archive); return false;
    }
    // The search must have filled the header first. A shift of 3 gives 512 << 3 = 4096 bytes, the
    // size KFileCreateArchiveUnit sets.
    archive->sectorSize = 512u << archive->header.sectorShift;
    uint32_t verdict = KFILE_AUTH_NONE;
    if ((openFlags & KFILE_OPEN_AUTHENTICATED) && !AuthenticateWithDefaultKey(archive, &verdict)) {
        // The error is posted here only if the check left the verdict at its starting value. With
        // another verdict the open still fails, but nothing is posted here.
        if (verdict == KFILE_AUTH_NONE)
            PostError(KFILE_ERROR_NOT_AUTHENTICATED, "OpenArchive - KFILE_ERROR_NOT_AUTHENTICATED - %s",
                      archive->name.c_str());
        Destroy(archive);
        return false;
    }
    RegisterArchive(archive);
    *out = archive;
    return true;
}

bool KFileCreateArchiveUnit(IOUnit* unit, const char* name, int32_t priority, uint32_t userDataSize,
                            KFileArchiveHandle* out)
{
    KFileArchiveHandle ignored;
    out = ClearedOut(out, &ignored);
    if (!unit) return false;

    KFileArchive* archive = NewUnitArchive(unit, name, priority, KFILE_OPEN_WRITABLE);
    archive->header.headerSize = kHeaderSizeFormat1;
    archive->header.formatVersion = 1;
    archive->header.sectorShift = 3;
    archive->sectorSize = 4096;
    archive->writeCallback = &WriteArchiveChanges;
    // A new archive's name cache is loaded, complete and held until its write-back.
    archive->nameCacheComplete = true;
    // Starting at one hold means that a later CheckListfile is not the first and has no reason to
    // fill the cache from a listfile.
    archive->nameCacheUses = 1;
    archive->dataEnd = kKFileDataEndStale;
    {
        // Tables may be touched only under the registry lock, even for an archive that is not
        // registered yet.
        RegistryLock lock;
        ResetHashTable(archive, 65536);
    }
    if (userDataSize != 0) {
        // With user data the unit starts with the user-data header, the user data follows it
        // directly, and the archive header moves to the computed position. Without user data
        // headerPosition stays 0.
        archive->headerPosition = HeaderPositionForUserData(userDataSize);
        archive->userDataPosition = kUserDataHeaderSize;
        archive->userDataSize = userDataSize;
    }
    RegisterArchive(archive);

    if (userDataSize != 0) {
        UserDataHeader userData;
        userData.userDataSize = userDataSize;
        // This offset must equal headerPosition, as both give the place of the archive header.
        userData.headerOffset = uint32_t(archive->headerPosition);
        uint8_t bytes[kUserDataHeaderSize];
        StoreUserDataHeader(userData, bytes);
        if (!unit->Write(bytes, 0, sizeof bytes)) {
            ReleaseArchiveHandle(archive);
            return false;
        }
    }
    *out = archive;
    return true;
}

bool KFileOpenArchiveView(KFileArchiveHandle handle, const char* subfolder, int32_t priority, KFileArchiveHandle* out)
{
    KFileArchiveHandle ignored;
    out = ClearedOut(out, &ignored);
    // This reference keeps the archive alive until the release at the end, so no branch below may
    // return early.
    KFileArchive* archive = GetArchivePtr(handle, true);
    if (!archive) return false;
    if (!subfolder) subfolder = "";

    bool opened = false;
    if (archive->IsView()) {
        // A view of a view looks into the same parent under the joined prefix.
        const std::string joined = archive->prefix + subfolder;
        // Passing the parent on means that a view's parent is itself never a view. With the prefix
        // "maps\" and the subfolder "north" the joined text is "maps\north", and FolderPrefix
        // makes it "maps\north\".
        opened = KFileOpenArchiveView(archive->parent, joined.c_str(), priority, out);
    } else if (!archive->IsArchiveFile()) {
        // A folder archive's view is the subfolder as a folder archive; the subfolder may not
        // leave the folder.
        if (subfolder[0] == 0) {
            opened =
                KFileOpenArchive(Path::ToForwardSlashes(archive->prefix).c_str(), priority, archive->openFlags, out);
        } else {
            char path[kKFilePathBufferSize];
            const Contain::Refusal refusal =
                Contain::JoinContained(path, sizeof path, Path::ToForwardSlashes(archive->prefix).c_str(), subfolder);
            if (refusal != Contain::Refusal::None)
                PostError(KFILE_ERROR_BAD_PATHNAME, "KFileOpenArchiveView - %s - %s", Contain::RefusalText(refusal),
                          subfolder);
            else
                opened = KFileOpenArchive(path, priority, archive->openFlags, out);
        }
    } else {
        // The view shares its parent's unit but gets no tables, header or sector size here; code
        // that needs those must go through TableOwner().
        KFileArchive* view = NewArchiveObject();
        IOUnit::AddRef(archive->unit);
        view->unit = archive->unit;
        view->name = archive->name;
        view->priority = priority;
        view->openFlags = archive->openFlags;
        view->parent = archive;
        AddArchiveRef(archive);  // the view's own reference on its parent
        view->prefix = FolderPrefix(subfolder);
        RegisterArchive(view);
        *out = view;
        opened = true;
    }
    ReleaseArchive(archive);
    return opened;
}

bool KFileCloseArchive(KFileArchiveHandle handle)
{
    KFileArchive* archive = GetArchivePtr(handle, false);
    if (!archive) return false;
    bool result = true;
    // Closing a view also gives back the reference that KFileOpenArchiveView took on the parent. A
    // parent no longer registered makes the close report failure.
    if (archive->IsView()) result = GetArchivePtr(archive->parent, false) != nullptr && ReleaseArchive(archive->parent);
    // The release stands left of && so that it runs even when result is already false.
    return ReleaseArchiveHandle(archive) && result;
}

bool KFileFlushArchive(KFileArchiveHandle handle)
{
    KFileArchive* archive = GetArchivePtr(handle, true);
    if (!archive) return false;
    // A folder archive has no unit and counts as flushed; a view flushes the unit it shares with
    // its parent. WriteArchiveChanges is not called here.
    const bool flushed = !archive->IsArchiveFile() || archive->unit->Flush();
    ReleaseArchive(archive);
    return flushed;
}
