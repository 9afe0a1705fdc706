/*
 * Lists mounted file systems by joining the mount table with the block device folder, which turns
 * a device number into a kernel name, and with the device manager's records, which give the label.
 * Nothing is cached: each listing or lookup reads these sources again, so a result describes the
 * moment of the call. A volume's reference is its mount id, by which FindMountedVolume finds the
 * entry again. Ejecting goes to the function given to SetEjectFunction when there is one;
 * otherwise the device is unmounted and its drive is asked to eject.
 */
#include "Platform/OpticalMedia.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/cdrom.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

namespace Platform {
namespace OpticalMedia {

namespace {

// Null selects EjectThroughDevice. Atomic, so that one thread may set it while another ejects.
std::atomic<EjectFunction> gEject{nullptr};

// A variable set to an empty text counts as unset. The environment is read at each call, so a
// changed value takes effect at the next one.
std::string Setting(const char* variable, const char* standard)
{
    const char* value = std::getenv(variable);
    return value != nullptr && value[0] != '\0' ? value : standard;
}

std::string MountTablePath() { return Setting("TARNWICK_MOUNT_TABLE", "/proc/self/mountinfo"); }
std::string BlockDeviceFolder() { return Setting("TARNWICK_BLOCK_DEVICES", "/sys/class/block"); }
std::string DeviceManagerFolder() { return Setting("TARNWICK_UDEV_DATA", "/run/udev/data"); }
std::string DeviceNodeFolder() { return Setting("TARNWICK_DEVICE_FOLDER", "/dev"); }

// The first line of a small system file, without its line end; false when it does not open.
bool ReadFirstLine(const std::string& path, std::string* line)
{
    std::ifstream file(path);
    // A file that opens but is empty fails here too, since getline then reads nothing.
    if (!file || !std::getline(file, *line)) {
        return false;
    }
    // Callers use the text as a map key or compare it whole, so a blank or carriage return left at
    // the end would make the match fail.
    while (!line->empty() && (line->back() == '\n' || line->back() == '\r' || line->back() == ' ')) {
        line->pop_back();
    }
    return true;
}

// Callers join the name to a folder's path, so it has to be a single component that cannot lead
// out of that folder.
bool IsPlainName(const std::string& name)
{
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

int HexValue(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The mount table writes blanks, tabs, line ends and backslashes in paths as "\ooo".
std::string DecodeOctal(const std::string& field)
{
    std::string out;
    for (size_t i = 0; i < field.size(); ++i) {
        // All three digits must be present: "\040" gives 0 * 64 + 4 * 8 + 0 = 32, a blank. The
        // first digit ends at 3 because "\377" is 255, the most a byte holds. A backslash that
        // begins no such group is copied as it stands.
        if (field[i] == '\\' && i + 3 < field.size()) {
            const char a = field[i + 1], b = field[i + 2], c = field[i + 3];
            if (a >= '0' && a <= '3' && b >= '0' && b <= '7' && c >= '0' && c <= '7') {
                out += static_cast<char>((a - '0') * 64 + (b - '0') * 8 + (c - '0'));
                i += 3;
                continue;
            }
        }
        out += field[i];
    }
    return out;
}

// The device manager writes bytes of labels that are not plain as "\xHH".
std::string DecodeHex(const std::string& text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] == 'x' && HexValue(text[i + 2]) >= 0 &&
            HexValue(text[i + 3]) >= 0) {
            // "\x41" gives 4 * 16 + 1 = 65, the letter A.
            out += static_cast<char>(HexValue(text[i + 2]) * 16 + HexValue(text[i + 3]));
            i += 3;
            continue;
        }
        out += text[i];
    }
    return out;
}

struct MountEntry {
    int id = 0;
    std::string deviceNumber;  // "major:minor"
    std::string root;          // the part of the file system mounted here
    std::string mountPoint;
};

std::vector<MountEntry> ReadMountTable()
{
    std::vector<MountEntry> entries;
    std::ifstream table(MountTablePath());
    std::string line;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        MountEntry entry;
        std::string parent, root, mountPoint;
        // Splitting at blanks works only while blanks inside paths are still in octal form, so
        // decoding comes afterwards. Fields behind the mount point are not needed; a line with
        // fewer than these five, or without a number in front, is skipped.
        if (!(fields >> entry.id >> parent >> entry.deviceNumber >> root >> mountPoint)) {
            continue;
        }
        entry.root = DecodeOctal(root);
        entry.mountPoint = DecodeOctal(mountPoint);
        entries.push_back(entry);
    }
    return entries;
}

}  // namespace

std::vector<std::string> ListMountPoints()
{
    std::vector<std::string> points;
    for (const MountEntry& entry : ReadMountTable()) {
        points.push_back(entry.mountPoint);
    }
    return points;
}

