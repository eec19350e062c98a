/* Read by jemalloc as it starts, in every program corlith_product_allocator() links it into
 * (cmake/CorlithTargets.cmake). One arena for all threads: by default each thread takes an arena
 * of its own, each with pages of its own partly used, while a thread often frees what another
 * made. With one, a 1 GiB download's peak was about 0.7 MiB lower, a hundred downloads at once
 * about 5 MiB lower, and a small kept-alive GET about 1,300 instructions cheaper. */
const char* malloc_conf = "narenas:1";

#include <stdlib.h>

#include <openssl/crypto.h>

/* OpenSSL clears its error queue before each TLS read and write, freeing two pointers in each
 * of its 16 slots, nearly always null: about 130 frees of nothing a small kept-alive GET. Where
 * glibc's free returns from a null at once, jemalloc's looks the address up first (about 45
 * instructions), some 5,900 a request. OpenSSL's own functions, with the null tested here;
 * otherwise they do what OpenSSL's defaults do. */
static void* productCryptoMalloc(size_t size, const char* file, int line) {
    (void)file;
    (void)line;
    return size == 0 ? NULL : malloc(size);
}

static void productCryptoFree(void* address, const char* file, int line) {
    (void)file;
    (void)line;
    if (address != NULL) free(address);
}

static void* productCryptoRealloc(void* address, size_t size, const char* file, int line) {
    if (address == NULL) return productCryptoMalloc(size, file, line);
    if (size == 0) {
        productCryptoFree(address, file, line);
        return NULL;
    }
    return realloc(address, size);
}

/* OpenSSL takes the functions only before its first allocation: this runs before the program's
 * own static objects are made. Refused (a library allocated first), the defaults stay, which are
 * only slower. */
__attribute__((constructor(101))) static void useProductCryptoAllocation(void) {
    (void)CRYPTO_set_mem_functions(productCryptoMalloc, productCryptoRealloc, productCryptoFree);
}
