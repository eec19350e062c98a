/*
 * Attaches a shared settings object to an OpenSSL client context and installs the callbacks that
 * read it during handshakes. The context owns a heap-allocated shared pointer, stored in its extra
 * data, which keeps the settings alive for as long as the callbacks can run. The verification
 * callback gets the settings as its raw argument, while the cipher callback looks them up through
 * the connection's context. Exceptions are caught and logged inside both callbacks, because they
 * are called from OpenSSL's C code.
 */
#include "HttpTransport/TlsClientSettings.h"

#include <exception>
#include <vector>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include "Certificates/CertificateInfo.h"
#include "Core/LogMacros.h"

namespace network {
namespace {

using SettingsHolder = std::shared_ptr<const TlsClientSettings>;

// OpenSSL calls this when a context is freed, which drops that context's reference to the
// settings. For a context that never had settings the data is null, and deleting null does
// nothing.
void freeSettings(void*, void* data, CRYPTO_EX_DATA*, int, long, void*) {
    delete static_cast<SettingsHolder*>(data);
}

// The index is registered once per process, on first use, so storing and looking up always use the
// same slot.
int settingsIndex() {
    static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, freeSettings);
    return index;
}

const TlsClientSettings* settingsOf(const SSL_CTX* context) {
    auto* holder = static_cast<SettingsHolder*>(SSL_CTX_get_ex_data(context, settingsIndex()));
    return holder ? holder->get() : nullptr;
}

// Reading the errors also removes them from the calling thread's queue, oldest first, so a later
// report does not repeat them.
std::string openSslErrors() {
    std::string text;
    while (const unsigned long code = ERR_get_error()) {
        char buffer[256] = {};
        ERR_error_string_n(code, buffer, sizeof(buffer));
        if (!text.empty()) text += "; ";
        text += buffer;
    }
    return text;
}

void expectHost(X509_STORE_CTX* store, std::string host) {
    if (host.empty()) return;
    // An IPv6 host from a URL loses its brackets, since the address parser does not take them:
    // "[::1]" becomes "::1".
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(store);
    // This succeeds only when the text parses as an IP address, which is then matched against the
    // certificate's addresses; anything else goes on to be matched as a DNS name.
    if (X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) == 1) return;
    // A wildcard must fill a whole label: "*.example.com" can match, "w*.example.com" cannot.
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
}

// Call only after X509_verify_cert has succeeded: the result is marked verified without a further
// check. The store keeps ownership of the chain, and the certificates are copied out as DER.
std::shared_ptr<certificate_info> verifiedChain(X509_STORE_CTX* store, const std::string& host) {
    std::vector<std::vector<unsigned char>> chain;
    STACK_OF(X509)* certificates = X509_STORE_CTX_get0_chain(store);
    for (int i = 0; i < sk_X509_num(certificates); ++i) {
        X509* certificate = sk_X509_value(certificates, i);
        const int length = i2d_X509(certificate, nullptr);
        if (length <= 0) continue;
        std::vector<unsigned char> der(static_cast<size_t>(length));
        // i2d_X509 moves the pointer it is given past the bytes written, so it gets a separate
        // cursor.
        unsigned char* cursor = der.data();
        i2d_X509(certificate, &cursor);
        chain.push_back(std::move(der));
    }
    auto info = std::make_shared<certificate_info>(host, std::move(chain));
    info->verified = true;
    return info;
}

// Replaces OpenSSL's chain verification for the context: OpenSSL's own first, with the host
// check, then the chain check on what it verified.
int verifyServerChain(X509_STORE_CTX* store, void* argument) {
    const auto* settings = static_cast<const TlsClientSettings*>(argument);
    try {
        expectHost(store, settings->hostName);
        if (X509_verify_cert(store) != 1) {
            CORLITH_LOG_WARN("TLS chain of " << settings->hostName << " rejected: "
                                             << X509_verify_cert_error_string(X509_STORE_CTX_get_error(store)));
            // The store already holds OpenSSL's own reason for the rejection, so it is left as it
            // is.
            return 0;
        }
        if (!settings->chainCheck || settings->chainCheck(verifiedChain(store, settings->hostName))) return 1;
        CORLITH_LOG_WARN("TLS chain of " << settings->hostName << " rejected by the certificate check");
    } catch (const std::exception& e) {
        CORLITH_LOG_ERROR("Exception thrown while checking the TLS chain: " << e.what());
    } catch (...) {
        CORLITH_LOG_ERROR("Unknown exception thrown while checking the TLS chain");
    }
    // Reached when the chain check refuses or something throws. After a successful OpenSSL
    // verification the store's error is still X509_V_OK, so a reason has to be set here.
    X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
}

void reportCipher(const SSL* ssl, int where, int) {
    // OpenSSL calls this at many points of a connection; only the end of a handshake matters here.
    if ((where & SSL_CB_HANDSHAKE_DONE) == 0) return;
    const TlsClientSettings* settings = settingsOf(SSL_get_SSL_CTX(ssl));
    if (!settings || !settings->cipherNameCallback) return;
    const char* name = SSL_CIPHER_get_name(SSL_get_current_cipher(ssl));
    // The caller's callback runs inside OpenSSL's handshake: nothing may leave it.
    try {
        settings->cipherNameCallback(name ? name : "");
    } catch (const std::exception& e) {
        CORLITH_LOG_WARN("Exception thrown: " << e.what());
    } catch (...) {
        CORLITH_LOG_WARN("Unknown exception thrown");
    }
}

}  // namespace

void configureTlsClientContext(SSL_CTX* context, const std::shared_ptr<const TlsClientSettings>& settings) {
    if (!context || !settings) return;
    try {
        auto* holder = new SettingsHolder(settings);
        auto* previous = static_cast<SettingsHolder*>(SSL_CTX_get_ex_data(context, settingsIndex()));
        // Comes before the callbacks are installed, because they rely on the reference held here.
        // On failure the context is left without any of the settings.
        if (SSL_CTX_set_ex_data(context, settingsIndex(), holder) != 1) {
            delete holder;
            CORLITH_LOG_ERROR("Could not attach the TLS settings to the client context");
            return;
        }
        // Replacing extra data does not run the free function, so an earlier holder is deleted by
        // hand, once the new one is in place.
        delete previous;
        if (!settings->cipherList.empty() && SSL_CTX_set_cipher_list(context, settings->cipherList.c_str()) != 1) {
            CORLITH_LOG_WARN("TLS cipher list not applied: " << openSslErrors());
        }
        if (!settings->extraTrustedCAFile.empty() &&
            SSL_CTX_load_verify_locations(context, settings->extraTrustedCAFile.c_str(), nullptr) != 1) {
            CORLITH_LOG_WARN("Extra trusted CA file " << settings->extraTrustedCAFile
                                                      << " not loaded: " << openSslErrors());
        }
        if (settings->verifyPeer) {
            // The raw pointer stays valid through the holder attached above; the callback casts it
            // back to const.
            SSL_CTX_set_cert_verify_callback(context, verifyServerChain,
                                             const_cast<TlsClientSettings*>(settings.get()));
        }
        if (settings->cipherNameCallback) SSL_CTX_set_info_callback(context, reportCipher);
    } catch (const std::exception& e) {
        CORLITH_LOG_ERROR("Exception thrown while setting up TLS: " << e.what());
    } catch (...) {
        CORLITH_LOG_ERROR("Unknown exception thrown while setting up TLS");
    }
}

}  // namespace network
