// Builds KEG archive images byte by byte, independently of the archive library's writer, so that
// readers can be tested against exact layouts and against damaged ones.
//
//     KegImage image;
//     image.Add("Data\\a.txt", "hello");
//     std::vector<uint8_t> bytes = image.Build();
//
// Files are stored plainly; "(listfile)" (plain too) names every file unless withListfile is off.
#pragma once

#include "Source/Packages/Kegfile/KegFormat.h"
#include "Source/Packages/Kegfile/KegHash.h"

#include <cstring>
#include <string>
#include <vector>

namespace KegTest {

struct ImageFile {
    std::string name;
    std::string data;    // the contents
    std::string stored;  // the stored bytes, when they are not the contents themselves
    uint32_t flags = Kegfile::KEG_BLOCK_EXISTS;
    uint16_t locale = 0;
    bool listed = true;
    uint32_t blockIndexOverride = 0;  // used when not 0
    uint32_t declaredSize = 0;        // the file size the record claims, when not 0
};

struct ImageLayout {
    uint64_t headerPosition = 0;
    uint64_t hashTablePosition = 0;   // in the image
    uint64_t blockTablePosition = 0;  // in the image
};

class KegImage {
public:
    std::vector<uint8_t> lead;  // bytes before the header (user data, junk)
    uint64_t headerPosition = 0;
    uint16_t formatVersion = 1;
    uint16_t sectorShift = 3;
    uint32_t hashEntries = 16;
    bool withListfile = true;
    // When not empty: an "(attributes)" file (CRC-32 values only) with one value per file, in order.
    std::vector<uint32_t> crcs;
    std::vector<ImageFile> files;
    ImageLayout layout;

    ImageFile& Add(const std::string& name, const std::string& data)
    {
        ImageFile file;
        file.name = name;
        file.data = data;
        files.push_back(file);
        return files.back();
    }

    // A file whose record claims claimed bytes of contents, with only stored in the archive.
    ImageFile& AddClaiming(const std::string& name, uint32_t flags, const std::string& stored, uint32_t claimed)
    {
        ImageFile& file = Add(name, "");
        file.flags = Kegfile::KEG_BLOCK_EXISTS | flags;
        file.stored = stored;
        file.declaredSize = claimed;
        return file;
    }

    std::vector<uint8_t> Build()
    {
        using namespace Kegfile;
        std::vector<ImageFile> all = files;
        if (withListfile) {
            std::string text;
            for (const ImageFile& f : files)
                if (f.listed) text += f.name + "\r\n";
            ImageFile listfile;
            listfile.name = "(listfile)";
            listfile.data = text;
            all.push_back(listfile);
        }
        if (!crcs.empty()) {
            const uint32_t n = uint32_t(all.size() + 1);
            std::string attributes(8 + 4 * n, '\0');
            StoreLE32(reinterpret_cast<uint8_t*>(&attributes[0]), kAttributesVersion);
            StoreLE32(reinterpret_cast<uint8_t*>(&attributes[4]), KEG_ATTRIBUTE_CRC32);
            for (size_t i = 0; i < crcs.size() && i < n; ++i)
                StoreLE32(reinterpret_cast<uint8_t*>(&attributes[8 + 4 * i]), crcs[i]);
            ImageFile file;
            file.name = "(attributes)";
            file.data = attributes;
            all.push_back(file);
        }

        std::vector<uint8_t> out(lead);
        if (out.size() < headerPosition) out.resize(size_t(headerPosition), 0);
        const uint32_t headerSize = formatVersion == 0 ? kHeaderSizeFormat0 : kHeaderSizeFormat1;
        out.resize(size_t(headerPosition + headerSize), 0);

        std::vector<BlockEntry> blocks;
        for (const ImageFile& f : all) {
            BlockEntry e;
            e.offset = uint32_t(out.size() - headerPosition);
            const std::string& bytes = f.stored.empty() ? f.data : f.stored;
            e.fileSize = f.declaredSize ? f.declaredSize : uint32_t(f.data.size());
            e.storedSize = uint32_t(bytes.size());
            e.flags = f.flags;
            out.insert(out.end(), bytes.begin(), bytes.end());
            blocks.push_back(e);
        }

        std::vector<HashEntry> hash(hashEntries);
        for (size_t i = 0; i < all.size(); ++i) {
            uint32_t slot = HashString(all[i].name.c_str(), kHashHomeSlot) & (hashEntries - 1);
            while (!hash[slot].IsEmpty()) slot = (slot + 1) & (hashEntries - 1);
            hash[slot].name1 = HashString(all[i].name.c_str(), kHashName1);
            hash[slot].name2 = HashString(all[i].name.c_str(), kHashName2);
            hash[slot].locale = all[i].locale;
            hash[slot].blockIndex = all[i].blockIndexOverride ? all[i].blockIndexOverride : uint32_t(i);
        }

        layout.headerPosition = headerPosition;
        layout.hashTablePosition = out.size();
        std::vector<uint8_t> table(hash.size() * kHashEntrySize);
        for (size_t i = 0; i < hash.size(); ++i) StoreHashEntry(hash[i], table.data() + i * kHashEntrySize);
        EncipherTable(table.data(), table.size(), GetKegConstants().hashTableKey);
        out.insert(out.end(), table.begin(), table.end());

        layout.blockTablePosition = out.size();
        table.assign(blocks.size() * kBlockEntrySize, 0);
        for (size_t i = 0; i < blocks.size(); ++i) StoreBlockEntry(blocks[i], table.data() + i * kBlockEntrySize);
        EncipherTable(table.data(), table.size(), GetKegConstants().blockTableKey);
        out.insert(out.end(), table.begin(), table.end());

        ArchiveHeader h;
        h.headerSize = headerSize;
        h.archiveSize = uint32_t(out.size() - headerPosition);
        h.formatVersion = formatVersion;
        h.sectorShift = sectorShift;
        h.hashTableOffset = uint32_t(layout.hashTablePosition - headerPosition);
        h.blockTableOffset = uint32_t(layout.blockTablePosition - headerPosition);
        h.hashTableEntries = hashEntries;
        h.blockTableEntries = uint32_t(blocks.size());
        uint8_t bytes[kHeaderSizeFormat1];
        const uint32_t length = StoreArchiveHeader(h, bytes);
        std::memcpy(out.data() + headerPosition, bytes, length);
        return out;
    }
};

}  // namespace KegTest
