DROP INDEX IF EXISTS idx_user_asset_nfc_live_unique_id;
