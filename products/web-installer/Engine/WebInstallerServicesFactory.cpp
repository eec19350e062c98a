/*
 * Answers each creation request with a null pointer or an empty list, so callers must check before
 * using a result.
 */
#include "products/web-installer/Engine/WebInstallerServicesFactory.h"

std::shared_ptr<IMediaEngine> WebInstallerServicesFactory::createMediaEngine(const corlith::handle<ICoreFramework>&) {
    return nullptr;
}

void WebInstallerServicesFactory::createServices(corlith::handle<ICoreFramework>,
                                                 std::function<void(ServiceList)> done) {
    // Runs before this method returns; an empty function here would throw std::bad_function_call.
    done(ServiceList());
}

IServicesFactory::ServiceList WebInstallerServicesFactory::createPreLoginServices(corlith::handle<ICoreFramework>) {
    return {};
}

std::shared_ptr<IEncryptionService> WebInstallerServicesFactory::createEncryptionService(
    corlith::handle<ICoreFramework>) {
    return nullptr;
}

void WebInstallerServicesFactory::releaseServices() {}
