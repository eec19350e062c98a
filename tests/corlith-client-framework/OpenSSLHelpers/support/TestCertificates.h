#pragma once

// Certificates made at test time with the `openssl` command line (run with an argument
// vector, never through a shell) in a private temporary folder. A certificate is made on first
// use, with its issuer, so a test pays only for what it touches. RSA keys, the slow part, are
// made once per build into the build tree (CORLITH_TEST_PKI_DIR) by the same command line
// and handed out in turn, so no two certificates of a test process share a key. The shared
// certificates of TestPki are made once per build tree too, each with a key of its own: the
// first test process that needs one makes it and keeps it there, and every later one reads it.

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "platform/system/Process.h"

namespace testing_certs {

using Der = std::vector<unsigned char>;
using Clock = std::chrono::system_clock;

struct KeyType {
    enum class Kind { Rsa, Ec, Generated } kind = Kind::Ec;
    int rsaBits = 2048;
    // `openssl genpkey` options for a Generated key, e.g. {"-algorithm", "ED25519"}.
    std::vector<std::string> genpkeyOptions;

    static KeyType rsa(int bits) { return {Kind::Rsa, bits, {}}; }
    static KeyType ec() { return {Kind::Ec, 0, {}}; }
    static KeyType generated(std::vector<std::string> options) { return {Kind::Generated, 0, std::move(options)}; }
};

struct CertificateRecipe {
    std::string subject;  // "/CN=..."
    KeyType key = KeyType::ec();
    std::string issuer;  // the name of another certificate; empty for a self-signed one
    // Lines of an OpenSSL extension section; empty gives a certificate without extensions.
    std::string extensions;
    Clock::duration notBefore = -std::chrono::hours(24);  // relative to the time it is made
    Clock::duration notAfter = std::chrono::hours(24 * 365);
};

struct TestCertificate {
    std::string name;
    std::string pemPath;
    std::string keyPath;
    std::string pem;
    Der der;
};

const char* const kCaExtensions =
    "basicConstraints = critical, CA:true\n"
    "keyUsage = critical, keyCertSign, cRLSign\n"
    "subjectKeyIdentifier = hash\n";

inline std::string serverExtensions(const std::string& dnsName) {
    return "basicConstraints = CA:false\n"
           "keyUsage = digitalSignature, keyEncipherment\n"
           "extendedKeyUsage = serverAuth\n"
           "subjectAltName = DNS:" +
           dnsName + "\n";
}

class CertificateFactory {
public:
    CertificateFactory() {
        namespace fs = std::filesystem;
        std::random_device random;
        mFolder = (fs::temp_directory_path() / ("corlith-certs-" + std::to_string(random()) + std::to_string(random())))
                      .string();
        fs::create_directories(mFolder);
        write("ca.cnf",
              "[ca]\n"
              "default_ca = local\n"
              "[local]\n"
              "database = index.txt\n"
              "new_certs_dir = issued\n"
              "serial = serial\n"
              "default_md = sha256\n"
              "policy = anything\n"
              "preserve = yes\n"
              "unique_subject = no\n"
              "email_in_dn = no\n"
              "[anything]\n"
              "commonName = optional\n"
              "organizationName = optional\n");
        write("index.txt", "");
        // Serial numbers of their own, so certificates made by different factories from one
        // issuer (the shared ones among them) never share issuer and serial.
        char serial[17];
        std::snprintf(serial, sizeof serial, "%08x%08x", static_cast<unsigned>(random()) & 0x7fffffffu,
                      static_cast<unsigned>(random()));
        write("serial", std::string(serial) + "\n");
        fs::create_directories(mFolder + "/issued");
    }
    ~CertificateFactory() {
        std::error_code ignored;
        std::filesystem::remove_all(mFolder, ignored);
    }
    CertificateFactory(const CertificateFactory&) = delete;
    CertificateFactory& operator=(const CertificateFactory&) = delete;

    const std::string& folder() const { return mFolder; }

