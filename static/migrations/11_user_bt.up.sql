CREATE TABLE IF NOT EXISTS user_bt (
    id bigserial PRIMARY KEY,
    pub_key text DEFAULT '',
    token text DEFAULT '',
    unique_id text DEFAULT '',
    bt_type text DEFAULT '',
    revision text DEFAULT '',
    user_bt_key text DEFAULT '',
    created_at timestamptz NOT NULL DEFAULT CURRENT_TIMESTAMP,
    updated_at timestamptz NOT NULL DEFAULT CURRENT_TIMESTAMP,
    deleted_at timestamptz
);
CREATE INDEX IF NOT EXISTS idx_user_bt_token ON user_bt (token);
CREATE INDEX IF NOT EXISTS idx_user_bt_unique_id ON user_bt (unique_id);
CREATE INDEX IF NOT EXISTS idx_user_bt_deleted_at ON user_bt (deleted_at);
