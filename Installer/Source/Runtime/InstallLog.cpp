/*
 * Builds the HTML page that records installs. The pieces of the page are loaded once and are
 * needed before an earlier log can be judged, since its start and end are compared with them.
 * Lines then gather in entry_ and spill in batches to a side file, so the entry is the side file's
 * bytes followed by entry_. document_ holds the page as it was before this entry, and Save splices
 * the entry in just after that page's header. Saving changes neither the entry nor document_;
 * Clear resets both for another log.
 */
#include "Installer/Source/Runtime/InstallLog.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "Installer/Source/Runtime/InstallerFile.h"
#include "Installer/Source/Runtime/InstallerGameHooks.h"
#include "Installer/Source/Runtime/InstallerState.h"
#include "Installer/Source/Runtime/InstallerStrings.h"
#include "Installer/Source/Runtime/SymbolTable.h"
#include "Installer/Source/Runtime/TemporaryData.h"
#include "Source/System/File/File.h"
#include "Source/System/Path/Path.h"

namespace File = Tarnwick::File;
using Tarnwick::ByteArray;

namespace {

// In page order, which has to match the pieces array in LoadPieces: an index here names the file
// for the member at the same index there.
const char* const kPieceFiles[5] = {
    "InstallLogTemplate/BaseHeader.html",          "InstallLogTemplate/EntryStartToTitle.html",
    "InstallLogTemplate/EntryTitleToContent.html", "InstallLogTemplate/EntryContentToEnd.html",
    "InstallLogTemplate/BaseFooter.html",
};

// The one built-in piece that is a format: %s takes the log's file name, so a literal percent sign
// added here would have to be doubled. The other pieces are copied byte for byte.
const char kBuiltInHeader[] =
    "<html>\r\n<head>\r\n  <meta http-equiv=\"Content-Type\" content=\"text/html; charset=UTF-8\">\r\n"
    "  <title>%s</title>\r\n  <style type=\"text/css\">\r\n     pre { font-family: serif }\r\n  </style>\r\n"
    "</head>\r\n<body>\r\n";
const char kBuiltInEntryStart[] = "<h2>";
const char kBuiltInTitleToContent[] = "</h2>\r\n<pre>\r\n";
const char kBuiltInEntryEnd[] = "</pre>\r\n";
const char kBuiltInFooter[] = "</body>\r\n</html>\r\n";

void Assign(ByteArray* array, const void* bytes, std::size_t size)
{
    array->SetSize(static_cast<uint32_t>(size));
    // An empty array may have no storage, and memcpy must not be given a null pointer even for
    // zero bytes.
    if (size > 0) std::memcpy(array->data, bytes, size);
}

void Assign(ByteArray* array, const std::string& text) { Assign(array, text.data(), text.size()); }

// An empty prefix matches any text, so an empty header piece does not reject an earlier log.
bool HasPrefix(const ByteArray& text, const ByteArray& prefix)
{
    return text.size >= prefix.size && (prefix.size == 0 || std::memcmp(text.data, prefix.data, prefix.size) == 0);
}

bool HasSuffix(const ByteArray& text, const ByteArray& suffix)
{
    return text.size >= suffix.size &&
           (suffix.size == 0 || std::memcmp(text.data + (text.size - suffix.size), suffix.data, suffix.size) == 0);
}

// Writes the pieces one after another from offset 0; every write is made and its result merged.
class PieceWriter {
public:
    explicit PieceWriter(InstallerFile& file) : file_(file), offset_(0) {}

    void Write(const void* bytes, std::size_t size)
    {
        if (size == 0) return;
        result_.Merge(file_.Overwrite(offset_, static_cast<uint32_t>(size), bytes));
        // The offset moves on even when the write failed, so later pieces still land at their own
        // places and the merged result carries the failure.
        offset_ += size;
    }
    void Write(const ByteArray& piece) { Write(piece.data, piece.size); }
    void Write(const std::string& text) { Write(text.data(), text.size()); }

    const OpResult& Result() const { return result_; }

private:
    InstallerFile& file_;
    uint64_t offset_;
    OpResult result_;
};

}  // namespace

InstallLog::InstallLog() : piecesLoaded_(false) {}

