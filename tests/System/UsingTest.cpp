/*
 * Tests a registry that counts the uses of named modules and runs a module's shutdown function
 * when its last use goes. The shutdown functions add their names to a shared list, so a test can
 * compare the order in which they ran. The fixture tests work on a registry of their own, while
 * the UsingGlobal tests go through the process-wide one. The last test lets a child process exit
 * and reads the order from its error output.
 */
#include "Source/System/Using/Using.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

using Tarnwick::Using::GlobalUse;
using Tarnwick::Using::GlobalUsePtr;
using Tarnwick::Using::Module;
using Tarnwick::Using::Registry;

namespace {

// A shutdown function takes no arguments and cannot be told which test it runs for, so the order
// is kept here, outside the fixture.
std::vector<std::string> shutdowns;

void ShutDownFile() { shutdowns.push_back("File"); }
void ShutDownMemory() { shutdowns.push_back("Memory"); }
void ShutDownKegfile() { shutdowns.push_back("Kegfile"); }
void ShutDownThread() { shutdowns.push_back("Thread"); }
void ShutDownStorage() { shutdowns.push_back("ThreadLocalStorage"); }

class UsingTest : public ::testing::Test {
protected:
    // The registry is new for each test, but the list outlives the fixture and would carry names
    // over.
    void SetUp() override { shutdowns.clear(); }
    Registry registry;
};

}  // namespace

TEST_F(UsingTest, ANeededModuleWaitsForItsLastUser)
{
    registry.AddRef("Tarnwick::Memory");
    registry.SetShutdown("Tarnwick::Memory", ShutDownMemory);
    registry.AddRef("Tarnwick::File");
    registry.SetShutdown("Tarnwick::File", ShutDownFile);
    registry.AddDependency("Tarnwick::File", "Tarnwick::Memory");

    // Memory has two uses, its own and the one that File's dependency added, so this takes it from
    // 2 to 1 and nothing shuts down.
    registry.Release("Tarnwick::Memory");
    EXPECT_TRUE(shutdowns.empty());
    EXPECT_EQ(registry.GetModule("Tarnwick::Memory")->useCount, 1);

    // File goes from 1 to 0 and shuts down first; that gives up its use of Memory, which reaches 0
    // and follows.
    registry.Release("Tarnwick::File");
    EXPECT_EQ(shutdowns, (std::vector<std::string>{"File", "Memory"}));
    // The entry stays in the registry after the shutdown, stripped of its function and its
    // dependencies.
    const Module* file = registry.GetModule("Tarnwick::File");
    EXPECT_EQ(file->shutdown, nullptr);
    EXPECT_EQ(file->dependencies, nullptr);
    EXPECT_EQ(file->dependencyCount, 0);
    EXPECT_EQ(registry.GetModule("Tarnwick::Memory")->useCount, 0);
}

TEST_F(UsingTest, ChainsShutDownInDependencyOrderWhateverTheReleaseOrder)
{
    // The archive library needs thread-local storage, which needs threads; all of them need memory.
    const char* const memory = "Tarnwick::Memory";
    const char* const thread = "Tarnwick::Thread";
    const char* const storage = "Tarnwick::ThreadLocalStorage";
    const char* const kegfile = "Tarnwick::Kegfile";
    registry.AddRef(memory);
    registry.SetShutdown(memory, ShutDownMemory);
    registry.AddRef(thread);
    registry.SetShutdown(thread, ShutDownThread);
    registry.AddDependency(thread, memory);
    registry.AddRef(storage);
    registry.SetShutdown(storage, ShutDownStorage);
    registry.AddDependency(storage, thread);
    registry.AddRef(kegfile);
    registry.SetShutdown(kegfile, ShutDownKegfile);
    registry.AddDependency(kegfile, storage);
    registry.AddDependency(kegfile, memory);

    // Memory starts with three uses (its own, Thread's and Kegfile's), Thread and
    // ThreadLocalStorage with two, so these releases leave 2, 1 and 1.
    registry.Release(memory);
    registry.Release(thread);
    registry.Release(storage);
    EXPECT_TRUE(shutdowns.empty());
    // Kegfile's last use frees ThreadLocalStorage, which frees Thread. Memory comes last because
    // both Thread and Kegfile hold it.
    registry.Release(kegfile);
    EXPECT_EQ(shutdowns, (std::vector<std::string>{"Kegfile", "ThreadLocalStorage", "Thread", "Memory"}));
}

TEST_F(UsingTest, ADependencyIsCountedOnce)
{
    // Neither module was added before; naming them in a dependency is enough to create them.
    registry.AddDependency("Tarnwick::File", "Tarnwick::Memory");
    registry.AddDependency("Tarnwick::File", "Tarnwick::Memory");
    EXPECT_EQ(registry.GetModule("Tarnwick::File")->dependencyCount, 1);
    EXPECT_EQ(registry.GetModule("Tarnwick::Memory")->useCount, 1);
    registry.AddDependency("Tarnwick::File", "Tarnwick::Thread");
    const Module* file = registry.GetModule("Tarnwick::File");
    ASSERT_EQ(file->dependencyCount, 2);
    EXPECT_EQ(file->dependencies->module, registry.GetModule("Tarnwick::Memory")->index);
    EXPECT_EQ(file->dependencies->next->module, registry.GetModule("Tarnwick::Thread")->index);
    EXPECT_EQ(registry.GetModuleCount(), 3);
}

