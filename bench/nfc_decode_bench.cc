// Decoding 10,000 card rows into records: through the query layer's schema, and
// by hand straight from libpq, over the same result text. The ratio benchmark
// reports query-layer time / bare time as the counter "ratio".
//
// Needs a PostgreSQL server: UR_TEST_PGHOST, UR_TEST_PGPORT, UR_TEST_PGUSER,
// UR_TEST_PGPASSWORD, UR_TEST_PGDATABASE (default "postgres"). The rows live in
// a schema of their own, dropped at exit.
#include <benchmark/benchmark.h>
#include <libpq-fe.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

#include "bench/bench_pg.h"
#include "internal/data/query/user_asset_nfc.h"

namespace {

// Measures turning one fixed result of card rows into records, with no query inside the timed
// loops. Load creates and fills the schema, reads the rows once through the query layer and once
// through libpq, and keeps both results for the whole process. Each benchmark calls Load first and
// gives up if it left a reason in skip. BareDecode is the baseline, and its fixed column numbers
// hold only because its statement is built from the query layer's own schema.
constexpr int kRows = 10000;
constexpr const char* kSchema = "nfc_decode_bench";

using bench::ConnInfo;
using bench::Env;

// The card record as bare code would fill it.
struct BareCard {
  uint64_t id = 0;
  std::string unique_id;
  // Optional where the record must tell NULL from an empty value; the plain strings and numbers
  // below read NULL as empty or zero.
  std::optional<std::string> token;
  int64_t status = 0;
  std::optional<std::string> plain_token;
  std::string nfc_id, qx_card_id, acc_data_status;
  std::optional<std::vector<uint8_t>> acc_data;
  bool need_provision = false;
  int64_t last_activity = 0;
  std::string alias, sys_id, restore_token, qx_card_pub_key;
  int64_t display_id = 0;
  lib::pg::Timestamp created_at, updated_at;
  std::optional<lib::pg::Timestamp> deleted_at;
  std::string card_format, card_number, facility_code, raw_data;
};

// The length comes from libpq, so the value is copied without a scan for its end.
std::string Str(const PGresult* r, int row, int col) {
  if (PQgetisnull(r, row, col)) return {};
  return std::string(PQgetvalue(r, row, col), PQgetlength(r, row, col));
}
// Values arrive as text, which libpq ends with a zero byte, so strtoll stops at the end of the
// field. NULL gives 0.
int64_t Int(const PGresult* r, int row, int col) {
  return PQgetisnull(r, row, col) ? 0 : std::strtoll(PQgetvalue(r, row, col), nullptr, 10);
}
// In a text result a bytea is escaped, so it must be decoded: the text \x746f becomes the two
// bytes of "to". An empty value gives an empty vector, while NULL gives nullopt.
std::optional<std::vector<uint8_t>> Bytea(const PGresult* r, int row, int col) {
  if (PQgetisnull(r, row, col)) return std::nullopt;
  size_t n = 0;
  unsigned char* raw = PQunescapeBytea(reinterpret_cast<const unsigned char*>(PQgetvalue(r, row, col)), &n);
  std::vector<uint8_t> out(raw, raw + n);
  // PQunescapeBytea allocates the buffer and the caller owns it, so it is released once its bytes
  // are copied.
  PQfreemem(raw);
  return out;
}
// For bytea columns that hold text, such as token: the bytes are unescaped first, then copied into
// a string. Str would return the escaped form instead.
std::optional<std::string> Text(const PGresult* r, int row, int col) {
  auto b = Bytea(r, row, col);
  if (!b) return std::nullopt;
  return std::string(b->begin(), b->end());
}
// Both NULL and text that does not parse give a default Timestamp, so a caller that must tell NULL
// apart has to test for it first, as BareDecode does for deleted_at.
lib::pg::Timestamp Time(const PGresult* r, int row, int col) {
  if (PQgetisnull(r, row, col)) return {};
  auto t = lib::pg::ParseTimestamp(PQgetvalue(r, row, col));
  return t ? *t : lib::pg::Timestamp{};
}

// The same columns in the same order as the query layer's statement.
std::vector<BareCard> BareDecode(const PGresult* r) {
  // Sized once to the row count, so records are filled in place and the vector never grows.
  std::vector<BareCard> out(PQntuples(r));
  for (int i = 0; i < PQntuples(r); ++i) {
    BareCard& c = out[i];
    c.id = static_cast<uint64_t>(Int(r, i, 0));
    c.unique_id = Str(r, i, 1);
    c.token = Text(r, i, 2);
    c.status = Int(r, i, 3);
    c.plain_token = Text(r, i, 4);
    c.nfc_id = Str(r, i, 5);
    c.qx_card_id = Str(r, i, 6);
    c.acc_data_status = Str(r, i, 7);
    c.acc_data = Bytea(r, i, 8);
    // A boolean arrives as the text t or f; NULL counts as false.
    c.need_provision = !PQgetisnull(r, i, 9) && PQgetvalue(r, i, 9)[0] == 't';
    c.last_activity = Int(r, i, 10);
    c.alias = Str(r, i, 11);
    c.sys_id = Str(r, i, 12);
    c.restore_token = Str(r, i, 13);
    c.qx_card_pub_key = Str(r, i, 14);
    c.display_id = Int(r, i, 15);
    c.created_at = Time(r, i, 16);
    c.updated_at = Time(r, i, 17);
    // Left as nullopt for NULL; calling Time regardless would store a default time and make the
    // card look deleted.
    if (!PQgetisnull(r, i, 18)) c.deleted_at = Time(r, i, 18);
    c.card_format = Str(r, i, 19);
    c.card_number = Str(r, i, 20);
    c.facility_code = Str(r, i, 21);
    c.raw_data = Str(r, i, 22);
  }
  return out;
}

// The fetched rows, once per process: the query layer's result set and the
// same statement's PGresult.
struct Rows {
  std::string skip;  // why the benchmarks cannot run
  // The table is built on this handle's raw pointer, so the handle is kept here for as long as the
  // table is used.
  lib::pg::DBPtr db;
  data::query::userAssetNFC table;
  lib::pg::ResultSet rs;
  std::shared_ptr<PGresult> bare;
};

// atexit takes a function without arguments, so this wrapper supplies the schema name.
void DropSchema() { bench::DropSchema(kSchema); }

// Runs its setup once, on the first call, and returns the same Rows from then on. On failure skip
// holds the reason and the other fields may be unset, so callers must check it before they touch
// rs or bare.
Rows* Load() {
  static Rows* rows = [] {
    auto* r = new Rows;
    if (Env("UR_TEST_PGHOST").empty()) {
      r->skip = "no database: set UR_TEST_PGHOST (and UR_TEST_PGPORT, UR_TEST_PGUSER, UR_TEST_PGDATABASE)";
      return r;
    }
    const std::string search = std::string("-c search_path=") + kSchema;
    PGconn* c = PQconnectdb(ConnInfo("").c_str());
    if (PQstatus(c) != CONNECTION_OK) {
      r->skip = std::string("connect: ") + PQerrorMessage(c);
      PQfinish(c);
      return r;
    }
    // Dropping a schema that does not exist raises a notice, which libpq would otherwise print to
    // stderr among the results.
    PQsetNoticeProcessor(c, [](void*, const char*) {}, nullptr);
    // The rows mix NULLs and values so that both paths of the decoders run. Row 6 gets status 2, a
    // plain_token and a 16-byte acc_data, with need_provision false; row 7 gets status 3, NULL for
    // both byte columns, and need_provision true.
    const std::string setup = std::string("DROP SCHEMA IF EXISTS ") + kSchema + " CASCADE; CREATE SCHEMA " + kSchema +
                              "; SET search_path = " + kSchema + R"(;
      CREATE TABLE user_asset_nfc (id bigserial PRIMARY KEY, unique_id text NOT NULL, token bytea NOT NULL,
        status bigint NOT NULL DEFAULT 5, plain_token bytea, nfc_id text, qx_card_id text,
        acc_data_status text DEFAULT '', acc_data bytea, need_provision boolean DEFAULT false,
        last_activity bigint, alias text DEFAULT '', sys_id text DEFAULT '', restore_token text DEFAULT '',
        qx_card_pub_key text DEFAULT '', display_id bigint,
        created_at timestamptz NOT NULL DEFAULT CURRENT_TIMESTAMP,
        updated_at timestamptz NOT NULL DEFAULT CURRENT_TIMESTAMP, deleted_at timestamptz,
        card_format text DEFAULT '', card_number text DEFAULT '', facility_code text DEFAULT '', raw_data text DEFAULT '');
      INSERT INTO user_asset_nfc (unique_id, token, status, plain_token, nfc_id, qx_card_id, acc_data_status, acc_data,
        need_provision, last_activity, alias, sys_id, restore_token, qx_card_pub_key, display_id, card_format,
        card_number, facility_code, raw_data)
      SELECT md5(i::text)::uuid::text, convert_to('token-' || i, 'UTF8'), 1 + i % 5,
        CASE WHEN i % 2 = 0 THEN convert_to('plain-' || i, 'UTF8') END, 'nfc-' || i, '', 'ok',
        CASE WHEN i % 3 = 0 THEN decode(md5(i::text), 'hex') END, i % 7 = 0, 1700000000 + i, 'card ' || i,
        'sys', '', '', i, 'wiegand-26', (10000 + i)::text, '42', ''
      FROM generate_series(1, )" + std::to_string(kRows) + ") AS i";
    PGresult* res = PQexec(c, setup.c_str());
    // PQexec returns the result of the last command it ran and stops at the first that fails, so
    // this one status covers the whole setup text.
    bool ok = PQresultStatus(res) == PGRES_COMMAND_OK;
    if (!ok) r->skip = std::string("set up rows: ") + PQerrorMessage(c);
    PQclear(res);
    PQfinish(c);
    if (!ok) return r;
    // Registered only once the setup has succeeded, so an earlier failure leaves no drop to run at
    // exit.
    std::atexit(DropSchema);

    lib::pg::DBOptions o;
    o.params = {{"host", Env("UR_TEST_PGHOST")},
                {"port", Env("UR_TEST_PGPORT", "5432")},
                {"user", Env("UR_TEST_PGUSER", "postgres")},
                {"dbname", Env("UR_TEST_PGDATABASE", "postgres")},
                {"options", search}};
    if (!Env("UR_TEST_PGPASSWORD").empty()) o.params["password"] = Env("UR_TEST_PGPASSWORD");
    auto db = lib::pg::DB::Open(lib::Context(), o);
    if (!db) {
      r->skip = "open: " + db.error().Text();
      return r;
    }
    r->db = *db;
    r->table = data::query::userAssetNFC(r->db.get());
    auto rs = r->table.Rows();
    // The count is checked because the benchmarks report kRows items per iteration, whatever the
    // result holds.
    if (!rs || rs->Rows() != kRows) {
      r->skip = rs ? "unexpected row count" : "read: " + rs.error().Text();
      return r;
    }
    r->rs = *rs;

    // The bare side runs the very statement the query layer sent.
    const auto& t = r->table;
    std::string sql = data::query::Number(data::query::build::Select(t.GetSchema().info, t.State()).sql);
    PGconn* bc = PQconnectdb(ConnInfo(search).c_str());
    PGresult* br = PQexec(bc, sql.c_str());
    if (PQresultStatus(br) != PGRES_TUPLES_OK || PQntuples(br) != kRows) {
      r->skip = std::string("bare read: ") + PQerrorMessage(bc);
      PQclear(br);
    } else {
      // A PGresult does not depend on its connection, so it outlives the PQfinish below; the
      // shared pointer clears it with PQclear.
      r->bare = std::shared_ptr<PGresult>(br, PQclear);
    }
    PQfinish(bc);
    return r;
  }();
  return rows;
}

