// The wallet-pass records in API form: the passes, the pass settings, the
// provisioning push and a pass's change log. Pure conversions: the input's
// order is kept, nothing is shared with the input, nothing fails or logs.
#pragma once

#include <optional>
#include <vector>

#include "internal/model/bo/identity_cloud_bo/identity_cloud_bo.h"
#include "internal/model/bo/keyvane_bo/keyvane_bo.h"
#include "internal/spec/models/cloud_keyvane.h"
#include "internal/spec/models/keyvane_list.h"
#include "internal/spec/models/keyvane_provision.h"
#include "internal/spec/models/keyvane_setting.h"
#include "internal/spec/models/wallet_nfc_log.h"

namespace model::co::keyvane_co {

// One API pass per record. `bundles` and `button_settings` are always set;
// a time is kept only when it lies after the Unix epoch by a whole second;
// an empty previous status is left out.
spec::models::KeyvaneList FromKeyvane(const model::bo::keyvane_bo::WalletNfcs& nfcs);

// The settings; the three expiry figures are always set, also at 0.
spec::models::KeyvaneSetting FromKeyvaneSetting(const model::bo::keyvane_bo::WalletNfcSetting& s);

// The pushed passes for the provisioning reconcile: every pass gets a card
// configuration (of empty texts when none was pushed), the bundles lose
// their user id; absent passes and bundles are skipped.
model::bo::keyvane_bo::ProvisionKeyvaneList FromProvsionRequest(
    const std::vector<std::optional<spec::models::KeyvaneProvision>>& list);

// The change log; an operator's time is always written (the zero date-time
// when it has none); absent entries are skipped.
std::vector<std::optional<spec::models::WalletNfcLog>> FromWalletNfcLogs(
    const std::vector<std::optional<model::bo::keyvane_bo::WalletNfcLog>>& logs);
std::vector<std::optional<spec::models::WalletNfcLog>> FromWalletNfcLogs(
    const std::vector<model::bo::keyvane_bo::WalletNfcLog>& logs);

// The passes a console transfer moved, in the lean form of the transfer
// answer: no bundles, button settings or card configuration beyond its two
// ids; the times only where the pass has them, the last activity always.
spec::models::KeyvaneList FromTransferredKeyvane(const model::bo::keyvane_bo::WalletNfcs& nfcs);

// The cloud's records of an incremental update pushed over the API: absent
// items are skipped; the card's organisation type is never taken over.
std::vector<model::bo::identity_cloud_bo::CloudKeyvane> ToCloudKeyvanes(
    const std::vector<std::optional<spec::models::CloudKeyvane>>& list);

}  // namespace model::co::keyvane_co
