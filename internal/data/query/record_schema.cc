/*
 * Turns the query-layer schemas of six tables into the RecordSchema form that the hook code asks
 * for through RecordSchemaOf. Each Get hands its model's Schema() and a list of member names to
 * FromQuerySchema, which pairs names and columns by position. The result carries the names, a
 * setter for one field and a reader for whole result sets; both functions share ownership of the
 * query schema, so it lives as long as they do. Each Get keeps its result in a function-local
 * static, built on the first call and returned by reference afterwards.
 */
#include "internal/data/query/record_schema.h"

#include <stdexcept>

#include "internal/data/query/do.h"
#include "lib/format.h"

namespace data::query {
namespace {

using lib::db_hook::hook::RecordSchema;

// A field's name, checked by the compiler to be a member of R.
#define UR_FIELD(R, f) (static_cast<void>(&R::f), #f)

// Field i of the record is column i of the schema; the setter words the
// codecs' form errors with the column and the field.
template <class R>
RecordSchema<R> FromQuerySchema(std::shared_ptr<const Schema<R>> s, std::vector<std::string> fields) {
  // The pairing is by position, so one name too few would shift the later names onto the wrong
  // columns. The throw comes out of the first Get for that record, while its static is being
  // built. Two swapped names still pass, so a list must keep the column order of its schema.
  if (fields.size() != s->info.columns.size())
    throw std::logic_error(lib::Sprintf("%s: %d fields for %d columns", s->info.name, fields.size(),
                                        s->info.columns.size()));
  RecordSchema<R> out;
  out.fields = fields;
  // The names were copied into out.fields above, so this list can be moved into the setter.
  out.set = [s, fields = std::move(fields)](R& r, size_t i, const Value& v) -> lib::Error {
    // at() throws std::out_of_range for a bad index before the unchecked set_value[i] below is
    // reached.
    const std::string& column = s->info.columns.at(i).name;
    // A column without a setter function gives the same error as a value of the wrong kind.
    lib::Error err = s->set_value[i] ? s->set_value[i](r, v) : ErrValueNotConvertible();
    if (!err) return {};
    // These two errors are replaced by messages naming the column; other errors pass through
    // unchanged.
    if (lib::Is(err, ErrValueNotConvertible()))
      return lib::Errorf("can't convert col %s to field %s", column, fields[i]);
    if (lib::Is(err, ErrValueNotTime())) return lib::Errorf("col %s convert to time failed ", column);
    return err;
  };
  out.read = [s](const lib::pg::ResultSet& rs) { return DecodeRows(*s, rs); };
  return out;
}

}  // namespace
}  // namespace data::query

