// The checksum of a sector or block: zlib's adler32 started from 0 instead of 1. A computed 0 is
// given as 0xFFFFFFFF, since a stored 0 means that a sector is not checked.
#pragma once

#include <cstdint>

uint32_t SectorChecksum(const void* data, uint32_t length);
