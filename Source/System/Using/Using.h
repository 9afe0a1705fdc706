// The module registry: long-lived modules register by name, count their uses and name the modules they
// need. A module's shutdown runs once its use count has fallen to zero, and running it releases one use
// of each module it needs, so modules shut down after everything that needs them, whatever order the
// static objects of the process are destroyed in.
//
// The registry uses no heap (its tables are fixed arrays, ready before any static constructor runs) and
// no lock: registrations happen during static initialisation and first use on the main thread, releases
// during exit. Names are told apart by their 32-bit hash only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace Tarnwick {
namespace Using {

typedef void (*ShutdownFunction)();

struct DependencyNode {
    uint16_t module = 0;  // index of the needed module
    DependencyNode* next = nullptr;
};

struct Module {
    const char* name = nullptr;  // in the registry's name pool
    uint16_t index = 0;
    int16_t useCount = 0;
    ShutdownFunction shutdown = nullptr;  // an empty function at creation, null once it ran
    uint16_t dependencyCount = 0;
    DependencyNode* dependencies = nullptr;
};

// One registry's tables. The process has one (behind the functions below); tests make their own.
class Registry {
public:
    static constexpr int kModules = 32;
    static constexpr int kDependencies = 128;
    static constexpr int kNamePool = 1024;
    static constexpr int kSlots = 64;

    constexpr Registry() {}
    Registry(const Registry&) = delete;
    Registry& operator=(const Registry&) = delete;

    // The record of the name, created when missing.
    Module* GetModule(const char* name);
    void AddRef(const char* name);
    // Use count - 1, then RunShutdowns.
    void Release(const char* name);
    void SetShutdown(const char* name, ShutdownFunction shutdown);
    // Records that module needs the other one (once): one more use of the needed module.
    void AddDependency(const char* module, const char* needed);
    // Runs, pass after pass in name-table order, every shutdown whose module's use count is 0 or less.
    void RunShutdowns();

    // Slot of the name in the name table, or -1 when it is not there.
    int FindSlot(const char* name) const;
    int GetModuleCount() const { return moduleCount_; }

private:
    struct Slot {
        uint32_t hash = 0;  // 0 = free
        uint16_t module = 0;
    };

    static uint32_t Hash(const char* name);
    // Slot holding the hash, or the free slot where it would go.
    int Probe(uint32_t hash) const;
    // Puts the hash and the record index into the name table; a hash already there stays as it is.
    void InsertSlot(uint32_t hash, uint16_t module);

    Module modules_[kModules] = {};
    DependencyNode nodes_[kDependencies] = {};
    char namePool_[kNamePool] = {};
    Slot slots_[kSlots] = {};
    int moduleCount_ = 0;
    int nodeCount_ = 0;
    int namePoolUsed_ = 0;
    int slotCount_ = 0;
};

// The process-wide registry.
Module* GetModule(const char* name);
void AddRef(const char* name);
void Release(const char* name);
void SetShutdown(const char* name, ShutdownFunction shutdown);
void AddDependency(const char* module, const char* needed);
void RunShutdowns();

// A registration object: takes a use of the module and sets its shutdown; releases the use when
// destroyed. Static objects of this class register the modules at start; their destruction at exit
// releases them.
class GlobalUse {
public:
    enum NeedsMemoryTag { NeedsMemory };

    GlobalUse(const char* name, ShutdownFunction shutdown);
    // Also records that the module needs "Tarnwick::Memory".
    GlobalUse(const char* name, ShutdownFunction shutdown, NeedsMemoryTag);
    GlobalUse(const GlobalUse&) = delete;
    GlobalUse& operator=(const GlobalUse&) = delete;
    ~GlobalUse();

    const char* GetName() const { return name_; }

private:
    const char* name_;
};

// An owning pointer to a registration, released when reset or destroyed.
typedef std::unique_ptr<GlobalUse> GlobalUsePtr;

}  // namespace Using
}  // namespace Tarnwick