    // Makes `name` (once) from `recipe`; its issuer must have been made or declared before.
    // An RSA key comes from the build's pool unless `freshKey` is set. The issuer signs with
    // `digest` ("sha1", ...), or with the configuration's sha256 when it is empty.
    const TestCertificate& make(const std::string& name, const CertificateRecipe& recipe, bool freshKey = false,
                                const std::string& digest = "") {
        auto found = mMade.find(name);
        if (found != mMade.end()) return found->second;
        if (!recipe.issuer.empty() && !mMade.count(recipe.issuer))
            throw std::runtime_error("unknown issuer " + recipe.issuer);

        TestCertificate made;
        made.name = name;
        made.keyPath = mFolder + "/" + name + ".key";
        made.pemPath = mFolder + "/" + name + ".pem";
        const std::string request = mFolder + "/" + name + ".csr";

        if (recipe.key.kind == KeyType::Kind::Rsa) {
            if (freshKey || !takePooledRsaKey(recipe.key.rsaBits, made.keyPath))
                openssl({"genpkey", "-algorithm", "RSA", "-pkeyopt",
                         "rsa_keygen_bits:" + std::to_string(recipe.key.rsaBits), "-out", made.keyPath});
        } else if (recipe.key.kind == KeyType::Kind::Generated) {
            std::vector<std::string> args = {"genpkey"};
            args.insert(args.end(), recipe.key.genpkeyOptions.begin(), recipe.key.genpkeyOptions.end());
            args.insert(args.end(), {"-out", made.keyPath});
            openssl(args);
        } else {
            openssl({"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", made.keyPath});
        }
        openssl({"req", "-new", "-key", made.keyPath, "-subj", recipe.subject, "-out", request});

        const auto now = Clock::now();
        std::vector<std::string> args = {"ca",
                                         "-batch",
                                         "-notext",
                                         "-config",
                                         "ca.cnf",
                                         "-in",
                                         request,
                                         "-out",
                                         made.pemPath,
                                         "-startdate",
                                         asn1Time(now + recipe.notBefore),
                                         "-enddate",
                                         asn1Time(now + recipe.notAfter)};
        if (recipe.issuer.empty()) {
            args.insert(args.end(), {"-selfsign", "-keyfile", made.keyPath});
        } else {
            const TestCertificate& issuer = mMade.at(recipe.issuer);
            args.insert(args.end(), {"-cert", issuer.pemPath, "-keyfile", issuer.keyPath});
        }
        if (!digest.empty()) args.insert(args.end(), {"-md", digest});
        if (!recipe.extensions.empty()) {
            const std::string extensions = write(name + ".ext", "[v3]\n" + recipe.extensions);
            args.insert(args.end(), {"-extfile", extensions, "-extensions", "v3"});
        }
        openssl(args);

        made.pem = read(made.pemPath);
        made.der = derOfPem(made.pem);
        return mMade.emplace(name, std::move(made)).first->second;
    }

    const TestCertificate& get(const std::string& name) const { return mMade.at(name); }
    bool has(const std::string& name) const { return mMade.count(name) != 0; }

    // Takes a certificate made elsewhere (its PEM and key files) as `name`.
    const TestCertificate& adopt(const std::string& name, const std::string& pemPath, const std::string& keyPath) {
        TestCertificate adopted;
        adopted.name = name;
        adopted.pemPath = pemPath;
        adopted.keyPath = keyPath;
        adopted.pem = read(pemPath);
        adopted.der = derOfPem(adopted.pem);
        return mMade[name] = std::move(adopted);
    }

    // Runs the openssl command line in the factory's folder and returns its standard output;
    // throws with its error output when it fails.
    std::string openssl(const std::vector<std::string>& args) {
        platform::ProcessOptions options;
        options.arguments = {"openssl"};
        options.arguments.insert(options.arguments.end(), args.begin(), args.end());
        options.workingFolder = mFolder;
        options.output = platform::StreamTarget::pipe();
        options.error = platform::StreamTarget::pipe();
        // Keeps anything the tool might write for its user inside the folder.
        options.environment["HOME"] = mFolder;
        platform::ProcessRun run;
        const std::error_code error = platform::Process::run(options, run);
        if (error || !run.exit.succeeded()) {
            std::string command = "openssl";
            for (const auto& arg : args) command += " " + arg;
            throw std::runtime_error(command + " failed: " + (error ? error.message() : run.errorOutput));
        }
        return run.output;
    }

