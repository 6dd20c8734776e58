#pragma once

// The shared service instances that start-up starts and the application stops when it quits.
// Each is made on first use, without running servers, and kept for the life of the process.

#include <memory>

#include "localservices/LocalSigningService.h"
#include "localservices/MedulaService.h"

namespace tavremul::AppServices {

// The one local signing API (ports 5050 and 5051).
const std::shared_ptr<LocalSigningService>& local();

// The endpoints `local()` is made with (the product's ports unless given here). Takes effect
// only before the first call of `local()`; later calls change nothing and return false.
bool setLocalEndpoints(LocalSigningEndpoints endpoints);

// The one e-prescription service (port 3063). Its approval asks `medulaApproval`; while none
// is installed every signing is refused.
const std::shared_ptr<MedulaService>& medula();

// The endpoints `medula()` is made with; like setLocalEndpoints().
bool setMedulaEndpoints(MedulaEndpoints endpoints);

// The consent asked before each e-prescription signing, installed once at start-up before the
// servers start.
inline MedulaService::Approval medulaApproval;

}  // namespace tavremul::AppServices
