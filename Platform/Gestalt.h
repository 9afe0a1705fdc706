// The system's answers to version questions.
//
// The updater was written for a system that reports its version as one number with a hexadecimal
// digit per part (0x1039 for 10.3.9), and product data states the lowest supported version in that
// form. This platform reports a fixed version in the same form, one that every shipped product accepts;
// tests set another to check the comparison.
#pragma once

#include <cstdint>

namespace Platform {

// The selector of the system version ('sysv').
constexpr uint32_t kGestaltSystemVersion = 0x73797376;

// The version this platform reports unless a test set another: 10.6.8.
constexpr int32_t kReportedSystemVersion = 0x1068;

// True with *response set for a selector this platform answers; false (response untouched) otherwise.
bool Gestalt(uint32_t selector, int32_t* response);

// Makes Gestalt report version for the system version from now on.
void SetReportedSystemVersion(int32_t version);

}  // namespace Platform
