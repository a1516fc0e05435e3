-- A reader's lookup of a pass finds it by a bundle's access token hash (a
-- containment test on the bundles): served by an index, not a table scan.
CREATE INDEX IF NOT EXISTS idx_user_radidi_keyvane_bundles ON user_radidi_keyvane USING gin (bundles jsonb_path_ops);
