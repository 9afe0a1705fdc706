// Checksum units: digest a file's contents as they pass through in order, and hand the result to
// a callback once the whole file has passed. Writers store it; readers compare it with a stored
// value, so that the read completing the digest fails when the callback rejects it.
//
// Only data that reaches the digest position in order is digested: a read or write beyond the
// position digests nothing, and then the digest never completes. Re-reading digested bytes
// changes nothing. The digest of a write runs on a pool worker while the write goes to the parent.
#pragma once

#include "Source/Packages/IOUnit/IOUnit.h"
#include "Source/System/Digest/Digest.h"

class IOChecksumUnit : public IOUnitOfType<kIOChecksumUnitType> {
public:
    // A read or write that starts at or beyond the total size is error 10 with
    // "IOUnit::Clamp - Range Error". One that starts below it but would pass it is cut at the
    // total size when bytesRead is given, and fails otherwise.
    bool Read(void* buffer, uint64_t offset, uint32_t size, uint32_t* bytesRead) override;
    bool Write(const void* buffer, uint64_t offset, uint32_t size) override;
    // A size above the total size fails; the total size never changes.
    bool SetSize(uint64_t size) override;
    // With complete-on-finish, first reads through the unit what is not yet digested.
    bool Finish() override;

    // The pointer the callback receives.
    void SetContext(void* context);

    uint64_t GetPosition() const { return position; }

protected:
    IOChecksumUnit(uint8_t owns, uint64_t totalSize, bool completeOnFinish, IOUnit* parent);

    // Adds bytes to the digest.
    virtual void Update(const void* data, uint32_t length) = 0;
    // Completes the digest and gives the callback's answer.
    virtual bool Final() = 0;
    // Keep the digest as it stands before a write's bytes are fed to it, and go back to it when
    // the parent refused them, so that the write can be tried again.
    virtual void KeepState() {}
    virtual void RestoreState() {}

    void* context;

private:
    struct WriteDigest;

    // Feeds the part of [offset, offset + length) from the position on; false when the range lies
    // wholly before the position or starts after it, and nothing was fed.
    bool Advance(const uint8_t* data, uint64_t offset, uint64_t length);
    // After an Advance: completes the digest when that advance reached the total size, giving the
    // callback's answer; true otherwise.
    bool Completed(bool advanced);
    static void DigestJob(void* argument);

    uint64_t position;
    uint64_t totalSize;
    uint8_t completeOnFinish;
};

// Receives the CRC-32 of the contents.
typedef bool (*IOCrc32Callback)(void* context, uint32_t crc32);
// Receives the 16 bytes of the MD5 of the contents.
typedef bool (*IOMd5Callback)(void* context, const uint8_t* md5);

class IOCrc32Unit final : public IOChecksumUnit {
public:
    // A null parent or a null callback makes no unit and gives the parent itself. *out, when out
    // is given, receives the new unit (null when none was made), so that its context can be set.
    static IOUnit* Create(IOUnitContainer* container, uint64_t totalSize, IOCrc32Callback callback,
                          bool completeOnFinish, IOChecksumUnit** out, IOUnit* parent);

    IOCrc32Unit(uint8_t owns, uint64_t totalSize, IOCrc32Callback callback, bool completeOnFinish, IOUnit* parent);

protected:
    void Update(const void* data, uint32_t length) override;
    bool Final() override;
    void KeepState() override { keptCrc = crc; }
    void RestoreState() override { crc = keptCrc; }

private:
    IOCrc32Callback callback;
    uint32_t crc;
    uint32_t keptCrc = 0;
};

class IOMd5Unit final : public IOChecksumUnit {
public:
    // As IOCrc32Unit::Create.
    static IOUnit* Create(IOUnitContainer* container, uint64_t totalSize, IOMd5Callback callback, bool completeOnFinish,
                          IOChecksumUnit** out, IOUnit* parent);

    IOMd5Unit(uint8_t owns, uint64_t totalSize, IOMd5Callback callback, bool completeOnFinish, IOUnit* parent);

protected:
    void Update(const void* data, uint32_t length) override;
    bool Final() override;
    void KeepState() override { keptMd5 = md5; }
    void RestoreState() override { md5 = keptMd5; }

private:
    IOMd5Callback callback;
    Tarnwick::MD5Context md5;
    Tarnwick::MD5Context keptMd5{};
};
