/*
 * Walks the mounted volumes, keeps those that are whole optical media and hands each to a visitor.
 * The search for a disc and the ejecting of discs both run on that walk, passing their state
 * through the untyped context pointer. A search stops at the first disc that fits and turns its
 * root into internal form, while ejecting lets the walk finish and then works through the
 * collected references.
 */
#include "Installer/Source/Bridge/FindCD.h"

#include <vector>

#include "Installer/Source/Bridge/Bridge.h"
#include "Installer/Source/Runtime/InstallerStrings.h"
#include "Platform/OpticalMedia.h"
#include "Source/System/Contain/Contain.h"
#include "Source/System/File/File.h"
#include "Source/System/String/String.h"

namespace OpticalMedia = Platform::OpticalMedia;

namespace {

// Both texts are borrowed from the arguments of InstallerFindCD, which replaces null with "" so
// that MatchDisc can read their first character.
struct DiscMatch {
    const char* volumeName;    // empty: any
    const char* requiredFile;  // relative; empty: none
    std::string root;          // native, ending in "/"; empty until a disc matches
};

bool MatchDisc(int volumeReference, const char* volumeName, void* context)
{
    DiscMatch* match = static_cast<DiscMatch*>(context);
    if (match->volumeName[0] != '\0' && !Tarnwick::String::EqualI(match->volumeName, volumeName)) {
        return false;
    }
    // The volume may have been unmounted since the walk listed it; the root is then empty and the
    // disc does not match.
    const std::string root = GetVolumeRootPath(volumeReference);
    if (root.empty()) {
        return false;
    }
    if (match->requiredFile[0] != '\0') {
        // The file comes from a script: it has to name something on the disc itself. Names on
        // discs whose file system shows them in another letter case are found by the file layer.
        char path[2048];
        if (Tarnwick::Contain::JoinContained(path, sizeof path, root.c_str(), match->requiredFile) !=
                Tarnwick::Contain::Refusal::None ||
            !Tarnwick::File::FileExists(path)) {
            return false;
        }
    }
    // Set only after every test has passed, so an empty root tells InstallerFindCD that no disc
    // matched.
    match->root = root;
    return true;
}

bool CollectVolume(int volumeReference, const char*, void* context)
{
    static_cast<std::vector<int>*>(context)->push_back(volumeReference);
    // False keeps the walk going, so every optical volume is collected.
    return false;
}

}  // namespace

bool EnumerateOpticalVolumes(VolumeVisitor visitor, void* context)
{
    bool answer = false;
    for (const OpticalMedia::MountedVolume& volume : OpticalMedia::ListMountedVolumes()) {
        if (volume.device.empty() || !IsWholeOpticalMedia(volume.device.c_str())) {
            continue;
        }
        answer = visitor(volume.reference, volume.name.c_str(), context);
        if (answer) {
            break;
        }
    }
    return answer;
}

bool IsWholeOpticalMedia(const char* deviceName) { return OpticalMedia::IsWholeOpticalMedia(deviceName); }

std::string GetVolumeRootPath(int volumeReference)
{
    OpticalMedia::MountedVolume volume;
    if (!OpticalMedia::FindMountedVolume(volumeReference, &volume) || volume.root.empty()) {
        return std::string();
    }
    // The root directory already ends in "/", so adding another would give "//"; "/media/DISC"
    // becomes "/media/DISC/".
    return volume.root == "/" ? volume.root : volume.root + "/";
}

void EjectAllOpticalVolumes()
{
    std::vector<int> references;
    EnumerateOpticalVolumes(&CollectVolume, &references);
    for (int reference : references) {
        OpticalMedia::MountedVolume volume;
        // Each reference is looked up again because the volume may have gone since it was
        // collected; one that is no longer mounted is skipped.
        if (OpticalMedia::FindMountedVolume(reference, &volume)) {
            OpticalMedia::EjectVolume(volume);
        }
    }
}

std::string InstallerFindCD(const char* volumeName, const char* requiredFile)
{
    DiscMatch match{volumeName != nullptr ? volumeName : "", requiredFile != nullptr ? requiredFile : "", {}};
    EnumerateOpticalVolumes(&MatchDisc, &match);
    return match.root.empty() ? std::string() : ToInternalPath(match.root);
}
