-- The shared tables the service reads and writes. InnoDB, utf8mb4 with one
-- case-insensitive collation, DATETIME for times, DECIMAL for money.
SET NAMES utf8mb4;

-- Audit trail: one row per change made by a user or a background job.
CREATE TABLE life (
  uniq BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  portal VARCHAR(32) NOT NULL,
  login VARCHAR(64) NOT NULL DEFAULT '',
  account VARCHAR(64) NOT NULL DEFAULT '',
  locid VARCHAR(64) NOT NULL DEFAULT '',
  serialnumber VARCHAR(64) NOT NULL DEFAULT '',
  created DATETIME NOT NULL,
  lifeevent VARCHAR(32) NOT NULL DEFAULT '',
  description TEXT NULL,
  lastmod DATETIME NULL,
  KEY life_portal_account (portal, account),
  KEY life_serial (serialnumber)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- Back-office users of the API, one row per portal and login. passwd holds
-- the SHA-1 hex digest of the password (or, on old rows, the password itself).
CREATE TABLE systemusers (
  uniq BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  portal VARCHAR(32) NOT NULL,
  login VARCHAR(64) NOT NULL,
  passwd VARCHAR(255) NOT NULL DEFAULT '',
  token VARCHAR(64) NOT NULL DEFAULT '',
  name VARCHAR(128) NOT NULL DEFAULT '',
  phone1 VARCHAR(32) NULL DEFAULT '',
  phone2 VARCHAR(32) NULL DEFAULT '',
  sms1 VARCHAR(32) NULL DEFAULT '',
  sms2 VARCHAR(32) NULL DEFAULT '',
  email VARCHAR(255) NULL DEFAULT '',
  systemrole VARCHAR(32) NOT NULL DEFAULT '',
  seclevel INT NOT NULL DEFAULT 0,
  active TINYINT NOT NULL DEFAULT 0,
  editdata TINYINT NOT NULL DEFAULT 0,
  group1 VARCHAR(64) NULL,
  group2 VARCHAR(64) NULL,
  group3 VARCHAR(64) NULL,
  vendor TINYINT NOT NULL DEFAULT 0,
  vendornumber VARCHAR(64) NOT NULL DEFAULT '',
  vendorlimit DECIMAL(12,2) NULL DEFAULT 0.00,
  speciallimit DECIMAL(12,2) NULL DEFAULT 0.00,
  blockedaccounts TEXT NULL,
  stationidlist TEXT NULL,
  lastlogin DATETIME NULL,
  fromip VARCHAR(64) NOT NULL DEFAULT '',
  created DATETIME NULL,
  lastmod DATETIME NULL DEFAULT NULL ON UPDATE CURRENT_TIMESTAMP,
  UNIQUE KEY systemusers_portal_login (portal, login),
  KEY systemusers_login (login)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- The permission catalogue: what each grantable name means. Inactive entries
-- are left out of permission lists.
CREATE TABLE perms (
  uniq BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  cat VARCHAR(64) NOT NULL DEFAULT '',
  subcat VARCHAR(64) NOT NULL DEFAULT '',
  perm VARCHAR(32) NOT NULL,
  description VARCHAR(255) NOT NULL DEFAULT '',
  longdesc TEXT NULL,
  active TINYINT NOT NULL DEFAULT 1,
  UNIQUE KEY perms_perm (perm)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- Grants: one row per permission a user holds in its portal.
CREATE TABLE userperms (
  uniq BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  portal VARCHAR(32) NOT NULL,
  login VARCHAR(64) NOT NULL,
  perm VARCHAR(32) NOT NULL,
  UNIQUE KEY userperms_grant (portal, login, perm)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;
