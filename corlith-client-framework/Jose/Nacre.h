#pragma once

// nacre: small C-style helpers for JSON Web Signature and Encryption work.
//
// Every function is a free function over plain pointers and lengths. Codecs return true on
// success; string makers return the new object or null. Output buffers come from the nacre
// allocator and the caller releases them with nacre_deallocator. A failing call fills the
// optional error record; a successful one leaves it untouched.
//
// The codecs, the comparison and the string makers keep no state and may run on any thread.
// The allocator hooks are process-wide: set them once at start-up, before any thread
// allocates through them.

#include <cstddef>
#include <cstdint>

struct json_t;

enum nacre_error_code {
    NACRE_ERROR_NONE = 0,              // the call succeeded
    NACRE_ERROR_INVALID_ARGUMENT = 1,  // a null pointer, a bad length or a character outside the alphabet
    NACRE_ERROR_INVALID_STATE = 2,     // the call came at a time it cannot be served
    NACRE_ERROR_NO_MEMORY = 3,         // an allocation failed
    NACRE_ERROR_CRYPTO = 4,            // the crypto library reported a failure
};

struct nacre_error {
    nacre_error_code code;
    const char* message;   // constant text for the code
    const char* function;  // the failing function, e.g. "_decode"
    const char* file;      // source file of the failure site
    unsigned long line;    // source line of the failure site
};

// "no error", "invalid argument", "invalid state", "out of memory", "crypto error". For
// NACRE_ERROR_CRYPTO it drains this thread's OpenSSL error queue and, when that held anything,
// answers the library's text for the newest entry instead; that text lives in a per-thread
// buffer that the next such call on the same thread overwrites.
const char* nacre_error_message(nacre_error_code code);

// Standard alphabet padded with "=", and the URL-safe alphabet without padding. *out is a
// zero-terminated text of *outLength characters.
bool nacre_b64_encode(const uint8_t* input, size_t length, char** out, size_t* outLength, nacre_error* error);
bool nacre_b64url_encode(const uint8_t* input, size_t length, char** out, size_t* outLength, nacre_error* error);

// The first "=" ends the data. The standard decoder wants a length that is a multiple of 4 and
// refuses "-" and "_"; the URL-safe one accepts any length but 4n+1 and refuses "+" and "/".
bool nacre_b64_decode(const char* input, size_t length, uint8_t** out, size_t* outLength, nacre_error* error);
bool nacre_b64url_decode(const char* input, size_t length, uint8_t** out, size_t* outLength, nacre_error* error);

using nacre_alloc_fn = void* (*)(size_t size);
using nacre_realloc_fn = void* (*)(void* pointer, size_t size);
using nacre_free_fn = void (*)(void* pointer);
using nacre_alloc_ex_fn = void* (*)(size_t size, const char* file, int line);
using nacre_realloc_ex_fn = void* (*)(void* pointer, size_t size, const char* file, int line);
using nacre_free_ex_fn = void (*)(void* pointer, const char* file, int line);

// Installs the hooks (null means the system's function) and hands them to Jansson and OpenSSL.
// OpenSSL accepts memory functions only before it has allocated anything; returns false when
// it refused them (nacre and Jansson use the new hooks all the same).
bool nacre_set_allocators(nacre_alloc_fn allocate, nacre_realloc_fn reallocate, nacre_free_fn deallocate);
bool nacre_set_allocators_ex(nacre_alloc_ex_fn allocate, nacre_realloc_ex_fn reallocate, nacre_free_ex_fn deallocate);

nacre_alloc_fn nacre_allocator();
nacre_realloc_fn nacre_reallocator();
nacre_free_fn nacre_deallocator();
nacre_alloc_ex_fn nacre_allocator_ex();
nacre_realloc_ex_fn nacre_reallocator_ex();
nacre_free_ex_fn nacre_deallocator_ex();

// 0 when the buffers are equal; the time taken depends only on the length.
int nacre_const_compare(const uint8_t* a, const uint8_t* b, size_t length);

// A new zero-terminated copy of the first `length` bytes; a negative length copies up to the
// terminator. Release it with nacre_deallocator.
char* _nacre_strndup(const char* text, long length, nacre_error* error);

// A new Jansson string value of the given bytes, or null.
json_t* _nacre_json_stringn(const char* text, size_t length, nacre_error* error);
