/*
 * Packs an absolute path into a small binary record, reads such a record back, and makes symbolic
 * links. Each function checks all its input before it produces anything, and the record functions
 * swap their result into the output last, so a failure leaves the output untouched. The path "/a"
 * becomes a record of 14 bytes: the 12-byte header and 2 bytes of path.
 */
#include "Platform/AliasRecord.h"

#include <unistd.h>

#include <climits>

#include "Platform/NoFollow.h"
#include "Source/System/ByteOrder/ByteOrder.h"
#include "Source/System/File/File.h"
#include "Source/System/File/NativePath.h"

namespace Platform {
namespace {

const uint8_t kMagic[4] = {'T', 'W', 'A', 'L'};
constexpr uint32_t kVersion = 1;
constexpr std::size_t kHeaderSize = 12;

// Writes the low byte first whatever the machine's byte order: 0x0102 becomes 02 01 00 00.
void PutLittleEndian32(std::vector<uint8_t>* out, uint32_t value)
{
    for (int shift = 0; shift < 32; shift += 8) out->push_back(static_cast<uint8_t>(value >> shift));
}

}  // namespace

bool MakeAliasRecord(const std::string& path, std::vector<uint8_t>* record)
{
    // The size limit keeps the length within its 32-bit field, even with the header added.
    if (record == nullptr || path.empty() || path[0] != '/' || path.find('\0') != std::string::npos ||
        path.size() > UINT32_MAX - kHeaderSize)
        return false;
    if (PathTypeNoFollow(path.c_str()) == Tarnwick::File::kPathNone) return false;
    std::vector<uint8_t> bytes(kMagic, kMagic + 4);
    PutLittleEndian32(&bytes, kVersion);
    PutLittleEndian32(&bytes, static_cast<uint32_t>(path.size()));
    bytes.insert(bytes.end(), path.begin(), path.end());
    record->swap(bytes);
    return true;
}

bool ResolveAliasRecord(const uint8_t* data, std::size_t size, std::string* path)
{
    // The size test comes first: it covers the header reads below and keeps size - kHeaderSize
    // from wrapping.
    if (data == nullptr || path == nullptr || size < kHeaderSize) return false;
    for (int i = 0; i < 4; ++i) {
        if (data[i] != kMagic[i]) return false;
    }
    if (Tarnwick::LoadLE32(data + 4) != kVersion) return false;
    const uint32_t length = Tarnwick::LoadLE32(data + 8);
    // The length must match exactly, so both a cut-off record and one with extra bytes are
    // refused.
    if (length == 0 || length != size - kHeaderSize) return false;
    std::string text(reinterpret_cast<const char*>(data + kHeaderSize), length);
    if (text[0] != '/' || text.find('\0') != std::string::npos) return false;
    if (Tarnwick::File::Exists(text.c_str()) == Tarnwick::File::kPathNone) return false;
    path->swap(text);
    return true;
}

bool WriteAliasFile(const std::string& target, const std::string& aliasPath)
{
    if (target.empty() || aliasPath.empty()) return false;
    // Like a record, an alias file stands for something that is there.
    if (PathTypeNoFollow(target.c_str()) == Tarnwick::File::kPathNone) return false;
    std::string absolute = target;
    if (target[0] != '/') {
        // Leaves room for the working folder, a separator and the ending NUL besides the target.
        std::vector<char> buffer(target.size() + PATH_MAX + 2);
        if (!Tarnwick::File::MakeAbsolutePath(target.c_str(), buffer.data(), static_cast<uint32_t>(buffer.size()), 0))
            return false;
        absolute = buffer.data();
    }
    // Both found as the file layer finds them, whatever the letter case they were given in.
    const Tarnwick::Posix::NativePath link(aliasPath.c_str());
    // symlink does not replace an existing entry; it fails, and the result is false.
    return symlink(Tarnwick::Posix::NativePath(absolute.c_str()).c_str(), link.c_str()) == 0;
}

}  // namespace Platform
