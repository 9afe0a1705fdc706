/*
 * Starts the body on a std::thread and detaches it at once; a failed start arrives as
 * std::system_error.
 */
#include "Platform/DetachedThread.h"

#include <system_error>
#include <thread>

#include "Source/System/Debug/Debug.h"

namespace Platform {

void DetachNewThread(std::function<void()> body)
{
    try {
        std::thread(std::move(body)).detach();
    } catch (const std::system_error&) {
        Tarnwick::Debug::FatalError("Cannot start a thread");
    }
}

}  // namespace Platform
