CREATE TABLE IF NOT EXISTS user_asset_config (
    id bigserial PRIMARY KEY,
    unique_id text NOT NULL,
    type text NOT NULL,
    salt bytea NOT NULL,
    metadata bytea,
    created_at timestamptz NOT NULL DEFAULT CURRENT_TIMESTAMP,
    updated_at timestamptz NOT NULL DEFAULT CURRENT_TIMESTAMP,
    deleted_at timestamptz
);
-- One live configuration per kind; writers upsert on this index.
CREATE UNIQUE INDEX IF NOT EXISTS idx_user_asset_config_live_type ON user_asset_config (type) WHERE deleted_at IS NULL;
CREATE INDEX IF NOT EXISTS idx_user_asset_config_deleted_at ON user_asset_config (deleted_at);
