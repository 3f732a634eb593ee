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
