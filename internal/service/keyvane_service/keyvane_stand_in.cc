/*
 * Answers the pass-service interface with fixed results, so callers can hold a KeyvaneServicePtr
 * and call it while no pass is stored or changed. User event handlers return an empty error; many
 * reads return false, zero, nullopt or an empty container; the remaining calls that can report a
 * failure return one common error, and void methods simply return. No method reads its arguments
 * or keeps anything between calls, so calls may come in any order and a repeat gets the same
 * answer. The factory at the end builds the object and is the one place that logs.
 */
#include "internal/service/keyvane_service/keyvane_stand_in.h"

#include "lib/log/logger.h"

namespace service::keyvane_service {

namespace {

// The single source of the refusal text, so every refusing method gives the same message. Methods
// returning lib::Error hand it back directly, while those returning lib::Result wrap it in
// lib::Fail.
lib::Error PassesNotServed() { return lib::NewError("wallet passes are not served yet"); }

}  // namespace

// Returns an empty error instead of PassesNotServed: creating a user is valid without passes, and
// an error here would report a failed reaction for each new user.
lib::Error KeyvaneServiceStandIn::OnUserCreated(const lib::Context&, const model::bo::tovel_bo::User&,
                                                const ::event::MessagePtr&) {
  return {};
}
// Takes users as a batch, but the vector is not looked at, so an empty one and a long one get the
// same empty error.
lib::Error KeyvaneServiceStandIn::OnUserUpdated(const lib::Context&, const std::vector<model::co::user_co::User>&,
                                                const ::event::MessagePtr&) {
  return {};
}
lib::Error KeyvaneServiceStandIn::OnUserDeleted(const lib::Context&, const model::bo::tovel_bo::User&,
                                                const ::event::MessagePtr&) {
  return {};
}
// The three optionals are ignored, so nullopt and a filled value both end in the refusal; no
// ConsoleTransfer is ever produced.
lib::Result<ConsoleTransfer> KeyvaneServiceStandIn::HandlerConsoleTransfer(const lib::Context&,
                                                                           const std::optional<std::string>&,
                                                                           const std::optional<std::string>&,
                                                                           const std::optional<std::string>&) {
  return lib::Fail(PassesNotServed());
}
// Must agree with the rest of the class: answering true would announce support while assigning,
// creating and updating still refuse.
bool KeyvaneServiceStandIn::SupportKeyvane() { return false; }
lib::Error KeyvaneServiceStandIn::CheckPassStatusAPI(const lib::Context&) { return PassesNotServed(); }
lib::Error KeyvaneServiceStandIn::UpdateBaseSetting(const lib::Context&) { return PassesNotServed(); }
// Zero matches the empty list from ListKeyvane. The braces give the literal the exact type the
// Result holds, where a bare 0 would be an int.
lib::Result<int64_t> KeyvaneServiceStandIn::Count(const lib::Context&) { return int64_t{0}; }
lib::Result<model::bo::keyvane_bo::WalletNfcs> KeyvaneServiceStandIn::ListKeyvane(const lib::Context&) {
  return model::bo::keyvane_bo::WalletNfcs{};
}
// Unknown ids are not reported: asking for three ids succeeds with an empty list, whereas
// GetKeyvane fails for any one of them.
lib::Result<model::bo::keyvane_bo::WalletNfcs> KeyvaneServiceStandIn::ListKeyvaneByIds(
    const lib::Context&, const std::vector<std::string>&) {
  return model::bo::keyvane_bo::WalletNfcs{};
}
lib::Result<model::bo::keyvane_bo::WalletNfcs> KeyvaneServiceStandIn::SearchKeyvane(const lib::Context&,
                                                                                    const std::string&,
                                                                                    const std::vector<std::string>&) {
  return model::bo::keyvane_bo::WalletNfcs{};
}
lib::Result<model::bo::keyvane_bo::WalletNfcs> KeyvaneServiceStandIn::ListAssignableKeyvane(const lib::Context&) {
  return model::bo::keyvane_bo::WalletNfcs{};
}
lib::Result<int64_t> KeyvaneServiceStandIn::CountAssignableKeyvane(const lib::Context&) { return int64_t{0}; }
lib::Result<model::bo::keyvane_bo::WalletNfcs> KeyvaneServiceStandIn::ListAssignableKeyvanesByEmail(
    const lib::Context&, const std::string&) {
  return model::bo::keyvane_bo::WalletNfcs{};
}
// The map has no entry even for the emails asked about: two emails in still give size 0. Callers
// need find or a count check, since at() on a requested email would throw.
lib::Result<std::map<std::string, model::bo::keyvane_bo::WalletNfcs>>
KeyvaneServiceStandIn::ListAssignableKeyvanesByEmails(const lib::Context&, const std::vector<std::string>&) {
  return std::map<std::string, model::bo::keyvane_bo::WalletNfcs>{};
}
// Fails where the list reads succeed, because a single WalletNfc has no empty form here; a
// default-built one would look like a pass that was found.
lib::Result<model::bo::keyvane_bo::WalletNfc> KeyvaneServiceStandIn::GetKeyvane(const lib::Context&,
                                                                                const std::string&) {
  return lib::Fail(PassesNotServed());
}
lib::Result<model::bo::keyvane_bo::WalletNfc> KeyvaneServiceStandIn::GetUserKeyvane(const lib::Context&,
                                                                                    const std::string&) {
  return lib::Fail(PassesNotServed());
}
lib::Result<model::bo::keyvane_bo::WalletNfcs> KeyvaneServiceStandIn::GetKeyvanesByUids(
    const lib::Context&, const std::vector<std::string>&) {
  return model::bo::keyvane_bo::WalletNfcs{};
}
lib::Result<int64_t> KeyvaneServiceStandIn::CountAssignedKeyvane(const lib::Context&) { return int64_t{0}; }
// The status filter is ignored, so nullopt and any given status both count 0, in line with Count.
lib::Result<int64_t> KeyvaneServiceStandIn::CountKeyvaneByStatus(const lib::Context&,
                                                                 const std::optional<std::string>&) {
  return int64_t{0};
}
lib::Result<model::bo::keyvane_bo::WalletNfc> KeyvaneServiceStandIn::AssignKeyvane(const lib::Context&,
                                                                                   const std::string&,
                                                                                   const std::string&) {
  return lib::Fail(PassesNotServed());
}
// Refuses even though no pass can be assigned here; success would have to hand back a WalletNfc,
// and there is none.
lib::Result<model::bo::keyvane_bo::WalletNfc> KeyvaneServiceStandIn::UnassignKeyvane(const lib::Context&,
                                                                                     const std::string&) {
  return lib::Fail(PassesNotServed());
}
// The requested number is not checked, so 0 is refused just like 5 rather than succeeding with an
// empty list.
lib::Result<model::bo::keyvane_bo::WalletNfcs> KeyvaneServiceStandIn::AutoCreateWalletNfc(const lib::Context&,
                                                                                          int64_t) {
  return lib::Fail(PassesNotServed());
}
lib::Error KeyvaneServiceStandIn::UpdatePassInfo(const lib::Context&,
                                                 const model::bo::identity_cloud_bo::UpdateKeyvaneParams&) {
  return PassesNotServed();
}
lib::Error KeyvaneServiceStandIn::UpdateKeyvaneLastActivity(const lib::Context&, const std::string&) {
  return PassesNotServed();
}
// Unlike the OnUser handlers above, this reaction returns the error, so a caller that passes
// errors on will see a failure.
lib::Error KeyvaneServiceStandIn::OnWalletNfcStatusChange(const lib::Context&, const std::string&,
                                                          const std::vector<std::string>&) {
  return PassesNotServed();
}
// With a void return there is no way to report a refusal, so the change is dropped silently.
void KeyvaneServiceStandIn::OnKeyvaneUserChange(const lib::Context&, const std::string&, const std::string&) {}
void KeyvaneServiceStandIn::OnKeyvaneBatchUserChange(const lib::Context&, const std::string&,
                                                     const std::vector<model::bo::tovel_bo::User>&) {}
// A failed Result, not a successful false, so the caller can tell "could not run" from a negative
// answer.
lib::Result<bool> KeyvaneServiceStandIn::ProvisionKeyvaneData(const lib::Context&,
                                                              const model::bo::keyvane_bo::ProvisionKeyvaneList&) {
  return lib::Fail(PassesNotServed());
}
lib::Error KeyvaneServiceStandIn::IncrementalKeyvaneUpdate(
    const lib::Context&, const std::vector<model::bo::identity_cloud_bo::CloudKeyvane>&) {
  return PassesNotServed();
}
lib::Error KeyvaneServiceStandIn::UpdateKeyvaneAPI(const lib::Context&) { return PassesNotServed(); }
// UpdateKeyvaneAPI reports the refusal, but this void counterpart returns without a trace;
// CheckPassStatusAPI and CheckPassStatus differ in the same way.
void KeyvaneServiceStandIn::UpdateKeyvane() {}
lib::Error KeyvaneServiceStandIn::InitCardByCloud(const lib::Context&) { return PassesNotServed(); }
lib::Error KeyvaneServiceStandIn::FillKeyvaneHash(const lib::Context&) { return PassesNotServed(); }
void KeyvaneServiceStandIn::CheckPassStatus(const lib::Context&) {}
lib::Error KeyvaneServiceStandIn::CheckOrgNameChange(const lib::Context&) { return PassesNotServed(); }
lib::Result<bool> KeyvaneServiceStandIn::IncrementalBaseSettingUpdate(
    const model::bo::identity_cloud_bo::BillingSetting&) {
  return lib::Fail(PassesNotServed());
}
lib::Error KeyvaneServiceStandIn::InitBaseSettingByCloud(const lib::Context&, bool) { return PassesNotServed(); }
// Clearing refuses too, although there is nothing held here to clear, so a caller cannot take the
// clean-up as done.
lib::Error KeyvaneServiceStandIn::ClearKeyvaneEnv() { return PassesNotServed(); }
lib::Error KeyvaneServiceStandIn::ClearAllAppleWallet(const lib::Context&) { return PassesNotServed(); }
lib::Error KeyvaneServiceStandIn::InitKeyvaneKeys(const lib::Context&) { return PassesNotServed(); }
bool KeyvaneServiceStandIn::IsExpressMode() { return false; }
// Refuses both values, even false, which is what IsExpressMode already answers.
lib::Error KeyvaneServiceStandIn::UpdateExpressMode(const lib::Context&, bool) { return PassesNotServed(); }
// Fails rather than returning an empty string or the input, either of which could be mistaken for
// decrypted text.
lib::Result<std::string> KeyvaneServiceStandIn::DecryptByAes(const std::string&) { return lib::Fail(PassesNotServed()); }
lib::Error KeyvaneServiceStandIn::ReviseConsoleSettings(const lib::Context&) { return PassesNotServed(); }
// An empty vector would read as an owner with no consoles, so this fails instead.
lib::Result<std::vector<model::bo::identity_cloud_bo::ConsoleSetting>> KeyvaneServiceStandIn::FetchAllConsolesByOwner(
    const lib::Context&) {
  return lib::Fail(PassesNotServed());
}
lib::Result<model::bo::identity_cloud_bo::RestoreConsoleResponse> KeyvaneServiceStandIn::TransferConsolePassesAPI(
    const lib::Context&, const std::string&) {
  return lib::Fail(PassesNotServed());
}
lib::Result<model::bo::identity_cloud_bo::PassActivationResult> KeyvaneServiceStandIn::ReportPassActivation(
    const lib::Context&, const std::string&, const model::bo::identity_cloud_bo::PassActivationParams&) {
  return lib::Fail(PassesNotServed());
}
// Callers must test the optional before using it; here it is always nullopt, with no error to
// explain why.
std::optional<spec::models::KeyvaneKeys> KeyvaneServiceStandIn::GetKeyvaneKeys() { return std::nullopt; }
// The refusal sits in the outer Result, so the inner optional is never reached and a nullopt from
// this call cannot occur.
lib::Result<std::optional<spec::models::KeyvaneKeys>> KeyvaneServiceStandIn::UpdateKeyvaneKeys(
    const lib::Context&, const spec::models::KeyvaneKeys&) {
  return lib::Fail(PassesNotServed());
}
lib::Result<spec::models::KeyvaneStatus> KeyvaneServiceStandIn::GetPassStatus(const lib::Context&) {
  return lib::Fail(PassesNotServed());
}
lib::Error KeyvaneServiceStandIn::SendKeyvaneInvitation(const lib::Context&,
                                                        const spec::models::SendKeyvaneInvitationRequest&) {
  return PassesNotServed();
}
// The filter and paging values in the params play no part; the call succeeds with a
// value-initialized result.
lib::Result<ListKeyvaneResult> KeyvaneServiceStandIn::ListKeyvaneWithParam(
    const lib::Context&, const spec::restapi::operations::keyvane::ListKeyvaneParams&) {
  return ListKeyvaneResult{};
}
lib::Result<model::bo::keyvane_bo::WalletNfc> KeyvaneServiceStandIn::QueryKeyvane(
    const lib::Context&, const spec::restapi::operations::keyvane::QueryKeyvaneParams&) {
  return lib::Fail(PassesNotServed());
}
lib::Result<model::bo::keyvane_bo::WalletNfcs> KeyvaneServiceStandIn::CreateKeyvane(
    const lib::Context&, const spec::restapi::operations::keyvane::CreateKeyvaneParams&) {
  return lib::Fail(PassesNotServed());
}
lib::Result<model::bo::keyvane_bo::WalletNfc> KeyvaneServiceStandIn::UpdateWalletNfc(
    const lib::Context&, const spec::restapi::operations::keyvane::UpdateKeyvaneParams&) {
  return lib::Fail(PassesNotServed());
}
// The WalletNfcs reference is left exactly as the caller passed it, so its contents say nothing
// about the outcome; only the returned error does.
lib::Error KeyvaneServiceStandIn::BatchAssignKeyvane(
    const spec::restapi::operations::keyvane::BatchAssignKeyvaneParams&, model::bo::keyvane_bo::WalletNfcs&) {
  return PassesNotServed();
}
lib::Error KeyvaneServiceStandIn::BatchReAssignKeyvane(const lib::Context&, const std::map<std::string, std::string>&) {
  return PassesNotServed();
}
lib::Result<model::bo::keyvane_bo::WalletNfcSetting> KeyvaneServiceStandIn::GetWalletNfcSettings(const lib::Context&) {
  return lib::Fail(PassesNotServed());
}
lib::Result<model::bo::keyvane_bo::WalletNfcSetting> KeyvaneServiceStandIn::UpdateWalletNfcSettings(
    const lib::Context&, const spec::restapi::operations::keyvane::UpdateKeyvaneSettingParams&) {
  return lib::Fail(PassesNotServed());
}
// Although a read, this fails instead of giving an empty list, so the logs of a pass are not
// presented as blank.
lib::Result<std::vector<model::bo::keyvane_bo::WalletNfcLog>> KeyvaneServiceStandIn::ListWalletNfcLogs(
    const lib::Context&, const std::string&) {
  return lib::Fail(PassesNotServed());
}

KeyvaneServicePtr NewKeyvaneServiceStandIn() {
  // Warns here, once per object built, because the methods log nothing themselves and the user
  // handlers give no sign that passes were left alone.
  lib::log::NewForSubModule("service/keyvane")
      ->Warnf("wallet passes are not served yet: user changes leave passes alone");
  return std::make_shared<KeyvaneServiceStandIn>();
}

}  // namespace service::keyvane_service
