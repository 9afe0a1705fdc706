/*
 * Records an install's file changes on disk and uses that record to finish or undo an install that
 * was cut short. Writer gathers text records in pending_ and appends them at offset_: working
 * objects first, then the moves, then the removals, both lists closed by a flushed end record.
 * Read turns the lines back into Contents, passing over a cut last line. Recover takes its
 * direction from Contents::forward and deletes the journal last, so that a recovery which is
 * itself interrupted can start again from the same records.
 */
#include "Installer/Source/Engine/CommitJournal.h"

#include <cstdlib>
#include <deque>

#include "Installer/Source/Engine/ConflictManagerInternal.h"
#include "Installer/Source/Runtime/InstallerStrings.h"
#include "Source/System/String/String.h"

using namespace Tarnwick;

namespace CommitJournal {

// The extern declaration in the header gives this constant external linkage; without it a const at
// namespace scope would be local to this source.
const char kName[] = "Tarnwick Installer Commit.journal";

namespace {

// Read compares the first line with this text as a whole, so a changed heading makes journals
// already on disk unreadable.
const char kHeading[] = "Tarnwick installer journal 1";

// Appends the text with '%', tab, CR and LF written as "%XX" (upper-case hexadecimal), so that a
// field never holds the characters that end one.
void AppendEscaped(std::string* out, const std::string& text)
{
    static const char kDigits[] = "0123456789ABCDEF";
    size_t from = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c != '%' && c != '\t' && c != '\r' && c != '\n') continue;
        // Plain stretches are copied in one piece. For "a", tab, "b" this appends "a", then "%09"
        // follows, and the append after the loop adds "b".
        out->append(text, from, i - from);
        *out += '%';
        *out += kDigits[c >> 4];
        *out += kDigits[c & 15];
        from = i + 1;
    }
    out->append(text, from, std::string::npos);
}

std::string Unescape(const std::string& text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        // A '%' with fewer than two characters after it is copied as it stands. Skipping both
        // digits keeps decoded text from being decoded twice: "%2509" gives "%09", not a tab.
        if (text[i] == '%' && i + 2 < text.size()) {
            out += static_cast<char>(std::strtoul(text.substr(i + 1, 2).c_str(), nullptr, 16));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// Splits before unescaping, so a tab inside a path cannot be taken for a separator. Even an empty
// line gives one field, which lets Read look at f[0] without a check.
std::vector<std::string> Fields(const std::string& line)
{
    std::vector<std::string> fields;
    size_t start = 0;
    for (;;) {
        const size_t tab = line.find('\t', start);
        fields.push_back(Unescape(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start)));
        if (tab == std::string::npos) return fields;
        start = tab + 1;
    }
}

std::string Folder(const std::string& path)
{
    const std::string folder = StripTrailingSeparators(FolderOfPath(path));
    // When stripping leaves nothing, as for an object directly under the root, the unstripped
    // folder is kept so that callers never sync an empty path.
    return folder.empty() ? FolderOfPath(path) : folder;
}

// Asks about the path itself, so a link counts as standing there whatever it leads to.
bool Exists(const std::string& path) { return ConflictDisk::PathTypeItself(path) != File::kPathNone; }

// Removes a file or link, or an empty folder; true when nothing stands there afterwards.
bool RemoveOne(const std::string& path)
{
    const uint32_t type = ConflictDisk::PathTypeItself(path);
    if (type == File::kPathNone) return true;
    return type == File::kPathDirectory ? File::RemoveDirectory(path.c_str()) : File::Delete(path.c_str());
}

bool ReadAll(const std::string& path, std::string* text)
{
    File::Handle* handle = nullptr;
    if (!File::Open(path.c_str(), File::kOpenRead | File::kOpenExisting, &handle)) return false;
    text->clear();
    char buffer[65536];
    for (uint64_t offset = 0;;) {
        // The count goes in as the room in the buffer and comes back as the bytes read, so it is
        // set anew for each read.
        uint32_t count = sizeof buffer;
        const bool read = File::Read(handle, buffer, offset, &count);
        if (count > 0) text->append(buffer, count);
        offset += count;
        if (!read || count == 0) break;
    }
    File::Close(handle);
    return true;
}

}  // namespace

std::string PathFor(const std::string& installFolder)
{
    return EnsureTrailingChar(StripTrailingSeparators(installFolder), '\\') + kName;
}

// ---- Writing

