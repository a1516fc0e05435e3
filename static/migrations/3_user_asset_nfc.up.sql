CREATE SEQUENCE IF NOT EXISTS user_asset_nfc_display_id_seq;
CREATE TABLE IF NOT EXISTS user_asset_nfc (
    id bigserial PRIMARY KEY,
    unique_id text NOT NULL,
    token bytea NOT NULL,
    status bigint NOT NULL DEFAULT 5,
    plain_token bytea,
    nfc_id text,
    qx_card_id text,
    acc_data_status text DEFAULT '',
    acc_data bytea,
    need_provision boolean DEFAULT false,
    last_activity bigint,
    alias text DEFAULT '',
    sys_id text DEFAULT '',
    restore_token text DEFAULT '',
    qx_card_pub_key text DEFAULT '',
    display_id bigint DEFAULT nextval('user_asset_nfc_display_id_seq'),
    created_at timestamptz NOT NULL DEFAULT CURRENT_TIMESTAMP,
    updated_at timestamptz NOT NULL DEFAULT CURRENT_TIMESTAMP,
    deleted_at timestamptz,
    card_format text DEFAULT '',
    card_number text DEFAULT '',
    facility_code text DEFAULT '',
    raw_data text DEFAULT ''
);
ALTER SEQUENCE user_asset_nfc_display_id_seq OWNED BY user_asset_nfc.display_id;
CREATE INDEX IF NOT EXISTS idx_user_asset_nfc_unique_id ON user_asset_nfc (unique_id);
CREATE INDEX IF NOT EXISTS idx_user_asset_nfc_token ON user_asset_nfc (token);
CREATE INDEX IF NOT EXISTS idx_user_asset_nfc_display_id ON user_asset_nfc (display_id);
CREATE INDEX IF NOT EXISTS idx_user_asset_nfc_deleted_at ON user_asset_nfc (deleted_at);

-- A display id written explicitly at or past the sequence's next number moves
-- the sequence on, so that it never hands out a number already in use.
CREATE OR REPLACE FUNCTION user_asset_nfc_display_id_advance() RETURNS trigger
LANGUAGE plpgsql AS $$
DECLARE
    last bigint;
    called boolean;
BEGIN
    IF NEW.display_id IS NULL THEN
        RETURN NULL;
    END IF;
    SELECT last_value, is_called INTO last, called FROM user_asset_nfc_display_id_seq;
    IF NEW.display_id < (CASE WHEN called THEN last + 1 ELSE last END) THEN
        RETURN NULL;
    END IF;
    -- Writers of explicit numbers take turns, so a lower number never moves the
    -- sequence back past a higher one set at the same time.
    PERFORM pg_advisory_xact_lock(366453081667);  -- "URNFC"
    SELECT last_value, is_called INTO last, called FROM user_asset_nfc_display_id_seq;
    IF NEW.display_id >= (CASE WHEN called THEN last + 1 ELSE last END) THEN
        PERFORM setval('user_asset_nfc_display_id_seq', NEW.display_id, true);
    END IF;
    RETURN NULL;
END;
$$;
CREATE TRIGGER user_asset_nfc_display_id_advance
    AFTER INSERT OR UPDATE OF display_id ON user_asset_nfc
    FOR EACH ROW EXECUTE FUNCTION user_asset_nfc_display_id_advance();
