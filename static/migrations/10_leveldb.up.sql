CREATE TABLE IF NOT EXISTS leveldb (
    id bigserial PRIMARY KEY,
    key text NOT NULL,
    value bytea,
    status integer NOT NULL DEFAULT 1,
    create_time timestamptz NOT NULL DEFAULT CURRENT_TIMESTAMP,
    update_time timestamptz NOT NULL DEFAULT CURRENT_TIMESTAMP
);
-- One live row per key: a write of a key is one upsert against this index.
CREATE UNIQUE INDEX IF NOT EXISTS uniq_leveldb_live_key ON leveldb (key) WHERE status = 1;
CREATE INDEX IF NOT EXISTS idx_leveldb_key ON leveldb (key text_pattern_ops);
