// The HTML install log in the game's folder: one entry per install, the newest first.
//
// The page is made of five pieces: a header, then per entry its start, its title, the piece between
// title and content, its content lines and its end, and last a footer. The patch may supply the pieces
// as files (InstallLogTemplate/BaseHeader.html, EntryStartToTitle.html, EntryTitleToContent.html,
// EntryContentToEnd.html, BaseFooter.html); when any of them cannot be read the built-in set is used,
// never a mix. During an install the engine collects the lines of the entry; at the end the file is
// written anew with the header, the new entry, the entries of earlier installs and the footer.
//
// The entry's lines are held in memory up to kHeldEntryBytes; beyond that they go to a side file in
// the run's temporary data folder as they come (an install of a hundred thousand files logs as many
// lines), and Save copies them from there. Without a temporary data folder, or when the side file
// cannot be written, the lines stay in memory.
//
// An earlier log is kept only while it begins with the current header and ends with the current
// footer and is smaller than 256 KiB; otherwise the new log starts afresh. The new log is written to a
// file beside the old one first and takes its place only when complete, so a failed write loses none
// of the earlier entries.
#pragma once

#include <string>

#include "Installer/Source/Runtime/OpResult.h"
#include "Source/System/Memory/Memory.h"

class InstallLog {
public:
    // An earlier log of this size or more is started afresh.
    static constexpr uint32_t kLargestKeptLog = 262144;
    // The most of the entry held in memory (a line longer than this is held whole until it is written).
    static constexpr uint32_t kHeldEntryBytes = 262144;

    InstallLog();
    InstallLog(const InstallLog&) = delete;
    InstallLog& operator=(const InstallLog&) = delete;

    // Loads the pieces (on the first call only) and the earlier log at logPath. Always succeeds:
    // whatever cannot be used is replaced by a fresh start.
    OpResult Load(const std::string& logPath);

    // Appends the text, escaped for HTML, and CR LF to the entry.
    void AddLine(const std::string& text);
    // Appends a result's message: a warning as "{Warning}: message", an error as "{Error}: message"
    // (localized), any other code as the message itself; nothing for an empty message.
    void AddResult(const OpResult& result);
    bool IsEmpty() const { return entry_.empty() && sideBytes_ == 0; }
    // The bytes of the entry held in memory.
    size_t HeldBytes() const { return entry_.capacity(); }

    // Writes the log: header, the new entry under the title the game gives, the earlier entries,
    // footer.
    OpResult Save(const std::string& logPath);
    // Empties the entry (its side file is deleted) and forgets the earlier log.
    void Clear();

private:
    void LoadPieces();
    void StartNewDocument();
    OpResult WriteLog(const std::string& path, const std::string& title);
    // Appends the entry held in memory to the side file and empties it; nothing when the side file
    // cannot be had.
    void MoveEntryAside();

    std::string entry_;
    std::string sidePath_;      // the side file; empty until the entry first goes there
    uint64_t sideBytes_ = 0;    // the entry's first bytes, in the side file
    bool sideRefused_ = false;  // the side file could not be made or written: the rest stays here
    bool piecesLoaded_;
    Tarnwick::ByteArray document_;
    Tarnwick::ByteArray header_;
    Tarnwick::ByteArray entryStart_;
    Tarnwick::ByteArray titleToContent_;
    Tarnwick::ByteArray entryEnd_;
    Tarnwick::ByteArray footer_;
};

// The log of the run.
InstallLog& GetInstallLog();

// The log's path: the install folder followed by "{LogFileName}.html" expanded through the product
// data; empty when the product data names no log, and then no log is written.
std::string GetInstallLogPath();