void InstallLog::LoadPieces()
{
    if (piecesLoaded_) return;
    // Set before reading, so a failed load is not tried again and the set chosen here stays for
    // the life of the object.
    piecesLoaded_ = true;
    ByteArray* const pieces[5] = {&header_, &entryStart_, &titleToContent_, &entryEnd_, &footer_};
    OpResult result;
    for (int i = 0; i < 5; ++i) result.Merge(InstallerFile::ReadWholeFile(FindDataFile(kPieceFiles[i]), pieces[i]));
    if (result.code <= kResultWarning) return;

    // One missing piece and the patch's set would not fit together: the built-in set replaces all five.
    const std::string logName = GetProductSymbolTable().Substitute("{LogFileName}");
    // The name becomes part of the header, so an earlier log written under another name no longer
    // matches the header and is started afresh.
    Assign(&header_, PlainFormat(kBuiltInHeader, Tarnwick::Path::FindFileName(logName.c_str())));
    // The size less one leaves out the literal's terminating zero, which would otherwise end up in
    // the page.
    Assign(&entryStart_, kBuiltInEntryStart, sizeof kBuiltInEntryStart - 1);
    Assign(&titleToContent_, kBuiltInTitleToContent, sizeof kBuiltInTitleToContent - 1);
    Assign(&entryEnd_, kBuiltInEntryEnd, sizeof kBuiltInEntryEnd - 1);
    Assign(&footer_, kBuiltInFooter, sizeof kBuiltInFooter - 1);
}

void InstallLog::StartNewDocument()
{
    document_.SetSize(header_.size + footer_.size);
    if (header_.size > 0) std::memcpy(document_.data, header_.data, header_.size);
    if (footer_.size > 0) std::memcpy(document_.data + header_.size, footer_.data, footer_.size);
}

OpResult InstallLog::Load(const std::string& logPath)
{
    LoadPieces();

    InstallerFile file;
    uint32_t size = 0;
    if (file.Open(logPath).code > kResultWarning || file.GetFileSize(&size).code > kResultWarning) {
        StartNewDocument();
        return OpResult();
    }
    // Added in 64 bits so that large pieces cannot wrap the sum. The built-in pieces after the
    // header take 4 + 14 + 8 + 18 = 44 bytes, so a log has to be larger than its header plus 44 to
    // hold any title or line. A file of 4 GiB or more reports 0xFFFFFFFF with a mere warning and
    // is turned away by the upper limit.
    const uint64_t pieces =
        uint64_t(header_.size) + entryStart_.size + titleToContent_.size + entryEnd_.size + footer_.size;
    if (size <= pieces || size >= kLargestKeptLog) {
        StartNewDocument();
        return OpResult();
    }
    document_.SetSize(size);
    // The size check above ensures that header and footer cannot overlap in the file. WriteLog
    // relies on this match when it skips header_.size bytes of the document.
    if (file.Read(0, size, document_.data).code > kResultWarning || !HasPrefix(document_, header_) ||
        !HasSuffix(document_, footer_)) {
        StartNewDocument();
    }
    return OpResult();
}

void InstallLog::AddLine(const std::string& text)
{
    AppendXMLEscaped(entry_, text);
    entry_ += "\r\n";
    // Checked after the append, so entry_ can pass the limit by part of one line. Once the side
    // file is refused, this call returns at once and entry_ keeps growing.
    if (entry_.size() >= kHeldEntryBytes) MoveEntryAside();
}

void InstallLog::MoveEntryAside()
{
    if (sideRefused_) return;
    InstallerFile side;
    OpResult result;
    if (sidePath_.empty()) {
        const std::string& folder = GetTemporaryDataFolder();
        // Counts through the whole run, so an entry begun after Clear gets a new file name, such
        // as "Install log entry 2.txt" after the first.
        static uint32_t made = 0;
        const std::string path = folder + PlainFormat("Install log entry %u.txt", ++made);
        result = folder.empty() ? OpResult(kResultError, "") : side.Create(path);
        if (result.code <= kResultWarning) sidePath_ = path;
    } else {
        result = side.Open(sidePath_);
    }
    if (result.code <= kResultWarning)
        result.Merge(side.Overwrite(sideBytes_, static_cast<uint32_t>(entry_.size()), entry_.data()));
    result.Merge(side.Close());
    // What the side file holds already stays there; the rest is kept here.
    if (result.code > kResultWarning) {
        // sideBytes_ is not advanced, so whatever part of this batch reached the file lies beyond
        // the bytes WriteLog copies. entry_ still holds the whole batch, and no line is lost or
        // doubled.
        sideRefused_ = true;
        return;
    }
    sideBytes_ += entry_.size();
    // Swapping with an empty string gives the memory back, where clear() would usually keep the
    // capacity that HeldBytes reports.
    std::string().swap(entry_);
}

void InstallLog::AddResult(const OpResult& result)
{
    if (result.message.empty()) return;
    // The message goes in as an argument, not as the format, so percent signs in it are not read
    // as directives.
    if (result.code == kResultWarning)
        AddLine(LocalizedFormat("{Warning}: %s", result.message));
    else if (result.code == kResultError)
        AddLine(LocalizedFormat("{Error}: %s", result.message));
    else
        AddLine(result.message);
}

