-- The card listing's default order starts with the upper-cased alias over the
-- live cards: with this index a page reads its own rows in order, and only
-- the cards that tie on the alias are sorted by their holder's assignment.
CREATE INDEX IF NOT EXISTS idx_user_asset_nfc_live_upper_alias
    ON user_asset_nfc (UPPER(alias)) WHERE deleted_at IS NULL;
