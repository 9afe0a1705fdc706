// Enumerators over an archive file's name cache and over a folder archive's folder.
#include "Source/Packages/Kegfile/ArchiveEnumerator.h"

#include "Source/System/Contain/Contain.h"
#include "Source/System/File/File.h"
#include "Source/System/Path/Path.h"
#include "Source/System/String/String.h"

#include <algorithm>
#include <cstring>
#include <vector>

using namespace Tarnwick;
using namespace Kegfile;

namespace {

// Copies length bytes of text and a terminator; the caller made sure they fit.
void CopyName(char* buffer, const char* text, size_t length)
{
    std::memcpy(buffer, text, length);
    buffer[length] = 0;
}

}  // namespace

// ---- the base ---------------------------------------------------------------------------------

ArchiveEnumerator::ArchiveEnumerator(KFileArchive* archive, const char* path, uint32_t flags)
    : archive(archive), flags(flags), prefix(FolderPrefix(path))
{}

// Gives back the archive reference the enumerator has owned since KFileOpenArchiveEnumerator. A
// derived destructor runs before this one, so ListfileEnumerator can still lock the archive and
// use its cache.
ArchiveEnumerator::~ArchiveEnumerator() { ReleaseArchive(archive); }

// ---- archive files ----------------------------------------------------------------------------

ListfileEnumerator::ListfileEnumerator(KFileArchive* archive, const char* path, uint32_t flags)
    : ArchiveEnumerator(archive, path, flags)
{
    // The folder asked for counts as reported from the start, so it is never listed itself and
    // NextFolder has a known ancestor to work down from. A prefix of "Data\" stores "Data"; an
    // empty prefix stores the empty string, the top of the archive.
    reportedFolders.insert(prefix.empty() ? std::string() : prefix.substr(0, prefix.size() - 1));
}

ListfileEnumerator::~ListfileEnumerator()
{
    // An enumerator that gathered its own names has no cache use to give back. The locks end with
    // this block, before the base destructor drops the archive reference, which may be the last
    // one.
    if (holdsNameCache) {
        RegistryLock registry;
        ArchiveLock lock(archive);
        ReleaseNameCache(archive);
    }
}

// Settles where the names come from: the archive's cache if it is already in use, else a list
// gathered into names. A listfile with gaps does not make the open fail; it shows up in the
// closing result of End.
bool ListfileEnumerator::Begin()
{
    RegistryLock registry;
    ArchiveLock lock(archive);
    // Must be decided before the next line runs and then stays fixed, since Next picks its source
    // by it and the destructor decides by it whether to release the cache.
    holdsNameCache = archive->nameCacheUses > 0;
    complete = holdsNameCache ? CheckListfile(archive) : ListNamesBelow(archive, prefix, &names);
    current.clear();
    pastCurrent = false;
    return true;
}

// Once atEnd is set, Next comes straight here and gives the same answer without searching. That
// includes the call after KFILE_ENUM_BUFFER_TOO_SMALL, which reports an end, not the same name
// again.
uint32_t ListfileEnumerator::End()
{
    atEnd = true;
    return complete ? KFILE_ENUM_END : KFILE_ENUM_END_INCOMPLETE;
}

// Finds the outermost folder of the name that has not been reported, records it and returns it; an
// empty result means there is none left. With only the top reported, "a\b\c.txt" gives "a", then
// "a\b", then an empty string on three calls in a row.
std::string ListfileEnumerator::NextFolder(const std::string& name)
{
    // The lengths of the folders on the name's path, deepest first; the top of the archive (the
    // empty folder) last.
    std::vector<size_t> folders;
    // A separator at position 0 has to end the loop: at - 1 would wrap round to npos and rfind
    // would start again from the end of the name.
    for (size_t at = name.rfind('\\'); at != std::string::npos;
         at = at == 0 ? std::string::npos : name.rfind('\\', at - 1))
        folders.push_back(at);
    if (folders.empty()) return std::string();
    // A name that begins with a separator has already put a 0 in the list, so the top is added
    // only when it is not there.
    if (folders.back() != 0) folders.push_back(0);

    for (size_t i = 0; i < folders.size(); ++i) {
        if (reportedFolders.count(name.substr(0, folders[i])) == 0) continue;
        // The deepest folder is already reported. Folders go out from the top down, so nothing
        // above it is outstanding.
        if (i == 0) return std::string();
        std::string below = name.substr(0, folders[i - 1]);
        reportedFolders.insert(below);
        return below;
    }
    return std::string();
}

