// The enumerator objects behind KFileEnumeratorHandle, for the archive library itself. Callers use
// KFileEnumerator.h.
#pragma once

#include "Source/Packages/Kegfile/KFileArchive.h"
#include "Source/Packages/Kegfile/KFileEnumerator.h"

#include <deque>
#include <set>
#include <string>
#include <vector>

class ArchiveEnumerator {
public:
    // Takes over one reference on the archive, given back by the destructor. The path is put in "\"
    // form and given a trailing "\" unless it is empty.
    ArchiveEnumerator(KFileArchive* archive, const char* path, uint32_t flags);
    virtual ~ArchiveEnumerator();
    ArchiveEnumerator(const ArchiveEnumerator&) = delete;
    ArchiveEnumerator& operator=(const ArchiveEnumerator&) = delete;

    virtual bool Begin() = 0;
    // The next entry (KFileEnumResult).
    virtual uint32_t Next(char* buffer, uint32_t size) = 0;

protected:
    KFileArchive* archive;
    uint32_t flags;
    std::string prefix;
};

// An archive file's entries, from its name cache while something else holds it (a writable
// archive's, with the names made since it opened; it then stays filled while the enumerator lives),
// else from the listfile's names below the path, read once. Folders are derived from the names:
// each is reported once, when the first name below it comes by, parents before children.
class ListfileEnumerator final : public ArchiveEnumerator {
public:
    ListfileEnumerator(KFileArchive* archive, const char* path, uint32_t flags);
    ~ListfileEnumerator() override;

    bool Begin() override;
    uint32_t Next(char* buffer, uint32_t size) override;

private:
    // The folder to report for the name: below the deepest folder of its path already reported, the
    // next one down (now counted as reported); empty when the folder holding it is reported already.
    std::string NextFolder(const std::string& name);
    bool IsDeleteMarker(const std::string& name);
    uint32_t End();
    template <class Names>
    uint32_t NextIn(const Names& names, char* buffer, uint32_t size);

    bool complete = false;
    bool holdsNameCache = false;
    std::vector<std::string> names;  // the listfile's names below the path, when the cache is not held
    // The position in the name cache, kept as a name so that names added or removed meanwhile cannot
    // leave it dangling: the next name looked at is current itself, or the first after it when
    // pastCurrent is set.
    std::string current;
    bool pastCurrent = false;
    bool atEnd = false;
    std::set<std::string> reportedFolders;
};

// A folder archive's entries, from the disk: each folder's files in the order the disk walk gives,
// the pending folders in byte-wise order. Symbolic links to folders are neither listed nor entered.
class FolderEnumerator final : public ArchiveEnumerator {
public:
    FolderEnumerator(KFileArchive* archive, const char* path, uint32_t flags);

    bool Begin() override;
    uint32_t Next(char* buffer, uint32_t size) override;

private:
    // Adds the folder's entries to the queues; true when the walk succeeded. *addedFolders tells
    // whether folders were queued.
    bool Walk(const std::string& folder, bool* addedFolders);
    uint32_t TooSmall();
    // Copies the path after the prefix, in "\" form, into the buffer; false when it does not fit.
    bool CopyRelative(const std::string& path, char* buffer, uint32_t size) const;

    std::deque<std::string> pendingFiles;
    std::deque<std::string> pendingFolders;
};
