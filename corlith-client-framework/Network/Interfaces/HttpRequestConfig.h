#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "Network/Interfaces/NetworkTypes.h"

namespace network {

struct certificate_info;

// The settings from which the request manager builds (or finds) a shared HTTP client.
// A plain value: copied into callbacks, read and never changed by the manager.
struct HttpRequestConfig {
    // Answers whether a presented server chain is accepted. Told of the chains the transport
    // judged, with its verdict in the record's `verified`: its answer can refuse a trusted chain,
    // never accept one the transport refused. Asked after the TLS handshake, on a completion
    // thread of the transport, never on one of its I/O threads.
    using CertificateCallback = std::function<bool(const std::shared_ptr<certificate_info>&)>;
    // Told the name of the cipher negotiated by each TLS handshake.
    using CipherSuiteHandler = std::function<void(const std::string&)>;

    HttpRequestConfig(const std::string& baseUrl, bool validateCertificates, bool verifySSLCertificatePinning,
                      bool useClientCertificate, const std::chrono::seconds& timeout, RequestToken requestToken,
                      bool isTrustedDomain, bool requestCompressedResponse, bool http2Enabled,
                      const CertificateCallback& certificateCallback, const CipherSuiteHandler& cipherSuiteHandler)
        : baseUrl(baseUrl),
          validateCertificates(validateCertificates),
          verifySSLCertificatePinning(verifySSLCertificatePinning),
          useClientCertificate(useClientCertificate),
          timeout(timeout),
          requestToken(requestToken),
          isTrustedDomain(isTrustedDomain),
          requestCompressedResponse(requestCompressedResponse),
          http2Enabled(http2Enabled),
          certificateCallback(certificateCallback),
          cipherSuiteHandler(cipherSuiteHandler) {}

    // Part of the key of the manager's kept clients (SharedClients.h).
    std::string baseUrl;
    // False switches certificate validation off.
    bool validateCertificates;
    // True (or a certificate callback) installs the manager's certificate-chain check.
    bool verifySSLCertificatePinning;
    bool useClientCertificate;
    std::chrono::seconds timeout;
    RequestToken requestToken;
    // With the authentication manager's answer, decides whether an access token is attached.
    bool isTrustedDomain;
    bool requestCompressedResponse;
    bool http2Enabled;
    // Optional extra certificate check; when set, its answer replaces the pinning verdict (the
    // transport's own verdict still has to be trust).
    CertificateCallback certificateCallback;
    // Optional; installed on the client configuration when set.
    CipherSuiteHandler cipherSuiteHandler;
    // The most the client reads from the socket, or writes of a request body, at a time; 0
    // keeps the transport's defaults. Transfers move large pieces (see the request manager's
    // transfer client chunk size).
    size_t chunkSize = 0;
    // The URL whose origin the request was addressed to; empty for the base URL itself. An
    // access token of another service goes only to that origin, so a request that moved to
    // another host (a redirect) never carries it there.
    std::string tokenOrigin;
};

}  // namespace network