    // The SHA-256 or SHA-1 fingerprint as the command line computes it, lower-case, no colons.
    std::string fingerprint(const std::string& name, const std::string& digest = "-sha256") {
        std::string text = openssl({"x509", "-in", get(name).pemPath, "-noout", "-fingerprint", digest});
        text = text.substr(text.find('=') + 1);
        std::string hex;
        for (char c : text) {
            if (std::isxdigit(static_cast<unsigned char>(c))) hex.push_back(static_cast<char>(std::tolower(c)));
        }
        return hex;
    }

    // The RSA modulus of the certificate's key as the command line prints it, as big-endian
    // bytes without leading zeros.
    Der rsaModulus(const std::string& name) {
        std::string text = openssl({"x509", "-in", get(name).pemPath, "-noout", "-modulus"});
        text = text.substr(text.find('=') + 1);
        Der bytes;
        for (std::size_t i = 0; i + 1 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i])); i += 2) {
            bytes.push_back(static_cast<unsigned char>(std::stoi(text.substr(i, 2), nullptr, 16)));
        }
        return bytes;
    }

    std::string write(const std::string& name, const std::string& content) const {
        const std::string path = mFolder + "/" + name;
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }

    static std::string read(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

private:
    // The bytes of the first PEM block: its base64 lines decoded (RFC 7468). The command line
    // would do the same, at the cost of a process per certificate.
    static Der derOfPem(const std::string& pem) {
        const size_t begin = pem.find("-----BEGIN ");
        const size_t bodyStart = pem.find('\n', begin);
        const size_t end = pem.find("-----END ", bodyStart);
        if (begin == std::string::npos || bodyStart == std::string::npos || end == std::string::npos)
            throw std::runtime_error("not a PEM block");
        Der der;
        unsigned value = 0;
        int bits = 0;
        for (size_t i = bodyStart; i < end; ++i) {
            const char c = pem[i];
            int digit = -1;
            if (c >= 'A' && c <= 'Z')
                digit = c - 'A';
            else if (c >= 'a' && c <= 'z')
                digit = c - 'a' + 26;
            else if (c >= '0' && c <= '9')
                digit = c - '0' + 52;
            else if (c == '+')
                digit = 62;
            else if (c == '/')
                digit = 63;
            if (digit < 0) continue;  // line breaks and padding
            value = (value << 6) | static_cast<unsigned>(digit);
            bits += 6;
            if (bits >= 8) {
                bits -= 8;
                der.push_back(static_cast<unsigned char>((value >> bits) & 0xff));
            }
        }
        return der;
    }

    // Copies the next unused key of that size from the build's pool; false when the pool has
    // none left (or there is no pool), and the caller makes one.
    bool takePooledRsaKey(int bits, const std::string& keyPath) {
#ifdef CORLITH_TEST_PKI_DIR
        static std::mutex mutex;
        static std::map<int, int> taken;  // process-wide: factories must not share keys either
        int index = 0;
        {
            std::lock_guard<std::mutex> lock(mutex);
            index = ++taken[bits];
        }
        const std::string pooled =
            std::string(CORLITH_TEST_PKI_DIR) + "/rsa-" + std::to_string(bits) + "-" + std::to_string(index) + ".key";
        std::error_code error;
        return std::filesystem::copy_file(pooled, keyPath, error);
#else
        (void)bits;
        (void)keyPath;
        return false;
#endif
    }

    static std::string asn1Time(Clock::time_point when) {
        const std::time_t seconds = Clock::to_time_t(when);
        char buffer[32] = {};
        std::strftime(buffer, sizeof(buffer), "%Y%m%d%H%M%SZ", std::gmtime(&seconds));
        return buffer;
    }

    std::string mFolder;
    std::map<std::string, TestCertificate> mMade;
};

