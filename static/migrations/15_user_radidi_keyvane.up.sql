CREATE TABLE IF NOT EXISTS user_radidi_keyvane (
    id bigserial PRIMARY KEY,
    unique_id text NOT NULL,
    user_id text NOT NULL,
    user_status text NOT NULL,
    activated_at timestamptz,
    expired_at timestamptz,
    access_instance_id text,
    organization_type text,
    status text NOT NULL,
    previous_status text NOT NULL DEFAULT '',
    card_name bytea,
    card_id text,
    card_type text NOT NULL,
    card_config jsonb,
    bundles jsonb,
    encrypt_data jsonb,
    user_email bytea,
    assign_console_id text,
    last_activity timestamptz,
    created_at timestamptz NOT NULL DEFAULT CURRENT_TIMESTAMP,
    updated_at timestamptz NOT NULL DEFAULT CURRENT_TIMESTAMP,
    deleted_at timestamptz
);
CREATE INDEX IF NOT EXISTS idx_user_radidi_keyvane_unique_id ON user_radidi_keyvane (unique_id);
CREATE INDEX IF NOT EXISTS idx_user_radidi_keyvane_user_id ON user_radidi_keyvane (user_id);
CREATE INDEX IF NOT EXISTS idx_user_radidi_keyvane_deleted_at ON user_radidi_keyvane (deleted_at);
