// A malloc that counts: every allocation of the process (operator new, the
// JSON library's strings, SQLite, the services' records) is passed on to the
// C library's own allocator and its usable size added to a running total.
#include "bench/alloc_counter.h"

#ifndef ZIRK_ALLOC_COUNTER_OFF

#include <errno.h>
#include <malloc.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* pointer, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
void* __libc_valloc(size_t size);
void* __libc_pvalloc(size_t size);
void __libc_free(void* pointer);
}

namespace {

std::atomic<long long> gCurrent{0};
std::atomic<long long> gPeak{0};

void* counted(void* pointer) {
    if (pointer != nullptr) {
        const long long size = static_cast<long long>(malloc_usable_size(pointer));
        const long long now = gCurrent.fetch_add(size) + size;
        long long peak = gPeak.load(std::memory_order_relaxed);
        while (now > peak && !gPeak.compare_exchange_weak(peak, now)) {
        }
    }
    return pointer;
}

void uncount(void* pointer) {
    if (pointer != nullptr) {
        gCurrent.fetch_sub(static_cast<long long>(malloc_usable_size(pointer)));
    }
}

}  // namespace

extern "C" {

void* malloc(size_t size) {
    return counted(__libc_malloc(size));
}

void* calloc(size_t count, size_t size) {
    return counted(__libc_calloc(count, size));
}

void* realloc(void* pointer, size_t size) {
    uncount(pointer);
    void* moved = __libc_realloc(pointer, size);
    // A failed realloc leaves the old block in place.
    if (moved == nullptr && pointer != nullptr && size != 0) {
        counted(pointer);
        return nullptr;
    }
    return counted(moved);
}

void* reallocarray(void* pointer, size_t count, size_t size) {
    if (size != 0 && count > SIZE_MAX / size) {
        errno = ENOMEM;
        return nullptr;
    }
    return realloc(pointer, count * size);
}

void free(void* pointer) {
    uncount(pointer);
    __libc_free(pointer);
}

void* memalign(size_t alignment, size_t size) {
    return counted(__libc_memalign(alignment, size));
}

void* aligned_alloc(size_t alignment, size_t size) {
    return counted(__libc_memalign(alignment, size));
}

int posix_memalign(void** out, size_t alignment, size_t size) {
    if (alignment % sizeof(void*) != 0 || (alignment & (alignment - 1)) != 0) {
        return EINVAL;
    }
    void* pointer = counted(__libc_memalign(alignment, size));
    if (pointer == nullptr && size != 0) {
        return ENOMEM;
    }
    *out = pointer;
    return 0;
}

void* valloc(size_t size) {
    return counted(__libc_valloc(size));
}

void* pvalloc(size_t size) {
    return counted(__libc_pvalloc(size));
}

}  // extern "C"

namespace zirk {
namespace bench {
namespace alloc {

bool Counting() {
    return true;
}

long long CurrentBytes() {
    return gCurrent.load();
}

long long PeakBytes() {
    return gPeak.load();
}

void ResetPeak() {
    gPeak.store(gCurrent.load());
}

}  // namespace alloc
}  // namespace bench
}  // namespace zirk

#else

namespace zirk {
namespace bench {
namespace alloc {

bool Counting() {
    return false;
}

long long CurrentBytes() {
    return 0;
}

long long PeakBytes() {
    return 0;
}

void ResetPeak() {}

}  // namespace alloc
}  // namespace bench
}  // namespace zirk

#endif
