#include "Installer/Source/Engine/Repack.h"

#include <cmath>
#include <cstdlib>
#include <unordered_set>

#include "Installer/Source/Engine/ArchiveOperations.h"
#include "Installer/Source/Engine/AttributeParser.h"
#include "Installer/Source/Engine/BoundOperation.h"
#include "Installer/Source/Engine/ConflictManager.h"
#include "Installer/Source/Engine/Converters.h"
#include "Installer/Source/Engine/InstallerEngine.h"
#include "Installer/Source/Engine/RepackTarget.h"
#include "Installer/Source/Engine/ScriptPaths.h"
#include "Installer/Source/Engine/StructuralOperations.h"
#include "Installer/Source/Runtime/InstallLog.h"
#include "Installer/Source/Runtime/InstallerFile.h"
#include "Installer/Source/Runtime/InstallerOptions.h"
#include "Installer/Source/Runtime/InstallerStrings.h"
#include "Installer/Source/Runtime/KEGArchive.h"
#include "Source/Packages/IOUnit/IOAlignUnit.h"
#include "Source/Packages/IOUnit/IOFileUnit.h"
#include "Source/Packages/IOUnit/IOUnit.h"
#include "Source/System/Contain/Contain.h"
#include "Source/System/File/File.h"
#include "Source/System/String/String.h"
#include "Source/System/Time/Time.h"

namespace File = Tarnwick::File;

Converter::~Converter() = default;

// ---- Shared services of the converters

OpResult Converter::OpenInput(const std::string& name, const ArchiveStack& stack, KEGFile* keg, InstallerFile* disk,
                              std::string* path, uint32_t* crc)
{
    std::string at;
    const OpResult located = LocateInput(name, stack, keg, disk != nullptr ? &at : nullptr, path, crc);
    if (located.code >= kResultError || !stack.empty()) return located;
    return disk->OpenToRead(at);
}

OpResult Converter::LocateInput(const std::string& name, const ArchiveStack& stack, KEGFile* keg, std::string* diskPath,
                                std::string* path, uint32_t* crc)
{
    InstallerState& state = GetInstallerState();
    if (crc != nullptr) *crc = 0;
    if (stack.empty()) {
        if (diskPath == nullptr)
            return OpResult(kResultError, PlainFormat("\"%s\" can only be read from an archive, and none is open. "
                                                      "(Converter::OpenInput)",
                                                      ToNativePath(name)));
        // The name comes from the script; below a source or base folder it must stay there. With
        // neither (location "root") the name is the whole path, as the script wrote it.
        const std::string folder = state.sourcePath + state.basePath;
        const Tarnwick::Contain::Refusal why =
            folder.empty() ? Tarnwick::Contain::Refusal::None : Tarnwick::Contain::CheckRelativeName(name.c_str());
        if (why != Tarnwick::Contain::Refusal::None)
            return OpResult(kResultError, PlainFormat("The input \"%s\" is refused: %s. (Converter::OpenInput)",
                                                      ToNativePath(name), Tarnwick::Contain::RefusalText(why)));
        // An input that an earlier pass wrote is read where it stands during the install.
        *diskPath = GetConflictManager().GetWorkingPathBeforePass(state.passNumber, folder + name);
        if (path != nullptr) *path = *diskPath;
        return OpResult();
    }
    const std::string inArchive = state.basePath + name;
    if (path != nullptr) *path = inArchive;
    OpResult result;
    bool tried = false;
    for (auto entry = stack.rbegin(); entry != stack.rend(); ++entry) {
        // What a lost archive held is not known any more; an older archive must not stand in for it.
        if (entry->lost) return entry->lostResult;
        if (entry->archive == nullptr) continue;
        tried = true;
        result = keg->OpenFromArchive(inArchive, entry->archive);
        if (result.code < kResultError) break;
    }
    if (!tried)
        return OpResult(kResultError, PlainFormat("No archive is open to read \"%s\" from. (Converter::OpenInput)",
                                                  ToNativePath(inArchive)));
    if (result.code < kResultError && crc != nullptr) *crc = keg->GetCRC32();
    return result;
}