Writer::~Writer() { Close(); }

bool Writer::Begin(const std::string& path)
{
    // A journal still open from before is let go and stays on disk.
    Close();
    if (!File::Open(path.c_str(), File::kOpenRead | File::kOpenWrite | File::kOpenExclusive, &handle_)) {
        handle_ = nullptr;
        return false;
    }
    path_ = path;
    offset_ = 0;
    // The heading and the journal's name reach the disk before any working object is recorded. The
    // heading is 28 characters and a line end, so offset_ is then 29.
    return Append(std::string(kHeading) + "\n") && Sync();
}

bool Writer::Append(const std::string& text)
{
    if (!handle_ || !File::WriteBytesAt(handle_, text.data(), offset_, static_cast<uint32_t>(text.size())))
        return false;
    // The offset moves on only after a successful write, so the next append starts where the last
    // good one ended.
    offset_ += text.size();
    return true;
}

void Writer::AddCreating(const std::string& path, bool folder)
{
    pending_ += folder ? "folder\t" : "file\t";
    AppendEscaped(&pending_, path);
    pending_ += '\n';
}

void Writer::AddOutcome(bool made) { pending_ += made ? "made\n" : "taken\n"; }

bool Writer::Write()
{
    const bool written = handle_ && (pending_.empty() || Append(pending_));
    // Held records are dropped even when the write failed or no journal is open; a false result
    // means they are not in the file and will not be tried again.
    pending_.clear();
    return written;
}

// The order matters: held records are written first, then the file's contents are flushed, then
// the folder that holds its name. The first failure ends the chain.
bool Writer::Sync() { return Write() && File::Flush(handle_) && File::SyncFolder(Folder(path_).c_str()); }

bool Writer::Put(const std::string& text, bool flush)
{
    pending_ += text;
    return Pass(flush);
}

bool Writer::Pass(bool flush)
{
    constexpr size_t kPiece = 65536;
    // Checked after whole records, so a piece may pass the limit but never splits a record between
    // two writes: 65,530 bytes held and a 50-byte move go out together as 65,580. After a failure
    // nothing more is written, as a gap in the list must not be followed by its end record.
    if (!failed_ && (flush || pending_.size() >= kPiece))
        failed_ = !Append(pending_) || (flush && !File::Flush(handle_));
    // Swapping with an empty string releases the memory, where clear could keep it. This happens
    // after a failure too, so a long list does not pile up.
    if (flush || pending_.size() >= kPiece) std::string().swap(pending_);
    return !failed_;
}

bool Writer::BeginMoves(size_t count)
{
    failed_ = false;
    // Records from AddCreating or AddOutcome that are still held are lost here, so Write or Sync
    // has to come first.
    pending_.clear();
    // Read takes nothing from this record and does not compare the count; the "planned" record is
    // what shows the list to be whole.
    return Put("commit\t" + std::to_string(count) + "\n");
}

bool Writer::AddMove(const std::string& from, const std::string& to)
{
    pending_ += "move\t";
    AppendEscaped(&pending_, from);
    pending_ += '\t';
    AppendEscaped(&pending_, to);
    pending_ += '\n';
    return Pass(false);
}

bool Writer::AddExchange(const std::string& from, const std::string& to, uint64_t identity)
{
    pending_ += "exchange\t";
    AppendEscaped(&pending_, from);
    pending_ += '\t';
    AppendEscaped(&pending_, to);
    pending_ += '\t';
    pending_ += std::to_string(identity);
    pending_ += '\n';
    return Pass(false);
}

// This flush also covers the pieces that went out earlier without one. Nothing may be moved until
// it has returned true.
bool Writer::EndMoves() { return Put("planned\n", true); }

bool Writer::BeginRemovals(size_t count)
{
    // A failure remembered from the move list is forgotten here, so the caller must have checked
    // EndMoves before going on.
    failed_ = false;
    pending_.clear();
    return Put("moved\t" + std::to_string(count) + "\n");
}

bool Writer::AddRemoval(const std::string& path)
{
    pending_ += "remove\t";
    AppendEscaped(&pending_, path);
    pending_ += '\n';
    return Pass(false);
}

// This record turns recovery around: a kill before it has the moves undone, a kill after it has
// the removals finished.
bool Writer::EndRemovals() { return Put("end\n", true); }

