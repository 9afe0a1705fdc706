// Patch records: the unit in which a patch carries one changed file.
//
// A record is a 24-byte header followed by a payload. All numbers are little-endian:
//
//   offset  0  u16  header size, 24
//           2  u8   version, 4
//           3  u8   type: 1 the new file itself, 2 a difference against the source,
//                   4 a run-length-coded difference, 16 an Ogg Vorbis sound to decode
//           4  u32  CRC-32 of the whole source file
//           8  u32  size of the source file
//          12  u32  size of the new file
//          16  8 bytes reserved
//
// A difference (type 2) is, from offset 24: "BSDIFF40", then three 8-byte fields of which the first
// 4 bytes hold a 32-bit sign-magnitude number (sign in bit 31): the control block's length L1, the
// diff block's length L2 and the new file's size; then the control block (triples of 32-bit
// sign-magnitude numbers x, y, z), the diff block, and the extra block running to the record's end.
// Each triple adds x diff bytes to the source bytes at the old position, copies y extra bytes and
// moves the old position by z. All three blocks must be used up exactly.
//
// A run-length-coded difference (type 4) holds at offset 24 the u32 size of the record once
// expanded (header included) and from offset 28 a code of everything after the header: a control
// byte c gives n = (c & 0x7F) + 1 literal bytes that follow it when c & 0x80, else n zero bytes.
//
// Records come from outside; every length, triple and run is checked against the record, the
// source and the output before it is used, and nothing is allocated for a size the record cannot
// produce.
#pragma once

#include <cstdint>

#include "Installer/Source/Runtime/OpResult.h"
#include "Source/System/Memory/Memory.h"

constexpr uint32_t kPTCHeaderSize = 24;
constexpr uint8_t kPTCVersion = 4;

enum PTCType : uint8_t {
    kPTCTypeCopy = 1,
    kPTCTypeBSDiff = 2,
    kPTCTypeBSDiffRunLength = 4,
    kPTCTypeOgg = 16,
};

// The repack work buffers the output goes into: 4 MiB in place, the heap beyond.
using PTCOutputBuffer = Tarnwick::StackBuffer<0x400000>;

// Where a record is read from. The patch converters read a record from its archive or file in
// pieces as it is applied, so that a record is never held whole beside its source and output.
class PTCRecordSource {
public:
    virtual ~PTCRecordSource() = default;
    virtual uint32_t Size() const = 0;
    // Reads count bytes at offset (within Size()); false when they cannot be read.
    virtual bool Read(uint64_t offset, uint32_t count, void* into) = 0;
};

namespace GWUpdate {

// Checks the record's header and the source, and builds the new file in output (sized to the new
// file). sourceCrc is the source's CRC-32 when it is already known, 0 to have it computed. The
// patch name is used in the messages. A failure is code 3 with "{ErrorApplyingPatch%s} " and the
// cause; output then holds nothing to use.
OpResult PTCApply(const char* patchName, const void* source, uint32_t sourceSize, uint32_t sourceCrc,
                  const void* record, uint32_t recordSize, PTCOutputBuffer& output);
// The same for a record read from a source in pieces; a record that cannot be read is a failure
// of the record (the caller knows whether its reads failed).
OpResult PTCApply(const char* patchName, const void* source, uint32_t sourceSize, uint32_t sourceCrc,
                  PTCRecordSource& record, PTCOutputBuffer& output);

}  // namespace GWUpdate

// True unless the record carries its new file without reference to a source (types 1 and 16); a
// record too short for its header needs one too.
bool PTCNeedsSource(const void* record, uint32_t recordSize);

// Applies a type-2 or type-4 record to the source, writing exactly outputSize bytes of output.
// False when the record is malformed in any way or does not produce exactly outputSize bytes.
// Each output byte is written once; the record is read front to back in three streams, one per
// block, and never held whole.
bool PTCApply_BSDiff(const void* record, uint32_t recordSize, uint8_t* output, uint32_t outputSize, const void* source,
                     uint32_t sourceSize);
bool PTCApply_BSDiff(PTCRecordSource& record, uint8_t* output, uint32_t outputSize, const void* source,
                     uint32_t sourceSize);