OpResult Converter::OpenSizedInput(const std::string& name, const ArchiveStack& stack, KEGFile* keg,
                                   InstallerFile* disk, uint64_t* size, uint32_t* crc, const char* caller)
{
    std::string path;
    OpResult result = OpenInput(name, stack, keg, disk, &path, crc);
    if (result.code >= kResultError) return result;
    uint32_t small = 0;
    const bool known = keg->IsOpen() ? keg->GetFileSize(&small).code < kResultWarning
                                     : disk->GetFileSize(&small).code == kResultSuccess;
    if (!known)
        return OpResult(kResultError, LocalizedFormat("{Error%dGettingSizeOf%s} {ContactTechSupport} (%s)", 0,
                                                      ToNativePath(path), caller));
    *size = small;
    return result;
}

OpResult Converter::ReadInput(KEGFile& keg, InstallerFile& disk, uint64_t offset, uint32_t size, void* buffer)
{
    if (size == 0) return OpResult();
    if (keg.IsOpen()) {
        if (offset > 0xFFFFFFFFu) return OpResult(kResultError);
        return keg.Read(uint32_t(offset), size, buffer);
    }
    return disk.Read(offset, size, buffer);
}

OpResult Converter::ReadInput(KEGFile& keg, InstallerFile& disk, uint64_t offset, uint32_t size,
                              RepackWorkBuffer& buffer)
{
    buffer.Allocate(0);
    OpResult result;
    const bool whole = Tarnwick::Memory::FillGrowing(
        size, [&](uint64_t bytes) { return buffer.TrySetSize(uint32_t(bytes)); },
        [&](uint64_t done, uint32_t count) {
            result = ReadInput(keg, disk, offset + done, count, buffer.data + done);
            return result.code < kResultWarning;
        });
    return whole ? OpResult() : result.code >= kResultWarning ? result : OpResult(kResultError);
}

OpResult Converter::Load(const std::string& name, const ArchiveStack& stack, RepackWorkBuffer& buffer, uint32_t* crc)
{
    KEGFile keg;
    InstallerFile disk;
    uint64_t size = 0;
    OpResult result = OpenSizedInput(name, stack, &keg, &disk, &size, crc, "Converter::Load");
    if (result.code >= kResultError) return result;
    if (ReadInput(keg, disk, 0, uint32_t(size), buffer).code >= kResultWarning) {
        result = LoadError(keg, disk);
        buffer.Allocate(0);
    }
    return result;
}

OpResult Converter::LoadError(const KEGFile& keg, const InstallerFile& disk)
{
    if (keg.IsOpen()) {
        const std::string archive = ToNativePath(keg.GetArchiveName());
        return OpResult(kResultError,
                        LocalizedFormat("{MediaError%dReading%sin%sonDisk%s} {ContactTechSupport} (Converter::Load)",
                                        int32_t(KFileGetLastError()), ToNativePath(keg.GetName()), archive,
                                        GetVolumeRoot(archive)));
    }
    const bool open = disk.IsOpen();
    return OpResult(kResultError,
                    LocalizedFormat("{MediaError%dReading%sonDisk%s} {ContactTechSupport} (Converter::Load)",
                                    File::GetLastError(), open ? disk.GetPath() : std::string("<unknown>"),
                                    open ? GetVolumeRoot(disk.GetPath()) : std::string("<unknown>")));
}

OpResult Converter::WriteBuffer(RepackTarget* target, RepackWorkBuffer& buffer, const std::string& to,
                                const std::string& inputName, const std::string& options)
{
    OpResult result = target->Open(to, inputName, buffer.size, options);
    if (result.code >= kResultError) return result;
    if (buffer.size != 0) result.Merge(target->Write(buffer.data, buffer.size));
    result.Merge(result.code >= kResultWarning ? target->Abort() : target->Close());
    return result;
}

// ---- Retry policy

namespace {

RetryPolicy gRetryPolicy;

uint32_t RetrySeconds()
{
    return gRetryPolicy.seconds != nullptr ? gRetryPolicy.seconds() : Tarnwick::Time::GetSeconds();
}

}  // namespace

void SetRetryPolicy(const RetryPolicy& policy) { gRetryPolicy = policy; }

namespace {

// A retry may leave an archive read through a stream that serves one thread at a time: after one,
// nothing more is made ahead of its turn in the phase.
bool gRetried = false;

}  // namespace

