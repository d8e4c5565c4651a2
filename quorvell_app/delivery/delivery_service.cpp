// The delivery service's construction; its method families live in the
// other sources of the folder.

#include "delivery/delivery_service.h"

#include "delivery/delivery_host.h"

namespace quorvell {

DeliveryService::DeliveryService(RuntimeContext& ctx, DeliveryHost& host, const RolloutFlagsState& flags)
    : _ctx(ctx)
    , _host(host)
    , _flags(flags)
{
}

DeliveryService::~DeliveryService() = default;

} // namespace quorvell
