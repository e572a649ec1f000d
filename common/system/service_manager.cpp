/*
 * Opens a service through a fresh connection that has only the connect right. Both handles are
 * kept together in one OpenedService.
 */
#include "common/system/service_manager.hpp"

#include <string>
#include <utility>

namespace talo {

Result<OpenedService> open_service(ServiceManager& services, std::string_view name,
                                   std::uint32_t access, std::string_view open_context) {
  OpenedService opened;
  auto manager = services.connect(scm_access::kManagerConnect);
  if (!manager) return fail(std::move(manager.error()));
  // The connection is stored before the service is opened, so it lives as long as the service
  // handle.
  opened.manager = std::move(*manager);
  auto service = opened.manager->open_service(name, access);
  if (!service) {
    // An empty context leaves the error exactly as the manager reported it.
    if (open_context.empty()) return fail(std::move(service.error()));
    return fail(std::move(service.error()).context(std::string(open_context)));
  }
  opened.service = std::move(*service);
  return opened;
}

}  // namespace talo
