DROP TABLE IF EXISTS user_radidi_keyvane;
