// The per-thread pool of deferred releases that a thread body opens around its work.
//
// Nothing is deferred on this system, so the pool is an empty scope; thread bodies still open one so
// that every thread entry has the same shape.
#pragma once

namespace Platform {

class AutoreleasePool {
public:
    AutoreleasePool() {}
    ~AutoreleasePool() {}
    AutoreleasePool(const AutoreleasePool&) = delete;
    AutoreleasePool& operator=(const AutoreleasePool&) = delete;
};

}  // namespace Platform
