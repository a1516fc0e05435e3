DROP TABLE IF EXISTS user_asset_fingerprint;
