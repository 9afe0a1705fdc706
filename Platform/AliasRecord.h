// Aliases: records that find a file again, and alias files that stand for a file.
//
// An alias record is our own small format, stored as binary data in the registry emulation:
//
//     bytes 0-3    "TWAL"
//     bytes 4-7    version, 1 (little-endian)
//     bytes 8-11   n, the length of the path (little-endian)
//     bytes 12-    the absolute path, n bytes of UTF-8 with "/" separators and no NUL
//
// An alias file is a symbolic link to the file's absolute path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace Platform {

// The record for an absolute path that exists (a link counts as itself). False, record untouched,
// for a relative path or one that does not exist.
bool MakeAliasRecord(const std::string& path, std::vector<uint8_t>* record);

// The path of a record whose every field is within its bytes and whose file still exists (through
// the file layer). False for a damaged or foreign record, or a file that is gone.
bool ResolveAliasRecord(const uint8_t* data, std::size_t size, std::string* path);

// Makes an alias file at aliasPath ("/" separators) that stands for target, which must exist (made
// absolute against the working folder when relative). Nothing may stand at aliasPath. False when the
// link was not made.
bool WriteAliasFile(const std::string& target, const std::string& aliasPath);

}  // namespace Platform
