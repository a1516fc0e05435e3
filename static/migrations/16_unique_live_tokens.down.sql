DROP INDEX IF EXISTS uniq_user_bt_live_token;
DROP INDEX IF EXISTS uniq_user_asset_common_live_type_token;