bool RetryState::ShouldRetry(const OpResult& previous)
{
    ++attempts;
    if (attempts == 1) return true;
    const bool canceled = GetInstallerEngine().IsCanceled();
    if (attempts == 2) {
        gRetried = true;
        if (canceled || !ReopenArchives(kReopenUncached)) return false;
        GetInstallLog().AddLine(PlainFormat("Error encountered. Retrying: %s", previous.message));
        start = RetrySeconds();
        return true;
    }
    if (attempts > gRetryPolicy.maximumAttempts) return false;
    return !canceled && RetrySeconds() - start <= gRetryPolicy.maximumSeconds;
}

void RetryState::Finish()
{
    if (attempts >= 2) ReopenArchives(0);
}

namespace {

// Opens the entry's archive again over the new stream as its archive element opened it: a view
// over its parent, the parent checked again when the element asked for a signature check (the
// weak check lowering a failure, as it did then). The entry holds the archive afterwards, or none.
OpResult OpenAgain(ArchiveStackEntry& entry, IOUnit* unit, const char* name, int32_t priority)
{
    const bool view = !entry.view.empty();
    const std::string native = ToNativePath(name);
    KFileArchiveHandle archive = nullptr;
    if (!KFileOpenArchiveUnit(unit, name, view ? int32_t(entry.parentPriority) : priority, 0, &archive)) {
        return OpResult(kResultError, LocalizedFormat("{Error%dOpening%s} {ContactTechSupport} (ReopenArchives)",
                                                      KFileGetLastError() & 0xFFFF, native));
    }
    const ArchiveSignatureCheck& check = entry.signature;
    if (check.wanted && !IsCommandLineOptionSet(InstallerOption::WeakSignatureCheck) &&
        (check.keyUnreadable || !CheckArchiveSignature(archive, check.modulus, check.exponent, check.text))) {
        KFileCloseArchive(archive);
        OpResult refused(kResultError, LocalizedFormat("{File%sIsCorrupt} {TryDownloadingAgain}", native));
        refused.fatal = true;
        return refused;
    }
    if (view) {
        KFileArchiveHandle parent = archive;
        archive = nullptr;
        const bool opened = KFileOpenArchiveView(parent, entry.view.c_str(), priority, &archive);
        const uint32_t error = KFileGetLastError() & 0xFFFF;
        KFileCloseArchive(parent);
        if (!opened) {
            return OpResult(kResultError, LocalizedFormat("{Error%dOpening%s} {ContactTechSupport} "
                                                          "(ReopenArchives/KFileOpenArchiveView)",
                                                          error, native));
        }
    }
    entry.archive = archive;
    return OpResult();
}

}  // namespace

bool ReopenArchives(uint32_t flags)
{
    bool ok = true;
    InstallerState& state = GetInstallerState();
    for (int channel = 0; channel < 2; ++channel) {
        for (ArchiveStackEntry& entry : state.GetArchiveStack(channel)) {
            if (entry.archive == nullptr) continue;
            int32_t priority = 0;
            char name[1024];
            if (!KFileGetArchivePriority(entry.archive, &priority) ||
                !KFileGetArchiveName(entry.archive, name, sizeof name)) {
                ok = false;
                continue;
            }
            // The new stream is made before the old archive goes, so that an archive whose file
            // cannot be opened again (a folder archive, a file gone) stays as it was.
            IOUnit* unit = nullptr;
            if ((flags & kReopenUncached) != 0) {
                IOUnit* file = IOFileUnit::Create(name, 0x245);
                if (file != nullptr) unit = IOAlignUnit::Create(0, 0x20000, 1, true, true, 0x10000, file);
            } else {
                unit = IOFileUnit::Create(name, 0x205);
            }
            if (unit == nullptr) {
                ok = false;
                continue;
            }
            KFileCloseArchive(entry.archive);
            entry.archive = nullptr;
            const OpResult reopened = OpenAgain(entry, unit, name, priority);
            IOUnit::Release(unit);
            if (reopened.code >= kResultError) {
                entry.lost = true;
                entry.lostResult = reopened;
                ok = false;
            }
        }
    }
    return ok;
}

// ---- Repack

