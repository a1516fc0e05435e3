DROP TABLE IF EXISTS user_asset_nfc;
DROP FUNCTION IF EXISTS user_asset_nfc_display_id_advance();
DROP SEQUENCE IF EXISTS user_asset_nfc_display_id_seq;
