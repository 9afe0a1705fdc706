#include "Installer/Source/Engine/ConflictManagerInternal.h"

#include "Source/System/File/File.h"

using namespace Tarnwick;

namespace ConflictDisk {

uint32_t PathTypeItself(const std::string& path)
{
    Filestack::Request request(Filestack::kPathType);
    request.path = path.c_str();
    request.noFollowLinks = 1;
    if (!Filestack::Dispatch(&request)) return File::kPathNone;
    return request.info->type;
}

namespace {

struct Listing {
    std::vector<std::string>* files;
    std::vector<std::string>* folders;
};

bool SortEntry(File::EnumEntry* entry)
{
    Listing* listing = static_cast<Listing*>(entry->context);
    (entry->isDirectory ? listing->folders : listing->files)->push_back(entry->name);
    return true;
}

}  // namespace

bool ListFolder(const std::string& path, std::vector<std::string>* files, std::vector<std::string>* folders)
{
    Listing listing{files, folders};
    Filestack::Request request(Filestack::kEnumerate);
    request.path = path.c_str();
    request.context = &listing;
    request.callback = SortEntry;
    request.noFollowLinks = 1;
    return Filestack::Dispatch(&request);
}

}  // namespace ConflictDisk
