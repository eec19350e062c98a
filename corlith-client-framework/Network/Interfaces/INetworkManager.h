#pragma once

#include <string>

#include "Core/Guid.h"
#include "Core/IComponent.h"
#include "Core/SourceLocation.h"
#include "Core/StringAssociativeNotificationHelper.h"
#include "Network/Interfaces/INetworkManagerCallback.h"
#include "Network/Interfaces/NetworkCallbacks.h"
#include "Network/Interfaces/NetworkTypes.h"

namespace network {

struct DataTransferRequest;
struct RawHttpRequest;
struct RestRequest;

// The network as the installer engine and the framework's services reach it. Operations
// return without waiting; callbacks arrive on tasks of the default task pool (never on
// the transport's "transport-io" threads), and only while the network manager still exists.
//
// REST requests (the region lookup among them) are counted as outstanding from the call
// until the request manager lets go of their callback; shutdown() waits a bounded time for
// that count to reach 0. Downloads and raw requests are not counted.
//
// Observers register with the texts they are interested in (addCallback); the registry is
// the manager's own and keeps them weakly.
class INetworkManager : public IComponent, public StringAssociativeNotificationHelper<INetworkManagerCallback> {
public:
    // `callback` is called once with the final response. Returns the request's cancellation id.
    virtual corlith::guid httpRestRequest(const RestRequest& request, const RestResponseFunction& callback,
                                          const corlith::source::location& location) = 0;
    // A cancelled REST request or transfer completes through its own callback with a failure.
    virtual bool attemptToCancelRequest(const corlith::guid& cancellationId) = 0;
    // Whether requests may be sent without a signed-in user.
    virtual bool isNonAuthenticated() = 0;
    // The URL the service catalogue holds for the service, `defaultUrl` being the caller's
    // fallback. The installer's network manager has no catalogue and answers empty.
    virtual std::string getServiceCatalogueUrl(MicroService service, const std::string& defaultUrl) = 0;
    // Asks the region service for the country. `callback` is called only on success, with a
    // successful result; a failed lookup produces no call at all.
    virtual void fetchRegionInfo(const RegionInfoCallback& callback) = 0;
    // The transfer's reports arrive through `callback` (see TransferFunction).
    virtual void downloadContentToFile(const DataTransferRequest& request, const TransferFunction& callback,
                                       const corlith::source::location& location) = 0;
    virtual void downloadContentToMemory(const DataTransferRequest& request, const TransferFunction& callback,
                                         const corlith::source::location& location) = 0;
    virtual void rawHttpRequest(const RawHttpRequest& request, RawHeadersFunction headersCallback,
                                RawDataFunction dataCallback, const corlith::source::location& location) = 0;
};

}  // namespace network