namespace {

const AttributeParser<Repack>& RepackAttributes()
{
    using P = AttributeParser<Repack>;
    static const P::Entry entries[] = {
        {"type", [](Repack& r, const char* v) { return r.SetConverterType(v); }},
        {"from",
         [](Repack& r, const char* v) {
             r.input0Channel = 0;
             return StoreText(r.input0, v);
         }},
        {"input0",
         [](Repack& r, const char* v) {
             r.input0Channel = 0;
             return StoreText(r.input0, v);
         }},
        {"input1",
         [](Repack& r, const char* v) {
             r.input1Channel = 1;
             return StoreText(r.input1, v);
         }},
        {"input0_channel0",
         [](Repack& r, const char* v) {
             r.input0Channel = 0;
             return StoreText(r.input0, v);
         }},
        {"input1_channel0",
         [](Repack& r, const char* v) {
             r.input1Channel = 0;
             return StoreText(r.input1, v);
         }},
        {"input0_channel1",
         [](Repack& r, const char* v) {
             r.input0Channel = 1;
             return StoreText(r.input0, v);
         }},
        {"input1_channel1",
         [](Repack& r, const char* v) {
             r.input1Channel = 1;
             return StoreText(r.input1, v);
         }},
        {"to", [](Repack& r, const char* v) { return StoreText(r.to, v); }},
        {"size",
         [](Repack& r, const char* v) {
             const std::string text = ExpandAttribute(v);
             r.declaredSize = uint32_t(uint64_t(std::strtoll(text.c_str(), nullptr, 10)) & 0xFFFFFFFFu);
             r.approximate = !text.empty() && text.back() == '?';
             return OpResult();
         }},
        {"options", [](Repack& r, const char* v) { return StoreText(r.options, v); }},
        {nullptr, nullptr},
    };
    static const P parser(entries);
    return parser;
}

template <class C>
OpResult SetTo(Repack& r, const char*)
{
    return r.SetConverterTo(std::unique_ptr<Converter>(new C));
}

OpResult NoTarget(const char* caller)
{
    return OpResult(kResultError, PlainFormat("Repack target was unspecified. (%s)", caller));
}

}  // namespace

OpResult Repack::Create(std::unique_ptr<Operation>& out, const char* const* attributes)
{
    return CreateBoundOperation<Repack>(out, attributes, RepackAttributes());
}

OpResult Repack::SetConverterTo(std::unique_ptr<Converter> made)
{
    if (converter)
        return OpResult(kResultError,
                        "Can't set multiple converters on a single repack operation! (Repack::SetConverterTo)");
    converter = std::move(made);
    return OpResult();
}

OpResult Repack::SetConverterType(const char* keyword)
{
    using P = AttributeParser<Repack>;
    static const P::Entry entries[] = {
        {"raw", &SetTo<PassthroughConverter>},
        {"emptyfile", &SetTo<EmptyFileConverter>},
        {"kegcopy", &SetTo<KegCopyConverter>},
        {"deletemarker", &SetTo<DeleteMarkerConverter>},
        {"ogg", &SetTo<OggConverter>},
        {"patch", &SetTo<PatchConverter>},
        {"copypatch", &SetTo<CopyPatchConverter>},
        {nullptr, nullptr},
    };
    static const P table(entries);
    return table.Parse(*this, keyword != nullptr ? keyword : "", keyword);
}

OpResult Repack::Validate()
{
    if (to.empty()) to = input0;
    if (!converter) converter.reset(new PassthroughConverter);
    const uint32_t inputs = uint32_t(!input0.empty()) + uint32_t(!input1.empty());
    if (!converter->AcceptsInputCount(inputs))
        return OpResult(kResultError, PlainFormat("Converter for \"%s\" cannot take %d input(s). (Repack::Validate)",
                                                  ToNativePath(input0), int32_t(inputs)));
    if (declaredSize == kNoDeclaredSize)
        return OpResult(kResultWarning,
                        PlainFormat("No size was given for \"%s\". (Repack::Validate)", ToNativePath(input0)));
    return OpResult();
}

