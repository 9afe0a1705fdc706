// The pieces of text that the sections of the generated installation script share
// (PatchScriptSections.cpp, PatchScriptDiskFiles.cpp, PatchScriptArchives.cpp).
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

#include "Installer/Source/Game/PatchScriptGenerator.h"
#include "Installer/Source/Runtime/InstallerStrings.h"
#include "Source/System/File/File.h"

namespace ScriptPieces {

const char* const kBanner2 = "  <!-- ======================================================================== -->";
const char* const kBanner3 = "   <!-- ======================================================================== -->";
const char* const kBanner4 = "    <!-- ======================================================================== -->";
const char* const kShortBanner = "    <!-- ====================================== -->";

inline std::string Esc(const std::string& text) { return XMLEscape(text); }

inline std::string Num(uint32_t value) { return std::to_string(value); }

// An empty line, the banner, the heading, the banner.
inline void Heading(PatchScript& script, const char* banner, const std::string& heading, bool emptyLineFirst = true)
{
    if (emptyLineFirst) script.Line("");
    script.Line(banner);
    script.Line(heading);
    script.Line(banner);
}

inline bool IsBase(const char* locale) { return std::strcmp(locale, "base") == 0; }

// A list entry serves a slot when it is "base" or the slot's own locale.
inline bool Matches(const char* entryLocale, const char* slot)
{
    return IsBase(entryLocale) || std::strcmp(entryLocale, slot) == 0;
}

inline bool Exists(const std::string& internalPath)
{
    return Tarnwick::File::FileExists(ToNativePath(internalPath).c_str());
}

// The native path's size (low 32 bits) when its information is available.
inline bool SizeOf(const std::string& internalPath, uint32_t* size)
{
    Tarnwick::File::Info info;
    if (!Tarnwick::File::GetFileInfo(ToNativePath(internalPath).c_str(), &info)) return false;
    *size = static_cast<uint32_t>(info.size);
    return true;
}

// The archive-writing line, for a spare archive and for an update archive alike.
inline std::string RepackIntoKeg(const PatchScript& script, const std::string& name)
{
    return "    <repack_into type=\"keg\" options=\"type_and_creator/Q!kgQel!\" conflict=\"replace\" container=\"" +
           Esc(script.commands.testRealmFolder) + Esc(name) + "\">";
}

inline std::string OpenArchiveLine(const char* indent, const char* origin, const std::string& path)
{
    return std::string(indent) + "<archive origin=\"" + origin + "\" channel=\"0\" path=\"" + Esc(path) + "\">";
}

}  // namespace ScriptPieces
