// The preference files of the registry emulation: an arbitrary file read, held and written back by
// a flush; and the value-line escaping on arbitrary bytes.
//
// Invariants:
//   - a file the flush wrote anew is well formed: records of two lines, each of a known type, every
//     map key in the file's own hive and group (a file that held no value is left as it stood);
//   - a flush round trip is a fixed point: the file a flush wrote, read and flushed again, comes out
//     byte for byte the same;
//   - every string value of the flushed file loads as the bytes its line holds;
//   - escaped bytes read back as themselves, the whole line and its line feed consumed.
#include "FuzzSupport.h"

#include "Shared/KRegCompat/KRegCompat.h"
#include "Source/System/String/String.h"
#include "fixtures/RedirectedFolders.h"

#include <filesystem>

namespace {

TarnwickTest::RedirectedFolders* gFolders = nullptr;  // kept for the whole process
std::string gFile;

const char kGroup[] = "Current User\\Fuzz";

// Reads the group's file into the held values (any value of the group does) and writes it back.
std::string ReadAndFlush()
{
    char buffer[8];
    KRegLoadString("Fuzz", "any", kKRegHiveCurrentUser, buffer, sizeof buffer);
    KRegFlush();
    return Fuzz::ReadFile(gFile);
}

void CheckFlushedFile(const std::string& text)
{
    size_t at = 0;
    while (at < text.size()) {
        const char type = text[at];
        FUZZ_CHECK(type == '#' || type == '$' || type == '@', "a record starts with its type");
        const size_t keyEnd = text.find('\n', at);
        FUZZ_CHECK(keyEnd != std::string::npos, "a record's map key ends its line");
        const std::string mapKey = text.substr(at + 1, keyEnd - at - 1);
        FUZZ_CHECK(mapKey.size() >= sizeof kGroup &&
                       Tarnwick::String::EqualI(mapKey.substr(0, sizeof kGroup - 1).c_str(), kGroup) &&
                       mapKey[sizeof kGroup - 1] == '\\',
                   "a record's map key is of the file's group");
        std::string value;
        const size_t used = KRegReadEscapedLine(text.data() + keyEnd + 1, text.size() - keyEnd - 1, &value);
        FUZZ_CHECK(used > 0 && text[keyEnd + used] == '\n', "a record's value ends its line");
        if (type == '$') {
            // "<hive>\<key>\<value name>": the key up to the last backslash.
            const size_t cut = mapKey.rfind('\\');
            const std::string key = mapKey.substr(sizeof kGroup - 1 - 4, cut - (sizeof kGroup - 1 - 4));
            const std::string name = mapKey.substr(cut + 1);
            if (mapKey.size() <= 1023 && !name.empty()) {
                std::vector<char> loaded(value.size() + 1);
                FUZZ_CHECK(KRegLoadString(key.c_str(), name.c_str(), kKRegHiveCurrentUser, loaded.data(),
                                          uint32_t(loaded.size())),
                           "a string of the file loads");
                FUZZ_CHECK(std::string(loaded.data()) == value, "a string loads as its line holds it");
            }
        }
        at = keyEnd + 1 + used;
    }
}

void CheckEscaping(const std::string& bytes)
{
    std::string line;
    KRegWriteEscaped(&line, bytes.data(), bytes.size());
    FUZZ_CHECK(!line.empty() && line.back() == '\n' && line.find('\n') == line.size() - 1,
               "escaped bytes make one line");
    std::string back;
    FUZZ_CHECK(KRegReadEscapedLine(line.data(), line.size(), &back) == line.size(), "an escaped line is read whole");
    FUZZ_CHECK(back == bytes, "escaped bytes read back as themselves");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    gFolders = new TarnwickTest::RedirectedFolders(Fuzz::ScratchFolder());
    const std::string folder = gFolders->Config() + "/tarnwick/Preferences";
    std::filesystem::create_directories(folder);
    gFile = folder + "/com.tarnwick.Fuzz.prefs";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Fuzz::Input in(data, size);
    if (in.Byte() & 1) {
        CheckEscaping(in.Rest());
        return 0;
    }
    Fuzz::WriteFile(gFile, in.Rest());
    const std::string input(reinterpret_cast<const char*>(data) + 1, size - (size > 0 ? 1 : 0));
    const std::string first = ReadAndFlush();
    // A file that gave no value is left as it stood; any other is written anew, and must be whole.
    if (first != input) CheckFlushedFile(first);
    KRegFlush();
    const std::string second = ReadAndFlush();
    FUZZ_CHECK(second == first, "a flushed file read and flushed again stays the same");
    return 0;
}
