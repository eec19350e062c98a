#include "HttpTransport/TlsContext.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <tuple>
#include <utility>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include "Core/LogMacros.h"
#include "HttpTransport/ChainVerification.h"
#include "platform/system/FileIdentity.h"

namespace network {
namespace transport {
namespace {

struct StoreFree {
    void operator()(X509_STORE* store) const { X509_STORE_free(store); }
};
using StorePtr = std::unique_ptr<X509_STORE, StoreFree>;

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

int verifyIndex() {
    static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

int sessionSinkIndex() {
    static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

// OpenSSL's word that the server gave `ssl` a session; 1 takes the session's reference.
int receiveSession(SSL* ssl, SSL_SESSION* session) {
    auto* sink = static_cast<tls_session_sink*>(SSL_get_ex_data(ssl, sessionSinkIndex()));
    if (!sink) return 0;
    sink->received(session);
    return 1;
}

bool askCallback(tls_verify_callback& callback, X509_STORE_CTX* context) {
    try {
        return callback.verify(context);
    } catch (const std::exception& e) {
        CORLITH_LOG_ERROR("Exception thrown while verifying a server chain: " << e.what());
    } catch (...) {
        CORLITH_LOG_ERROR("Unknown exception thrown while verifying a server chain");
    }
    return false;
}

// The transport's chain verification, in place of OpenSSL's: the callback attached to the
// connection runs OpenSSL's verification itself and adds its own checks.
int verifyServerChain(X509_STORE_CTX* context, void*) {
    SSL* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(context, SSL_get_ex_data_X509_STORE_CTX_idx()));
    auto* callback = ssl ? static_cast<tls_verify_callback*>(SSL_get_ex_data(ssl, verifyIndex())) : nullptr;
    // Without a callback the connection does not validate certificates.
    if (!callback) return 1;
    // The checks leave errors of their own in the thread's queue (a certificate folder's
    // look-up: "search only supported for directories"), before the one the handshake adds when
    // it fails here; the TLS stream reports the first in the queue, so they go.
    ERR_set_mark();
    const bool accepted = askCallback(*callback, context);
    ERR_pop_to_mark();
    if (accepted) return 1;
    if (X509_STORE_CTX_get_error(context) == X509_V_OK) {
        X509_STORE_CTX_set_error(context, X509_V_ERR_APPLICATION_VERIFICATION);
    }
    return 0;
}

// Whether the anchors of the certificate bundle in use are found in the certificate folders
// in use: the bundle is the system's own and the system's folder is among them (the system
// writes both from one list of anchors). Otherwise the bundle is read whole.
bool bundleAnchorsAreInFolders() {
    namespace fs = std::filesystem;
    std::error_code error;
    const fs::path systemBundle = fs::canonical(X509_get_default_cert_file(), error);
    if (error) return false;
    const char* named = std::getenv(X509_get_default_cert_file_env());
    if (named && fs::canonical(named, error) != systemBundle) return false;
    if (error) return false;
    const fs::path systemFolder = fs::canonical(X509_get_default_cert_dir(), error);
    if (error) return false;
    const char* folders = std::getenv(X509_get_default_cert_dir_env());
    const std::string list = folders ? folders : X509_get_default_cert_dir();
    for (size_t start = 0; start <= list.size();) {
        const size_t end = std::min(list.find(':', start), list.size());
        const fs::path folder = fs::canonical(list.substr(start, end - start), error);
        if (!error && folder == systemFolder) return true;
        start = end + 1;
    }
    return false;
}

// The system's trust store, made once. The system's certificate folder holds every anchor of
// its bundle under the hash of its subject name, and OpenSSL reads from it only the few a chain
// names; parsing the whole bundle took 20-30 ms of every process's start (about a quarter of the start
// of a whole transfer program before its first connection). Another bundle, or the system's
// without its folder, is still read whole.
X509_STORE* systemStore() {
    static X509_STORE* const store = [] {
        X509_STORE* made = X509_STORE_new();
        if (!made) return made;
        X509_LOOKUP* folder = X509_STORE_add_lookup(made, X509_LOOKUP_hash_dir());
        if (!folder || X509_LOOKUP_add_dir(folder, nullptr, X509_FILETYPE_DEFAULT) != 1) {
            CORLITH_LOG_WARN("The system's certificate folder could not be used: " << openSslErrors());
        }
        if (!bundleAnchorsAreInFolders()) {
            X509_LOOKUP* bundle = X509_STORE_add_lookup(made, X509_LOOKUP_file());
            if (!bundle || X509_LOOKUP_load_file(bundle, nullptr, X509_FILETYPE_DEFAULT) != 1) {
                CORLITH_LOG_WARN("The system's trust store could not be read: " << openSslErrors());
            }
        }
        ERR_clear_error();
        return made;
    }();
    return store;
}

// A store of its own with the system's certificates and its certificate folder, plus the
// extra anchors; copying the parsed certificates takes a fraction of reading them.
StorePtr storeWithExtraAnchors(const std::string& extraAnchorsFile) {
    StorePtr store(X509_STORE_new());
    X509_STORE* system = systemStore();
    if (!store || !system) return store;
    X509_STORE_lock(system);
    STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(system);
    for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
        X509_OBJECT* object = sk_X509_OBJECT_value(objects, i);
        if (X509_OBJECT_get_type(object) == X509_LU_X509)
            X509_STORE_add_cert(store.get(), X509_OBJECT_get0_X509(object));
        if (X509_OBJECT_get_type(object) == X509_LU_CRL)
            X509_STORE_add_crl(store.get(), X509_OBJECT_get0_X509_CRL(object));
    }
    X509_STORE_unlock(system);
    if (X509_LOOKUP* folder = X509_STORE_add_lookup(store.get(), X509_LOOKUP_hash_dir())) {
        X509_LOOKUP_add_dir(folder, nullptr, X509_FILETYPE_DEFAULT);
    }
    ERR_clear_error();
    if (!extraAnchorsFile.empty() && X509_STORE_load_file(store.get(), extraAnchorsFile.c_str()) != 1) {
        CORLITH_LOG_WARN("Extra trusted CA file " << extraAnchorsFile << " not loaded: " << openSslErrors());
    }
    return store;
}

// A file's identity for the cache: its path with what the path names now (trust_anchors_stamp,
// one stat), so a file edited, replaced, or reached through another folder or mount is read
// again. The status change time counts besides the modification time: a copy that keeps times
// (cp -p, touch -r, tar) sets the latter back, and a file rewritten in place to the same size
// would pass for the one read before; the former only the kernel sets.
struct FileKey {
    std::string path;
    trust_anchors_stamp stamp;
    bool operator<(const FileKey& other) const {
        return std::tie(path, stamp.device, stamp.inode, stamp.size, stamp.modified, stamp.changed) <
               std::tie(other.path, other.stamp.device, other.stamp.inode, other.stamp.size, other.stamp.modified,
                        other.stamp.changed);
    }
};

FileKey keyOf(const std::string& path) { return FileKey{path, trust_anchors_stamp_of(path)}; }

std::shared_ptr<boost::asio::ssl::context> newContext(X509_STORE* sharedStore, StorePtr ownStore,
                                                      const http_client_config& config) {
    auto context = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_client);
    SSL_CTX* native = context->native_handle();
    SSL_CTX_set_tlsext_status_cb(native, processOcspResponse);
    SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
    if (sharedStore) {
        SSL_CTX_set1_cert_store(native, sharedStore);
    } else if (ownStore) {
        SSL_CTX_set_cert_store(native, ownStore.release());
    }
    context->set_options(boost::asio::ssl::context::default_workarounds);
    // Sessions are kept by the pools (tls_session_cache), never in the context, which clients of
    // other judging settings share.
    SSL_CTX_set_session_cache_mode(native, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    SSL_CTX_sess_set_new_cb(native, receiveSession);
    if (config.get_ssl_context_callback()) config.get_ssl_context_callback()(*context);
    SSL_CTX_set_cert_verify_callback(native, verifyServerChain, nullptr);
    if (SSL_CTX_set_cipher_list(native, kTlsCipherList) != 1) {
        CORLITH_LOG_WARN("TLS cipher list not applied: " << openSslErrors());
    }
    return context;
}

// Shared contexts by extra-anchors file; only a handful of files ever occur.
class SharedContexts {
public:
    std::shared_ptr<boost::asio::ssl::context> get(const http_client_config& config) {
        const FileKey key = keyOf(config.extra_trust_anchors_file());
        std::lock_guard<std::mutex> lock(mMutex);
        auto found = mContexts.find(key);
        if (found != mContexts.end()) return found->second;
        if (mContexts.size() >= kMostKept) mContexts.clear();
        std::shared_ptr<boost::asio::ssl::context> context;
        if (key.path.empty()) {
            context = newContext(systemStore(), nullptr, config);
        } else {
            StorePtr store = storeWithExtraAnchors(key.path);
            context = newContext(store.get(), nullptr, config);
        }
        mContexts.emplace(key, context);
        return context;
    }

private:
    static constexpr size_t kMostKept = 16;
    std::mutex mMutex;
    std::map<FileKey, std::shared_ptr<boost::asio::ssl::context>> mContexts;
};

}  // namespace

std::shared_ptr<boost::asio::ssl::context> make_tls_context(const http_client_config& config) {
    static SharedContexts* const shared = new SharedContexts();  // used by connections until exit
    if (!config.get_ssl_context_callback()) return shared->get(config);
    return newContext(nullptr, storeWithExtraAnchors(config.extra_trust_anchors_file()), config);
}

trust_anchors_stamp trust_anchors_stamp_of(const std::string& path) {
    const platform::FileIdentity now = platform::FileIdentity::of(path);
    trust_anchors_stamp stamp;
    if (!now.exists) return stamp;
    stamp.device = now.device;
    stamp.inode = now.inode;
    stamp.size = now.size;
    stamp.modified = now.modifiedNanoseconds;
    stamp.changed = now.changedNanoseconds;
    return stamp;
}

std::string trust_anchors_identity(const std::string& path) {
    const FileKey key = keyOf(path);
    return key.path + '\n' + std::to_string(key.stamp.device) + '\n' + std::to_string(key.stamp.inode) + '\n' +
           std::to_string(key.stamp.size) + '\n' + std::to_string(key.stamp.modified) + '\n' +
           std::to_string(key.stamp.changed);
}

void attach_verify_callback(SSL* ssl, tls_verify_callback* callback) { SSL_set_ex_data(ssl, verifyIndex(), callback); }

tls_session_cache::~tls_session_cache() { SSL_SESSION_free(m_session); }

SSL_SESSION* tls_session_cache::take_reference() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_session && SSL_SESSION_up_ref(m_session) == 1) return m_session;
    return nullptr;
}

