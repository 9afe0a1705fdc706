// Cutting the text of "(listfile)" into names.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Kegfile {

// Names in "(listfile)" end with CR or LF; empty lines are skipped; a name that reaches
// kMaxListfileName bytes ends the reading, and a last name without a line end is not taken
// (the file may have been cut short).
constexpr size_t kMaxListfileName = 1024;

class ListfileSplitter {
public:
    // Calls onName(const char* name) for every name completed by these bytes. Returns false
    // when the reading has ended (a name too long); later calls then do nothing.
    template <class OnName>
    bool Feed(const uint8_t* data, size_t size, OnName&& onName)
    {
        for (size_t i = 0; i < size && !stopped_; ++i) {
            const uint8_t c = data[i];
            if (c == '\r' || c == '\n') {
                if (length_ != 0) {
                    name_[length_] = 0;
                    onName(static_cast<const char*>(name_));
                    length_ = 0;
                }
                continue;
            }
            name_[length_++] = char(c);
            if (length_ >= kMaxListfileName) stopped_ = true;
        }
        return !stopped_;
    }

private:
    char name_[kMaxListfileName + 1] = {};
    size_t length_ = 0;
    bool stopped_ = false;
};

}  // namespace Kegfile
