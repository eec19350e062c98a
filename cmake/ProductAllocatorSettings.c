/* Read by jemalloc as it starts, in every program corlith_product_allocator() links it into
 * (cmake/CorlithTargets.cmake). One arena for all threads: by default each thread takes an arena
 * of its own, each with pages of its own partly used, while a thread often frees what another
 * made. With one, a 1 GiB download's peak was about 0.7 MiB lower, a hundred downloads at once
 * about 5 MiB lower, and a small kept-alive GET about 1,300 instructions cheaper. */
const char* malloc_conf = "narenas:1";
