// Finder information and resource forks of files on this system.
//
// The game's files carry Mac metadata: a resource fork and 32 bytes of Finder information (type and
// creator codes, Finder flags, ...). Here a file's resource fork is the hidden file ".<name>.rsrc"
// beside it, reached through the path "<file>/..namedfork/rsrc" with the ordinary File functions; a
// missing one reads as an empty fork. The Finder information is kept in the extended attribute
// "user.tarnwick.finderinfo", or, where the file system refuses user attributes, in the hidden file
// ".<name>.finderinfo" beside the file. Moving, copying and deleting a file through the File module
// carries both with it; enumeration does not report them.
#pragma once

#include <cstdint>

namespace Tarnwick {
namespace File {

constexpr uint32_t kFinderInfoSize = 32;

// Byte offsets of the fields in the Finder information, each big-endian as the Finder lays them out.
constexpr uint32_t kFinderInfoTypeOffset = 0;     // four-character type code, first character in the highest byte
constexpr uint32_t kFinderInfoCreatorOffset = 4;  // four-character creator code
constexpr uint32_t kFinderInfoFlagsOffset = 8;    // 16-bit Finder flags

// The suffix that addresses a file's resource fork.
constexpr const char kResourceForkSuffix[] = "/..namedfork/rsrc";

// Reads the Finder information of an existing file or folder into info; all zeros when it has none.
// False (error 8) when the path does not exist or the information cannot be read.
bool GetFinderInfo(const char* path, uint8_t info[kFinderInfoSize]);

// Replaces the Finder information of an existing file or folder. False (error 8) on failure.
bool SetFinderInfo(const char* path, const uint8_t info[kFinderInfoSize]);

}  // namespace File
}  // namespace Tarnwick
