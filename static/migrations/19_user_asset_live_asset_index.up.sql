-- The live assignment rows in asset order: a card listing's total finds the
-- cards with more than one of them from this index alone.
CREATE INDEX IF NOT EXISTS idx_user_asset_live_asset_id
    ON user_asset (asset_id) WHERE deleted_at IS NULL;