OpResult Repack::CalculateDiskSpace()
{
    RepackTarget* target = GetInstallerState().GetRepackTarget();
    if (target == nullptr) return NoTarget("Repack::ConflictCheck");
    if (declaredSize == kNoDeclaredSize) {
        size = 1;
        weight = 1.0f;
        return OpResult();
    }
    if (!converter) converter.reset(new PassthroughConverter);
    const float declared = float(declaredSize);
    const float bytes = declared * converter->GetSizeFactor() * target->GetSizeFactor();
    // A ratio from the script may be anything; what is not a number counts nothing.
    if (!(bytes > 0.0f))
        size = 0;
    else if (bytes >= 4294967295.0f)
        size = 0xFFFFFFFFu;
    else
        size = uint32_t(bytes);
    weight = declared * converter->GetTimeFactor() * target->GetTimeFactor();
    if (!std::isfinite(weight) || weight < 0.0f) weight = 0.0f;
    return OpResult();
}

namespace {
void AskAheadFrom(const Repack& first);
}  // namespace

OpResult Repack::ConflictCheck()
{
    RepackTarget* target = GetInstallerState().GetRepackTarget();
    if (target == nullptr) return NoTarget("Repack::ConflictCheck");
    if (dynamic_cast<FileTarget*>(target) != nullptr) AskAheadFrom(*this);
    return target->ConflictCheckFile(to);
}

OpResult Repack::Preflight()
{
    RepackTarget* target = GetInstallerState().GetRepackTarget();
    if (target == nullptr) return NoTarget("Repack::RepackEngine");
    return target->WaitUntilClosed(to);
}

// ---- Outputs made ahead of their turn