bool ListfileEnumerator::IsDeleteMarker(const std::string& name)
{
    bool deleteMarker = false;
    return FindHashEntry(archive, name.c_str(), true, &deleteMarker) >= 0 && deleteMarker;
}

namespace {

// The cache's entries and the listfile's names alike: where a search begins, the name and whether it
// is listed (the cache's special files are not).
std::map<std::string, bool>::const_iterator From(const std::map<std::string, bool>& names, const std::string& name,
                                                 bool past)
{
    // The search goes by the name's value, so it also works when that name has since left the
    // cache: both bounds then give the next greater name. An empty name with past false starts at
    // the first entry.
    return past ? names.upper_bound(name) : names.lower_bound(name);
}

// The binary search relies on the gathered names being sorted in std::string order.
std::vector<std::string>::const_iterator From(const std::vector<std::string>& names, const std::string& name, bool past)
{
    return past ? std::upper_bound(names.begin(), names.end(), name)
                : std::lower_bound(names.begin(), names.end(), name);
}

// These overloads hide how the two containers differ, so that NextIn can be written once for both.
const std::string& NameOf(std::map<std::string, bool>::const_iterator it) { return it->first; }
const std::string& NameOf(std::vector<std::string>::const_iterator it) { return *it; }
bool Listed(std::map<std::string, bool>::const_iterator it) { return it->second; }
bool Listed(std::vector<std::string>::const_iterator) { return true; }

}  // namespace

uint32_t ListfileEnumerator::Next(char* buffer, uint32_t size)
{
    if (atEnd) return End();
    // Names are added to and taken from the cache, and the tables are searched, under the registry lock.
    RegistryLock lock;
    return holdsNameCache ? NextIn(archive->nameCache, buffer, size) : NextIn(names, buffer, size);
}

// Each call searches again from current and goes forward to the first entry worth reporting. With
// files, folders and recursion asked for, a lone "Data\a.txt" gives the folder "Data" first and
// leaves pastCurrent false; the second call meets the same name and gives the file; the third
// starts behind it.
template <class Names>
uint32_t ListfileEnumerator::NextIn(const Names& cache, char* buffer, uint32_t size)
{
    for (auto it = From(cache, current, pastCurrent); it != cache.end(); ++it) {
        const std::string& name = NameOf(it);
        // Names shorter than the prefix fail the comparison too, so the subtractions of
        // prefix.size() below cannot wrap.
        if (!Listed(it) || name.compare(0, prefix.size(), prefix) != 0) continue;

        if (flags & KFILE_ENUM_FOLDERS) {
            const std::string folder = NextFolder(name);
            if (!folder.empty()) {
                // Without recursion only the folders directly below the prefix are listed; a deeper
                // one that is not listed need not fit the buffer either.
                if (!(flags & KFILE_ENUM_RECURSIVE) && folder.find('\\', prefix.size()) != std::string::npos) continue;
                const size_t length = folder.size() - prefix.size();
                // One byte more than the name is needed for the terminator: a folder name of 4
                // characters is refused at size 4 and fits at size 5.
                if (size <= length) {
                    atEnd = true;
                    return KFILE_ENUM_BUFFER_TOO_SMALL;
                }
                // The same name is looked at again: its deeper folders come one by one, then the
                // name itself.
                CopyName(buffer, folder.c_str() + prefix.size(), length);
                current = name;
                pastCurrent = false;
                return KFILE_ENUM_FOLDER;
            }
        }

        // When only folders are wanted, the name has done its work once its folders are out.
        if (!(flags & (KFILE_ENUM_FILES | KFILE_ENUM_DELETED))) continue;
        if (!(flags & KFILE_ENUM_RECURSIVE) && name.find('\\', prefix.size()) != std::string::npos) continue;
        uint32_t result = KFILE_ENUM_FILE;
        if (IsDeleteMarker(name)) {
            if (!(flags & KFILE_ENUM_DELETED)) continue;
            result = KFILE_ENUM_DELETED_FILE;
        }
        const size_t length = name.size() - prefix.size();
        if (length >= size) {
            atEnd = true;
            return KFILE_ENUM_BUFFER_TOO_SMALL;
        }
        CopyName(buffer, name.c_str() + prefix.size(), length);
        // The place is kept as a copy of the name, not as an iterator, because the cache may
        // change between calls once the lock is gone.
        current = name;
        pastCurrent = true;
        return result;
    }
    return End();
}

