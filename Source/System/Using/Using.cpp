#include "Source/System/Using/Using.h"

#include "Source/System/Debug/Debug.h"
#include "Source/System/String/String.h"

namespace Tarnwick {
namespace Using {

namespace {

// Every record starts with this shutdown: a module that was only ever named still counts as shut down
// once its uses are gone.
void NothingToShutDown() {}

// Constant-initialised, so it is ready before any static registration object is constructed, and
// trivially destructible, so it is still there when the last one is destroyed.
Registry registry;

}  // namespace

uint32_t Registry::Hash(const char* name)
{
    // FNV-1a steps, but starting from the prime.
    uint32_t h = 16777619u;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p; ++p) h = (h ^ *p) * 16777619u;
    return h ? h : 1;  // 0 marks a free slot
}

int Registry::Probe(uint32_t hash) const
{
    int slot = static_cast<int>(hash & (kSlots - 1));
    while (slots_[slot].hash != 0 && slots_[slot].hash != hash) slot = (slot + 1) & (kSlots - 1);
    return slot;
}

void Registry::InsertSlot(uint32_t hash, uint16_t module)
{
    const int slot = Probe(hash);
    if (slots_[slot].hash == hash) return;
    slots_[slot].hash = hash;
    slots_[slot].module = module;
    ++slotCount_;
}

int Registry::FindSlot(const char* name) const
{
    const uint32_t hash = Hash(name);
    const int slot = Probe(hash);
    return slots_[slot].hash == hash ? slot : -1;
}

Module* Registry::GetModule(const char* name)
{
    const uint32_t hash = Hash(name);
    const int slot = Probe(hash);
    if (slots_[slot].hash == hash) return &modules_[slots_[slot].module];

    // The tables are sized for the system's own modules; more would overrun them.
    if (moduleCount_ == kModules) Debug::FatalError("Module registry full");
    Module& record = modules_[moduleCount_];
    record.index = static_cast<uint16_t>(moduleCount_);
    record.useCount = 0;
    record.shutdown = NothingToShutDown;
    record.dependencyCount = 0;
    record.dependencies = nullptr;
    if (namePoolUsed_ < kNamePool) {
        record.name = namePool_ + namePoolUsed_;
        namePoolUsed_ += static_cast<int>(String::Copy(namePool_ + namePoolUsed_, name, kNamePool - namePoolUsed_)) + 1;
    } else {
        record.name = "";
    }
    InsertSlot(hash, record.index);
    ++moduleCount_;
    return &record;
}

void Registry::AddRef(const char* name) { ++GetModule(name)->useCount; }

void Registry::Release(const char* name)
{
    --GetModule(name)->useCount;
    RunShutdowns();
}

void Registry::SetShutdown(const char* name, ShutdownFunction shutdown) { GetModule(name)->shutdown = shutdown; }

void Registry::AddDependency(const char* module, const char* needed)
{
    Module* user = GetModule(module);
    Module* target = GetModule(needed);
    DependencyNode** end = &user->dependencies;
    for (; *end; end = &(*end)->next) {
        if ((*end)->module == target->index) return;
    }
    if (nodeCount_ == kDependencies) Debug::FatalError("Module registry full");
    DependencyNode* node = &nodes_[nodeCount_++];
    node->module = target->index;
    node->next = nullptr;
    *end = node;
    ++user->dependencyCount;
    ++target->useCount;
}

void Registry::RunShutdowns()
{
    bool ran = true;
    while (ran) {
        ran = false;
        for (const Slot& slot : slots_) {
            if (slot.hash == 0) continue;
            Module& record = modules_[slot.module];
            if (record.shutdown == nullptr || record.useCount > 0) continue;
            // Cleared before the call, so a shutdown that releases a module cannot run itself again.
            const ShutdownFunction shutdown = record.shutdown;
            record.shutdown = nullptr;
            shutdown();
            for (DependencyNode* node = record.dependencies; node; node = node->next) --modules_[node->module].useCount;
            record.dependencies = nullptr;
            record.dependencyCount = 0;
            ran = true;
        }
    }
}

Module* GetModule(const char* name) { return registry.GetModule(name); }
void AddRef(const char* name) { registry.AddRef(name); }
void Release(const char* name) { registry.Release(name); }
void SetShutdown(const char* name, ShutdownFunction shutdown) { registry.SetShutdown(name, shutdown); }
void AddDependency(const char* module, const char* needed) { registry.AddDependency(module, needed); }
void RunShutdowns() { registry.RunShutdowns(); }

GlobalUse::GlobalUse(const char* name, ShutdownFunction shutdown) : name_(name)
{
    AddRef(name);
    SetShutdown(name, shutdown);
}

GlobalUse::GlobalUse(const char* name, ShutdownFunction shutdown, NeedsMemoryTag) : GlobalUse(name, shutdown)
{
    AddDependency(name, "Tarnwick::Memory");
}

GlobalUse::~GlobalUse() { Release(name_); }

namespace {

// Long-lived objects of the installer take uses of this module; it holds back File and Memory until
// the last of them is gone.
GlobalUse globalUse("Tarnwick::Using::GlobalUse", NothingToShutDown);
[[maybe_unused]] const bool globalUseNeeds = (AddDependency("Tarnwick::Using::GlobalUse", "Tarnwick::File"),
                                              AddDependency("Tarnwick::Using::GlobalUse", "Tarnwick::Memory"), true);

}  // namespace

}  // namespace Using
}  // namespace Tarnwick
