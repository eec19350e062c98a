#include "Jose/NacreInternal.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include <jansson.h>
#include <openssl/crypto.h>

namespace {

// Process-wide hooks; null means "the default". Atomics so that a late reader never sees a torn
// value, although the hooks are meant to be set once before other threads start.
std::atomic<nacre_alloc_fn> gAllocate{nullptr};
std::atomic<nacre_realloc_fn> gReallocate{nullptr};
std::atomic<nacre_free_fn> gDeallocate{nullptr};
std::atomic<nacre_alloc_ex_fn> gAllocateEx{nullptr};
std::atomic<nacre_realloc_ex_fn> gReallocateEx{nullptr};
std::atomic<nacre_free_ex_fn> gDeallocateEx{nullptr};

// The line the simple forwarders report to extended hooks.
constexpr int kForwarderLine = 1;

void* systemAllocate(size_t size) { return std::malloc(size); }
void* systemReallocate(void* pointer, size_t size) { return std::realloc(pointer, size); }
void systemDeallocate(void* pointer) { std::free(pointer); }

// Extended forms of the simple hooks: file and line are dropped.
void* forwardAllocateEx(size_t size, const char*, int) { return nacre_allocator()(size); }
void* forwardReallocateEx(void* pointer, size_t size, const char*, int) { return nacre_reallocator()(pointer, size); }
void forwardDeallocateEx(void* pointer, const char*, int) { nacre_deallocator()(pointer); }

// Simple forms of the extended hooks, installed only while the matching extended hook is set.
void* forwardAllocate(size_t size) { return gAllocateEx.load()(size, __FILE__, kForwarderLine); }
void* forwardReallocate(void* pointer, size_t size) {
    return gReallocateEx.load()(pointer, size, __FILE__, kForwarderLine);
}
void forwardDeallocate(void* pointer) { gDeallocateEx.load()(pointer, __FILE__, kForwarderLine); }

bool apply() {
    json_set_alloc_funcs(nacre_allocator(), nacre_deallocator());
    // OpenSSL takes memory functions only before its first allocation.
    return CRYPTO_set_mem_functions(nacre_allocator_ex(), nacre_reallocator_ex(), nacre_deallocator_ex()) == 1;
}

}  // namespace

bool nacre_set_allocators(nacre_alloc_fn allocate, nacre_realloc_fn reallocate, nacre_free_fn deallocate) {
    gAllocate = allocate;
    gReallocate = reallocate;
    gDeallocate = deallocate;
    gAllocateEx = nullptr;
    gReallocateEx = nullptr;
    gDeallocateEx = nullptr;
    return apply();
}

bool nacre_set_allocators_ex(nacre_alloc_ex_fn allocate, nacre_realloc_ex_fn reallocate, nacre_free_ex_fn deallocate) {
    gAllocateEx = allocate;
    gReallocateEx = reallocate;
    gDeallocateEx = deallocate;
    gAllocate = allocate ? forwardAllocate : nullptr;
    gReallocate = reallocate ? forwardReallocate : nullptr;
    gDeallocate = deallocate ? forwardDeallocate : nullptr;
    return apply();
}

nacre_alloc_fn nacre_allocator() {
    const nacre_alloc_fn hook = gAllocate;
    return hook ? hook : systemAllocate;
}

nacre_realloc_fn nacre_reallocator() {
    const nacre_realloc_fn hook = gReallocate;
    return hook ? hook : systemReallocate;
}

nacre_free_fn nacre_deallocator() {
    const nacre_free_fn hook = gDeallocate;
    return hook ? hook : systemDeallocate;
}

nacre_alloc_ex_fn nacre_allocator_ex() {
    const nacre_alloc_ex_fn hook = gAllocateEx;
    return hook ? hook : forwardAllocateEx;
}

nacre_realloc_ex_fn nacre_reallocator_ex() {
    const nacre_realloc_ex_fn hook = gReallocateEx;
    return hook ? hook : forwardReallocateEx;
}

nacre_free_ex_fn nacre_deallocator_ex() {
    const nacre_free_ex_fn hook = gDeallocateEx;
    return hook ? hook : forwardDeallocateEx;
}

int nacre_const_compare(const uint8_t* a, const uint8_t* b, size_t length) {
    // volatile keeps the compiler from ending the loop at the first difference.
    volatile uint8_t difference = 0;
    for (size_t i = 0; i < length; ++i) difference = difference | (a[i] ^ b[i]);
    return difference;
}

char* _nacre_strndup(const char* text, long length, nacre_error* error) {
    if (text == nullptr) {
        NACRE_SET_ERROR(error, NACRE_ERROR_INVALID_ARGUMENT, "_nacre_strndup");
        return nullptr;
    }
    const size_t size = length < 0 ? std::strlen(text) : static_cast<size_t>(length);
    char* copy = static_cast<char*>(nacre_allocator()(size + 1));
    if (copy == nullptr) {
        NACRE_SET_ERROR(error, NACRE_ERROR_NO_MEMORY, "_nacre_strndup");
        return nullptr;
    }
    std::memcpy(copy, text, size);
    copy[size] = '\0';
    return copy;
}

json_t* _nacre_json_stringn(const char* text, size_t length, nacre_error* error) {
    if (text == nullptr) {
        NACRE_SET_ERROR(error, NACRE_ERROR_INVALID_ARGUMENT, "_nacre_json_stringn");
        return nullptr;
    }
    // Jansson also answers null for bytes that are not UTF-8; that is reported as out of memory
    // too, because Jansson does not say which it was.
    json_t* value = json_stringn(text, length);
    if (value == nullptr) NACRE_SET_ERROR(error, NACRE_ERROR_NO_MEMORY, "_nacre_json_stringn");
    return value;
}
