/*
 * Adapts the lib::ldb::LevelDB interface to rows reached through a LevelDBDaoPtr. Reads fetch a
 * row and pass its value through the hook's OnGet, writes pass the value through OnSet before the
 * upsert, and with no hook the bytes go through unchanged. The map, data and single-key variants
 * are built on Get, GetPrefix, Set and Delete, so the hook is applied in one place for each
 * direction. Link operations fail with one shared error.
 */
#include <atomic>
#include <mutex>

#include "internal/data/dao/leveldb_dao/leveldb_dao.h"
#include "lib/log/logger.h"

namespace data::dao::leveldb_dao {

namespace {

using lib::ldb::Bytes;
using lib::ldb::Data;
using lib::ldb::Link;

// The error is allocated once and deliberately not deleted, so the returned reference stays valid
// even while other statics are being destroyed at exit.
const lib::Error& ErrLinksUnsupported() {
  static const lib::Error& e = *new lib::Error(lib::NewError("leveldb: links are not supported"));
  return e;
}

class PostgresLevelDB final : public lib::ldb::LevelDB {
 public:
  PostgresLevelDB(LevelDBDaoPtr dao, lib::ldb::HookPtr hook)
      : l(lib::log::NewForSubModule("db/PostgresLevelDB")), dao(std::move(dao)), hook(std::move(hook)) {}

  lib::Error AddLink(const lib::Context&, const Link&) override { return ErrLinksUnsupported(); }
  lib::Result<Link> CreateLink(const lib::Context&, const std::string&, const std::string&) override {
    return lib::Fail(ErrLinksUnsupported());
  }
  lib::Error DeleteLink(const lib::Context&, const Link&) override { return ErrLinksUnsupported(); }
  lib::Result<std::vector<Link>> GetLinks(const lib::Context&, const std::string&) override {
    return lib::Fail(ErrLinksUnsupported());
  }
  lib::Result<bool> HasLinks(const lib::Context&, const std::string&) override {
    return lib::Fail(ErrLinksUnsupported());
  }

  void Close() override { closed_.store(true); }
  bool IsClosed() const override { return closed_.load(); }
  void SetErrorCallback(std::function<void(const lib::Error&)> fn) override {
    std::lock_guard<std::mutex> lock(mu_);
    error_fn_ = std::move(fn);
  }
  lib::Error Prepare() override { return {}; }

  // A call that has already copied the old hook finishes with it; calls that start later see the
  // new one.
  void SetHook(lib::ldb::HookPtr h) override {
    std::lock_guard<std::mutex> lock(mu_);
    hook = std::move(h);
  }

  lib::Result<int64_t> CountByPrefix(const lib::Context& ctx, const std::string& prefix) override {
    return dao->CountPrefix(ctx, prefix);
  }

  lib::Error Delete(const lib::Context& ctx, const std::string& key) override {
    if (auto err = dao->DeleteByKey(ctx, key)) {
      l->Warnf("Delete failed %v", err);
      return err;
    }
    return {};
  }

  lib::Error DeleteData(const lib::Context& ctx, const Data& data) override { return Delete(ctx, data.Key()); }

  lib::Error DeletePrefix(const lib::Context& ctx, const std::string& prefix) override {
    return dao->DeletePrefix(ctx, prefix);
  }

  lib::Result<bool> Exit(const lib::Context& ctx, const std::string& key) override {
    return dao->ExistByKey(ctx, key);
  }

  lib::Result<Bytes> Get(const lib::Context& ctx, const std::string& key) override {
    auto row = dao->GetByKey(ctx, key);
    if (!row) return lib::Fail(lib::Wrap(row.error(), "Get, key=" + key));
    // A missing row is reported as the bare ErrNotFound, while a dao failure is wrapped with the
    // key, so callers can tell the two apart.
    if (!*row) return lib::Fail(lib::ldb::ErrNotFound());
    auto h = Hook();
    if (h) return h->OnGet(key, (*row)->Value);
    return std::move((*row)->Value);
  }

  // Has no error result of its own: a failed Get travels inside the Data, and the caller has to
  // look at Err() before using the value.
  Data GetData(const lib::Context& ctx, const std::string& key) override {
    auto v = Get(ctx, key);
    if (!v) return Data::WithErr(key, v.error());
    return Data(key, std::move(*v));
  }

  lib::Result<std::vector<Data>> GetPrefix(const lib::Context& ctx, const std::string& prefix) override {
    auto rows = dao->ListPrefix(ctx, prefix);
    if (!rows) {
      l->Warnf("list prefix failed %v", rows.error());
      return lib::Fail(rows.error());
    }
    // Copied once before the loop, so all rows of one listing go through the same hook even if
    // SetHook runs meanwhile.
    auto h = Hook();
    std::vector<Data> out;
    out.reserve(rows->size());
    for (auto& r : *rows) out.emplace_back(r.Key, h ? h->OnGet(r.Key, r.Value) : std::move(r.Value));
    return out;
  }

  lib::Result<std::map<std::string, Data>> GetMapPrefix(const lib::Context& ctx, const std::string& prefix) override {
    auto list = GetPrefix(ctx, prefix);
    if (!list) return lib::Fail(list.error());
    std::map<std::string, Data> out;
    for (auto& d : *list) {
      // The key is copied out first because the next statement moves d away. If a key came twice,
      // the later row would win.
      std::string k = d.Key();
      out.insert_or_assign(std::move(k), std::move(d));
    }
    return out;
  }

  lib::Error Set(const lib::Context& ctx, const std::string& key, const Bytes& value) override {
    auto h = Hook();
    if (auto err = dao->Upsert(ctx, key, h ? h->OnSet(key, value) : value)) {
      l->Warnf("insert failed %v", err);
      return err;
    }
    return {};
  }

  lib::Error SetData(const lib::Context& ctx, const Data& data) override {
    // A Data that carries an error, such as one from a failed GetData, is handed back instead of
    // being stored.
    if (data.Err()) return data.Err();
    return Set(ctx, data.Key(), data.Value());
  }

 private:
  // Returns a copy so that mu_ is released before the hook runs; a hook that calls SetHook
  // therefore does not deadlock.
  lib::ldb::HookPtr Hook() const {
    std::lock_guard<std::mutex> lock(mu_);
    return hook;
  }

  lib::log::LoggerPtr l;
  LevelDBDaoPtr dao;
  mutable std::mutex mu_;  // guards hook and error_fn_
  lib::ldb::HookPtr hook;
  std::function<void(const lib::Error&)> error_fn_;
  std::atomic<bool> closed_{false};
};

}  // namespace

lib::ldb::LevelDBPtr NewPostgresqlLevelDB(LevelDBDaoPtr dao, lib::ldb::HookPtr hook) {
  return std::make_shared<PostgresLevelDB>(std::move(dao), std::move(hook));
}

}  // namespace data::dao::leveldb_dao
