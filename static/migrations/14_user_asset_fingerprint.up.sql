CREATE TABLE IF NOT EXISTS user_asset_fingerprint (
    id bigserial PRIMARY KEY,
    unique_id text NOT NULL,
    data bytea NOT NULL,
    fp_id bigint NOT NULL,
    last_activity bigint,
    created_at timestamptz NOT NULL DEFAULT CURRENT_TIMESTAMP,
    updated_at timestamptz NOT NULL DEFAULT CURRENT_TIMESTAMP,
    deleted_at timestamptz
);
-- Unique among live rows, so a fingerprint removed (soft) can be enrolled again.
CREATE UNIQUE INDEX IF NOT EXISTS uniq_user_asset_fingerprint_unique_id
    ON user_asset_fingerprint (unique_id) WHERE deleted_at IS NULL;
CREATE INDEX IF NOT EXISTS idx_user_asset_fingerprint_deleted_at ON user_asset_fingerprint (deleted_at);