namespace lib::db_hook::hook {

using data::query::FromQuerySchema;
namespace m = data::model;

const RecordSchema<m::UserAsset>& RecordSchemaOf<m::UserAsset>::Get() {
  using R = m::UserAsset;
  static const auto s = FromQuerySchema<R>(
      R::Schema(), {UR_FIELD(R, ID), UR_FIELD(R, UniqueID), UR_FIELD(R, AssetId), UR_FIELD(R, UserID),
                    UR_FIELD(R, UserType), UR_FIELD(R, Type), UR_FIELD(R, Metadata), UR_FIELD(R, CreatedAt),
                    UR_FIELD(R, UpdatedAt), UR_FIELD(R, DeletedAt)});
  return s;
}

const RecordSchema<m::UserAssetNFC>& RecordSchemaOf<m::UserAssetNFC>::Get() {
  using R = m::UserAssetNFC;
  // DeletedAt is not the last name here: CardFormat, CardNumber, FacilityCode and RawData follow
  // it. A new column's name goes at its schema position, not simply before the times.
  static const auto s = FromQuerySchema<R>(
      R::Schema(),
      {UR_FIELD(R, ID),           UR_FIELD(R, UniqueId),     UR_FIELD(R, Token),         UR_FIELD(R, Status),
       UR_FIELD(R, PlainToken),   UR_FIELD(R, NfcID),        UR_FIELD(R, QxCardID),      UR_FIELD(R, AccDataStatus),
       UR_FIELD(R, AccData),      UR_FIELD(R, NeedProvision), UR_FIELD(R, LastActivity), UR_FIELD(R, Alias),
       UR_FIELD(R, SysID),        UR_FIELD(R, RestoreToken), UR_FIELD(R, QxCardPubKey),  UR_FIELD(R, DisplayID),
       UR_FIELD(R, CreatedAt),    UR_FIELD(R, UpdatedAt),    UR_FIELD(R, DeletedAt),     UR_FIELD(R, CardFormat),
       UR_FIELD(R, CardNumber),   UR_FIELD(R, FacilityCode), UR_FIELD(R, RawData)});
  return s;
}

const RecordSchema<m::UserAssetCommon>& RecordSchemaOf<m::UserAssetCommon>::Get() {
  using R = m::UserAssetCommon;
  static const auto s = FromQuerySchema<R>(
      R::Schema(), {UR_FIELD(R, ID), UR_FIELD(R, UniqueID), UR_FIELD(R, Type), UR_FIELD(R, Value),
                    UR_FIELD(R, Token), UR_FIELD(R, Metadata), UR_FIELD(R, Status), UR_FIELD(R, LastActivity),
                    UR_FIELD(R, CreatedAt), UR_FIELD(R, UpdatedAt), UR_FIELD(R, DeletedAt)});
  return s;
}

const RecordSchema<m::UserAssetFace>& RecordSchemaOf<m::UserAssetFace>::Get() {
  using R = m::UserAssetFace;
  static const auto s = FromQuerySchema<R>(
      R::Schema(), {UR_FIELD(R, ID), UR_FIELD(R, UniqueID), UR_FIELD(R, Feature), UR_FIELD(R, ResourcePath),
                    UR_FIELD(R, Token), UR_FIELD(R, TokenHash), UR_FIELD(R, LastActivity), UR_FIELD(R, CreatedAt),
                    UR_FIELD(R, UpdatedAt), UR_FIELD(R, DeletedAt)});
  return s;
}

const RecordSchema<m::UserAssetFingerprint>& RecordSchemaOf<m::UserAssetFingerprint>::Get() {
  using R = m::UserAssetFingerprint;
  static const auto s = FromQuerySchema<R>(
      R::Schema(), {UR_FIELD(R, ID), UR_FIELD(R, UniqueId), UR_FIELD(R, Data), UR_FIELD(R, FpId),
                    UR_FIELD(R, LastActivity), UR_FIELD(R, CreatedAt), UR_FIELD(R, UpdatedAt),
                    UR_FIELD(R, DeletedAt)});
  return s;
}

const RecordSchema<m::UserAssetKeyvane>& RecordSchemaOf<m::UserAssetKeyvane>::Get() {
  using R = m::UserAssetKeyvane;
  static const auto s = FromQuerySchema<R>(
      R::Schema(),
      {UR_FIELD(R, ID),          UR_FIELD(R, UniqueID),         UR_FIELD(R, UserId),
       UR_FIELD(R, UserStatus),  UR_FIELD(R, ActivatedAt),      UR_FIELD(R, ExpiredAt),
       UR_FIELD(R, AccessInstanceId), UR_FIELD(R, OrganizationType), UR_FIELD(R, Status),
       UR_FIELD(R, PreviousStatus), UR_FIELD(R, CardName),      UR_FIELD(R, CardId),
       UR_FIELD(R, CardType),    UR_FIELD(R, CardConfig),       UR_FIELD(R, Bundles),
       UR_FIELD(R, EncryptData), UR_FIELD(R, UserEmail),        UR_FIELD(R, AssignConsoleId),
       UR_FIELD(R, LastActivity), UR_FIELD(R, CreatedAt),       UR_FIELD(R, UpdatedAt),
       UR_FIELD(R, DeletedAt)});
  return s;
}

#undef UR_FIELD

}  // namespace lib::db_hook::hook
