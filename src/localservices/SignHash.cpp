// POST "/api/sign-hash": digests signed after the user agreed in the application's consent
// alert. The alert is installed as `digestApproval` at start-up; until the handler that asks it
// is built here, the route answers what it answers while no alert is installed.

#include "foundation/Localization.h"
#include "localservices/LocalSigningService.h"

namespace tavremul {

LocalSigningService::Response LocalSigningService::digestResponse(
    const Request&, const std::optional<std::string>& origin) {
    if (!origin || origin->empty())
        return json(403,
                    error(localizedFormat("srv_sign_hash_origin_required"), "ORIGIN_REQUIRED"));
    return json(503, error(localizedFormat("srv_sign_hash_no_ui"), "UI_NOT_READY"));
}

}  // namespace tavremul
