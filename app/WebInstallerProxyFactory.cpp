/*
 * Gives the front end its engine bridge behind the delegate interface.
 */
#include "app/WebInstallerProxyFactory.h"

#include "app/WebInstallerProxy.h"

std::shared_ptr<WebInstallerProxyDelegate> makeWebInstallerProxy() { return WebInstallerProxy::create(); }