namespace {

// Kernel block device names by device number ("11:0" -> "sr0").
std::map<std::string, std::string> BlockDevicesByNumber()
{
    std::map<std::string, std::string> names;
    const std::string folder = BlockDeviceFolder();
    DIR* directory = opendir(folder.c_str());
    if (directory == nullptr) {
        return names;
    }
    while (dirent* item = readdir(directory)) {
        const std::string name = item->d_name;
        std::string number;
        // The folder's own "." and ".." fall out here, as does an entry whose "dev" file gives no
        // number.
        if (IsPlainName(name) && ReadFirstLine(folder + "/" + name + "/dev", &number)) {
            names.emplace(number, name);
        }
    }
    closedir(directory);
    return names;
}

// The file-system label the device manager recorded for the device, or "".
std::string RecordedLabel(const std::string& deviceNumber)
{
    std::ifstream record(DeviceManagerFolder() + "/b" + deviceNumber);
    static const std::string kEncoded = "E:ID_FS_LABEL_ENC=";
    static const std::string kPlain = "E:ID_FS_LABEL=";
    std::string line, plain, encoded;
    while (std::getline(record, line)) {
        // The "=" at the end of both prefixes keeps them apart, so the order of the two tests does
        // not matter.
        if (line.compare(0, kEncoded.size(), kEncoded) == 0) {
            encoded = DecodeHex(line.substr(kEncoded.size()));
        } else if (line.compare(0, kPlain.size(), kPlain) == 0) {
            plain = line.substr(kPlain.size());
        }
    }
    // The encoded form wins whichever line came first in the record. Without a record the loop
    // reads nothing and the label is empty.
    return !encoded.empty() ? encoded : plain;
}

std::string LastComponent(const std::string& path)
{
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

MountedVolume MakeVolume(const MountEntry& entry, const std::map<std::string, std::string>& devices)
{
    MountedVolume volume;
    volume.reference = entry.id;
    volume.root = entry.mountPoint;
    const auto device = devices.find(entry.deviceNumber);
    if (device != devices.end()) {
        volume.device = device->second;
    }
    volume.name = RecordedLabel(entry.deviceNumber);
    if (volume.name.empty()) {
        // A mount at "/media/disc" without a label is named "disc"; one at "/" gets an empty name,
        // as nothing follows the slash.
        volume.name = LastComponent(entry.mountPoint);
    }
    return volume;
}

bool EjectThroughDevice(const MountedVolume& volume)
{
    if (!IsPlainName(volume.device)) {
        return false;
    }
    // Every mount of the device goes first, the latest first: the drive refuses to open its tray
    // while a file system on it is in use.
    const std::map<std::string, std::string> devices = BlockDevicesByNumber();
    // Taken from the table itself, because ListMountedVolumes leaves out mounts of a subfolder and
    // further mounts of the same device, and those keep the drive in use as well.
    std::vector<MountEntry> entries = ReadMountTable();
    for (auto entry = entries.rbegin(); entry != entries.rend(); ++entry) {
        const auto device = devices.find(entry->deviceNumber);
        if (device != devices.end() && device->second == volume.device) {
            umount2(entry->mountPoint.c_str(), UMOUNT_NOFOLLOW);
        }
    }
    const std::string node = DeviceNodeFolder() + "/" + volume.device;
    // O_NONBLOCK lets the drive be opened even when it holds no readable disc.
    const int descriptor = open(node.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
    if (descriptor < 0) {
        return false;
    }
    const bool ejected = ioctl(descriptor, CDROMEJECT, 0) == 0;
    close(descriptor);
    return ejected;
}

}  // namespace

std::vector<MountedVolume> ListMountedVolumes()
{
    std::vector<MountedVolume> volumes;
    const std::map<std::string, std::string> devices = BlockDevicesByNumber();
    std::set<std::string> seen;
    for (const MountEntry& entry : ReadMountTable()) {
        // A root other than "/" means that only a part of a file system is mounted here, as with a
        // bind mount of a subfolder.
        if (entry.root != "/") {
            continue;
        }
        MountedVolume volume = MakeVolume(entry, devices);
        // The first mount in table order stands for its device. Mounts without a block device,
        // such as a tmpfs, have no device name to compare and are all kept.
        if (!volume.device.empty() && !seen.insert(volume.device).second) {
            continue;
        }
        volumes.push_back(volume);
    }
    return volumes;
}

// When no volume has the reference, for instance after an unmount, *out is left as it was.
bool FindMountedVolume(int reference, MountedVolume* out)
{
    for (const MountedVolume& volume : ListMountedVolumes()) {
        if (volume.reference == reference) {
            *out = volume;
            return true;
        }
    }
    return false;
}

bool IsWholeOpticalMedia(const char* deviceName)
{
    if (deviceName == nullptr || !IsPlainName(deviceName)) {
        return false;
    }
    const std::string device = BlockDeviceFolder() + "/" + deviceName;
    std::string type;
    // The kernel gives a "partition" file only to partitions, so its presence rules out a whole
    // device. A device without a readable type is refused as well.
    if (access((device + "/partition").c_str(), F_OK) == 0 || !ReadFirstLine(device + "/device/type", &type)) {
        return false;
    }
    // SCSI peripheral type 5: a CD or DVD drive.
    return type == "5";
}

bool EjectVolume(const MountedVolume& volume)
{
    // Loaded once, so that the test for null and the call see the same pointer even if it is
    // replaced in between.
    const EjectFunction eject = gEject.load();
    return eject != nullptr ? eject(volume) : EjectThroughDevice(volume);
}

// Passing null brings back ejecting through the device.
void SetEjectFunction(EjectFunction eject) { gEject.store(eject); }

}  // namespace OpticalMedia
}  // namespace Platform
