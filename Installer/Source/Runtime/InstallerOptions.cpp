/*
 * Keeps the process-wide settings that the start-up code fills and the install code reads: option
 * texts, start-up paths and the program to launch at quit. They sit in one Store behind one mutex,
 * and the accessors copy values in or out under that lock, so no caller holds a reference into it.
 * The random state is separate, an atomic advanced without the lock. The window title comes from
 * the product symbols instead and touches neither.
 */
#include "Installer/Source/Runtime/InstallerOptions.h"

#include <atomic>
#include <mutex>

#include "Installer/Source/Runtime/InstallerStrings.h"
#include "Installer/Source/Runtime/SymbolTable.h"
#include "Source/System/Time/Time.h"

namespace {

// Indexed by the numeric value of InstallerOption, so the order must match the enum. An enumerator
// added with a larger count but no name here would read as a null pointer.
const char* const kOptionNames[kInstallerOptionCount] = {
    "path",
    "conditions",
    "errors",
    "nondestructive",
    "forceincremental",
    "externalpatchcmd",
    "externallocalizationxml",
    "externalproductdataxml",
    "weaksignaturecheck",
    "destination",
    "skippostlaunch",
    "nopatchnotes",
};

// The texts of the store. The parser and the desktop's open request write them on the main thread
// while the install thread may read them, hence one lock; every reader gets its own copy.
struct Store {
    std::mutex lock;
    std::string options[kInstallerOptionCount];
    std::string destination;
    std::string bootstrapFolder;
    std::string applicationFolder;
    bool bootstrapHasMfil = false;
    std::string launchOnShutdown;
};

// The store is built on the first call, which C++ makes thread-safe, so it is ready even for a
// caller that runs during static initialization.
Store& GetStore()
{
    static Store store;
    return store;
}

// The pointer to member lets one locked body serve each single text of the store. The returned
// copy is made before the guard releases the lock.
std::string Read(const std::string Store::*field)
{
    Store& store = GetStore();
    std::lock_guard<std::mutex> guard(store.lock);
    return store.*field;
}

void Write(std::string Store::*field, const std::string& value)
{
    Store& store = GetStore();
    std::lock_guard<std::mutex> guard(store.lock);
    store.*field = value;
}

std::atomic<uint32_t> gRandomState{Tarnwick::Time::GetMilliseconds()};

uint32_t NextState(uint32_t state) { return state * 1103515245u + 12345u; }

}  // namespace

const char* GetCommandLineOptionName(InstallerOption option)
{
    const uint32_t index = static_cast<uint32_t>(option);
    return index < kInstallerOptionCount ? kOptionNames[index] : "";
}

std::string GetCommandLineOption(InstallerOption option)
{
    const uint32_t index = static_cast<uint32_t>(option);
    if (index >= kInstallerOptionCount) return std::string();
    Store& store = GetStore();
    std::lock_guard<std::mutex> guard(store.lock);
    return store.options[index];
}

bool IsCommandLineOptionSet(InstallerOption option) { return !GetCommandLineOption(option).empty(); }

void SetCommandLineOption(InstallerOption option, const char* text)
{
    const uint32_t index = static_cast<uint32_t>(option);
    if (index >= kInstallerOptionCount) return;
    Store& store = GetStore();
    std::lock_guard<std::mutex> guard(store.lock);
    // Assigning a null pointer to a std::string is undefined, so null is turned into the empty
    // text, which reads as not given.
    store.options[index] = text != nullptr ? text : "";
}

void SetPathOption(const std::string& path) { SetCommandLineOption(InstallerOption::Path, path.c_str()); }

std::string GetDestinationPath() { return Read(&Store::destination); }
void SetDestinationPath(const std::string& path) { Write(&Store::destination, path); }
std::string GetBootstrapPath() { return Read(&Store::bootstrapFolder); }
void SetBootstrapPath(const std::string& folder) { Write(&Store::bootstrapFolder, folder); }
std::string GetApplicationFolder() { return Read(&Store::applicationFolder); }
void SetApplicationFolder(const std::string& folder) { Write(&Store::applicationFolder, folder); }

bool BootstrapPathHasMfil()
{
    // Read and Write handle string members only, so the flag takes the same lock by itself.
    Store& store = GetStore();
    std::lock_guard<std::mutex> guard(store.lock);
    return store.bootstrapHasMfil;
}

void SetBootstrapPathHasMfil(bool present)
{
    Store& store = GetStore();
    std::lock_guard<std::mutex> guard(store.lock);
    store.bootstrapHasMfil = present;
}

std::string GetWindowTitle()
{
    const ProductSymbolTable& product = GetProductSymbolTable();
    return product.Substitute(product.HasSymbol("OverrideTitle") ? "{OverrideTitle}" : "{ProductName}");
}

uint32_t InstallerRandom()
{
    // Names of temporary files are drawn on the main and the install thread; the exchange makes each
    // draw take its own two steps.
    uint32_t state = gRandomState.load();
    uint32_t first;
    uint32_t second;
    // When another thread has drawn or reseeded in between, the failed exchange reloads state, and
    // both steps are computed again from the new value.
    do {
        first = NextState(state);
        second = NextState(first);
    } while (!gRandomState.compare_exchange_weak(state, second));
    // From state 0 the steps are 0x00003039 and 0xD3DC167E; the result is 0x0000D3DC and the state
    // kept is 0xD3DC167E.
    return (first & 0xFFFF0000u) | (second >> 16);
}

void InstallerSeedRandom(uint32_t seed) { gRandomState.store(seed); }

void SetLaunchOnShutdownPath(const std::string& path) { Write(&Store::launchOnShutdown, ToNativePath(path)); }
std::string GetLaunchOnShutdownPath() { return Read(&Store::launchOnShutdown); }
