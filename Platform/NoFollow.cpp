/*
 * Asks the file layer directly, through requests with noFollowLinks set, for the type of a path or
 * the entries of a folder.
 */
#include "Platform/NoFollow.h"

namespace Platform {

uint32_t PathTypeNoFollow(const char* path)
{
    if (path == nullptr) return Tarnwick::File::kPathNone;
    Tarnwick::Filestack::Request request(Tarnwick::Filestack::kPathType);
    request.path = path;
    request.noFollowLinks = 1;
    // A failed dispatch counts as no entry; request.info is read only after a successful one.
    if (!Tarnwick::Filestack::Dispatch(&request)) return Tarnwick::File::kPathNone;
    return request.info->type;
}

bool EnumerateNoFollow(const char* path, void* context, Tarnwick::File::EnumCallback callback)
{
    Tarnwick::Filestack::Request request(Tarnwick::Filestack::kEnumerate);
    request.path = path;
    request.context = context;
    request.callback = callback;
    request.noFollowLinks = 1;
    return Tarnwick::Filestack::Dispatch(&request);
}

}  // namespace Platform
