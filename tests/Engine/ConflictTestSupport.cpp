/*
 * Lets tests decide what files report as read-only and how time passes, and reads the install log
 * back as plain lines. The scoped objects steer variables shared by the whole file: a list of path
 * suffixes that a file system layer consults, and a simulated clock. The suffix list is guarded by
 * a mutex, while the clock's variables are not. Log lines are obtained by saving a page to a
 * temporary folder and parsing it.
 */
#include "ConflictTestSupport.h"

#include <stdlib.h>

#include <cstring>
#include <mutex>
#include <vector>

#include "Installer/Source/Runtime/InstallLog.h"
#include "Installer/Source/Runtime/InstallerState.h"
#include "Source/System/File/File.h"
#include "fixtures/FaultLayer.h"

namespace ConflictTest {

namespace Filestack = Tarnwick::Filestack;

std::string EnginePath(const TarnwickTest::TempDir& temp, const std::string& relative)
{
    std::string path = relative.empty() ? temp.Path() : temp.Join(relative);
    for (char& c : path) c = c == '/' ? '\\' : c;
    return path;
}

bool IsNameBeside(const std::string& name, const std::string& base, const std::string& suffix)
{
    // The length check comes first and keeps the indexing below in range. For base "a.txt" and
    // suffix "temp" the name has 5 + 10 + 4 = 19 characters, with dots at 5 and 14 and digits from
    // 6 to 13.
    if (name.size() != base.size() + 10 + suffix.size() || name.compare(0, base.size(), base) != 0 ||
        name[base.size()] != '.' || name[base.size() + 9] != '.' ||
        name.compare(base.size() + 10, suffix.size(), suffix) != 0)
        return false;
    for (size_t i = base.size() + 1; i < base.size() + 9; ++i) {
        if (!((name[i] >= '0' && name[i] <= '9') || (name[i] >= 'a' && name[i] <= 'f'))) return false;
    }
    return true;
}

// ---- Read-only files

namespace {

std::mutex gReadOnlyLock;
std::vector<std::string> gReadOnlySuffixes;

bool EndsWith(const std::string& text, const std::string& suffix)
{
    // Without the size check the subtraction would wrap for a text shorter than the suffix. An
    // empty suffix matches any text.
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool ReadOnlySlot(Filestack::Layer* layer, Filestack::Request* request);

const Filestack::Layer kReadOnlyLayer = [] {
    Filestack::Layer table{};
    // Takes only the address of the object being initialised; ReadOnlySlot passes the same address
    // to PassBelow.
    table.id = &kReadOnlyLayer;
    table.slots[Filestack::SlotIndex(Filestack::kIsReadOnly)] = ReadOnlySlot;
    return table;
}();

bool ReadOnlySlot(Filestack::Layer* layer, Filestack::Request* request)
{
    if (request->path) {
        std::string path = request->path;
        // Suffixes are compared against forward slashes, so one written with a backslash never
        // matches.
        for (char& c : path) c = c == '\\' ? '/' : c;
        std::lock_guard<std::mutex> hold(gReadOnlyLock);
        for (const std::string& suffix : gReadOnlySuffixes) {
            if (EndsWith(path, suffix)) return true;
        }
    }
    return TarnwickTest::PassBelow(layer, &kReadOnlyLayer, request);
}

}  // namespace

ScopedReadOnly::ScopedReadOnly(const std::string& suffix)
{
    // The static makes the push happen once, however many objects are created. The layer stays
    // afterwards and passes requests on while the list is empty.
    static const bool pushed = (Filestack::Push(&kReadOnlyLayer), true);
    (void)pushed;
    std::lock_guard<std::mutex> hold(gReadOnlyLock);
    gReadOnlySuffixes.push_back(suffix);
}

ScopedReadOnly::~ScopedReadOnly()
{
    std::lock_guard<std::mutex> hold(gReadOnlyLock);
    // Removes the newest suffix, so objects must be destroyed in reverse order of creation.
    gReadOnlySuffixes.pop_back();
}

// ---- Trees

// ---- The retry clock

namespace {

uint32_t gNow = 0;
uint32_t gStep = 0;
std::vector<uint32_t> gPauses;

uint32_t FakeMilliseconds()
{
    // Steps before answering: with a step of 5 the first reading is 1005, with 0 it stays 1000
    // until a pause.
    gNow += gStep;
    return gNow;
}

void FakeSleep(uint32_t milliseconds)
{
    // Records the pause and advances the time without really waiting.
    gPauses.push_back(milliseconds);
    gNow += milliseconds;
}

}  // namespace

ScopedRetryClock::ScopedRetryClock(uint32_t stepPerReading)
{
    gNow = 1000;
    gStep = stepPerReading;
    gPauses.clear();
    SetRetryClock(RetryClock{FakeMilliseconds, FakeSleep});
}

ScopedRetryClock::~ScopedRetryClock() { SetRetryClock(RetryClock{nullptr, nullptr}); }

// Refers to the live list, which outlasts the object but is emptied by the next ScopedRetryClock.
const std::vector<uint32_t>& ScopedRetryClock::Pauses() { return gPauses; }

// ---- The install log

std::vector<std::string> TakeInstallLogLines()
{
    // The log's pieces come from the run's temporary data folder, which lies in the cache folder.
    static TarnwickTest::TempDir cache;
    static const bool redirected = (setenv("XDG_CACHE_HOME", cache.Path().c_str(), 1), true);
    (void)redirected;
    static int saves = 0;
    const std::string path = cache.Join("log" + std::to_string(++saves) + ".html");
    GetInstallLog().Save(path);
    GetInstallLog().Clear();
    const std::string page = cache.Read("log" + std::to_string(saves) + ".html");

    std::vector<std::string> lines;
    const size_t start = page.find("<pre>\r\n");
    const size_t end = page.find("</pre>", start);
    // A page without a <pre> block gives an empty list.
    if (start == std::string::npos || end == std::string::npos) return lines;
    std::string entry = page.substr(start + 7, end - start - 7);
    // The ampersand must come last: "&amp;lt;" stands for the text "&lt;" and would otherwise end
    // up as "<".
    const std::pair<const char*, const char*> escapes[] = {
        {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&amp;", "&"}};
    for (const auto& escape : escapes) {
        for (size_t at = entry.find(escape.first); at != std::string::npos; at = entry.find(escape.first, at + 1))
            entry.replace(at, strlen(escape.first), escape.second);
    }
    for (size_t from = 0; from < entry.size();) {
        size_t next = entry.find("\r\n", from);
        // A last line without a line break is still kept, and a closing line break adds no empty
        // line.
        if (next == std::string::npos) next = entry.size();
        lines.push_back(entry.substr(from, next - from));
        from = next + 2;
    }
    return lines;
}

// ---- The fixture

void ConflictManagerTest::SetUp()
{
    manager_.Reset();
    // This counter sits outside the manager, so resetting the manager alone is not relied on to
    // clear it.
    GetInstallerState().bytesWritten = 0;
    GetInstallLog().Clear();
}

void ConflictManagerTest::TearDown()
{
    manager_.Reset();
    GetInstallLog().Clear();
}

}  // namespace ConflictTest
