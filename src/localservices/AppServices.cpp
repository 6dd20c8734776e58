#include "localservices/AppServices.h"

namespace tavremul::AppServices {

const std::shared_ptr<LocalSigningService>& local() {
    // Never destroyed: request threads of its servers may still run while the process ends.
    static const auto* shared =
        new std::shared_ptr<LocalSigningService>(LocalSigningService::make());
    return *shared;
}

}  // namespace tavremul::AppServices
