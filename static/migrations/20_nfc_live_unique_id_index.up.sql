-- The live cards by unique id: a listing filtered on the holder reads the
-- holder's assignment rows and finds each one's card here, from the index
-- alone, where it scanned every card.
CREATE INDEX IF NOT EXISTS idx_user_asset_nfc_live_unique_id
    ON user_asset_nfc (unique_id) WHERE deleted_at IS NULL;
