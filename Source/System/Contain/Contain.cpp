/*
 * Decides by text rules whether a name from outside may be joined to a folder, then makes the
 * joined path ready for use. JoinContained writes a path only for a name that CheckRelativeName
 * accepted. CheckNoLinkedFolder and PrepareContainedFile both start from that path and walk the
 * name's folders from the top down, cutting it in place at each separator; the first only looks,
 * the second also creates and deletes. The caller's own folder is not examined by either walk.
 */
#include "Source/System/Contain/Contain.h"

#include "Source/System/File/File.h"
#include "Source/System/Path/Path.h"
#include "Source/System/String/String.h"

#include <cstring>
#include <vector>

namespace Tarnwick {
namespace Contain {

namespace {

using String::IsSeparator;

// The type of the path itself: a symbolic link is a file here, whatever it points to.
uint32_t TypeOfItself(const char* path)
{
    // Asks about the entry itself; a failed request reads as nothing there.
    Filestack::Request request(Filestack::kPathType);
    request.path = path;
    request.noFollowLinks = 1;
    if (!Filestack::Dispatch(&request)) return File::kPathNone;
    return request.info->type;
}

// Cuts what does not fit: 6 characters into 4 bytes leave 3 and the terminator. Size 0 must be
// ruled out first, since atSize - 1 would wrap to a huge value.
void CopyOut(char* at, std::size_t atSize, const char* path, std::size_t length)
{
    if (at == nullptr || atSize == 0) return;
    if (length > atSize - 1) length = atSize - 1;
    std::memcpy(at, path, length);
    at[length] = '\0';
}

}  // namespace

// Goes through the name once and returns the first refusal met from the left. A component is
// judged when its end is reached: "a/../b" is refused at the second separator, "a/" at the
// terminator, where the last component has length 0.
Refusal CheckRelativeName(const char* name)
{
    if (name == nullptr || name[0] == '\0') return Refusal::Empty;
    if (IsSeparator(name[0])) return Refusal::LeadingSeparator;
    const char* component = name;
    for (const char* p = name;; ++p) {
        // Unsigned, so that bytes from 0x80 up, as in UTF-8 names, are not negative and taken for
        // control bytes.
        const unsigned char c = static_cast<unsigned char>(*p);
        if (c == '\0' || IsSeparator(*p)) {
            const std::size_t length = static_cast<std::size_t>(p - component);
            if (length == 0) return Refusal::EmptyComponent;
            if (length == 1 && component[0] == '.') return Refusal::DotComponent;
            if (length == 2 && component[0] == '.' && component[1] == '.') return Refusal::DotDotComponent;
            if (c == '\0') return Refusal::None;
            component = p + 1;
            continue;
        }
        if (c < 0x20 || c == 0x7F) return Refusal::ControlByte;
        if (c == ':') return Refusal::DriveOrColon;
    }
}

const char* RefusalText(Refusal why)
{
    switch (why) {
    case Refusal::None: return "accepted";
    case Refusal::Empty: return "the name is empty";
    case Refusal::LeadingSeparator: return "the name is absolute";
    case Refusal::EmptyComponent: return "the name has an empty component";
    case Refusal::DotComponent: return "the name has a \".\" component";
    case Refusal::DotDotComponent: return "the name has a \"..\" component";
    case Refusal::DriveOrColon: return "the name has a drive or colon form";
    case Refusal::ControlByte: return "the name has a control character";
    case Refusal::TooLong: return "the path is too long";
    case Refusal::NotAFolder: return "a folder of the path is a symbolic link or a file";
    case Refusal::FolderNotMade: return "a folder of the path could not be created";
    case Refusal::NotReplaced: return "what stands at the path could not be removed";
    }
    return "the name is refused";
}

Refusal JoinContained(char* destination, std::size_t size, const char* folder, const char* name)
{
    if (size == 0) return Refusal::TooLong;
    destination[0] = '\0';
    const Refusal why = CheckRelativeName(name);
    if (why != Refusal::None) return why;
    const std::size_t folderLength = folder ? std::strlen(folder) : 0;
    const bool needSeparator = folderLength > 0 && !IsSeparator(folder[folderLength - 1]);
    const std::size_t nameLength = std::strlen(name);
    // For "out" and "a/b" this is 3 + 1 + 3 = 7, so 8 bytes are needed. A null folder counts as
    // empty and gets no separator.
    const std::size_t total = folderLength + (needSeparator ? 1 : 0) + nameLength;
    if (total + 1 > size) return Refusal::TooLong;
    if (folderLength > 0) Path::ToForwardSlashes(folder, destination, folderLength + 1);
    if (needSeparator) destination[folderLength] = '/';
    Path::ToForwardSlashes(name, destination + folderLength + (needSeparator ? 1 : 0), nameLength + 1);
    return Refusal::None;
}

bool IsRealFolder(const char* path) { return path != nullptr && TypeOfItself(path) == File::kPathDirectory; }

Refusal CheckNoLinkedFolder(const char* folder, const char* name, char* at, std::size_t atSize, RealFolders* known)
{
    CopyOut(at, atSize, "", 0);
    // The 2 covers a separator and the terminator. A null name is refused by the join, before the
    // strlen of it further down.
    const std::size_t size = (folder ? std::strlen(folder) : 0) + (name ? std::strlen(name) : 0) + 2;
    std::vector<char> path(size);
    const Refusal joined = JoinContained(path.data(), size, folder, name);
    if (joined != Refusal::None) return joined;

    char* const joinedPath = path.data();
    const std::size_t length = std::strlen(joinedPath);
    // The name is the tail of the joined path. With "out" and "a/b/c" the path is 9 long and the
    // name starts at 4; last then becomes 8, and the folder looked up in known is "out/a/b".
    const std::size_t nameStart = length - std::strlen(name);
    // A folder is kept only after every folder above it was found a folder: when the path's own
    // folder is kept, so is the whole walk down to it.
    std::size_t last = length;
    while (last > nameStart && joinedPath[last - 1] != '/') --last;
    if (known && last > nameStart && known->Has(std::string(joinedPath, last - 1))) return Refusal::None;
    for (std::size_t end = nameStart; end < length; ++end) {
        if (joinedPath[end] != '/') continue;
        const std::string prefix = known ? std::string(joinedPath, end) : std::string();
        if (known && known->Has(prefix)) continue;
        joinedPath[end] = '\0';
        const uint32_t itself = TypeOfItself(joinedPath);
        if (known && itself == File::kPathDirectory) known->Add(prefix);
        // A link is a file seen as itself and something else (or nothing) seen through.
        const bool linked = itself == File::kPathFile && File::Exists(joinedPath) != File::kPathFile;
        if (linked) {
            CopyOut(at, atSize, joinedPath, end);
            return Refusal::NotAFolder;
        }
        joinedPath[end] = '/';
        // A missing entry, a plain file or a link to a file ends the walk with None: nothing below
        // it can be reached.
        if (itself != File::kPathDirectory) break;
    }
    return Refusal::None;
}

Refusal PrepareContainedFile(char* destination, std::size_t size, const char* folder, const char* name, char* at,
                             std::size_t atSize)
{
    CopyOut(at, atSize, "", 0);
    const Refusal joined = JoinContained(destination, size, folder, name);
    if (joined != Refusal::None) return joined;

    // Each folder of the name, from the top down: the joined path cut after each of its components.
    const std::size_t length = std::strlen(destination);
    const std::size_t nameStart = length - std::strlen(name);
    for (std::size_t end = nameStart; end < length; ++end) {
        if (destination[end] != '/') continue;
        destination[end] = '\0';
        const uint32_t type = TypeOfItself(destination);
        Refusal why = Refusal::None;
        if (type == File::kPathNone) {
            // Looked at again after the making, so that only a real folder standing there now
            // counts.
            if (!File::CreateDirectory(destination, 0) || !IsRealFolder(destination)) why = Refusal::FolderNotMade;
        } else if (type != File::kPathDirectory) {
            why = Refusal::NotAFolder;
        }
        if (why != Refusal::None) CopyOut(at, atSize, destination, end);
        destination[end] = '/';
        if (why != Refusal::None) {
            // Emptied so that a refused path cannot be used; at is filled before this. Folders
            // already made on the way stay.
            destination[0] = '\0';
            return why;
        }
    }

    // A folder standing at the path is left alone and still gives None. A link has type file here,
    // so it is removed before anything is written through it.
    if (TypeOfItself(destination) == File::kPathFile && !File::Delete(destination)) {
        CopyOut(at, atSize, destination, length);
        destination[0] = '\0';
        return Refusal::NotReplaced;
    }
    return Refusal::None;
}

}  // namespace Contain
}  // namespace Tarnwick
