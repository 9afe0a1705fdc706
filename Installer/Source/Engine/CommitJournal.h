// The journal of an install: a file in the install folder that names what the install has put on
// disk under working names and, once the commit begins, every move of the commit in order, so that
// an install killed at any moment (a kill, a closed terminal, a power cut) is finished or undone at
// the next start.
//
// The file is text, one record a line, fields separated by a tab, paths in engine form with "%",
// tab, CR and LF written as %25, %09, %0D and %0A:
//
//     Tarnwick installer journal 1
//     file    <path>            a working file the install is about to make (exclusively)
//     folder  <path>            a folder it is about to make
//     made                      the oldest file or folder above without an outcome was made
//                               (nothing stood there)
//     taken                     something stood there: it is not the install's
//     commit  <n>               the commit begins; its n moves follow
//     move    <from>  <to>
//     exchange <from> <to> <n>  the two trade names; n is the serial number of the file at <to>,
//                               which then stands at <from>
//     planned                   the move list is whole and on disk: only now is anything moved
//     moved   <n>               every move was made; the n paths the install removes follow
//     remove  <path>
//     end                       the removal list is whole: the install goes forward from here
//
// The moves of one folder are made in the list's order; those of different folders may be made in
// any order among each other, as each stands on its own. Recovery rolls forward (removes what is
// still there of the removal list) when the journal holds "end", and back otherwise: every move made
// is undone from the last to the first (a move counts as made when its destination stands and its
// source does not, an exchange when the file of serial number n stands at <from>), then every
// working file and folder made is removed, from the last made to the
// first (one that the kill left without its "made" only when it is still empty, as it was made).
// Nothing else is ever deleted. The journal goes when its recovery has left nothing undone.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "Source/System/File/File.h"

namespace CommitJournal {

// The journal's name in the install folder.
extern const char kName[];

// The journal of an install into the folder (engine form, with or without a trailing "\").
std::string PathFor(const std::string& installFolder);

struct Move {
    std::string from;
    std::string to;
    bool exchange = false;  // the two trade names
    uint64_t identity = 0;  // for an exchange: the serial number of the file at to before it
};

// Writes one journal. Records reach the disk when Sync (or a method that says so) returns.
class Writer {
public:
    Writer() = default;
    ~Writer();
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    // Makes the journal at the path; false when something stands there or it cannot be made.
    bool Begin(const std::string& path);
    bool IsOpen() const { return handle_ != nullptr; }
    const std::string& Path() const { return path_; }
    // A working file or folder the install is about to make, and then whether it was made: records
    // held until Write puts them in the file, which comes before the objects are made (a kill then
    // leaves each named) and after. The outcomes of several records follow them in their order.
    void AddCreating(const std::string& path, bool folder);
    void AddOutcome(bool made);
    bool Write();
    // Forces what was written (and held), and the journal's name in its folder, to the disk.
    bool Sync();
    // The commit's move list: BeginMoves with the number of moves, AddMove for each in order, and
    // EndMoves, which writes the list's end and syncs it. The records are written in pieces as they
    // come, so that a list of a hundred thousand moves never stands whole in memory. Each call is
    // false from the first failed write on.
    bool BeginMoves(size_t count);
    bool AddMove(const std::string& from, const std::string& to);
    // A move that trades the names of from and to; identity is the serial number of the file at to.
    bool AddExchange(const std::string& from, const std::string& to, uint64_t identity);
    bool EndMoves();
    // Every move is made: the removal list, in the same way.
    bool BeginRemovals(size_t count);
    bool AddRemoval(const std::string& path);
    bool EndRemovals();
    // The install needs the journal no more: it is closed and deleted, and the deletion synced.
    bool Remove();
    // Lets go of the file and leaves it on disk.
    void Close();

private:
    bool Append(const std::string& text);
    // Appends to the pending piece, written once it holds 64 KiB; with flush, writes it and syncs.
    bool Put(const std::string& text, bool flush = false);
    // Writes what is pending when it has grown to a piece, or at once with flush (then synced).
    bool Pass(bool flush);

    Tarnwick::File::Handle* handle_ = nullptr;
    std::string path_;
    uint64_t offset_ = 0;
    std::string pending_;
    bool failed_ = false;
};

// What a journal holds.
struct Made {
    std::string path;
    bool folder = false;
    bool confirmed = false;  // "made" follows; else the kill came between the making and its record
};
struct Contents {
    std::vector<Made> created;  // in the order made
    bool planned = false;       // the move list is whole
    std::vector<Move> moves;
    bool forward = false;  // moved, and the removal list is whole
    std::vector<std::string> removals;
};
// False when the journal cannot be read or is not one.
bool Read(const std::string& path, Contents* contents);

// What a recovery found and did.
struct Recovery {
    bool found = false;                 // a journal was there
    bool forward = false;               // rolled forward (else back)
    bool complete = false;              // nothing is left undone; the journal is gone
    uint32_t movedBack = 0;             // moves undone
    uint32_t removed = 0;               // working objects (back) or old files (forward) removed
    std::vector<std::string> failures;  // what could not be put right, one text each
};
// Finishes or undoes the install whose journal stands at the path.
Recovery Recover(const std::string& journalPath);

// Every path a journal names (engine form), for clean-ups that must leave them alone; empty when
// there is none.
std::vector<std::string> NamedPaths(const std::string& journalPath);

}  // namespace CommitJournal
