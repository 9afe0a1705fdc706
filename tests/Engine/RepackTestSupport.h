// What the repack tests share: a script built from elements as the file list reader would build them,
// a context operation that stands for the pass, target, base and archive elements, the whole install
// run through its phases and the commit, and a target that records what reaches it.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Installer/Source/Bridge/ScriptedFrontEnd.h"
#include "Installer/Source/Engine/InstallerEngine.h"
#include "Installer/Source/Engine/Repack.h"
#include "Installer/Source/Engine/RepackTarget.h"
#include "fixtures/TempDir.h"

namespace RepackTest {

using Attributes = std::vector<std::pair<std::string, std::string>>;

// The context that the pass, source, base, target and archive elements set in every phase.
struct Context {
    uint32_t pass = 1;
    std::string sourcePath;  // engine form, ending in "\"
    std::string basePath;
    std::string targetPath;
    std::vector<std::string> archives[2];  // native paths, opened oldest first on each channel
};

// The engine form ("\" separators) of temp.Join(relative), with a trailing "\" when asked.
std::string EnginePath(const TarnwickTest::TempDir& temp, const std::string& relative, bool folder = false);

// A target that keeps the outputs in memory, with the sizes of the writes.
class RecordingTarget : public RepackTarget {
public:
    RecordingTarget(bool pieces) : RepackTarget(ConflictResolution(), nullptr), pieces_(pieces) {}
    bool CanWriteInPieces() override { return pieces_; }
    OpResult ConflictCheckFile(const std::string&) override { return OpResult(); }
    OpResult ConflictCheckContainer() override { return OpResult(); }
    OpResult WaitUntilClosed(const std::string&) override { return OpResult(); }
    OpResult Open(const std::string& name, const std::string&, uint32_t, const std::string&) override;
    OpResult Write(const void* data, uint32_t size) override;
    OpResult Close() override;
    OpResult Abort() override;
    OpResult Postflight(const std::string&) override { return OpResult(); }
    OpResult ReleaseTarget() override { return OpResult(); }
    float GetTimeFactor() override { return 1.0f; }
    float GetSizeFactor() override { return 1.0f; }

    std::vector<uint32_t> writes;
    std::string current;
    std::vector<std::pair<std::string, std::string>> closed;  // name, bytes
    int aborts = 0;
    OpResult writeResult;

private:
    bool pieces_;
    std::string name_;
};

class RepackFixture : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // A folder "game" of the temporary folder is the install folder, and a failed operation is
    // tried twice, as the patch cases of a whole game want.
    void UseGameFolder();
    // Adds the context operation (see Context) to the script.
    void AddContext(const Context& context);
    // Creates the element's operation as the file list reader does and appends it; the creation's
    // result is returned.
    template <class T>
    OpResult Add(const Attributes& attributes)
    {
        std::vector<const char*> list;
        for (const auto& pair : attributes) {
            list.push_back(pair.first.c_str());
            list.push_back(pair.second.c_str());
        }
        list.push_back(nullptr);
        std::unique_ptr<Operation> operation;
        const OpResult result = T::Create(operation, list.data());
        if (operation) GetInstallerEngine().AddOperation(std::move(operation));
        return result;
    }
    // Reads a whole script (written to a file of the temporary folder) through the file list reader.
    OpResult LoadScript(const std::string& xml);
    // Runs the phases, creates the planned objects before the preflight and commits after the
    // postflight; a failure undoes what was created. False when a phase or the commit failed.
    bool Install();

    MessageList messages;
    ScriptedFrontEnd frontEnd;
    TarnwickTest::TempDir temp;
};

// The messages joined, for failure output.
std::string Texts(const MessageList& list);

}  // namespace RepackTest
