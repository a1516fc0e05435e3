CREATE TABLE IF NOT EXISTS user_asset (
    id bigserial PRIMARY KEY,
    unique_id text NOT NULL,
    asset_id text NOT NULL,
    user_id text NOT NULL DEFAULT '',
    user_type text DEFAULT 'USER',
    type text NOT NULL,
    metadata jsonb,
    created_at timestamptz NOT NULL DEFAULT CURRENT_TIMESTAMP,
    updated_at timestamptz NOT NULL DEFAULT CURRENT_TIMESTAMP,
    deleted_at timestamptz
);
CREATE INDEX IF NOT EXISTS idx_user_asset_user_id ON user_asset (user_id);
CREATE INDEX IF NOT EXISTS idx_user_asset_asset_id ON user_asset (asset_id);
CREATE INDEX IF NOT EXISTS idx_user_asset_unique_id ON user_asset (unique_id);
CREATE INDEX IF NOT EXISTS idx_user_asset_deleted_at ON user_asset (deleted_at);