TEST_F(UsingTest, NamesAreToldApartByTheirHashOnly)
{
    // These two names have the same hash, so they are one module.
    Module* first = registry.GetModule("m179599");
    EXPECT_EQ(registry.GetModule("m362382"), first);
    EXPECT_STREQ(first->name, "m179599");
    EXPECT_EQ(registry.GetModuleCount(), 1);

    // The empty name hashes to the prime itself, 16777619, which lands in slot 19.
    registry.GetModule("");
    EXPECT_EQ(registry.FindSlot(""), 19);
    // Different hashes that start in the same slot probe onwards, wrapping at the end of the table.
    registry.GetModule("p19");
    EXPECT_EQ(registry.FindSlot("p19"), 20);
    registry.GetModule("p42");
    registry.GetModule("p134");
    EXPECT_EQ(registry.FindSlot("p42"), 63);
    EXPECT_EQ(registry.FindSlot("p134"), 0);
    // FindSlot just looks: a name that was never added gives -1, where GetModule would have added
    // it.
    EXPECT_EQ(registry.FindSlot("p20"), -1);
    EXPECT_STREQ(registry.GetModule("p134")->name, "p134");
}

TEST_F(UsingTest, AModuleShutsDownOnlyOnce)
{
    registry.AddRef("Tarnwick::File");
    registry.SetShutdown("Tarnwick::File", ShutDownFile);
    registry.Release("Tarnwick::File");
    // The first release cleared the shutdown function, so a second round down to 0, and
    // RunShutdowns after it, find nothing to run.
    registry.AddRef("Tarnwick::File");
    registry.Release("Tarnwick::File");
    registry.RunShutdowns();
    EXPECT_EQ(shutdowns, (std::vector<std::string>{"File"}));
    EXPECT_EQ(registry.GetModuleCount(), 1);
}

TEST_F(UsingTest, TheNamePoolCutsWhatDoesNotFit)
{
    const std::string first(1000, 'a');
    const std::string second = "b" + std::string(99, 'c');
    registry.GetModule(first.c_str());
    const Module* cut = registry.GetModule(second.c_str());
    // 1024 bytes in all: 1001 taken, 23 left for the second name and its zero.
    EXPECT_EQ(std::string(cut->name), second.substr(0, 22));
    // No byte is left, so the name is empty, but the module still gets an entry of its own.
    const Module* none = registry.GetModule("after");
    EXPECT_STREQ(none->name, "");
    EXPECT_EQ(registry.GetModuleCount(), 3);
}

TEST(UsingDeathTest, MoreModulesThanTheTableHoldsStopTheProcess)
{
    // The loop includes kModules itself, one name more than fits. The registry is built inside the
    // statement, so it fills up in the child process alone.
    EXPECT_DEATH(
        {
            Registry registry;
            for (int i = 0; i <= Registry::kModules; ++i) registry.GetModule(("module" + std::to_string(i)).c_str());
        },
        "Module registry full");
}

namespace {

int testModuleShutdowns = 0;
void ShutDownTestModule() { ++testModuleShutdowns; }

}  // namespace

TEST(UsingGlobal, RegistrationObjectsReleaseTheirUse)
{
    // The process-wide registry: names unique to this test.
    testModuleShutdowns = 0;
    {
        // NeedsMemory adds a dependency on Tarnwick::Memory. The inner scope ends the object's use
        // before the shutdowns are counted again.
        GlobalUse use("UsingTest::Scoped", ShutDownTestModule, GlobalUse::NeedsMemory);
        const Module* module = Tarnwick::Using::GetModule("UsingTest::Scoped");
        EXPECT_EQ(module->useCount, 1);
        ASSERT_EQ(module->dependencyCount, 1);
        EXPECT_EQ(module->dependencies->module, Tarnwick::Using::GetModule("Tarnwick::Memory")->index);
        EXPECT_EQ(testModuleShutdowns, 0);
    }
    EXPECT_EQ(testModuleShutdowns, 1);

    GlobalUsePtr owned(new GlobalUse("UsingTest::Owned", ShutDownTestModule));
    EXPECT_STREQ(owned->GetName(), "UsingTest::Owned");
    owned.reset();
    EXPECT_EQ(testModuleShutdowns, 2);
}

TEST(UsingGlobal, TheRegistryHoldsBackFileAndMemoryForItsUsers)
{
    const Module* module = Tarnwick::Using::GetModule("Tarnwick::Using::GlobalUse");
    EXPECT_GE(module->useCount, 1);
    ASSERT_EQ(module->dependencyCount, 2);
    EXPECT_EQ(module->dependencies->module, Tarnwick::Using::GetModule("Tarnwick::File")->index);
    EXPECT_EQ(module->dependencies->next->module, Tarnwick::Using::GetModule("Tarnwick::Memory")->index);
}

namespace {

// Printed rather than counted, because a death test sees the child's error output and not its
// variables.
void ShutDownExitUser() { std::fputs("user shut down\n", stderr); }
void ShutDownExitBase() { std::fputs("base shut down\n", stderr); }

// Registers the way static objects do; the user is made first, so it is destroyed last.
[[noreturn]] void RegisterAndExit()
{
    static GlobalUse user("UsingTest::ExitUser", ShutDownExitUser);
    // This gives ExitBase a use before its own object exists. At exit base is destroyed first,
    // which takes ExitBase from 2 to 1; then user goes, ExitUser shuts down and frees the last use
    // of ExitBase.
    Tarnwick::Using::AddDependency("UsingTest::ExitUser", "UsingTest::ExitBase");
    static GlobalUse base("UsingTest::ExitBase", ShutDownExitBase);
    std::exit(0);
}

}  // namespace

TEST(UsingDeathTest, AtExitAUserShutsDownBeforeWhatItNeeds)
{
    EXPECT_EXIT(RegisterAndExit(), ::testing::ExitedWithCode(0), "user shut down\nbase shut down\n");
}