// ---- folder archives --------------------------------------------------------------------------

FolderEnumerator::FolderEnumerator(KFileArchive* archive, const char* path, uint32_t flags)
    : ArchiveEnumerator(archive, path, flags)
{}

namespace {

// File::Enumerate passes a single context pointer to its callback, so this bundles what TakeEntry
// needs to fill the enumerator's two queues.
struct WalkInto {
    std::string folder;  // ends in "\"
    std::deque<std::string>* files;
    std::deque<std::string>* folders;
    bool addedFolders;
};

bool TakeEntry(File::EnumEntry* entry)
{
    WalkInto* walk = static_cast<WalkInto*>(entry->context);
    std::string path = walk->folder + entry->name;
    if (!entry->isDirectory) {
        walk->files->push_back(std::move(path));
    } else if (Contain::IsRealFolder(path.c_str())) {
        // A link to a folder could lead anywhere, and round in circles: it is not part of the archive.
        walk->folders->push_back(std::move(path));
        walk->addedFolders = true;
    }
    return true;
}

}  // namespace

// Appends the direct entries of one folder to the queues and does not descend. The folder must end
// in a separator, because TakeEntry puts the entry's name straight behind it.
bool FolderEnumerator::Walk(const std::string& folder, bool* addedFolders)
{
    WalkInto walk{folder, &pendingFiles, &pendingFolders, false};
    const bool walked = File::Enumerate(folder.c_str(), &walk, TakeEntry);
    *addedFolders = walk.addedFolders;
    return walked;
}

// Reads just the top level, so opening a large tree stays cheap; Next reads deeper folders when
// their turn comes. The open fails if the folder does not exist or cannot be walked.
bool FolderEnumerator::Begin()
{
    if (!File::DirectoryExists(prefix.c_str())) return false;
    bool addedFolders = false;
    const bool walked = Walk(prefix, &addedFolders);
    if (addedFolders) std::sort(pendingFolders.begin(), pendingFolders.end());
    return walked;
}

// Emptying both queues is what ends the enumeration: the next call finds nothing to do and returns
// KFILE_ENUM_END.
uint32_t FolderEnumerator::TooSmall()
{
    pendingFiles.clear();
    pendingFolders.clear();
    return KFILE_ENUM_BUFFER_TOO_SMALL;
}

// Queued paths all begin with the prefix, as each walk starts from it or from a folder found below
// it, so cutting off its length leaves the relative name. On false the buffer is untouched.
bool FolderEnumerator::CopyRelative(const std::string& path, char* buffer, uint32_t size) const
{
    const size_t length = path.size() - prefix.size();
    if (size <= length) return false;
    Path::ToBackslashes(path.c_str() + prefix.size(), buffer, size);
    return true;
}

// Hands out waiting files before it takes the next folder. For a folder holding "a.txt" and
// "sub\b.txt", with all of it asked for, the calls give "a.txt", then the folder "sub", whose walk
// has queued its file, then "sub\b.txt".
uint32_t FolderEnumerator::Next(char* buffer, uint32_t size)
{
    for (;;) {
        while (!pendingFiles.empty()) {
            if (flags & KFILE_ENUM_FILES) {
                if (!CopyRelative(pendingFiles.front(), buffer, size)) return TooSmall();
                pendingFiles.pop_front();
                return KFILE_ENUM_FILE;
            }
            pendingFiles.pop_front();
        }

        // When folders are not listed, this goes on through them until one yields files or none
        // are left, so files found in a folder come out before another folder is opened.
        for (bool first = true; !pendingFolders.empty() && (first || pendingFiles.empty()); first = false) {
            const std::string folder = pendingFolders.front();
            bool addedFolders = false;
            if (flags & KFILE_ENUM_RECURSIVE) Walk(folder + '\\', &addedFolders);
            if ((flags & KFILE_ENUM_FOLDERS) && !CopyRelative(folder, buffer, size)) return TooSmall();
            // Walk appends at the back, so the front entry is still the folder just handled.
            pendingFolders.pop_front();
            // New subfolders were added behind the waiting siblings; sorting moves them up. After
            // "a" is taken with "b" waiting, a new "a\x" goes ahead of "b".
            if (addedFolders) std::sort(pendingFolders.begin(), pendingFolders.end());
            if (flags & KFILE_ENUM_FOLDERS) return KFILE_ENUM_FOLDER;
        }

        // The loop above stops early only when files are waiting, so with no files here the
        // folders are used up as well.
        if (pendingFiles.empty()) return KFILE_ENUM_END;
    }
}

