// File-layer questions asked without following symbolic links, for the code that replaces or deletes
// what it finds: a link is an entry of its own (a file), never what it points to.
#pragma once

#include <cstdint>

#include "Source/System/File/File.h"

namespace Platform {

// File::Exists, with a link (dangling or not) reported as a file.
uint32_t PathTypeNoFollow(const char* path);

// File::Enumerate, with each link reported as a file entry and never entered.
bool EnumerateNoFollow(const char* path, void* context, Tarnwick::File::EnumCallback callback);

}  // namespace Platform
