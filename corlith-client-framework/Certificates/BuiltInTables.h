#pragma once

#include <cstddef>
#include <cstdint>

// The tables compiled in at build time (see tools/): the machine's trust store as known roots,
// and the pinning tables of data/pinning-tables.txt, masked (TableMasking.h). Constant data,
// ready before any dynamic initialisation runs.
namespace cert {
namespace builtin {

struct MaskedTable {
    const unsigned char* bytes;
    std::size_t size;
    uint32_t seed;
};

extern const char* const kKnownRoots[];
extern const std::size_t kKnownRootCount;

extern const MaskedTable kBlockListedCertificates;
extern const MaskedTable kPinnedPublicKeys;
extern const MaskedTable kPairedPublicKeys;
extern const MaskedTable kPairedKeyDomainSuffixes;
extern const MaskedTable kAllowListedDomains;

}  // namespace builtin
}  // namespace cert
