// The archive writer: a program of steps read from the input (create, create with replace, delete,
// delete marker, write back and reopen) run on an archive in memory beside a plain model of what it
// should hold.
//
// Invariants:
//   - every step succeeds or fails as the model says (a name already held is refused without
//     replace; a delete removes a stored file and nothing else);
//   - after every write back, the reopened archive holds exactly the model: each file loads as its
//     contents, each delete marker hides its name, every other name is not found, and the listfile
//     names exactly the stored files;
//   - the write back of an archive reopened without changes gives the same bytes.
#include "FuzzSupport.h"

#include "Source/Packages/Kegfile/KFile.h"
#include "Source/Packages/Kegfile/KFileEnumerator.h"
#include "Streams/MemoryUnit.h"

#include <map>
#include <set>

namespace {

using StreamsTest::MemoryUnit;

const char* const kNames[] = {"a", "Data\\b.txt", "Data\\Sub\\c.bin", "DATA\\B.TXT", "e", "Interface\\f", "g", "h"};
const uint32_t kCompress = 0x200, kSingleUnit = 0x01000000;

// A file's model: its contents, or a delete marker.
struct Entry {
    bool marker = false;
    std::string contents;
};

// Names compare without regard to case, as the archive's do.
struct NoCase {
    bool operator()(const std::string& a, const std::string& b) const
    {
        return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
            return std::tolower(uint8_t(x)) < std::tolower(uint8_t(y));
        });
    }
};
using Model = std::map<std::string, Entry, NoCase>;

std::string Contents(Fuzz::Input& in)
{
    const uint32_t size = in.U16() % 9000;
    const uint8_t kind = in.Byte();
    std::string bytes(size, '\0');
    for (uint32_t i = 0; i < size; ++i) {
        switch (kind % 3) {
        case 0: bytes[i] = char(kind); break;                             // one byte over and over
        case 1: bytes[i] = char((i * 2654435761u) >> 24); break;          // bytes that do not compress
        default: bytes[i] = i % 64 < 40 ? 0 : char('a' + i % 26); break;  // zero runs and text
        }
    }
    return bytes;
}

KFileArchiveHandle Open(MemoryUnit* unit)
{
    KFileArchiveHandle archive = nullptr;
    FUZZ_CHECK(KFileOpenArchiveUnit(unit, "fuzz", 0, 0, &archive), "a written archive opens");
    return archive;
}

void CheckArchive(KFileArchiveHandle archive, const Model& model)
{
    for (const char* name : kNames) {
        const auto found = model.find(name);
        void* loaded = nullptr;
        uint32_t size = 0;
        const bool ok = KFileLoadFile(archive, name, &loaded, &size, 0, 0);
        if (found == model.end() || found->second.marker) {
            FUZZ_CHECK(!ok, "a name not stored does not load");
            const bool deleted = KFileIsDeleted(archive, name);
            FUZZ_CHECK(deleted == (found != model.end()), "a delete marker hides its name, and only it");
            continue;
        }
        FUZZ_CHECK(ok, "a stored file loads");
        FUZZ_CHECK(std::string(static_cast<const char*>(loaded), size) == found->second.contents,
                   "a stored file loads as it was written");
        KFileUnloadFile(loaded);
    }
    std::multiset<std::string, NoCase> listed, expected;
    KFileEnumeratorHandle enumerator = nullptr;
    FUZZ_CHECK(KFileOpenArchiveEnumerator(archive, "", KFILE_ENUM_RECURSIVE | KFILE_ENUM_FILES, &enumerator),
               "a written archive can be listed");
    char buffer[1100];
    uint32_t kind;
    while ((kind = KFileEnumerate(enumerator, buffer, sizeof buffer)) == KFILE_ENUM_FILE) listed.insert(buffer);
    KFileCloseEnumerator(enumerator);
    FUZZ_CHECK(kind == KFILE_ENUM_END, "the listfile of a written archive is complete");
    for (const auto& entry : model) {
        if (!entry.second.marker) expected.insert(entry.first);
    }
    FUZZ_CHECK(
        std::equal(listed.begin(), listed.end(), expected.begin(), expected.end(),
                   [](const std::string& a, const std::string& b) { return !NoCase()(a, b) && !NoCase()(b, a); }),
        "the listfile names exactly the stored files");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Fuzz::Input in(data, size);
    MemoryUnit* unit = MemoryUnit::Create();
    KFileArchiveHandle archive = nullptr;
    FUZZ_CHECK(KFileCreateArchiveUnit(unit, "fuzz", 0, 0, &archive), "an archive is made in memory");
    const uint8_t setup = in.Byte();
    static const KFileCompressionMethod kMethods[] = {{0x02, 0}, {0x22, 0}, {0x10, 0}, {0x20, 0}};
    FUZZ_CHECK(KFileSetCompressionMethods(archive, 1, &kMethods[setup % 4]), "the archive takes a method");
    FUZZ_CHECK(KFileSetChecksumFlags(archive, (setup >> 2) % 6), "the archive takes checksum flags");

    Model model;
    for (int step = 0; step < 24 && !in.Empty(); ++step) {
        const uint8_t op = in.Byte();
        const std::string name = kNames[(op >> 3) % 8];
        const auto found = model.find(name);
        const bool stored = found != model.end() && !found->second.marker;
        switch (op % 5) {
        case 0:
        case 1: {  // create, with replace when op % 5 is 1
            const bool replace = op % 5 == 1;
            const uint8_t form = in.Byte() % 3;
            const uint32_t flags = (form == 0 ? 0 : kCompress) | (form == 2 ? kSingleUnit : 0) |
                                   (replace ? uint32_t(KFILE_CREATE_REPLACE) : 0);
            const std::string contents = Contents(in);
            KFileFileHandle file = nullptr;
            const bool created = KFileCreateFile(archive, name.c_str(), contents.size(), flags, &file);
            FUZZ_CHECK(created == (replace || found == model.end()), "a create is refused only for a name held");
            if (!created) break;
            const bool written = contents.empty() || KFileWriteFile(file, contents.data(), uint32_t(contents.size()));
            FUZZ_CHECK(written && KFileCloseFile(file), "a created file is written and closed");
            model[name] = Entry{false, contents};
            break;
        }
        case 2: {  // delete
            const uint32_t removed = KFileDeleteFile(archive, name.c_str(), 0);
            FUZZ_CHECK((removed == 1) == stored, "a delete removes exactly a file stored (a delete marker stays)");
            if (stored) model.erase(found);
            break;
        }
        case 3:                 // delete marker
            if (stored) break;  // a marker is for a name this archive does not store
            if (KFileCreateDeleteMarker(archive, name.c_str())) model[name] = Entry{true, ""};
            break;
        default: {  // write back and reopen
            FUZZ_CHECK(KFileCloseArchive(archive), "the write back succeeds");
            archive = Open(unit);
            CheckArchive(archive, model);
            break;
        }
        }
    }
    FUZZ_CHECK(KFileCloseArchive(archive), "the last write back succeeds");
    const std::vector<uint8_t> written = unit->data;
    archive = Open(unit);
    CheckArchive(archive, model);
    FUZZ_CHECK(KFileCloseArchive(archive), "an unchanged archive closes");
    FUZZ_CHECK(unit->data == written, "an archive opened and closed without changes keeps its bytes");
    IOUnit::Release(unit);
    return 0;
}
