#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace platform {

// One initiator's security context of the system's GSSAPI (MIT krb5 with the gss-ntlmssp
// mechanism for NTLM), for answering a proxy's authentication challenge. The caller walks the
// steps in order (target name, user name, credential, then one context step per challenge) and
// reads each step's major status itself: a failure is never thrown, it is only a status.
// The system's GSSAPI library is loaded at the first step of the first context, not with the
// program; when it cannot be loaded every step fails with GSS_S_UNAVAILABLE (0x100000).
//
// Not thread-safe: one owner uses it from one thread at a time. Everything it holds (the
// context, the credential and both names) is released when it goes, in that order.
class GssClientContext {
public:
    enum class Mechanism {
        ntlm,    // the NTLM security-support provider, 1.3.6.1.4.1.311.2.2.10
        spnego,  // SPNEGO ("Negotiate"), 1.3.6.1.5.5.2
    };

    struct Status {
        uint32_t major = 0;
        uint32_t minor = 0;
    };

    // Major status values as GSSAPI defines them.
    static constexpr uint32_t kComplete = 0;
    static constexpr uint32_t kContinueNeeded = 1;
    // The routine and calling error fields: a major status at or above this is an error.
    static constexpr uint32_t kFirstError = 0x10000;

    explicit GssClientContext(Mechanism mechanism);
    ~GssClientContext();
    GssClientContext(const GssClientContext&) = delete;
    GssClientContext& operator=(const GssClientContext&) = delete;

    Mechanism mechanism() const { return mMechanism; }

    // Imports `name` ("service@host") as the host-based service the context is made for.
    Status importTargetName(const std::string& name);
    // Imports `name` as a user name ("DOMAIN\user", "user@DOMAIN" or a bare user).
    Status importUserName(const std::string& name);
    // Acquires an initiate-only credential for the imported user with `password`, for the NTLM
    // mechanism alone whatever the context's mechanism, with no time limit. Nothing keeps the
    // password: GSSAPI reads it during the call.
    Status acquireCredentialWithPassword(const std::string& password);
    // One step of the context (made at the first step): mutual authentication and sequence
    // flags, no channel bindings, `input` as the peer's token (none when empty). The token to
    // send is put into `output` (empty when there is none). A step of a context under way
    // without a token fails with a defective-token status.
    Status initSecContext(const std::vector<uint8_t>& input, std::vector<uint8_t>& output);

private:
    struct Handles;
    const Mechanism mMechanism;
    std::unique_ptr<Handles> mHandles;
};

}  // namespace platform
