// Text and path helpers of the installer: the escapes and encodings it writes, its two path forms,
// and the disk-space checks with their size texts.
//
// Paths have two forms: the internal form with "\" separators (scripts, archive names, symbol values)
// and the native form with "/" separators (the file system). Every function returns a new text; none
// cuts its result.
#pragma once

#include <cstdint>
#include <string>

#include "Installer/Source/Runtime/OpResult.h"
#include "Source/Packages/Kegfile/KFile.h"

// ---- Text

// '"' -> "&quot;", '&' -> "&amp;", '<' -> "&lt;", '>' -> "&gt;"; every other byte (the apostrophe
// too) as it is.
std::string XMLEscape(const std::string& text);
// XMLEscape of the text, appended to out.
void AppendXMLEscaped(std::string& out, const std::string& text);

// Every byte outside 0x21..0x7F, and each of % < > { } ", becomes "%" and two lower-case hexadecimal
// digits (a blank becomes "%20"); the other bytes stay.
std::string URLEncode(const std::string& text);

// Two lower-case hexadecimal digits per byte, high half first.
std::string HexEncode(const std::string& bytes);

// The index-th field (from 0) of the text split at the separator; the last field runs to the end of
// the text. Empty when the text has fewer fields.
std::string GetField(const std::string& text, char separator, uint32_t index);

// The text with the character appended unless it already ends with it (an empty text gets it).
std::string EnsureTrailingChar(const std::string& text, char c);

// Every byte through the C library's toupper.
std::string ToUpper(const std::string& text);

// Every occurrence of one byte replaced by another.
std::string ReplaceChar(const std::string& text, char from, char to);

// "/" -> "\" and "\" -> "/".
std::string ToInternalPath(const std::string& path);
std::string ToNativePath(const std::string& path);

// The text without its trailing "/" and "\" bytes.
std::string StripTrailingSeparators(const std::string& path);

// ---- Paths and disks

// The path up to and including its last separator ("/" or "\"), in internal form; "" for a bare name.
std::string FolderOfPath(const std::string& path);

// The native path itself when it is an existing folder, else its longest parent (ending in its
// separator) that is one, but never shorter than the path's root (File::GetRootLength), which is
// returned when nothing longer exists.
std::string NearestExistingFolder(const std::string& nativePath);

// Whether path lies in folder, compared ignoring ASCII case with "\" and "/" counted as the same
// separator. False for an empty folder; the folder is taken to end in a separator; with strict set, a
// path no longer than that folder text is not under it.
bool IsPathUnder(const std::string& path, const std::string& folder, bool strict);

// The absolute form of a native path as the file layer makes it ("." and ".." collapsed, with
// resolveLinks each existing component's links resolved); empty when it has none.
std::string AbsoluteNativePath(const std::string& nativePath, bool resolveLinks);

// Whether an install at path would write into the system's own folders: the Mac system folder
// ("\System\"), and on this platform also /bin, /boot, /dev, /etc, /lib*, /proc, /run, /sbin, /sys and
// /usr. The path is judged after "." and ".." are collapsed and again with its existing part's links
// resolved, so neither can walk an install into one of them.
bool IsInSystemFolder(const std::string& path);

// The archive's name for messages: "<any>" for handle 0, the archive library's name for it, else
// (an invalid handle, an archive without a name) "<unknown>".
std::string GetArchiveDisplayName(KFileArchiveHandle archive);

// The root prefix of a native path as the file layer sees it ("/" for the start-up volume, a mount
// folder with its trailing "/" for another volume), or "<unknown>" for a relative path. For messages.
std::string GetVolumeRoot(const std::string& nativePath);

// "--" when dashForZero is set and the count is 0; below 1 GiB the localized "{%.1fMB}" of the count
// in MiB, else the localized "{%.1fGB}" of the count in GiB (the localization table's values carry
// the units).
std::string FormatSize(uint64_t bytes, bool dashForZero);

// Success when the volume of the path (its nearest existing folder) has at least neededBytes free;
// otherwise code 3 with LocalizedFormat of messageFormat filled with textArgument, the free space and
// the needed space (both through FormatSize, no dash).
OpResult CheckFreeSpace(const std::string& path, const std::string& textArgument, const char* messageFormat,
                        uint64_t neededBytes);
