/*
 * Keeps one temporary folder for the life of the process and moves whole files to and from disk in
 * binary. The folder's path is made on the first request and shared by later callers.
 */
#include "FuzzSupport.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <unistd.h>

namespace Fuzz {

const std::string& ScratchFolder()
{
    // Never freed: the exit handler that removes the folder runs after static objects are gone.
    static const std::string& folder = *new std::string([] {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/tarnwick-fuzz-XXXXXX";
        // mkdtemp fills in the X's in place, so pattern holds the real path afterwards.
        FUZZ_CHECK(mkdtemp(&pattern[0]) != nullptr, "a scratch folder can be made");
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(ScratchFolder(), ignored);
        });
        return pattern;
    }());
    return folder;
}

void WriteFile(const std::string& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), std::streamsize(bytes.size()));
    // Closing flushes the buffer, so a failed flush shows in good() below.
    out.close();
    FUZZ_CHECK(out.good(), "the scratch file is written");
}

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace Fuzz
