/*
 * Answers the pinning policy's questions by looking up a public key, a certificate digest or a
 * host name in tables held in memory. The built-in tables are copied or unmasked on first use and
 * searched from front to back; the pinned keys start as a copy of the built-in list, the blocked
 * domains start empty. Functions here that alter a table raise a generation counter afterwards, so
 * a caller can tell that an answer it kept is out of date. Only the counter is atomic: table
 * changes must not overlap with queries on other threads.
 */
#include "Certificates/CertificatePinning.h"

#include <algorithm>
#include <atomic>
#include <utility>

#include "Base/StringUtils.h"
#include "Certificates/BuiltInTables.h"
#include "Certificates/TableMasking.h"

namespace cert {
namespace {

std::vector<std::string> unmask(const builtin::MaskedTable& table) {
    // The explicit size keeps zero bytes inside the masked data; a plain C-string conversion would
    // stop at the first one.
    const std::string masked(reinterpret_cast<const char*>(table.bytes), table.size);
    return splitTableEntries(maskTableText(masked, table.seed));
}

std::vector<std::string> builtInKnownRoots() {
    return std::vector<std::string>(builtin::kKnownRoots, builtin::kKnownRoots + builtin::kKnownRootCount);
}

// The fixed tables. Built on first use (thread-safe), so no other static initialiser can see
// them half made.
struct FixedTables {
    std::vector<std::string> knownRoots = builtInKnownRoots();
    std::vector<std::string> blockListedCertificates = unmask(builtin::kBlockListedCertificates);
    std::vector<std::string> pairedKeys = unmask(builtin::kPairedPublicKeys);
    std::vector<std::string> pairedKeyDomainSuffixes = unmask(builtin::kPairedKeyDomainSuffixes);
    std::vector<std::string> allowListedDomains = unmask(builtin::kAllowListedDomains);
};

FixedTables& fixedTables() {
    static FixedTables tables;
    return tables;
}

const std::vector<std::string>& defaultPublicKeyList() {
    // Stays unchanged for the whole run, so reset() can restore publicKeyList from it after
    // setPublicKeyList has replaced the working copy.
    static const std::vector<std::string> keys = unmask(builtin::kPinnedPublicKeys);
    return keys;
}

std::atomic<uint64_t> gTablesGeneration{0};

// Call after the table is altered. Relaxed order makes the count itself exact but does not publish
// the table's contents to other threads.
void tablesChanged() { gTablesGeneration.fetch_add(1, std::memory_order_relaxed); }

// Exact match, case included, so hexadecimal entries must be in lower case like the texts in
// CertificateDetails.
bool contains(const std::vector<std::string>& table, const std::string& value) {
    return std::find(table.begin(), table.end(), value) != table.end();
}

// Host names compare without regard to case, and "example.com." (the fully qualified form)
// names the same host as "example.com".
std::string canonicalHostName(const std::string& hostName) {
    std::string canonical = StringUtils::toLower(hostName);
    if (!canonical.empty() && canonical.back() == '.') canonical.pop_back();
    return canonical;
}

// The host is the domain itself or a name below it. A plain suffix or substring test would let
// "example.com.attacker.net" or "attackerexample.com" stand in for "example.com".
bool isHostInDomain(const std::string& hostName, const std::string& domain) {
    std::string bare = canonicalHostName(domain);
    if (!bare.empty() && bare.front() == '.') bare.erase(0, 1);
    const std::string host = canonicalHostName(hostName);
    if (bare.empty() || host.empty()) return false;
    return host == bare || StringUtils::endsWith(host, "." + bare);
}

}  // namespace

namespace overrideable {
std::vector<std::string> publicKeyList = defaultPublicKeyList();
}  // namespace overrideable

std::vector<std::string> corlithBlocklistedDomains;

bool validateCertificate(const std::string& publicKey) {
    if (publicKey.empty()) return false;
    return contains(overrideable::publicKeyList, publicKey);
}

bool validateCertificate(const std::string& publicKey, const std::string& hostName) {
    if (publicKey.empty()) return false;
    const FixedTables& tables = fixedTables();
    if (!contains(tables.pairedKeys, publicKey)) return false;
    // Keys and suffixes are not matched by position: any paired key is accepted for a host under
    // any of the suffixes.
    return std::any_of(tables.pairedKeyDomainSuffixes.begin(), tables.pairedKeyDomainSuffixes.end(),
                       [&](const std::string& suffix) { return isHostInDomain(hostName, suffix); });
}

bool validateCertificateDomain(const std::string& hostName) {
    if (hostName.empty()) return false;
    const auto& domains = fixedTables().allowListedDomains;
    return std::any_of(domains.begin(), domains.end(),
                       [&](const std::string& domain) { return isHostInDomain(hostName, domain); });
}

bool doesCertificateHaveKnownRoot(const std::string& sha256) { return contains(fixedTables().knownRoots, sha256); }

bool isCertificateInBlockList(const std::string& sha256) {
    return contains(fixedTables().blockListedCertificates, sha256);
}

bool validateDomainIsBlockList(const std::string& hostName) {
    if (hostName.empty()) return false;
    for (const auto& entry : corlithBlocklistedDomains) {
        // An empty entry blocks every non-empty host.
        if (entry.empty()) return true;
        if (entry.size() > hostName.size()) continue;
        // Matches anywhere in the name, case included: "ads.net" blocks "x.ads.net" and also
        // "ads.network.org".
        if (hostName.find(entry) != std::string::npos) return true;
    }
    return false;
}

void addDomainToBlockList(const std::string& domain) {
    corlithBlocklistedDomains.push_back(domain);
    tablesChanged();
}

void setPublicKeyList(const std::vector<std::string>& keys) {
    // Passing the live list itself changes nothing, so the generation stays as it is.
    if (&keys == &overrideable::publicKeyList) return;
    overrideable::publicKeyList = keys;
    tablesChanged();
}

uint64_t pinningTablesGeneration() { return gTablesGeneration.load(std::memory_order_relaxed); }

std::size_t PinningTablesTestAPI::knownRootCount() { return fixedTables().knownRoots.size(); }

void PinningTablesTestAPI::addKnownRoot(const std::string& sha256) {
    fixedTables().knownRoots.push_back(sha256);
    tablesChanged();
}

void PinningTablesTestAPI::setBlockListedCertificates(std::vector<std::string> sha256s) {
    fixedTables().blockListedCertificates = std::move(sha256s);
    tablesChanged();
}

void PinningTablesTestAPI::setPairedKeys(std::vector<std::string> keys, std::vector<std::string> domainSuffixes) {
    fixedTables().pairedKeys = std::move(keys);
    fixedTables().pairedKeyDomainSuffixes = std::move(domainSuffixes);
    tablesChanged();
}

void PinningTablesTestAPI::setAllowListedDomains(std::vector<std::string> domains) {
    fixedTables().allowListedDomains = std::move(domains);
    tablesChanged();
}

void PinningTablesTestAPI::reset() {
    // Runs the member initialisers again and assigns into the same object, so references from
    // fixedTables() stay valid.
    fixedTables() = FixedTables();
    overrideable::publicKeyList = defaultPublicKeyList();
    corlithBlocklistedDomains.clear();
    // The counter moves on instead of returning to 0, so answers kept under an earlier number do
    // not pass for current ones.
    tablesChanged();
}

}  // namespace cert
