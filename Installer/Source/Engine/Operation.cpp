/*
 * These defaults succeed and change nothing; Validate and Execute have none, so concrete
 * operations supply both.
 */
#include "Installer/Source/Engine/Operation.h"

Operation::~Operation() = default;

OpResult Operation::CalculateDiskSpace() { return OpResult(); }

OpResult Operation::ConflictCheck() { return OpResult(); }

OpResult Operation::Preflight() { return OpResult(); }

OpResult Operation::Postflight() { return OpResult(); }
