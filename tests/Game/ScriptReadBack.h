// Generated scripts in tests: the pieces of the expected text, and reading a script back through the
// engine's own reader.
#pragma once

#include <initializer_list>
#include <string>
#include <vector>

// The engine's reader must load the script at path without an error, once it knows every element
// the generator writes; until then the elements it lacks are named on the output and the loading is
// left out.
void ExpectTheEngineReads(const std::string& path);

// Pieces of the expected scripts.

namespace ScriptText {

using Lines = std::vector<std::string>;

// A comment banner of 72 equals signs after the indent (2, 3 or 4 blanks), and the short one.
inline std::string Banner(int indent) { return std::string(indent, ' ') + "<!-- " + std::string(72, '=') + " -->"; }
inline std::string ShortBanner() { return "    <!-- " + std::string(38, '=') + " -->"; }

// The empty line, the banner, the heading and the banner.
inline Lines Heading(int indent, const std::string& heading) { return {"", Banner(indent), heading, Banner(indent)}; }

// The opening of an archive the patch writes.
inline std::string RepackIntoKeg(const std::string& container)
{
    return "    <repack_into type=\"keg\" options=\"type_and_creator/Q!kgQel!\" conflict=\"replace\" container=\"" +
           container + "\">";
}

// The lines from the declaration to the opening of the delete list's target.
inline Lines Setup(const std::string& logMessage, const std::string& key)
{
    Lines lines = {"<?xml version=\"1.0\" encoding=\"utf-8\"?>", "<install>"};
    for (const std::string& line : Heading(2, "  <!-- Setup -->")) lines.push_back(line);
    lines.push_back("  <pad_install_size megabytes=\"50\" />");
    lines.push_back("  <log message=\"" + logMessage + "\" />");
    lines.push_back("  <replace symbol=\"PublicKey\" with=\"" + key + "\" />");
    for (const std::string& line : Heading(2, "  <!-- Remove hard disk files -->")) lines.push_back(line);
    lines.push_back("  <!-- handle delete list -->");
    lines.push_back("  <target location=\"user\">");
    return lines;
}

// The cache clean-up of the core layout for one locale.
inline Lines CacheCleanUp(const std::string& locale)
{
    return {"  <!-- cleaning up QDBs -->",
            "  <target location=\"user\">",
            "    <create_folder path=\"Cache\" conflict=\"overlay_folders\" uninstall=\"recursive\" />",
            "    <delete type=\"recursive_folder\" path=\"Cache\\QDB\" optional=\"1\" />",
            "    <create_folder path=\"Cache\\QDB\\" + locale + "\" uninstall=\"recursive\" />",
            "    <delete type=\"recursive_folder\" path=\"Data\\" + locale + "\\QDB\" optional=\"1\" />",
            "  </target>"};
}

// From the heading of the section for archives to the heading of the rebuilt spare archives.
inline Lines ArchivesStart()
{
    Lines lines = Heading(3, "   <!-- Patching to files in archives -->");
    lines.push_back("   <target location=\"user\">");
    for (const std::string& line : Heading(4, "    <!-- Update (rebuild) spare.KEG archives -->"))
        lines.push_back(line);
    return lines;
}

// The heading and the opening of an update archive the patch writes, with its first two comments.
inline Lines UpdateArchiveStart(const std::string& name)
{
    return {"",
            ShortBanner(),
            "    <!-- Write patches to " + name + " -->",
            ShortBanner(),
            RepackIntoKeg(name),
            "     <!-- write delete markers -->"};
}

// The pieces one after the other, each line followed by CR LF.
inline std::string Join(std::initializer_list<Lines> pieces)
{
    std::string text;
    for (const Lines& piece : pieces) {
        for (const std::string& line : piece) text += line + "\r\n";
    }
    return text;
}

}  // namespace ScriptText