bool Writer::Remove()
{
    if (!handle_) return true;
    File::Close(handle_);
    handle_ = nullptr;
    const bool removed = File::Delete(path_.c_str());
    if (removed) {
        // Without this a power cut could bring the journal's name back, and the next start would
        // act on an install that is already over.
        File::SyncFolder(Folder(path_).c_str());
        path_.clear();
    }
    return removed;
}

void Writer::Close()
{
    if (handle_) File::Close(handle_);
    handle_ = nullptr;
    path_.clear();
    // Held records are discarded, not written; the destructor comes through here as well.
    std::string().swap(pending_);
}

// ---- Reading and recovering

bool Read(const std::string& path, Contents* contents)
{
    std::string text;
    if (!ReadAll(path, &text)) return false;
    *contents = Contents();
    // Killed before its heading was whole, the journal names nothing: nothing was made under it.
    const std::string heading0 = std::string(kHeading) + "\n";
    // An empty file passes this test too. The result is true with empty contents, so Recover
    // deletes such a journal instead of reporting it as unreadable.
    if (text.size() < heading0.size() && heading0.compare(0, text.size(), text) == 0) return true;
    bool heading = false, moved = false;
    // The records of working objects whose outcome has not come yet, oldest first: outcomes follow
    // in the order of their records.
    std::deque<size_t> waiting;
    // Runs parallel to contents->created, one flag for each record.
    std::vector<bool> taken;
    size_t start = 0;
    while (start < text.size()) {
        const size_t end = text.find('\n', start);
        // A line without its end was cut by the kill: it counts for nothing.
        if (end == std::string::npos) break;
        const std::vector<std::string> f = Fields(text.substr(start, end - start));
        start = end + 1;
        if (!heading) {
            if (f[0] != kHeading) return false;
            heading = true;
        } else if ((f[0] == "file" || f[0] == "folder") && f.size() == 2 && !f[1].empty()) {
            // Outcomes are matched by position. For "file a", "file b", "made", "taken", the first
            // outcome confirms a and the second marks b as taken, so b is dropped below.
            waiting.push_back(contents->created.size());
            contents->created.push_back({f[1], f[0] == "folder", false});
            taken.push_back(false);
        } else if ((f[0] == "made" || f[0] == "taken") && !waiting.empty()) {
            contents->created[waiting.front()].confirmed = true;
            taken[waiting.front()] = f[0] == "taken";
            waiting.pop_front();
        } else if (f[0] == "move" && f.size() == 3 && !contents->planned) {
            contents->moves.push_back({f[1], f[2]});
        } else if (f[0] == "exchange" && f.size() == 4 && !contents->planned) {
            contents->moves.push_back({f[1], f[2], true, std::strtoull(f[3].c_str(), nullptr, 10)});
        } else if (f[0] == "planned") {
            contents->planned = true;
        } else if (f[0] == "moved" && contents->planned) {
            moved = true;
        } else if (f[0] == "remove" && f.size() == 2 && moved) {
            contents->removals.push_back(f[1]);
        } else if (f[0] == "end" && moved) {
            contents->forward = true;
        }
    }
    if (!heading) return false;
    // What was found taken is not the install's.
    size_t kept = 0;
    // Closes the gaps in place and keeps the order. With a, b, c and b taken, c moves to index 1
    // and the list is cut to 2. An element is not moved onto itself, which could empty its path.
    for (size_t i = 0; i < contents->created.size(); ++i) {
        if (taken[i]) continue;
        if (kept != i) contents->created[kept] = std::move(contents->created[i]);
        ++kept;
    }
    contents->created.resize(kept);
    // The moves count only as a whole list: a list cut short was never acted on.
    if (!contents->planned) contents->moves.clear();
    return true;
}

