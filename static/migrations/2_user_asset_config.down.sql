DROP TABLE IF EXISTS user_asset_config;
