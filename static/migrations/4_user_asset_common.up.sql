CREATE TABLE IF NOT EXISTS user_asset_common (
    id bigserial PRIMARY KEY,
    unique_id text NOT NULL,
    type text NOT NULL,
    value bytea NOT NULL,
    token bytea NOT NULL,
    metadata bytea,
    status bigint NOT NULL DEFAULT 1,
    last_activity bigint,
    created_at timestamptz NOT NULL DEFAULT CURRENT_TIMESTAMP,
    updated_at timestamptz NOT NULL DEFAULT CURRENT_TIMESTAMP,
    deleted_at timestamptz
);
CREATE INDEX IF NOT EXISTS idx_user_asset_common_unique_id ON user_asset_common (unique_id);
CREATE INDEX IF NOT EXISTS idx_user_asset_common_type_token ON user_asset_common (type, token);
CREATE INDEX IF NOT EXISTS idx_user_asset_common_deleted_at ON user_asset_common (deleted_at);