Recovery Recover(const std::string& journalPath)
{
    Recovery recovery;
    if (!Exists(journalPath)) return recovery;
    recovery.found = true;
    Contents contents;
    if (!Read(journalPath, &contents)) {
        // With unreadable contents nothing is changed and the journal stays where it is.
        recovery.failures.push_back(PlainFormat("The journal \"%s\" cannot be read.", ToNativePath(journalPath)));
        return recovery;
    }
    std::vector<std::string> folders;
    // Collects each changed folder once, ignoring letter case, so that it is synced a single time
    // at the end.
    const auto touched = [&folders](const std::string& path) {
        const std::string folder = Folder(path);
        for (const std::string& known : folders)
            if (String::EqualI(known.c_str(), folder.c_str())) return;
        folders.push_back(folder);
    };
    recovery.forward = contents.forward;
    if (contents.forward) {
        for (const std::string& path : contents.removals) {
            // A path already gone is not a failure: the install, or an earlier recovery, may have
            // removed it.
            if (!Exists(path)) continue;
            if (RemoveOne(path)) {
                ++recovery.removed;
                touched(path);
            } else {
                recovery.failures.push_back(PlainFormat("\"%s\" could not be deleted.", ToNativePath(path)));
            }
        }
    } else {
        // Later moves can use names that earlier ones freed. Take "app" to "app.Trash", then "new"
        // to "app": undone first to last, the first would find "app" occupied and be skipped,
        // leaving the old file in the trash.
        for (auto move = contents.moves.rbegin(); move != contents.moves.rend(); ++move) {
            if (move->exchange) {
                // Made when the file that stood at to stands at from: the two trade back.
                const ConflictDisk::Identified at = ConflictDisk::IdentifyItself(move->from);
                // A different serial number at from means the exchange was not made or has been
                // undone already; trading again would put the wrong file in place.
                if (at.type == File::kPathNone || at.identity != move->identity ||
                    ConflictDisk::PathTypeItself(move->to) == File::kPathNone)
                    continue;
            } else if (!Exists(move->to) || Exists(move->from)) {
                continue;
            }
            if (move->exchange ? File::Exchange(move->from.c_str(), move->to.c_str())
                               : File::Move(move->to.c_str(), move->from.c_str())) {
                ++recovery.movedBack;
                touched(move->from);
                touched(move->to);
            } else {
                // A failed move does not stop the loop, so the remaining moves are still tried and
                // each failure gets its own text.
                recovery.failures.push_back(PlainFormat("\"%s\" could not be moved back to \"%s\".",
                                                        ToNativePath(move->to), ToNativePath(move->from)));
            }
        }
        // Only once every move is undone do the working names hold only what the install made.
        if (recovery.failures.empty()) {
            // From last to first, the files made inside a new folder go before the folder, which
            // can be removed only when empty.
            for (auto made = contents.created.rbegin(); made != contents.created.rend(); ++made) {
                if (!Exists(made->path)) continue;
                // Made but not yet recorded as made: it is the install's only as it was made, empty.
                if (!made->confirmed) {
                    File::Info info;
                    const bool empty = made->folder ? File::RemoveDirectory(made->path.c_str())
                                                    : File::GetFileInfo(made->path.c_str(), &info) && info.size == 0 &&
                                                          File::Delete(made->path.c_str());
                    if (empty) {
                        ++recovery.removed;
                        touched(made->path);
                    }
                    // An unconfirmed object that is not empty stays on disk and is not counted as
                    // a failure, so it does not keep the journal alive.
                    continue;
                }
                if (RemoveOne(made->path)) {
                    ++recovery.removed;
                    touched(made->path);
                } else {
                    recovery.failures.push_back(PlainFormat("\"%s\" could not be deleted.", ToNativePath(made->path)));
                }
            }
        }
    }
    // The changed folders are synced before the journal is deleted. In the other order a power cut
    // could lose the repairs together with the record needed to repeat them.
    for (const std::string& folder : folders) File::SyncFolder(folder.c_str());
    // After any failure the journal is kept, so the next recovery can try again; steps already
    // done are recognised by what stands on disk and skipped.
    if (recovery.failures.empty()) {
        recovery.complete = File::Delete(journalPath.c_str()) && File::SyncFolder(Folder(journalPath).c_str());
        if (!recovery.complete)
            recovery.failures.push_back(
                PlainFormat("The journal \"%s\" could not be deleted.", ToNativePath(journalPath)));
    }
    return recovery;
}

// Objects marked as taken are left out, and so are the moves of an unfinished list, because Read
// drops both. A path can appear twice, for instance as a working file and as the source of its
// move.
std::vector<std::string> NamedPaths(const std::string& journalPath)
{
    std::vector<std::string> paths;
    Contents contents;
    // A journal that cannot be read gives the same empty list as one that does not exist.
    if (!Exists(journalPath) || !Read(journalPath, &contents)) return paths;
    for (const Made& made : contents.created) paths.push_back(made.path);
    for (const Move& move : contents.moves) {
        paths.push_back(move.from);
        paths.push_back(move.to);
    }
    for (const std::string& path : contents.removals) paths.push_back(path);
    return paths;
}

}  // namespace CommitJournal