namespace {

// A run of patch operations into plain files has its outputs made on several threads when its
// first operation has its turn (PatchAhead); each operation then reports its own at its turn, in
// the order of the run, and one whose output was not made makes it then the ordinary way. Between
// the patch operations of a run stand only the blocks of plain-file targets around them and
// nonfatal blocks, which change nothing an output is made from. A run ends before any other
// operation, before an output that another of the run writes or reads, and after kAheadMost
// patch operations; one of fewer than kAheadLeast is not made ahead.
constexpr size_t kAheadLeast = 2;
constexpr size_t kAheadMost = 256;

struct MadeAhead {
    // A patch operation of the run, where it stands in the engine's list, and the size of its
    // output made or kUnknownOutputSize.
    struct Output {
        const Operation* operation;
        size_t index;
        uint32_t size;
    };
    // The run's operations in their order; next: the next one to have its turn.
    std::vector<Output> outputs;
    size_t next = 0;
    // Where the last operation looked for stands in the engine's list: the operations have their
    // turns in the list's order, so the next one is found after it.
    size_t cursor = 0;
    // The run after the one made last, gathered while it was made, with each operation and where
    // it stands; gatheredFull: it too ended for its length alone.
    std::unique_ptr<PatchAhead> gathered;
    std::vector<std::pair<const Operation*, size_t>> gatheredRun;
    bool gatheredFull = false;
};
MadeAhead gMadeAhead;

bool CanMakeAhead(const Repack& operation)
{
    return operation.options.empty() && dynamic_cast<const PatchConverter*>(operation.converter.get()) != nullptr;
}

std::string LowerCase(std::string text)
{
    for (char& c : text) c = Tarnwick::String::LowerASCII(c);
    return text;
}

size_t IndexOf(const Operation& operation, const std::vector<std::unique_ptr<Operation>>& operations)
{
    for (size_t i = gMadeAhead.cursor; i < operations.size(); ++i)
        if (operations[i].get() == &operation) return gMadeAhead.cursor = i;
    for (size_t i = 0; i < gMadeAhead.cursor && i < operations.size(); ++i)
        if (operations[i].get() == &operation) return gMadeAhead.cursor = i;
    return operations.size();
}

// Calls visit(repack, index) for each operation of the run that begins at the index, whose target
// is a plain-file one, until visit returns false: the Repack operations into plain-file targets
// that follow one another, across the nonfatal blocks around them and a plain-file target closed
// and opened again between them. Any other operation ends the run.
template <typename Visit>
void ForEachInRun(const std::vector<std::unique_ptr<Operation>>& operations, size_t from, Visit visit)
{
    bool targetOpen = true;
    for (size_t i = from; i < operations.size(); ++i) {
        const Operation* operation = operations[i].get();
        if (dynamic_cast<const BeginNonfatal*>(operation) != nullptr ||
            dynamic_cast<const EndNonfatal*>(operation) != nullptr)
            continue;
        if (dynamic_cast<const CloseRepackTarget*>(operation) != nullptr && targetOpen) {
            targetOpen = false;
            continue;
        }
        const OpenRepackTarget* open = dynamic_cast<const OpenRepackTarget*>(operation);
        if (open != nullptr && !targetOpen && open->type == OpenRepackTarget::kTypeFile) {
            targetOpen = true;
            continue;
        }
        const Repack* repack = dynamic_cast<const Repack*>(operation);
        if (repack == nullptr || !targetOpen || !visit(*repack, i)) return;
    }
}

// Gathers into ahead the run of outputs that begins at the index, whose target is a plain-file
// one, with each operation and where it stands; true when the run ended for its length alone.
bool GatherRun(size_t from, PatchAhead& ahead, std::vector<std::pair<const Operation*, size_t>>& run)
{
    const std::vector<std::unique_ptr<Operation>>& operations = GetInstallerEngine().GetOperations();
    InstallerState& state = GetInstallerState();
    std::unordered_set<std::string> written, read;
    bool full = false;
    ForEachInRun(operations, from, [&](const Repack& repack, size_t i) {
        if (run.size() >= kAheadMost) {
            full = true;
            return false;
        }
        if (!CanMakeAhead(repack)) return false;
        const std::string working = FileTarget::WorkingPathOf(repack.to);
        const std::string to = LowerCase(working);
        if (!working.empty() && (written.count(to) != 0 || read.count(to) != 0)) return false;
        ahead.Add(repack.input0, state.GetArchiveStack(int(repack.input0Channel & 1)), repack.input1,
                  state.GetArchiveStack(int(repack.input1Channel & 1)), working);
        const std::string source = LowerCase(ahead.SourcePathOf(ahead.Count() - 1));
        if (!source.empty() && written.count(source) != 0) {
            ahead.DropLast();
            return false;
        }
        if (!working.empty()) written.insert(to);
        if (!source.empty()) read.insert(source);
        run.emplace_back(&repack, i);
        return true;
    });
    return full;
}

// Makes the outputs of the run that begins with first, whose target is a plain-file one, and
// keeps what was made for the turns of its operations. A run cut short by its length is followed
// by more of the same: while the workers make it, this thread gathers the next, which is made
// when its first operation has its turn. Gathering only finds inputs, and the turns between
// change nothing it finds: the operations of the two runs follow one another.
void MakeAhead(const Repack& first)
{
    const std::vector<std::unique_ptr<Operation>>& operations = GetInstallerEngine().GetOperations();
    MadeAhead& kept = gMadeAhead;
    const size_t at = IndexOf(first, operations);
    std::unique_ptr<PatchAhead> ahead;
    std::vector<std::pair<const Operation*, size_t>> run;
    bool full = false;
    if (kept.gathered && !kept.gatheredRun.empty() && kept.gatheredRun.front().first == &first &&
        kept.gatheredRun.front().second == at) {
        ahead = std::move(kept.gathered);
        run.swap(kept.gatheredRun);
        full = kept.gatheredFull;
    } else {
        ahead.reset(new PatchAhead);
        full = GatherRun(at, *ahead, run);
    }
    kept.gathered.reset();
    kept.gatheredRun.clear();
    kept.outputs.clear();
    kept.next = 0;
    if (run.size() < kAheadLeast) return;
    ahead->Start();
    if (full) {
        kept.gathered.reset(new PatchAhead);
        kept.gatheredFull = GatherRun(run.back().second + 1, *kept.gathered, kept.gatheredRun);
    }
    ahead->Finish();
    for (size_t k = 0; k < run.size(); ++k)
        kept.outputs.push_back(MadeAhead::Output{run[k].first, run[k].second, ahead->MadeSize(k)});
}

// At the operation's turn: true, with its size, when its output was made ahead.
bool TakeMadeAhead(const Repack& operation, uint32_t* size)
{
    MadeAhead& kept = gMadeAhead;
    if (kept.next >= kept.outputs.size()) {
        if (gRetried || GetInstallerEngine().IsCanceled() || !CanMakeAhead(operation)) return false;
        MakeAhead(operation);
    }
    if (kept.next >= kept.outputs.size()) return false;
    // What was made is for this operation only when it stands where the run found it.
    const MadeAhead::Output& next = kept.outputs[kept.next];
    const std::vector<std::unique_ptr<Operation>>& operations = GetInstallerEngine().GetOperations();
    if (next.operation != &operation || next.index >= operations.size() || operations[next.index].get() != &operation) {
        kept.outputs.clear();
        kept.next = 0;
        return false;
    }
    ++kept.next;
    *size = next.size;
    return *size != kUnknownOutputSize;
}

// The run of plain-file outputs whose conflict check begins with this operation: until its last
// operation has had its check, what the disk says of their files was asked ahead.
struct AskedAheadRun {
    size_t first = 0;
    size_t last = 0;
    const Operation* lastOperation = nullptr;
};
AskedAheadRun gAskedAhead;
constexpr size_t kAskAheadMost = 1024;

// At the conflict check of an output into a plain-file target: the disk questions of the run that
// begins with it are asked at once, on several threads, unless it stands in the run asked last.
void AskAheadFrom(const Repack& first)
{
    const std::vector<std::unique_ptr<Operation>>& operations = GetInstallerEngine().GetOperations();
    const size_t at = IndexOf(first, operations);
    AskedAheadRun& asked = gAskedAhead;
    if (asked.lastOperation != nullptr && at >= asked.first && at <= asked.last && asked.last < operations.size() &&
        operations[asked.last].get() == asked.lastOperation)
        return;
    const std::string& folder = GetInstallerState().targetPath;
    std::vector<std::string> paths;
    size_t last = at;
    ForEachInRun(operations, at, [&](const Repack& repack, size_t i) {
        if (paths.size() >= kAskAheadMost) return false;
        paths.push_back(folder + repack.to);
        last = i;
        return true;
    });
    asked = AskedAheadRun{at, last, at < operations.size() ? operations[last].get() : nullptr};
    if (paths.size() >= kAheadLeast) GetConflictManager().AskAheadAboutFiles(paths);
}

}  // namespace

