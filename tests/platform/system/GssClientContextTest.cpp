#include "platform/system/GssClientContext.h"

#include <dlfcn.h>

#include <gtest/gtest.h>

namespace {

bool gssapiLoaded() {
    void* handle = dlopen("libgssapi_krb5.so.2", RTLD_NOW | RTLD_NOLOAD);
    if (handle) dlclose(handle);
    return handle != nullptr;
}

// The system's GSSAPI (krb5 and six more libraries) comes into the process with its first
// security context, not with the program: a download that meets no authenticating proxy never
// loads it. Nothing else in this binary makes a context, so its start is the program's own.
TEST(GssClientContextTest, TheSystemLibraryLoadsAtTheFirstContextAndServesItsSteps) {
    ASSERT_FALSE(gssapiLoaded()) << "loaded with the program";
    platform::GssClientContext context(platform::GssClientContext::Mechanism::spnego);
    EXPECT_EQ(context.importTargetName("HTTP@proxy.example.test").major, platform::GssClientContext::kComplete);
    EXPECT_TRUE(gssapiLoaded());
    EXPECT_EQ(context.importUserName("EXAMPLE\\someone").major, platform::GssClientContext::kComplete);
    // A context step with no credential and no peer reaches the library and fails there as a
    // status, not a crash.
    std::vector<uint8_t> token;
    const platform::GssClientContext::Status step = context.initSecContext({}, token);
    EXPECT_GE(step.major, platform::GssClientContext::kFirstError);
}

}  // namespace
