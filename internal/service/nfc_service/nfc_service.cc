#include "internal/service/nfc_service/nfc_service.h"

#include "internal/service/nfc_service/nfc_service_impl.h"

namespace service::nfc_service {

using detail::NfcServiceImpl;


NfcServicePtr NewNfcService(std::shared_ptr<user_service::UserService> userService,
                            std::shared_ptr<event::pub::EventPub> eventPub,
                            std::shared_ptr<user_asset_config::UserAssetConfigService> userAssetConfigService,
                            std::shared_ptr<data::cfgs::LocalConfigs> localConfigs, NfcRegistryPtr registry,
                            std::shared_ptr<validation_service::PersonValidator> personValidator) {
  return NewNfcService(std::move(userService), std::move(eventPub), std::move(userAssetConfigService),
                       std::move(localConfigs), std::move(registry), std::move(personValidator), data::query::Q);
}

NfcServicePtr NewNfcService(std::shared_ptr<user_service::UserService> userService,
                            std::shared_ptr<event::pub::EventPub> eventPub,
                            std::shared_ptr<user_asset_config::UserAssetConfigService> userAssetConfigService,
                            std::shared_ptr<data::cfgs::LocalConfigs> localConfigs, NfcRegistryPtr registry,
                            std::shared_ptr<validation_service::PersonValidator> personValidator,
                            const data::query::Query& q) {
  return std::make_shared<NfcServiceImpl>(std::move(userService), std::move(eventPub), std::move(userAssetConfigService),
                                          std::move(localConfigs), std::move(registry), std::move(personValidator), q);
}

}  // namespace service::nfc_service
