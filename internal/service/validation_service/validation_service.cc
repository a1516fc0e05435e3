/*
 * Splits the requests into users and visitors, keeps one per person id, asks the directory about
 * both groups in bounded batches and turns the returned ids into a found map and a list of
 * failures. ValidatePersonsForProvision drives the work: validateUsers runs first, then
 * validateVisitors, and both gather ids through InBatches before handing them to Sort. A lookup
 * error ends the call at once, so a failing user lookup means that visitors are not asked. The
 * validator keeps nothing between calls but its directory, properties and logger.
 */
#include "internal/service/validation_service/validation_service.h"

#include <algorithm>
#include <span>
#include <unordered_set>
#include <utility>

#include "lib/ascii.h"
#include "lib/records/json.h"
#include "lib/log/logger.h"
#include "wrapper/prop/keys.h"

namespace service::validation_service {
namespace {

constexpr std::string_view kUser = "USER";
constexpr std::string_view kVisitor = "VISITOR";
constexpr std::string_view kNotFound = "person_not_found";

// Credential ids are tokens: only their last four bytes reach a report or a
// log line.
std::string maskPII(std::string_view s) {
  // With four bytes or fewer the tail would be the whole id, so nothing of it is shown: "abcd"
  // gives "***", while "card-0001" gives "***0001". An empty id also gives "***".
  if (s.size() <= 4) return "***";
  return "***" + std::string(s.substr(s.size() - 4));
}

// The requests of one person type, one per person id, the first one winning,
// in the order they came.
struct Group {
  // Pointers and views borrow from the caller's request vector, so a Group must not outlive it and
  // the vector must not change meanwhile.
  std::vector<const PersonValidationRequest*> kept;
  std::unordered_set<std::string_view> ids;

  void Add(const PersonValidationRequest& r) {
    // insert reports false in second for an id already present, so a later credential of the same
    // person is dropped. For visitors this holds across sites too: v1 at site-b followed by v1 at
    // site-c asks about site-b alone.
    if (ids.insert(r.UserID).second) kept.push_back(&r);
  }
  size_t size() const { return kept.size(); }
};

// Runs call on consecutive slices of at most kValidationBatchSize items; the
// first failing slice ends the run with its error.
template <class Item, class Call>
lib::Error InBatches(const std::vector<Item>& items, Call call) {
  std::span<const Item> all(items);
  // 450 items give slices at 0, 200 and 400 of 200, 200 and 50 items; an empty list makes no call.
  for (size_t at = 0; at < all.size(); at += kValidationBatchSize) {
    lib::Error err = call(all.subspan(at, std::min(kValidationBatchSize, all.size() - at)));
    if (err) return err;
  }
  return {};
}

class personValidatorImpl final : public PersonValidator {
 public:
  personValidatorImpl(user_service::UserServicePtr users, wrapper::prop::PropsPtr props)
      : users_(std::move(users)), props_(std::move(props)), log_(lib::log::NewForSubModule("person_validator")) {}

  lib::Result<PersonValidation> ValidatePersonsForProvision(
      const lib::Context& ctx, const std::vector<PersonValidationRequest>& requests) override {
    PersonValidation out;
    if (requests.empty()) {
      log_->Debugf("🔍 [PersonValidator] No validation requests, skipping");
      return out;
    }
    // Resolved here and not in the constructor, so a null props_ takes whatever Get() returns at
    // the time of the call.
    const wrapper::prop::PropsPtr props = props_ ? props_ : wrapper::prop::Get();
    if (!props->GetBool(wrapper::prop::keys::kProvisionPersonValidationEnabled)) {
      log_->Debugf(
          "🔍 [PersonValidator] Person validation disabled (provision.person_validation_enabled=false), treating all as "
          "valid");
      // The type is not looked at on this path, so an "ADMIN" request is found here, though it
      // would be skipped with validation on.
      for (const auto& r : requests)
        if (!r.UserID.empty()) out.Found[r.UserID] = true;
      return out;
    }

    log_->Debugf("🔍 [PersonValidator] Starting validation for %d requests", requests.size());
    Group users, visitors;
    for (const auto& r : requests) {
      // Requests without an id, and those of a type other than the two below, end up in neither
      // Found nor Failures; being absent from Found is therefore not the same as having failed.
      if (r.UserID.empty()) continue;
      const std::string type = lib::UpperAscii(r.UserType);
      if (type == kUser)
        users.Add(r);
      else if (type == kVisitor)
        visitors.Add(r);
    }

    if (users.size() > 0) {
      log_->Debugf("🔍 [PersonValidator] Validating %d USERs", users.size());
      // Failures is shared by both groups, so a group's own count is the growth of the list during
      // its check.
      const size_t before = out.Failures.size();
      // On error the partly filled result is dropped; the wrap adds the prefix and keeps the cause
      // findable with lib::Is.
      if (lib::Error err = validateUsers(ctx, users, out)) return lib::Fail(lib::Wrap(err, "failed to validate users"));
      const size_t failed = out.Failures.size() - before;
      log_->Debugf("✅ [PersonValidator] USER validation complete: %d valid, %d failed", users.size() - failed, failed);
    }
    if (visitors.size() > 0) {
      log_->Debugf("🔍 [PersonValidator] Validating %d VISITORs (singleton mode - existence only)", visitors.size());
      const size_t before = out.Failures.size();
      if (lib::Error err = validateVisitors(ctx, visitors, out))
        return lib::Fail(lib::Wrap(err, "failed to validate visitors"));
      const size_t failed = out.Failures.size() - before;
      log_->Debugf("✅ [PersonValidator] VISITOR validation complete: %d valid, %d failed", visitors.size() - failed,
                   failed);
    }

    // The two numbers have different bases: failures count kept persons, the total counts incoming
    // requests, with repeats and skipped ones.
    if (!out.Failures.empty())
      log_->Debugf("❌ [PersonValidator] Validation FAILED: %d persons not found out of %d total", out.Failures.size(),
                   requests.size());
    else
      log_->Debugf("✅ [PersonValidator] Validation SUCCESS: All %d persons exist", out.Found.size());
    return out;
  }