void InstallLog::Clear()
{
    std::string().swap(entry_);
    if (!sidePath_.empty()) File::Delete(sidePath_.c_str());
    sidePath_.clear();
    sideBytes_ = 0;
    // The next entry may try a side file again. The loaded pieces are kept.
    sideRefused_ = false;
    document_.SetSize(0);
}

OpResult InstallLog::WriteLog(const std::string& path, const std::string& title)
{
    InstallerFile file;
    OpResult result = file.Create(path);
    if (result.code > kResultWarning) return result;

    PieceWriter writer(file);
    writer.Write(header_);
    writer.Write(entryStart_);
    writer.Write(title);  // the game's title may carry markup and is written as it is
    writer.Write(titleToContent_);
    // The side file holds the older lines, so it is copied before entry_.
    if (sideBytes_ > 0) {
        InstallerFile side;
        OpResult read = side.Open(sidePath_);
        std::string piece;
        for (uint64_t offset = 0; offset < sideBytes_ && read.code <= kResultWarning;) {
            // Copied in pieces of at most 64 KiB to keep memory use small: 150000 bytes go as
            // 65536, 65536 and 18928.
            piece.resize(static_cast<size_t>(std::min<uint64_t>(sideBytes_ - offset, 65536)));
            read.Merge(side.Read(offset, static_cast<uint32_t>(piece.size()), &piece[0]));
            if (read.code <= kResultWarning) writer.Write(piece);
            offset += piece.size();
        }
        side.Close();
        // A side file that cannot be read fails the whole log, and Save then discards the new page
        // and leaves the old one in place.
        result.Merge(read);
    }
    writer.Write(entry_);
    writer.Write(entryEnd_);
    // The earlier entries and the footer: everything of the document after its header.
    writer.Write(document_.data + header_.size, document_.size - header_.size);
    result.Merge(writer.Result());
    result.Merge(file.Close());
    return result;
}

OpResult InstallLog::Save(const std::string& logPath)
{
    const std::string title = GetInstallLogEntryTitle();
    // A log saved without an earlier Load still gets whole pages: the pieces, and a document that is
    // only header and footer.
    LoadPieces();
    // True after Clear or without a Load, when document_ is empty. It also guarantees that the
    // document is at least as long as the header, which the subtraction in WriteLog needs to avoid
    // wrapping.
    if (document_.size < header_.size + footer_.size) StartNewDocument();

    // The new log is made complete beside the old one, which is moved aside only then and put back
    // when the new one cannot take its place.
    const std::string fresh = logPath + ".new";
    const std::string aside = logPath + ".old";
    OpResult result = WriteLog(fresh, title);
    if (result.code > kResultWarning) {
        File::Delete(fresh.c_str());
        return result;
    }
    // Remembered because a first log has nothing to move aside, put back or delete.
    const bool hadLog = File::Exists(logPath.c_str()) != File::kPathNone;
    if (hadLog) {
        // A copy left by an interrupted save would stand in the way of the move.
        if (File::Exists(aside.c_str()) != File::kPathNone) File::Delete(aside.c_str());
        if (!File::Move(logPath.c_str(), aside.c_str())) {
            File::Delete(fresh.c_str());
            return OpResult(kResultError,
                            LocalizedFormat("{CouldntRename%sTo%s} {ContactTechSupport} (InstallLog::Save)",
                                            ToNativePath(logPath), ToNativePath(aside)));
        }
    }
    if (!File::Move(fresh.c_str(), logPath.c_str())) {
        result = OpResult(kResultError, LocalizedFormat("{CouldntRename%sTo%s} {ContactTechSupport} (InstallLog::Save)",
                                                        ToNativePath(fresh), ToNativePath(logPath)));
        // The message above is built first, so these calls cannot disturb the error it reports.
        // The entry is still held, so Save can be called again.
        if (hadLog) File::Move(aside.c_str(), logPath.c_str());
        File::Delete(fresh.c_str());
        return result;
    }
    // The old page goes last, once the new one stands under the log's name.
    if (hadLog) File::Delete(aside.c_str());
    return result;
}

InstallLog& GetInstallLog()
{
    static InstallLog log;
    return log;
}

std::string GetInstallLogPath()
{
    if (!GetProductSymbolTable().HasSymbol("LogFileName")) return std::string();
    // Nothing is put between folder and name, so installFolder has to end with its own separator:
    // "C:/Game/" and a name of "Log" give "C:/Game/Log.html".
    return GetInstallerState().installFolder + GetProductSymbolTable().Substitute("{LogFileName}.html");
}
