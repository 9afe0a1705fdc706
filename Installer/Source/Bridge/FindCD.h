// Finding a mounted disc by volume name and by a file on it, and ejecting discs that are not wanted.
//
// Only whole CD or DVD media count (Platform/OpticalMedia.h): a disk image or a partition with the
// right name is never found. InstallerFindCD itself is declared with the other bridge functions.
// Any thread.
#pragma once

#include <string>

// Called for each optical volume with its reference and UTF-8 name; true stops the walk.
typedef bool (*VolumeVisitor)(int volumeReference, const char* volumeName, void* context);

// Calls the visitor for each mounted volume that is whole optical media, in mount-table order, until
// it answers true. Returns the visitor's last answer (false when there was no optical volume).
bool EnumerateOpticalVolumes(VolumeVisitor visitor, void* context);

// Whether the block device holds whole optical media.
bool IsWholeOpticalMedia(const char* deviceName);

// The volume's root in native form followed by "/", or empty when it is no longer mounted.
std::string GetVolumeRootPath(int volumeReference);

// Ejects every optical volume that EnumerateOpticalVolumes reports; failures are ignored.
void EjectAllOpticalVolumes();
