/*
 * Verifies a server's DER certificates with OpenSSL against one store of anchors shared by the
 * process. Each evaluation decodes the sent certificates, takes its own reference to the store,
 * sets the purpose, level and host on a fresh context, verifies, and copies the built chain out as
 * DER. The store pointer is read and replaced under a mutex, while verification runs outside it,
 * so replacing the anchors leaves a running evaluation on the store it began with.
 */
#include "platform/system/TrustEvaluation.h"

#include <memory>
#include <mutex>

#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

namespace platform {
namespace {

struct StoreFree {
    void operator()(X509_STORE* store) const { X509_STORE_free(store); }
};
struct StoreContextFree {
    void operator()(X509_STORE_CTX* context) const { X509_STORE_CTX_free(context); }
};
struct CertificateStackFree {
    // Frees the certificates along with the stack, so a certificate once pushed belongs to it.
    void operator()(STACK_OF(X509) * stack) const { sk_X509_pop_free(stack, X509_free); }
};
using StorePtr = std::unique_ptr<X509_STORE, StoreFree>;

std::mutex gStoreMutex;
// The store evaluations use; shared with running evaluations, which keep a reference.
X509_STORE* gStore = nullptr;

X509* decode(const DerCertificate& der) {
    // d2i_X509 advances the pointer it is given, hence the separate cursor.
    const unsigned char* cursor = der.data();
    return d2i_X509(nullptr, &cursor, static_cast<long>(der.size()));
}

// The store to evaluate with, with a reference for the caller; null when none can be made.
X509_STORE* currentStore() {
    std::lock_guard<std::mutex> lock(gStoreMutex);
    if (!gStore) {
        StorePtr store(X509_STORE_new());
        // On failure gStore stays null, so the next evaluation tries again.
        if (!store || X509_STORE_set_default_paths(store.get()) != 1) return nullptr;
        gStore = store.release();
    }
    // Taken under the lock, or an override could free the store between the read and the new
    // reference.
    X509_STORE_up_ref(gStore);
    return gStore;
}

void expectHost(X509_VERIFY_PARAM* param, std::string host) {
    // "[::1]" becomes "::1", the form the address parser takes.
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    // Succeeds only for an address; any other text goes on as a DNS name.
    if (X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) == 1) return;
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
}

}  // namespace

std::error_code evaluateServerTrust(const std::vector<DerCertificate>& chain, const std::string& host,
                                    int securityLevel, ServerTrust& trust) {
    if (chain.empty()) return std::make_error_code(std::errc::invalid_argument);
    std::unique_ptr<STACK_OF(X509), CertificateStackFree> sent(sk_X509_new_null());
    if (!sent) return std::make_error_code(std::errc::not_enough_memory);
    for (const DerCertificate& der : chain) {
        X509* certificate = decode(der);
        if (!certificate) return std::make_error_code(std::errc::invalid_argument);
        if (sk_X509_push(sent.get(), certificate) <= 0) {
            X509_free(certificate);
            return std::make_error_code(std::errc::not_enough_memory);
        }
    }
    StorePtr store(currentStore());
    // Declared after the stack and the store, so it is destroyed before what it points to.
    std::unique_ptr<X509_STORE_CTX, StoreContextFree> context(X509_STORE_CTX_new());
    if (!store || !context ||
        X509_STORE_CTX_init(context.get(), store.get(), sk_X509_value(sent.get(), 0), sent.get()) != 1) {
        return std::make_error_code(std::errc::not_enough_memory);
    }
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(context.get());
    X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
    // Without a level OpenSSL checks no key size or signature digest at all.
    X509_VERIFY_PARAM_set_auth_level(param, securityLevel < 0 ? 0 : securityLevel);
    expectHost(param, host);

    ServerTrust result;
    result.trusted = X509_verify_cert(context.get()) == 1;
    result.verificationError = result.trusted ? X509_V_OK : X509_STORE_CTX_get_error(context.get());
    // Still owned by the context, and null if no chain was built.
    STACK_OF(X509)* built = X509_STORE_CTX_get0_chain(context.get());
    for (int i = 0; built && i < sk_X509_num(built); ++i) {
        // Null makes i2d_X509 allocate the buffer, which is freed below.
        unsigned char* der = nullptr;
        const int length = i2d_X509(sk_X509_value(built, i), &der);
        if (length > 0) result.evaluatedChain.emplace_back(der, der + length);
        OPENSSL_free(der);
    }
    trust = std::move(result);
    return std::error_code();
}

void overrideTrustAnchors(std::optional<std::vector<DerCertificate>> anchors) {
    X509_STORE* replaced = nullptr;
    StorePtr store;
    if (anchors) {
        store.reset(X509_STORE_new());
        for (const DerCertificate& der : *anchors) {
            X509* certificate = decode(der);
            if (!certificate) continue;
            X509_STORE_add_cert(store.get(), certificate);
            // The store holds its own reference, so this one is given up.
            X509_free(certificate);
        }
    }
    {
        std::lock_guard<std::mutex> lock(gStoreMutex);
        replaced = gStore;
        // Without anchors this is null, and the next evaluation loads the system's store again; an
        // empty list instead gives a store that trusts nothing.
        gStore = store.release();
    }
    X509_STORE_free(replaced);
}

}  // namespace platform
