/*
 * Drives the client side of a GSSAPI exchange through function pointers looked up at run time, so
 * the program itself needs no link to the library. One process-wide table of pointers serves every
 * context, while each context keeps its own handles for names, credential and security context.
 * Each step checks the table first, passes its handles to the library and returns the major and
 * minor status unchanged. Names must be imported before the steps that use them, since those steps
 * read the stored handles.
 */
#include "platform/system/GssClientContext.h"

#include <dlfcn.h>

#include <algorithm>

#include <gssapi/gssapi.h>
#include <gssapi/gssapi_ext.h>

namespace platform {
namespace {

// The system's GSSAPI, loaded at the first security context rather than with the program: it
// brings seven libraries (krb5 and its helpers) whose loading and relocation every start paid,
// while only a proxy that asks for NTLM or Negotiate needs them. Loaded once, kept for the
// process's life; when it cannot be loaded every step fails with GSS_S_UNAVAILABLE.
struct GssLibrary {
    // decltype takes only the type from the header, so naming the function here creates no
    // reference for the linker.
    decltype(&gss_import_name) importName = nullptr;
    decltype(&gss_release_name) releaseName = nullptr;
    decltype(&gss_acquire_cred_with_password) acquireCredWithPassword = nullptr;
    decltype(&gss_release_cred) releaseCred = nullptr;
    decltype(&gss_init_sec_context) initSecContext = nullptr;
    decltype(&gss_delete_sec_context) deleteSecContext = nullptr;
    decltype(&gss_release_buffer) releaseBuffer = nullptr;
    gss_OID hostBasedServiceType = GSS_C_NO_OID;
    gss_OID userNameType = GSS_C_NO_OID;

