// Every framework service interface in one translation unit, so that a header that stops
// compiling on its own, or an inheritance the rest of the system relies on, shows here.

#include <type_traits>

#include "Core/CoreFrameworkCallbackDefault.h"
#include "Core/IAppLoginUser.h"
#include "Core/IComponent.h"
#include "Core/ICoreFramework.h"
#include "Core/ICoreFrameworkCallback.h"
#include "Core/ICoreFrameworkService.h"
#include "Core/ICorlithClient.h"
#include "Core/IDataWarehouse.h"
#include "Core/ILifecycleManager.h"
#include "Core/INotificationHelper.h"
#include "Core/IService.h"
#include "Core/IServicesAccessor.h"
#include "Core/ISettingsProvider.h"
#include "Core/ITelemetryService.h"
#include "Network/Interfaces/IAuthTokenRequester.h"
#include "Network/Interfaces/IAuthTokenSupervisor.h"
#include "Network/Interfaces/IAuthenticationManager.h"
#include "Network/Interfaces/IHttpRequestManager.h"
#include "Network/Interfaces/IMicroServices.h"
#include "Network/Interfaces/INetworkManager.h"

static_assert(std::is_base_of_v<IServicesAccessor, ICoreFramework>);
static_assert(std::is_base_of_v<INotificationHelper<ICoreFrameworkCallback>, ICoreFramework>);
static_assert(std::is_base_of_v<IComponent, IDataWarehouse>);
static_assert(std::is_base_of_v<IComponent, network::INetworkManager>);
static_assert(std::is_base_of_v<network::IAuthTokenSupervisorCallbacks, network::IAuthenticationManager>);
static_assert(std::is_base_of_v<network::IAuthTokenRequesterCallbacks, network::IAuthenticationManager>);
static_assert(!std::is_abstract_v<CoreFrameworkCallbackDefault>);
