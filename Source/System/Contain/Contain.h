// Containment of names that come from outside (archives, scripts, lists, downloads).
//
// Every place where such a name is joined to a folder to make a disk path asks this module first, so
// that one set of rules decides what may never leave the folder it is joined to.
#pragma once

#include <cstddef>
#include <string>
#include <unordered_set>

namespace Tarnwick {
namespace Contain {

// Why a name was refused; None when it may be joined.
enum class Refusal {
    None,
    Empty,             // no name at all
    LeadingSeparator,  // "\x" or "/x": absolute
    EmptyComponent,    // "a\\b" or a trailing separator
    DotComponent,      // "a\.\b"
    DotDotComponent,   // "a\..\b"
    DriveOrColon,      // "C:x", "a:b"
    ControlByte,       // a byte below 0x20 or 0x7F
    TooLong,           // the joined path does not fit
    NotAFolder,        // a folder of the path is a symbolic link or a file
    FolderNotMade,     // a missing folder of the path could not be made
    NotReplaced,       // what stands at the path could not be removed
};

// Checks a relative name whose components are separated by "\" or "/".
Refusal CheckRelativeName(const char* name);

// A short English text for a refusal, for error messages that also name the file.
const char* RefusalText(Refusal why);

// Joins folder and name into destination (size bytes, terminated) with "/" separators, after checking
// the name. The folder is taken as it is (it is ours, not outside input); a separator is put between
// the two when the folder does not end in one. Returns None on success; on a refusal the destination
// holds an empty string.
Refusal JoinContained(char* destination, std::size_t size, const char* folder, const char* name);

// Whether path is a folder itself: a symbolic link is not one, whatever it points to. Walks over
// folders from outside never enter anything else.
bool IsRealFolder(const char* path);

// The folders that checks of CheckNoLinkedFolder found to be folders themselves, kept by a caller
// whose checks come while nothing replaces a folder by a link (a run of checks before anything is
// written), so that each folder is asked once, however many paths lie in it. What a check refuses,
// and a folder that was missing, is never kept.
class RealFolders {
public:
    bool Has(const std::string& path) const { return folders_.count(path) != 0; }
    void Add(const std::string& path) { folders_.insert(path); }

private:
    std::unordered_set<std::string> folders_;
};

// Checks name as CheckRelativeName does and then that no folder of it, joined to folder, is a
// symbolic link (to a folder, or to nothing): a path through one would lead wherever it points. The
// last component is not looked at: a link named by the path is acted on as the link itself. Nothing
// is made or removed; the walk ends at the first folder that does not exist, since nothing below it
// does either. On NotAFolder, at (when given, atSize bytes, terminated) names the link. With known,
// a folder found there is taken as a folder without a look, and each folder found a folder is
// added.
Refusal CheckNoLinkedFolder(const char* folder, const char* name, char* at = nullptr, std::size_t atSize = 0,
                            RealFolders* known = nullptr);

// Joins folder and name as JoinContained does and readies the result for a file to be created there
// without anything leading it out of folder: each folder of the name below folder must be a real
// folder (IsRealFolder) and is made when missing, and whatever stands at the path itself that is not
// a folder (an older file, or a symbolic link planted there) is removed, the link and never what it
// points to. On NotAFolder, FolderNotMade and NotReplaced, at (when given, atSize bytes, terminated)
// names the component in question.
Refusal PrepareContainedFile(char* destination, std::size_t size, const char* folder, const char* name,
                             char* at = nullptr, std::size_t atSize = 0);

}  // namespace Contain
}  // namespace Tarnwick