    bool loaded() const {
        return importName && releaseName && acquireCredWithPassword && releaseCred && initSecContext &&
               deleteSecContext && releaseBuffer && hostBasedServiceType != GSS_C_NO_OID &&
               userNameType != GSS_C_NO_OID;
    }
};

template <typename Pointer>
void find(void* handle, const char* name, Pointer& pointer) {
    // dlsym gives null for a missing symbol; loaded() catches that later, so single lookups need
    // no check.
    pointer = reinterpret_cast<Pointer>(dlsym(handle, name));
}

// The library's name types are variables holding an OID.
gss_OID findOid(void* handle, const char* name) {
    // dlsym gives the address of the library's variable, not the OID, so one more dereference is
    // needed.
    const auto* variable = static_cast<const gss_OID*>(dlsym(handle, name));
    return variable ? *variable : GSS_C_NO_OID;
}

const GssLibrary& gss() {
    // The static is initialized once even when several threads arrive together, and the outcome is
    // kept: after a failed load later calls do not try again. The handle is never closed, because
    // the stored pointers lead into the library.
    static const GssLibrary library = [] {
        GssLibrary found;
        void* handle = dlopen("libgssapi_krb5.so.2", RTLD_NOW | RTLD_LOCAL);
        if (!handle) return found;
        find(handle, "gss_import_name", found.importName);
        find(handle, "gss_release_name", found.releaseName);
        find(handle, "gss_acquire_cred_with_password", found.acquireCredWithPassword);
        find(handle, "gss_release_cred", found.releaseCred);
        find(handle, "gss_init_sec_context", found.initSecContext);
        find(handle, "gss_delete_sec_context", found.deleteSecContext);
        find(handle, "gss_release_buffer", found.releaseBuffer);
        found.hostBasedServiceType = findOid(handle, "GSS_C_NT_HOSTBASED_SERVICE");
        found.userNameType = findOid(handle, "GSS_C_NT_USER_NAME");
        // Half a library is none: every step then fails alike.
        return found.loaded() ? found : GssLibrary();
    }();
    return library;
}

// 1.3.6.1.4.1.311.2.2.10 and 1.3.6.1.5.5.2, DER content bytes.
unsigned char gNtlmOidValue[] = {0x2B, 0x06, 0x01, 0x04, 0x01, 0x82, 0x37, 0x02, 0x02, 0x0A};
unsigned char gSpnegoOidValue[] = {0x2B, 0x06, 0x01, 0x05, 0x05, 0x02};
gss_OID_desc gNtlmOid = {sizeof(gNtlmOidValue), gNtlmOidValue};
gss_OID_desc gSpnegoOid = {sizeof(gSpnegoOidValue), gSpnegoOidValue};

GssClientContext::Status status(OM_uint32 major, OM_uint32 minor) {
    return GssClientContext::Status{static_cast<uint32_t>(major), static_cast<uint32_t>(minor)};
}

GssClientContext::Status unavailable() { return status(GSS_S_UNAVAILABLE, 0); }

GssClientContext::Status importName(const std::string& text, gss_OID type, gss_name_t& name) {
    const GssLibrary& library = gss();
    if (!library.loaded()) return unavailable();
    // A second import replaces the first name, which would leak if the handle were simply
    // overwritten.
    if (name != GSS_C_NO_NAME) {
        OM_uint32 ignored = 0;
        library.releaseName(&ignored, &name);
    }
    // The length leaves out the terminating null. GSSAPI's buffer type has no const form, though
    // the library only reads this input.
    gss_buffer_desc buffer{text.size(), const_cast<char*>(text.data())};
    OM_uint32 minor = 0;
    const OM_uint32 major = library.importName(&minor, &buffer, type, &name);
    return status(major, minor);
}

}  // namespace

// Each handle starts at GSSAPI's "none" value, which tells the steps and the destructor whether
// there is something to release.
struct GssClientContext::Handles {
    gss_ctx_id_t context = GSS_C_NO_CONTEXT;
    gss_cred_id_t credential = GSS_C_NO_CREDENTIAL;
    gss_name_t target = GSS_C_NO_NAME;
    gss_name_t user = GSS_C_NO_NAME;
};

GssClientContext::GssClientContext(Mechanism mechanism)
    : mMechanism(mechanism), mHandles(std::make_unique<Handles>()) {}

GssClientContext::~GssClientContext() {
    // A handle was made only through a loaded library.
    const GssLibrary& library = gss();
    // Without the library no step got as far as filling a handle, so nothing is left to release.
    if (!library.loaded()) return;
    OM_uint32 ignored = 0;
    if (mHandles->context != GSS_C_NO_CONTEXT) {
        library.deleteSecContext(&ignored, &mHandles->context, GSS_C_NO_BUFFER);
    }
    if (mHandles->credential != GSS_C_NO_CREDENTIAL) library.releaseCred(&ignored, &mHandles->credential);
    if (mHandles->target != GSS_C_NO_NAME) library.releaseName(&ignored, &mHandles->target);
    if (mHandles->user != GSS_C_NO_NAME) library.releaseName(&ignored, &mHandles->user);
}

GssClientContext::Status GssClientContext::importTargetName(const std::string& name) {
    // When the library is missing the type passed here is GSS_C_NO_OID, but importName returns
    // before using it.
    return importName(name, gss().hostBasedServiceType, mHandles->target);
}

GssClientContext::Status GssClientContext::importUserName(const std::string& name) {
    return importName(name, gss().userNameType, mHandles->user);
}

// Needs importUserName first, as the credential is made for the stored user name. Calling it again
// releases the earlier credential before asking for a new one.
GssClientContext::Status GssClientContext::acquireCredentialWithPassword(const std::string& password) {
    const GssLibrary& library = gss();
    if (!library.loaded()) return unavailable();
    if (mHandles->credential != GSS_C_NO_CREDENTIAL) {
        OM_uint32 ignored = 0;
        library.releaseCred(&ignored, &mHandles->credential);
    }
    // A set of one mechanism, living on the stack because the library needs it only during the
    // call.
    gss_OID_set_desc mechanisms{1, &gNtlmOid};
    // Points straight at the caller's bytes, so no further copy of the password is made here.
    gss_buffer_desc secret{password.size(), const_cast<char*>(password.data())};
    OM_uint32 minor = 0;
    const OM_uint32 major =
        library.acquireCredWithPassword(&minor, mHandles->user, &secret, GSS_C_INDEFINITE, &mechanisms, GSS_C_INITIATE,
                                        &mHandles->credential, nullptr, nullptr);
    return status(major, minor);
}

GssClientContext::Status GssClientContext::initSecContext(const std::vector<uint8_t>& input,
                                                          std::vector<uint8_t>& output) {
    // Cleared before any check, so a step that fails early cannot leave the previous token to be
    // sent again.
    output.clear();
    const GssLibrary& library = gss();
    if (!library.loaded()) return unavailable();
    // A context under way needs the peer's token to go on; the NTLM mechanism would read through
    // a null one, so the step fails here as a defective token.
    if (mHandles->context != GSS_C_NO_CONTEXT && input.empty()) return status(GSS_S_DEFECTIVE_TOKEN, 0);
    gss_buffer_desc in{input.size(), const_cast<uint8_t*>(input.data())};
    gss_buffer_desc out{0, nullptr};
    OM_uint32 minor = 0;
    // The first step passes GSS_C_NO_CONTEXT and the library stores the new context in the handle;
    // later steps pass that handle back. Typically the first call has no input and returns
    // kContinueNeeded (1) with a token, then the peer's answer comes in as input to the next call.
    // The 0 after the flags asks for the default lifetime.
    const OM_uint32 major = library.initSecContext(
        &minor, mHandles->credential, &mHandles->context, mHandles->target,
        mMechanism == Mechanism::ntlm ? &gNtlmOid : &gSpnegoOid, GSS_C_MUTUAL_FLAG | GSS_C_SEQUENCE_FLAG, 0,
        GSS_C_NO_CHANNEL_BINDINGS, input.empty() ? GSS_C_NO_BUFFER : &in, nullptr, &out, nullptr, nullptr);
    // Copied whatever the major status says, since GSSAPI may also produce a token for the peer
    // when a step fails.
    if (out.length != 0 && out.value != nullptr) {
        const auto* bytes = static_cast<const uint8_t*>(out.value);
        output.assign(bytes, bytes + out.length);
    }
    OM_uint32 ignored = 0;
    // The token's memory belongs to the library and must go back through its own release function,
    // after the copy above. Releasing an empty buffer does nothing.
    library.releaseBuffer(&ignored, &out);
    return status(major, minor);
}

}  // namespace platform
