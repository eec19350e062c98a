// Build-time generator of the certificate tables compiled into corlith_certificates.
//
//   corlith-gen-certificate-tables --bundle <PEM trust store> --data <pinning-tables.txt> --out <file.cpp>
//
// Known roots: the SHA-256 of every certificate's DER in the trust store, lower-case hex,
// sorted and without duplicates. The other tables come from the data file and are written
// masked. Exits non-zero, writing nothing, on an unreadable or empty trust store and on any
// malformed data line, so a broken table never reaches a build.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "Certificates/TableMasking.h"

namespace {

struct Section {
    const char* name;      // header in the data file
    const char* variable;  // cert::builtin:: name
    enum class Form { Fingerprint, Key, Domain } form;
};

const Section kSections[] = {
    {"block-listed-certificates", "kBlockListedCertificates", Section::Form::Fingerprint},
    {"pinned-public-keys", "kPinnedPublicKeys", Section::Form::Key},
    {"paired-public-keys", "kPairedPublicKeys", Section::Form::Key},
    {"paired-key-domain-suffixes", "kPairedKeyDomainSuffixes", Section::Form::Domain},
    {"allow-listed-domains", "kAllowListedDomains", Section::Form::Domain},
};

bool isLowerHex(const std::string& text) {
    return !text.empty() && std::all_of(text.begin(), text.end(),
                                        [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool isDomain(const std::string& text) {
    if (text.empty() || text.front() == '.' || text.back() == '.') return false;
    if (text.find("..") != std::string::npos) return false;
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.'; });
}

bool validEntry(Section::Form form, const std::string& entry) {
    switch (form) {
        case Section::Form::Fingerprint: return entry.size() == 64 && isLowerHex(entry);
        case Section::Form::Key: return entry.size() % 2 == 0 && isLowerHex(entry);
        case Section::Form::Domain: return isDomain(entry);
    }
    return false;
}

std::string trim(const std::string& text) {
    const auto first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos) return {};
    const auto last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}

bool readData(const std::string& path, std::map<std::string, std::vector<std::string>>& tables) {
    std::ifstream in(path);
    if (!in) {
        std::cerr << path << ": cannot be read\n";
        return false;
    }
    const Section* current = nullptr;
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
        line = trim(line);
        if (line.empty() || line[0] == '#') continue;
        if (line.front() == '[' && line.back() == ']') {
            const std::string name = line.substr(1, line.size() - 2);
            current = nullptr;
            for (const auto& section : kSections) {
                if (name == section.name) current = &section;
            }
            if (!current) {
                std::cerr << path << ":" << number << ": unknown section [" << name << "]\n";
                return false;
            }
            continue;
        }
        if (!current) {
            std::cerr << path << ":" << number << ": entry outside a section\n";
            return false;
        }
        if (!validEntry(current->form, line)) {
            std::cerr << path << ":" << number << ": not a valid entry of [" << current->name << "]: " << line << "\n";
            return false;
        }
        tables[current->name].push_back(line);
    }
    return true;
}

bool readKnownRoots(const std::string& path, std::vector<std::string>& roots) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_file(path.c_str(), "r"), &BIO_free);
    if (!bio) {
        std::cerr << path << ": cannot be read\n";
        return false;
    }
    std::set<std::string> unique;
    while (X509* certificate = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        const bool ok = X509_digest(certificate, EVP_sha256(), digest, &length) == 1;
        X509_free(certificate);
        if (!ok) {
            std::cerr << path << ": a certificate could not be digested\n";
            return false;
        }
        std::ostringstream hex;
        for (unsigned int i = 0; i < length; ++i) {
            static const char kDigits[] = "0123456789abcdef";
            hex << kDigits[digest[i] >> 4] << kDigits[digest[i] & 0x0f];
        }
        unique.insert(hex.str());
    }
    // The loop ends on "no start line" at the end of the file; anything else is damage.
    const unsigned long error = ERR_peek_last_error();
    if (error != 0 && ERR_GET_REASON(error) != PEM_R_NO_START_LINE) {
        std::cerr << path << ": damaged certificate block\n";
        return false;
    }
    ERR_clear_error();
    if (unique.empty()) {
        std::cerr << path << ": holds no certificate\n";
        return false;
    }
    roots.assign(unique.begin(), unique.end());
    return true;
}

uint32_t seedFor(const std::string& name) {
    uint32_t hash = 2166136261u;  // FNV-1a
    for (unsigned char c : name) {
        hash ^= c;
        hash *= 16777619u;
    }
    return hash;
}

void writeTable(std::ostream& out, const Section& section, const std::vector<std::string>& entries) {
    const uint32_t seed = seedFor(section.name);
    const std::string masked = cert::maskTableText(cert::joinTableEntries(entries), seed);
    out << "// [" << section.name << "]: " << entries.size() << " entries\n";
    out << "const unsigned char " << section.variable << "Bytes[] = {";
    for (std::size_t i = 0; i < masked.size(); ++i) {
        if (i % 16 == 0) out << "\n    ";
        out << static_cast<unsigned>(static_cast<unsigned char>(masked[i])) << ",";
    }
    // A zero-length array is not C++: an empty table gets one byte that its size leaves out.
    out << (masked.empty() ? "0" : "") << "\n};\n";
    out << "const MaskedTable " << section.variable << " = {" << section.variable << "Bytes, " << masked.size() << ", "
        << seed << "u};\n\n";
}

}  // namespace

int main(int argc, char** argv) {
    std::string bundle, data, output;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        if (option == "--bundle")
            bundle = argv[i + 1];
        else if (option == "--data")
            data = argv[i + 1];
        else if (option == "--out")
            output = argv[i + 1];
    }
    if (bundle.empty() || data.empty() || output.empty()) {
        std::cerr << "usage: " << argv[0] << " --bundle <trust store> --data <tables> --out <file.cpp>\n";
        return 2;
    }

    std::vector<std::string> roots;
    std::map<std::string, std::vector<std::string>> tables;
    if (!readKnownRoots(bundle, roots) || !readData(data, tables)) return 1;

    std::ostringstream out;
    out << "// Generated at build time by corlith-gen-certificate-tables from " << bundle << " and\n"
        << "// " << data << ". Do not edit.\n\n"
        << "#include \"Certificates/BuiltInTables.h\"\n\n"
        << "namespace cert {\nnamespace builtin {\n\n"
        << "// " << roots.size() << " known roots\n"
        << "const char* const kKnownRoots[] = {\n";
    for (const auto& root : roots) out << "    \"" << root << "\",\n";
    out << "};\nconst std::size_t kKnownRootCount = " << roots.size() << ";\n\n";
    for (const auto& section : kSections) writeTable(out, section, tables[section.name]);
    out << "}  // namespace builtin\n}  // namespace cert\n";

    const std::string temporary = output + ".tmp";
    {
        std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
        file << out.str();
        if (!file) {
            std::cerr << temporary << ": cannot be written\n";
            return 1;
        }
    }
    std::error_code error;
    std::filesystem::rename(temporary, output, error);
    if (error) {
        std::cerr << output << ": " << error.message() << "\n";
        return 1;
    }
    return 0;
}
