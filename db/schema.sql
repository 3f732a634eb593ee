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
  -- The login of an active user, NULL otherwise: authentication finds a user
  -- by its login alone, so an active login is unique across all portals
  -- (under the column's collation). Inactive rows, such as the role
  -- templates of several portals, may share one.
  active_login VARCHAR(64) CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci
    AS (IF(active = 1, login, NULL)) VIRTUAL,
  UNIQUE KEY systemusers_portal_login (portal, login),
  UNIQUE KEY systemusers_active_login (active_login),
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

-- The catalogue entries of every permission name the service tests.
INSERT INTO perms (cat, subcat, perm, description, longdesc, active) VALUES
  ('System users', 'Accounts', 'sysadduser', 'Create users',
   'Create users of the portal as a manager; generate and read the API token of another user', 1),
  ('System users', 'Accounts', 'vendadduse', 'Create vendor users',
   'Create users in one''s own vendor group as a vendor administrator', 1),
  ('System users', 'Profile', 'config', 'Update own profile',
   'Update one''s own profile and permissions', 1),
  ('System users', 'Profile', 'passwd', 'Change own password', 'Change one''s own password', 1),
  ('System users', 'Management', 'mgvendor', 'Manage users',
   'Update the profile, permissions and password of other users as a manager', 1),
  ('System users', 'Management', 'selfmgvend', 'Manage vendor group users',
   'Update the profile, permissions and password of users of one''s own vendor group', 1),
  ('Customers', 'Wallets', 'viewunit', 'View unit wallets', 'Read a customer''s unit-wallet details', 1),
  ('Import', 'Files', 'trinity', 'Bulk import',
   'Import and update customers, locations and meters, and balance-adjustment files', 1),
  ('Vendors', 'Cards', 'vcactivate', 'Prepaid cards', 'Verify, activate and generate prepaid cards', 1),
  ('Transactions', 'Adjustments', 'bulkadj', 'Bulk adjustments', 'Apply bulk account adjustments', 1),
  ('Transactions', 'Reports', 'transdump', 'Transaction dump', 'Export transactions', 1);

-- The meter registry: one row per meter. A serial number identifies a meter
-- across all portals. Columns that may hold NULL are read as empty, 0 or the
-- zero time; every other column has a default so rows written by the insert
-- are readable everywhere.
CREATE TABLE meters (
  uniq BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  portal VARCHAR(32) NOT NULL DEFAULT '',
  locid VARCHAR(64) NOT NULL DEFAULT 'unassigned',
  account VARCHAR(64) NOT NULL DEFAULT 'unassigned',
  id VARCHAR(64) NOT NULL DEFAULT '',
  serialnumber VARCHAR(64) NOT NULL,
  name VARCHAR(128) NOT NULL DEFAULT '',
  com VARCHAR(32) NOT NULL DEFAULT '',
  tariff VARCHAR(64) NULL DEFAULT 'unassigned',
  subtariff VARCHAR(32) NOT NULL DEFAULT 'PrePaid',
  typeid VARCHAR(64) NOT NULL DEFAULT '',
  statustypeid VARCHAR(64) NOT NULL DEFAULT '',
  lastcommunication VARCHAR(64) NOT NULL DEFAULT '',
  servicestatus BIGINT NOT NULL DEFAULT 0,
  gatewayid VARCHAR(64) NOT NULL DEFAULT '',
  gatewayname VARCHAR(128) NOT NULL DEFAULT '',
  gatewaystatus VARCHAR(64) NOT NULL DEFAULT '',
  sgc VARCHAR(16) NOT NULL DEFAULT '',
  server VARCHAR(128) NOT NULL DEFAULT '',
  initkwh DOUBLE NOT NULL DEFAULT 0,
  kvademandrating BIGINT NOT NULL DEFAULT 0,
  vendable BIGINT NOT NULL DEFAULT 0,
  meterlocation VARCHAR(255) NOT NULL DEFAULT '',
  miscdata TEXT NULL,
  meterstate VARCHAR(32) NOT NULL DEFAULT '',
  disconnect BIGINT NOT NULL DEFAULT 0,
  installer VARCHAR(64) NOT NULL DEFAULT '',
  units VARCHAR(16) NOT NULL DEFAULT 'kWh',
  factor DOUBLE NOT NULL DEFAULT 1,
  phases BIGINT NOT NULL DEFAULT 1,
  ststi VARCHAR(8) NOT NULL DEFAULT '',
  stsphaseunbal DOUBLE NOT NULL DEFAULT 0,
  stspowermax DOUBLE NOT NULL DEFAULT 0,
  stskeyrev BIGINT NULL,
  stsexpnum BIGINT NOT NULL DEFAULT 0,
  sts_base_date SMALLINT NOT NULL DEFAULT 0,
  sts_version TINYINT NOT NULL DEFAULT 0,
  discoprofile VARCHAR(32) NOT NULL DEFAULT '',
  lastcomby VARCHAR(64) NOT NULL DEFAULT '',
  parentid VARCHAR(64) NOT NULL DEFAULT '',
  minkwh BIGINT NULL,
  discountkwh BIGINT NOT NULL DEFAULT 0,
  discountperc BIGINT NOT NULL DEFAULT 0,
  breaker VARCHAR(64) NULL,
  comments TEXT NULL,
  created DATETIME NULL,
  lastmod DATETIME NULL,
  type VARCHAR(64) NOT NULL DEFAULT '',
  formfactor VARCHAR(64) NOT NULL DEFAULT '',
  wiring VARCHAR(64) NOT NULL DEFAULT '',
  currentperphase BIGINT NOT NULL DEFAULT 0,
  podisco VARCHAR(64) NOT NULL DEFAULT '',
  voltageperphase BIGINT NOT NULL DEFAULT 0,
  frequency BIGINT NOT NULL DEFAULT 0,
  att BIGINT NOT NULL DEFAULT 0,
  lastactived DATETIME NULL,
  lastdeactived DATETIME NULL,
  lastdeactivednofee DATETIME NULL,
  lastread DATETIME NULL,
  sumforwardactive BIGINT NOT NULL DEFAULT 0,
  usagediff BIGINT NOT NULL DEFAULT 0,
  lastreadreq DATETIME NULL,
  meterstatus VARCHAR(32) NOT NULL DEFAULT '',
  amiwallet VARCHAR(16) NOT NULL DEFAULT 'units',
  UNIQUE KEY meters_serial (serialnumber),
  KEY meters_id (id),
  KEY meters_portal_account (portal, account),
  KEY meters_portal_locid (portal, locid),
  KEY meters_portal_state (portal, meterstate)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- The com-type catalogue: how meters of each kind are reached. A managed com
-- type has a head-end connector and a pipe of its own.
CREATE TABLE com (
  uniq INT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  com VARCHAR(32) NOT NULL DEFAULT '',
  smart TINYINT(1) NOT NULL DEFAULT 0,
  managed TINYINT(1) NOT NULL DEFAULT 0,
  KEY com_name (com)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- Where the reads of a com type come from, and whether they are pulled.
CREATE TABLE read_source (
  uniq INT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  com_id INT NOT NULL,
  source VARCHAR(64) NOT NULL DEFAULT '',
  pull_reads TINYINT(1) NOT NULL DEFAULT 0,
  KEY read_source_com (com_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

INSERT INTO com (uniq, com, smart, managed) VALUES
  (1, 'STS', 0, 0),
  (2, 'MultiSpeak', 1, 1),
  (3, 'MultiSpeak_MLPP', 1, 1);
INSERT INTO read_source (com_id, source, pull_reads) VALUES
  (2, 'multispeak', 1),
  (3, 'multispeak', 1);

-- AMI request queue: one row per meter of a connector command. Open rows are
-- "INPROGRESS"; completedatetime stays NULL until the row is completed, which
-- keeps open rows out of the purge.
CREATE TABLE mq (
  uniq BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  portal VARCHAR(32) NOT NULL DEFAULT '',
  account VARCHAR(64) NOT NULL DEFAULT '',
  status VARCHAR(16) NOT NULL DEFAULT 'INPROGRESS',
  id VARCHAR(64) NOT NULL DEFAULT '',
  command VARCHAR(32) NOT NULL DEFAULT '',
  statustypeid VARCHAR(32) NOT NULL DEFAULT '',
  requestdatetime DATETIME NULL,
  completedatetime DATETIME NULL DEFAULT NULL,
  parameters TEXT NULL,
  result VARCHAR(16) NULL,
  resultdatetime DATETIME NULL,
  lastmod DATETIME NULL DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP,
  deviceid VARCHAR(64) NULL,
  server VARCHAR(128) NULL,
  login VARCHAR(64) NULL,
  reqid VARCHAR(36) NULL,
  KEY mq_reqid_id (reqid, id),
  KEY mq_id_command (id, command, status),
  KEY mq_status_requested (status, requestdatetime),
  KEY mq_completed (completedatetime)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- One tenant's settings. Columns a reader requires may still hold NULL in old
-- rows; the readers say which NULLs they accept.
CREATE TABLE portals (
  uniq INT NOT NULL AUTO_INCREMENT,
  portal VARCHAR(32) NOT NULL,
  portalname VARCHAR(255) NULL DEFAULT '',
  header VARCHAR(255) NULL DEFAULT '',
  subheader VARCHAR(255) NULL DEFAULT '',
  footer VARCHAR(255) NULL DEFAULT '',
  welcomepage VARCHAR(255) NULL DEFAULT '',
  theme VARCHAR(64) NULL DEFAULT '',
  group1name VARCHAR(64) NULL DEFAULT NULL,
  group2name VARCHAR(64) NULL DEFAULT NULL,
  group3name VARCHAR(64) NULL DEFAULT NULL,
  group4name VARCHAR(64) NULL DEFAULT NULL,
  group5name VARCHAR(64) NULL DEFAULT NULL,
  group6name VARCHAR(64) NULL DEFAULT NULL,
  color1a VARCHAR(32) NULL DEFAULT '',
  color1b VARCHAR(32) NULL DEFAULT '',
  color2a VARCHAR(32) NULL DEFAULT '',
  color2b VARCHAR(32) NULL DEFAULT '',
  vcname VARCHAR(64) NULL DEFAULT '',
  created DATETIME NULL DEFAULT NULL,
  lastmod DATETIME NULL DEFAULT NULL,
  mnytext VARCHAR(3) NULL DEFAULT '',
  mnysymbol VARCHAR(8) NULL DEFAULT '',
  mnyplace VARCHAR(16) NULL DEFAULT '',
  premnysymbol VARCHAR(8) NULL DEFAULT '',
  postmnysymbol VARCHAR(8) NULL DEFAULT NULL,
  contact VARCHAR(255) NULL DEFAULT NULL,
  defaultsgc VARCHAR(16) NULL DEFAULT '',
  stsmode VARCHAR(32) NULL DEFAULT '',
  taxperc DOUBLE NULL DEFAULT 0,
  payinfomodule VARCHAR(64) NULL DEFAULT '',
  receiptmodule VARCHAR(64) NULL DEFAULT '',
  receiptheader VARCHAR(255) NULL DEFAULT '',
  dailyinterest DOUBLE NULL DEFAULT 0,
  taxabbrev VARCHAR(16) NULL DEFAULT '',
  PRIMARY KEY (uniq),
  UNIQUE KEY portal (portal)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- Customer accounts of a portal.
CREATE TABLE customers (
  uniq INT NOT NULL AUTO_INCREMENT,
  portal VARCHAR(32) NOT NULL,
  account VARCHAR(64) NULL DEFAULT '',
  contract VARCHAR(64) NULL DEFAULT NULL,
  passwd VARCHAR(255) NOT NULL DEFAULT '',
  name VARCHAR(255) NOT NULL DEFAULT '',
  lastname VARCHAR(128) NULL DEFAULT NULL,
  firstname VARCHAR(128) NULL DEFAULT NULL,
  phone1 VARCHAR(32) NOT NULL DEFAULT '',
  phone2 VARCHAR(32) NOT NULL DEFAULT '',
  sms1 VARCHAR(32) NOT NULL DEFAULT '',
  sms2 VARCHAR(32) NOT NULL DEFAULT '',
  email1 VARCHAR(255) NOT NULL DEFAULT '',
  email2 VARCHAR(255) NOT NULL DEFAULT '',
  address1 VARCHAR(255) NULL DEFAULT NULL,
  address2 VARCHAR(255) NULL DEFAULT NULL,
  city VARCHAR(128) NULL DEFAULT NULL,
  state VARCHAR(128) NULL DEFAULT NULL,
  postalcode VARCHAR(32) NULL DEFAULT NULL,
  seclevel INT NOT NULL DEFAULT 0,
  group1 VARCHAR(64) NULL DEFAULT '',
  group2 VARCHAR(64) NULL DEFAULT '',
  group3 VARCHAR(64) NULL DEFAULT '',
  group4 VARCHAR(64) NULL DEFAULT '',
  group5 VARCHAR(64) NULL DEFAULT '',
  group6 VARCHAR(64) NULL DEFAULT '',  -- connection state: CONNECTED or DISCONNECTED
  lastlogin DATETIME NULL DEFAULT NULL,
  fromip VARCHAR(64) NOT NULL DEFAULT '',
  created DATETIME NULL DEFAULT NULL,
  lastmod DATETIME NULL DEFAULT NULL,
  notifydays INT NULL DEFAULT 0,
  invto VARCHAR(255) NULL DEFAULT NULL,
  emailnotify TINYINT(1) NOT NULL DEFAULT 0,
  smsnotify TINYINT(1) NOT NULL DEFAULT 0,
  fcmnotify TINYINT(1) NOT NULL DEFAULT 0,
  maid VARCHAR(64) NULL DEFAULT NULL,
  defaultlang VARCHAR(8) NULL DEFAULT NULL,
  lumo5 TINYINT(1) NOT NULL DEFAULT 0,
  PRIMARY KEY (uniq),
  UNIQUE KEY portal_account (portal, account),
  KEY account (account),
  KEY portal_contract (portal, contract),
  -- The bulk import's duplicate check looks a new contract up in every portal.
  KEY contract (contract)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- Service locations; account, serialnumber and tariff link to other records
-- ("unassigned" when they link to nothing).
CREATE TABLE locations (
  uniq INT NOT NULL AUTO_INCREMENT,
  portal VARCHAR(32) NOT NULL,
  locid VARCHAR(64) NOT NULL,
  locname VARCHAR(255) NULL DEFAULT '',
  account VARCHAR(64) NULL DEFAULT 'unassigned',
  serialnumber VARCHAR(64) NULL DEFAULT 'unassigned',
  tariff VARCHAR(64) NULL DEFAULT 'unassigned',
  subtariff VARCHAR(64) NULL DEFAULT '',
  locaddress1 VARCHAR(255) NULL DEFAULT '',
  locaddress2 VARCHAR(255) NULL DEFAULT '',
  loccity VARCHAR(128) NULL DEFAULT '',
  locstate VARCHAR(128) NULL DEFAULT '',
  loczip VARCHAR(32) NULL DEFAULT '',
  loclat VARCHAR(32) NULL DEFAULT '',
  loclong VARCHAR(32) NULL DEFAULT '',
  locx VARCHAR(32) NULL DEFAULT '',
  locy VARCHAR(32) NULL DEFAULT '',
  substation VARCHAR(64) NULL DEFAULT '',
  transformer VARCHAR(64) NULL DEFAULT '',
  module VARCHAR(64) NULL DEFAULT '',
  socket INT NULL DEFAULT 0,
  route VARCHAR(64) NULL DEFAULT '',
  correlative VARCHAR(64) NULL DEFAULT '',
  svcbldgtype VARCHAR(64) NULL DEFAULT '',
  svcaddress1 VARCHAR(255) NULL DEFAULT '',
  svcaddress2 VARCHAR(255) NULL DEFAULT '',
  svclat VARCHAR(32) NULL DEFAULT '',
  svclong VARCHAR(32) NULL DEFAULT '',
  svcx VARCHAR(32) NULL DEFAULT '',
  svcy VARCHAR(32) NULL DEFAULT '',
  landlordid INT NULL DEFAULT 0,
  meterinstalled DATETIME NULL DEFAULT NULL,
  securityseal VARCHAR(64) NULL DEFAULT '',
  lastcontract VARCHAR(64) NULL DEFAULT '',
  comments TEXT NULL,
  buildingconstruction VARCHAR(64) NULL DEFAULT '',
  created DATETIME NULL DEFAULT NULL,
  lastmod DATETIME NULL DEFAULT NULL,
  voltage VARCHAR(32) NULL DEFAULT '',
  kva DOUBLE NULL DEFAULT 0,
  type VARCHAR(64) NULL DEFAULT '',
  formfactor VARCHAR(64) NULL DEFAULT '',
  wiring VARCHAR(64) NULL DEFAULT '',
  currentperphase INT NULL DEFAULT 0,
  feeder VARCHAR(64) NULL DEFAULT '',
  unit VARCHAR(64) NULL DEFAULT '',
  displayid VARCHAR(64) NULL DEFAULT '',
  controlgroup1 VARCHAR(64) NULL DEFAULT '',
  controlgroup2 VARCHAR(64) NULL DEFAULT '',
  controlgroup3 VARCHAR(64) NULL DEFAULT '',
  expectedusage DOUBLE NULL DEFAULT 0,
  book VARCHAR(64) NOT NULL DEFAULT '',
  cycle VARCHAR(64) NOT NULL DEFAULT '',
  locservicecenter VARCHAR(64) NOT NULL DEFAULT '',
  locdistrict VARCHAR(64) NOT NULL DEFAULT '',
  PRIMARY KEY (uniq),
  UNIQUE KEY portal_locid (portal, locid),
  KEY locid (locid),
  KEY portal_locname (portal, locname),
  -- A customer's location, as the bulk import's link steps look it up.
  KEY portal_account (portal, account),
  -- The bulk import's duplicate check looks a new name up in every portal.
  KEY locname (locname)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- Arrears type of a chart-of-accounts code; portal '%' rows hold for every
-- portal.
CREATE TABLE arrearstype (
  uniq INT NOT NULL AUTO_INCREMENT,
  portal VARCHAR(32) NOT NULL DEFAULT '%',
  coa VARCHAR(32) NOT NULL,
  arrearstype VARCHAR(64) NULL DEFAULT '',
  description TEXT NULL,
  lastmod DATETIME NULL DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP,
  -- Passed on to clients; a NULL keeps the type out of the list of types.
  selectable TINYINT(1) NULL DEFAULT 1,
  PRIMARY KEY (uniq),
  UNIQUE KEY portal_coa (portal, coa)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- Meter readings, one row per meter and billing time. status is '' for a good
-- read, 'SUSPECT' or 'INVALID' otherwise; usagediff is the energy used since
-- the previous good read in Wh. The unique key on serial number and billing
-- time is what makes the insert of an already stored reading a no-op.
CREATE TABLE meterreads (
  uniq BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  portal VARCHAR(32) NOT NULL DEFAULT '',
  account VARCHAR(64) NOT NULL DEFAULT '',
  locid VARCHAR(64) NOT NULL DEFAULT '',
  serialnumber VARCHAR(64) NOT NULL DEFAULT '',
  deviceid VARCHAR(64) NOT NULL DEFAULT '',
  source VARCHAR(255) NOT NULL DEFAULT '',
  status VARCHAR(16) NOT NULL DEFAULT '',
  billingtimestamp DATETIME NOT NULL,
  lastmod DATETIME NULL DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP,
  multiplier DOUBLE NOT NULL DEFAULT 0,
  sumforwardactive DOUBLE NOT NULL DEFAULT 0,
  sumreverseactive DOUBLE NOT NULL DEFAULT 0,
  sumforwardreactive DOUBLE NOT NULL DEFAULT 0,
  sumreversereactive DOUBLE NOT NULL DEFAULT 0,
  usagediff BIGINT NOT NULL DEFAULT 0,
  toubucket1wh BIGINT NOT NULL DEFAULT 0,
  timezoneindex BIGINT NOT NULL DEFAULT 0,
  demandpeakw BIGINT NOT NULL DEFAULT 0,
  est BIGINT NOT NULL DEFAULT 0,
  xml MEDIUMTEXT NULL,
  UNIQUE KEY meterreads_serial_time (serialnumber, billingtimestamp),
  KEY meterreads_portal_serial_time (portal, serialnumber, billingtimestamp)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- AMI holiday calendar, kept by other programs: a row with mode
-- 'NO DISCONNECTS' stops scheduled disconnections of the portal on that day.
CREATE TABLE amical (
  uniq BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  portal VARCHAR(32) NOT NULL DEFAULT '',
  date DATE NOT NULL,
  mode VARCHAR(32) NOT NULL DEFAULT '',
  KEY amical_portal_date (portal, date)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- Translations of short English phrases. Rows for phrases met the first time
-- are added by the service with the English text as the display text; a NULL
-- display reads as empty text.
CREATE TABLE babel (
  uniq BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  lang VARCHAR(16) NOT NULL DEFAULT '',
  english VARCHAR(255) NOT NULL,
  display TEXT NULL,
  counter BIGINT NOT NULL DEFAULT 0,
  UNIQUE KEY babel_english_lang (english, lang)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- Message templates by portal ('*' serves every portal), template ID and
-- language; a higher uniq is a newer row.
CREATE TABLE content (
  uniq BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  portal VARCHAR(32) NOT NULL DEFAULT '*',
  contentid VARCHAR(64) NOT NULL,
  lang VARCHAR(16) NOT NULL DEFAULT 'en',
  content TEXT NULL,
  comments VARCHAR(255) NULL DEFAULT '',
  KEY content_lookup (contentid, lang, portal)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- Units of measure the vending system supports.
CREATE TABLE units (
  uniq INT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  units VARCHAR(32) NULL,
  description VARCHAR(255) NULL DEFAULT ''
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- Vendor groups, made by other programs; money columns in major units.
CREATE TABLE vendors (
  uniq BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  portal VARCHAR(32) NOT NULL,
  parentvendor VARCHAR(64) NULL,
  vendornumber VARCHAR(64) NOT NULL,
  vendorname VARCHAR(255) NOT NULL DEFAULT '',
  contact VARCHAR(255) NULL,
  vendmode VARCHAR(16) NOT NULL DEFAULT 'Credit',
  deposit DECIMAL(14,2) NOT NULL DEFAULT 0.00,
  vendorlimit DECIMAL(14,2) NOT NULL DEFAULT 0.00,
  overage DECIMAL(14,2) NOT NULL DEFAULT 0.00,
  percentagefee DOUBLE NULL,
  addtransfee DOUBLE NULL,
  tax DOUBLE NULL,
  transfeedesc VARCHAR(255) NULL,
  comments TEXT NULL,
  lastmod DATETIME NULL DEFAULT NULL ON UPDATE CURRENT_TIMESTAMP,
  selfclearbalance TINYINT NOT NULL DEFAULT 0,
  receiptcomment VARCHAR(255) NULL,
  vendoraddress1 VARCHAR(255) NULL,
  vendoraddress2 VARCHAR(255) NULL,
  vendoraddress3 VARCHAR(255) NULL,
  vendorcity VARCHAR(64) NULL,
  vendorstate VARCHAR(64) NULL,
  vendorpostal VARCHAR(32) NULL,
  email VARCHAR(255) NULL,
  phone VARCHAR(32) NULL,
  sms1 VARCHAR(32) NULL,
  active TINYINT NOT NULL DEFAULT 1,
  loclat VARCHAR(32) NULL,
  loclong VARCHAR(32) NULL,
  external TINYINT NOT NULL DEFAULT 0,
  UNIQUE KEY vendors_portal_number (portal, vendornumber)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- Running vendor balances: one row per cashier of a Credit group, one row
-- with login '*' per PrePaid group. Amounts in major units.
CREATE TABLE vendorbalance (
  uniq BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  portal VARCHAR(32) NOT NULL,
  login VARCHAR(64) NOT NULL,
  vendorbalance DECIMAL(14,2) NOT NULL DEFAULT 0.00,
  batchnum BIGINT NOT NULL DEFAULT 0,
  vendornumber VARCHAR(64) NOT NULL DEFAULT '',
  batchclosed DATETIME NULL,
  UNIQUE KEY vendorbalance_row (portal, login, vendornumber),
  KEY vendorbalance_group (portal, vendornumber)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- Payments taken from and handed back to vendor groups, one row per balance
-- row (cashier, or '*' for a PrePaid group). Amounts in major units, negative
-- for a return. A payment that repeats the key (same cashier, batch, type and
-- second) is added to the existing row.
CREATE TABLE vendorpayments (
  uniq BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  portal VARCHAR(32) NOT NULL,
  login VARCHAR(64) NOT NULL DEFAULT '',
  vendornumber VARCHAR(64) NOT NULL DEFAULT '',
  vendorlogin VARCHAR(64) NOT NULL DEFAULT '',
  amount DECIMAL(14,2) NOT NULL DEFAULT 0.00,
  comments VARCHAR(1024) NOT NULL DEFAULT '',
  fromip VARCHAR(64) NOT NULL DEFAULT '',
  created DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  lastmod DATETIME NULL DEFAULT NULL ON UPDATE CURRENT_TIMESTAMP,
  batch BIGINT NOT NULL DEFAULT 0,
  type VARCHAR(16) NOT NULL DEFAULT 'payment',
  UNIQUE KEY vendorpayments_row (portal, vendornumber, vendorlogin, batch, type, created),
  KEY vendorpayments_login (portal, vendorlogin)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- Prepaid cards, one row per card: uniq is the card's serial number, coupon
-- its card number, unique over all portals. value and remainingvalue in
-- major units; a card may be sold while activated is 0, its expiry lies ahead
-- and value is left on it.
CREATE TABLE vorlacards (
  uniq BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  portal VARCHAR(32) NOT NULL,
  batch BIGINT NOT NULL DEFAULT 0,
  coupon VARCHAR(64) NOT NULL,
  value DECIMAL(14,2) NULL DEFAULT 0.00,
  remainingvalue DECIMAL(14,2) NULL DEFAULT 0.00,
  usedbyaccount VARCHAR(64) NOT NULL DEFAULT '',
  createdbylogin VARCHAR(64) NOT NULL DEFAULT '',
  created DATETIME NULL,
  expires DATETIME NULL,
  soldto VARCHAR(64) NOT NULL DEFAULT '',
  activatedby VARCHAR(64) NOT NULL DEFAULT '',
  activated TINYINT NOT NULL DEFAULT 0,
  activatedate DATETIME NULL,
  lastmod DATETIME NULL,
  UNIQUE KEY vorlacards_coupon (coupon),
  KEY vorlacards_batch (portal, batch)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- STS token queue, served by the token generator: the service inserts a
-- request row ("REQ0", empty tokens) and reads it until token1 is filled. A
-- token1 beginning "Error: " and digits is the generator's refusal.
CREATE TABLE stsmq (
  uniq BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  portal VARCHAR(32) NOT NULL DEFAULT '',
  status VARCHAR(16) NOT NULL DEFAULT '',
  command VARCHAR(16) NOT NULL DEFAULT '',
  sgc VARCHAR(16) NOT NULL DEFAULT '',
  edsn VARCHAR(64) NOT NULL DEFAULT '',
  kwh VARCHAR(16) NOT NULL DEFAULT '',
  timeoffset INT NOT NULL DEFAULT 0,
  requestdatetime DATETIME NULL,
  newsgc VARCHAR(16) NOT NULL DEFAULT '',
  ti VARCHAR(8) NOT NULL DEFAULT '',
  token1 VARCHAR(255) NOT NULL DEFAULT '',
  token2 VARCHAR(255) NOT NULL DEFAULT '',
  completedatetime DATETIME NULL,
  KEY stsmq_edsn_requested (edsn, requestdatetime),
  KEY stsmq_status (status)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- Money and energy movements: sales written by the vending system, and the
-- reversal, adjustment, arrears and STS token rows the service writes. Money
-- columns hold major units and keep four decimals.
CREATE TABLE transactions (
  uniq BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  portal VARCHAR(32) NOT NULL DEFAULT '',
  login VARCHAR(64) NOT NULL DEFAULT '',
  account VARCHAR(64) NOT NULL DEFAULT 'unassigned',
  locid VARCHAR(64) NOT NULL DEFAULT 'unassigned',
  serialnumber VARCHAR(64) NOT NULL DEFAULT 'unassigned',
  created DATETIME NULL,
  type VARCHAR(32) NOT NULL DEFAULT '',
  ccnum VARCHAR(64) NULL,
  authcode VARCHAR(64) NOT NULL DEFAULT '',
  cctrans VARCHAR(64) NULL,
  `transaction` VARCHAR(64) NOT NULL DEFAULT '',
  payinfo VARCHAR(255) NULL,
  source VARCHAR(64) NOT NULL DEFAULT '',
  status VARCHAR(16) NOT NULL DEFAULT 'APPROVED',
  substatus VARCHAR(16) NOT NULL DEFAULT '',
  ststoken VARCHAR(255) NULL,
  tariff VARCHAR(64) NOT NULL DEFAULT '',
  subtariff VARCHAR(32) NOT NULL DEFAULT '',
  paid DECIMAL(16,4) NULL DEFAULT 0,
  currency VARCHAR(16) NOT NULL DEFAULT '',
  amount DECIMAL(16,4) NULL DEFAULT 0,
  fixed DECIMAL(16,4) NULL DEFAULT 0,
  charges DECIMAL(16,4) NULL DEFAULT 0,
  services DECIMAL(16,4) NULL DEFAULT 0,
  kvademandcharge DECIMAL(16,4) NULL DEFAULT 0,
  fuel DECIMAL(16,4) NULL DEFAULT 0,
  vat DECIMAL(16,4) NULL DEFAULT 0,
  wh BIGINT NOT NULL DEFAULT 0,
  cfw DECIMAL(16,4) NULL DEFAULT 0,
  cfng DECIMAL(16,4) NULL DEFAULT 0,
  other DECIMAL(16,4) NULL DEFAULT 0,
  bt1wh BIGINT NULL DEFAULT 0, bt1amt DECIMAL(16,4) NULL DEFAULT 0,
  bt2wh BIGINT NULL DEFAULT 0, bt2amt DECIMAL(16,4) NULL DEFAULT 0,
  bt3wh BIGINT NULL DEFAULT 0, bt3amt DECIMAL(16,4) NULL DEFAULT 0,
  bt4wh BIGINT NULL DEFAULT 0, bt4amt DECIMAL(16,4) NULL DEFAULT 0,
  bt5wh BIGINT NULL DEFAULT 0, bt5amt DECIMAL(16,4) NULL DEFAULT 0,
  bt6wh BIGINT NULL DEFAULT 0, bt6amt DECIMAL(16,4) NULL DEFAULT 0,
  bt7wh BIGINT NULL DEFAULT 0, bt7amt DECIMAL(16,4) NULL DEFAULT 0,
  bt8wh BIGINT NULL DEFAULT 0, bt8amt DECIMAL(16,4) NULL DEFAULT 0,
  bt9wh BIGINT NULL DEFAULT 0, bt9amt DECIMAL(16,4) NULL DEFAULT 0,
  bt10wh BIGINT NULL DEFAULT 0, bt10amt DECIMAL(16,4) NULL DEFAULT 0,
  mgmtfee DECIMAL(16,4) NULL DEFAULT 0,
  mgmtfeetax DECIMAL(16,4) NULL DEFAULT 0,
  description TEXT NULL,
  batchnum BIGINT NULL DEFAULT 0,
  vendoraddtransfee DECIMAL(16,4) NULL DEFAULT 0,
  lastmod DATETIME NULL,
  vendortrans SMALLINT NOT NULL DEFAULT 0,
  vendornumber VARCHAR(64) NOT NULL DEFAULT '',
  wallet DECIMAL(16,4) NULL DEFAULT 0,
  checknum BIGINT NULL DEFAULT 0,
  checkname VARCHAR(128) NULL,
  bankname VARCHAR(128) NULL,
  levy DECIMAL(16,4) NULL DEFAULT 0,
  levy2 DECIMAL(16,4) NULL DEFAULT 0,
  levy3 DECIMAL(16,4) NULL DEFAULT 0,
  govnum VARCHAR(64) NULL,
  gnt VARCHAR(64) NULL,
  tid VARCHAR(64) NULL,
  units VARCHAR(16) NOT NULL DEFAULT '',
  arrears DECIMAL(16,4) NULL DEFAULT 0,
  KEY transactions_portal_created (portal, created),
  KEY transactions_account_serial (account, serialnumber, created),
  KEY transactions_batch (portal, login, batchnum)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- Unit (energy) wallets: one balance row per portal, account and unit name
-- (the unique key: concurrent first reads of a wallet make one row), the sum
-- of the wallet's journal amounts.
CREATE TABLE unitwallet (
  uniq BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  portal VARCHAR(32) NOT NULL DEFAULT '',
  account VARCHAR(64) NOT NULL DEFAULT '',
  units VARCHAR(16) NOT NULL DEFAULT 'kWh',
  balance DOUBLE NULL DEFAULT 0,
  lastmod DATETIME NULL DEFAULT CURRENT_TIMESTAMP,
  UNIQUE KEY unitwallet_key (portal, account, units)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- The unit-wallet journal: one row per movement. "USE" rows (energy taken)
-- come from another program of the vending system.
CREATE TABLE unitwalltrans (
  uniq BIGINT UNSIGNED NOT NULL AUTO_INCREMENT PRIMARY KEY,
  portal VARCHAR(32) NOT NULL DEFAULT '',
  account VARCHAR(64) NOT NULL DEFAULT '',
  target VARCHAR(64) NOT NULL DEFAULT '',
  login VARCHAR(64) NOT NULL DEFAULT '',
  type VARCHAR(16) NOT NULL DEFAULT '',
  `transaction` VARCHAR(32) NOT NULL DEFAULT '',
  amount DOUBLE NOT NULL DEFAULT 0,
  units VARCHAR(16) NOT NULL DEFAULT 'kWh',
  description TEXT NULL,
  created DATETIME NULL,
  lastmod DATETIME NULL,
  KEY unitwalltrans_key (portal, account, units),
  KEY unitwalltrans_use (account, type, units, created),
  KEY unitwalltrans_transaction (`transaction`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- Currency wallets: one balance row per portal and account (column wallet,
-- the unique key), the balance in major units.
CREATE TABLE wallet (
  uniq BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  portal VARCHAR(32) NOT NULL DEFAULT '',
  wallet VARCHAR(64) NOT NULL DEFAULT '',
  balance DECIMAL(16,4) NULL DEFAULT 0,
  lastmod DATETIME NULL DEFAULT CURRENT_TIMESTAMP,
  UNIQUE KEY wallet_key (portal, wallet)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- ---------------------------------------------------------------------------
-- Ledger, currency-wallet journal and arrears: gl, walltrans, specialarrears.
-- Money columns hold major units and keep four decimals.

-- General ledger: one row per posting. arrearid is text in the shared
-- database; what is not a whole number reads as 0.
CREATE TABLE gl (
  uniq BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  portal VARCHAR(32) NOT NULL DEFAULT '',
  login VARCHAR(64) NOT NULL DEFAULT '',
  account VARCHAR(64) NOT NULL DEFAULT '',
  created DATETIME NULL,
  source VARCHAR(64) NOT NULL DEFAULT '',
  `transaction` VARCHAR(32) NOT NULL DEFAULT '',
  coa VARCHAR(32) NOT NULL DEFAULT '',
  debit DECIMAL(16,4) NULL DEFAULT 0,
  credit DECIMAL(16,4) NULL DEFAULT 0,
  description TEXT NULL,
  lastmod DATETIME NULL DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP,
  arrearid VARCHAR(32) NULL DEFAULT '0',
  batch BIGINT NOT NULL DEFAULT 0,
  exported DATETIME NULL,
  expinvnum VARCHAR(64) NULL,
  artrans TINYINT NOT NULL DEFAULT 0,
  vendortrans TINYINT NOT NULL DEFAULT 0,
  vendornumber VARCHAR(64) NOT NULL DEFAULT '',
  KEY gl_transaction (`transaction`, account),
  KEY gl_portal_created (portal, created)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- The currency-wallet journal: one row per movement; the balance row in
-- wallet is the sum of a wallet's amounts.
CREATE TABLE walltrans (
  uniq BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  portal VARCHAR(32) NOT NULL DEFAULT '',
  wallet VARCHAR(64) NOT NULL DEFAULT '',
  target VARCHAR(64) NOT NULL DEFAULT '',
  login VARCHAR(64) NOT NULL DEFAULT '',
  created DATETIME NULL,
  type VARCHAR(16) NOT NULL DEFAULT '',
  ccnum VARCHAR(64) NULL,
  source VARCHAR(64) NOT NULL DEFAULT '',
  status VARCHAR(32) NOT NULL DEFAULT '',
  `transaction` BIGINT NOT NULL DEFAULT 0,
  authcode VARCHAR(64) NOT NULL DEFAULT '',
  amount DECIMAL(16,4) NULL DEFAULT 0,
  description VARCHAR(255) NOT NULL DEFAULT '',
  lastmod DATETIME NULL,
  KEY walltrans_key (portal, wallet),
  KEY walltrans_transaction (`transaction`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- Arrears ledger: a debt row (negative amount) and one row per payment,
-- write-off (positive) or reversal (negative) of it; an arrears' balance is
-- the sum of the rows of its portal, account and arrearsid. startdate is
-- text: the arrears import stores the file's cell as it stands ("01/02/2023"
-- as well as "2023-02-01 00:00:00"); readers take what is not a date-time as
-- unset.
CREATE TABLE specialarrears (
  uniq BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  portal VARCHAR(32) NOT NULL DEFAULT '',
  account VARCHAR(64) NOT NULL DEFAULT '',
  serialnumber VARCHAR(64) NOT NULL DEFAULT '',
  arrearsid BIGINT NOT NULL DEFAULT 0,
  created DATETIME NULL,
  `transaction` BIGINT NOT NULL DEFAULT 0,
  arrearstype VARCHAR(64) NOT NULL DEFAULT '',
  payplan VARCHAR(64) NOT NULL DEFAULT '100%',
  amount DECIMAL(16,4) NOT NULL DEFAULT 0,
  comment TEXT NULL,
  lastmod DATETIME NULL DEFAULT CURRENT_TIMESTAMP ON UPDATE CURRENT_TIMESTAMP,
  login VARCHAR(64) NOT NULL DEFAULT '',
  startdate VARCHAR(64) NULL,
  interestcharged DATETIME NULL,
  mgmtfeeable TINYINT(1) NOT NULL DEFAULT 0,
  KEY specialarrears_account (portal, account, arrearsid),
  KEY specialarrears_type (portal, arrearstype),
  KEY specialarrears_transaction (`transaction`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- ---------------------------------------------------------------------------
-- Tariffs: tariff, rateplan, tarifffixed, kvafixed. A plan or charge belongs
-- to the tariff of the same portal and name; charge rows of portal '*' are
-- shared by the tariff of their name in every portal. Nullable columns read
-- as empty, 0 or the zero time where the readers allow it; each has a default
-- so the rows a tariff's creation writes are readable everywhere.
CREATE TABLE tariff (
  uniq BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  portal VARCHAR(32) NOT NULL,
  tariff VARCHAR(64) NOT NULL,
  description VARCHAR(255) NULL DEFAULT '',
  muni VARCHAR(128) NULL DEFAULT '',
  tariffgroup VARCHAR(64) NULL DEFAULT '',
  UNIQUE KEY tariff_portal_name (portal, tariff),
  KEY tariff_portal_muni (portal, muni)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- One rate of a tariff by service and tier, in force from startdate to
-- enddate inclusive (against the database's clock).
CREATE TABLE rateplan (
  uniq BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  portal VARCHAR(32) NOT NULL,
  tariff VARCHAR(64) NOT NULL,
  service VARCHAR(32) NOT NULL DEFAULT '',
  tier VARCHAR(16) NOT NULL DEFAULT '',
  rate DECIMAL(18,6) NOT NULL DEFAULT 0,
  startdate DATETIME NULL,
  enddate DATETIME NULL,
  lastmod DATETIME NULL,
  usagebasestart BIGINT NOT NULL DEFAULT 0,
  rateplandesc VARCHAR(255) NULL DEFAULT '',
  units VARCHAR(16) NOT NULL DEFAULT '',
  taxable TINYINT(1) NOT NULL DEFAULT 0,
  coa BIGINT NOT NULL DEFAULT 0,
  arcoa BIGINT NOT NULL DEFAULT 0,
  KEY rateplan_tariff (portal, tariff, startdate),
  KEY rateplan_portal_tier (portal, tier)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- Monthly fixed charges of a tariff.
CREATE TABLE tarifffixed (
  uniq BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  portal VARCHAR(32) NOT NULL,
  tariff VARCHAR(64) NOT NULL,
  description VARCHAR(255) NULL DEFAULT '',
  amount DECIMAL(16,4) NULL DEFAULT 0,
  comment VARCHAR(255) NULL DEFAULT '',
  taxable TINYINT(1) NULL DEFAULT 0,
  coa VARCHAR(32) NULL DEFAULT '',
  arcoa VARCHAR(32) NULL DEFAULT '',
  KEY tarifffixed_tariff (tariff, portal)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- kVA fixed charges of a tariff: a supply and three levies.
CREATE TABLE kvafixed (
  uniq BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  portal VARCHAR(32) NOT NULL,
  tariff VARCHAR(64) NOT NULL,
  voltage BIGINT NULL DEFAULT 0,
  phases SMALLINT NULL DEFAULT 0,
  stspowermax DOUBLE NULL DEFAULT 0,
  kvademandrating DOUBLE NULL DEFAULT 0,
  currentperphase DOUBLE NULL DEFAULT 0,
  l1desc VARCHAR(255) NULL DEFAULT '',
  l1amount DECIMAL(16,4) NULL DEFAULT 0,
  l1coa VARCHAR(32) NULL DEFAULT '',
  l1arcoa VARCHAR(32) NULL DEFAULT '',
  l2desc VARCHAR(255) NULL DEFAULT '',
  l2amount DECIMAL(16,4) NULL DEFAULT 0,
  l2coa VARCHAR(32) NULL DEFAULT '',
  l2arcoa VARCHAR(32) NULL DEFAULT '',
  l3desc VARCHAR(255) NULL DEFAULT '',
  l3amount DECIMAL(16,4) NULL DEFAULT 0,
  l3coa VARCHAR(32) NULL DEFAULT '',
  l3arcoa VARCHAR(32) NULL DEFAULT '',
  lastmod DATETIME NULL,
  KEY kvafixed_tariff (tariff, portal)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- ---------------------------------------------------------------------------
-- SMS queue (table group sms): one row per outbound message. Rows are queued
-- "SEND" and claimed by the background sender, which marks a row "SENDING"
-- and stamps claimed in one conditional UPDATE; a row left "SENDING" longer
-- than the claim time-out is claimed again. "SENT" and "INVALID" are final,
-- "ERRORWITHRETRY" waits for the portal's retry window counted from lastmod.
-- momsgid holds the gateway's message id or the text of the last failure.
CREATE TABLE sms (
  uniq BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  portal VARCHAR(32) NOT NULL DEFAULT '',
  account VARCHAR(64) NOT NULL DEFAULT '',
  serialnumber VARCHAR(64) NOT NULL DEFAULT '',
  action VARCHAR(16) NOT NULL DEFAULT 'SEND',
  apiid VARCHAR(64) NOT NULL DEFAULT '',
  fromnum VARCHAR(64) NOT NULL DEFAULT '',
  tonum VARCHAR(64) NOT NULL DEFAULT '',
  created DATETIME NULL DEFAULT NULL,
  momsgid TEXT NULL,
  text TEXT NULL,
  reply TEXT NULL,
  `transaction` VARCHAR(64) NOT NULL DEFAULT '',
  login VARCHAR(64) NOT NULL DEFAULT '',
  coupon VARCHAR(64) NOT NULL DEFAULT '',
  type VARCHAR(16) NOT NULL DEFAULT '',
  lastmod DATETIME NULL DEFAULT CURRENT_TIMESTAMP,
  error_count TINYINT NOT NULL DEFAULT 0,
  claimed DATETIME NULL DEFAULT NULL,
  KEY sms_queue (portal, action, lastmod)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- ---------------------------------------------------------------------------
-- Import key counters (table group numbers): one row per table whose keys the
-- bulk importer numbers, shared by every portal. A new key is pre followed by
-- num + 1, left-padded with zeros to len digits. The increment runs inside
-- the file's transaction, so a file that rolls back gives its numbers back and
-- two files numbering the same table run one after the other.
CREATE TABLE numbers (
  tbl VARCHAR(32) NOT NULL,
  pre VARCHAR(16) NOT NULL DEFAULT '',
  num BIGINT NOT NULL DEFAULT 0,
  len INT NOT NULL DEFAULT 0,
  PRIMARY KEY (tbl)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

INSERT INTO numbers (tbl, pre, num, len) VALUES ('customers', 'C', 0, 6), ('locations', 'L', 0, 6);

-- ---------------------------------------------------------------------------
-- E-mail queue (table group email): one row per outbound e-mail. Rows are
-- queued "SEND"; a portal's sender claims a row by marking it "SENDING" and
-- stamping claimed in one conditional UPDATE, and a row left "SENDING" longer
-- than the claim time-out is claimed again. "SENT" and "ERROR" are final;
-- "ERRORWITHRETRY" is claimed again at the next pass. retrycount counts the
-- failed attempts.
CREATE TABLE email (
  uniq BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  created DATETIME NULL DEFAULT NULL,
  portal VARCHAR(32) NOT NULL DEFAULT '',
  status VARCHAR(16) NOT NULL DEFAULT 'SEND',
  login VARCHAR(64) NOT NULL DEFAULT '',
  account VARCHAR(64) NOT NULL DEFAULT '',
  email VARCHAR(255) NOT NULL DEFAULT '',
  subject TEXT NULL,
  body MEDIUMTEXT NULL,
  retrycount INT NOT NULL DEFAULT 0,
  claimed DATETIME NULL DEFAULT NULL,
  KEY email_queue (portal, status, created)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- ---------------------------------------------------------------------------
-- Push notifications (table group fcm). fcmdevice: the FCM registration
-- tokens of customers' devices, portalID the portal's uniq, accountID the
-- customer's uniq; a token belongs to one customer at a time. cloudmessage:
-- the push queue, claimed like the e-mail queue ("SEND" -> "SENDING" with
-- claimed stamped; "SENT", "ERROR" and "INVALID" final).
CREATE TABLE fcmdevice (
  uniq BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  portalID INT NOT NULL DEFAULT 0,
  accountID INT NOT NULL DEFAULT 0,
  fcmid VARCHAR(512) NOT NULL,
  KEY fcmdevice_customer (portalID, accountID),
  KEY fcmdevice_fcmid (fcmid)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

CREATE TABLE cloudmessage (
  uniq BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  portalID INT NOT NULL DEFAULT 0,
  accountID INT NOT NULL DEFAULT 0,
  action VARCHAR(16) NOT NULL DEFAULT 'SEND',
  apiid VARCHAR(64) NOT NULL DEFAULT '',
  created DATETIME NULL DEFAULT NULL,
  title VARCHAR(255) NOT NULL DEFAULT '',
  body TEXT NULL,
  lastmod DATETIME NULL DEFAULT NULL,
  `transaction` BIGINT NOT NULL DEFAULT 0,
  priority VARCHAR(16) NOT NULL DEFAULT 'normal',
  claimed DATETIME NULL DEFAULT NULL,
  KEY cloudmessage_queue (action, uniq)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- ---------------------------------------------------------------------------
-- Delayed unit credits (table group setcredits): the SETCREDIT a meter is
-- owed some minutes after it joined meter-level prepayment, written in the
-- transaction that enrolled it, with its due time. A sender claims a due row
-- (claimed stamped by one conditional UPDATE; a claim older than the claim
-- time-out is taken again), sends it and stamps sent. portal is the portal
-- the credit is sent for, the other columns the meter's fields at enrolment.
CREATE TABLE setcredits (
  uniq BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  portal VARCHAR(64) NOT NULL DEFAULT '',
  meterportal VARCHAR(64) NOT NULL DEFAULT '',
  account VARCHAR(64) NOT NULL DEFAULT '',
  locid VARCHAR(64) NOT NULL DEFAULT '',
  serialnumber VARCHAR(64) NOT NULL DEFAULT '',
  meterid VARCHAR(64) NOT NULL DEFAULT '',
  server VARCHAR(255) NOT NULL DEFAULT '',
  com VARCHAR(64) NOT NULL DEFAULT '',
  units VARCHAR(32) NOT NULL DEFAULT '',
  due DATETIME NOT NULL,
  created DATETIME NULL DEFAULT NULL,
  claimed DATETIME NULL DEFAULT NULL,
  sent DATETIME NULL DEFAULT NULL,
  KEY setcredits_due (sent, due)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;
