// What an operation that creates files or folders does when its output meets something already
// there: warn and overwrite, refuse because the product is already installed, replace silently, or
// merge folders. Operations fill one from their conflict attribute ("keyword" or "keyword/message");
// the conflict manager applies it when it plans their files and folders.
#pragma once

#include <cstdint>
#include <string>

#include "Installer/Source/Runtime/OpResult.h"

class ConflictResolution {
public:
    enum Strategy : int32_t {
        kWarn = 0,              // overwrite, with a warning
        kAlreadyInstalled = 1,  // refuse: the product is already there
        kReplace = 2,           // overwrite silently; a folder's contents are erased
        kOverlayFolders = 3,    // folders only: merge with what is there
    };

    // warn, no message: what an operation without a conflict attribute uses.
    ConflictResolution() = default;
    ConflictResolution(int32_t strategyValue, const std::string& text) : strategy(strategyValue), message(text) {}

    // Reads "keyword" or "keyword/message" (the caller has expanded the symbols already). The message
    // is the text between the first and a second "/". A keyword other than warn, already_installed,
    // replace and overlay_folders (case-sensitive) sets warn and is an error naming the whole text.
    OpResult Parse(const std::string& text);

    // The decision for a file that stands where a file is planned; path in either form.
    OpResult ReplaceFile(const std::string& path, bool readOnly) const;

    // The text of a refusal or warning: the strategy's own message when it has one, else the built-in
    // format filled with the argument. The message comes from the script: its "{Name}" symbols are
    // expanded through the localization table, but it is never used as a format.
    std::string MessageOr(const char* builtInFormat, const std::string& argument) const;

    // The refusal of already_installed: the message, or "{%sAlreadyInstalled}" with the product name.
    std::string AlreadyInstalledMessage() const;

    int32_t strategy = kWarn;
    std::string message;
};

// The two instances that live for the whole run, both without a message: replace (the contents of a
// deleted folder, and the default of several operations) and warn.
const ConflictResolution& GetDefaultReplaceResolution();
const ConflictResolution& GetDefaultWarnResolution();
