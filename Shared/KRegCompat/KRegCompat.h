// Registry-style values (keys, named values of three types, three hives) kept in preference files.
//
// Values live in memory. The preference file of a value is read the first time any value of it is
// asked for, and every file is written back by KRegFlush, which the updater calls when it quits.
// One file holds every key of a hive that shares the key's first component (the key up to its first
// backslash):
//
//     Current User    <preferences folder>/com.tarnwick.<first component>.prefs
//     Local Machine   <shared folder>/Tarnwick/com.tarnwick.<first component>.prefs
//     Gatewire        <shared folder>/Gatewire/com.tarnwick.<first component>.prefs
//
// (the folders of Process.h). Keys and value names compare without regard to ASCII case.
//
// A preference file is a list of records of two lines each, every line ended by one line feed:
//
//     "#" map key / the value in signed decimal          a DWORD
//     "$" map key / the string's bytes, escaped          a string
//     "@" map key / the bytes, escaped                   binary data
//
// where the map key is "<hive name>\<key>\<value name>". Escaping keeps a value on one line: a byte
// below 0x20 or above 0x7F opens a run, written "%" and two upper-case hexadecimal digits per byte, that
// a "%" closes; outside a run "%" is written "%%".
//
// Not locked: every caller runs on the main thread, or on the install thread while the main thread
// leaves the registry alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Hive flags. Gatewire is tested first, then Local Machine; anything else is the Current User hive.
enum : uint32_t {
    kKRegHiveCurrentUser = 1,
    kKRegHiveGatewire = 2,
    kKRegHiveLocalMachine = 4,
};

// Types of a held value.
enum : uint32_t {
    kKRegTypeCleared = 0,
    kKRegTypeDword = 1,
    kKRegTypeString = 2,
    kKRegTypeBinary = 3,
};

// Every function takes the key, the value name and the hive flags. Key and value name must not be null
// (an assertion); an empty one, a map key longer than 1023 bytes, or a first key component that could
// not be a file name in the hive's folder make the call fail.

// True when the value exists and is a string; it is copied into buffer (bufferSize bytes, both
// required), cut to fit and terminated.
bool KRegLoadString(const char* key, const char* valueName, uint32_t hiveFlags, char* buffer, uint32_t bufferSize);
// True when the value exists and is binary data. With a buffer and a size, min(stored size,
// bufferSize) bytes are copied and *outSize is that count; without them *outSize is the stored size.
// buffer and outSize may be null.
bool KRegLoadData(const char* key, const char* valueName, uint32_t hiveFlags, void* buffer, uint32_t bufferSize,
                  uint32_t* outSize);

bool KRegSaveDword(const char* key, const char* valueName, uint32_t hiveFlags, uint32_t value);
// text must not be null (an assertion).
bool KRegSaveString(const char* key, const char* valueName, uint32_t hiveFlags, const char* text);
bool KRegSaveData(const char* key, const char* valueName, uint32_t hiveFlags, const void* bytes, uint32_t size);

// Clears the value, so that the next flush leaves it out of its file. True also when there was no such
// value; false when its preference file exists but cannot be read.
bool KRegDeleteValue(const char* key, const char* valueName, uint32_t hiveFlags);

// Writes every file that holds values back, then forgets everything held, so that the next access
// reads the files again. A file is replaced whole (written under another name, then renamed over the
// old one) or, when none of its values is left, deleted. A file that exists but could not be read is
// left as it is, and so is every file whose folder or new copy could not be made. False when any file
// could not be written or deleted; the cause goes to the debug output, naming the file.
bool KRegFlush();

// The value-line escaping of the preference files: appends the escaped bytes and the line feed.
void KRegWriteEscaped(std::string* out, const void* bytes, size_t count);
// Reads one escaped line from text (length bytes) up to its line feed or the end, appending the bytes
// it gives to out. Returns the bytes consumed, the line feed included.
size_t KRegReadEscapedLine(const char* text, size_t length, std::string* out);