void tls_session_cache::keep(SSL_SESSION* given) {
    // A copy of its own: OpenSSL marks the connection's session as not to be resumed when the
    // connection ends without a closing alert of ours (as a kept-alive connection dropped while
    // idle ends), which says nothing of the session, and would spoil the copy kept here.
    SSL_SESSION* session = given && SSL_SESSION_is_resumable(given) == 1 ? SSL_SESSION_dup(given) : nullptr;
    SSL_SESSION_free(given);
    if (!session) return;
    SSL_SESSION* old = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        old = std::exchange(m_session, session);
    }
    SSL_SESSION_free(old);
}

tls_session_sink::~tls_session_sink() { SSL_SESSION_free(m_pending); }

void tls_session_sink::attach(SSL* ssl) {
    SSL_set_ex_data(ssl, sessionSinkIndex(), this);
    if (SSL_SESSION* offered = m_cache->take_reference()) {
        SSL_set_session(ssl, offered);
        SSL_SESSION_free(offered);
    }
}

void tls_session_sink::accept() {
    SSL_SESSION* pending = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_accepted = true;
        pending = std::exchange(m_pending, nullptr);
    }
    if (pending) m_cache->keep(pending);
}

void tls_session_sink::received(SSL_SESSION* session) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_accepted) {
            SSL_SESSION_free(std::exchange(m_pending, session));
            return;
        }
    }
    m_cache->keep(session);
}

}  // namespace transport
}  // namespace network
