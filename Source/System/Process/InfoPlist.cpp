// Reading a bundle's Contents/Info.plist: the XML property list whose top-level dictionary describes
// the bundle (its executable, its versions). Only string values of the top-level dictionary are
// looked at; nested dictionaries and arrays are passed over.
#include "Source/System/Process/Process.h"

#include "Source/System/File/File.h"
#include "Source/System/String/String.h"

#include <expat.h>
#include <string>

namespace Tarnwick {
namespace System {

namespace {

// Larger files are no property list of a bundle.
constexpr uint64_t kInfoPlistLimit = 4u << 20;

struct PlistSearch {
    const char* key;
    int depth = 0;            // 1 inside <plist>, 2 inside its <dict>
    bool inDict = false;      // the top-level dictionary is open
    bool collecting = false;  // inside a <key> or <string> of that dictionary
    bool lastWasKey = false;  // the element just closed was a <key>
    std::string text;
    std::string pendingKey;  // the last key seen, while its value is awaited
    bool found = false;
    std::string value;
};

void OnStart(void* data, const XML_Char* name, const XML_Char**)
{
    PlistSearch* search = static_cast<PlistSearch*>(data);
    ++search->depth;
    if (search->depth == 2 && String::Equal(name, "dict")) {
        search->inDict = true;
    } else if (search->inDict && search->depth == 3) {
        search->text.clear();
        search->collecting = String::Equal(name, "key") || String::Equal(name, "string");
    }
}

void OnEnd(void* data, const XML_Char* name)
{
    PlistSearch* search = static_cast<PlistSearch*>(data);
    if (search->inDict && search->depth == 3) {
        if (String::Equal(name, "key")) {
            search->pendingKey = search->text;
            search->lastWasKey = true;
        } else {
            if (search->lastWasKey && String::Equal(name, "string") && !search->found &&
                search->pendingKey == search->key) {
                search->found = true;
                search->value = search->text;
            }
            search->lastWasKey = false;
        }
        search->collecting = false;
    } else if (search->depth == 2) {
        search->inDict = false;
    }
    --search->depth;
}

void OnText(void* data, const XML_Char* text, int length)
{
    PlistSearch* search = static_cast<PlistSearch*>(data);
    if (search->collecting && search->depth == 3) search->text.append(text, static_cast<size_t>(length));
}

bool ReadWholeFile(const std::string& path, std::string* bytes)
{
    File::Handle* handle = nullptr;
    if (!File::Open(path.c_str(), File::kOpenRead | File::kOpenExisting, &handle)) return false;
    const File::Info* info = File::GetHandleInfo(handle);
    bool ok = info->size <= kInfoPlistLimit;
    if (ok) {
        bytes->resize(static_cast<size_t>(info->size));
        ok = bytes->empty() || File::ReadExact(handle, &(*bytes)[0], 0, static_cast<uint32_t>(bytes->size()));
    }
    File::Close(handle);
    return ok;
}

}  // namespace

bool LoadBundleInfoString(const char* bundlePath, const char* key, char* out, size_t size)
{
    if (!bundlePath || !key || !out || size == 0) return false;
    std::string bytes;
    if (!ReadWholeFile(std::string(bundlePath) + "/Contents/Info.plist", &bytes)) return false;
    XML_Parser parser = XML_ParserCreate(nullptr);
    if (!parser) return false;
    PlistSearch search;
    search.key = key;
    XML_SetUserData(parser, &search);
    XML_SetElementHandler(parser, OnStart, OnEnd);
    XML_SetCharacterDataHandler(parser, OnText);
    bool parsed = XML_Parse(parser, bytes.data(), static_cast<int>(bytes.size()), 1) == XML_STATUS_OK;
    XML_ParserFree(parser);
    if (!parsed || !search.found || search.value.size() >= size) return false;
    String::Copy(out, search.value.c_str(), size);
    return true;
}

}  // namespace System
}  // namespace Tarnwick
