/*
 * Tests the search for a disc, the listing and ejecting of discs, and the terminal's disc request
 * against a pretend machine. Devices, labels and mounts are described to a fake whose mount
 * folders lie in a temporary folder, and ejects are recorded instead of carried out. A test first
 * sets up the devices and mounts, then calls the bridge and compares the roots or names it gets.
 * The last test needs three threads: a worker that asks, the main thread that runs the dialog, and
 * a person who changes the disc.
 */
#include "Installer/Source/Bridge/FindCD.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Installer/Source/Bridge/Bridge.h"
#include "Installer/Source/Runtime/InstallerStrings.h"
#include "Platform/OpticalMedia.h"
#include "fixtures/FakeDiscs.h"
#include "fixtures/MainLoop.h"
#include "fixtures/PipedTerminal.h"
#include "fixtures/TempDir.h"

using TarnwickTest::FakeDiscs;

namespace {

class FindCD : public ::testing::Test {
protected:
    // Relies on the temporary folder being declared before the discs: members are built in that
    // order, so its path exists by now.
    FindCD() : discs_(temp_.Path()) {}

    std::vector<std::string> Ejected() const { return ejects_.Ejected(); }

    // The machine of most tests: the wanted disc, a disk image and a memory stick that both carry
    // the wanted name and file, and a second disc.
    void MountTheUsualVolumes()
    {
        // The number pair ties a device to its label and its mount. The two discs get no label, so
        // their names come from their mount folders.
        discs_.AddDevice("sr0", "11:0", FakeDiscs::Optical);
        discs_.AddDevice("sr1", "11:1", FakeDiscs::Optical);
        discs_.AddDevice("loop0", "7:0", FakeDiscs::Loop);
        discs_.AddDevice("sdc1", "8:33", FakeDiscs::Disk);
        discs_.SetLabel("7:0", "INSTALL");
        discs_.SetLabel("8:33", "INSTALL");
        // The image and the stick are mounted before the real disc, so a search in mount order
        // that ignored the kind of device would stop at them.
        image_ = discs_.Mount("7:0", "media/u/image");
        stick_ = discs_.Mount("8:33", "media/u/stick");
        install_ = discs_.Mount("11:0", "media/u/INSTALL");
        other_ = discs_.Mount("11:1", "media/u/Other Disc");
        for (const std::string& root : {image_, stick_, install_}) {
            // Files are written by a path relative to the temporary folder, so its path and one
            // separator are cut from the front of the root.
            temp_.Write(root.substr(temp_.Path().size() + 1) + "/Data/Setup.KEG", "keg");
        }
        temp_.Write(other_.substr(temp_.Path().size() + 1) + "/readme.txt", "hello");
    }

    // Found roots end in a separator, so one is added before the conversion.
    static std::string Internal(const std::string& root) { return ToInternalPath(root + "/"); }

    TarnwickTest::TempDir temp_;
    FakeDiscs discs_;
    TarnwickTest::EjectRecorder ejects_;
    std::string image_, stick_, install_, other_;
};

TEST_F(FindCD, FindsTheFirstWholeDiscWithTheNameAndTheFile)
{
    MountTheUsualVolumes();
    // Names match in either letter case, and an empty name or file matches any disc. A file must
    // lie on the disc itself: the path through ".." names a file that does exist on the stick, and
    // is still refused.
    const struct {
        const char* name;
        const char* file;
        std::string* root;  // null: nothing found
    } cases[] = {
        {"INSTALL", "Data/Setup.KEG", &install_},
        {"install", "Data\\Setup.KEG", &install_},
        {"INSTALL", "data/setup.keg", &install_},  // discs that show their names in small letters
        {"", "", &install_},
        {"", "readme.txt", &other_},
        {"other disc", "", &other_},
        {"INSTALL", "missing.txt", nullptr},
        {"INSTALL", "../stick/Data/Setup.KEG", nullptr},
        {"INSTALL", "/etc/passwd", nullptr},
        {"INSTALL", "Data", nullptr},  // a folder is not a file
        {"image", "", nullptr},
        {"stick", "", nullptr},
        {"Nothing", "", nullptr},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.root ? Internal(*c.root) : "", InstallerFindCD(c.name, c.file)) << c.name << " / " << c.file;
    }
    // Null pointers count as empty strings, so the first disc is found.
    EXPECT_EQ(Internal(install_), InstallerFindCD(nullptr, nullptr));
}

TEST_F(FindCD, WithoutDiscsNothingIsFoundAndNothingEjected)
{
    discs_.AddDevice("sr0", "11:0", FakeDiscs::Optical);  // an empty drive
    discs_.AddDevice("loop0", "7:0", FakeDiscs::Loop);
    // The folder has the wanted name, but a loop device is not a disc.
    discs_.Mount("7:0", "media/u/INSTALL");
    for (const char* name : {"", "INSTALL"}) {
        EXPECT_EQ("", InstallerFindCD(name, ""));
    }
    EjectAllOpticalVolumes();
    EXPECT_TRUE(Ejected().empty());
}

TEST_F(FindCD, EjectingTakesOutEveryDiscAndNothingElse)
{
    MountTheUsualVolumes();
    std::vector<std::string> names;
    // Returning false from the callback asks for the next volume, so the listing reaches the end
    // and itself returns false. The lambda must convert to a plain function pointer, so it
    // captures nothing and gets the list through the context pointer.
    EXPECT_FALSE(EnumerateOpticalVolumes(
        [](int, const char* name, void* context) {
            static_cast<std::vector<std::string>*>(context)->push_back(name);
            return false;
        },
        &names));
    EXPECT_EQ((std::vector<std::string>{"INSTALL", "Other Disc"}), names);
    EjectAllOpticalVolumes();
    // The image and the stick are absent although they were mounted too.
    EXPECT_EQ((std::vector<std::string>{"INSTALL", "Other Disc"}), Ejected());
}

TEST_F(FindCD, TheTerminalsDiscRequestEjectsWrongDiscsUntilTheRightOneComes)
{
    discs_.AddDevice("sr0", "11:0", FakeDiscs::Optical);
    discs_.Mount("11:0", "media/u/INSTALL");  // the name, but not the file

    TarnwickTest::PipedTerminal terminal;

    std::string answer = "unset";
    std::atomic<bool> answered{false};
    std::thread worker([&] {
        answer = InstallerRequestCD("INSTALL", "setup.keg", "Emberfall Disc 1");
        answered = true;
    });
    // The dialog is modal and keeps the main thread. Once the wrong disc has come out, the person
    // puts in the right one.
    std::string right;
    std::thread person([&] {
        // Waits for at most 1000 pauses of 10 ms, about ten seconds, so a missing eject cannot
        // hold this thread for good.
        for (int i = 0; i < 1000 && Ejected().empty(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        discs_.Unmount("11:0");
        // The file is written before the disc is mounted. The other way round, the dialog could
        // see the disc without its file and eject it as wrong.
        temp_.Write("media/u/INSTALL_/setup.keg", "keg");
        discs_.AddDevice("sr1", "11:1", FakeDiscs::Optical);
        // The new mount folder has another name, so the label has to supply the wanted one.
        discs_.SetLabel("11:1", "INSTALL");
        right = discs_.Mount("11:1", "media/u/INSTALL_");
    });
    EXPECT_TRUE(PumpMainThreadUntil([&] { return answered.load(); }));
    worker.join();
    // The person's thread writes the expected root, so it must have ended before the comparison.
    person.join();
    EXPECT_EQ(Internal(right), answer);
    EXPECT_EQ("INSTALL", Ejected().at(0));
}

}  // namespace