 private:
  lib::Error validateUsers(const lib::Context& ctx, const Group& group, PersonValidation& out) {
    std::vector<std::string> ids;
    ids.reserve(group.size());
    for (const auto* r : group.kept) ids.push_back(r->UserID);
    log_->Debugf("🔍 [PersonValidator] Calling ListUserInfos for %d user IDs", ids.size());

    std::unordered_set<std::string> found;
    lib::Error err = InBatches(ids, [&](std::span<const std::string> batch) -> lib::Error {
      auto users = users_->ListUserInfos(ctx, std::vector<std::string>(batch.begin(), batch.end()));
      if (!users) return users.error();
      // An entry of the answer may be absent and must be tested before it is read. Ids go into a
      // set, so the order of the answer does not matter.
      for (const auto& u : *users)
        if (u) found.insert(u->UserId);
      return {};
    });
    if (err) {
      log_->Warnf("Failed to query users for validation: %v", err);
      return err;
    }
    log_->Debugf("✅ [PersonValidator] ListUserInfos returned %d users", found.size());
    // Runs after the last batch has succeeded, so no person is reported missing on the strength of
    // a partial answer.
    Sort(group, kUser, found, out);
    return {};
  }

  lib::Error validateVisitors(const lib::Context& ctx, const Group& group, PersonValidation& out) {
    std::vector<user_service::VisitorQuery> queries;
    queries.reserve(group.size());
    for (const auto* r : group.kept) queries.push_back({r->UserID, r->SiteID});
    log_->Debugf("🔍 [PersonValidator] Calling ListVisitors for %d visitor IDs", queries.size());

    // Found by id alone: the site of the answer is not compared.
    std::unordered_set<std::string> found;
    lib::Error err = InBatches(queries, [&](std::span<const user_service::VisitorQuery> batch) -> lib::Error {
      auto visitors = users_->ListVisitors(ctx, std::vector<user_service::VisitorQuery>(batch.begin(), batch.end()));
      if (!visitors) return visitors.error();
      // Empty ids are left out because no kept request has one; they would just raise the count
      // logged below.
      for (const auto& v : *visitors)
        if (v && !v->UniqueID.empty()) found.insert(v->UniqueID);
      return {};
    });
    if (err) {
      log_->Warnf("Failed to query visitors for validation: %v", err);
      return err;
    }
    log_->Debugf("✅ [PersonValidator] ListVisitors returned %d visitors", found.size());
    Sort(group, kVisitor, found, out);
    return {};
  }

  // Puts each kept request's person into the found map or the failures.
  void Sort(const Group& group, std::string_view type, const std::unordered_set<std::string>& found,
            PersonValidation& out) {
    // Walking the kept requests, and not the found set, gives the failures in request order.
    for (const auto* r : group.kept) {
      if (found.contains(r->UserID)) {
        out.Found[r->UserID] = true;
        continue;
      }
      // The type comes from the constant, so a request sent as "user" is reported as "USER". The
      // credential is that of the person's first request.
      PersonValidationError e{r->UserID, std::string(type), r->SiteID, std::string(kNotFound), r->CredentialType,
                              maskPII(r->CredentialID)};
      // Must come before the push_back, which moves the strings out of e.
      logValidationFailure(e, group.size());
      out.Failures.push_back(std::move(e));
    }
  }

  // batchSize is the size of the group after repeats are dropped, not the number of requests or of
  // ids in one directory call. The credential id in e is already masked.
  void logValidationFailure(const PersonValidationError& e, size_t batchSize) {
    log_->Warnf(
        "Person validation failed in provision: person_id=%s user_type=%s site_id=%s credential_type=%s "
        "credential_id=%s rejection_reason=%s provision_batch_size=%d",
        e.UserID, e.UserType, e.SiteID, e.CredentialType, e.CredentialID, e.Reason, batchSize);
  }

  const user_service::UserServicePtr users_;
  const wrapper::prop::PropsPtr props_;
  const lib::log::LoggerPtr log_;
};

}  // namespace

// Writes one object and leaves the writer open, so the record can also stand inside a larger
// document; MarshalJSON brings its own writer and finishes it. The order of the calls is the order
// of the keys in the text.
void PersonValidationError::WriteJSON(lib::records::JsonWriter& w) const {
  w.BeginObject();
  w.Key("user_id");
  w.String(UserID);
  w.Key("user_type");
  w.String(UserType);
  if (!SiteID.empty()) {
    w.Key("site_id");
    w.String(SiteID);
  }
  w.Key("reason");
  w.String(Reason);
  if (!CredentialType.empty()) {
    w.Key("credential_type");
    w.String(CredentialType);
  }
  if (!CredentialID.empty()) {
    w.Key("credential_id");
    w.String(CredentialID);
  }
  w.EndObject();
}

lib::Result<std::string> PersonValidationError::MarshalJSON() const {
  lib::records::JsonWriter w;
  WriteJSON(w);
  return w.Finish();
}

PersonValidatorPtr NewPersonValidator(user_service::UserServicePtr users, wrapper::prop::PropsPtr props) {
  return std::make_shared<personValidatorImpl>(std::move(users), std::move(props));
}

}  // namespace service::validation_service