// ---- the API ----------------------------------------------------------------------------------

bool KFileOpenArchiveEnumerator(KFileArchiveHandle handle, const char* path, uint32_t enumFlags,
                                KFileEnumeratorHandle* out)
{
    KFileEnumeratorHandle ignored;
    out = ClearedOut(out, &ignored);
    KFileArchive* archive = GetArchivePtr(handle, true);
    if (!archive) return false;

    char joined[kKFilePathBufferSize];
    bool opened = false;
    if (!Path::Combine(joined, sizeof joined, archive->prefix.c_str(), path ? path : "")) {
        // A path cut short would list another folder.
        PostError(KFILE_ERROR_BAD_PATHNAME, "KFileOpenArchiveEnumerator - the path is too long - %s", path);
    } else if (archive->IsView()) {
        // The view's prefix is already part of joined, so the parent is asked for the full path
        // and adds its own prefix in turn; views upon views resolve one step at a time.
        opened = KFileOpenArchiveEnumerator(archive->parent, joined, enumFlags, out);
    } else if (!(enumFlags & (KFILE_ENUM_FILES | KFILE_ENUM_FOLDERS))) {
        // KFILE_ENUM_DELETED alone is not enough: files or folders must be asked for as well.
        PostError(KFILE_ERROR_INVALID_PARAMETER, "KFileOpenArchiveEnumerator- KFILE_ERROR_INVALID_PARAMETER");
    } else {
        ArchiveEnumerator* enumerator = nullptr;
        if (archive->IsArchiveFile()) {
            enumerator = new ListfileEnumerator(archive, joined, enumFlags);
        } else {
            // A folder archive's path becomes a disk path: it may not leave the archive's folder.
            std::string relative(path ? path : "");
            while (!relative.empty() && String::IsSeparator(relative.back())) relative.pop_back();
            // Trailing separators are gone by now, so "Maps\" is judged like "Maps". An empty path
            // means the whole folder and needs no check.
            const Contain::Refusal why =
                relative.empty() ? Contain::Refusal::None : Contain::CheckRelativeName(relative.c_str());
            if (why == Contain::Refusal::None)
                enumerator = new FolderEnumerator(archive, joined, enumFlags);
            else
                PostError(KFILE_ERROR_BAD_PATHNAME, "KFileOpenArchiveEnumerator - %s - %s", Contain::RefusalText(why),
                          path);
        }
        if (enumerator) {
            // The enumerator owns the reference taken above from here on.
            archive = nullptr;
            if (enumerator->Begin()) {
                *out = enumerator;
                opened = true;
            } else {
                // The base destructor releases the archive, which is why the local pointer was
                // cleared first; otherwise the release below would be a second one.
                delete enumerator;
            }
        }
    }
    // Reached with a reference when no enumerator took it over: on errors, and for a view, where
    // the enumerator holds the archive below it instead.
    if (archive) ReleaseArchive(archive);
    return opened;
}

uint32_t KFileEnumerate(KFileEnumeratorHandle enumerator, char* buffer, uint32_t size)
{
    // A null handle reads as an empty listing, so a caller's loop ends at once.
    return enumerator ? enumerator->Next(buffer, size) : uint32_t(KFILE_ENUM_END);
}

bool KFileCloseEnumerator(KFileEnumeratorHandle enumerator)
{
    delete enumerator;
    return true;
}
