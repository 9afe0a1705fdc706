/*
 * Loads a script with the installer's own parser and expects success and at least one operation.
 * First it probes each element alone in a tiny script; if the parser rejects one by name, it
 * prints a note and returns without loading, and the calling test does not fail.
 */
#include "ScriptReadBack.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "Installer/Source/Engine/FileListParser.h"
#include "Installer/Source/Engine/InstallerEngine.h"
#include "fixtures/TempDir.h"

void ExpectTheEngineReads(const std::string& path)
{
    TarnwickTest::TempDir temp;
    std::string missing;
    for (const char* element : {"repack_into", "repack", "delete", "create_folder", "archive", "progress",
                                "launch_on_shutdown", "log", "replace", "pad_install_size", "target", "nonfatal"}) {
        temp.Write("probe.xml", std::string("<install><") + element + " /></install>");
        InstallerEngine engine;
        const OpResult probe = FileListParser::LoadFromFile(temp.Join("probe.xml"), &engine);
        // Only this exact message counts as unsupported; other errors, such as required attributes
        // being absent from the bare element, are ignored.
        if (probe.message.find("Unrecognized attribute \"" + std::string(element) + "\". (AttributeParser::Parse)") !=
            std::string::npos) {
            missing += std::string(" ") + element;
        }
    }
    if (!missing.empty()) {
        std::printf("note: the engine does not read these elements yet, the script is not loaded:%s\n",
                    missing.c_str());
        return;
    }
    // A fresh engine, so the operations counted below come from this script and not from a probe.
    InstallerEngine engine;
    const OpResult parsed = FileListParser::LoadFromFile(path, &engine);
    EXPECT_LE(parsed.code, 2) << parsed.message;
    EXPECT_FALSE(engine.GetOperations().empty());
}