void ForgetOutputsMadeAhead()
{
    gMadeAhead = MadeAhead();
    gAskedAhead = AskedAheadRun();
    gRetried = false;
}

OpResult Repack::Execute()
{
    InstallerState& state = GetInstallerState();
    RepackTarget* target = state.GetRepackTarget();
    if (target == nullptr) return NoTarget("Repack::RepackEngine");
    if (!converter) converter.reset(new PassthroughConverter);
    target->BeginOutput();
    FileTarget* file = dynamic_cast<FileTarget*>(target);
    uint32_t made = 0;
    const bool madeAhead = file != nullptr && TakeMadeAhead(*this, &made);
    OpResult result = madeAhead ? file->NoteWrittenAhead(to, made)
                                : converter->Repack(target, input0, state.GetArchiveStack(int(input0Channel & 1)),
                                                    input1, state.GetArchiveStack(int(input1Channel & 1)), to, options,
                                                    declaredSize, approximate != 0);
    // An output its operation did not complete is never committed, also when a nonfatal block lets
    // the install go on: what stood at its place stays.
    if (result.code >= kResultError || target->OutputAborted())
        result.Merge(target->DropOutput(to));
    else
        target->KeepOutput();
    return result;
}

OpResult Repack::Postflight()
{
    RepackTarget* target = GetInstallerState().GetRepackTarget();
    if (target == nullptr) return NoTarget("Repack::RepackEngine");
    return target->Postflight(to);
}

// ---- repack_into and </repack_into>

namespace {

const AttributeParser<OpenRepackTarget>& OpenRepackTargetAttributes()
{
    using P = AttributeParser<OpenRepackTarget>;
    static const P::Entry entries[] = {
        {"type", [](OpenRepackTarget& o, const char* v) { return o.SetRepackType(v); }},
        {"container", [](OpenRepackTarget& o, const char* v) { return StoreText(o.container, v); }},
        {"conflict", [](OpenRepackTarget& o, const char* v) { return o.conflict.Parse(ExpandAttribute(v)); }},
        {"uninstall",
         [](OpenRepackTarget& o, const char* v) { return o.uninstall.SetUninstallType(ExpandAttribute(v)); }},
        {"options", [](OpenRepackTarget& o, const char* v) { return StoreText(o.options, v); }},
        {nullptr, nullptr},
    };
    static const P parser(entries);
    return parser;
}

}  // namespace

