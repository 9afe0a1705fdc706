// What the files of the POSIX layer share: the helpers all operations use and the operations its table points at.
#pragma once

#include "Source/System/File/File.h"
#include "Source/System/Time/Time.h"

#include <cstdint>
#include <ctime>
#include <string>
#include <sys/stat.h>

namespace Tarnwick {
namespace Posix {
namespace Detail {

bool Fail(int32_t code);
bool FailWithText(int32_t code, const char* format, const char* path);

// Inner operations run through the top layer, so that a layer above this one sees them too.
bool Inner(Filestack::Request* request);
uint32_t InnerPathType(const char* path, bool noFollow = false);
bool InnerOpen(const char* path, uint32_t mode, File::Handle** handle);
void InnerClose(File::Handle* handle);
bool InnerDelete(const char* path);
bool InnerCopy(const char* from, const char* to, bool overwrite);

Time::Value FromSystemTime(time_t seconds);
void FillTimes(File::Info* info, const struct stat& st);
std::string WithoutTrailingSeparators(const std::string& path);
std::string JoinPath(const std::string& folder, const char* name);

// Open files (Filestack_PosixHandles.cpp).
bool Open(Filestack::Layer*, Filestack::Request* request);
bool Close(Filestack::Layer*, Filestack::Request* request);
bool Read(Filestack::Layer*, Filestack::Request* request);
bool ReadCurrent(Filestack::Layer*, Filestack::Request* request);
bool Write(Filestack::Layer*, Filestack::Request* request);
bool WriteAt(Filestack::Layer*, Filestack::Request* request);
bool Flush(Filestack::Layer*, Filestack::Request* request);
bool NoCache(Filestack::Layer*, Filestack::Request* request);
bool Position(Filestack::Layer*, Filestack::Request* request);
bool Seek(Filestack::Layer*, Filestack::Request* request);
bool SetEndOfFile(Filestack::Layer*, Filestack::Request* request);
bool SetTimes(Filestack::Layer*, Filestack::Request* request);

// Paths and folders (Filestack_PosixPaths.cpp).
bool SetWorkingDirectory(Filestack::Layer*, Filestack::Request* request);
bool GetWorkingDirectory(Filestack::Layer*, Filestack::Request* request);
bool PathType(Filestack::Layer*, Filestack::Request* request);
bool FileInfo(Filestack::Layer*, Filestack::Request* request);
bool FreeSpace(Filestack::Layer*, Filestack::Request* request);
bool RootLength(Filestack::Layer*, Filestack::Request* request);
bool IsAbsolute(Filestack::Layer*, Filestack::Request* request);
bool IsReadOnly(Filestack::Layer*, Filestack::Request* request);
bool AbsolutePath(Filestack::Layer*, Filestack::Request* request);
bool CreateDirectory(Filestack::Layer*, Filestack::Request* request);
bool RemoveDirectory(Filestack::Layer*, Filestack::Request* request);
bool Delete(Filestack::Layer*, Filestack::Request* request);
bool Enumerate(Filestack::Layer*, Filestack::Request* request);

// Copies and moves (Filestack_PosixCopy.cpp).
bool Copy(Filestack::Layer*, Filestack::Request* request);
bool Move(Filestack::Layer*, Filestack::Request* request);

}  // namespace Detail
}  // namespace Posix
}  // namespace Tarnwick