// The certificates most tests share: a test root (EC P-256), an intermediate (RSA 2048) and
// leaves for the usage and key-size variants, all below "server.test" unless named otherwise.
class TestPki {
public:
    static TestPki& instance() {
        static TestPki pki;
        return pki;
    }

    CertificateFactory& factory() { return mFactory; }

    const TestCertificate& root() {
        return shared("root", {"/CN=Corlith Test Root/O=Corlith Tests", KeyType::ec(), "", kCaExtensions});
    }
    const TestCertificate& intermediate() {
        root();
        return shared("intermediate",
                      {"/CN=Corlith Test Intermediate/O=Corlith Tests", KeyType::rsa(2048), "root", kCaExtensions});
    }
    // A leaf below the intermediate, made once per name.
    const TestCertificate& leaf(const std::string& name, const std::string& extensions,
                                KeyType key = KeyType::rsa(2048)) {
        intermediate();
        return shared(name, {"/CN=" + name + ".server.test", key, "intermediate", extensions});
    }
    const TestCertificate& serverLeaf() { return leaf("server", serverExtensions("server.server.test")); }

    // Leaf, intermediate, root: a chain as a TLS server presents it.
    std::vector<Der> chain(const TestCertificate& leafCertificate) {
        return {leafCertificate.der, intermediate().der, root().der};
    }

private:
    TestPki() = default;

    // The certificate from the build tree's store when it holds one made from this very recipe
    // (below this very issuer) within the last half year, else made here and put there. The
    // store is locked while a process looks and makes, so no two make the same one.
    const TestCertificate& shared(const std::string& name, const CertificateRecipe& recipe) {
        if (mFactory.has(name)) return mFactory.get(name);
#ifdef CORLITH_TEST_PKI_DIR
        namespace fs = std::filesystem;
        const fs::path store = fs::path(CORLITH_TEST_PKI_DIR) / "shared";
        std::error_code error;
        fs::create_directories(store, error);
        const int lock = ::open((store / ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (lock >= 0 && ::flock(lock, LOCK_EX) == 0) {
            struct Unlock {
                int fd;
                ~Unlock() { ::close(fd); }
            } unlock{lock};
            std::string identity = recipe.subject + "|" + std::to_string(static_cast<int>(recipe.key.kind)) + "|" +
                                   std::to_string(recipe.key.rsaBits) + "|" + recipe.extensions + "|" +
                                   std::to_string(recipe.notBefore.count()) + "|" +
                                   std::to_string(recipe.notAfter.count());
            for (const std::string& option : recipe.key.genpkeyOptions) identity += "|" + option;
            if (!recipe.issuer.empty()) identity += "|" + mFactory.get(recipe.issuer).pem;
            char digest[17];
            std::snprintf(digest, sizeof digest, "%016zx", std::hash<std::string>{}(identity));
            const fs::path pem = store / (name + "-" + digest + ".pem");
            const fs::path key = store / (name + "-" + digest + ".key");
            const auto halfAYearAgo = fs::file_time_type::clock::now() - std::chrono::hours(24 * 182);
            if (fs::exists(pem, error) && fs::exists(key, error) && fs::last_write_time(pem, error) > halfAYearAgo)
                return mFactory.adopt(name, pem.string(), key.string());
            // A key of its own: pooled keys are handed out per process, and the stored
            // certificate meets those of other processes.
            const TestCertificate& made = mFactory.make(name, recipe, true);
            // Complete files or none: written aside, then renamed into place.
            fs::copy_file(made.keyPath, key.string() + ".part", fs::copy_options::overwrite_existing, error);
            if (!error)
                fs::copy_file(made.pemPath, pem.string() + ".part", fs::copy_options::overwrite_existing, error);
            if (!error) fs::rename(key.string() + ".part", key, error);
            if (!error) fs::rename(pem.string() + ".part", pem, error);
            return made;
        }
        if (lock >= 0) ::close(lock);
#endif
        return mFactory.make(name, recipe);
    }

    CertificateFactory mFactory;
};

}  // namespace testing_certs
