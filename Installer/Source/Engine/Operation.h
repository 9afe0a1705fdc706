// The base of every installer operation. Every element of an installer file list becomes one
// Operation (a few become several); the engine keeps them in one flat list in document order and
// runs the whole list once per phase. An open element is an operation that sets a piece of context
// in InstallerState when its phase reaches it, and its end tag another that undoes it.
#pragma once

#include <cstdint>

#include "Installer/Source/Runtime/OpResult.h"

class Operation {
public:
    Operation() = default;
    virtual ~Operation();
    Operation(const Operation&) = delete;
    Operation& operator=(const Operation&) = delete;

    // The six phase steps, in the order the engine runs the phases.
    virtual OpResult Validate() = 0;
    virtual OpResult CalculateDiskSpace();  // success, nothing changed
    virtual OpResult ConflictCheck();       // success
    virtual OpResult Preflight();           // success
    virtual OpResult Execute() = 0;
    virtual OpResult Postflight();  // success

    // The operation's share of the install's duration; an operation that takes time sets it in one
    // of its steps (usually CalculateDiskSpace). After the size estimate the engine scales all
    // weights so that they sum to 1.
    float weight = 0.0f;
    // Bytes the operation adds to the installation (usually set in CalculateDiskSpace).
    uint32_t size = 0;
};
