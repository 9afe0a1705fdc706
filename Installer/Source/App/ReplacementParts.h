// What the files of the replacement installer share: the archive a prepatch list comes in, and a few
// small steps (ReplacementInstaller.cpp stores and starts replacements, ReplacementPrepatch.cpp runs
// a list, ReplacementDownload.cpp fetches one).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "Installer/Source/App/ReplacementInstaller.h"
#include "Source/Packages/Kegfile/KFile.h"

namespace ReplacementParts {

constexpr size_t kPathCapacity = 1024;

// This copy's own bundle; empty when it runs from none.
std::string OwnBundlePath();
// The product's type, which names the folder of its replacements; empty when the product has none.
std::string ProductType();

// An archive opened for the prepatch list; closed when the object goes.
class ReplacementArchive {
public:
    enum Opened { kOpen, kNotOpened, kNotSigned };

    ~ReplacementArchive()
    {
        if (list_ != nullptr) KFileUnloadFile(list_);
        if (handle_ != nullptr) KFileCloseArchive(handle_);
    }
    // A download is opened only once its strong signature holds: until then it stays out of the
    // archive registry, where the searches over all archives would find its files.
    Opened Open(const std::string& path)
    {
        if (KFileOpenArchive(path.c_str(), 0, KFILE_OPEN_AUTHENTICATED, &handle_)) return kOpen;
        handle_ = nullptr;
        return KFileGetLastError() == KFILE_ERROR_NOT_AUTHENTICATED ? kNotSigned : kNotOpened;
    }
    bool LoadList()
    {
        uint32_t size = 0;
        if (!KFileLoadFile(handle_, kPrepatchListName, &list_, &size, 1, 0)) {
            list_ = nullptr;
            return false;
        }
        listSize_ = size;
        return true;
    }
    // The list's complete lines (each ended by CR LF), up to a zero byte.
    std::vector<std::string> Lines() const
    {
        std::vector<std::string> lines;
        const char* text = static_cast<const char*>(list_);
        size_t position = 0;
        while (position < listSize_ && text[position] != '\0') {
            const void* found = nullptr;
            for (size_t i = position; i + 1 < listSize_; ++i) {
                if (text[i] == '\r' && text[i + 1] == '\n') {
                    found = text + i;
                    break;
                }
            }
            if (found == nullptr) break;
            const size_t end = static_cast<const char*>(found) - text;
            lines.emplace_back(text + position, end - position);
            position = end + 2;
        }
        return lines;
    }
    // The archived file's bytes; false when it cannot be read.
    bool Load(const std::string& name, std::string* out) const
    {
        void* buffer = nullptr;
        uint32_t size = 0;
        if (!KFileLoadFile(handle_, name.c_str(), &buffer, &size, 0, 0)) return false;
        out->assign(static_cast<const char*>(buffer), size);
        KFileUnloadFile(buffer);
        return true;
    }

private:
    KFileArchiveHandle handle_ = nullptr;
    void* list_ = nullptr;
    size_t listSize_ = 0;
};

// True when text starts with prefix; rest is what follows it.
bool StartsWith(const std::string& text, const char* prefix, std::string* rest);

// The folder of a native path, its separators as they stand; the current folder for a bare name.
std::string FolderOrCurrent(const std::string& path);

}  // namespace ReplacementParts
