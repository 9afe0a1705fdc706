// Mounted volumes, the optical media under them, and ejecting a disc.
//
// The mount table is the kernel's (/proc/self/mountinfo) and the block devices are those the kernel
// lists in /sys/class/block. Only whole CD or DVD media count as optical: a SCSI device of the
// read-only-media type that is not a partition. Loop devices (disk images), hard disks and partitions
// never do. A volume's name is its file-system label as the device manager recorded it
// (/run/udev/data), else the last component of its mount point.
//
// Every place the system is read from can be moved, so that tests can present a mounted disc as a
// plain folder:
//   TARNWICK_MOUNT_TABLE    a file in mountinfo format       (default /proc/self/mountinfo)
//   TARNWICK_BLOCK_DEVICES  a folder laid out as the kernel's (default /sys/class/block)
//   TARNWICK_UDEV_DATA      the device manager's records      (default /run/udev/data)
//   TARNWICK_DEVICE_FOLDER  the device nodes                  (default /dev)
// Any thread may call these functions; each reads the system afresh.
#pragma once

#include <string>
#include <vector>

namespace Platform {
namespace OpticalMedia {

struct MountedVolume {
    int reference = 0;   // the mount's number in the table; stays the same while it is mounted
    std::string name;    // UTF-8
    std::string root;    // the mount point, native form, without a trailing "/" (except "/")
    std::string device;  // the kernel's block device name ("sr0"); empty when not a block device
};

// The mounted volumes in table order, each block device once: its first mount of the whole file
// system (bind mounts of a part of it are left out). Empty when the table does not open.
std::vector<MountedVolume> ListMountedVolumes();

// Every mount point of the table in table order, bind mounts included, native form without a
// trailing "/" (except "/"). Empty when the table does not open.
std::vector<std::string> ListMountPoints();

// The volume with that reference, when it is still mounted.
bool FindMountedVolume(int reference, MountedVolume* out);

// Whether the block device (a kernel name such as "sr0") holds whole optical media.
bool IsWholeOpticalMedia(const char* deviceName);

// Unmounts every mount of the volume's device and ejects its medium through the device node.
// False when either step fails (unmounting needs the right to do it).
bool EjectVolume(const MountedVolume& volume);

// Replaces EjectVolume for the calls that follow (null restores it), for tests that must see what
// would be ejected without touching a drive.
typedef bool (*EjectFunction)(const MountedVolume& volume);
void SetEjectFunction(EjectFunction eject);

}  // namespace OpticalMedia
}  // namespace Platform
