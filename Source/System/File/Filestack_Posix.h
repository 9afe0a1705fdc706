// The POSIX layer of the Filestack: does the system's file work through POSIX calls. It fills every
// slot; operations that need another one (move needs copy and delete, ...) dispatch it through the
// current top layer, so a layer pushed above this one sees those inner calls too.
#pragma once

#include "Source/System/File/File.h"

namespace Tarnwick {
namespace Posix {

// The layer's table, pushed by Filestack::Initialize.
const Filestack::Layer* GetLayer();

}  // namespace Posix
}  // namespace Tarnwick
