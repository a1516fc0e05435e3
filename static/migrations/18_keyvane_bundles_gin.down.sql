DROP INDEX IF EXISTS idx_user_radidi_keyvane_bundles;
