CREATE TABLE IF NOT EXISTS user_asset_face (
    id bigserial PRIMARY KEY,
    unique_id text NOT NULL,
    feature bytea NOT NULL,
    resource_path bytea NOT NULL,
    token bytea NOT NULL,
    token_hash text NOT NULL DEFAULT '',
    last_activity bigint,
    created_at timestamptz NOT NULL DEFAULT CURRENT_TIMESTAMP,
    updated_at timestamptz NOT NULL DEFAULT CURRENT_TIMESTAMP,
    deleted_at timestamptz
);
CREATE INDEX IF NOT EXISTS idx_user_asset_face_unique_id ON user_asset_face (unique_id);
CREATE INDEX IF NOT EXISTS idx_user_asset_face_token ON user_asset_face (token);
CREATE INDEX IF NOT EXISTS idx_user_asset_face_token_hash ON user_asset_face (token_hash);
CREATE INDEX IF NOT EXISTS idx_user_asset_face_deleted_at ON user_asset_face (deleted_at);
