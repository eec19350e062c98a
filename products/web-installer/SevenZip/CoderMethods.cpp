/*
 * Maps a coder's numeric method identifier to the way it is decoded and to a readable name.
 * methodOf() and methodName() look in the same constant table through find(), so a new method
 * needs one row for both. An identifier that is not in the table is no error here: the first then
 * returns a default Method and the second the number as text.
 */
#include "products/web-installer/SevenZip/CoderMethods.h"

#include <lzma.h>

#include <cstdio>

namespace sevenzip {
namespace {

// The filterId is a liblzma filter number and has a meaning only for BranchOrDelta rows; the
// others carry 0. Names may repeat, identifiers should not.
struct KnownMethod {
    uint64_t id;
    const char* name;
    MethodKind kind;
    uint64_t filterId;
};

// Identifiers from the format's public list of methods. The branch converters have a short
// identifier and an older long one; writers use either.
const KnownMethod kKnownMethods[] = {
    {0x00, "Copy", MethodKind::Copy, 0},
    {0x030101, "LZMA", MethodKind::Lzma, 0},
    {0x21, "LZMA2", MethodKind::Lzma2, 0},
    {0x03, "Delta", MethodKind::BranchOrDelta, LZMA_FILTER_DELTA},
    {0x04, "BCJ", MethodKind::BranchOrDelta, LZMA_FILTER_X86},
    {0x03030103, "BCJ", MethodKind::BranchOrDelta, LZMA_FILTER_X86},
    {0x05, "PPC", MethodKind::BranchOrDelta, LZMA_FILTER_POWERPC},
    {0x03030205, "PPC", MethodKind::BranchOrDelta, LZMA_FILTER_POWERPC},
    {0x06, "IA64", MethodKind::BranchOrDelta, LZMA_FILTER_IA64},
    {0x03030401, "IA64", MethodKind::BranchOrDelta, LZMA_FILTER_IA64},
    {0x07, "ARM", MethodKind::BranchOrDelta, LZMA_FILTER_ARM},
    {0x03030501, "ARM", MethodKind::BranchOrDelta, LZMA_FILTER_ARM},
    {0x08, "ARMT", MethodKind::BranchOrDelta, LZMA_FILTER_ARMTHUMB},
    {0x03030701, "ARMT", MethodKind::BranchOrDelta, LZMA_FILTER_ARMTHUMB},
    {0x09, "SPARC", MethodKind::BranchOrDelta, LZMA_FILTER_SPARC},
    {0x03030805, "SPARC", MethodKind::BranchOrDelta, LZMA_FILTER_SPARC},
    {0x0A, "ARM64", MethodKind::BranchOrDelta, LZMA_FILTER_ARM64},
    {0x0B, "RISCV", MethodKind::Riscv, 0},
    {0x0303011B, "BCJ2", MethodKind::Bcj2, 0},
    // Known but not decoded here; named so that a failure says what the archive needs.
    {0x06F10701, "7zAES (encryption)", MethodKind::Unsupported, 0},
    {0x030401, "PPMD", MethodKind::Unsupported, 0},
    {0x040108, "Deflate", MethodKind::Unsupported, 0},
    {0x040109, "Deflate64", MethodKind::Unsupported, 0},
    {0x040202, "BZip2", MethodKind::Unsupported, 0},
    {0x04015D, "ZSTD", MethodKind::Unsupported, 0},
    {0x04F71101, "ZSTD", MethodKind::Unsupported, 0},
    {0x04F71102, "Brotli", MethodKind::Unsupported, 0},
    {0x04F71104, "LZ4", MethodKind::Unsupported, 0},
    {0x04F71105, "LZ5", MethodKind::Unsupported, 0},
    {0x04F71106, "Lizard", MethodKind::Unsupported, 0},
    {0x020302, "Swap2", MethodKind::Unsupported, 0},
    {0x020304, "Swap4", MethodKind::Unsupported, 0},
    {0x03030301, "Alpha", MethodKind::Unsupported, 0},
    {0x03030605, "M68", MethodKind::Unsupported, 0},
};

// The first match wins, so a second row with the same identifier would never be reached. The
// pointer leads into the static table and stays valid; null means the identifier is unknown.
const KnownMethod* find(uint64_t methodId) {
    for (const KnownMethod& method : kKnownMethods) {
        if (method.id == methodId) return &method;
    }
    return nullptr;
}

}  // namespace

// An unknown identifier leaves the kind, filter and stream count at Method's own defaults, so
// those defaults decide how it is treated.
Method methodOf(uint64_t methodId) {
    Method method;
    if (const KnownMethod* known = find(methodId)) {
        method.kind = known->kind;
        method.filterId = known->filterId;
        // Matches the four inputs that Bcj2Source takes; the other methods keep the default count.
        if (known->kind == MethodKind::Bcj2) method.inStreams = 4;
    }
    return method;
}

// Both 0x04 and 0x03030103 give "BCJ", while 0x030402, which has no row, gives "0x30402" without
// the leading zero.
std::string methodName(uint64_t methodId) {
    if (const KnownMethod* known = find(methodId)) return known->name;
    char text[32];
    // The cast makes the argument fit %llX whatever type uint64_t is. The longest text is 2 + 16
    // digits and the final zero, 19 characters, so 32 are enough.
    std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(methodId));
    return text;
}

}  // namespace sevenzip
