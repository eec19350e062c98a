#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The tables of the certificate-pinning policy and their look-ups.
//
// Fixed tables: known roots (the build machine's trust store), block-listed certificates,
// pinned public keys, paired public keys with their domain suffixes and allow-listed domains
// (compiled in). Two tables change at run time, without a lock: the pinned-key list
// (setPublicKeyList) and the block-listed domains (addDomainToBlockList). Change them only while
// no chain is being verified, e.g. before the first request; the look-ups may otherwise run on
// any number of threads at once. Fingerprints and keys are compared as whole strings, byte for
// byte; computed ones are lower-case.
//
// Domain entries match a host that equals the entry or lies below it ("a.example.com" for
// "example.com"); "example.com.attacker.net" or "badexample.com" never match "example.com".
namespace cert {

namespace overrideable {
// The pinned public keys (PublicKeyDetails::keyHex form); starts as the built-in list.
extern std::vector<std::string> publicKeyList;
}  // namespace overrideable

// Block-listed domains added at run time; a host that contains an entry anywhere is refused.
// Starts empty and only grows.
extern std::vector<std::string> corlithBlocklistedDomains;

// The key is in the pinned-key list (false for an empty key).
bool validateCertificate(const std::string& publicKey);
// The key is one of the paired keys and the host is one of their domains (false for an empty
// key or host).
bool validateCertificate(const std::string& publicKey, const std::string& hostName);
// The host is allow-listed (false for an empty host).
bool validateCertificateDomain(const std::string& hostName);
bool doesCertificateHaveKnownRoot(const std::string& sha256);
bool isCertificateInBlockList(const std::string& sha256);
// The host contains a block-listed domain (false for an empty host; an empty entry matches
// every other host).
bool validateDomainIsBlockList(const std::string& hostName);
void addDomainToBlockList(const std::string& domain);
// Replaces the whole pinned-key list; the built-in default stays as it was.
void setPublicKeyList(const std::vector<std::string>& keys);
// Moves on with every change of a table, so that what was judged under the tables before (a
// kept connection, a kept client) can be told from what the tables say now. Any thread.
uint64_t pinningTablesGeneration();

// Table changes for tests; same threading rule as the run-time tables.
struct PinningTablesTestAPI {
    static std::size_t knownRootCount();
    static void addKnownRoot(const std::string& sha256);
    static void setBlockListedCertificates(std::vector<std::string> sha256s);
    static void setPairedKeys(std::vector<std::string> keys, std::vector<std::string> domainSuffixes);
    static void setAllowListedDomains(std::vector<std::string> domains);
    // Every table back to its built-in content, the run-time ones included.
    static void reset();
};

}  // namespace cert