void BM_NfcDecodeQueryLayer(benchmark::State& state) {
  Rows* r = Load();
  if (!r->skip.empty()) {
    state.SkipWithError(r->skip.c_str());
    return;
  }
  // The records are destroyed at the end of each pass, so this time includes freeing them, as it
  // does in the bare benchmark.
  for (auto _ : state) {
    auto cards = r->table.Decode(r->rs);
    if (!cards) {
      state.SkipWithError(cards.error().Text().c_str());
      break;
    }
    benchmark::DoNotOptimize(cards->data());
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_NfcDecodeQueryLayer)->Unit(benchmark::kMillisecond);

void BM_NfcDecodeBareLibpq(benchmark::State& state) {
  Rows* r = Load();
  if (!r->skip.empty()) {
    state.SkipWithError(r->skip.c_str());
    return;
  }
  for (auto _ : state) {
    auto cards = BareDecode(r->bare.get());
    benchmark::DoNotOptimize(cards.data());
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_NfcDecodeBareLibpq)->Unit(benchmark::kMillisecond);

// Both decodes in turn; "ratio" is the query layer's time over the bare time.
void BM_NfcDecodeRatio(benchmark::State& state) {
  Rows* r = Load();
  if (!r->skip.empty()) {
    state.SkipWithError(r->skip.c_str());
    return;
  }
  using Clock = std::chrono::steady_clock;
  Clock::duration layer{}, bare{};
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto cards = r->table.Decode(r->rs);
    // One reading ends the first span and starts the second. Both sets of records live until the
    // end of the pass, so freeing them falls outside both spans, unlike in the two benchmarks
    // above.
    auto t1 = Clock::now();
    auto plain = BareDecode(r->bare.get());
    auto t2 = Clock::now();
    benchmark::DoNotOptimize(cards);
    benchmark::DoNotOptimize(plain.data());
    layer += t1 - t0;
    bare += t2 - t1;
  }
  // Divides the totals over all iterations, not the mean of single ratios: 30 ms against 20 ms
  // gives 1.5. The test avoids a division by zero.
  if (bare.count() > 0) state.counters["ratio"] = static_cast<double>(layer.count()) / static_cast<double>(bare.count());
}
BENCHMARK(BM_NfcDecodeRatio)->Unit(benchmark::kMillisecond);

}  // namespace
