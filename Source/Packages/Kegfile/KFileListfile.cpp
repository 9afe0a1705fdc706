// The name cache: filled from "(listfile)" and checked against the hash table.
#include "Source/Packages/Kegfile/KFileArchive.h"
#include "Source/Packages/Kegfile/KegHash.h"
#include "Source/Packages/Kegfile/Listfile.h"
#include "Source/System/File/File.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace Kegfile {

namespace {

constexpr uint32_t kListfileChunk = 4096;

// The identities of the used hash entries, sorted, each with a mark once a name was found for it:
// nine bytes a stored file, held while the listfile of a large archive is read.
class NamedRecords {
public:
    explicit NamedRecords(const std::vector<HashEntry>& table)
    {
        size_t used = 0;
        for (const HashEntry& entry : table) used += entry.IsUsed() ? 1 : 0;
        identities_.reserve(used);
        for (const HashEntry& entry : table)
            if (entry.IsUsed()) identities_.push_back((uint64_t(entry.name2) << 32) | entry.name1);
        std::sort(identities_.begin(), identities_.end());
        named_.assign(identities_.size(), false);
        unnamed_ = identities_.size();
    }

    // Marks every record of the name's identity; false when the archive holds none.
    bool Name(const char* name)
    {
        const uint64_t identity = HashFileName64(name);
        size_t at = size_t(std::lower_bound(identities_.begin(), identities_.end(), identity) - identities_.begin());
        if (at == identities_.size() || identities_[at] != identity) return false;
        for (; at < identities_.size() && identities_[at] == identity; ++at)
            if (!named_[at]) {
                named_[at] = true;
                --unnamed_;
            }
        return true;
    }

    size_t Unnamed() const { return unnamed_; }

private:
    std::vector<uint64_t> identities_;
    std::vector<bool> named_;
    size_t unnamed_ = 0;
};

// A listfile that is there but does not open or read leaves names out; the file layer's code of
// that failure becomes the archive's file error, the reason its listing is incomplete. Each name
// that names a stored file goes to take(name).
template <class Take>
void ReadListfileNames(KFileArchive* archive, NamedRecords& records, Take take)
{
    Tarnwick::File::SetLastError(Tarnwick::File::kErrorNone);
    const auto noteCause = [archive] {
        if (const int32_t cause = Tarnwick::File::GetLastError()) archive->fileError = cause;
    };
    KFileFileHandle file = nullptr;
    if (KFileOpenFileEx(archive, "(listfile)", KFILE_LOOKUP_ALL_ARCHIVES, &file) != 1) {
        noteCause();
        KFileCloseFile(file);
        return;
    }
    const uint32_t size = KFileGetFileSize(file);
    if (size != 0xFFFFFFFFu) {
        ListfileSplitter splitter;
        uint8_t chunk[kListfileChunk];
        auto onName = [&](const char* name) {
            if (records.Name(name))
                take(name);
            else
                DebugPrintf("Listfile references unknown file \"%s\"!\n", name);
        };
        for (uint32_t done = 0; done < size;) {
            // Chunks never ask past the end, so reading the whole file leaves no short-read code.
            const uint32_t wanted = std::min(kListfileChunk, size - done);
            uint32_t got = 0;
            if (!KFileReadFile(file, chunk, wanted, &got) || got == 0) {
                noteCause();
                break;
            }
            done += got;
            if (!splitter.Feed(chunk, got, onName)) break;
        }
    }
    KFileCloseFile(file);
}

const char* const kSpecialFiles[] = {"(listfile)", "(attributes)", "(signature)"};

// Reads the listfile against the tables: special(name) for each special file the archive holds,
// take(name) for each listed name of a stored file; true when every stored file is named.
template <class Special, class Take>
bool ScanListfile(KFileArchive* archive, Special special, Take take)
{
    ReadArchiveTables(archive);
    NamedRecords records(archive->hashTable);
    for (const char* name : kSpecialFiles)
        if (records.Name(name)) special(name);
    ReadListfileNames(archive, records, take);
    const bool complete = records.Unnamed() == 0;
    if (!complete) DebugPrintf("Archive \"%s\" has an incomplete listfile!\n", archive->name.c_str());
    return complete;
}

}  // namespace

bool CheckListfile(KFileArchive* archive)
{
    RegistryLock lock;
    if (++archive->nameCacheUses > 1) return archive->nameCacheComplete;

    // A special file keeps its flag when the listfile names it too: it is never listed.
    archive->nameCacheComplete = ScanListfile(
        archive, [archive](const char* name) { archive->nameCache.emplace(name, false); },
        [archive](const char* name) { archive->nameCache.emplace(name, true); });
    return archive->nameCacheComplete;
}

bool ListNamesBelow(KFileArchive* archive, const std::string& prefix, std::vector<std::string>* names)
{
    RegistryLock lock;
    names->clear();
    const bool complete = ScanListfile(
        archive, [](const char*) {},
        [&](const char* name) {
            if (std::strncmp(name, prefix.c_str(), prefix.size()) != 0) return;
            for (const char* special : kSpecialFiles)
                if (std::strcmp(name, special) == 0) return;
            names->push_back(name);
        });
    std::sort(names->begin(), names->end());
    names->erase(std::unique(names->begin(), names->end()), names->end());
    return complete;
}

void ReleaseNameCache(KFileArchive* archive)
{
    RegistryLock lock;
    if (--archive->nameCacheUses < 1) {
        archive->nameCacheUses = 0;
        archive->nameCache.clear();
        archive->nameCacheComplete = false;
    }
}

}  // namespace Kegfile
