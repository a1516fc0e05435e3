-- One live credential per kind and token, one live Bluetooth key per token.
-- Stored rows that already break the rule keep the start going: the index is
-- then left out and a warning gives the number of duplicated keys (never a
-- key itself); the services' locks keep new writes unique either way.
DO $$
DECLARE
    dup bigint;
BEGIN
    SELECT count(*) INTO dup FROM (
        SELECT 1 FROM user_asset_common WHERE deleted_at IS NULL GROUP BY type, token HAVING count(*) > 1
    ) d;
    IF dup = 0 THEN
        CREATE UNIQUE INDEX IF NOT EXISTS uniq_user_asset_common_live_type_token
            ON user_asset_common (type, token) WHERE deleted_at IS NULL;
    ELSE
        RAISE WARNING 'user_asset_common: % duplicated live (type, token) keys, unique index uniq_user_asset_common_live_type_token left out', dup;
    END IF;

    SELECT count(*) INTO dup FROM (
        SELECT 1 FROM user_bt WHERE deleted_at IS NULL GROUP BY token HAVING count(*) > 1
    ) d;
    IF dup = 0 THEN
        CREATE UNIQUE INDEX IF NOT EXISTS uniq_user_bt_live_token ON user_bt (token) WHERE deleted_at IS NULL;
    ELSE
        RAISE WARNING 'user_bt: % duplicated live tokens, unique index uniq_user_bt_live_token left out', dup;
    END IF;
END
$$;
