/*
 * Builds the local settings over a database handle in layers: row access, a key-value store, then
 * the settings. With the encryption property on, the store gets an AES hook made from the vault's
 * key and IV; otherwise the hook stays null. An error from the vault or the hook is logged and
 * returned, and no settings are made.
 */
#include "internal/data/cfgs/local_configs.h"
#include "internal/data/dao/leveldb_dao/leveldb_dao.h"
#include "internal/data/vault/vault.h"
#include "lib/log/logger.h"
#include "wrapper/prop/keys.h"
#include "wrapper/prop/prop.h"

namespace data::cfgs {

lib::Result<LocalConfigsPtr> ProvideLocalConfigs(std::shared_ptr<lib::pg::Executor> db,
                                                 const wrapper::prop::Props& props, vault::VaultService& vault) {
  auto l = lib::log::NewForSubModule("db/inifLocalConfigs");
  auto dao = dao::leveldb_dao::NewLevelDBDao(std::move(db));
  lib::ldb::HookPtr hook;
  if (props.GetBool(wrapper::prop::keys::kDbEncrypted)) {
    auto key = vault.GetLDBKey();
    if (!key) {
      l->Warnf("GetLDBKey failed %v", key.error());
      return lib::Fail(key.error());
    }
    auto iv = vault.GetLDBIV();
    if (!iv) {
      l->Warnf("GetLDBIV failed %v", iv.error());
      return lib::Fail(iv.error());
    }
    // The characters of the vault's strings become the bytes directly, with no decoding: 32
    // characters make a 32-byte key.
    auto block = std::make_shared<lib::ciphers::AesCBCBlock>(lib::ciphers::Bytes(key->begin(), key->end()),
                                                             lib::ciphers::Bytes(iv->begin(), iv->end()));
    auto aes = std::make_shared<lib::ldb::AesHook>(std::move(block));
    if (auto err = aes->Prepare()) {
      l->Warnf("PrepareLdbHook failed %v", err);
      return lib::Fail(err);
    }
    hook = std::move(aes);
  }
  return NewLocalConfigs(dao::leveldb_dao::NewPostgresqlLevelDB(std::move(dao), std::move(hook)));
}

}  // namespace data::cfgs
