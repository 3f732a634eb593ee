-- The demo tenant used by scripts/run.sh: portal "demo" with one operator,
-- two customers at two locations, an STS meter, a MultiSpeak meter and a
-- spare meter in the store. Demo credentials only: never load this file into
-- a database that serves real customers.
--   operator:  demo / demo-password   (Basic authentication)
--   system:    the SystemUserToken of scripts/demo-config.toml
INSERT INTO portals (portal, portalname, mnytext, mnysymbol, created, lastmod)
  VALUES ('demo', 'Demo Utility', 'JMD', '$', NOW(), NOW());

INSERT INTO systemusers (portal, login, passwd, name, systemrole, seclevel, active)
  VALUES ('demo', 'demo', SHA1('demo-password'), 'Demo Operator', 'SysAdmin', 5, 1);

INSERT INTO customers (portal, account, contract, name)
  VALUES ('demo', 'ACC-1001', 'CN-1001', 'Ann Demo'),
         ('demo', 'ACC-1002', 'CN-1002', 'Ben Demo');

INSERT INTO locations (portal, locid, locname, account, serialnumber, tariff, subtariff)
  VALUES ('demo', 'LOC-1', '1 Harbour Street', 'ACC-1001', 'STS-0001', 'RES', 'PrePaid'),
         ('demo', 'LOC-2', '2 Harbour Street', 'ACC-1002', 'AMI-0001', 'RES', 'PrePaid');

INSERT INTO meters (portal, serialnumber, id, account, locid, com, server, tariff, subtariff, units, meterstate,
                    created, lastmod)
  VALUES ('demo', 'STS-0001', 'STS-0001', 'ACC-1001', 'LOC-1', 'STS', '', 'RES', 'PrePaid', 'kWh', '', NOW(), NOW()),
         ('demo', 'AMI-0001', 'AMI-0001', 'ACC-1002', 'LOC-2', 'MultiSpeak', 'hes-1', 'RES', 'PrePaid', 'kWh',
          'CONNECTED', NOW(), NOW()),
         ('demo', 'AMI-0002', 'AMI-0002', 'unassigned', 'unassigned', 'MultiSpeak', 'hes-1', 'unassigned',
          'PrePaid', 'kWh', 'CONNECTED', NOW(), NOW());

INSERT INTO unitwallet (portal, account, units, balance)
  VALUES ('demo', 'ACC-1001', 'kWh', 25.5),
         ('demo', 'ACC-1002', 'kWh', 40);
