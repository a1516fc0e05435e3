DROP INDEX IF EXISTS idx_user_asset_live_asset_id;
