CREATE TABLE IF NOT EXISTS user_asset_record (
    id bigserial PRIMARY KEY,
    type text,
    asset_id text,
    user_id text,
    to_status bigint,
    from_status bigint,
    action text,
    actor_id text,
    additional_attributes bytea,
    created_at timestamptz NOT NULL DEFAULT CURRENT_TIMESTAMP,
    updated_at timestamptz NOT NULL DEFAULT CURRENT_TIMESTAMP,
    deleted_at timestamptz
);
CREATE INDEX IF NOT EXISTS idx_user_asset_record_asset_id ON user_asset_record (asset_id, id);
CREATE INDEX IF NOT EXISTS idx_user_asset_record_type ON user_asset_record (type);
CREATE INDEX IF NOT EXISTS idx_user_asset_record_deleted_at ON user_asset_record (deleted_at);
