/*
 * Checks Platform::OpticalMedia against drives and mounts faked in a temporary folder. Each test
 * builds its own TempDir and FakeDiscs first, then queries the module, so the fakes must stay
 * alive until the last check. The tests cover which device names count as whole optical media, how
 * mounts become a list of volumes, and how a volume is found again by its reference.
 */
#include "Platform/OpticalMedia.h"

#include <gtest/gtest.h>

#include "fixtures/FakeDiscs.h"
#include "fixtures/TempDir.h"

using Platform::OpticalMedia::MountedVolume;
using TarnwickTest::FakeDiscs;

namespace {

TEST(OpticalMedia, OnlyWholeOpticalMediaCount)
{
    TarnwickTest::TempDir temp;
    FakeDiscs discs(temp.Path());
    discs.AddDevice("sr0", "11:0", FakeDiscs::Optical);
    discs.AddDevice("sr1p1", "11:65", FakeDiscs::OpticalPartition);
    discs.AddDevice("sdb", "8:16", FakeDiscs::Disk);
    discs.AddDevice("loop3", "7:3", FakeDiscs::Loop);
    // "sr9" was never added, and "../../sr0" must fail although it ends in the name of a device
    // that passes.
    const struct {
        const char* device;
        bool optical;
    } cases[] = {
        {"sr0", true},  {"sr1p1", false}, {"sdb", false},       {"loop3", false},
        {"sr9", false}, {"", false},      {"../../sr0", false}, {nullptr, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.optical, Platform::OpticalMedia::IsWholeOpticalMedia(c.device)) << (c.device ? c.device : "null");
    }
}

TEST(OpticalMedia, VolumesComeInTableOrderOncePerDeviceWithTheirLabels)
{
    TarnwickTest::TempDir temp;
    FakeDiscs discs(temp.Path());
    discs.AddDevice("sr0", "11:0", FakeDiscs::Optical);
    discs.AddDevice("sr1", "11:1", FakeDiscs::Optical);
    // Each \x20 is exactly two hex digits, so "\x201" decodes to a blank followed by "1".
    discs.SetLabel("11:0", "Emberfall\\x20Disc\\x201");
    const std::string first = discs.Mount("11:0", "media/u/Emberfall Disc 1");
    discs.Mount("11:0", "elsewhere/again");        // the same file system mounted twice
    // Mounted before the whole file system of 11:1, so taking the first mount per device would
    // give the wrong root.
    discs.Mount("11:1", "media/u/bind", "/Data");  // a part of a file system only
    const std::string second = discs.Mount("11:1", "media/u/Tab\there");

    const std::vector<MountedVolume> volumes = Platform::OpticalMedia::ListMountedVolumes();
    std::vector<MountedVolume> optical;
    // Volumes of other devices are ignored, but a duplicate of either fake drive would still raise
    // the count.
    for (const MountedVolume& volume : volumes) {
        if (volume.device == "sr0" || volume.device == "sr1") optical.push_back(volume);
    }
    // Four mounts leave two volumes; stopping here on a mismatch keeps the indexing below in
    // range.
    ASSERT_EQ(2u, optical.size());
    EXPECT_EQ("Emberfall Disc 1", optical[0].name);  // the label, blanks decoded
    EXPECT_EQ(first, optical[0].root);
    EXPECT_EQ("Tab\there", optical[1].name);  // no label: the mount point's name
    EXPECT_EQ(second, optical[1].root);
    EXPECT_NE(optical[0].reference, optical[1].reference);

    MountedVolume found;
    ASSERT_TRUE(Platform::OpticalMedia::FindMountedVolume(optical[1].reference, &found));
    EXPECT_EQ(second, found.root);
    // The reference was taken while mounted, so the lookup must follow the current mounts, not the
    // earlier list.
    discs.Unmount("11:1");
    EXPECT_FALSE(Platform::OpticalMedia::FindMountedVolume(optical[1].reference, &found));
}

TEST(OpticalMedia, AMissingMountTableListsNothing)
{
    TarnwickTest::TempDir temp;
    FakeDiscs discs(temp.Path());
    // Set after the fakes are built, so this path is the one in force for the call.
    setenv("TARNWICK_MOUNT_TABLE", temp.Join("no such table").c_str(), 1);
    EXPECT_TRUE(Platform::OpticalMedia::ListMountedVolumes().empty());
}

}  // namespace
