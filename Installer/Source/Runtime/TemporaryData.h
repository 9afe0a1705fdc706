// The temporary data folder and the data-file search.
//
// The updater unpacks what it needs from its archives (localized texts, log templates, sounds, the
// licence, the release notes) into one private folder per run, "Tarnwick Installer Temporary Data -
// xxxxxxxx" in the folder for items that may be purged; the quit tasks delete it. Installer data
// files are looked for beside the application first, then in that folder, each time first in the
// subfolder of the user's language.
#pragma once

#include <cstdint>
#include <string>

// The folder, in internal form ending in "\", made on the first call (the same text every time after).
// Empty when it could not be made: then searches and extractions use paths relative to the working
// folder, and the quit tasks have nothing to delete.
const std::string& GetTemporaryDataFolder();
// Why there is no temporary data folder when a folder above it is not this user's alone (a
// sentence naming that folder, see CheckTemporaryDataParents); empty otherwise.
const std::string& GetTemporaryDataFolderProblem();

// Whether every folder from top (the user's cache folder) down to base (the folder the temporary
// data folder is made in) is a real folder of this user that nobody else may write into. Returns
// the sentence for the user naming the first that is not (a link, not a folder, another user's, or
// open to others' writes), or "" when all are; with missingAllowed, folders not yet made pass.
std::string CheckTemporaryDataParents(const std::string& top, const std::string& base, bool missingAllowed);

// Makes a new folder "<base>/Tarnwick Installer Temporary Data - xxxxxxxx" that only the user may
// enter (0700); xxxxxxxx is firstStamp in eight hexadecimal digits (GetTemporaryDataFolder gives the low
// 32 bits of the time in microseconds). A name that exists already, a link included, is never taken
// over: the next try takes the time again, or the next number when the time has not moved. Returns the
// folder in internal form ending in "\", or "" when none could be made.
// The run holds a lock (flock) on the folder for its whole life, so that the next start can tell the
// folder of a run that was killed from one in use.
std::string CreateTemporaryDataFolder(const std::string& base, uint32_t firstStamp);

// Removes the temporary data folders under base that no live run holds (their lock can be taken).
// The folder of this run stays. Returns how many went.
uint32_t RemoveLeftOverTemporaryDataFolders(const std::string& base);
// The same in the folder GetTemporaryDataFolder uses, when it exists and passes
// CheckTemporaryDataParents; nothing is made.
uint32_t RemoveLeftOverTemporaryDataFolders();

// The native path of the first of application folder/language/name, application folder/name,
// temporary data folder/language/name and temporary data folder/name that is a file; the name
// unchanged when none is. A hit is checked with CheckFilenameCase first.
std::string FindDataFile(const std::string& name);
// The same search over the given folders (application folder in native form ending in "/", temporary
// data folder as GetTemporaryDataFolder gives it) and language.
std::string FindDataFileIn(const std::string& name, const std::string& applicationFolder, const std::string& language,
                           const std::string& temporaryFolder);

// Warns (a message with the buttons "{OK}" and "Skip Warnings") when the file found differs in letter
// case from the name asked for: the installed data must match case exactly. "Skip Warnings" turns the
// check off for the rest of the run.
void CheckFilenameCase(const std::string& requestedName, const std::string& foundPath);