OpResult OpenRepackTarget::Create(std::unique_ptr<Operation>& out, const char* const* attributes)
{
    return CreateBoundOperation<OpenRepackTarget>(out, attributes, OpenRepackTargetAttributes());
}

OpResult OpenRepackTarget::SetRepackType(const char* keyword)
{
    const std::string text = keyword != nullptr ? keyword : "";
    if (text == "keg")
        type = kTypeKEG;
    else if (text == "file")
        type = kTypeFile;
    else if (text == "fork")
        type = kTypeFork;
    else
        return OpResult(kResultError, LocalizedFormat("Unrecognized repack type \"%s\". {ContactTechSupport} "
                                                      "(OpenRepackTarget::SetRepackType)",
                                                      text));
    return OpResult();
}

OpResult OpenRepackTarget::Validate()
{
    if (type == kTypeNone)
        return OpResult(
            kResultError,
            LocalizedFormat("Repack type left unspecified. {ContactTechSupport} (OpenRepackTarget::Validate)"));
    return uninstall.ValidateForFile();
}

OpResult OpenRepackTarget::CreateTarget()
{
    InstallerState& state = GetInstallerState();
    if (state.GetRepackTarget() != nullptr)
        return OpResult(kResultError, LocalizedFormat("A repack_into block can't stand inside another one. "
                                                      "{ContactTechSupport} (OpenRepackTarget::InternalExecute)"));
    RepackTarget* target = nullptr;
    switch (type) {
    case kTypeKEG: target = new KEGTarget(state.targetPath + container, conflict, &uninstall, options); break;
    case kTypeFile: target = new FileTarget(conflict, &uninstall); break;
    case kTypeFork: target = new ForkTarget(conflict, &uninstall); break;
    default: break;
    }
    if (target == nullptr)
        return OpResult(kResultError, LocalizedFormat("Unable to create a RepackTarget! {ContactTechSupport} "
                                                      "(OpenRepackTarget::InternalExecute)"));
    state.SetRepackTarget(target);
    return OpResult();
}

OpResult OpenRepackTarget::CalculateDiskSpace()
{
    weight = 0.0f;
    size = 0;
    return CreateTarget();
}

OpResult OpenRepackTarget::ConflictCheck()
{
    OpResult result = CreateTarget();
    if (result.code >= kResultError) return result;
    if (type == kTypeKEG) {
        result = CheckScriptPath(GetInstallerState().targetPath, container, false, "OpenRepackTarget::ConflictCheck");
        if (result.code >= kResultError) return result;
    }
    return GetInstallerState().GetRepackTarget()->ConflictCheckContainer();
}

OpResult OpenRepackTarget::Preflight() { return CreateTarget(); }
OpResult OpenRepackTarget::Execute() { return CreateTarget(); }
OpResult OpenRepackTarget::Postflight() { return CreateTarget(); }

OpResult CloseRepackTarget::Create(std::unique_ptr<Operation>& out, const char* const*)
{
    return CreatePlainOperation<CloseRepackTarget>(out);
}

OpResult CloseRepackTarget::CalculateDiskSpace()
{
    weight = 0.0f;
    size = 0;
    return GetInstallerState().ReleaseRepackTarget();
}

OpResult CloseRepackTarget::ConflictCheck() { return GetInstallerState().ReleaseRepackTarget(); }
OpResult CloseRepackTarget::Preflight() { return GetInstallerState().ReleaseRepackTarget(); }
OpResult CloseRepackTarget::Execute()
{
    InstallerState& state = GetInstallerState();
    RepackTarget* target = state.GetRepackTarget();
    OpResult result = target != nullptr ? target->EndOutputs() : OpResult();
    result.Merge(state.ReleaseRepackTarget());
    return result;
}
OpResult CloseRepackTarget::Postflight() { return GetInstallerState().ReleaseRepackTarget(); }
